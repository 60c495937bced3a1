// A test clock for the Kivra tests whose sleeps move it forward at once, so that waits of seconds pass in a
// moment while the code under test still reads its time from the platform clock.
#pragma once

#include "uploader/platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <unistd.h>

namespace kivra_test
{

struct FastClock
{
    std::atomic<int64_t> now{1000000000};
    zel::Platform::TestClock clock;

    FastClock()
    {
        clock.ticks = [](void* self) { return static_cast<FastClock*>(self)->now.load(); };
        clock.sleepNanoseconds = [](void* self, int64_t nanoseconds)
        {
            static_cast<FastClock*>(self)->now += nanoseconds;
            usleep(50);
        };
        clock.context = this;
        zel::Platform::SetTestClock(&clock);
    }
    ~FastClock() { zel::Platform::SetTestClock(nullptr); }
    FastClock(const FastClock&) = delete;
    FastClock& operator=(const FastClock&) = delete;
    int64_t Milliseconds() const { return now.load() / 1000000; }
};

} // namespace kivra_test
