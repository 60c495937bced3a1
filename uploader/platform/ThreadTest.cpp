/*
 * Runs real threads and checks what they report about themselves. Observe, or a small lambda,
 * writes its findings into a struct on the test's stack; the plain fields have no lock, so they
 * may be read only after the join, which orders those writes before the reads. Creation through a
 * ThreadRecord and through the Thread object is covered, along with the priority mapping and the
 * misuses that must end the process.
 */
#include "uploader/platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sched.h>
#include <string>

namespace zel::Platform
{
namespace
{

// Starts with values the checks do not accept, such as priority 99 and a processor count of 0, so
// a body that never ran shows up as a failure.
struct Seen
{
    ThreadId id = 0;
    int priority = 99;
    char systemName[32] = {};
    int cpuCount = 0;
    bool onCpu0 = false;
};

void Observe(void* data)
{
    Seen* seen = static_cast<Seen*>(data);
    seen->id = GetCurrentThreadId();
    seen->priority = GetCurrentThreadPriority();
    pthread_getname_np(pthread_self(), seen->systemName, sizeof(seen->systemName));
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) == 0)
    {
        seen->cpuCount = CPU_COUNT(&set);
        seen->onCpu0 = CPU_ISSET(0, &set);
    }
}

TEST(ZelThreadTest, PriorityMapping)
{
    const struct
    {
        int requested;
        // -2 to 2 and the ends -15 and 15 map to themselves, while the values between collapse:
        // -14 gives -2 and 14 gives 2. -16 is passed through.
        int expected;
    } cases[] = {{0, 0},    {-1, -1}, {1, 1},  {-2, -2}, {2, 2},     {-3, -2}, {-5, -2},
                 {-14, -2}, {3, 2},   {10, 2}, {14, 2},  {-15, -15}, {15, 15}, {-16, -16}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.expected, MapThreadPriority(c.requested)) << c.requested;
    }
}

TEST(ZelThreadTest, CreatedThreadsRunWithTheirMappedPriorityNameAndAffinity)
{
    const struct
    {
        int priority;
        int expected;
    } cases[] = {{-5, kThreadPriorityLowest}, {10, kThreadPriorityHighest}, {1, 1}, {0, 0}};
    for (const auto& c : cases)
    {
        ThreadParams params;
        params.priority = c.priority;
        // Bit 0 alone allows processor 0 only, hence the count of 1 expected below.
        params.affinityMask = 1;
        params.stackSize = 4096;
        Seen seen;
        ThreadRecord record;
        ASSERT_TRUE(ThreadCreate(&record, &params, Observe, &seen));
        const ThreadId id = ThreadGetId(&record);
        EXPECT_NE(0u, id);
        ThreadJoin(&record);
        EXPECT_TRUE(record.joined);
        EXPECT_EQ(id, seen.id);
        EXPECT_EQ(c.expected, seen.priority) << c.priority;
        EXPECT_STREQ("ZelPlatformThread", record.name);
        // Linux keeps 15 characters of a thread name, so the 17 of the default name are cut there
        // but not in the record.
        EXPECT_STREQ("ZelPlatformThre", seen.systemName);
        EXPECT_EQ(1, seen.cpuCount);
        EXPECT_TRUE(seen.onCpu0);
    }
}

TEST(ZelThreadTest, LongNamesAreCutTo31Characters)
{
    ThreadParams params;
    // The digits start just past the limit, so a cut made too late would let one show.
    const std::string name = std::string(31, 'n') + "123456789";
    params.name = name.c_str();
    Seen seen;
    ThreadRecord record;
    ASSERT_TRUE(ThreadCreate(&record, &params, Observe, &seen));
    ThreadJoin(&record);
    EXPECT_EQ(std::string(31, 'n'), record.name);
    EXPECT_EQ(std::string(15, 'n'), seen.systemName);

    Thread thread(name.c_str(), 0, 0);
    ASSERT_TRUE(thread.Start(Observe, &seen));
    thread.Join();
    EXPECT_EQ(std::string(15, 'n'), seen.systemName);

    ThreadRecord defaults;
    ASSERT_TRUE(ThreadCreate(&defaults, nullptr, Observe, &seen));
    ThreadJoin(&defaults);
    EXPECT_EQ(0, seen.priority);
}

TEST(ZelThreadTest, PriorityOfAThreadCanBeSetAndReadByIdentifier)
{
    const ThreadId self = GetCurrentThreadId();
    EXPECT_TRUE(SetThreadPriority(self, -1));
    EXPECT_EQ(-1, GetThreadPriority(self));
    EXPECT_EQ(-1, GetCurrentThreadPriority());
    // Later tests share this thread, so its priority goes back to 0.
    EXPECT_TRUE(SetThreadPriority(self, 0));
    EXPECT_FALSE(SetThreadPriority(0, 1));
}

struct ClassRun
{
    Thread* thread = nullptr;
    std::atomic<bool> sawItself{false};
};

TEST(ZelThreadTest, ThreadObjectStartsJoinsAndMayStartAgain)
{
    Thread thread("worker", 0, 0, 0, 0);
    ClassRun run;
    run.thread = &thread;
    auto body = [](void* data)
    {
        ClassRun* r = static_cast<ClassRun*>(data);
        r->sawItself = r->thread->IsCurrentThread();
    };
    // The second round can start only because Join has cleared the started and finished states.
    for (int round = 0; round < 2; ++round)
    {
        run.sawItself = false;
        ASSERT_TRUE(thread.Start(body, &run));
        EXPECT_TRUE(thread.IsStarted());
        EXPECT_FALSE(thread.IsCurrentThread());
        // A finished thread still needs its join; this poll only shows that the body has returned.
        while (!thread.IsFinished())
        {
            sched_yield();
        }
        thread.Join();
        EXPECT_TRUE(run.sawItself.load());
        EXPECT_FALSE(thread.IsStarted());
        EXPECT_FALSE(thread.IsFinished());
    }
    // The destructor joins a thread that is still started.
    {
        // run is declared outside this block because body may write to it until the destructor of
        // scoped has joined.
        Thread scoped;
        ASSERT_TRUE(scoped.Start(body, &run));
    }
}

TEST(ZelThreadDeathTest, MisuseStopsTheProgram)
{
    // This style runs the test binary anew for the death check instead of continuing from a bare
    // fork, which matters once threads have been used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Thread* thread = new Thread();
            delete thread;
        },
        "must not be deleted");
    EXPECT_DEATH(
        {
            Thread thread;
            thread.Join();
        },
        "not started");
    EXPECT_DEATH(
        {
            ThreadRecord record;
            ThreadJoin(&record);
        },
        "not running");
    // Only the null record is fatal here: null parameters select the defaults.
    EXPECT_DEATH(ThreadCreate(nullptr, nullptr, Observe, nullptr), "without a record");
}

} // namespace
} // namespace zel::Platform
