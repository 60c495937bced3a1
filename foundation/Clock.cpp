/*
 * Reads the system clocks and turns the readings into calendar fields and elapsed times. Whole
 * seconds come from the wall clock, which can be set, while milliseconds and nanoseconds come from
 * the monotonic clock, so the two kinds must not be mixed. A failed calendar conversion resets the
 * output to a default CalendarTime and returns false.
 */
#include "foundation/Clock.h"

#include <ctime>

namespace TarnUtil
{

namespace
{

int64_t ReadClock(clockid_t clock, int64_t divisor)
{
    struct timespec now;
    clock_gettime(clock, &now);
    return (static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec) / divisor;
}

void FillEpoch(CalendarTime* out)
{
    *out = CalendarTime();
}

} // namespace

int64_t GetTimeSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

bool GetCalendarTime(int64_t seconds, CalendarTime* out, bool local)
{
    // As unsigned, a negative time becomes a huge value, so one comparison rejects both ends.
    if (static_cast<uint64_t>(seconds) > static_cast<uint64_t>(kMaxCalendarSeconds))
    {
        FillEpoch(out);
        return false;
    }
    const time_t value = static_cast<time_t>(seconds);
    struct tm parts;
    if ((local ? localtime_r(&value, &parts) : gmtime_r(&value, &parts)) == nullptr)
    {
        FillEpoch(out);
        return false;
    }
    out->year = parts.tm_year + 1900;
    out->month = parts.tm_mon + 1;
    out->day = parts.tm_mday;
    out->hour = parts.tm_hour;
    out->minute = parts.tm_min;
    out->second = parts.tm_sec;
    out->weekday = parts.tm_wday;
    return true;
}

int64_t GetTimeMilliseconds()
{
    // Offset by 2^32: the clock never reads below it.
    return (1LL << 32) + ReadClock(CLOCK_MONOTONIC, 1000000);
}

int64_t GetTimeNanoseconds()
{
    return ReadClock(CLOCK_MONOTONIC, 1);
}

int SecondsSince(int start)
{
    // Unsigned subtraction wraps modulo 2^32, so the difference survives the truncation to 32
    // bits.
    return static_cast<int>(static_cast<uint32_t>(GetTimeSeconds()) - static_cast<uint32_t>(start));
}

int ElapsedMilliseconds(int64_t then, int64_t now)
{
    const int64_t difference = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(then));
    // Longer spans saturate: 3000000000 returns 2147483647 instead of turning negative.
    if (difference > 0x7FFFFFFF)
    {
        return 0x7FFFFFFF;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(difference));
}

int MillisecondsSince(int64_t start)
{
    return ElapsedMilliseconds(start, GetTimeMilliseconds());
}

} // namespace TarnUtil
