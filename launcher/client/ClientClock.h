#pragma once

#include <cstdint>

// The clocks and the sleep of the application object, replaceable in tests.
class ClientClock
{
public:
    virtual ~ClientClock() = default;
    // Monotonic milliseconds: every time-out and interval of the main loop is measured on it.
    virtual int64_t MonotonicMilliseconds() = 0;
    // Wall-clock seconds since 1970-01-01 UTC, for what is reported or stored.
    virtual int64_t WallSeconds() = 0;
    virtual void SleepMilliseconds(int ms) = 0;
};

// The system's clocks.
class SystemClock : public ClientClock
{
public:
    int64_t MonotonicMilliseconds() override;
    int64_t WallSeconds() override;
    void SleepMilliseconds(int ms) override;
};

// now - then in milliseconds, limited to 0..2147483647.
int ClampedElapsedMs(int64_t then, int64_t now);
