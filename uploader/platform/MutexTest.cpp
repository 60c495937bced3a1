/*
 * Exercises the mutex and the condition with real threads, checking results, the fields of the
 * records and the messages of fatal misuse. Blocked threads are detected by looking at the
 * condition's queue under the mutex, not by sleeping, so a signal is sent only once its receiver
 * is queued. The death tests run their misuse in child processes, and the Waiters fixture joins
 * its threads before it destroys what they use.
 */
#include "uploader/platform/Mutex.h"

#include "uploader/platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zel::Platform
{
namespace
{

// Probes from a second thread because the owner's own try-lock takes a different path. The join
// comes before the read of taken, so a plain bool is enough, and a lock that was gained is given
// back.
bool TakenByAnotherThread(Mutex* mutex)
{
    bool taken = false;
    std::thread other(
        [&]
        {
            taken = MutexTryLock(mutex);
            if (taken)
            {
                MutexUnlock(mutex);
            }
        });
    other.join();
    return taken;
}

TEST(ZelMutexTest, RecursiveMutexNeedsOneUnlockPerLock)
{
    Mutex mutex;
    MutexCreate(&mutex, 1);
    MutexLock(&mutex);
    EXPECT_TRUE(MutexTryLock(&mutex));
    // One MutexLock and one successful MutexTryLock make 2. The first unlock brings it to 1, so
    // the other thread is still refused; the second frees the mutex.
    EXPECT_EQ(2, mutex.count);
    MutexUnlock(&mutex);
    EXPECT_FALSE(TakenByAnotherThread(&mutex));
    MutexUnlock(&mutex);
    EXPECT_EQ(0u, mutex.owner.load());
    EXPECT_TRUE(TakenByAnotherThread(&mutex));
    MutexDestroy(&mutex);
}

TEST(ZelMutexTest, NonRecursiveTryLockOfOwnMutexFailsAndKeepsIt)
{
    // Only the value 1 asks for a recursive mutex, so 2 and -1 must behave as 0 does.
    for (int flag : {0, 2, -1})
    {
        Mutex mutex;
        MutexCreate(&mutex, flag);
        MutexLock(&mutex);
        EXPECT_FALSE(MutexTryLock(&mutex)) << flag;
        EXPECT_EQ(GetCurrentThreadId(), mutex.owner.load());
        EXPECT_FALSE(TakenByAnotherThread(&mutex));
        MutexUnlock(&mutex);
        EXPECT_TRUE(TakenByAnotherThread(&mutex));
        MutexDestroy(&mutex);
    }
}

TEST(ZelMutexDeathTest, MisuseStopsTheProgram)
{
    // This style runs the test binary anew for each death check, rather than going on from a plain
    // fork, which suits a program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Mutex mutex;
            MutexCreate(&mutex, 0);
            MutexLock(&mutex);
            MutexLock(&mutex);
        },
        "self-deadlock");
    EXPECT_DEATH(
        {
            Mutex mutex;
            MutexCreate(&mutex, 1);
            MutexUnlock(&mutex);
        },
        "does not own");
    EXPECT_DEATH(
        {
            Mutex mutex;
            MutexCreate(&mutex, 0);
            MutexLock(&mutex);
            MutexDestroy(&mutex);
        },
        "locked mutex");
    EXPECT_DEATH(MutexLock(nullptr), "not created");
    // Two locks bring the recursive count to 2, which a wait refuses.
    EXPECT_DEATH(
        {
            Mutex mutex;
            MutexCreate(&mutex, 1);
            Condition condition;
            ConditionCreate(&condition, &mutex);
            MutexLock(&mutex);
            MutexLock(&mutex);
            ConditionWait(&condition);
        },
        "exactly once");
}

// A group of threads that share one condition. A test must wake every thread it started, or the
// destructor's join never returns.
struct Waiters
{
    Mutex mutex;
    Condition condition;
    int blocked = 0; // guarded by mutex
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;

    Waiters()
    {
        MutexCreate(&mutex, 0);
        ConditionCreate(&condition, &mutex);
    }
    ~Waiters()
    {
        // The joins come first: destroying a condition with queued waiters, or a locked mutex, is
        // fatal.
        for (auto& thread : threads)
        {
            thread.join();
        }
        ConditionDestroy(&condition);
        MutexDestroy(&mutex);
    }

    // Starts count threads that each wait once, and returns when all of them are blocked.
    void Start(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            threads.emplace_back(
                [this]
                {
                    MutexLock(&mutex);
                    ++blocked;
                    ConditionWait(&condition);
                    --blocked;
                    woken.fetch_add(1);
                    MutexUnlock(&mutex);
                });
        }
        // The queue must be empty when Start is called, since its whole length is compared with
        // count. A queued thread has the mutex released only inside its wait, so seeing it here
        // means that it is really blocked.
        while (QueueLength() != count)
        {
            std::this_thread::yield();
        }
    }

    int QueueLength()
    {
        MutexLock(&mutex);
        int length = 0;
        for (ConditionWaiter* waiter = condition.head; waiter != nullptr; waiter = waiter->next)
        {
            ++length;
        }
        MutexUnlock(&mutex);
        return length;
    }

    // Takes a running total over all rounds, as woken is never reset.
    void WaitForWoken(int count)
    {
        while (woken.load() < count)
        {
            std::this_thread::yield();
        }
    }
};

TEST(ZelConditionTest, BroadcastWakesEveryWaiterAndSignalWakesOne)
{
    Waiters waiters;
    waiters.Start(3);
    MutexLock(&waiters.mutex);
    ConditionBroadcast(&waiters.condition);
    MutexUnlock(&waiters.mutex);
    waiters.WaitForWoken(3);

    waiters.Start(3);
    MutexLock(&waiters.mutex);
    ConditionSignal(&waiters.condition);
    MutexUnlock(&waiters.mutex);
    // Three from the broadcast and one from this signal make 4.
    waiters.WaitForWoken(4);
    EXPECT_EQ(2, waiters.QueueLength());
    MutexLock(&waiters.mutex);
    // Read under the mutex, where blocked is also changed. Three threads were started and one has
    // left its wait, so 2 remain.
    EXPECT_EQ(2, waiters.blocked);
    // The first signal already takes its waiter off the queue, so the second picks the other one
    // although neither has run yet.
    ConditionSignal(&waiters.condition);
    ConditionSignal(&waiters.condition);
    MutexUnlock(&waiters.mutex);
    waiters.WaitForWoken(6);
}

TEST(ZelConditionTest, SignalWithoutWaiterIsLostAndTimedWaitTimesOut)
{
    Mutex mutex;
    MutexCreate(&mutex, 1);
    Condition condition;
    ConditionCreate(&condition, &mutex);
    MutexLock(&mutex);
    ConditionSignal(&condition);
    // Waits 20 milliseconds. A signal that was remembered from the line above would make this
    // true.
    EXPECT_FALSE(ConditionTimedWait(&condition, GetTicks() + NanosecondsToTicks(20000000)));
    // After a time-out the waiter has removed its own record, and the count and owner from before
    // the wait are back.
    EXPECT_EQ(nullptr, condition.head);
    EXPECT_EQ(1, mutex.count);
    EXPECT_EQ(GetCurrentThreadId(), mutex.owner.load());
    MutexUnlock(&mutex);
    ConditionDestroy(&condition);
    MutexDestroy(&mutex);
}

TEST(ZelConditionTest, PassedDeadlineReturnsAtOnceWithoutReleasingTheMutex)
{
    Mutex mutex;
    MutexCreate(&mutex, 0);
    Condition condition;
    ConditionCreate(&condition, &mutex);
    MutexLock(&mutex);
    EXPECT_FALSE(ConditionTimedWait(&condition, GetTicks() - 1));
    EXPECT_FALSE(ConditionTimedWait(&condition, 0));
    // Starts as true so that a false at the end can only come from the refused try-lock.
    std::atomic<bool> taken{true};
    std::thread other([&] { taken = MutexTryLock(&mutex); });
    other.join();
    EXPECT_FALSE(taken.load());
    MutexUnlock(&mutex);
    ConditionDestroy(&condition);
    MutexDestroy(&mutex);
}

TEST(ZelConditionTest, TimedWaitIsSignalledBeforeItsDeadline)
{
    Mutex mutex;
    MutexCreate(&mutex, 0);
    Condition condition;
    ConditionCreate(&condition, &mutex);
    std::atomic<bool> waiting{false};
    bool signalled = false;
    std::thread waiter(
        [&]
        {
            MutexLock(&mutex);
            waiting = true;
            // The limit is a minute away, so a true result comes from the signal and not from the
            // clock.
            signalled = ConditionTimedWait(&condition, GetTicks() + NanosecondsToTicks(60000000000LL));
            MutexUnlock(&mutex);
        });
    // A signal without a waiter would be lost, so the loop signals only when it sees the thread
    // queued, in the same hold of the mutex.
    for (;;)
    {
        MutexLock(&mutex);
        const bool queued = condition.head != nullptr;
        if (queued)
        {
            ConditionSignal(&condition);
        }
        MutexUnlock(&mutex);
        if (queued)
        {
            break;
        }
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_TRUE(signalled);
    ConditionDestroy(&condition);
    MutexDestroy(&mutex);
}

} // namespace
} // namespace zel::Platform
