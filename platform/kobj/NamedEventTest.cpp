/*
 * Runs named events through real processes and checks three things: the state byte is shared, the
 * last holder removes the file, and a killed holder's file is taken over afresh. Forked children
 * open their own events and report back through an exit code or a pipe, since a gtest failure
 * recorded in a child would not reach the parent. Pipes also fix the order of steps where a test
 * depends on it.
 */
#include "platform/kobj/NamedEvent.h"
#include "platform/kobj/ObjectFolder.h"
#include "platform/kobj/ObjectFolderTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

class NamedEventTest : public Kobj::ObjectFolderTest
{
protected:
    // Builds the path as the NamedEvent constructor does, and opens nothing, so the check itself
    // never counts as a holder.
    static bool FileExists(const std::string& name)
    {
        return std::filesystem::exists(Kobj::ObjectFolderPath() + "/" +
                                       Kobj::ObjectFileName(Kobj::ObjectKind::Event, name));
    }

    // Runs body in a child process; its result becomes the exit code (0 for true).
    static pid_t Fork(const std::function<bool()>& body)
    {
        const pid_t pid = fork();
        if (pid == 0)
        {
            // _exit skips the exit handlers and static destructors copied from the parent. Events
            // local to body are already closed by then, because body has returned.
            _exit(body() ? 0 : 1);
        }
        return pid;
    }

    // Gives -1 for a failed wait or a child ended by a signal, so a crash differs from both 0 and
    // 1.
    static int ExitCode(pid_t pid)
    {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        {
            return -1;
        }
        return WEXITSTATUS(status);
    }
};

TEST_F(NamedEventTest, SetByAnotherProcessIsSeenAndResetIsSeenThere)
{
    const std::string name = "Global\\Quillon_user_digest=_GameIsReady";
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    Kobj::NamedEvent event(name, false);
    ASSERT_TRUE(event.IsValid()) << event.Error();
    EXPECT_FALSE(event.IsSet());

    const pid_t child = Fork(
        [&]
        {
            Kobj::NamedEvent other(name, false); // joins the open event and keeps its state
            if (!other.IsValid() || other.IsSet() || !other.Set())
            {
                return false;
            }
            char byte = 'y';
            // The byte tells the parent that Set is done; the read then holds the child until the
            // parent has called Reset.
            if (write(toParent[1], &byte, 1) != 1 || read(toChild[0], &byte, 1) != 1)
            {
                return false;
            }
            return !other.IsSet();
        });
    ASSERT_GT(child, 0);
    char byte = 0;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.IsSet());
    ASSERT_EQ(write(toChild[1], &byte, 1), 1);
    EXPECT_EQ(ExitCode(child), 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
    {
        close(fd);
    }
}

TEST_F(NamedEventTest, OpenEventKeepsItsStateAndLastHolderRemovesIt)
{
    const std::string name = "Global\\state";
    auto first = std::make_unique<Kobj::NamedEvent>(name, true);
    // Asks for not set, but the shared lock of first makes the exclusive attempt fail, so second
    // joins and the byte stays '1'.
    auto second = std::make_unique<Kobj::NamedEvent>(name, false);
    ASSERT_TRUE(first->IsValid() && second->IsValid());
    EXPECT_TRUE(second->IsSet());

    first.reset();
    EXPECT_TRUE(FileExists(name));
    EXPECT_TRUE(second->IsSet());
    second.reset();
    EXPECT_FALSE(FileExists(name));

    Kobj::NamedEvent fresh(name, false);
    EXPECT_FALSE(fresh.IsSet());
}

TEST_F(NamedEventTest, EventOfHoldersThatDiedStartsAfresh)
{
    const std::string name = "Global\\died";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // This child must keep its event open until it is killed, so it never returns a result as a
    // Fork body would.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        Kobj::NamedEvent event(name, true);
        char byte = event.IsSet() ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1)
        {
            _exit(2);
        }
        for (;;)
        {
            pause();
        }
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    kill(child, SIGKILL);
    // Once the child is reaped its descriptors are closed and its lock is gone; opening earlier
    // could still join the old event as set.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(FileExists(name)); // the killed holder could not remove it

    // The file still holds '1', but the exclusive lock now succeeds, so the constructor overwrites
    // it with '0'.
    Kobj::NamedEvent event(name, false);
    ASSERT_TRUE(event.IsValid());
    EXPECT_FALSE(event.IsSet());
}

TEST_F(NamedEventTest, ConcurrentOpensAndClosesNeitherLoseNorRemoveAHeldEvent)
{
    // While one holder keeps a set event, other processes that open and close it must always find it set
    // and must never remove it; processes that open and close an event that nobody else keeps open must
    // always get a valid one.
    const std::string held = "Global\\held";
    const std::string churn = "Global\\churn";
    Kobj::NamedEvent keeper(held, true);
    ASSERT_TRUE(keeper.IsValid());
    pid_t children[4];
    for (int i = 0; i < 4; ++i)
    {
        children[i] = Fork(
            [&]
            {
                for (int round = 0; round < 300; ++round)
                {
                    // An unset result here would mean the keeper's event had been started afresh.
                    // The churn event is set whether created or joined, as every opener asks for
                    // set and none resets it.
                    Kobj::NamedEvent joined(held, false);
                    Kobj::NamedEvent passing(churn, true);
                    if (!joined.IsValid() || !joined.IsSet() || !passing.IsValid() || !passing.IsSet())
                    {
                        return false;
                    }
                }
                return true;
            });
        ASSERT_GT(children[i], 0);
    }
    for (pid_t child : children)
    {
        EXPECT_EQ(ExitCode(child), 0);
    }
    EXPECT_TRUE(FileExists(held));
    EXPECT_TRUE(keeper.IsSet());
    EXPECT_FALSE(FileExists(churn));
}

TEST_F(NamedEventTest, UnusableEventFailsEveryCall)
{
    Kobj::NamedEvent unnamed("", true);
    EXPECT_FALSE(unnamed.IsValid());
    EXPECT_FALSE(unnamed.Error().empty());
    EXPECT_FALSE(unnamed.Set());
    EXPECT_FALSE(unnamed.IsSet());

    Kobj::SetBaseFolderForTesting(m_root + "/missing/deeper");
    // The constructor keeps the errno of the failed open, which ErrorCode then returns.
    Kobj::NamedEvent unreachable("Global\\x", false);
    EXPECT_FALSE(unreachable.IsValid());
    EXPECT_NE(unreachable.ErrorCode(), 0);
    Kobj::SetBaseFolderForTesting(m_root);
}

} // namespace
