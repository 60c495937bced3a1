#pragma once

#include "foundation/String.h"

#include <cstdint>

namespace QlUtils
{
namespace System
{

// A new random identifier as five 32-bit words: a version-4 UUID from the system's random source (the
// first three words are its first three fields, the last two its final eight bytes as two little-endian
// words). When the system cannot give random bytes, the words come from the clocks, the salt, the shared
// random generator and a per-process counter. Safe to call from any thread.
void CreateGuid(uint32_t out[5], int salt);

// A new identifier as "%08x-%08x-%08x-%08x-%08x" (44 lower-case characters) in out (replacing it);
// returns out's characters.
const char* FormatGuidText(TarnUtil::IString<char>& out, int salt);

namespace Internal
{
// The words built without the system's random source.
void CreateFallbackGuid(uint32_t out[5], int salt);
} // namespace Internal

} // namespace System
} // namespace QlUtils
