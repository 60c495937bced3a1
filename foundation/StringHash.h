#pragma once

#include <cstdint>

namespace TarnUtil
{

// The 32-bit hash that keys every name table. A null text hashes like the empty text, to 0.
int32_t HashString(const char* text);

// The same hash with ASCII letters upper-cased first, so "abc" and "ABC" hash alike. Other bytes are added
// sign-extended as 16-bit units (0xE9 adds 0xFFE9), which keeps stored hashes stable.
int32_t HashStringNoCase(const char* text);

} // namespace TarnUtil
