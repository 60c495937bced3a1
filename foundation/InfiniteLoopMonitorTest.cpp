#include "foundation/InfiniteLoopMonitor.h"

#include "foundation/File.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

constexpr int64_t kStart = 4294967296LL + 1000;

// A monitor on the fake clock whose crash action only counts (and notes whether the trigger file was
// still there at that moment).
struct Fixture
{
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

class TempDir
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/monitor-XXXXXX";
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
    struct Poll
    {
        int64_t at; // ms after construction
        bool heartbeat;
    };
    struct Case
    {
        const char* name;
        int timeoutMs;
        std::vector<Poll> polls;
        int crashAtPoll; // index of the poll that crashes, -1 for none
    };
    const std::vector<Case> cases = {
        {"no heartbeat: crash once the time-out is exceeded",
         1000,
         {{500, false}, {1000, false}, {1001, false}},
         2},
        {"heartbeats every frame, polls far apart: never",
         1000,
         {{5000, true}, {10000, true}, {15000, true}, {20000, true}},
         -1},
        {"heartbeats stop: counted from the poll that saw the last one",
         1000,
         {{400, true}, {1400, false}, {1401, false}},
         2},
        {"a heartbeat after the time-out but before the poll saves it",
         1000,
         {{3000, true}, {3500, false}},
         -1},
        {"time-out 0: the hang check is off", 0, {{100000, false}, {200000000, false}}, -1},
        {"negative time-out: off", -5, {{100000, false}}, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_nowMs = kStart;
        Fixture fixture(c.timeoutMs, "");
        int crashedAt = -1;
        for (size_t i = 0; i < c.polls.size() && crashedAt < 0; ++i)
        {
            g_nowMs = kStart + c.polls[i].at;
            if (c.polls[i].heartbeat)
            {
                fixture.monitor->GiveTime();
            }
            if (fixture.monitor->Poll())
            {
                crashedAt = static_cast<int>(i);
            }
        }
        EXPECT_EQ(crashedAt, c.crashAtPoll);
        EXPECT_EQ(fixture.crashes, c.crashAtPoll < 0 ? 0 : 1);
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
    ASSERT_EQ(mkdir(fixture.path.c_str(), 0700), 0);
    EXPECT_FALSE(fixture.monitor->Poll());
    EXPECT_EQ(fixture.crashes, 0);
    ASSERT_EQ(rmdir(fixture.path.c_str()), 0);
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
    monitor->RequestStop();
    EXPECT_TRUE(monitor->Wait(5000));
    monitor->Release();
}

} // namespace
} // namespace TarnGems
