/*
 * Supplies a monotonic tick counter, wall-clock time, conversions between time formats, and
 * sleeping. The two clock readers and the sleep loop first look for an installed TestClock and
 * fall back to the system for a hook that is null. The sleep functions all end in SleepUntil,
 * which measures against GetTicks again after each wait, so an early wake-up only costs another
 * round. The installed record is the only shared state, held as a bare pointer that the caller
 * must keep valid.
 */
#include "uploader/platform/Clock.h"

#include "uploader/platform/Fatal.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace zel
{
namespace Platform
{

namespace
{

constexpr int64_t kFrequency = 1000000000;
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ULL;
constexpr int64_t kMinimumSleepNanoseconds = 100;

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// fields filled in before SetTestClock.
std::atomic<const TestClock*> g_testClock{nullptr};

int64_t ReadClock(clockid_t id)
{
    timespec now;
    if (clock_gettime(id, &now) != 0)
    {
        Fatal("clock_gettime failed");
    }
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SystemSleep(int64_t nanoseconds)
{
    timespec delay;
    delay.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    delay.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    // Flag 0 makes the delay relative, and on a signal the kernel writes the unslept rest into the
    // same record. The loop therefore continues with the remainder and does not start over.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, &delay) == EINTR)
    {
    }
}

} // namespace

int64_t GetTicks()
{
    const TestClock* test = g_testClock.load(std::memory_order_acquire);
    if (test != nullptr && test->ticks != nullptr)
    {
        return test->ticks(test->context);
    }
    return ReadClock(CLOCK_MONOTONIC);
}

int64_t GetTicksPerSecond()
{
    return kFrequency;
}

int64_t TicksToNanoseconds(int64_t ticks)
{
    // Exact in 128-bit integers, where floating point would lose the last digits of large values.
    return static_cast<int64_t>(static_cast<__int128>(ticks) * 1000000000 / kFrequency);
}

int64_t NanosecondsToTicks(int64_t nanoseconds)
{
    return static_cast<int64_t>(static_cast<__int128>(kFrequency) * nanoseconds / 1000000000);
}

int64_t FileTimeToNanoseconds(uint64_t fileTime)
{
    // Times before 1970 wrap in the unsigned subtraction and turn negative in the cast: one unit
    // before 1970 gives -1, hence -100 ns.
    return static_cast<int64_t>(fileTime - kFileTimeOf1970) * 100;
}

int64_t GetTimeNanoseconds()
{
    const TestClock* test = g_testClock.load(std::memory_order_acquire);
    if (test != nullptr && test->wallNanoseconds != nullptr)
    {
        return test->wallNanoseconds(test->context);
    }
    return ReadClock(CLOCK_REALTIME);
}

int64_t CalendarToNanoseconds(const std::tm& utc)
{
    // timegm normalises the record it is given, so it works on a copy and the caller's fields stay
    // as they were.
    std::tm copy = utc;
    const time_t seconds = timegm(&copy);
    if (seconds == static_cast<time_t>(-1))
    {
        return 0;
    }
    return static_cast<int64_t>(seconds) * 1000000000;
}

bool NanosecondsToCalendar(int64_t nanoseconds, std::tm* utc)
{
    if (utc == nullptr)
    {
        Fatal("NanosecondsToCalendar without a record");
    }
    int64_t seconds = nanoseconds / 1000000000;
    // Division truncates toward zero, while a calendar second must be rounded down: -1 ns gives 0
    // with remainder -1, corrected to second -1, which is 23:59:59 on 31 December 1969.
    if (nanoseconds % 1000000000 < 0)
    {
        --seconds;
    }
    const time_t value = static_cast<time_t>(seconds);
    return gmtime_r(&value, utc) != nullptr;
}

int64_t GetEpochTicks()
{
    return GetTicks() - NanosecondsToTicks(GetTimeNanoseconds());
}

void SleepUntil(int64_t deadlineTicks)
{
    do
    {
        // With 250 ns left, (250 + 99) / 100 * 100 asks for 300 ns.
        int64_t remaining = TicksToNanoseconds(deadlineTicks - GetTicks());
        // Round up to whole 100-ns units, at least one.
        remaining = remaining <= 0 ? kMinimumSleepNanoseconds
                                   : (remaining + kMinimumSleepNanoseconds - 1) / kMinimumSleepNanoseconds *
                                         kMinimumSleepNanoseconds;
        const TestClock* test = g_testClock.load(std::memory_order_acquire);
        if (test != nullptr && test->sleepNanoseconds != nullptr)
        {
            test->sleepNanoseconds(test->context, remaining);
        }
        else
        {
            SystemSleep(remaining);
        }
    } while (GetTicks() < deadlineTicks);
}

void SleepMilliseconds(int64_t milliseconds)
{
    if (milliseconds < 0)
    {
        milliseconds = 0;
    }
    SleepUntil(GetTicks() + NanosecondsToTicks(milliseconds * 1000000));
}

void SleepTicks(int64_t ticks)
{
    SleepUntil(GetTicks() + ticks);
}

void SetTestClock(const TestClock* clock)
{
    g_testClock.store(clock, std::memory_order_release);
}

} // namespace Platform
} // namespace zel
