/*
 * Runs real threads through starting, waiting, stopping, restarting, early release, naming and
 * priority. The bodies are lambdas, most of which capture a test's locals by reference, so a test
 * must see the run end, or the object destroyed, before it returns. Semaphores and polled atomics
 * hold a body at a known point, which makes an answer such as "still running" certain instead of a
 * matter of timing. Objects are made with new because dropping the last reference destroys them.
 */
#include "foundation/Thread.h"

#include "foundation/Semaphore.h"
#include "foundation/System.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// A thread whose body is a function; it counts its runs and reports its destruction.
class FunctionThread : public TarnUtil::Thread
{
public:
    FunctionThread(std::function<void(FunctionThread*)> body, const char* name = nullptr, int priority = 2,
                   std::atomic<bool>* destroyed = nullptr)
        : Thread(0, priority, name), m_body(std::move(body)), m_destroyed(destroyed)
    {
    }
    // Runs on whichever thread drops the last reference, so the flag must be atomic and outlive
    // the object.
    ~FunctionThread() override
    {
        if (m_destroyed != nullptr)
        {
            m_destroyed->store(true);
        }
    }

    std::atomic<int> runs{0};

protected:
    void Run() override
    {
        ++runs;
        m_body(this);
    }

private:
    std::function<void(FunctionThread*)> m_body;
    std::atomic<bool>* m_destroyed;
};

int OwnNice()
{
    errno = 0;
    // On Linux the nice value belongs to the thread, so the result is the caller's own and a body
    // has to call this itself.
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

TEST(ThreadTest, RunsOnItsOwnThreadAndReportsTheEnd)
{
    TarnUtil::Semaphore gate(0, 1);
    std::atomic<uint64_t> seenId{0};
    auto* thread = new FunctionThread(
        [&](FunctionThread*)
        {
            seenId = TarnUtil::GetCurrentThreadId();
            gate.Wait(-1);
        });
    EXPECT_EQ(thread->GetThreadId(), 0u);
    EXPECT_FALSE(thread->IsFinished());
    EXPECT_FALSE(thread->Wait(0)); // never started

    ASSERT_TRUE(thread->Start());
    // No polling is needed, since Start returns only after the new thread has stored its id.
    EXPECT_NE(thread->GetThreadId(), 0u);
    EXPECT_NE(thread->GetThreadId(), TarnUtil::GetCurrentThreadId());
    EXPECT_FALSE(thread->Start()); // still running
    EXPECT_FALSE(thread->IsFinished());
    EXPECT_FALSE(thread->Wait(0));

    gate.Release(1);
    EXPECT_TRUE(thread->Wait(-1));
    EXPECT_TRUE(thread->IsFinished());
    EXPECT_TRUE(thread->Wait(0));
    EXPECT_EQ(seenId.load(), thread->GetThreadId());
    EXPECT_EQ(thread->runs.load(), 1);
    thread->Release();
}

TEST(ThreadTest, StopFlagEndsThePollingBodyAndRestartClearsIt)
{
    std::atomic<int> polls{0};
    // Starts as true so that only a write by the body can make the check below pass.
    std::atomic<bool> stopSeenAtStart{true};
    auto* thread = new FunctionThread(
        [&](FunctionThread* self)
        {
            stopSeenAtStart = self->IsStopRequested();
            while (!self->IsStopRequested())
            {
                ++polls;
                TarnUtil::SleepMilliseconds(0);
            }
        });

    // From the second round on, the stop flag is still set from the round before; Start has to
    // clear it.
    for (int run = 1; run <= 3; ++run)
    {
        ASSERT_TRUE(thread->Start()) << run;
        // Without this wait the stop request could come before the body has sampled the flag,
        // which would then read true.
        while (polls.load() == 0)
        {
            TarnUtil::SleepMilliseconds(0);
        }
        EXPECT_FALSE(stopSeenAtStart.load()) << run;
        EXPECT_FALSE(thread->IsFinished());
        thread->RequestStop();
        EXPECT_TRUE(thread->IsStopRequested());
        ASSERT_TRUE(thread->Wait(-1));
        EXPECT_EQ(thread->runs.load(), run);
        // Reset only after the run has ended; otherwise the next round would find old polls and
        // not wait for its body.
        polls = 0;
    }
    thread->Release();
}

TEST(ThreadTest, OwnerMayReleaseWhileTheThreadRuns)
{
    TarnUtil::Semaphore gate(0, 1);
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedDuringRun{true};
    auto* thread = new FunctionThread(
        [&](FunctionThread*)
        {
            gate.Wait(-1);
            destroyedDuringRun = destroyed.load();
        },
        nullptr, 2, &destroyed);
    ASSERT_TRUE(thread->Start());
    thread->Release();
    EXPECT_FALSE(destroyed.load());
    gate.Release(1);
    // The object may already be gone, so Wait cannot be called on it; the flag set by the
    // destructor is polled instead.
    while (!destroyed.load())
    {
        TarnUtil::SleepMilliseconds(1);
    }
    EXPECT_FALSE(destroyedDuringRun.load());
}

TEST(ThreadTest, NameIsCutAndShownToTheSystem)
{
    std::string longName(200, 'n');
    longName.replace(0, 6, "Worker");
    std::string systemName;
    auto* thread = new FunctionThread(
        [&](FunctionThread*)
        {
            char name[32] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof(name));
            systemName = name;
        },
        longName.c_str());
    EXPECT_EQ(std::string(thread->GetName()), longName.substr(0, 127));
    ASSERT_TRUE(thread->Start());
    ASSERT_TRUE(thread->Wait(-1));
    // Linux keeps 16 bytes with the terminator, so "Worker" and nine n's remain.
    EXPECT_EQ(systemName, longName.substr(0, 15));
    thread->Release();

    auto* unnamed = new FunctionThread([](FunctionThread*) {});
    EXPECT_STREQ(unnamed->GetName(), "");
    unnamed->Release();
}

TEST(ThreadTest, PriorityIsAppliedWhenTheThreadStarts)
{
    // New threads inherit this thread's nice value, so the expected values are counted from it.
    // They are capped at 19, the highest nice value: from 17, +4 gives 19, not 21.
    const int base = OwnNice();
    struct Case
    {
        int priority;
        int expectedNice;
    };
    // Lower priorities always apply; higher ones need a right the test may not have, and a value out of
    // range is only stored, so both leave the inherited nice value when it cannot be raised.
    const Case cases[] = {
        {0, std::min(19, base + 4)},
        {1, std::min(19, base + 2)},
        {2, base},
        {7, base},
    };
    for (const Case& c : cases)
    {
        // -100 is outside the nice range of -20 to 19, so a body that did not run cannot pass.
        std::atomic<int> seen{-100};
        auto* thread = new FunctionThread([&](FunctionThread*) { seen = OwnNice(); });
        thread->SetPriority(c.priority);
        EXPECT_EQ(thread->GetPriority(), c.priority);
        ASSERT_TRUE(thread->Start());
        ASSERT_TRUE(thread->Wait(-1));
        EXPECT_EQ(seen.load(), c.expectedNice) << c.priority;
        thread->Release();
    }

    // A change while the thread runs reaches it.
    TarnUtil::Semaphore changed(0, 1);
    TarnUtil::Semaphore measured(0, 1);
    std::atomic<int> seen{-100};
    auto* thread = new FunctionThread(
        [&](FunctionThread*)
        {
            changed.Wait(-1);
            seen = OwnNice();
            measured.Release(1);
        });
    ASSERT_TRUE(thread->Start());
    // Start has returned, so the id is known and the change is applied within this call; only then
    // is the body released to measure.
    thread->SetPriority(0);
    changed.Release(1);
    measured.Wait(-1);
    EXPECT_EQ(seen.load(), std::min(19, base + 4));
    ASSERT_TRUE(thread->Wait(-1));
    thread->Release();

    // A raised priority is recorded even where it cannot take effect.
    auto* high = new FunctionThread([](FunctionThread*) {}, nullptr, 3);
    EXPECT_EQ(high->GetPriority(), 3);
    ASSERT_TRUE(high->Start());
    ASSERT_TRUE(high->Wait(-1));
    high->Release();
}

} // namespace
