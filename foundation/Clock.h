#pragma once

#include <cstdint>

namespace TarnUtil
{

// A broken-down time.
struct CalendarTime
{
    int32_t year = 1970; // full year, e.g. 2024
    int32_t month = 1;   // 1-12
    int32_t day = 1;     // 1-31
    int32_t hour = 0;    // 0-23
    int32_t minute = 0;  // 0-59
    int32_t second = 0;  // 0-60
    int32_t weekday = 4; // 0 = Sunday
};

// The largest seconds value that GetCalendarTime converts (3001-01-01 07:59:59 UTC).
constexpr int64_t kMaxCalendarSeconds = 32535244799LL;

// A clock that a component takes so that tests can replace it; GetTimeMilliseconds is the usual one.
using MillisecondClock = int64_t (*)();

// Wall-clock seconds since 1970-01-01 UTC.
int64_t GetTimeSeconds();

// Breaks seconds down as local time (local true) or UTC. Seconds above kMaxCalendarSeconds, or negative,
// fill 1970-01-01 00:00:00 (weekday 4) and return false. Returns true when filled from the seconds.
bool GetCalendarTime(int64_t seconds, CalendarTime* out, bool local);

// Monotonic milliseconds. Never below 2^32 and never decreasing; comparable between threads.
int64_t GetTimeMilliseconds();

// Monotonic nanoseconds.
int64_t GetTimeNanoseconds();

// Low 32 bits of GetTimeSeconds minus start.
int SecondsSince(int start);

// now - then, limited to 0x7FFFFFFF; a negative difference is returned as its low 32 bits.
int ElapsedMilliseconds(int64_t then, int64_t now);

// ElapsedMilliseconds(start, GetTimeMilliseconds()).
int MillisecondsSince(int64_t start);

} // namespace TarnUtil
