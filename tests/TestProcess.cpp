/*
 * Runs real programs for the tests and gathers what they leave behind. A test makes a temporary
 * folder, starts a process in it with an environment built from scratch, signals it or waits for
 * it, and reads its files as text. A Child owns its process until Wait collects it; otherwise the
 * destructor kills and collects it. Create the folder before the process, so that it is removed
 * after the process has ended.
 */
#include "tests/TestProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace E2e
{

std::string BinDir()
{
    const char* dir = std::getenv("KESTRIX_BIN_DIR");
    return dir ? dir : ".";
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so it needs the string's writable buffer. On failure
    // m_path stays empty, which the tests check for.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrix-e2e-XXXXXX";
    if (mkdtemp(pattern.data()))
    {
        m_path = pattern;
    }
}

TempDir::~TempDir()
{
    if (!m_path.empty())
    {
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
             const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> env = {"HOME=" + workingDir + "/home", "XDG_DATA_HOME=" + workingDir + "/data",
                                    "XDG_RUNTIME_DIR=" + workingDir + "/run", "TMPDIR=" + workingDir + "/tmp",
                                    "PATH=/usr/bin:/bin"};
    // The sanitizers' settings pass on, unless the caller gives its own.
    for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    {
        const std::string prefix = std::string(keep) + "=";
        // The inherited value is left out when the caller gives one, since both would put the same
        // name in the environment twice.
        const bool given = std::any_of(extraEnv.begin(), extraEnv.end(),
                                       [&](const std::string& item) { return item.rfind(prefix, 0) == 0; });
        if (const char* value = std::getenv(keep); value != nullptr && !given)
        {
            env.push_back(prefix + value);
        }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    for (const char* folder : {"/home", "/data", "/run", "/tmp"})
    {
        // A folder that already exists is left as it is. Only one level is made, so workingDir
        // itself must exist.
        mkdir((workingDir + folder).c_str(), 0700);
    }

    // argv and envp point into program, args and env, which must not change until the fork. They
    // are built before it, so that the forked child has little to do before execve.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
    {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& item : env)
    {
        envp.push_back(const_cast<char*>(item.c_str()));
    }
    envp.push_back(nullptr);

    m_pid = fork();
    if (m_pid == 0)
    {
        if (chdir(workingDir.c_str()) != 0)
        {
            _exit(126);
        }
        execve(program.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and buffered output that fork copied from the test
        // program. A failed execve shows up as exit code 127, a failed change of folder as 126.
        _exit(127);
    }
}

Child::~Child()
{
    int status = 0;
    if (m_pid > 0 && !Wait(0, status))
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
}

void Child::Signal(int signal)
{
    // Once Wait has collected the process m_pid is -1, and kill with -1 would signal every process
    // the user may signal.
    if (m_pid > 0)
    {
        kill(m_pid, signal);
    }
}

bool Child::Wait(int timeoutMs, int& status)
{
    if (m_pid <= 0)
    {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // The process is looked at before the deadline, so a timeout of 0 still polls once.
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
        {
            // The system may reuse a collected number, so it is forgotten here; a further Wait
            // returns false.
            m_pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A missing file gives empty text, which loops waiting for a file rely on. Binary mode keeps the
// line ends as written.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> FileNames(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    {
        const std::string name = entry.path().filename().string();
        // The name must be longer than the suffix, which leaves out a file named just like it and
        // keeps the subtraction from wrapping.
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        {
            names.push_back(name);
        }
    }
    return names;
}

int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++count;
    }
    return count;
}

DemoSite::DemoSite(const std::string& folder)
    : m_server("/usr/bin/python3", {std::string(KESTRIX_DEMO_DIR) + "/serve.py", folder + "/port", "0"}, folder, {})
{
    // Waits up to 100 times 50 ms, about five seconds; on a timeout m_port stays empty.
    for (int i = 0; i < 100 && m_port.empty() && m_server.Started(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_port = ReadAll(folder + "/port");
    }
}

std::vector<std::string> DemoSite::LauncherArgs(const std::string& work, const std::string& launchPage) const
{
    const std::string bin = BinDir();
    // Although the method is const, it copies the demo's configuration into work, a folder that
    // must already exist.
    std::system(("cp '" + std::string(KESTRIX_DEMO_DIR) + "/Quillon.ini' '" + work + "/'").c_str());
    return {"WorkingDirectory=" + work,
            "WebBrowser:BrowserBinaryDirectory=" + bin,
            "Updates:PatcherDllFolder=" + bin,
            "WebBrowser:LoadingScreenUrl=" + Url("loading.html"),
            "WebBrowser:LaunchUrl=" + Url(launchPage),
            "WebBrowser:CrashRecoveryUrl=" + Url("recovery.html")};
}

} // namespace E2e
