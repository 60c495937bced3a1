#include "platform/ui/TestSupport.h"
#include "platform/ui/XvfbTestServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>

namespace Ui
{
namespace
{
using namespace Testing;

// Each test runs against an Xvfb server of its own; without Xvfb the tests are skipped.
class XBackendTest : public UiTest
{
protected:
    XvfbTestServer m_server;
    Display* m_peer = nullptr; // a second connection that looks at the screen like another program

    void SetUp() override
    {
        Shutdown();
        std::string why;
        if (!m_server.Start(1024, 768, why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(SelectBackend(BackendKind::X11)) << m_server.DisplayName();
        m_peer = XOpenDisplay(nullptr);
        ASSERT_NE(m_peer, nullptr);
        ClearRecorded();
        WindowClass wc;
        wc.name = "Recording";
        wc.proc = RecordingProc;
        wc.background = Brush::Black();
        ASSERT_TRUE(RegisterClass(wc));
    }

    void TearDown() override
    {
        if (m_peer)
            XCloseDisplay(m_peer);
        Shutdown();
        m_server.Stop();
    }

    // Pumps until the condition holds or five seconds passed.
    template <typename F> bool PumpUntil(F condition)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            WaitMessage(50);
            Pump();
        }
        return true;
    }

    std::uint32_t ScreenPixel(int x, int y)
    {
        XImage* image = XGetImage(m_peer, DefaultRootWindow(m_peer), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0xFFFFFFFF;
        const auto px = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
        return px;
    }

    void SendButton(Hwnd, int rootX, int rootY)
    {
        Window child = 0;
        int wx = 0;
        int wy = 0;
        const Window root = DefaultRootWindow(m_peer);
        Window target = 0;
        XTranslateCoordinates(m_peer, root, root, rootX, rootY, &wx, &wy, &target);
        XEvent ev{};
        ev.xbutton.type = ButtonPress;
        ev.xbutton.window = target;
        ev.xbutton.root = root;
        ev.xbutton.x_root = rootX;
        ev.xbutton.y_root = rootY;
        ev.xbutton.button = Button1;
        ev.xbutton.same_screen = True;
        (void)child;
        XSendEvent(m_peer, target, True, ButtonPressMask, &ev);
        XFlush(m_peer);
    }
};

TEST_F(XBackendTest, RoundWindowShowsBlittedPixelsAndTakesClicks)
{
    EXPECT_EQ(ActiveBackend(), BackendKind::X11);
    const Hwnd w = MakeWindow(40, 30, 200, 120);
    ASSERT_NE(w, 0u);
    SetWindowRgn(w, Region::RoundRect(0, 0, 200, 120, 12, 12), false);
    ShowWindow(w, SW_SHOW);
    ASSERT_TRUE(PumpUntil([] { return !RecordedOf({WM_PAINT}).empty(); }));

    std::vector<std::uint32_t> pixels(200 * 120, 0x003366CC);
    for (int y = 40; y < 80; ++y)
        for (int x = 80; x < 120; ++x)
            pixels[y * 200 + x] = 0x00FF0000;
    ASSERT_TRUE(BlitPixels(w, 0, 0, 200, 120, pixels.data(), 200 * 4));
    // Presented again on every pass, as a frame loop does: the first picture can reach the server before
    // it has mapped the window, and then nothing keeps it.
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            return ScreenPixel(40 + 100, 30 + 60) == 0xFF0000 ||
                   !BlitPixels(w, 0, 0, 200, 120, pixels.data(), 200 * 4);
        }));
    ASSERT_EQ(ScreenPixel(40 + 100, 30 + 60), 0xFF0000u);
    EXPECT_EQ(ScreenPixel(40 + 20, 30 + 20), 0x3366CCu);
    EXPECT_EQ(ScreenPixel(40 + 6, 30 + 0), 0x3366CCu);
    EXPECT_NE(ScreenPixel(40, 30), 0x3366CCu); // the cut corner shows what lies beneath

    ClearRecorded();
    SendButton(w, 40 + 50, 30 + 25);
    ASSERT_TRUE(PumpUntil([] { return !RecordedOf({WM_LBUTTONDOWN}).empty(); }));
    EXPECT_EQ(RecordedOf({WM_LBUTTONDOWN})[0].lParam, MakeLParam(50, 25));
}

} // namespace
} // namespace Ui
