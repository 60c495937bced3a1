/*
 * Turns SIGINT and SIGTERM into one flag that is polled and cleared, so requests that arrive
 * between two polls count as one.
 */
#include "launcher/program/StopSignal.h"

#include <csignal>

namespace
{
// A type that a handler can write without a half-written value being read.
volatile std::sig_atomic_t g_stopRequested = 0;

extern "C" void OnStopSignal(int)
{
    g_stopRequested = 1;
}
} // namespace

namespace StopSignal
{

bool Install()
{
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

bool Consume()
{
    if (g_stopRequested == 0)
    {
        return false;
    }
    g_stopRequested = 0;
    return true;
}

void Raise()
{
    g_stopRequested = 1;
}

} // namespace StopSignal
