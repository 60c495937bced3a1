#pragma once

// Shared by the unit tests of platform/ui: a fresh headless window system per test and a window class
// whose procedure records every message.

#include "platform/ui/Ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Ui::Testing
{

struct Recorded
{
    Hwnd hwnd;
    std::uint32_t message;
    WParam wParam;
    LParam lParam;
    ThreadId thread;
};

inline std::mutex g_recordMutex;
inline std::vector<Recorded> g_recorded;

inline LResult RecordingProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    {
        std::lock_guard lock(g_recordMutex);
        g_recorded.push_back(Recorded{hwnd, message, wParam, lParam, GetCurrentThreadId()});
    }
    if (message == WM_USER + 99) // answers with its parameter plus one
        return static_cast<LResult>(wParam + 1);
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// The recorded messages of one kind (or of several kinds), in order.
inline std::vector<Recorded> RecordedOf(std::initializer_list<std::uint32_t> messages)
{
    std::lock_guard lock(g_recordMutex);
    std::vector<Recorded> out;
    for (const auto& r : g_recorded)
        for (auto m : messages)
            if (r.message == m)
                out.push_back(r);
    return out;
}

inline void ClearRecorded()
{
    std::lock_guard lock(g_recordMutex);
    g_recorded.clear();
}

class UiTest : public ::testing::Test
{
protected:
    std::atomic<std::uint64_t> m_now{1000}; // read by the clock on every thread

    void SetUp() override
    {
        Shutdown();
        ASSERT_TRUE(SelectBackend(BackendKind::Headless));
        SetClock([this] { return m_now.load(); });
        ClearRecorded();
        WindowClass wc;
        wc.name = "Recording";
        wc.proc = RecordingProc;
        ASSERT_TRUE(RegisterClass(wc));
    }

    void TearDown() override { Shutdown(); }

    Hwnd MakeWindow(int x, int y, int width, int height, std::uint32_t style = 0, Hwnd parent = 0, int id = 0)
    {
        return CreateWindowEx(0, "Recording", "test", style, x, y, width, height, parent, id, nullptr);
    }

    // Takes and dispatches every message that is there; returns how many.
    int Pump(Hwnd filter = 0)
    {
        int n = 0;
        Message msg;
        while (PeekMessage(msg, filter, 0, 0, PM_REMOVE))
        {
            ++n;
            if (msg.message == WM_QUIT)
                break;
            TranslateMessage(msg);
            DispatchMessage(msg);
        }
        return n;
    }
};

} // namespace Ui::Testing
