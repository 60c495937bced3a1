/*
 * Checks the formatter against snprintf, both for the text and for the returned length, and then
 * its behaviour when the buffer is too small or absent.
 */
#include "crashreport/session/SafeText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

TEST(SafeTextTest, FormatsLikeTheStandardLibrary)
{
    char expected[128];
    char actual[128];
// The arguments are expanded twice, once for each formatter, so they must have no side effects.
#define EXPECT_SAME(...)                                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        const int need = std::snprintf(expected, sizeof(expected), __VA_ARGS__);                             \
        EXPECT_EQ(zelSafeFormat(actual, sizeof(actual), __VA_ARGS__), static_cast<size_t>(need));            \
        EXPECT_STREQ(actual, expected);                                                                      \
    } while (0)
    EXPECT_SAME("%s-%08x%08x.session", "Kestrix", 0x1u, 0xffffffffu);
    EXPECT_SAME("level %ld, error %d, %d", 2L, -13, 0);
    EXPECT_SAME("0x%X %x %lx %u", 0xBEEFu, 0u, 0x123456789abcdefUL, 4294967295u);
    EXPECT_SAME("%.3s|%5d|%c|100%%", "abcdef", 42, 'z');
    // The smallest long, written as a subtraction because its magnitude is too large for a long
    // literal.
    EXPECT_SAME("%ld", -9223372036854775807L - 1);
#undef EXPECT_SAME
}

TEST(SafeTextTest, CutsAtTheBufferAndReportsTheFullLength)
{
    char out[6];
    // "folder/name" has 11 characters; six bytes hold five of them and the NUL.
    EXPECT_EQ(zelSafeFormat(out, sizeof(out), "%s/%s", "folder", "name"), 11u);
    EXPECT_STREQ(out, "folde");
    // With size 0 nothing is written, so a null buffer can be used to measure a text.
    EXPECT_EQ(zelSafeFormat(nullptr, 0, "%d", 12345), 5u);
}

} // namespace
