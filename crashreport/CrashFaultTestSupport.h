#pragma once

// Tests only: the faults that the crash tests' crashing programs end with. Each is a function of its own
// with an external name, so that a backtrace of the dump names it.

#include <cstdint>

namespace CrashFaults
{

__attribute__((noinline, no_sanitize_address, no_sanitize_undefined)) inline void WriteThroughNull()
{
    volatile uintptr_t address = 0;
    *reinterpret_cast<volatile int*>(address) = 1;
}

inline volatile int g_depthLimit = 1 << 30; // far beyond any stack

__attribute__((noinline)) inline int RecurseUntilTheStackOverflows(int depth)
{
    if (depth > g_depthLimit)
    {
        return 0;
    }
    volatile char frame[512];
    frame[depth % sizeof(frame)] = static_cast<char>(depth);
    return RecurseUntilTheStackOverflows(depth + 1) + frame[(depth + 1) % sizeof(frame)];
}

} // namespace CrashFaults
