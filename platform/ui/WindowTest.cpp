/*
 * Checks the window functions against a headless desktop, covering geometry, show states,
 * activation, regions, capture, the wheel and window classes. A typical test makes windows, clears
 * the recorded messages, acts through the window functions or injects desktop input, then compares
 * what the window procedure received with expected values. Injected input is handled on the test's
 * own thread, so Pump has to run between an Inject call and the checks on its effect.
 * ClearRecorded marks where the interesting messages start; without it, messages from creating and
 * showing the windows would be counted as well.
 */
#include "platform/ui/TestSupport.h"

namespace Ui
{
namespace
{
using namespace Testing;

class WindowTest : public UiTest
{
};

TEST_F(WindowTest, ScreenAndClientCoordinates)
{
    const Hwnd top = MakeWindow(100, 50, 400, 300);
    const Hwnd child = MakeWindow(10, 20, 100, 100, WS_CHILD | WS_VISIBLE, top, 5);
    const Hwnd grandchild = MakeWindow(3, 4, 10, 10, WS_CHILD | WS_VISIBLE, child, 6);
    // The origins add up along the parent chain: x is 100 + 10 + 3 + 1 = 114 and y is 50 + 20 + 4
    // + 2 = 76.
    Point p{1, 2};
    ASSERT_TRUE(ClientToScreen(grandchild, p));
    EXPECT_EQ(p, (Point{114, 76}));
    // The child's client origin lies at screen (110, 70), so (114, 76) becomes (4, 6).
    ASSERT_TRUE(ScreenToClient(child, p));
    EXPECT_EQ(p, (Point{4, 6}));
    Rect r;
    ASSERT_TRUE(GetWindowRect(child, r));
    EXPECT_EQ(r, (Rect{110, 70, 210, 170}));
    ASSERT_TRUE(GetClientRect(top, r));
    EXPECT_EQ(r, (Rect{0, 0, 400, 300}));
    EXPECT_EQ(GetDlgItem(top, 5), child);
    EXPECT_EQ(GetDlgItem(top, 6), 0u); // only direct children
    EXPECT_EQ(GetParent(grandchild), child);
    Rect adjusted{0, 0, 400, 300};
    AdjustWindowRect(adjusted, WS_CAPTION, false);
    EXPECT_EQ(adjusted, (Rect{0, 0, 400, 300}));
    // 999 stands for a handle that belongs to no window; the call has to fail and also leave the
    // reason in the last error.
    EXPECT_FALSE(ClientToScreen(999, p));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, MovingAndSizingSendMoveAndSize)
{
    Headless::SetScreenSize(1024, 768);
    EXPECT_EQ(GetScreenSize(), (Size{1024, 768}));
    const Hwnd w = MakeWindow(0, 0, 200, 100);
    ClearRecorded();
    // SWP_NOSIZE makes the zero width and height meaningless, so this yields a WM_MOVE and no
    // WM_SIZE. The next call is the mirror case with SWP_NOMOVE.
    SetWindowPos(w, 0, 30, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    SetWindowPos(w, 0, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
    SetWindowPos(w, 0, 30, 40, 300, 200, SWP_NOZORDER); // no change, no message
    const auto msgs = RecordedOf({WM_MOVE, WM_SIZE});
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].message, WM_MOVE);
    EXPECT_EQ(msgs[0].lParam, MakeLParam(30, 40));
    EXPECT_EQ(msgs[1].message, WM_SIZE);
    EXPECT_EQ(msgs[1].lParam, MakeLParam(300, 200));
    Rect r;
    GetWindowRect(w, r);
    EXPECT_EQ(r, (Rect{30, 40, 330, 240}));
    // The drawing surface has to follow the window's size, not just the stored rectangle.
    EXPECT_EQ(Headless::SurfaceSize(w), (Size{300, 200}));
}

// The desktop reports each move or size some time after it was asked for. When the program moves and then
// sizes the window before the first report arrives, the first report is out of date and the second equals
// the window's rectangle: the window must end with the second, the desktop's last word.
TEST_F(WindowTest, ALateReportOfAnOlderRectangleDoesNotOutliveTheNewerOne)
{
    const Hwnd w = MakeWindow(0, 0, 800, 500);
    SetWindowPos(w, 0, 240, 150, 800, 500, SWP_NOZORDER);
    SetWindowPos(w, 0, 190, 120, 900, 560, SWP_NOZORDER);
    // The second SetWindowPos changed the size and so sent its own WM_SIZE. Clearing here leaves
    // just the messages caused by the reports.
    ClearRecorded();
    InjectWindowRect(w, Rect{240, 150, 1040, 650});
    InjectWindowRect(w, Rect{190, 120, 1090, 680});
    Pump();
    Rect r;
    GetWindowRect(w, r);
    EXPECT_EQ(r, (Rect{190, 120, 1090, 680}));
    // The reports only confirm what the program asked for: no size change reaches the window.
    EXPECT_TRUE(RecordedOf({WM_SIZE}).empty());

    // A report of a size the program did not ask for still arrives.
    InjectWindowRect(w, Rect{190, 120, 890, 520});
    Pump();
    GetWindowRect(w, r);
    EXPECT_EQ(r, (Rect{190, 120, 890, 520}));
    const auto sizes = RecordedOf({WM_SIZE});
    // The width is 890 - 190 = 700 and the height 520 - 120 = 400.
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].lParam, MakeLParam(700, 400));
}

TEST_F(WindowTest, ShowStatesMinimiseMaximiseRestore)
{
    Headless::SetScreenSize(800, 600);
    const Hwnd w = MakeWindow(10, 10, 200, 100);
    EXPECT_FALSE(IsWindowVisible(w));
    // The result is the earlier visibility, so the first show returns false although it succeeds.
    EXPECT_FALSE(ShowWindow(w, SW_SHOWNORMAL));
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(Headless::NativeShowState(w), Backend::ShowState::Normal);
    EXPECT_EQ(GetActiveWindow(), w);

    // The default handling of the system commands.
    DefWindowProc(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsIconic(w));
    // A minimised window still counts as visible; it loses the activation but not its shown state.
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(GetActiveWindow(), 0u);
    EXPECT_EQ(Headless::NativeShowState(w), Backend::ShowState::Minimized);
    ClearRecorded();
    DefWindowProc(w, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    EXPECT_TRUE(IsZoomed(w));
    Rect r;
    GetWindowRect(w, r);
    // Maximising fills the whole 800 x 600 screen, and the window goes there straight from the
    // minimised state.
    EXPECT_EQ(r, (Rect{0, 0, 800, 600}));
    auto sizes = RecordedOf({WM_SIZE});
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].wParam, SIZE_MAXIMIZED);
    DefWindowProc(w, WM_SYSCOMMAND, SC_RESTORE, 0);
    GetWindowRect(w, r);
    // The rectangle from before minimising and maximising comes back: 10 + 200 = 210 and 10 + 100
    // = 110.
    EXPECT_EQ(r, (Rect{10, 10, 210, 110}));
    EXPECT_TRUE(ShowWindow(w, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(w));
    EXPECT_EQ(Headless::NativeShowState(w), Backend::ShowState::Hidden);
}

TEST_F(WindowTest, ActivationGivesTheFocusAndAClickActivatesWithClickActive)
{
    const Hwnd a = MakeWindow(0, 0, 100, 100);
    const Hwnd b = MakeWindow(200, 0, 100, 100);
    ShowWindow(a, SW_SHOWNORMAL);
    EXPECT_EQ(GetFocus(), a);
    // SW_SHOWNA shows b without activating it, so a is still active and the click below has a real
    // change of activation to cause.
    ShowWindow(b, SW_SHOWNA);
    Pump();
    ClearRecorded();

    InjectMouseButton(MouseButton::Left, true, Point{250, 50});
    Pump();
    const auto msgs = RecordedOf({WM_ACTIVATE, WM_SETFOCUS, WM_KILLFOCUS, WM_LBUTTONDOWN});
    // The order matters: a is deactivated and loses the focus before b is activated and gains it,
    // and the click itself arrives last, at a window that is already active.
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[0].hwnd, a);
    EXPECT_EQ(msgs[0].message, WM_ACTIVATE);
    EXPECT_EQ(LoWord(msgs[0].wParam), WA_INACTIVE);
    EXPECT_EQ(msgs[1].message, WM_KILLFOCUS);
    EXPECT_EQ(msgs[2].hwnd, b);
    EXPECT_EQ(msgs[2].message, WM_ACTIVATE);
    EXPECT_EQ(LoWord(msgs[2].wParam), WA_CLICKACTIVE);
    EXPECT_EQ(msgs[3].message, WM_SETFOCUS);
    EXPECT_EQ(msgs[4].message, WM_LBUTTONDOWN);
    // The click at screen (250, 50) is (50, 50) in b, whose origin is (200, 0).
    EXPECT_EQ(msgs[4].lParam, MakeLParam(50, 50));
    EXPECT_EQ(Headless::NativeActive(), b);

    // The desktop taking the keyboard away deactivates the window.
    InjectActivation(b, false);
    Pump();
    EXPECT_EQ(GetActiveWindow(), 0u);
    EXPECT_EQ(GetFocus(), 0u);
}

TEST_F(WindowTest, RoundCornersDoNotTakeTheMouse)
{
    const Hwnd w = MakeWindow(100, 100, 200, 150);
    ShowWindow(w, SW_SHOW);
    // The region is in client coordinates, so its corner (0, 0) is screen point (100, 100).
    SetWindowRgn(w, Region::RoundRect(0, 0, 200, 150, 12, 12), false);
    EXPECT_EQ(Headless::NativeShape(w), Region::RoundRect(0, 0, 200, 150, 12, 12));
    Pump();
    ClearRecorded();
    InjectMouseMove(Point{100, 100}); // the top-left corner pixel
    InjectMouseMove(Point{299, 249}); // the bottom-right corner pixel
    Pump();
    EXPECT_TRUE(RecordedOf({WM_MOUSEMOVE}).empty());
    // The hit test has to agree with the mouse messages: a point cut off by the region belongs to
    // no window, even inside the rectangle.
    EXPECT_EQ(WindowFromPoint(Point{100, 100}), 0u);
    // Three pixels in from both edges lies inside the rounded corner, at client (3, 3).
    InjectMouseMove(Point{103, 103});
    Pump();
    auto moves = RecordedOf({WM_MOUSEMOVE});
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].lParam, MakeLParam(3, 3));
    SetWindowRgn(w, std::nullopt, false);
    EXPECT_EQ(WindowFromPoint(Point{100, 100}), w);
}

TEST_F(WindowTest, CaptureTakesTheMouseOutsideTheWindow)
{
    const Hwnd w = MakeWindow(100, 100, 50, 50);
    const Hwnd other = MakeWindow(300, 300, 50, 50);
    ShowWindow(w, SW_SHOW);
    ShowWindow(other, SW_SHOWNA);
    Pump();
    ClearRecorded();
    EXPECT_EQ(SetCapture(w), 0u);
    EXPECT_EQ(Headless::NativeCapture(), w);
    InjectMouseMove(Point{20, 30});
    InjectMouseButton(MouseButton::Left, true, Point{310, 320}); // over the other window
    Pump();
    auto msgs = RecordedOf({WM_MOUSEMOVE, WM_LBUTTONDOWN});
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].hwnd, w);
    // Left of and above the window the client coordinates are negative: 20 - 100 = -80 and 30 -
    // 100 = -70. They have to be read as signed halves of lParam.
    EXPECT_EQ(GetXParam(msgs[0].lParam), -80);
    EXPECT_EQ(GetYParam(msgs[0].lParam), -70);
    EXPECT_EQ(msgs[1].hwnd, w);
    // The press is over the other window but is given relative to the capture window: 310 - 100 =
    // 210 and 320 - 100 = 220.
    EXPECT_EQ(msgs[1].lParam, MakeLParam(210, 220));
    EXPECT_EQ(msgs[1].wParam & MK_LBUTTON, MK_LBUTTON);
    EXPECT_EQ(GetActiveWindow(), w); // no activation while captured
    Point cursor;
    GetCursorPos(cursor);
    EXPECT_EQ(cursor, (Point{310, 320}));

    ClearRecorded();
    ReleaseCapture();
    EXPECT_EQ(GetCapture(), 0u);
    auto changed = RecordedOf({WM_CAPTURECHANGED});
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].hwnd, w);
    // Without the capture this point lies in neither window, so the move reaches nobody. The
    // release at (320, 320) goes to the window under it, at 320 - 300 = 20 on both axes.
    InjectMouseMove(Point{20, 30});
    InjectMouseButton(MouseButton::Left, false, Point{320, 320});
    Pump();
    msgs = RecordedOf({WM_MOUSEMOVE, WM_LBUTTONUP});
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].hwnd, other);
    EXPECT_EQ(msgs[0].lParam, MakeLParam(20, 20));
}

TEST_F(WindowTest, WheelAndWheelSetting)
{
    const Hwnd w = MakeWindow(0, 0, 50, 50);
    ShowWindow(w, SW_SHOW);
    Pump();
    ClearRecorded();
    EXPECT_EQ(GetWheelScrollLines(), 3);
    SetWheelScrollLines(0);
    EXPECT_EQ(GetWheelScrollLines(), 0);
    // A setting of 0 lines does not hold back the wheel message; it still carries the full delta.
    InjectMouseWheel(-WHEEL_DELTA);
    Pump();
    auto msgs = RecordedOf({WM_SETTINGCHANGE, WM_MOUSEWHEEL});
    // There is one top-level window, hence one WM_SETTINGCHANGE, and it is taken before the wheel
    // message that was injected after it.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].wParam, SPI_SETWHEELSCROLLLINES);
    EXPECT_EQ(GetWheelDelta(msgs[1].wParam), -WHEEL_DELTA);
}

TEST_F(WindowTest, ClassesAndCreation)
{
    WindowClass wc;
    wc.name = "recording"; // names ignore case
    wc.proc = RecordingProc;
    EXPECT_FALSE(RegisterClass(wc));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    EXPECT_EQ(CreateWindowEx(0, "NoSuchClass", "", 0, 0, 0, 1, 1, 0, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    EXPECT_EQ(MakeWindow(0, 0, 1, 1, WS_CHILD), 0u); // a child needs a parent

    int param = 0;
    const Hwnd w = CreateWindowEx(0, "Recording", "Title", WS_POPUP, 1, 2, 3, 4, 0, 0, &param);
    ASSERT_NE(w, 0u);
    auto created = RecordedOf({WM_CREATE});
    ASSERT_EQ(created.size(), 1u);
    // The long parameter of WM_CREATE points to a CreateParams, so it must not be null.
    EXPECT_NE(created[0].lParam, 0);
    EXPECT_EQ(GetWindowText(w), "Title");
    // Text beyond ASCII has to survive the way through WM_SETTEXT and WM_GETTEXT and reach the
    // desktop's title unchanged.
    EXPECT_TRUE(SetWindowText(w, "Grüße"));
    EXPECT_EQ(GetWindowText(w), "Grüße");
    EXPECT_EQ(Headless::NativeTitle(w), "Grüße");
    // The window w still uses the class here. The same call succeeds at the end, once
    // DestroyWindow has removed the last window of the class.
    EXPECT_FALSE(UnregisterClass("Recording"));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    SetWindowStyle(w, 0);
    EXPECT_EQ(GetWindowStyle(w), 0u);
    DestroyWindow(w);
    EXPECT_TRUE(UnregisterClass("Recording"));
}

} // namespace
} // namespace Ui
