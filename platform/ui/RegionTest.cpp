#include "platform/ui/Region.h"

#include <gtest/gtest.h>

namespace Ui
{
namespace
{

// A 100 x 80 window with the 12 x 12 corner ellipse of the launcher's windows.
TEST(RegionTest, RoundCornersCutThePixelsOutsideTheCornerEllipse)
{
    const Region r = Region::RoundRect(0, 0, 100, 80, 12, 12);
    struct Case
    {
        int x;
        int y;
        bool inside;
    };
    // Row 0 of a 6-pixel corner radius starts at x = 4 (centre 4.5 lies inside the ellipse, 3.5 does not).
    const Case cases[] = {
        {0, 0, false},  {3, 0, false},  {4, 0, true},     {1, 1, false},   {2, 2, true},
        {0, 6, true},   {99, 0, false}, {96, 0, false},   {95, 0, true},   {97, 2, true},
        {98, 1, false}, {0, 79, false}, {2, 77, true},    {99, 79, false}, {97, 77, true},
        {50, 0, true},  {50, 79, true}, {100, 40, false}, {50, 80, false}, {-1, 40, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(r.Contains(c.x, c.y), c.inside) << c.x << "," << c.y;
}

TEST(RegionTest, RowSpansMatchContains)
{
    const Region r = Region::RoundRect(0, 0, 30, 20, 12, 12);
    const auto spans = r.RowSpans();
    ASSERT_EQ(spans.size(), 20u);
    for (const auto& span : spans)
        for (int x = -1; x <= 30; ++x)
            EXPECT_EQ(r.Contains(x, span.y), x >= span.left && x < span.right) << x << "," << span.y;
    EXPECT_EQ(spans[0].left, 4);
    EXPECT_EQ(spans[0].right, 26);
    EXPECT_EQ(spans[10].left, 0);
    EXPECT_EQ(spans[10].right, 30);
}

TEST(RegionTest, RectangleAndEmptyRegions)
{
    const Region rect = Region::Rectangle(10, 10, 20, 20);
    EXPECT_TRUE(rect.Contains(10, 10));
    EXPECT_TRUE(rect.Contains(19, 19));
    EXPECT_FALSE(rect.Contains(20, 19));
    EXPECT_FALSE(Region().Contains(0, 0));
    EXPECT_TRUE(Region().IsEmpty());
    // An ellipse larger than the rectangle is limited to it.
    EXPECT_TRUE(Region::RoundRect(0, 0, 10, 10, 50, 50).Contains(5, 5));
}

} // namespace
} // namespace Ui
