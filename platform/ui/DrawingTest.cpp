#include "platform/ui/TestSupport.h"

#include <climits>

namespace Ui
{
namespace
{
using namespace Testing;

class DrawingTest : public UiTest
{
};

TEST_F(DrawingTest, BlittedPixelsReadBackExactly)
{
    const Hwnd w = MakeWindow(0, 0, 4, 3);
    // A 3 x 2 source with a row span of 16 bytes (4 bytes of padding per row), bytes blue, green, red, x.
    const std::uint8_t src[] = {
        0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0xEE, 0xEE, 0xEE, 0xEE,
        0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44, 0x51, 0x52, 0x53, 0x54, 0xEE, 0xEE, 0xEE, 0xEE,
    };
    ASSERT_TRUE(BlitPixels(w, 2, 1, 3, 2, src, 16)); // the right column falls outside and is clipped
    const std::vector<std::uint32_t> expected = {
        0, 0, 0,          0,          //
        0, 0, 0x04030201, 0x14131211, //
        0, 0, 0x34333231, 0x44434241, //
    };
    EXPECT_EQ(Headless::ReadPixels(w), expected);
    EXPECT_EQ(Headless::BlitCount(w), 1);
    EXPECT_FALSE(BlitPixels(w, 0, 0, 3, 2, src, 8)); // row span shorter than a row
    EXPECT_FALSE(BlitPixels(12345, 0, 0, 3, 2, src, 16));
}

TEST_F(DrawingTest, BlitsFarOutsideTheWindowAreClippedWithoutOverflow)
{
    const Hwnd w = MakeWindow(0, 0, 3, 2);
    const std::uint32_t src[4] = {0x111111, 0x222222, 0x333333, 0x444444}; // 2 x 2
    struct Case
    {
        int x, y, width, height;
    };
    // Coordinates and sizes whose sums overflow an int: nothing lands inside, nothing is read.
    for (const Case& c : {Case{INT_MAX - 1, 0, 2, 2}, Case{0, INT_MAX, 2, 2}, Case{INT_MIN, INT_MIN, 2, 2},
                          Case{-1000000, 0, 2, 2}})
    {
        EXPECT_TRUE(BlitPixels(w, c.x, c.y, c.width, c.height, src, 8)) << c.x << "," << c.y;
        EXPECT_EQ(Headless::ReadPixels(w), (std::vector<std::uint32_t>(6, 0))) << c.x << "," << c.y;
    }
    // A row span that cannot hold the row, even when width x 4 overflows.
    EXPECT_FALSE(BlitPixels(w, 0, 0, INT_MAX, 1, src, 8));
    // Up and to the left: only the source's lower right pixel lands, at the window's origin.
    EXPECT_TRUE(BlitPixels(w, -1, -1, 2, 2, src, 8));
    EXPECT_EQ(Headless::ReadPixels(w), (std::vector<std::uint32_t>{0x444444, 0, 0, 0, 0, 0}));
}

TEST_F(DrawingTest, ChildWindowsDrawIntoTheirTopLevelWindowClipped)
{
    const Hwnd top = MakeWindow(0, 0, 6, 4);
    const Hwnd child = MakeWindow(2, 1, 2, 2, WS_CHILD | WS_VISIBLE, top, 1);
    FillRect(top, Rect{0, 0, 6, 4}, 0x101010);
    FillRect(child, Rect{-5, -5, 50, 50}, 0xABCDEF);
    const auto px = Headless::ReadPixels(top);
    ASSERT_EQ(px.size(), 24u);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(px[y * 6 + x], (x >= 2 && x < 4 && y >= 1 && y < 3) ? 0xABCDEFu : 0x101010u)
                << x << "," << y;
    DrawText(child, 1, 0, "hi", 0x000000);
    const auto texts = Headless::Texts(top);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].at, (Point{3, 1}));
    EXPECT_EQ(texts[0].text, "hi");
    EXPECT_EQ(GetTextExtent("hé"), (Size{2 * Headless::CharWidth, Headless::LineHeight}));
}

TEST_F(DrawingTest, PaintingEraseUsesTheClassBrush)
{
    WindowClass wc;
    wc.name = "Black";
    wc.proc = DefWindowProc;
    wc.background = Brush::Black();
    ASSERT_TRUE(RegisterClass(wc));
    const Hwnd w = CreateWindowEx(0, "Black", "", 0, 0, 0, 2, 2, 0, 0, nullptr);
    const std::uint32_t white[] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
    BlitPixels(w, 0, 0, 2, 2, white, 8);
    ShowWindow(w, SW_SHOW);
    EXPECT_TRUE(GetUpdateRect(w));
    EXPECT_EQ(Pump(), 1); // one WM_PAINT; the default handling erases and validates
    EXPECT_FALSE(GetUpdateRect(w));
    EXPECT_EQ(Headless::ReadPixels(w), (std::vector<std::uint32_t>(4, 0)));
}

TEST_F(DrawingTest, WrapTextBreaksBetweenWordsAndAtLineBreaks)
{
    // 6 pixels per character: 30 pixels hold 5 characters.
    EXPECT_EQ(WrapText("aaa bb cc\nd", 30), (std::vector<std::string>{"aaa", "bb cc", "d"}));
    EXPECT_EQ(WrapText("abcdefghijk", 30), (std::vector<std::string>{"abcde", "fghij", "k"}));
    EXPECT_EQ(WrapText("", 30), (std::vector<std::string>{""}));
    EXPECT_EQ(WrapText("a\r\n\nb", 30), (std::vector<std::string>{"a", "", "b"}));
}

} // namespace
} // namespace Ui
