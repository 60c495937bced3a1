/*
 * Checks the return values and the exact bytes left in the buffer, above all at the sizes where
 * text just fits, is cut or has no room. Buffers are filled with 'x' first where a missing
 * terminator or a write too far must show.
 */
#include "foundation/Format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

TEST(FormatTest, FormatBufferTerminatesAndReportsTruncation)
{
    char buffer[8];
    EXPECT_EQ(TarnUtil::FormatBuffer(buffer, sizeof(buffer), "%d-%s", 42, "ab"), 5);
    EXPECT_STREQ(buffer, "42-ab");
    EXPECT_EQ(TarnUtil::FormatBuffer(buffer, sizeof(buffer), "%s", "1234567"), 7); // exactly fits
    EXPECT_STREQ(buffer, "1234567");

    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(TarnUtil::FormatBuffer(buffer, sizeof(buffer), "%s", "12345678"), -1);
    EXPECT_STREQ(buffer, "1234567");

    std::memset(buffer, 'x', sizeof(buffer));
    // A size of 1 has room for the terminator alone, and the 'x' behind it must survive.
    EXPECT_EQ(TarnUtil::FormatBuffer(buffer, 1, "%s", "a"), -1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    EXPECT_EQ(TarnUtil::FormatBuffer(buffer, 0, "%s", "a"), -1);
    EXPECT_EQ(TarnUtil::FormatBuffer(nullptr, 8, "%s", "a"), -1);
    EXPECT_EQ(TarnUtil::FormatBuffer(buffer, sizeof(buffer), "%s", ""), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(FormatTest, FormatBool)
{
    struct Case
    {
        int size;
        bool value;
        char prefix;
        const char* text;
        int result;
    };
    // With size 2 one character fits, so the prefix is kept and the digit lost; with size 1 the
    // text is empty.
    const Case cases[] = {
        {8, true, 0, "1", 1},     {8, false, 0, "0", 1},  {8, true, '-', "-1", 2},
        {8, false, '+', "+0", 2}, {2, true, '-', "-", 1}, {1, true, '-', "", 0},
    };
    for (const Case& c : cases)
    {
        char buffer[8];
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(TarnUtil::FormatBool(buffer, c.size, c.value, c.prefix), c.result) << c.size << c.prefix;
        EXPECT_STREQ(buffer, c.text) << c.size << c.prefix;
    }
    char untouched = 'x';
    // Size 0 leaves no room even for a terminator, so nothing may be written.
    EXPECT_EQ(TarnUtil::FormatBool(&untouched, 0, true, 0), 0);
    EXPECT_EQ(untouched, 'x');
}

TEST(FormatTest, Max)
{
    EXPECT_EQ(TarnUtil::Max(3, 7), 7);
    EXPECT_EQ(TarnUtil::Max(-3, -7), -3);
    EXPECT_EQ(TarnUtil::Max(5, 5), 5);
}

} // namespace
