#include "launcher/client/ClientClock.h"

#include "foundation/Clock.h"

#include <ctime>

int64_t SystemClock::MonotonicMilliseconds()
{
    return TarnUtil::GetTimeMilliseconds();
}

int64_t SystemClock::WallSeconds()
{
    return TarnUtil::GetTimeSeconds();
}

void SystemClock::SleepMilliseconds(int ms)
{
    if (ms <= 0)
    {
        return;
    }
    timespec rest{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // A signal (a stop request) cuts the sleep short: the next frame then sees the request at once.
    nanosleep(&rest, nullptr);
}

int ClampedElapsedMs(int64_t then, int64_t now)
{
    int64_t elapsed = now - then;
    if (elapsed < 0)
    {
        return 0;
    }
    return elapsed > 2147483647 ? 2147483647 : static_cast<int>(elapsed);
}
