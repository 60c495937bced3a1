/*
 * Gives the session tests an isolated set of folders, a clock they control and a second process
 * that can hold a session lock. The fixture redirects the environment, the working directory, the
 * fixed root and the clock before a test and puts them back afterwards. Holder forks a child and
 * steers it through two pipes: one reports whether the lock was taken, the other tells the child
 * how to end.
 */
#pragma once

#include "crashreport/session/CrashSession.h"

#include "uploader/platform/Clock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A private temporary world for the folder library: TMPDIR (root 0), XDG_DATA_HOME (root 1), the current
// directory (root 2) and the fixed root 3, each below one fresh folder; plus a replaceable clock.
class CrashSessionFixture : public ::testing::Test
{
protected:
    // The old environment values and working directory are copied into strings before anything is
    // changed, since setenv may invalidate what getenv returned and TearDown needs them.
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        m_savedTmp = base != nullptr ? base : "";
        const char* data = std::getenv("XDG_DATA_HOME");
        m_savedData = data != nullptr ? data : "";
        // A relative TMPDIR is not used, because the chdir below would change what the paths built
        // from it mean. mkdtemp replaces the X characters in place, so the string must be
        // writable.
        std::string pattern =
            std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/crashsession-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        m_top = pattern;
        m_tmp = m_top + "/tmp";
        m_data = m_top + "/data";
        m_work = m_top + "/work";
        for (const std::string& folder : {m_tmp, m_data, m_work})
        {
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        }
        setenv("TMPDIR", m_tmp.c_str(), 1);
        setenv("XDG_DATA_HOME", m_data.c_str(), 1);
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
        m_savedCwd = cwd;
        ASSERT_EQ(0, chdir(m_work.c_str()));
        zelCrashReportSetFixedRootForTesting((m_top + "/Crash").c_str());

        // The callbacks read the members at the time of the call, so a test can move the clock by
        // assigning m_ticks or m_wall.
        m_clock.ticks = [](void* self) { return static_cast<CrashSessionFixture*>(self)->m_ticks; };
        m_clock.wallNanoseconds = [](void* self) { return static_cast<CrashSessionFixture*>(self)->m_wall; };
        m_clock.context = this;
        zel::Platform::SetTestClock(&m_clock);
    }

    // The clock is unhooked first because it points into this object. The working directory is
    // left before the tree that contains it is removed.
    void TearDown() override
    {
        zel::Platform::SetTestClock(nullptr);
        zelCrashReportSetFixedRootForTesting(nullptr);
        ASSERT_EQ(0, chdir(m_savedCwd.c_str()));
        Restore("TMPDIR", m_savedTmp);
        Restore("XDG_DATA_HOME", m_savedData);
        // Write permission is given back first, so that folders a test has locked down can still
        // be deleted.
        const std::string command = "chmod -R u+rwx '" + m_top + "' 2>/dev/null; rm -rf '" + m_top + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }

    static void Restore(const char* name, const std::string& value)
    {
        // An empty saved value stands for a variable that was not set.
        if (value.empty())
        {
            unsetenv(name);
        }
        else
        {
            setenv(name, value.c_str(), 1);
        }
    }

    std::string Root0() const
    {
        return m_tmp + "/kestrix-" + std::to_string(geteuid()) + "/Brask/zel_crashreport/";
    }
    std::string Root1() const { return m_data + "/Brask/zel_crashreport/"; }

    static void WriteFile(const std::string& path, const std::string& content)
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << content;
        ASSERT_TRUE(file.good()) << path;
    }

    // A file that cannot be opened reads as an empty string; use Exists to tell the two apart.
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        return content.str();
    }

    static bool Exists(const std::string& path)
    {
        struct stat info;
        // lstat does not follow links, so a dangling symbolic link counts as existing.
        return lstat(path.c_str(), &info) == 0;
    }

    std::string m_top;
    std::string m_tmp;
    std::string m_data;
    std::string m_work;
    int64_t m_ticks = 0x1234567890abcdefLL;
    // Nanoseconds; this value appears in session names as 17979cfe362a0000.
    int64_t m_wall = 1700000000LL * 1000000000;

private:
    std::string m_savedTmp;
    std::string m_savedData;
    std::string m_savedCwd;
    zel::Platform::TestClock m_clock;
};

// Another process that takes the lock (Create or Open) and holds it until told to end.
class Holder
{
public:
    // Returns after the child has reported, so the outcome of the lock attempt is settled before
    // the test goes on. If a pipe or the fork fails, Took stays false.
    Holder(const std::string& folder, bool create)
    {
        int ready[2];
        int stop[2];
        if (pipe(ready) != 0 || pipe(stop) != 0)
        {
            return;
        }
        m_pid = fork();
        if (m_pid == 0)
        {
            // Both sides close the pipe ends they do not use; otherwise a read would not see the
            // end of the pipe when the other process dies, and would block.
            close(ready[0]);
            close(stop[1]);
            CrashSessionLock lock;
            const char result =
                (create ? lock.Create(folder.c_str()) : lock.Open(folder.c_str())) ? '1' : '0';
            if (write(ready[1], &result, 1) != 1)
            {
                _exit(2);
            }
            char byte;
            const bool closeCleanly = read(stop[0], &byte, 1) == 1 && byte == 'c';
            if (closeCleanly)
            {
                lock.Close();
            }
            // _exit runs no destructors, so the lock object gets no chance to close itself.
            _exit(0); // without a clean close, as a process that dies
        }
        close(ready[1]);
        close(stop[0]);
        m_stop = stop[1];
        char result = '0';
        m_took = read(ready[0], &result, 1) == 1 && result == '1';
        close(ready[0]);
    }

    ~Holder() { End(false); }

    bool Took() const { return m_took; }

    // Ends the holder, with a clean Close or as if it had crashed.
    void End(bool cleanly)
    {
        // Covers a failed start and a second End. It also keeps kill from being called with -1,
        // which would signal every process the user may signal.
        if (m_pid <= 0)
        {
            return;
        }
        const char byte = cleanly ? 'c' : 'k';
        if (write(m_stop, &byte, 1) != 1)
        {
            kill(m_pid, SIGKILL);
        }
        close(m_stop);
        int status = 0;
        // Waiting for the child means that it is gone, with its descriptors closed, by the time
        // End returns.
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_stop = -1;
    bool m_took = false;
};
