/*
 * Drives the launcher window through its message handling and checks the events it reports, mostly
 * on a headless window system and once on a real X server. A test opens the window, sends or
 * injects input, lets GiveTime pump the queue, and compares the strings that RecordingHandler
 * stored. The headless tests share a hand-driven clock, kept in two globals that SetUp resets, so
 * the pump's time budget is exact. Because the process can hold just one engine window, each
 * fixture shuts its engine down in TearDown before the next test opens another.
 */
#include "webui/KestrixEngine.h"

#include "platform/ui/TestSupport.h"
#include "platform/ui/XvfbTestServer.h"
#include "webui/GraphicsDevice.h"
#include "webui/UiFiles.h"
#include "webui/WebUiTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace
{
using namespace Ui;

// The time EngineClock returns, in milliseconds. It is shared by the engines built with that
// clock, so SetUp puts it back to 1000 before each headless test.
int64_t g_engineNow = 0;
// At 0 the clock stands still: a budget of 250 ms is then never used up and GiveTime ends when the
// queue is empty.
int64_t g_engineStep = 0;
// Advances by g_engineStep at every reading.
int64_t EngineClock()
{
    // The step is added before the value is returned, so even the first reading has moved: from
    // 1000 with a step of 10 the readings are 1010, 1020 and 1030.
    g_engineNow += g_engineStep;
    return g_engineNow;
}

// Stores each callback as one string in the order of arrival, so that a single comparison covers
// the order, the kind and the arguments. Booleans become 1 or 0, as in "visible 1".
class RecordingHandler : public KestrixEngineHandler
{
public:
    std::vector<std::string> events;

    void OnEngineInitializeComplete(bool ok) override { Add("init " + std::to_string(ok)); }
    void OnViewportPaint() override { Add("paint"); }
    void OnViewportActivate(bool active) override { Add("activate " + std::to_string(active)); }
    void OnViewportVisible(bool visible) override { Add("visible " + std::to_string(visible)); }
    void OnViewportResize(int w, int h) override
    {
        Add("resize " + std::to_string(w) + " " + std::to_string(h));
    }
    void OnViewportClosing() override { Add("closing"); }
    void OnViewportClosed() override { Add("closed"); }
    void OnViewportFocus(bool focused) override { Add("focus " + std::to_string(focused)); }
    void OnKeyboardEvent(const WebEngine::WebKeyboardEvent& e) override
    {
        // The message is written in decimal, so WM_KEYDOWN (0x100) shows as 256 and WM_CHAR
        // (0x102) as 258.
        Add("key " + std::to_string(e.message) + " " + std::to_string(e.wParam) + " " +
            std::to_string(e.lParam));
    }
    void OnViewportMouseButton(int button, bool down) override
    {
        Add("button " + std::to_string(button) + " " + std::to_string(down));
    }
    void OnViewportMouseMove(int x, int y) override
    {
        Add("move " + std::to_string(x) + " " + std::to_string(y));
    }
    void OnViewportMouseWheel(int delta) override { Add("wheel " + std::to_string(delta)); }

private:
    void Add(std::string e) { events.push_back(std::move(e)); }
};

class KestrixEngineTest : public Testing::UiTest
{
protected:
    // Declared before the engine, which keeps a plain pointer to it: members are destroyed in
    // reverse order, so the handler outlives the engine.
    RecordingHandler m_handler;
    WebUiTesting::LogCapture m_log;
    KestrixEngine m_engine{&m_handler, &EngineClock};

    void SetUp() override
    {
        UiTest::SetUp();
        g_engineNow = 1000;
        g_engineStep = 0;
        // The centring checks are worked out from this size; changing it changes the rectangles
        // they expect.
        Headless::SetScreenSize(1024, 768);
    }

    void TearDown() override
    {
        // Runs while the window system is still up. Some tests have already shut the engine down,
        // so a second Shutdown in a row must be accepted.
        m_engine.Shutdown();
        UiTest::TearDown();
    }

    // Brings the window to the running state for tests that are not about start-up. The default
    // position is not (0, 0), which would centre the window and shift the screen coordinates the
    // tests use.
    Hwnd Open(int x = 100, int y = 100, int width = 400, int height = 300)
    {
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(m_engine.Initialize("game", "", "Launcher", width, height, x, y));
        const Hwnd hwnd = m_engine.GetWindowHandle();
        // One pump lets the start-up report happen here, and the clear after it drops "init 1"
        // from what the test sees. This frame also adds a sample to the message rate, which
        // PumpKeepsToItsBudget counts.
        m_engine.GiveTime(250);
        m_handler.events.clear();
        return hwnd;
    }

    // Counts by removing: the queue is empty afterwards, so a second call without new messages
    // gives 0.
    int QueuedMessages()
    {
        int n = 0;
        Message msg;
        while (PeekMessage(msg, 0, 0, 0, PM_REMOVE))
            ++n;
        return n;
    }
};

TEST_F(KestrixEngineTest, InitializeMakesAHiddenBorderlessRoundWindowCentredWhenAtOrigin)
{
    ASSERT_TRUE(m_engine.Initialize("game", "", "The Title", 800, 600, 0, 0));
    const Hwnd hwnd = m_engine.GetWindowHandle();
    ASSERT_NE(hwnd, 0u);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // A style of 0 has no caption, border or visible bit.
    EXPECT_EQ(GetWindowStyle(hwnd), 0u);
    EXPECT_EQ(GetWindowText(hwnd), "The Title");
    Rect r;
    GetWindowRect(hwnd, r);
    // (1024 - 800) / 2 = 112 and (768 - 600) / 2 = 84 give the left and top; adding the size gives
    // 912 and 684.
    EXPECT_EQ(r, (Rect{112, 84, 912, 684}));
    EXPECT_EQ(GetWindowRgn(hwnd), Ui::Region::RoundRect(0, 0, 800, 600, 12, 12));
    // Initialize only creates the window. The first GiveTime moves the state from created to
    // running and tells the handler, so a caller must pump before it relies on IsInitialized.
    EXPECT_FALSE(m_engine.IsInitialized());
    EXPECT_EQ(m_engine.GetWindow()->state, KestrixEngineWindow::StateCreated);

    m_engine.GiveTime(250);
    EXPECT_TRUE(m_engine.IsInitialized());
    EXPECT_THAT(m_handler.events, testing::ElementsAre("init 1"));
    EXPECT_EQ(m_engine.GetWindow()->state, KestrixEngineWindow::StateRunning);
}

TEST_F(KestrixEngineTest, ClassNameIsUniquePerStartAndGoneAfterShutdown)
{
    ASSERT_TRUE(m_engine.Initialize("game", "", "t", 100, 100, 5, 5));
    // A copy, because the window record that owns the name is gone after Shutdown.
    const std::string first = m_engine.GetWindow()->className;
    // The name is a fixed prefix, the process id, a number and a last number that may be negative.
    EXPECT_TRUE(std::regex_match(
        first, std::regex("TarnKestrixWindow_" + std::to_string(getpid()) + "_[0-9]+_-?[0-9]+")))
        << first;
    EXPECT_TRUE(IsClassRegistered(first));
    m_engine.Shutdown();
    EXPECT_EQ(m_engine.GetWindow(), nullptr);
    EXPECT_FALSE(IsClassRegistered(first));
    EXPECT_EQ(QueuedMessages(), 0); // tearing down posts no quit message
    EXPECT_TRUE(m_log.Has("INFO #KestrixEngine.log Shutdown"));

    // A second engine can take over only because the first one has given up its window. While this
    // one holds it, the first engine's Initialize must return false.
    KestrixEngine second(&m_handler, &EngineClock);
    ASSERT_TRUE(second.Initialize("game", "", "t", 100, 100, 5, 5));
    EXPECT_NE(second.GetWindow()->className, first);
    // The process has one engine window.
    EXPECT_FALSE(m_engine.Initialize("game", "", "t", 100, 100, 5, 5));
}

// A bad icon costs only the icon: Initialize still succeeds, the handle stays 0 and the reason is
// logged.
TEST_F(KestrixEngineTest, MissingOrOversizedIconFallsBackToNoIcon)
{
    const std::string missing = testing::TempDir() + "/no-such-icon.ico";
    ASSERT_TRUE(m_engine.Initialize("game", missing.c_str(), "t", 100, 100, 5, 5));
    EXPECT_EQ(m_engine.GetWindow()->icon, 0u);
    EXPECT_TRUE(m_log.Has("ERROR  KestrixEngine::Initialize - Failed to load custom icon, filename=" +
                          missing + ", winError=The system cannot find the file specified.."));
    m_engine.Shutdown();

    // An icon file far larger than any icon is not read.
    const std::string huge = testing::TempDir() + "/huge-icon.ico";
    {
        std::FILE* f = std::fopen(huge.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // One byte over the limit is enough to be refused, which pins the exact boundary.
        std::vector<char> block(Gui::kMaxIconFileBytes + 1, 0);
        std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    // The same engine is initialized again after Shutdown, so this also covers its reuse.
    ASSERT_TRUE(m_engine.Initialize("game", huge.c_str(), "t", 100, 100, 5, 5));
    EXPECT_EQ(m_engine.GetWindow()->icon, 0u);
    EXPECT_TRUE(m_log.Has("ERROR  KestrixEngine::Initialize - Failed to load custom icon, filename=" + huge +
                          ", winError=The data is invalid.."));
    std::remove(huge.c_str());
}

TEST_F(KestrixEngineTest, WindowProcedureTable)
{
    const Hwnd hwnd = Open();
    // Three lines make a wheel step of 120 / 3 = 40, the value the wheel rows expect. The pump
    // that follows lets the engine take up the new setting.
    SetWheelScrollLines(3);
    m_engine.GiveTime(250);
    // One message and what it must cause. Only the first event is compared, since a command such
    // as minimise may lead to more than one.
    struct Row
    {
        uint32_t message;
        WParam wParam;
        LParam lParam;
        const char* event; // first handler event, "" for none
        LResult result;
    };
    // Must reach the handler unchanged: 0x001E0001 is 1966081 in decimal, as the key rows spell
    // it.
    const LParam keyBits = 0x001E0001;
    // The rows run in order on one window, so the restore row acts on the window that the minimise
    // row left. Activation by a click reports 0, like deactivation. A wheel turn of -240 gives
    // -40, the same size as a single notch, so only the direction counts. SC_MAXIMIZE | 2 must
    // work like SC_MAXIMIZE, because the low four bits of a system command are not part of it.
    const Row rows[] = {
        {WM_ERASEBKGND, 0, 0, "", 1},
        {WM_SETCURSOR, hwnd, HTCLIENT, "", 1},
        {WM_SETICON, 0, 0, "", 1},
        {WM_KEYDOWN, 'A', keyBits, "key 256 65 1966081", 0},
        {WM_KEYUP, 'A', keyBits, "key 257 65 1966081", 0},
        {WM_CHAR, 'a', keyBits, "key 258 97 1966081", 0},
        {WM_SYSKEYDOWN, VK_F4, 0, "key 260 115 0", 0},
        {WM_SYSKEYUP, VK_F4, 0, "key 261 115 0", 0},
        {WM_SYSCHAR, 'x', 0, "key 262 120 0", 0},
        {WM_IME_CHAR, 0x3042, 0, "key 646 12354 0", 0},
        {WM_KILLFOCUS, 0, 0, "focus 0", 0},
        {WM_SETFOCUS, 0, 0, "focus 1", 0},
        {WM_ACTIVATE, WA_INACTIVE, 0, "activate 0", 0},
        {WM_ACTIVATE, WA_CLICKACTIVE, 0, "activate 0", 0},
        {WM_ACTIVATE, WA_ACTIVE, 0, "activate 1", 0},
        {WM_MOUSEMOVE, 0, MakeLParam(5, 7), "move 5 7", 0},
        {WM_MOUSEMOVE, 0, MakeLParam(-3, -4), "move -3 -4", 0},
        {WM_LBUTTONDOWN, MK_LBUTTON, MakeLParam(10, 100), "button 0 1", 0},
        {WM_LBUTTONUP, 0, MakeLParam(10, 100), "button 0 0", 0},
        {WM_RBUTTONDOWN, MK_RBUTTON, MakeLParam(10, 100), "button 2 1", 0},
        {WM_RBUTTONUP, 0, MakeLParam(10, 100), "button 2 0", 0},
        {WM_MOUSEWHEEL, MakeWParam(0, 120), 0, "wheel 40", 0},
        {WM_MOUSEWHEEL, MakeWParam(0, static_cast<unsigned>(-240)), 0, "wheel -40", 0},
        {WM_SYSCOMMAND, SC_MOVE, 0, "", 0},
        {WM_SYSCOMMAND, SC_MINIMIZE, 0, "visible 0", 0},
        {WM_SYSCOMMAND, SC_RESTORE, 0, "visible 1", 0},
        {WM_SYSCOMMAND, SC_MAXIMIZE | 2, 0, "visible 1", 0},
        {WM_USER + 5, 0, 0, "", 0},
    };
    for (const Row& row : rows)
    {
        m_handler.events.clear();
        // SendMessage calls the window procedure directly, so the events are recorded by the time
        // it returns and no pump is needed.
        EXPECT_EQ(SendMessage(hwnd, row.message, row.wParam, row.lParam), row.result)
            << std::hex << row.message;
        const std::string first = m_handler.events.empty() ? "" : m_handler.events.front();
        EXPECT_EQ(first, row.event) << std::hex << row.message << " " << row.wParam;
    }

    // Paint marks the window; the next frame reports it once.
    m_handler.events.clear();
    // The window procedure only sets needsPaint here. The first GiveTime below must report it and
    // clear it, or the second one would report it again.
    SendMessage(hwnd, WM_PAINT, 0, 0);
    EXPECT_TRUE(m_engine.GetWindow()->needsPaint);
    m_engine.GiveTime(250);
    m_engine.GiveTime(250);
    EXPECT_EQ(std::count(m_handler.events.begin(), m_handler.events.end(), "paint"), 1);
}

TEST_F(KestrixEngineTest, InjectedInputReachesTheHandler)
{
    const Hwnd hwnd = Open(100, 100, 400, 300);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    m_engine.GiveTime(250);
    // Makes the window inactive first, so that the click below has an activation to cause. The
    // events of showing and deactivating are then cleared away.
    InjectActivation(hwnd, false);
    m_engine.GiveTime(250);
    m_handler.events.clear();

    // A click into the inactive window activates it by the click, which counts as not active.
    InjectMouseMove(Point{150, 160});
    // Injected points are screen coordinates: (150, 160) with the window at (100, 100) arrives as
    // the client point (50, 60).
    InjectMouseButton(MouseButton::Left, true, Point{150, 160});
    m_engine.GiveTime(250);
    // Keys and the wheel go to the window with the focus, which the click gave it.
    InjectKey('A', true, U'a');
    InjectMouseWheel(-120);
    m_engine.GiveTime(250);
    // IsSupersetOf ignores the order and allows further events, since activation, focus and
    // capture may add their own.
    EXPECT_THAT(m_handler.events, testing::IsSupersetOf({"activate 0", "move 50 60", "button 0 1"}));
    // Only the start is compared, which leaves the lParam of an injected key open.
    EXPECT_THAT(m_handler.events, testing::Contains(testing::StartsWith("key 256 65 ")));
    EXPECT_THAT(m_handler.events, testing::Contains(testing::StartsWith("key 258 97 ")));
    EXPECT_THAT(m_handler.events, testing::Contains("wheel -40"));
    EXPECT_EQ(GetCapture(), hwnd); // the left button holds the capture while down
    // (600, 600) lies outside the window, which covers 100 to 500 by 100 to 400. The release still
    // arrives because the window holds the capture.
    InjectMouseButton(MouseButton::Left, false, Point{600, 600});
    m_engine.GiveTime(250);
    EXPECT_EQ(m_handler.events.back(), "button 0 0");
    EXPECT_EQ(GetCapture(), 0u);
}

TEST_F(KestrixEngineTest, OnlyTheLeftButtonTakesAndReleasesTheCapture)
{
    const Hwnd hwnd = Open();
    // The right button is reported to the handler but must leave the capture alone, both when
    // nothing holds it and, further down, when the left button does.
    SendMessage(hwnd, WM_RBUTTONDOWN, MK_RBUTTON, MakeLParam(10, 100));
    EXPECT_EQ(GetCapture(), 0u);
    SendMessage(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MakeLParam(10, 100));
    EXPECT_EQ(GetCapture(), hwnd);
    // The right button pressed and let go while the left one is down keeps the capture.
    SendMessage(hwnd, WM_RBUTTONUP, MK_LBUTTON, MakeLParam(10, 100));
    EXPECT_EQ(GetCapture(), hwnd);
    // Negative client coordinates mean the button was let go outside the window, which must end
    // the capture all the same.
    SendMessage(hwnd, WM_LBUTTONUP, 0, MakeLParam(-20, -30));
    EXPECT_EQ(GetCapture(), 0u);
}

TEST_F(KestrixEngineTest, WheelStepFollowsTheSystemSetting)
{
    const Hwnd hwnd = Open();
    // No lines per notch gives a step of 0. The event is still reported, with a delta of 0.
    SetWheelScrollLines(0);
    m_engine.GiveTime(250);
    SendMessage(hwnd, WM_MOUSEWHEEL, MakeWParam(0, 120), 0);
    // Four lines give 120 / 4 = 30, so the step is worked out from the number of lines and is not
    // their product.
    SetWheelScrollLines(4);
    m_engine.GiveTime(250);
    SendMessage(hwnd, WM_MOUSEWHEEL, MakeWParam(0, 120), 0);
    EXPECT_THAT(m_handler.events, testing::ElementsAre("wheel 0", "wheel 30"));
}

TEST_F(KestrixEngineTest, DragByTheTopStripMovesTheWindowWithTheCursor)
{
    const Hwnd hwnd = Open(100, 100, 400, 300);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    // A height of 30 makes the rows 0 to 29 of the client area the strip, which the two clicks
    // below test on either side of its edge.
    m_engine.SetViewportDragMode(1, 30);
    EXPECT_TRUE(m_log.Has("INFO #KestrixEngine.log SetViewportDragMode - dragMode=1, pixelHeight=30."));

    // y = 30 is below the strip: no drag.
    InjectMouseMove(Point{150, 130});
    // Screen y 130 minus the window's top of 100 is client y 30, the first row outside the strip.
    InjectMouseButton(MouseButton::Left, true, Point{150, 130});
    InjectMouseButton(MouseButton::Left, false, Point{150, 130});
    m_engine.GiveTime(250);
    EXPECT_FALSE(m_engine.GetWindow()->dragging);

    // y = 29 begins a drag; the grabbed point stays under the cursor.
    InjectMouseMove(Point{150, 129});
    InjectMouseButton(MouseButton::Left, true, Point{150, 129});
    m_engine.GiveTime(250);
    ASSERT_TRUE(m_engine.GetWindow()->dragging);
    // The origin is the grabbed point in client coordinates: 150 - 100 = 50 and 129 - 100 = 29.
    EXPECT_EQ(m_engine.GetWindow()->dragOriginX, 50);
    EXPECT_EQ(m_engine.GetWindow()->dragOriginY, 29);
    EXPECT_EQ(GetCapture(), hwnd);
    m_handler.events.clear();
    InjectMouseMove(Point{90, 60}); // up and left, outside the window's old place
    m_engine.GiveTime(250);
    Rect r;
    GetWindowRect(hwnd, r);
    // The window's corner is the cursor less the origin: 90 - 50 = 40 and 60 - 29 = 31. The size
    // stays 400 x 300.
    EXPECT_EQ(r, (Rect{40, 31, 440, 331}));
    EXPECT_TRUE(m_handler.events.empty()); // moves during a drag are not reported

    InjectMouseButton(MouseButton::Left, false, Point{90, 60});
    m_engine.GiveTime(250);
    EXPECT_FALSE(m_engine.GetWindow()->dragging);
    EXPECT_EQ(GetCapture(), 0u);
}

TEST_F(KestrixEngineTest, ScriptDragAndDeactivationEndTheDrag)
{
    const Hwnd hwnd = Open(100, 100, 400, 300);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    // StartViewportDrag takes no point and uses the cursor's place, so the cursor is put there
    // first: client (10, 20).
    InjectMouseMove(Point{110, 120});
    m_engine.GiveTime(250);
    m_engine.StartViewportDrag();
    EXPECT_TRUE(m_engine.GetWindow()->dragging);
    EXPECT_EQ(m_engine.GetWindow()->dragOriginY, 20);
    EXPECT_EQ(GetCapture(), hwnd);
    InjectMouseMove(Point{210, 220});
    m_engine.GiveTime(250);
    Rect r;
    GetWindowRect(hwnd, r);
    // The cursor at (210, 220) less the origin (10, 20) gives (200, 200).
    EXPECT_EQ(r.left, 200);
    EXPECT_EQ(r.top, 200);
    m_engine.StopViewportDrag();
    EXPECT_FALSE(m_engine.GetWindow()->dragging);
    EXPECT_EQ(GetCapture(), 0u);

    // A second drag, this time ended by the loss of activation. Both ways out must also free the
    // capture, or the window would go on taking the mouse.
    m_engine.StartViewportDrag();
    SendMessage(hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
    EXPECT_FALSE(m_engine.GetWindow()->dragging);
    EXPECT_EQ(GetCapture(), 0u);
}

// Checks that the budget is tested before each message is taken and that the handled messages are
// counted per frame.
TEST_F(KestrixEngineTest, PumpKeepsToItsBudget)
{
    // The frame inside Open counts as the first of the four samples checked at the end.
    Open();
    for (int i = 0; i < 5; ++i)
        PostMessage(0, WM_USER + 1, 0, 0);

    // A budget of 0 takes nothing.
    g_engineStep = 10;
    m_engine.GiveTime(0);
    // Each reading of the clock moves 10 ms: a 25 ms budget admits two messages, each handled in full.
    m_engine.GiveTime(25);
    // After the starting reading, the checks see 10 ms and 20 ms, which let two messages through,
    // and then 30 ms, which stops the pump. Three of the five are left, and counting them also
    // empties the queue.
    EXPECT_EQ(QueuedMessages(), 3);

    // A slow clock lets the pump run until the queue is empty.
    for (int i = 0; i < 4; ++i)
        PostMessage(0, WM_USER + 1, 0, 0);
    g_engineStep = 0;
    m_engine.GiveTime(250);
    EXPECT_EQ(QueuedMessages(), 0);
    // Messages handled per frame: 0 (opening), 0, 2 and 4.
    EXPECT_EQ(m_engine.GetMessageRateTracker().GetValueRate(KestrixEngine::kRateWindowMs), 6);
    // The value rate adds up the messages, the count rate the frames. The clock has moved far less
    // than the 5000 ms window, so all the samples still count.
    EXPECT_EQ(m_engine.GetMessageRateTracker().GetCountRate(KestrixEngine::kRateWindowMs), 4);
}

TEST_F(KestrixEngineTest, CloseIsReportedOnceInTheSameFrame)
{
    const Hwnd hwnd = Open();
    // "closing" is reported inside this call, before any pump; the window's end and "closed" come
    // with the next GiveTime.
    m_engine.CloseViewport();
    EXPECT_THAT(m_handler.events, testing::ElementsAre("closing"));
    m_engine.GiveTime(250);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_THAT(m_handler.events, testing::ElementsAre("closing", "closed"));
    EXPECT_TRUE(
        m_log.Has("INFO #KestrixEngine.log Received windows quit notification, sending viewport close "
                  "notification."));
    // The engine object lives on without a window, and its handle reads as 0.
    EXPECT_EQ(m_engine.GetWindowHandle(), 0u);
    // A further frame must not report the close again.
    m_engine.GiveTime(250);
    EXPECT_EQ(m_handler.events.size(), 2u);
    m_engine.CloseViewport(); // without a window: nothing
    EXPECT_EQ(m_handler.events.size(), 2u);
}

TEST_F(KestrixEngineTest, DesktopCloseRequestEndsTheWindow)
{
    const Hwnd hwnd = Open();
    // A close from the desktop does not go through CloseViewport, so "closed" comes without a
    // "closing" before it.
    InjectCloseRequest(hwnd);
    m_engine.GiveTime(250);
    EXPECT_THAT(m_handler.events, testing::ElementsAre("closed"));
}

TEST_F(KestrixEngineTest, SetViewportSize)
{
    const Hwnd hwnd = Open(100, 100, 400, 300);
    // A size with a zero in it is logged but changes nothing and reports nothing.
    m_engine.SetViewportSize(0, 600);
    EXPECT_TRUE(m_log.Has("INFO #KestrixEngine.log SetViewportSize - width=0, height=600."));
    EXPECT_TRUE(m_handler.events.empty());
    Rect r;
    GetWindowRect(hwnd, r);
    EXPECT_EQ(r, (Rect{100, 100, 500, 400}));

    m_engine.SetViewportSize(640, 480); // keeps its place
    GetWindowRect(hwnd, r);
    EXPECT_EQ(r, (Rect{100, 100, 740, 580}));
    // The rounded region is rebuilt for the new size; the old one would cut the larger window off
    // at 400 x 300.
    EXPECT_EQ(GetWindowRgn(hwnd), Ui::Region::RoundRect(0, 0, 640, 480, 12, 12));

    // Moves the window to the corner without changing its size, because (0, 0) is the position
    // that makes the next resize centre it.
    SetWindowPos(hwnd, 0, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    m_engine.SetViewportSize(300, 200); // at (0, 0): centred by the client size
    GetWindowRect(hwnd, r);
    // (1024 - 300) / 2 = 362 and (768 - 200) / 2 = 284.
    EXPECT_EQ(r, (Rect{362, 284, 662, 484}));
    EXPECT_THAT(m_handler.events, testing::ElementsAre("resize 640 480", "resize 300 200"));

    int w = -1, h = -1;
    m_engine.GetViewportSize(w, h);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 200);
    // Values other than 0 show that the call really writes both outputs.
    int x = 7, y = 7;
    m_engine.GetViewportPosition(x, y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

TEST_F(KestrixEngineTest, ShowMinimiseMaximiseTitleAndRetriever)
{
    const Hwnd hwnd = Open();
    m_engine.ShowViewport(true);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    m_engine.MinimizeViewport();
    EXPECT_TRUE(IsIconic(hwnd));
    m_engine.MaximizeViewport();
    EXPECT_TRUE(IsZoomed(hwnd));
    m_engine.ShowViewport(false);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // Both kinds of visibility event must occur among those reported; the last one must be the
    // hiding.
    EXPECT_THAT(m_handler.events, testing::IsSupersetOf({"visible 1", "visible 0"}));
    EXPECT_EQ(m_handler.events.back(), "visible 0");

    // The two escaped bytes are one UTF-8 character, so the title has to come back with its
    // encoding intact.
    m_engine.SetViewportTitle("Neuer Titel \xC3\xBC");
    EXPECT_EQ(GetWindowText(hwnd), "Neuer Titel \xC3\xBC");

    std::unique_ptr<GraphicsDriver::ViewHandleRetriever> retriever;
    ASSERT_TRUE(m_engine.CreateViewHandleRetriever(retriever));
    EXPECT_EQ(retriever->GetWindowHandle(), hwnd);
    m_engine.Shutdown();
    std::unique_ptr<GraphicsDriver::ViewHandleRetriever> none;
    // Without a window the call returns false and leaves the output pointer empty.
    EXPECT_FALSE(m_engine.CreateViewHandleRetriever(none));
    EXPECT_EQ(none, nullptr);
}

TEST_F(KestrixEngineTest, DiagnosticTextAndHungWindowWarning)
{
    const Hwnd hwnd = Open();
    m_engine.DrawDiagnosticTextOnViewport(15, 15, "Cycles/Second: %d", 60);
    const auto texts = Headless::Texts(hwnd);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().text, "Cycles/Second: 60");
    EXPECT_EQ(texts.back().at, (Point{15, 15}));

    // m_now is separate from g_engineNow, so the window looks hung while the pump's own budget is
    // untouched.
    m_now += HungTimeoutMs + 1000; // the window system's clock: no message taken for six seconds
    m_engine.GiveTime(250);
    EXPECT_TRUE(m_log.Has("WARNING #KestrixEngine.log Window is hung (hasn't processed messages for over (5) "
                          "seconds."));

    m_engine.Shutdown();
    // With the window gone there is nothing to draw on, and the call ends in a logged error.
    m_engine.DrawDiagnosticTextOnViewport(1, 1, "x");
    EXPECT_TRUE(
        m_log.Has("ERROR #KestrixEngine.log DrawDiagnosticTextOnViewport - Failed to obtain the window "
                  "device, winError=Invalid window handle."));
}

// ---------------------------------------------------------------------------------------------------------
// End to end on a real X server: the launcher window opened by the Xlib backend, a picture presented by the
// graphics device, and the screen read back over a connection of the test's own.

class KestrixEngineXvfbTest : public ::testing::Test
{
protected:
    // The expected position of the centred window is worked out from this size, which is also what
    // the server is started with.
    static constexpr int kScreenWidth = 1024;
    static constexpr int kScreenHeight = 768;
    static constexpr const char* kTitle = "Kestrix on Xvfb";

    Testing::XvfbTestServer m_server;
    ::Display* m_peer = nullptr;
    RecordingHandler m_handler;
    WebUiTesting::LogCapture m_log;
    // Without a clock argument the engine runs on real time, as it has to wait for a real server
    // here.
    KestrixEngine m_engine{&m_handler};

    void SetUp() override
    {
        // This is the user interface layer's own Shutdown, not the engine's. It closes the current
        // backend so that the X11 one can be chosen.
        Shutdown();
        std::string why;
        // A machine where the server cannot start skips the test and gives the reason. TearDown
        // still runs then, with m_peer null.
        if (!m_server.Start(kScreenWidth, kScreenHeight, why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(SelectBackend(BackendKind::X11)) << m_server.DisplayName();
        m_peer = XOpenDisplay(m_server.DisplayName().c_str());
        ASSERT_NE(m_peer, nullptr);
    }

    void TearDown() override
    {
        // The engine, the test's connection and the backend are closed before the server they talk
        // to is stopped.
        m_engine.Shutdown();
        if (m_peer)
            XCloseDisplay(m_peer);
        Shutdown();
        m_server.Stop();
    }

    // The top-level window with the title, as the X server sees it; 0 when there is none.
    ::Window FindWindow()
    {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        ::Window found = 0;
        // Lists only the direct children of the root, so a window that had been put into a frame
        // would not be found.
        if (!XQueryTree(m_peer, DefaultRootWindow(m_peer), &root, &parent, &children, &count))
            return 0;
        for (unsigned i = 0; i < count && !found; ++i)
        {
            char* name = nullptr;
            // Xlib allocates the name, and it is freed again whether or not it matches.
            if (XFetchName(m_peer, children[i], &name) && name)
            {
                if (std::string(name) == kTitle)
                    found = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
        return found;
    }

    // Pumps the engine until the condition holds or five seconds passed.
    template <typename F> bool PumpUntil(F condition)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!condition())
        {
            // The condition is tested before the time, so a condition that already holds succeeds
            // without a single pump.
            if (std::chrono::steady_clock::now() > end)
                return false;
            m_engine.GiveTime(20);
            // Waits until the server has handled this connection's requests; False keeps the
            // received events queued.
            XSync(m_peer, False);
        }
        return true;
    }

    // The test picture: every pixel's colour differs from its neighbours', so that a shift shows.
    static uint32_t PictureColour(int x, int y)
    {
        // Red and green hold the low eight bits of x and y, and two bits of blue hold the ninth.
        // So (44, 10) is 0x2C0A15 while (300, 10) is 0x2C0A95, although both have 44 in the low
        // bits of x.
        return static_cast<uint32_t>((x & 0xFF) << 16 | (y & 0xFF) << 8 | 0x15 | (x >> 8) << 7 |
                                     (y >> 8) << 6);
    }

    // Whether (x, y) of a width x height window lies in one of the 6 x 6 corner squares that the round
    // corners may cut.
    static bool InCorner(int x, int y, int width, int height)
    {
        // Six is half of the 12-pixel corner ellipse, the farthest a round corner reaches along
        // either side.
        return (x < 6 || x >= width - 6) && (y < 6 || y >= height - 6);
    }
};

TEST_F(KestrixEngineXvfbTest, TheBorderlessWindowShowsThePresentedPictureCentredOnTheScreen)
{
    const int width = 400;
    const int height = 300;
    ASSERT_TRUE(m_engine.Initialize("game", "", kTitle, width, height, 0, 0));
    m_engine.ShowViewport(true);
    ::Window window = 0;
    // Waits until the window can be seen by the other connection and keeps its id for the checks
    // below.
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            window = FindWindow();
            XWindowAttributes a{};
            return window && XGetWindowAttributes(m_peer, window, &a) && a.map_state == IsViewable;
        }));

    // Borderless, at the centre of the screen, at the asked size, a child of the root (not framed), and
    // asking the desktop for no decorations.
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(m_peer, window, &attributes));
    EXPECT_EQ(attributes.border_width, 0);
    EXPECT_EQ(attributes.width, width);
    EXPECT_EQ(attributes.height, height);
    // (1024 - 400) / 2 = 312, and 234 for the top. The screenshot is taken from this place too.
    const int left = (kScreenWidth - width) / 2;
    const int top = (kScreenHeight - height) / 2;
    int rootX = -1;
    int rootY = -1;
    ::Window child = 0;
    XTranslateCoordinates(m_peer, window, DefaultRootWindow(m_peer), 0, 0, &rootX, &rootY, &child);
    EXPECT_EQ(rootX, left);
    EXPECT_EQ(rootY, top);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom motif = XInternAtom(m_peer, "_MOTIF_WM_HINTS", False);
    // Asks for up to five 32-bit items, the whole hint structure.
    ASSERT_EQ(XGetWindowProperty(m_peer, window, motif, 0, 5, False, AnyPropertyType, &type, &format, &items,
                                 &after, &data),
              Success);
    ASSERT_EQ(items, 5u);
    // Xlib hands out 32-bit property items as an array of long, also where a long has 64 bits.
    const long* hints = reinterpret_cast<const long*>(data);
    EXPECT_EQ(hints[0] & 2, 2); // the decorations field is set...
    EXPECT_EQ(hints[2], 0);     // ...to none
    XFree(data);

    // The picture, written into a texture in its byte order (blue, green, red, fourth byte) and presented.
    GraphicsDriver::DeviceInterface* device = GraphicsDriver::CreateDevice();
    std::unique_ptr<GraphicsDriver::ViewHandleRetriever> retriever;
    ASSERT_TRUE(m_engine.CreateViewHandleRetriever(retriever));
    ASSERT_TRUE(
        device->Initialize(retriever.get(), 0, width, height, GraphicsDriver::kDeviceTypeSoftware, 22, 0, 0));
    GraphicsDriver::TextureInterface* texture =
        device->TextureCreate(0, width, height, 1, GraphicsDriver::kTextureTypeSoftware, 0, 0, 0, 0);
    ASSERT_NE(texture, nullptr);
    int span = 0;
    uint8_t* pixels = texture->Lock(0, &span, 0);
    ASSERT_NE(pixels, nullptr);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const uint32_t c = PictureColour(x, y);
            // Rows are found by the span that Lock returned, which may be larger than width * 4.
            uint8_t* p = pixels + y * span + x * 4;
            p[0] = static_cast<uint8_t>(c);
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = static_cast<uint8_t>(c >> 16);
            p[3] = 0xFF;
        }
    texture->Unlock();
    device->SetTexture(texture);
    // Gives up the test's own reference; the presents below depend on the device still having the
    // texture.
    texture->Release();

    // The screen as another program sees it. Presented again while waiting, in case a late expose
    // cleared the window.
    int mismatches = -1;
    // Place and colour of the first wrong pixel, for the failure message.
    std::string first;
    uint32_t corner = 0;
    const bool shown = PumpUntil(
        [&]
        {
            device->Present();
            XSync(m_peer, False);
            // Reads the root window at the launcher's place, which gives what is visible on the
            // screen and not what the window believes it drew.
            XImage* shot =
                XGetImage(m_peer, DefaultRootWindow(m_peer), left, top, width, height, AllPlanes, ZPixmap);
            if (!shot)
                return false;
            // The pixels can be compared with PictureColour only when the screen uses this layout
            // of eight bits per colour.
            EXPECT_EQ(shot->red_mask, 0xFF0000u);
            EXPECT_EQ(shot->green_mask, 0xFF00u);
            EXPECT_EQ(shot->blue_mask, 0xFFu);
            mismatches = 0;
            first.clear();
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                {
                    const auto px = static_cast<uint32_t>(XGetPixel(shot, x, y)) & 0xFFFFFF;
                    // The count goes up only for a pixel outside the corners that differs, and the
                    // comparison with 0 lets only the first of them set the text.
                    if (!InCorner(x, y, width, height) && px != PictureColour(x, y) && mismatches++ == 0)
                        first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(px);
                }
            corner = static_cast<uint32_t>(XGetPixel(shot, 0, 0)) & 0xFFFFFF;
            XDestroyImage(shot);
            return mismatches == 0;
        });
    EXPECT_TRUE(shown) << mismatches << " pixels differ, the first at " << first;
    // The round corner shows the black root window beneath, not the picture.
    EXPECT_EQ(corner, 0u);
    EXPECT_TRUE(device->GetLastErrorString().empty()) << device->GetLastErrorString();
    // The device goes while its window still exists; TearDown closes the window afterwards.
    GraphicsDriver::DestroyDevice(device);
}

} // namespace
