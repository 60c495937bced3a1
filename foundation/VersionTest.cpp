/*
 * Checks the version number through its public calls: ordering, reading from text and printing.
 * The first two tests walk tables of cases, and the last one feeds printed text back into the
 * parser.
 */
#include "foundation/Version.h"

#include <gtest/gtest.h>

#include <climits>

namespace
{

// Compare promises just a sign, so results are reduced to -1, 0 or 1 before they are checked.
int Sign(int value)
{
    return (value > 0) - (value < 0);
}

TEST(VersionTest, ComparePartsNumericallyFirstPartFirst)
{
    using QlUtils::Version;
    struct Case
    {
        Version a;
        Version b;
        int sign;
    };
    // 1.2 against 1.10 is a case where comparing as text would give the opposite answer.
    const Case cases[] = {
        {Version(1, 0, 0, 300), Version(1, 0, 0, 200), 1},  {Version(1, 2, 0, 0), Version(1, 10, 0, 0), -1},
        {Version(5, 2, 5, 22), Version(5, 2, 6, 0), -1},    {Version(5, 2, 5, 22), Version(5, 2, 5, 300), -1},
        {Version(0, 0, 0, 511), Version(0, 0, 0, 512), -1}, {Version(2, 0, 0, 0), Version(1, 9, 9, 9), 1},
        {Version(5, 2, 5, 22), Version(5, 2, 5, 22), 0},    {Version(), Version(0, 0, 0, 0), 0},
        {Version(-1, 0, 0, 0), Version(0, 0, 0, 0), -1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Sign(c.a.Compare(c.b)), c.sign);
        // Swapping the operands must flip the sign, and equal versions must stay at 0.
        EXPECT_EQ(Sign(c.b.Compare(c.a)), -c.sign);
    }
}

TEST(VersionTest, ParseReadsFourDottedPartsOfOutsideText)
{
    using QlUtils::Version;
    struct Case
    {
        const char* text;
        Version expected;
    };
    // 4294967318 is 2^32 + 22, so a parser that wrapped to 32 bits would read it as 22.
    const Case cases[] = {
        {"5.2.5.22", Version(5, 2, 5, 22)},
        {"1.2", Version(1, 2, 0, 0)},
        {"5.2.6.0\n", Version(5, 2, 6, 0)},
        {"5.2.6.0\r\n", Version(5, 2, 6, 0)},
        {"1.2.3.4.5.6", Version(1, 2, 3, 4)},
        {"", Version()},
        {"1..3", Version(1, 0, 3, 0)},
        {" 7 . 8 .9.10 ", Version(7, 8, 9, 10)},
        {"junk", Version()},
        {"7b.x.3", Version(7, 0, 3, 0)},
        {"-1.+2.3.4", Version(-1, 2, 3, 4)},
        // Parts beyond the int range are held at its limits instead of wrapping to small numbers.
        {"2147483647.2147483648.4294967318.99999999999999999999",
         Version(INT_MAX, INT_MAX, INT_MAX, INT_MAX)},
        {"-2147483648.-2147483649", Version(INT_MIN, INT_MIN, 0, 0)},
    };
    for (const Case& c : cases)
    {
        const Version parsed(c.text);
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ(parsed.Part(i), c.expected.Part(i)) << '"' << c.text << "\" part " << i;
        }
    }

    Version kept(1, 2, 3, 4);
    kept.Parse(nullptr);
    EXPECT_EQ(kept, Version(1, 2, 3, 4));
    kept.Parse("9");
    EXPECT_EQ(kept, Version(9, 0, 0, 0));
}

TEST(VersionTest, ToStringPrintsDottedPartsAndReadsBack)
{
    using QlUtils::Version;
    // The old content must vanish, and the 27 characters of the INT_MIN case must come through
    // whole although out is declared with 8.
    TarnUtil::IStringFixed<char, 8> out("old");
    EXPECT_STREQ(Version("5.2.5.22").ToString(out), "5.2.5.22");
    EXPECT_STREQ(out.c_str(), "5.2.5.22");
    EXPECT_STREQ(Version().ToString(out), "0.0.0.0");
    EXPECT_STREQ(Version(INT_MIN, -1, 0, INT_MAX).ToString(out), "-2147483648.-1.0.2147483647");
    EXPECT_EQ(Version(out.c_str()), Version(INT_MIN, -1, 0, INT_MAX));
    EXPECT_LT(Version("5.2.5.22").Compare(Version("5.2.6.0\n")), 0);
}

} // namespace
