/*
 * Checks the text readers, the UTF converters, the Base64 encoders and the ISO date functions,
 * mostly from tables of input and expected result. A row often goes through sibling functions in
 * one loop, such as the buffer reader and the string reader, so that both must agree. The consumed
 * counts matter as much as the text, because callers step through a text by them. For malformed
 * input the tables also hold what must be left in the output.
 */
#include "foundation/Text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace TarnUtil;

namespace
{

// Uses the stored length, not the terminator, so a wrong length shows up as a mismatch.
std::u16string Wide(const IString<unsigned short>& s)
{
    return std::u16string(reinterpret_cast<const char16_t*>(s.GetData()), s.GetLength());
}

// The pointer borrows from s, so s must outlive its use. c_str supplies the terminating zero,
// which Utf16ToUtf8 needs because it takes no length.
const unsigned short* Units(const std::u16string& s)
{
    return reinterpret_cast<const unsigned short*>(s.c_str());
}

} // namespace

TEST(TextTest, ReadFieldCasesAndConsumedCounts)
{
    struct Case
    {
        const char* text;
        char delimiter;
        bool trim;
        const char* field;
        int consumed;
    };
    // In the first row a blank, "ab", a blank and the comma make 5. In the doubled-quote row the
    // outer quotes, four inner characters and the comma make 7.
    const Case cases[] = {
        {" ab ,c", ',', true, "ab", 5},
        {"\"  \",x", ',', true, "  ", 5},       // quoted blanks stay
        {"\"a\"\"b\",c", ',', true, "a\"b", 7}, // a doubled quote gives one quote
        {"\"abc\" d,e", ',', true, "abc", 6},   // the character after the quote is consumed
        {"\"open\nnext", ',', true, "open", 6}, // unterminated: ends at the line end, consumed
        {"\"open", ',', true, "open", 5},
        {" ab ,c", ',', false, " ab ", 5},
        {"a\r\nb", ',', true, "a", 3}, // CR LF is one stop
        {"a\rb", ',', true, "a", 2},
        {"key=value", '=', true, "key", 4},
        {"  whole line  ", '\0', true, "whole line", 14},
        {"", ',', true, "", 0},
        {",", ',', true, "", 1},
        {"\xC2\xA0x,", ',', true, "\xC2\xA0x", 4}, // bytes above 0x7F are not white space
    };
    for (const Case& c : cases)
    {
        char out[64];
        EXPECT_EQ(ReadField(c.text, out, sizeof(out), c.delimiter, c.trim), c.consumed) << c.text;
        EXPECT_STREQ(out, c.field) << c.text;
        StringFixed<8> s;
        EXPECT_EQ(ReadFieldString(c.text, s, c.delimiter, c.trim), c.consumed) << c.text;
        EXPECT_STREQ(s.GetData(), c.field) << c.text;
    }
}

TEST(TextTest, ReadFieldCutsTheOutputButConsumesTheWholeField)
{
    char out[4];
    // Three characters fit beside the terminator, yet the count covers six letters and the comma;
    // a count of stored characters would leave the caller in the middle of the field.
    EXPECT_EQ(ReadField("abcdef,g", out, sizeof(out), ',', true), 7);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(ReadField("abcdef,g", nullptr, 0, ',', true), 7);
    char untouched[2] = {'x', 'y'};
    EXPECT_EQ(ReadField("abc", untouched, 0, ',', true), 3);
    EXPECT_EQ(untouched[0], 'x');

    // Trailing blanks are trimmed from what was stored.
    EXPECT_EQ(ReadField("ab    cd", out, sizeof(out), ',', true), 8);
    EXPECT_STREQ(out, "ab");

    std::string longField(70000, 'z');
    IString<char> s;
    // 70000 letters and the semicolon are consumed although 65535 are stored, so the cut does not
    // shift the next read.
    EXPECT_EQ(ReadFieldString((longField + ";rest").c_str(), s, ';', false), 70001);
    EXPECT_EQ(s.GetLength(), 65535);
}

TEST(TextTest, ReadFieldAnySkipFieldsAndNumbers)
{
    char out[16];
    EXPECT_EQ(ReadFieldAny("12T13", out, sizeof(out), "T ", true), 3);
    EXPECT_STREQ(out, "12");
    EXPECT_EQ(ReadFieldAny("12 13", out, sizeof(out), "T ", true), 3);
    IString<char> s;
    EXPECT_EQ(ReadFieldAnyString("a|b;c", s, ";|", true), 2);
    EXPECT_STREQ(s.GetData(), "a");

    // The blank inside the quotes does not separate: 24 characters with both quotes, plus the
    // blank after them, make 25.
    EXPECT_EQ(SkipFields("\"C:\\Program Files\\x.exe\" -a -b", ' ', 1), 25);
    // Without trimming, the first blank ends the field and the second stays, so a caller that
    // wants "-a" has to skip it.
    EXPECT_EQ(SkipFields("prog  -a", ' ', 1), 5);
    EXPECT_EQ(SkipFields("a,b,c", ',', 2), 4);
    EXPECT_EQ(SkipFields("a,b,c", ',', 5), 5);

    int value = 0;
    EXPECT_EQ(ReadIntToken(" -42 ,7", &value, ','), 6);
    EXPECT_EQ(value, -42);
    // value still holds -42 here, so the 0 below shows that text without a number overwrites it.
    EXPECT_EQ(ReadIntToken("x,7", &value, ','), 2);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(ReadIntField("\"15\"Z", &value, "Z "), 5);
    EXPECT_EQ(value, 15);
}

TEST(TextTest, ReadLineConsumesTheLineEnd)
{
    struct Case
    {
        const char* text;
        const char* line;
        int consumed;
    };
    // One call takes one line end. Two LFs therefore give an empty line first, and LF CR is not a
    // pair, so only the LF is consumed.
    const Case cases[] = {
        {"first\r\nsecond", "first", 7},
        {"first\rsecond", "first", 6},
        {"first\nsecond", "first", 6},
        {"\n\nx", "", 1},
        {"last", "last", 4},
        {"", "", 0},
        {"\n\rx", "", 1},
    };
    for (const Case& c : cases)
    {
        char out[32];
        EXPECT_EQ(ReadLine(c.text, out, sizeof(out)), c.consumed) << c.text;
        EXPECT_STREQ(out, c.line) << c.text;
        IString<char> s;
        EXPECT_EQ(ReadLineString(c.text, s), c.consumed) << c.text;
        EXPECT_STREQ(s.GetData(), c.line) << c.text;
    }
    char small[4];
    EXPECT_EQ(ReadLine("abcdefgh\nnext", small, sizeof(small)), 9);
    EXPECT_STREQ(small, "abc");
}

TEST(TextTest, SplitKeepsEmptyFields)
{
    Array<StringFixed<64>> fields;
    EXPECT_EQ(Split("a;;b", fields, ";"), 3);
    EXPECT_STREQ(fields[0].GetData(), "a");
    EXPECT_STREQ(fields[1].GetData(), "");
    EXPECT_STREQ(fields[2].GetData(), "b");

    Array<StringFixed<64>> more;
    EXPECT_EQ(Split(" x , y,z ", more, ","), 3);
    EXPECT_STREQ(more[1].GetData(), "y");
    EXPECT_STREQ(more[2].GetData(), "z");
    // The return value is the array's count, so the three fields of the call above are still
    // reported.
    EXPECT_EQ(Split("", more, ","), 3); // appends nothing
}

// Vectors from Python: s.encode('utf-8') and s.encode('utf-16-be').
TEST(TextTest, Utf8AndUtf16ConvertBothWays)
{
    struct Case
    {
        const char* utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"plain ascii", u"plain ascii"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"}, // D83D DE00
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"}, // DBFF DFFF
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00E9\u20AC\U0001F600z"},
    };
    for (const Case& c : cases)
    {
        WideStringFixed<32> wide;
        EXPECT_TRUE(Utf8ToUtf16(c.utf8, wide)) << c.utf8;
        EXPECT_EQ(Wide(wide), c.utf16) << c.utf8;
        StringFixed<32> narrow;
        EXPECT_TRUE(Utf16ToUtf8(Units(c.utf16), narrow)) << c.utf8;
        EXPECT_STREQ(narrow.GetData(), c.utf8);
        EXPECT_TRUE(IsValidUtf8(c.utf8)) << c.utf8;
    }
    IString<unsigned short> units;
    ASSERT_TRUE(Utf8ToUtf16("\xF0\x9F\x98\x80", units));
    ASSERT_EQ(units.GetLength(), 2);
    // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower ten,
    // 0x200, to 0xDC00.
    EXPECT_EQ(units.GetData()[0], 0xD83D);
    EXPECT_EQ(units.GetData()[1], 0xDE00);
}

TEST(TextTest, MalformedUtf8StopsWithFalseAndKeepsWhatCameBefore)
{
    struct Case
    {
        const char* name;
        const char* bytes;
        std::u16string before;
    };
    // Some rows have well-placed continuation bytes and fail only on the value. C0 AF would decode
    // to 0x2F, the slash, and F0 82 82 AC to 0x20AC, both in more bytes than needed; ED A0 80
    // gives 0xD800, and F4 90 80 80 gives 0x110000, one above the limit.
    const Case cases[] = {
        {"stray continuation", "\x80", u""},
        {"continuation after text", "ab\x80", u"ab"},
        {"lead F8", "a\xF8\x80\x80\x80\x80", u"a"},
        {"lead FF", "\xFF", u""},
        {"cut short at the end", "ab\xC3", u"ab"},
        {"three-byte cut short", "\xE2\x82", u""},
        {"four-byte cut short", "x\xF0\x9F\x98", u"x"},
        {"missing continuation", "\xC3\x41", u""},
        {"continuation then ascii", "\xE2\x82\x41", u""},
        {"overlong slash", "\xC0\xAF", u""},
        {"overlong three-byte", "\xE0\x80\xAF", u""},
        {"overlong four-byte", "\xF0\x82\x82\xAC", u""},
        {"encoded surrogate", "\xED\xA0\x80", u""},
        {"above U+10FFFF", "ok\xF4\x90\x80\x80", u"ok"},
        {"lead F5", "\xF5\x80\x80\x80", u""},
    };
    for (const Case& c : cases)
    {
        WideStringFixed<16> wide;
        EXPECT_FALSE(Utf8ToUtf16(c.bytes, wide)) << c.name;
        EXPECT_EQ(Wide(wide), c.before) << c.name;
        EXPECT_FALSE(IsValidUtf8(c.bytes)) << c.name;
    }
}

TEST(TextTest, Utf8WithALengthNeverReadsPastIt)
{
    // Exactly sized heap copies without a terminator: reading one byte further is caught by ASan.
    const std::string euro = "\xE2\x82\xAC";
    std::vector<char> whole(euro.begin(), euro.end());
    IString<unsigned short> out;
    EXPECT_TRUE(Utf8ToUtf16(whole.data(), static_cast<int>(whole.size()), out));
    EXPECT_EQ(Wide(out), u"\u20AC");
    EXPECT_TRUE(IsValidUtf8(whole.data(), static_cast<int>(whole.size())));

    std::vector<char> cut(euro.begin(), euro.begin() + 2);
    EXPECT_FALSE(Utf8ToUtf16(cut.data(), static_cast<int>(cut.size()), out));
    // out held the euro sign from the successful call above, so length 0 shows that a conversion
    // clears it first.
    EXPECT_EQ(out.GetLength(), 0);
    EXPECT_FALSE(IsValidUtf8(cut.data(), static_cast<int>(cut.size())));
}

TEST(TextTest, MalformedUtf16StopsWithFalse)
{
    struct Case
    {
        const char* name;
        std::u16string units;
        const char* before;
    };
    // A high surrogate at the end is followed by the terminating zero, which is not a low one.
    const Case cases[] = {
        {"lone high then letter", std::u16string({0xD800, 0x0041}), ""},
        {"lone high at the end", std::u16string({0x0061, 0xD83D}), "a"},
        {"lone low", std::u16string({0x0062, 0xDC00, 0x0041}), "b"},
        {"two lows", std::u16string({0xDC00, 0xDC00}), ""},
        {"two highs", std::u16string({0xD800, 0xD800}), ""},
    };
    for (const Case& c : cases)
    {
        StringFixed<16> narrow;
        EXPECT_FALSE(Utf16ToUtf8(Units(c.units), narrow)) << c.name;
        EXPECT_STREQ(narrow.GetData(), c.before) << c.name;
    }
}

// Vectors from Python: base64.b64encode and base64.urlsafe_b64encode.
TEST(TextTest, Base64Vectors)
{
    struct Case
    {
        std::vector<unsigned char> bytes;
        const char* standard;
        const char* urlSafe;
    };
    // Lengths that leave one byte over end in two '=', two bytes over in one, multiples of three
    // in none. FB FF splits into the six-bit values 62, 63 and 60; only 62 and 63 differ between
    // the alphabets, hence "+/8=" and "-_8=".
    const Case cases[] = {
        {{}, "", ""},
        {{'f'}, "Zg==", "Zg=="},
        {{'f', 'o'}, "Zm8=", "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v", "Zm9v"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg==", "Zm9vYg=="},
        {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE=", "Zm9vYmE="},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy", "Zm9vYmFy"},
        {{'a', 'b', 'c'}, "YWJj", "YWJj"},
        {{'a', 'b'}, "YWI=", "YWI="},
        {{0xFB, 0xFF}, "+/8=", "-_8="},
        {{0xFB, 0xFF, 0xBF}, "+/+/", "-_-_"},
        {{0, 0, 0}, "AAAA", "AAAA"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "/////w==", "_____w=="},
        // SHA-256 of "/home/user/game"
        {{0x43, 0x7a, 0x01, 0x96, 0x0c, 0xb6, 0x07, 0x3b, 0x08, 0x74, 0xb7, 0x2a, 0xd6, 0xe6, 0x11, 0x70,
          0x9d, 0x41, 0x6f, 0x9d, 0xb7, 0x0a, 0xdc, 0xf7, 0x35, 0x5a, 0x7f, 0xf0, 0x30, 0x14, 0x82, 0x78},
         "Q3oBlgy2BzsIdLcq1uYRcJ1Bb523Ctz3NVp/8DAUgng=",
         "Q3oBlgy2BzsIdLcq1uYRcJ1Bb523Ctz3NVp_8DAUgng="},
    };
    for (const Case& c : cases)
    {
        StringFixed<64> standard;
        // Starts with text so that an encoder that appended would fail, the row with empty input
        // included.
        StringFixed<64> urlSafe("old content");
        Base64Encode(c.bytes.data(), static_cast<int>(c.bytes.size()), standard);
        Base64UrlEncode(c.bytes.data(), static_cast<int>(c.bytes.size()), urlSafe);
        EXPECT_STREQ(standard.GetData(), c.standard);
        EXPECT_STREQ(urlSafe.GetData(), c.urlSafe);
    }
}

TEST(TextTest, IsoDateTimeTextReadsBothSeparatorsAndMissingFieldsAreZero)
{
    struct Case
    {
        const char* text;
        CalendarTime expected;
    };
    // Values are kept as written: second 60 is neither rejected nor carried. Text that is no
    // number counts as 0 but still uses up its field, so "year-xx-01T" puts 1 in the day.
    const Case cases[] = {
        {"2024-02-29T13:05:09Z", {2024, 2, 29, 13, 5, 9, -1}},
        {"2024-02-29 13:05:09", {2024, 2, 29, 13, 5, 9, -1}},
        {"1999-12-31T23:59:60Z", {1999, 12, 31, 23, 59, 60, -1}},
        {"2024-02", {2024, 2, 0, 0, 0, 0, -1}},
        {"2024", {2024, 0, 0, 0, 0, 0, -1}},
        {"", {0, 0, 0, 0, 0, 0, -1}},
        {"year-xx-01T", {0, 0, 1, 0, 0, 0, -1}},
    };
    for (const Case& c : cases)
    {
        CalendarTime t;
        ParseIsoDateTime(c.text, &t);
        EXPECT_EQ(t.year, c.expected.year) << c.text;
        EXPECT_EQ(t.month, c.expected.month) << c.text;
        EXPECT_EQ(t.day, c.expected.day) << c.text;
        EXPECT_EQ(t.hour, c.expected.hour) << c.text;
        EXPECT_EQ(t.minute, c.expected.minute) << c.text;
        EXPECT_EQ(t.second, c.expected.second) << c.text;
        EXPECT_EQ(t.weekday, -1) << c.text;
    }

    // One-digit values show the zero padding, and the weekday has no place in the text.
    CalendarTime written{2007, 3, 4, 5, 6, 7, 0};
    StringFixed<32> text;
    FormatIsoDateTime(written, text);
    EXPECT_STREQ(text.GetData(), "2007-03-04T05:06:07Z");
}
