#include "platform/ui/TestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Ui
{
namespace
{
using namespace Testing;

class MessagesTest : public UiTest
{
};

std::vector<std::uint32_t> Take(Hwnd filter, int count)
{
    std::vector<std::uint32_t> got;
    Message msg;
    for (int i = 0; i < count && PeekMessage(msg, filter, 0, 0, PM_REMOVE); ++i)
    {
        got.push_back(msg.message);
        if (msg.message == WM_PAINT)
            ValidateRect(msg.hwnd);
    }
    return got;
}

TEST_F(MessagesTest, PostedThenInputThenQuitThenPaint)
{
    const Hwnd w = MakeWindow(0, 0, 50, 50);
    ShowWindow(w, SW_SHOWNA); // needs painting from now on
    PostQuitMessage(3);
    InjectMouseMove(Point{10, 10});
    PostMessage(w, WM_USER + 1, 0, 0);
    PostMessage(w, WM_USER + 2, 0, 0);
    EXPECT_EQ(Take(0, 10),
              (std::vector<std::uint32_t>{WM_USER + 1, WM_USER + 2, WM_MOUSEMOVE, WM_QUIT, WM_PAINT}));
    Message msg;
    EXPECT_FALSE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
}

TEST_F(MessagesTest, WindowAndRangeFilters)
{
    const Hwnd a = MakeWindow(0, 0, 10, 10);
    const Hwnd b = MakeWindow(20, 0, 10, 10);
    const Hwnd child = MakeWindow(0, 0, 5, 5, WS_CHILD, a, 7);
    PostMessage(b, WM_USER + 1, 0, 0);
    PostMessage(0, WM_USER + 2, 0, 0); // a thread message
    PostMessage(child, WM_USER + 3, 0, 0);
    PostMessage(a, WM_USER + 4, 0, 0);
    PostQuitMessage(0);

    Message msg;
    // PM_NOREMOVE leaves the message where it is.
    ASSERT_TRUE(PeekMessage(msg, a, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.hwnd, child);
    // A window filter takes the window's and its children's messages, and the quit of PostQuitMessage.
    EXPECT_EQ(Take(a, 10), (std::vector<std::uint32_t>{WM_USER + 3, WM_USER + 4, WM_QUIT}));
    ASSERT_TRUE(PeekMessage(msg, 0, WM_USER + 2, WM_USER + 2, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, 0u);
    EXPECT_EQ(Take(0, 10), (std::vector<std::uint32_t>{WM_USER + 1}));
}

TEST_F(MessagesTest, PostFromAnotherThreadWakesGetMessage)
{
    const Hwnd w = MakeWindow(0, 0, 10, 10);
    std::thread poster(
        [w]
        {
            for (int i = 0; i < 100; ++i)
                PostMessage(w, WM_USER + 1, static_cast<WParam>(i), 0);
            PostMessage(w, WM_USER + 2, 0, 0);
        });
    Message msg;
    std::vector<WParam> got;
    while (GetMessage(msg, 0, 0, 0) > 0 && msg.message != WM_USER + 2)
        got.push_back(msg.wParam);
    poster.join();
    ASSERT_EQ(got.size(), 100u);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], i);
}

TEST_F(MessagesTest, SendFromAnotherThreadRunsOnTheWindowsThreadFirst)
{
    const Hwnd w = MakeWindow(0, 0, 10, 10);
    PostMessage(w, WM_USER + 1, 0, 0);
    std::atomic<LResult> result{0};
    std::thread sender([&] { result = SendMessage(w, WM_USER + 99, 41, 0); });
    // The sent message is handled while the thread waits for or takes its messages, before the posted one
    // is returned.
    while (RecordedOf({WM_USER + 99}).empty())
        WaitMessage(1000);
    Message msg;
    sender.join();
    EXPECT_EQ(result.load(), 42);
    const auto sent = RecordedOf({WM_USER + 99});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].thread, GetCurrentThreadId());
    ASSERT_TRUE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1u);
}

TEST_F(MessagesTest, QuitEndsGetMessageWithItsCode)
{
    PostQuitMessage(7);
    Message msg;
    EXPECT_EQ(GetMessage(msg, 0, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetMessage(msg, 12345, 0, 0), -1);
}

TEST_F(MessagesTest, CloseDestroysAndDestroyCanPostQuit)
{
    // The common shape of a main window: WM_CLOSE -> default destroy -> WM_DESTROY -> quit.
    struct Proc
    {
        static LResult Run(Hwnd hwnd, std::uint32_t m, WParam w, LParam l)
        {
            RecordingProc(hwnd, m, w, l);
            if (m == WM_DESTROY)
                PostQuitMessage(0);
            return m == WM_DESTROY ? 0 : DefWindowProc(hwnd, m, w, l);
        }
    };
    WindowClass wc;
    wc.name = "Closing";
    wc.proc = Proc::Run;
    ASSERT_TRUE(RegisterClass(wc));
    const Hwnd w = CreateWindowEx(0, "closing", "", 0, 0, 0, 10, 10, 0, 0, nullptr);
    const Hwnd child = MakeWindow(0, 0, 5, 5, WS_CHILD, w, 1);
    PostMessage(w, WM_USER + 1, 0, 0);
    PostMessage(w, WM_CLOSE, 0, 0);
    PostMessage(w, WM_USER + 2, 0, 0);
    Message msg;
    ASSERT_GT(GetMessage(msg, 0, 0, 0), 0);
    DispatchMessage(msg);
    ASSERT_GT(GetMessage(msg, 0, 0, 0), 0);
    DispatchMessage(msg); // WM_CLOSE
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(IsWindow(child));
    // The message posted after the close went with the window; the quit remains.
    EXPECT_EQ(GetMessage(msg, 0, 0, 0), 0);
    const auto order = RecordedOf({WM_DESTROY, WM_NCDESTROY});
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0].hwnd, w);
    EXPECT_EQ(order[1].hwnd, child);
    EXPECT_EQ(order[3].hwnd, w);
    EXPECT_FALSE(UnregisterClass("nope"));
    EXPECT_TRUE(UnregisterClass("CLOSING"));
}

TEST_F(MessagesTest, HungWhenTheThreadStopsTakingMessages)
{
    const Hwnd w = MakeWindow(0, 0, 10, 10);
    Pump(); // takes messages at 1000
    m_now = 1000 + HungTimeoutMs;
    EXPECT_FALSE(IsHungAppWindow(w));
    m_now += 1;
    EXPECT_TRUE(IsHungAppWindow(w));
    Pump();
    EXPECT_FALSE(IsHungAppWindow(w));

    // A thread waiting in GetMessage is not hung, however long it waits.
    std::atomic<Hwnd> other{0};
    std::thread waiter(
        [&]
        {
            other = MakeWindow(0, 0, 10, 10);
            Message msg;
            while (GetMessage(msg, 0, 0, 0) > 0)
            {
            }
        });
    while (!other || !RecordedOf({WM_CREATE}).size())
        std::this_thread::yield();
    m_now += 60000;
    for (int i = 0; i < 1000 && IsHungAppWindow(other); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // until the thread is inside GetMessage
    EXPECT_FALSE(IsHungAppWindow(other));
    PostThreadMessage(GetWindowThreadId(other), WM_QUIT, 0, 0);
    waiter.join();
}

TEST_F(MessagesTest, EmptyQueueLookedAtAgainSeesWhatAnotherThreadPosted)
{
    // The pump finds its queue empty frame after frame and skips the lock meanwhile: a message another
    // thread posts in between is still taken, never missed or delayed to a later look.
    const Hwnd w = MakeWindow(0, 0, 10, 10);
    std::atomic<int> posted{0};
    std::atomic<bool> taken{true};
    std::atomic<bool> stop{false};
    std::thread poster(
        [&]
        {
            for (int i = 0; i < 2000; ++i)
            {
                while (!taken.load() && !stop.load())
                    std::this_thread::yield();
                if (stop.load())
                    return;
                taken = false;
                PostMessage(w, WM_USER + 1, static_cast<WParam>(i), 0);
                posted = i + 1;
            }
        });
    Message msg;
    int missed = -1;
    int wrong = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int expected = 0;
    while (expected < 2000 && std::chrono::steady_clock::now() < deadline)
    {
        const int before = posted.load();
        if (PeekMessage(msg, 0, 0, 0, PM_REMOVE))
        {
            wrong += msg.message != WM_USER + 1 || msg.wParam != static_cast<WParam>(expected);
            ++expected;
            taken = true;
        }
        else if (before > expected && missed < 0)
        {
            missed = expected; // the post had completed before this look began, and the look found nothing
        }
    }
    stop = true;
    poster.join();
    ASSERT_EQ(expected, 2000) << "the pump stopped seeing the posted messages";
    EXPECT_EQ(missed, -1);
    EXPECT_EQ(wrong, 0);
    // A look with another filter does not reuse what an unfiltered look found.
    const Hwnd other = MakeWindow(20, 0, 10, 10);
    EXPECT_FALSE(PeekMessage(msg, w, 0, 0, PM_REMOVE));
    PostMessage(other, WM_USER + 2, 0, 0);
    EXPECT_FALSE(PeekMessage(msg, w, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, other);
}

TEST_F(MessagesTest, PumpThatFindsNothingStillCountsAgainstAHang)
{
    const Hwnd w = MakeWindow(0, 0, 10, 10);
    Message msg;
    while (PeekMessage(msg, 0, 0, 0, PM_REMOVE))
    {
    }
    // Looks at the empty queue that take no lock are pumps all the same.
    for (int i = 0; i < 3; ++i)
    {
        m_now += HungTimeoutMs;
        EXPECT_FALSE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
        EXPECT_FALSE(IsHungAppWindow(w));
    }
    // The thread stops looking: hung once the time-out has passed since its last look.
    m_now += HungTimeoutMs;
    EXPECT_FALSE(IsHungAppWindow(w));
    m_now += 1;
    EXPECT_TRUE(IsHungAppWindow(w));
    EXPECT_TRUE(IsHungAppWindow(w));
    EXPECT_FALSE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
    EXPECT_FALSE(IsHungAppWindow(w));
}

TEST_F(MessagesTest, KeyStateFollowsTheMessagesTakenAndTranslateMakesCharacters)
{
    const Hwnd w = MakeWindow(0, 0, 10, 10);
    ShowWindow(w, SW_SHOW);
    Pump();
    ClearRecorded();
    InjectKey(VK_LCONTROL, true);
    InjectKey('A', true, U'a');
    InjectKey(VK_LCONTROL, false);
    InjectKey('A', false);
    EXPECT_FALSE(GetAsyncKeyState(VK_CONTROL) & 0x8000);

    Message msg;
    ASSERT_TRUE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_KEYDOWN);
    EXPECT_EQ(msg.wParam, VK_CONTROL);
    ASSERT_TRUE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, WParam('A'));
    // As of this message Control is still down, although it has been released since.
    EXPECT_TRUE(GetKeyState(VK_CONTROL) & 0x8000);
    EXPECT_TRUE(GetKeyState(VK_LCONTROL) & 0x8000);
    EXPECT_EQ(static_cast<std::uint32_t>(msg.lParam) & 0xC0000001u, 1u); // first press, repeat count 1
    TranslateMessage(msg);
    ASSERT_TRUE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_CHAR);
    EXPECT_EQ(msg.wParam, WParam(U'a'));
    ASSERT_TRUE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_KEYUP);
    EXPECT_FALSE(GetKeyState(VK_CONTROL) & 0x8000);
    ASSERT_TRUE(PeekMessage(msg, 0, 0, 0, PM_REMOVE));
    EXPECT_EQ(static_cast<std::uint32_t>(msg.lParam) >> 30, 3u); // released, was down

    // Alt makes system keys; the default handling of Alt+F4 closes the window.
    InjectKey(VK_LMENU, true);
    InjectKey(VK_F4, true);
    Pump();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(RecordedOf({WM_SYSKEYDOWN}).size(), 2u);
}

} // namespace
} // namespace Ui
