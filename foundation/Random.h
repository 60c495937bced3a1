#pragma once

#include <cstdint>

namespace TarnUtil
{

// Two process-wide linear congruential generators sharing one lock, seeded from the nanosecond clock.
// They are not for cryptographic use.

// A number below n (0 when n is 0).
uint32_t Random(uint32_t n);

// The next 64-bit state.
uint64_t Random64();

// Sets both states, so that tests can replay a sequence.
void SeedRandom(uint32_t state32, uint64_t state64);

} // namespace TarnUtil
