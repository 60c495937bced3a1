#pragma once

// Tests only: a private folder world with a stand-in uploader that records each start's arguments (one
// per line, then "--") in <uploader>.calls, and a way to run a crashing child: this test binary started
// again for one test, with the sanitizer's own fault handlers switched off so that the crash reaches the
// crash-report library's handlers.

#include "crashreport/session/CrashSessionTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <spawn.h>
#include <string>
#include <vector>

extern char** environ;

struct ChildResult
{
    int status = 0;
    std::string out;
    std::string err;
};

class CrashChildFixture : public CrashSessionFixture
{
protected:
    void SetUp() override
    {
        CrashSessionFixture::SetUp();
        ASSERT_EQ(0, mkdir((m_top + "/bin").c_str(), 0700));
        ASSERT_EQ(0, mkdir((m_top + "/Crash").c_str(), 0700));
        m_uploader = m_top + "/bin/zel_crashreport_uploader";
        WriteFile(m_uploader,
                  "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.calls\"\n"
                  "echo -- >> \"$0.calls\"\n");
        ASSERT_EQ(0, chmod(m_uploader.c_str(), 0755));
    }

    // Runs the crashing child. The sanitizer's own fault handlers are switched off for it so that the
    // crash reaches the library's handlers.
    ChildResult RunChild(const std::string& test, const std::string& mode)
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0 &&
                std::strncmp(*entry, "TSAN_OPTIONS=", 13) != 0 && std::strncmp(*entry, "GTEST_", 6) != 0)
            {
                environment.push_back(*entry);
            }
        }
        environment.push_back("KESTRIX_CRASH_MODE=" + mode);
        environment.push_back("KESTRIX_CRASH_TOP=" + m_top);
        environment.push_back("ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:"
                              "handle_sigill=0:allow_user_segv_handler=1:detect_leaks=0");
        environment.push_back("TSAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:"
                              "handle_sigill=0:allow_user_segv_handler=1:report_signal_unsafe=0");
        std::vector<char*> envp;
        for (std::string& entry : environment)
        {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=" + test;
        char* argv[] = {self.data(), filter.data(), nullptr};
        const std::string out = m_top + "/child.out";
        const std::string err = m_top + "/child.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t child = -1;
        ChildResult result;
        const int error = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(0, error);
        if (error == 0)
        {
            EXPECT_EQ(child, waitpid(child, &result.status, 0));
        }
        m_child = child;
        result.out = ReadFile(out);
        result.err = ReadFile(err);
        return result;
    }

    static std::vector<std::string> Entries(const std::string& folder, const std::string& suffix)
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder.c_str()))
        {
            while (const dirent* entry = readdir(dir))
            {
                const std::string name = entry->d_name;
                if (name.size() > suffix.size() &&
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                {
                    names.push_back(name);
                }
            }
            closedir(dir);
        }
        return names;
    }

    std::string m_uploader;
    pid_t m_child = -1;
};
