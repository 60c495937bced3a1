/*
 * Checks the time conversions against known dates and the sleep loop against a fake counter.
 * FakeClock logs each requested sleep and advances its ticks, falling short on longer ones, so the
 * tests can compare the exact sequence of waits that SleepUntil produces. The last test installs
 * no fake and sleeps on the system's clock.
 */
#include "uploader/platform/Clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel::Platform
{
namespace
{

// A counter that moves only when the code under test sleeps.
struct FakeClock
{
    int64_t ticks = 1000000;
    int64_t wall = 0;
    std::vector<int64_t> sleeps;
    TestClock hooks;

    FakeClock()
    {
        hooks.ticks = [](void* self) { return static_cast<FakeClock*>(self)->ticks; };
        hooks.wallNanoseconds = [](void* self) { return static_cast<FakeClock*>(self)->wall; };
        // Requests above 1000 ns wake 1000 ns early, which forces SleepUntil into a second round;
        // shorter ones pass in full, so the loop still ends.
        hooks.sleepNanoseconds = [](void* self, int64_t ns)
        {
            FakeClock* clock = static_cast<FakeClock*>(self);
            clock->sleeps.push_back(ns);
            // Wake a little early now and then, as a real timer may.
            clock->ticks += ns > 1000 ? ns - 1000 : ns;
        };
        hooks.context = this;
        SetTestClock(&hooks);
    }
    // The installed record is a member, so it must be taken out before the object is gone.
    ~FakeClock() { SetTestClock(nullptr); }
};

TEST(ZelClockTest, ConvertsFileTimesAndCalendarFields)
{
    EXPECT_EQ(0, FileTimeToNanoseconds(116444736000000000ULL));
    // 1577836800 seconds after 1970 is 2020-01-01 00:00:00 UTC.
    EXPECT_EQ(1577836800LL * 1000000000, FileTimeToNanoseconds(132223104000000000ULL));

    std::tm leap{};
    // std::tm counts years from 1900 and months from 0, so month 1 is February, and 2024 reads
    // back as 124.
    leap.tm_year = 2024 - 1900;
    leap.tm_mon = 1;
    leap.tm_mday = 29;
    leap.tm_hour = 12;
    leap.tm_min = 34;
    leap.tm_sec = 56;
    const int64_t ns = CalendarToNanoseconds(leap);
    EXPECT_EQ(1709210096LL * 1000000000, ns);

    std::tm back{};
    // The added 999999999 ns stay within the same second and must be dropped, not rounded up to
    // 57.
    ASSERT_TRUE(NanosecondsToCalendar(ns + 999999999, &back));
    EXPECT_EQ(124, back.tm_year);
    EXPECT_EQ(1, back.tm_mon);
    EXPECT_EQ(29, back.tm_mday);
    EXPECT_EQ(56, back.tm_sec);
    ASSERT_TRUE(NanosecondsToCalendar(-1, &back)); // one nanosecond before 1970 lies in 1969
    EXPECT_EQ(69, back.tm_year);
    EXPECT_EQ(59, back.tm_sec);
}

TEST(ZelClockTest, TicksAreNanosecondsAndTheEpochFollowsTheWallClock)
{
    EXPECT_EQ(1000000000, GetTicksPerSecond());
    EXPECT_EQ(123456789012345LL, TicksToNanoseconds(123456789012345LL));
    EXPECT_EQ(123456789012345LL, NanosecondsToTicks(123456789012345LL));

    FakeClock clock;
    clock.ticks = 5000000000;
    clock.wall = 1577836800LL * 1000000000;
    // The result is negative here, because the counter has run for far less time than has passed
    // since 1970.
    EXPECT_EQ(5000000000 - clock.wall, GetEpochTicks());
}

TEST(ZelClockTest, SleepUntilWaitsInRoundedStepsUntilTheDeadline)
{
    FakeClock clock;
    SleepUntil(clock.ticks + 5050);
    // 5050 ns rounded up to 5100; the clock then stands 1000 short, so one more step of 1000.
    EXPECT_EQ((std::vector<int64_t>{5100, 1000}), clock.sleeps);
}

TEST(ZelClockTest, PassedDeadlinesAndZeroMillisecondsWaitOnceForTheMinimum)
{
    FakeClock clock;
    // In all three calls nothing remains, so 100 ns is requested; the fake passes that in full,
    // and each call ends after one wait.
    SleepUntil(clock.ticks - 1000000);
    SleepMilliseconds(0);
    SleepMilliseconds(-5);
    EXPECT_EQ((std::vector<int64_t>{100, 100, 100}), clock.sleeps);

    clock.sleeps.clear();
    SleepTicks(2000000);
    ASSERT_FALSE(clock.sleeps.empty());
    // Two milliseconds are a multiple of 100 ns and need no rounding. Only the first wait is
    // compared, since the early wake-up adds another.
    EXPECT_EQ(2000000, clock.sleeps.front());
}

TEST(ZelClockTest, RealSleepReachesItsDeadline)
{
    const int64_t start = GetTicks();
    SleepMilliseconds(2);
    // Only a lower bound is checked, as a busy system may wake the thread much later.
    EXPECT_GE(GetTicks() - start, 2000000);
}

} // namespace
} // namespace zel::Platform
