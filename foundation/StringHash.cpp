#include "foundation/StringHash.h"

namespace TarnUtil
{

namespace
{

// Signed 32-bit arithmetic that wraps; right shifts keep the sign.
inline uint32_t Mix(uint32_t h, uint32_t c)
{
    h += c;
    h *= 1025u;
    h ^= static_cast<uint32_t>(static_cast<int32_t>(h) >> 6);
    return h;
}

inline int32_t Finish(uint32_t h)
{
    h *= 9u;
    h ^= static_cast<uint32_t>(static_cast<int32_t>(h) >> 11);
    h *= 32769u;
    return static_cast<int32_t>(h);
}

} // namespace

int32_t HashString(const char* text)
{
    uint32_t h = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p)
    {
        h = Mix(h, static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p))));
    }
    return Finish(h);
}

int32_t HashStringNoCase(const char* text)
{
    uint32_t h = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p)
    {
        // The byte sign-extended to a 16-bit unit; only 'a'..'z' have an upper case in that range.
        uint32_t unit = static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(*p)));
        if (unit >= 'a' && unit <= 'z')
        {
            unit -= 'a' - 'A';
        }
        h = Mix(h, unit);
    }
    return Finish(h);
}

} // namespace TarnUtil
