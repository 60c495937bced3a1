/*
 * Tests a watchdog with its clock and crash action replaced, so that the hang and trigger file
 * checks can be driven by direct calls to Poll, with no thread and no waiting. Two tests start the
 * real thread with a counting crash action, then stop it, wait for it and release it. The last one
 * lets the default crash end a child process. Trigger files live in a temporary directory that
 * belongs to the test.
 */
#include "foundation/InfiniteLoopMonitor.h"

#include "foundation/File.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace TarnGems
{
namespace
{

std::atomic<int64_t> g_nowMs{0};

int64_t FakeClock()
{
    return g_nowMs.load();
}

// Lies 1000 ms past 2^32, so the tests run on times that a 32-bit integer cannot hold; cut to 32
// bits, the start would read 1000.
constexpr int64_t kStart = 4294967296LL + 1000;

// A monitor on the fake clock whose crash action only counts (and notes whether the trigger file was
// still there at that moment).
struct Fixture
{
    // The crash action captures this fixture by address, so a Fixture must stay where it was
    // built. The poll period of 5000 has no effect here, as the tests call Poll themselves and
    // never start the fixture's thread.
    Fixture(int timeoutMs, const std::string& trigger)
        : path(trigger), monitor(new InfiniteLoopMonitor(timeoutMs, trigger.c_str(), 5000, FakeClock,
                                                         [this]
                                                         {
                                                             ++crashes;
                                                             fileAtCrash = !path.empty() &&
                                                                           TarnUtil::FileExists(path.c_str());
                                                         }))
    {
    }
    ~Fixture() { monitor->Release(); }

    std::string path;
    InfiniteLoopMonitor* monitor;
    int crashes = 0;
    bool fileAtCrash = false;
};

// A fresh directory under TMPDIR, or under /tmp when that is unset or empty, deleted with the
// object. Declare it before a monitor that uses it, so that it is destroyed after.
class TempDir
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/monitor-XXXXXX";
        // mkdtemp writes the final name into its argument, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        EXPECT_NE(mkdtemp(buffer.data()), nullptr);
        m_path = buffer.data();
    }
    ~TempDir() { DirectoryDelete(m_path.c_str(), true); }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void Touch(const std::string& path)
{
    ASSERT_TRUE(TarnUtil::WriteTextFile(path.c_str(), "crash", false));
}

TEST(InfiniteLoopMonitorTest, HangCheckOnAFakeClock)
{
    struct Event
    {
        int64_t at; // ms after construction
        char what;  // 'h' heartbeat, 'p' poll
    };
    struct Case
    {
        const char* name;
        int timeoutMs;
        std::vector<Event> events;
        int64_t crashAt; // time of the poll that crashes, -1 for none
    };
    // Heartbeats every 16 ms, polls every 5000 ms, for a minute.
    std::vector<Event> frames;
    for (int64_t t = 16; t <= 60000; t += 16)
    {
        frames.push_back({t, 'h'});
        // Adds a poll at the first frame on or after each multiple of 5000: 5008 % 5000 is 8 and
        // qualifies, while the next frame gives 24.
        if (t % 5000 < 16)
            frames.push_back({t, 'p'});
    }
    // The limit is strict. After a heartbeat at 400, the poll at 1400 sees a span of exactly 1000
    // and passes, and the one at 1401 crashes. After a heartbeat at 1, the poll at 1000 sees 999
    // and the one at 1002 sees 1001.
    const std::vector<Case> cases = {
        {"no heartbeat: crash once the time-out is exceeded",
         1000,
         {{500, 'p'}, {1000, 'p'}, {1001, 'p'}},
         1001},
        {"regular heartbeats, polls far apart: never", 1000, frames, -1},
        {"silence counts from the last heartbeat, not from the poll that saw it",
         1000,
         {{400, 'h'}, {1400, 'p'}, {1401, 'p'}},
         1401},
        {"a heartbeat just after a poll: the next poll past the time-out crashes",
         1000,
         {{0, 'p'}, {1, 'h'}, {1000, 'p'}, {1002, 'p'}},
         1002},
        {"a heartbeat after the time-out but before the poll saves it",
         1000,
         {{3000, 'h'}, {3000, 'p'}, {3500, 'p'}},
         -1},
        {"time-out 0: the hang check is off", 0, {{100000, 'p'}, {200000000, 'p'}}, -1},
        {"negative time-out: off", -5, {{100000, 'p'}}, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Must come before the fixture: the constructor stamps the first heartbeat from this
        // clock, which a previous case may have left at a later time.
        g_nowMs = kStart;
        Fixture fixture(c.timeoutMs, "");
        int64_t crashedAt = -1;
        for (const Event& event : c.events)
        {
            g_nowMs = kStart + event.at;
            if (event.what == 'h')
                fixture.monitor->GiveTime();
            else if (fixture.monitor->Poll())
            {
                crashedAt = event.at;
                break;
            }
        }
        EXPECT_EQ(crashedAt, c.crashAt);
        EXPECT_EQ(fixture.crashes, c.crashAt < 0 ? 0 : 1);
    }
}

TEST(InfiniteLoopMonitorTest, TriggerFileIsDeletedBeforeTheCrash)
{
    TempDir dir;
    g_nowMs = kStart;
    Fixture fixture(0, dir.File("Kestrix.crash.txt"));
    EXPECT_FALSE(fixture.monitor->Poll());
    Touch(fixture.path);
    EXPECT_TRUE(fixture.monitor->Poll());
    EXPECT_EQ(fixture.crashes, 1);
    EXPECT_FALSE(fixture.fileAtCrash);
    EXPECT_FALSE(TarnUtil::FileExists(fixture.path.c_str()));
    EXPECT_FALSE(fixture.monitor->Poll());
    EXPECT_EQ(fixture.crashes, 1);
}

TEST(InfiniteLoopMonitorTest, TriggerThatCannotBeDeletedDoesNotCrash)
{
    // A crash that leaves its trigger behind would repeat on every start.
    TempDir dir;
    g_nowMs = kStart;
    Fixture fixture(0, dir.File("Kestrix.crash.txt"));
    // A directory at the trigger path passes the existence check but cannot be deleted as a file,
    // which brings about the failed deletion.
    ASSERT_EQ(mkdir(fixture.path.c_str(), 0700), 0);
    EXPECT_FALSE(fixture.monitor->Poll());
    EXPECT_EQ(fixture.crashes, 0);
    ASSERT_EQ(rmdir(fixture.path.c_str()), 0);
    // This file could be deleted, so a quiet Poll shows that one failure ends the file check for
    // the rest of the monitor's life.
    Touch(fixture.path);
    EXPECT_FALSE(fixture.monitor->Poll()); // the check was switched off
    EXPECT_EQ(fixture.crashes, 0);
}

TEST(InfiniteLoopMonitorTest, TriggerFileNameStaysInTheWorkingDirectory)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Kestrix", "Kestrix.crash.txt"},
        {"../../home/user/notes", ".._.._home_user_notes.crash.txt"},
        {"/etc/passwd", "_etc_passwd.crash.txt"},
        {"a\\..\\b", "a_.._b.crash.txt"},
        {"", ".crash.txt"},
        {nullptr, ".crash.txt"},
    };
    for (const auto& [product, expected] : cases)
    {
        TarnUtil::IString<char> name;
        InfiniteLoopMonitor::FormatTriggerFileName(product, name);
        EXPECT_STREQ(name.c_str(), expected);
    }
}

TEST(InfiniteLoopMonitorTest, ThreadCrashesOnTheTriggerAndStopsOnRequest)
{
    TempDir dir;
    const std::string path = dir.File("Thread.crash.txt");
    std::atomic<int> crashes{0};
    auto* monitor =
        new InfiniteLoopMonitor(0, path.c_str(), 5, TarnUtil::GetTimeMilliseconds, [&crashes] { ++crashes; });
    EXPECT_EQ(monitor->GetPriority(), TarnUtil::ThreadPriorityNormal);
    ASSERT_TRUE(monitor->Start());
    Touch(path);
    for (int i = 0; i < 1000 && crashes == 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(crashes, 1);
    EXPECT_FALSE(TarnUtil::FileExists(path.c_str()));
    // The thread is still running, since this crash action returns. It has to end before the
    // counter it captured by reference goes out of scope.
    monitor->RequestStop();
    EXPECT_TRUE(monitor->Wait(5000));
    monitor->Release();
}

// Counts clock readings as proof that the monitor thread is turning, which a sleep in real time
// would not give.
std::atomic<int> g_clockReads{0};

int64_t CountingFakeClock()
{
    ++g_clockReads;
    return g_nowMs.load();
}

// Waits (in real time) until the monitor thread has read the fake clock `reads` more times.
void WaitForClockReads(int reads)
{
    const int target = g_clockReads.load() + reads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_clockReads.load() < target && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(g_clockReads.load(), target);
}

TEST(InfiniteLoopMonitorTest, TheThreadFirstChecksOnePollPeriodAfterItStarts)
{
    // A trigger file that is there before the start is left alone until the clock has moved on by a
    // whole poll period, however often the thread wakes meanwhile.
    TempDir dir;
    const std::string path = dir.File("Early.crash.txt");
    Touch(path);
    g_nowMs = kStart;
    std::atomic<int> crashes{0};
    auto* monitor = new InfiniteLoopMonitor(0, path.c_str(), 5, CountingFakeClock, [&crashes] { ++crashes; });
    ASSERT_TRUE(monitor->Start());
    // These reads also make sure that the thread has taken its start time before the clock moves,
    // so the first round is due at kStart + 5.
    WaitForClockReads(10);
    EXPECT_EQ(crashes, 0);
    g_nowMs += 4;
    WaitForClockReads(10);
    EXPECT_EQ(crashes, 0);
    EXPECT_TRUE(TarnUtil::FileExists(path.c_str()));

    // Goes from kStart + 4 to kStart + 5, where the round is due. The clock then stands still, so
    // no second round follows.
    g_nowMs += 1;
    for (int i = 0; i < 2000 && crashes == 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(crashes, 1);
    EXPECT_FALSE(TarnUtil::FileExists(path.c_str()));
    monitor->RequestStop();
    EXPECT_TRUE(monitor->Wait(5000));
    monitor->Release();
}

// The real crash: the monitor thread of a child process ends it by SIGSEGV once the trigger file shows,
// and the file is gone afterwards.
TEST(InfiniteLoopMonitorDeathTest, TriggerFileCrashesTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's trigger path
    TempDir dir;
    const std::string path = dir.File("Death.crash.txt");
    Touch(path);
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, SIG_DFL); // no sanitizer report: the signal itself ends the child
            auto* monitor = new InfiniteLoopMonitor(0, path.c_str(), 5);
            monitor->Start();
            for (;;)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // The signal ended the child without running its destructors, so it was the monitor that
    // removed the file; the directory is left for the parent to delete.
    EXPECT_FALSE(TarnUtil::FileExists(path.c_str()));
}

} // namespace
} // namespace TarnGems
