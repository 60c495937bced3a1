/*
 * Exercises the calendar conversion, the elapsed-time arithmetic and the live clocks of TarnUtil.
 * Calendar results pass through one shared helper, and the fixed expectations use UTC so that they
 * hold in whatever zone the tests run. The live clocks have no fixed answer, so they are held to
 * bounds and order instead.
 */
#include "foundation/Clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace
{

void ExpectCalendar(const TarnUtil::CalendarTime& t, int year, int month, int day, int hour, int minute,
                    int second, int weekday)
{
    EXPECT_EQ(t.year, year);
    EXPECT_EQ(t.month, month);
    EXPECT_EQ(t.day, day);
    EXPECT_EQ(t.hour, hour);
    EXPECT_EQ(t.minute, minute);
    EXPECT_EQ(t.second, second);
    EXPECT_EQ(t.weekday, weekday);
}

TEST(ClockTest, CalendarTimeInAndOutOfRange)
{
    TarnUtil::CalendarTime t;
    EXPECT_TRUE(TarnUtil::GetCalendarTime(0, &t, false));
    ExpectCalendar(t, 1970, 1, 1, 0, 0, 0, 4);

    EXPECT_TRUE(TarnUtil::GetCalendarTime(1709210096, &t, false)); // leap day
    ExpectCalendar(t, 2024, 2, 29, 12, 34, 56, 4);

    EXPECT_TRUE(TarnUtil::GetCalendarTime(TarnUtil::kMaxCalendarSeconds, &t, false));
    ExpectCalendar(t, 3001, 1, 1, 7, 59, 59, 4);

    // One past the limit, one below zero and the lowest int64_t cover both ends of the refused
    // range.
    for (int64_t bad : {TarnUtil::kMaxCalendarSeconds + 1, int64_t{-1}, INT64_MIN})
    {
        // A year other than the fallback's shows that the failing call fills the fields itself.
        t.year = 2000;
        EXPECT_FALSE(TarnUtil::GetCalendarTime(bad, &t, false)) << bad;
        ExpectCalendar(t, 1970, 1, 1, 0, 0, 0, 4);
    }
}

TEST(ClockTest, LocalCalendarFollowsTimeZone)
{
    TarnUtil::CalendarTime t;
    const time_t value = 1709210096;
    struct tm local;
    // The C library's breakdown in the same zone is the reference. tm_year counts from 1900 and
    // tm_mon from 0, hence the 1900 and the 1 added below.
    ASSERT_NE(localtime_r(&value, &local), nullptr);
    EXPECT_TRUE(TarnUtil::GetCalendarTime(value, &t, true));
    ExpectCalendar(t, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                   local.tm_sec, local.tm_wday);
}

TEST(ClockTest, ElapsedMillisecondsClampsAndWraps)
{
    struct Case
    {
        int64_t then;
        int64_t now;
        int expected;
    };
    // The last row works out as -3000000000 + 4294967296 = 1294967296, so a negative difference
    // can come back positive.
    const Case cases[] = {
        {0, 3000000000LL, 2147483647},
        {10, 5, -5},
        {5, 10, 5},
        {0, 0x7FFFFFFF, 0x7FFFFFFF},
        {(1LL << 32) + 100, (1LL << 32) + 350, 250},
        {3000000000LL, 0, 1294967296}, // a large negative difference keeps only its low 32 bits
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(TarnUtil::ElapsedMilliseconds(c.then, c.now), c.expected) << c.then << " " << c.now;
    }
}

TEST(ClockTest, ClocksMoveForwardFromTheirBases)
{
    const int64_t ms = TarnUtil::GetTimeMilliseconds();
    EXPECT_GE(ms, 1LL << 32);
    int64_t last = ms;
    for (int i = 0; i < 1000; ++i)
    {
        const int64_t next = TarnUtil::GetTimeMilliseconds();
        // Equal readings pass, since many turns of the loop fit into one millisecond.
        ASSERT_GE(next, last);
        last = next;
    }
    EXPECT_GE(TarnUtil::MillisecondsSince(ms), 0);

    const int64_t ns = TarnUtil::GetTimeNanoseconds();
    EXPECT_GT(ns, 0);
    EXPECT_GE(TarnUtil::GetTimeNanoseconds(), ns);

    // Compared with the precise wall clock: time() reads a coarse clock that may still show the previous
    // second for a few milliseconds after it has turned.
    auto wallSeconds = []
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec);
    };
    const int64_t before = wallSeconds();
    const int64_t seconds = TarnUtil::GetTimeSeconds();
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, wallSeconds());
    const int since = TarnUtil::SecondsSince(static_cast<int>(seconds));
    EXPECT_GE(since, 0);
    // One second of slack, because the clock may turn between the two reads.
    EXPECT_LE(since, 1);
}

} // namespace
