/*
 * Drives SystemResourceTracker with a hand-set clock and a prepared list of snapshots, so refresh
 * times and percentages can be checked exactly. Each test fills g_snapshots before it builds a
 * tracker, because the constructor already takes the first entry; moving g_now and calling
 * GiveTime takes the next. The last test reads the real system instead and checks only how the
 * figures relate.
 */
#include "foundation/SystemResourceTracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

int64_t g_now = 0;
std::vector<SystemResourceSnapshot> g_snapshots;
// Both the index of the next snapshot and the number taken so far, which shows whether GiveTime
// refreshed. A request beyond the prepared list throws from at().
size_t g_taken = 0;

int64_t FakeClock()
{
    return g_now;
}

void FakeSource(SystemResourceSnapshot* out)
{
    *out = g_snapshots.at(g_taken++);
}

SystemResourceSnapshot Snapshot(uint64_t total, uint64_t processTime, uint64_t systemBusy)
{
    SystemResourceSnapshot s;
    s.systemTotalTime = total;
    s.processUserTime = processTime / 2;
    // Takes the remainder, not a second half, so that the two parts add up to processTime for odd
    // values too.
    s.processKernelTime = processTime - processTime / 2;
    s.systemUserTime = systemBusy / 4;
    s.systemKernelBusyTime = systemBusy - systemBusy / 4;
    s.systemIdleTime = total - systemBusy;
    // These give fixed results: 750 of 1000 used is 75 percent, and 1000 of 3000 committed is 33
    // after integer division.
    s.physicalTotal = 1000;
    s.physicalAvailable = 250;
    s.commitLimit = 3000;
    s.commitAvailable = 2000;
    return s;
}

class SystemResourceTrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_now = 1000000;
        g_taken = 0;
        g_snapshots.clear();
    }
};

TEST_F(SystemResourceTrackerTest, RefreshesOnlyAfterTheInterval)
{
    g_snapshots = {Snapshot(10000, 100, 1000), Snapshot(20000, 2600, 7000)};
    SystemResourceTracker tracker(60000, FakeClock, FakeSource);

    SystemResourceUsage usage;
    tracker.GetUsage(&usage);
    // Previous and latest are still the same snapshot, so no time has passed between them and both
    // processor figures are 0.
    EXPECT_EQ(usage.processCpu, 0);
    EXPECT_EQ(usage.systemCpu, 0);
    EXPECT_EQ(usage.physicalUsed, 75);
    EXPECT_EQ(usage.commitUsed, 33);

    // Exactly the interval is not enough; the comparison is strict, and one more millisecond
    // brings the refresh.
    g_now += 60000;
    tracker.GiveTime();
    EXPECT_EQ(g_taken, 1u);

    g_now += 1;
    tracker.GiveTime();
    EXPECT_EQ(g_taken, 2u);
    tracker.GetUsage(&usage);
    EXPECT_EQ(usage.processCpu, 25); // 2500 of 10000
    EXPECT_EQ(usage.systemCpu, 60);  // 6000 of 10000

    // The next refresh counts from this one.
    g_now += 60000;
    tracker.GiveTime();
    EXPECT_EQ(g_taken, 2u);
}

TEST_F(SystemResourceTrackerTest, ZeroDenominatorsGiveZero)
{
    SystemResourceSnapshot empty;
    g_snapshots = {empty, empty};
    SystemResourceTracker tracker(10, FakeClock, FakeSource);
    g_now += 11;
    tracker.GiveTime();
    SystemResourceUsage usage;
    // Values that GetUsage cannot produce, so a field it failed to write would show.
    usage.processCpu = usage.systemCpu = usage.commitUsed = usage.physicalUsed = -1;
    tracker.GetUsage(&usage);
    EXPECT_EQ(usage.processCpu, 0);
    EXPECT_EQ(usage.systemCpu, 0);
    EXPECT_EQ(usage.commitUsed, 0);
    EXPECT_EQ(usage.physicalUsed, 0);
}

TEST_F(SystemResourceTrackerTest, PercentagesStayWithinZeroAndHundred)
{
    struct Case
    {
        const char* what;
        uint64_t commitLimit, commitAvailable, physicalTotal, physicalAvailable;
        uint64_t processTime, systemBusy; // of the latest snapshot; the previous one has 1000 and 5000
        int32_t commit, physical, processCpu, systemCpu;
    };
    const Case cases[] = {
        {"more available than the limit", 3000, 4000, 1000, 1200, 3000, 7000, 0, 0, 20, 20},
        {"nothing available", 3000, 0, 1000, 0, 3000, 7000, 100, 100, 20, 20},
        {"counters that went back", 3000, 1500, 1000, 500, 500, 4000, 50, 50, 0, 0},
        {"more busy time than elapsed", 3000, 1500, 1000, 500, 30000, 40000, 50, 50, 100, 100},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case builds a new tracker, which must start again at the first snapshot.
        g_taken = 0;
        // 10000 pass between the snapshots. In the first row process and busy time each grow by
        // 2000, giving 20 percent; in the last they grow by 29000 and 35000 and are held at 100.
        SystemResourceSnapshot later = Snapshot(20000, c.processTime, c.systemBusy);
        later.commitLimit = c.commitLimit;
        later.commitAvailable = c.commitAvailable;
        later.physicalTotal = c.physicalTotal;
        later.physicalAvailable = c.physicalAvailable;
        g_snapshots = {Snapshot(10000, 1000, 5000), later};
        SystemResourceTracker tracker(10, FakeClock, FakeSource);
        g_now += 11;
        tracker.GiveTime();
        SystemResourceUsage usage;
        tracker.GetUsage(&usage);
        EXPECT_EQ(usage.commitUsed, c.commit);
        EXPECT_EQ(usage.physicalUsed, c.physical);
        EXPECT_EQ(usage.processCpu, c.processCpu);
        EXPECT_EQ(usage.systemCpu, c.systemCpu);
    }
}

TEST(SystemResourceSnapshotTest, RealFiguresAreFilled)
{
    SystemResourceSnapshot s;
    TarnUtil::GetSystemResourceSnapshot(&s);
    EXPECT_GT(s.time, 0u);
    EXPECT_GT(s.physicalTotal, 0u);
    EXPECT_LE(s.physicalAvailable, s.physicalTotal);
    EXPECT_GE(s.commitLimit, s.physicalTotal);
    EXPECT_LE(s.commitAvailable, s.commitLimit);
    EXPECT_GT(s.workingSet, 0u);
    EXPECT_GT(s.systemTotalTime, 0u);
    EXPECT_EQ(s.systemTotalTime, s.systemUserTime + s.systemKernelBusyTime + s.systemIdleTime);
    EXPECT_GT(s.processCount, 0u);
    // A process has at least one thread, so the thread count cannot be the smaller one.
    EXPECT_GE(s.threadCount, s.processCount);
    EXPECT_GT(s.processUserTime + s.processKernelTime, 0u);
}

} // namespace
