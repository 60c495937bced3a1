#include "uploader/ui/ZelUploaderText.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(UploaderTextTest, BoundCutsWholeCharactersOnly)
{
    struct Case
    {
        std::string text;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly", 7, "exactly"},
        {"abcdef", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"}, // é does not fit whole
        {"a\xE2\x82\xAC"
         "b",
         3, "a"}, // nor does €
        {"a\xE2\x82\xAC"
         "b",
         4, "a\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", 2, ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(zelUploaderBoundText(c.text, c.max), c.expected) << c.text;
    }
}

TEST(UploaderTextTest, ConsoleTextDropsControlsAndMalformedBytes)
{
    struct Case
    {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Kestrix.dmp", "Kestrix.dmp"},
        {"a\x1B[2Jb.dmp", "a[2Jb.dmp"},                   // escape sequence loses its escape
        {"line\r\nforged line\t\x7F", "lineforged line"}, // no line breaks, tab or DEL
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"x\xC2\x9B"
         "31m",
         "x31m"}, // C1 control written in UTF-8
        {"x\x9B"
         "31m",
         "x?31m"},                                             // a lone byte of the C1 range
        {"\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80", "?????????"}, // overlong, surrogate, above U+10FFFF
        {"cut\xE2\x82", "cut??"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(zelUploaderConsoleText(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(zelUploaderConsoleText(std::string(5000, 'x')).size(), kZelUploaderMaxConsoleText);
}

} // namespace
