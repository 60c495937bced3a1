/*
 * Pins both string hashes to fixed 32-bit results, so that a change to the mixing steps, to the
 * case folding or to the handling of bytes above 0x7F makes a row fail. One table drives both
 * functions, and null is checked after it.
 */
#include "foundation/StringHash.h"

#include <gtest/gtest.h>

namespace
{

// Expected values computed independently (Python, following the documented algorithm).
TEST(StringHashTest, KnownValues)
{
    struct Case
    {
        const char* text;
        uint32_t hash;
        // Equals hash when the text has no lower-case letter and no byte above 0x7F, as for "ABC".
        uint32_t noCase;
    };
    const Case cases[] = {
        {"", 0x0u, 0x0u},
        {"a", 0xCA2E9442u, 0x820103F0u},
        {"abc", 0xED131F5Bu, 0x178856E1u},
        {"ABC", 0x178856E1u, 0x178856E1u},
        {"Hello, World", 0x9CCAC274u, 0x17404135u},
        {"LogicalPacket", 0x76A3024Eu, 0x3323B1C8u},
        {"\xC3\xA9t\xC3\xA9", 0xC259B0DEu, 0x186F3FE4u}, // bytes above 0x7F are signed
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(static_cast<uint32_t>(TarnUtil::HashString(c.text)), c.hash) << c.text;
        EXPECT_EQ(static_cast<uint32_t>(TarnUtil::HashStringNoCase(c.text)), c.noCase) << c.text;
    }
    EXPECT_EQ(TarnUtil::HashString(nullptr), 0);
    EXPECT_EQ(TarnUtil::HashStringNoCase(nullptr), 0);
}

} // namespace
