/*
 * Steps two generators kept in one static state, each step under the same mutex, so that
 * concurrent callers take turns.
 */
#include "foundation/Random.h"

#include "foundation/Clock.h"
#include "foundation/Mutex.h"

namespace TarnUtil
{

namespace
{

struct RandomState
{
    Mutex mutex{4000};
    uint32_t state32 = static_cast<uint32_t>(GetTimeNanoseconds());
    uint64_t state64 = static_cast<uint64_t>(GetTimeNanoseconds());
};

RandomState& State()
{
    static RandomState state;
    return state;
}

// Created before main, so that the first callers on different threads need not race for it.
[[maybe_unused]] RandomState& g_created = State();

} // namespace

uint32_t Random(uint32_t n)
{
    RandomState& state = State();
    ScopedLock lock(state.mutex);
    state.state32 = state.state32 * 2147001325u + 715136305u;
    const uint32_t x = state.state32;
    if (n > 0xFFFF)
    {
        return x % n;
    }
    // Takes the high half because the low bits of such a generator repeat quickly: n = 6 and a
    // high half of 16384 give 98304 >> 16 = 1. Both factors fit 16 bits, so the product cannot
    // overflow, and n = 0 avoids the modulo.
    return (n * (x >> 16)) >> 16;
}

uint64_t Random64()
{
    RandomState& state = State();
    ScopedLock lock(state.mutex);
    state.state64 = state.state64 * 2862933555777941757ULL + 3037000493ULL;
    return state.state64;
}

void SeedRandom(uint32_t state32, uint64_t state64)
{
    RandomState& state = State();
    ScopedLock lock(state.mutex);
    state.state32 = state32;
    state.state64 = state64;
}

} // namespace TarnUtil
