#pragma once

// Test support for code that uses named kernel objects: a fixture that puts the object folder below a fresh
// private directory for each test and back on the user's own folder afterwards, and a scoped switch.

#include "platform/kobj/ObjectFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace Kobj
{

// Puts the object folder below base (which must exist) for the scope, then back where it was.
class ScopedObjectFolder
{
public:
    explicit ScopedObjectFolder(const std::string& base) : m_previous(SetBaseFolderForTesting(base)) {}
    ~ScopedObjectFolder() { SetBaseFolderForTesting(m_previous); }

    ScopedObjectFolder(const ScopedObjectFolder&) = delete;
    ScopedObjectFolder& operator=(const ScopedObjectFolder&) = delete;

private:
    std::string m_previous;
};

class ObjectFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kobj-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        SetBaseFolderForTesting(m_root);
    }

    void TearDown() override
    {
        std::error_code ignored;
        // A test may have left the object folder without access for its owner.
        std::filesystem::permissions(m_root + "/kobj", std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_root, ignored);
        SetBaseFolderForTesting("");
    }

    // Forks a child that runs open (which opens objects and keeps them) and then waits to be killed, so
    // that it never closes them itself; returns its pid once open succeeded, or -1.
    static pid_t StartHolder(const std::function<bool()>& open)
    {
        int fds[2];
        if (pipe(fds) != 0)
        {
            return -1;
        }
        const pid_t pid = fork();
        if (pid == 0)
        {
            close(fds[0]);
            const char result = open() ? 'y' : 'n';
            if (write(fds[1], &result, 1) != 1)
            {
                _exit(2);
            }
            for (;;)
            {
                pause();
            }
        }
        close(fds[1]);
        char result = 0;
        const bool ready = read(fds[0], &result, 1) == 1 && result == 'y';
        close(fds[0]);
        if (!ready && pid > 0)
        {
            KillHolder(pid);
            return -1;
        }
        return pid;
    }

    static void KillHolder(pid_t pid)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // The base folder of the object folder during the test.
    std::string m_root;
};

} // namespace Kobj
