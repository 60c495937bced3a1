#include "foundation/Version.h"

#include <gtest/gtest.h>

namespace
{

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
        EXPECT_EQ(Sign(c.b.Compare(c.a)), -c.sign);
    }
}

} // namespace
