#pragma once

#include <cstdint>
#include <ctime>

namespace zel
{
namespace Platform
{

// Ticks are raw values of the high-resolution counter (CLOCK_MONOTONIC in nanoseconds, so the frequency is
// 10^9 per second). Wall-clock time is nanoseconds since 1970-01-01 00:00:00 UTC (CLOCK_REALTIME).
int64_t GetTicks();
int64_t GetTicksPerSecond();
int64_t TicksToNanoseconds(int64_t ticks);
int64_t NanosecondsToTicks(int64_t nanoseconds);

// A FILETIME (100-ns units since 1601-01-01 UTC) as nanoseconds since 1970.
int64_t FileTimeToNanoseconds(uint64_t fileTime);
int64_t GetTimeNanoseconds();

// UTC calendar fields (std::tm, seconds resolution) to nanoseconds since 1970, 0 when they cannot be
// converted; and back, false when the value lies outside the calendar.
int64_t CalendarToNanoseconds(const std::tm& utc);
bool NanosecondsToCalendar(int64_t nanoseconds, std::tm* utc);

// The tick value at 1970-01-01 00:00:00 UTC: the current ticks minus the wall-clock time in ticks.
int64_t GetEpochTicks();

// Sleeps until the counter reaches the deadline, in steps of the remaining time rounded up to 100 ns;
// a deadline that has already passed still waits once for 100 ns.
void SleepUntil(int64_t deadlineTicks);
// Negative values count as 0.
void SleepMilliseconds(int64_t milliseconds);
void SleepTicks(int64_t ticks);

// A replacement for the counter, the wall clock and the sleep under SleepUntil, for tests. Each function
// left null keeps the system's own. Install with SetTestClock, remove with SetTestClock(nullptr); the
// record must outlive its installation.
struct TestClock
{
    int64_t (*ticks)(void* context) = nullptr;
    int64_t (*wallNanoseconds)(void* context) = nullptr;
    void (*sleepNanoseconds)(void* context, int64_t nanoseconds) = nullptr;
    void* context = nullptr;
};
void SetTestClock(const TestClock* clock);

} // namespace Platform
} // namespace zel
