#pragma once

#include <string>
#include <vector>

namespace E2e
{

// The folder of the built programs (KESTRIX_BIN_DIR, set by CTest).
std::string BinDir();

// The whole content of a file; empty when it cannot be read.
std::string ReadAll(const std::string& path);

// How often part occurs in text, overlapping occurrences included.
int Count(const std::string& text, const std::string& part);

// The names of a folder's entries that end in suffix (and are longer than it), in directory order.
std::vector<std::string> FileNames(const std::string& folder, const std::string& suffix);

// A fresh folder under the temporary folder, removed with its contents by the destructor.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// For a child that is meant to crash: the sanitizers' own fault handlers would take the crash before the
// crash reporter's.
inline const std::string kCrashAsanOptions = "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:"
                                             "handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:"
                                             "detect_leaks=0";

// A child process started in a working folder with a private HOME, XDG folders and extra environment (an
// entry there takes the place of an inherited sanitizer setting of the same name).
class Child
{
public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
          const std::vector<std::string>& extraEnv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    int Pid() const { return m_pid; }
    void Signal(int signal);
    // Waits at most timeoutMs for the child to end; true when it ended, with its exit status in status.
    bool Wait(int timeoutMs, int& status);

private:
    int m_pid = -1;
};

// The demo's own site server (demo/serve.py) over demo/site on a free loopback port, its main page served
// without delay; its port file is written into folder.
class DemoSite
{
public:
    explicit DemoSite(const std::string& folder);
    // Whether the server runs and told its port.
    bool Started() const { return !m_port.empty(); }
    std::string Url(const std::string& page) const { return "http://127.0.0.1:" + m_port + "/" + page; }
    // The launcher's arguments for the demo's configuration in the working folder work, the main page
    // launchPage; the demo's Quillon.ini is copied into work.
    std::vector<std::string> LauncherArgs(const std::string& work, const std::string& launchPage) const;

private:
    Child m_server;
    std::string m_port;
};

} // namespace E2e
