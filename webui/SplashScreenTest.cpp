/*
 * Exercises SplashScreen against the headless window system: what it paints, what happens when the
 * logo cannot be used, and how a close reaches the handler. The fixture gives each test a fresh
 * four-pixel logo file, a counting handler and a clock steered through two globals. A test creates
 * a splash, injects messages or a close request, calls GiveTime so that they are processed, then
 * inspects pixels, log text or the close count.
 */
#include "webui/SplashScreen.h"

#include "platform/ui/TestSupport.h"
#include "webui/WebUiTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>

namespace Gui
{
namespace
{
using namespace Ui;

int64_t g_splashNow = 0;
int64_t g_splashStep = 0;
// The step is added before the value is returned. With the 1000 and 0 from SetUp every read gives
// 1000, so no budget is used up; with a step of 1 the first read gives 1001.
int64_t SplashClock()
{
    g_splashNow += g_splashStep;
    return g_splashNow;
}

class CountingHandler : public SplashScreenHandler
{
public:
    int closed = 0;
    void OnSplashScreenClosed() override { ++closed; }
};

// Each test's splash is a local variable holding a raw pointer to m_handler, so it is gone before
// TearDown runs and before the handler is destroyed.
class SplashScreenTest : public Testing::UiTest
{
protected:
    CountingHandler m_handler;
    WebUiTesting::LogCapture m_log;
    std::string m_logo;

    void SetUp() override
    {
        UiTest::SetUp();
        Headless::SetScreenSize(1024, 768);
        // The globals outlive a single test; without this reset a step set by one test would carry
        // over into the next.
        g_splashNow = 1000;
        g_splashStep = 0;
        // 2 x 2: red, green / blue, white.
        m_logo = testing::TempDir() + "/splash-logo-" + std::to_string(getpid()) + ".bmp";
        ASSERT_TRUE(WebUiTesting::WriteFileBytes(
            m_logo, WebUiTesting::MakeBitmapFile(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF})));
    }

    void TearDown() override
    {
        std::remove(m_logo.c_str());
        UiTest::TearDown();
    }

    // Pixels are stored row by row, so (4, 3) on a surface 10 wide is index 34. The mask drops the
    // top byte and leaves 0xRRGGBB; at() throws on a point outside the surface instead of reading
    // past it.
    uint32_t PixelAt(Hwnd hwnd, int x, int y)
    {
        const auto pixels = Headless::ReadPixels(hwnd);
        const Size size = Headless::SurfaceSize(hwnd);
        return pixels.at(static_cast<size_t>(y * size.width + x)) & 0xFFFFFF;
    }
};

TEST_F(SplashScreenTest, ShowsTheLogoCentredOnBlack)
{
    SplashScreen splash(&m_handler, &SplashClock);
    ASSERT_TRUE(splash.Create(10, 8, 0, 0, "Splash", "", m_logo.c_str()));
    const Hwnd hwnd = splash.GetWindowHandle();
    EXPECT_TRUE(std::regex_match(
        splash.GetClassName(),
        std::regex("TarnKestrixSplashScreen_" + std::to_string(getpid()) + "_[0-9]+_-?[0-9]+")));
    EXPECT_TRUE(splash.HasLogo());
    EXPECT_FALSE(splash.IsVisible());
    Rect r;
    GetWindowRect(hwnd, r);
    // (1024 - 10) / 2 = 507 and (768 - 8) / 2 = 380; the right and bottom edges add the width and
    // height.
    EXPECT_EQ(r, (Rect{507, 380, 517, 388})); // centred by the window size
    EXPECT_EQ(GetWindowRgn(hwnd), Region::RoundRect(0, 0, 10, 8, 12, 12));
    EXPECT_EQ(GetWindowStyle(hwnd), 0u);

    splash.Show();
    EXPECT_TRUE(splash.IsVisible());
    // GiveTime paints before it handles messages, so a paint message taken by the first call is
    // acted on by the second.
    splash.GiveTime(250); // the paint message
    splash.GiveTime(250); // the logo
    // The 2 x 2 logo in a 10 x 8 window starts at ((10 - 2) / 2, (8 - 2) / 2) = (4, 3), so it
    // covers columns 4 to 5 and rows 3 to 4. The points checked after these four lie outside it
    // and must be black.
    EXPECT_EQ(PixelAt(hwnd, 4, 3), 0xFF0000u);
    EXPECT_EQ(PixelAt(hwnd, 5, 3), 0x00FF00u);
    EXPECT_EQ(PixelAt(hwnd, 4, 4), 0x0000FFu);
    EXPECT_EQ(PixelAt(hwnd, 5, 4), 0xFFFFFFu);
    EXPECT_EQ(PixelAt(hwnd, 3, 3), 0u);
    EXPECT_EQ(PixelAt(hwnd, 6, 4), 0u);
    EXPECT_EQ(PixelAt(hwnd, 5, 1), 0u);
    EXPECT_EQ(m_handler.closed, 0);
}

TEST_F(SplashScreenTest, MissingLogoLeavesABlackWindowAndWarns)
{
    SplashScreen splash(&m_handler, &SplashClock);
    const std::string missing = testing::TempDir() + "/no-such-logo.bmp";
    ASSERT_TRUE(splash.Create(20, 10, 30, 40, "Splash", "", missing.c_str()));
    EXPECT_FALSE(splash.HasLogo());
    EXPECT_TRUE(
        m_log.Has("WARNING  SplashScreen::Create - Failed to create the bitmap logo, winError=The system "
                  "cannot find the file specified.."));
    const Hwnd hwnd = splash.GetWindowHandle();
    Rect r;
    GetWindowRect(hwnd, r);
    EXPECT_EQ(r, (Rect{30, 40, 50, 50}));
    splash.Show();
    splash.GiveTime(250);
    splash.GiveTime(250);
    EXPECT_EQ(PixelAt(hwnd, 10, 5), 0u);
    // A black pixel alone would not tell a missing logo from a dark one; the blit count shows that
    // no image was drawn.
    EXPECT_EQ(Headless::BlitCount(hwnd), 0);
}

TEST_F(SplashScreenTest, LogoDeclaringAHugeImageIsNotDecoded)
{
    // A small file whose header claims 20000 x 20000 pixels.
    auto bytes = WebUiTesting::MakeBitmapFile(2, 2, {0, 0, 0, 0});
    // Bytes 18 and 19 are the low half of the little-endian width: 0x4E20 is 20000. The height
    // stays 2, so the width alone exceeds kMaxLogoDimension, while the file itself is far below
    // the byte limit.
    bytes[18] = 0x20;
    bytes[19] = 0x4E; // width 20000
    ASSERT_TRUE(WebUiTesting::WriteFileBytes(m_logo, bytes));
    SplashScreen splash(&m_handler, &SplashClock);
    ASSERT_TRUE(splash.Create(20, 10, 5, 5, "Splash", "", m_logo.c_str()));
    EXPECT_FALSE(splash.HasLogo());
    EXPECT_TRUE(
        m_log.Has("WARNING  SplashScreen::Create - Failed to create the bitmap logo, winError=The data is "
                  "invalid.."));
}

TEST_F(SplashScreenTest, ClosingByTheUserIsReportedOnce)
{
    SplashScreen splash(&m_handler, &SplashClock);
    ASSERT_TRUE(splash.Create(20, 10, 5, 5, "Splash", "", m_logo.c_str()));
    splash.Show();
    const Hwnd hwnd = splash.GetWindowHandle();
    InjectCloseRequest(hwnd);
    splash.GiveTime(250);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(m_handler.closed, 1);
    EXPECT_EQ(splash.GetWindowHandle(), 0u);
    EXPECT_FALSE(splash.IsVisible());
    EXPECT_TRUE(m_log.Has("INFO  SplashScreen::GiveTime - Received windows quit notification, sending close "
                          "notification."));
    // The window is already gone here, so a second call must not count the same close again.
    splash.GiveTime(250);
    EXPECT_EQ(m_handler.closed, 1);
}

TEST_F(SplashScreenTest, CloseHandledByAnotherPumpIsReportedAtTheNextGiveTime)
{
    SplashScreen splash(&m_handler, &SplashClock);
    ASSERT_TRUE(splash.Create(20, 10, 5, 5, "Splash", "", ""));
    InjectCloseRequest(splash.GetWindowHandle());
    Pump(); // the launcher window's pump takes every message of the thread
    // The window's end was handled outside GiveTime, and the handler is called only from inside
    // GiveTime, so nothing has been reported yet.
    EXPECT_EQ(m_handler.closed, 0);
    splash.GiveTime(250);
    EXPECT_EQ(m_handler.closed, 1);
}

TEST_F(SplashScreenTest, QuitMessageIsAClose)
{
    SplashScreen splash(&m_handler, &SplashClock);
    ASSERT_TRUE(splash.Create(20, 10, 5, 5, "Splash", "", ""));
    PostQuitMessage(0);
    splash.GiveTime(250);
    EXPECT_EQ(m_handler.closed, 1);
    // No close request was sent to the window itself; the quit message alone must also make the
    // splash give up its window.
    EXPECT_EQ(splash.GetWindowHandle(), 0u);
}

TEST_F(SplashScreenTest, BudgetOfZeroTakesNoMessageAndDestroyReportsNothing)
{
    SplashScreen splash(&m_handler, &SplashClock);
    ASSERT_TRUE(splash.Create(20, 10, 5, 5, "Splash", "", ""));
    const Hwnd hwnd = splash.GetWindowHandle();
    PostMessage(hwnd, WM_USER, 0, 0);
    // Time now moves on with each clock read, yet even at no elapsed time a budget of 0 leaves no
    // room for a message.
    g_splashStep = 1;
    splash.GiveTime(0);
    Message msg;
    // PM_NOREMOVE only looks, which proves that the posted message is still in the queue.
    EXPECT_TRUE(PeekMessage(msg, hwnd, 0, 0, PM_NOREMOVE));

    splash.Destroy();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(splash.GetWindowHandle(), 0u);
    EXPECT_TRUE(IsClassRegistered(splash.GetClassName()));
    // Destroy is the program's own act, so neither GiveTime nor a full pump afterwards may report
    // it as a close.
    splash.GiveTime(250);
    Pump();
    EXPECT_EQ(m_handler.closed, 0);
}

} // namespace
} // namespace Gui
