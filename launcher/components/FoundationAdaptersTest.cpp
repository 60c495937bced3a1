/*
 * Tests the adapters in two groups. The first drives them without a client, mostly with fake
 * clocks and a fake resource source, so that shares, rates and time-outs come out as exact
 * numbers; two of its tests run the real monitor thread. The second builds a whole client over
 * fakes, but with the real profiler, resource tracker and monitor, and checks how configuration
 * values and frames drive them. The fake clocks read global values shared by the tests, so a test
 * that uses one sets it first.
 */
#include "launcher/components/FoundationAdapters.h"

#include "foundation/File.h"
#include "foundation/ProfilerHandler.h"
#include "launcher/client/ClientFakes.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/components/KestrixComponentFactory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace
{

// The start value of 2^32 does not fit in 32 bits: code that cut the time down to 32 bits would
// read 0 here.
std::atomic<int64_t> g_nowMs{int64_t(1) << 32};
int64_t FakeMs()
{
    return g_nowMs.load();
}

// Counts nanoseconds, so 1000000 is one millisecond.
std::atomic<int64_t> g_nowNs{0};
int64_t FakeNs()
{
    return g_nowNs.load();
}

TEST(FoundationAdaptersTest, ProfilerIsInstalledByEnableAndReportsNamedNestedSamples)
{
    g_nowNs = 0;
    {
        // The enclosing block ends the adapter's life, so that the check after it can see the
        // global pointer cleared.
        ProfilerAdapter profiler(&FakeNs);
        EXPECT_EQ(TarnUtil::GlobalProfiler.load(), nullptr);
        profiler.Enable();
        EXPECT_EQ(TarnUtil::GlobalProfiler.load(), &profiler.GetProfiler());

        g_nowNs = 1000000;
        profiler.BeginSample("Outer");
        g_nowNs = 2000000;
        profiler.BeginSample("Inner");
        g_nowNs = 5000000;
        profiler.EndSample();
        g_nowNs = 11000000;
        profiler.EndSample();
        g_nowNs = 21000000;

        // Outer: 10 ms in all, 3 of them in Inner; shares of the 21 ms since the reset and of the parent.
        std::string text = profiler.SnapshotText();
        EXPECT_EQ(text.rfind("DeltaTime=21000 (all times are microseconds)\n", 0), 0u) << text;
        // Outer ran from 1 to 11 ms. 7000 is its time without the 3000 spent in Inner. 10000 of
        // 21000 is 47.6 percent, printed as 47, so shares are cut and not rounded. Outer has no
        // parent sample, and both of its shares come out the same.
        EXPECT_NE(text.find("        1       10000        7000       10000       10000   47%   47%  Outer\n"),
                  std::string::npos)
            << text;
        // Inner ran from 2 to 5 ms: 3000 is 14 percent of 21000 and 30 percent of Outer's 10000.
        // The two extra spaces before the name show the nesting.
        EXPECT_NE(
            text.find("        1        3000        3000        3000        3000   14%   30%    Inner\n"),
            std::string::npos)
            << text;

        profiler.Reset();
        text = profiler.SnapshotText();
        EXPECT_EQ(text.find("Outer"), std::string::npos) << text;
    }
    EXPECT_EQ(TarnUtil::GlobalProfiler.load(), nullptr);
}

TEST(FoundationAdaptersTest, RateTrackerAnswersThroughTheConstSeam)
{
    g_nowMs = int64_t(1) << 32;
    RateTrackerAdapter tracker(1000, &FakeMs);
    const RateTrackerInterface& seam = tracker;
    for (int value : {10, 20, 30})
    {
        tracker.AddSample(value);
    }
    // Three samples with the sum 60 give an average of 20. The period asked for equals the window
    // of 1000 ms, so the rates are the plain count and sum.
    EXPECT_EQ(seam.GetAverage(), 20);
    EXPECT_EQ(seam.GetCountRate(1000), 3);
    EXPECT_EQ(seam.GetValueRate(1000), 60);

    // Once the window has moved past the samples, the readings are 0.
    g_nowMs += 1100;
    // With no samples left the average is 0 as well; the empty window must not lead to a division
    // by zero.
    EXPECT_EQ(seam.GetAverage(), 0);
    EXPECT_EQ(seam.GetCountRate(1000), 0);
    EXPECT_EQ(seam.GetValueRate(1000), 0);

    tracker.Reset(5000);
    EXPECT_EQ(tracker.GetWindowMs(), 5000);
    for (int i = 0; i < 10; ++i)
    {
        tracker.AddSample(4);
    }
    // Rates are scaled from the window to the period: 10 samples in 5000 ms are 2 per 1000 ms, and
    // their sum of 40 is 8 per 1000 ms.
    EXPECT_EQ(seam.GetCountRate(1000), 2);
    EXPECT_EQ(seam.GetValueRate(1000), 8);
}

// A test changes these values between reads to play the passing of time.
SystemResourceSnapshot g_source;
void FakeSource(SystemResourceSnapshot* out)
{
    *out = g_source;
}

TEST(FoundationAdaptersTest, ResourceTrackerMapsUsageAndSnapshotFields)
{
    g_nowMs = int64_t(1) << 32;
    g_source = {};
    g_source.systemTotalTime = 1000;
    g_source.processUserTime = 50;
    g_source.processKernelTime = 50;
    g_source.systemUserTime = 200;
    g_source.systemKernelBusyTime = 100;
    g_source.commitLimit = 1000;
    g_source.commitAvailable = 250;
    g_source.physicalTotal = 4000;
    g_source.physicalAvailable = 3000;
    g_source.workingSet = 7 * 1048576;
    SystemResourceTrackerAdapter tracker(60000, &FakeMs, &FakeSource);

    // Processor shares come from the difference between two snapshots, so they are 0 after the
    // first one. Memory needs only one: 1000 - 250 of 1000 committed is 75 percent, and 4000 -
    // 3000 of 4000 in use is 25 percent.
    ResourceUsage usage = tracker.GetUsage();
    EXPECT_EQ(usage.processCpuPercent, 0);
    EXPECT_EQ(usage.systemCpuPercent, 0);
    EXPECT_EQ(usage.systemMemoryCommittedPercent, 75);
    EXPECT_EQ(usage.systemMemoryLoadPercent, 25);

    // A refresh after the interval: 150 of 1000 processor units for the process, 500 for the machine.
    g_source.systemTotalTime = 2000;
    g_source.processUserTime = 100;
    g_source.processKernelTime = 150;
    g_source.systemUserTime = 500;
    g_source.systemKernelBusyTime = 300;
    // Exactly 60000 ms is not enough: the tracker refreshes only once more than its interval has
    // passed, so the share stays 0 until the extra millisecond below.
    g_nowMs += 60000;
    tracker.GiveTime();
    EXPECT_EQ(tracker.GetUsage().processCpuPercent, 0);
    g_nowMs += 1;
    tracker.GiveTime();
    usage = tracker.GetUsage();
    // Process time rose from 50 + 50 to 100 + 150, and system time from 200 + 100 to 500 + 300,
    // while the total rose by 1000. That makes 150 and 500 of 1000.
    EXPECT_EQ(usage.processCpuPercent, 15);
    EXPECT_EQ(usage.systemCpuPercent, 50);

    // No GiveTime follows this change, so the new value can show up only if TakeSnapshot reads the
    // source itself.
    g_source.workingSet = 9 * 1048576;
    ResourceSnapshot snapshot = tracker.TakeSnapshot();
    EXPECT_EQ(snapshot.processMemoryBytes, 9 * 1048576);
    EXPECT_EQ(snapshot.physicalMemoryTotalBytes, 4000);
    EXPECT_EQ(snapshot.physicalMemoryAvailableBytes, 3000);
}

TEST(FoundationAdaptersTest, MonitorHeartbeatKeepsItQuietUntilTheTimeOutPasses)
{
    for (int timeoutMs : {1000, 0})
    {
        g_nowMs = int64_t(1) << 32;
        int crashes = 0;
        // Start is not called, so no thread runs: the test calls Poll itself, and the plain int
        // needs no lock.
        InfiniteLoopMonitorAdapter monitor(timeoutMs, "", 5000, &FakeMs, [&crashes] { ++crashes; });
        monitor.SetHeartbeat();
        g_nowMs += 500;
        EXPECT_FALSE(monitor.GetMonitor().Poll()) << timeoutMs;
        // With the time-out of 1000, the poll 2000 ms after the heartbeat crashes once. The poll
        // at 1002000 ms does so again, because this crash action returns and does not end the
        // process.
        g_nowMs += 1500;
        monitor.GetMonitor().Poll();
        g_nowMs += 1000000;
        monitor.GetMonitor().Poll();
        // With a time-out the silence after the heartbeat crashes; without one nothing does.
        EXPECT_EQ(crashes, timeoutMs > 0 ? 2 : 0) << timeoutMs;
    }
}

// Gives the test a folder with a name of its own, so that runs at the same time do not meet each
// other's trigger files. TMPDIR is used when it is set and not empty, otherwise /tmp.
class TempFolder
{
public:
    TempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/wiring-XXXXXX";
        // mkdtemp writes the final name over the six X in the buffer, so the string is copied to
        // m_path only afterwards.
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        m_path = pattern;
    }
    ~TempFolder() { DirectoryDelete(m_path.c_str(), true); }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

TEST(FoundationAdaptersTest, MonitorThreadPollsTheTriggerFile)
{
    TempFolder folder;
    std::string trigger = folder.File("Quillon.crash.txt");
    std::mutex mutex;
    std::condition_variable crashed;
    bool crash = false;
    // A time-out of 0 leaves the trigger file as the only cause of a crash. The mutex, condition
    // and flag are declared above the monitor because the action uses them from the monitor's
    // thread.
    InfiniteLoopMonitorAdapter monitor(0, trigger, 10, TarnUtil::GetTimeMilliseconds,
                                       [&]
                                       {
                                           std::lock_guard<std::mutex> lock(mutex);
                                           crash = true;
                                           crashed.notify_all();
                                       });
    monitor.Start();
    ASSERT_TRUE(TarnUtil::WriteTextFile(trigger.c_str(), "crash", false));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The flag is tested before waiting, so a crash that came before this line is not missed.
        // The 10 seconds only limit a failing run.
        EXPECT_TRUE(crashed.wait_for(lock, std::chrono::seconds(10), [&] { return crash; }));
    }
    // The file is already gone when the crash action runs, so one file does not cause a crash at
    // each further poll.
    EXPECT_FALSE(TarnUtil::FileExists(trigger.c_str()));
    monitor.RequestStop();
    // The thread has to end before the locals that its crash action refers to go out of scope.
    EXPECT_TRUE(monitor.GetMonitor().Wait(5000));
}

// The number of clock reads tells the test how far the monitor's thread has come.
std::atomic<int> g_clockReads{0};
int64_t CountingMs()
{
    ++g_clockReads;
    return TarnUtil::GetTimeMilliseconds();
}

TEST(FoundationAdaptersTest, StopEndsTheMonitorThreadWithoutWaitingOutThePoll)
{
    // A poll period far above the teardown's kill timer: only a stop that wakes the thread ends it in time.
    g_clockReads = 0;
    auto monitor = std::make_unique<InfiniteLoopMonitorAdapter>(3600000, "", 60000, &CountingMs);
    TarnGems::InfiniteLoopMonitor& thread = monitor->GetMonitor();
    // The test uses the monitor after the adapter has let go of it, so it needs a reference of its
    // own.
    thread.AddRef();
    monitor->Start();
    // The construction reads the clock once, the start of the run once more; the thread then waits.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_clockReads.load() < 2 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::yield();
    }
    EXPECT_FALSE(thread.IsFinished());
    // Destroying the adapter is the stop under test. It does not wait for the thread to end, which
    // is why the thread is waited for separately.
    monitor.reset();
    EXPECT_TRUE(thread.Wait(2000));
    thread.Release();
}

TEST(FoundationAdaptersTest, ProgramFactoryCreatesTheFoundationComponents)
{
    KestrixComponentFactory factory;
    // The factory returns interfaces; dynamic_cast gives null if another implementation lies
    // behind one. The temporary lives to the end of the statement, long enough for the check.
    EXPECT_NE(dynamic_cast<ProfilerAdapter*>(factory.CreateProfiler().get()), nullptr);
    EXPECT_NE(dynamic_cast<SystemResourceTrackerAdapter*>(factory.CreateSystemResourceTracker(60000).get()),
              nullptr);
    auto created = factory.CreateInfiniteLoopMonitor(30000, "Quillon.crash.txt", 5000);
    auto* monitor = dynamic_cast<InfiniteLoopMonitorAdapter*>(created.get());
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->GetMonitor().GetTimeoutMs(), 30000);
    EXPECT_STREQ(monitor->GetMonitor().GetTriggerFilePath(), "Quillon.crash.txt");
    EXPECT_EQ(monitor->GetMonitor().GetPollMs(), 5000);
}

// The fakes, with the real profiler, resource tracker and monitor in place of theirs.
class FoundationFactory : public FakeFactory
{
public:
    using FakeFactory::FakeFactory;
    // Covers tests that leave the monitor to the factory: its thread may outlast the client and
    // would then count into a destroyed object. A test that releases the monitor itself sets
    // createdMonitor to null, so that it is not released twice here.
    ~FoundationFactory() override
    {
        if (createdMonitor)
        {
            // The thread's crash action refers to this factory.
            createdMonitor->RequestStop();
            createdMonitor->Wait(5000);
            createdMonitor->Release();
        }
    }

    std::unique_ptr<ProfilerInterface> CreateProfiler() override
    {
        auto created = std::make_unique<ProfilerAdapter>();
        // Points into the adapter, so it may be followed only while the client still holds that
        // adapter. Tests use it for comparison with the global pointer.
        createdProfiler = &created->GetProfiler();
        return created;
    }
    std::unique_ptr<SystemResourceTrackerInterface> CreateSystemResourceTracker(int periodMs) override
    {
        return std::make_unique<SystemResourceTrackerAdapter>(periodMs);
    }
    std::unique_ptr<InfiniteLoopMonitorInterface>
    CreateInfiniteLoopMonitor(int timeoutMs, const std::string& file, int pollMs) override
    {
        // A trigger file that happens to lie in the working folder must not end the test run.
        auto created = std::make_unique<InfiniteLoopMonitorAdapter>(
            timeoutMs, file, pollMs, TarnUtil::GetTimeMilliseconds, [this] { ++crashes; });
        // Kept past the client, so that a test can see the thread end.
        createdMonitor = &created->GetMonitor();
        // Without this reference the monitor could go together with the adapter and leave the
        // pointer dangling.
        createdMonitor->AddRef();
        return created;
    }

    TarnGems::PerformanceProfiler* createdProfiler = nullptr;
    TarnGems::InfiniteLoopMonitor* createdMonitor = nullptr;
    // Atomic because the monitor's thread raises it while the test may read it.
    std::atomic<int> crashes{0};
};

class FoundationWiringTest : public ::testing::Test
{
protected:
    // The environment points at the fixture's factory and clock, which outlive the clients because
    // those are locals of the tests.
    ClientEnvironment Env()
    {
        ClientEnvironment env;
        env.factory = &factory;
        env.clock = &clock;
        env.programPath = "/opt/kestrix/Kestrix";
        env.processId = 42;
        return env;
    }

    std::vector<std::string> ProfilerLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : journal.logs)
        {
            if (line.rfind("Profiler.log|", 0) == 0)
            {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The call-stack row of the sample name at indent in report, empty when there is none.
    static std::string Row(const std::string& report, const std::string& indentedName)
    {
        // The line end pins down the whole name. Without it, KestrixClient::GiveTime would also
        // match the rows of its nested steps, whose names begin the same way.
        std::string::size_type end = report.find("  " + indentedName + "\n");
        if (end == std::string::npos)
        {
            return std::string();
        }
        // Searches backwards for the line end before the row; if there is none, the row starts at
        // 0. The result stops before the two spaces in front of the name.
        std::string::size_type begin = report.rfind('\n', end);
        return report.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
    }

    Journal journal;
    FakeClock clock;
    FoundationFactory factory{journal};
};

TEST_F(FoundationWiringTest, ProfilerIsInstalledOnlyWhenEnabled)
{
    for (const char* enable : {"0", "1"})
    {
        factory.values = {{"[Profiler]Enable", enable}};
        {
            KestrixClient client(Env());
            ASSERT_TRUE(client.Initialize(""));
            // The profiler is created with either setting; the setting decides only whether it is
            // installed in the global pointer.
            ASSERT_NE(factory.createdProfiler, nullptr);
            EXPECT_EQ(TarnUtil::GlobalProfiler.load(),
                      std::string(enable) == "1" ? factory.createdProfiler : nullptr)
                << enable;
        }
        EXPECT_EQ(TarnUtil::GlobalProfiler.load(), nullptr) << enable;
    }
}

TEST_F(FoundationWiringTest, MonitorRunsWhenEnabledWithItsClampedTimeOutAndStopsAtTeardown)
{
    // Seconds become milliseconds held between 0 and INT_MAX: 30 gives 30000, 3000000 would give
    // 3000000000 and is held at 2147483647, and -1 gives 0.
    const struct
    {
        const char* enable;
        const char* seconds;
        int timeoutMs; // -1: no monitor
    } cases[] = {
        {"0", "30", -1}, {"1", "30", 30000}, {"1", "3000000", INT_MAX}, {"1", "-1", 0}, {"1", "0", 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.enable) + "/" + c.seconds);
        journal.logs.clear();
        factory.values = {{"[InfiniteLoopMonitor]Enable", c.enable},
                          {"[InfiniteLoopMonitor]TimeoutSeconds", c.seconds}};
        TarnGems::InfiniteLoopMonitor* monitor = nullptr;
        {
            KestrixClient client(Env());
            ASSERT_TRUE(client.Initialize(""));
            // The pointer is null when a case begins, because the end of the loop clears it, so
            // here it tells whether this case created a monitor.
            monitor = factory.createdMonitor;
            if (c.timeoutMs < 0)
            {
                EXPECT_EQ(monitor, nullptr);
                continue;
            }
            ASSERT_NE(monitor, nullptr);
            EXPECT_EQ(monitor->GetTimeoutMs(), c.timeoutMs);
            EXPECT_STREQ(monitor->GetTriggerFilePath(), "Quillon.crash.txt");
            EXPECT_EQ(monitor->GetPollMs(), 5000);
            // The log shows the seconds as configured, not the clamped time-out: -1 is logged as
            // -1.
            EXPECT_TRUE(journal.HasLog(std::string("crashFilename=Quillon.crash.txt, timeout=") + c.seconds +
                                       " seconds."));
            client.GiveTime();
            EXPECT_FALSE(monitor->IsFinished());
        }
        // The teardown wakes the thread from its 5 s poll, well inside the kill timer's 3 s.
        EXPECT_TRUE(monitor->Wait(2000));
        EXPECT_EQ(factory.crashes.load(), 0);
        // Gives back the reference taken by the factory. The pointer is then cleared for the next
        // case and for the factory's destructor.
        monitor->Release();
        factory.createdMonitor = nullptr;
    }
}

TEST_F(FoundationWiringTest, FrameLogsAProfilerSnapshotOnItsChannelAfterLogSeconds)
{
    factory.values = {{"[Profiler]Enable", "1"},
                      {"[Profiler]LogSeconds", "10"},
                      {"[InfiniteLoopMonitor]Enable", "1"},
                      {"[InfiniteLoopMonitor]TimeoutSeconds", "30"}};
    KestrixClient client(Env());
    ASSERT_TRUE(client.Initialize(""));
    client.GiveTime();
    clock.Advance(10000);
    client.GiveTime();
    // Ten seconds and a frame have passed: not more than LogSeconds yet.
    EXPECT_TRUE(ProfilerLines().empty());

    clock.Advance(1000);
    // This third frame writes the report while its own sample is still open, so the report counts
    // only the two frames before it.
    client.GiveTime();
    std::vector<std::string> lines = ProfilerLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& report = lines[0];
    EXPECT_EQ(report.rfind("Profiler.log|DeltaTime=", 0), 0u) << report;
    EXPECT_NE(report.find("Callstack Timing (ThreadId="), std::string::npos) << report;
    // The two finished frames, each one sample with the steps of the real components nested inside (the
    // row starts with the call count).
    for (const char* name :
         {"KestrixClient::GiveTime", "  KestrixClient::GiveTime::m_systemResourceTracker->GiveTime",
          "  KestrixClient::GiveTime::m_pInfiniteLoopMonitorThread->GiveTime"})
    {
        // The padding is part of the comparison: a count of 12 would have a digit in place of the
        // last space and would not pass as 2.
        EXPECT_EQ(Row(report, name).rfind("        2 ", 0), 0u) << name << "\n" << report;
    }

    // The snapshot reset the counters: the next report counts only the frame that logged it.
    clock.Advance(11000);
    client.GiveTime();
    lines = ProfilerLines();
    ASSERT_EQ(lines.size(), 2u);
    // The third frame's sample closed after the reset and is counted here, while that of the
    // fourth frame is still open as it writes this report.
    EXPECT_EQ(Row(lines[1], "KestrixClient::GiveTime").rfind("        1 ", 0), 0u) << lines[1];
}

} // namespace
