/*
 * Runs the process's single main window and passes its events to a handler, which may be null.
 * Initialize makes the window and its record, g_window, through which the static WindowProc finds
 * the engine. GiveTime must then be called regularly: it pumps messages into WindowProc, which
 * reports input at once but only notes creation and painting in the record, and GiveTime reports
 * those after the pump. Closing takes the same path, through a quit message. The record, class and
 * icon outlive a closed window until Shutdown, the destructor or the next Initialize releases
 * them.
 */
#include "webui/KestrixEngine.h"

#include "foundation/Log.h"
#include "foundation/ProfilerHandler.h"
#include "foundation/Random.h"
#include "platform/ui/Cursors.h"
#include "platform/ui/Drawing.h"
#include "platform/ui/Messages.h"
#include "platform/ui/Region.h"
#include "platform/ui/Window.h"
#include "webui/SystemText.h"
#include "webui/UiFiles.h"

#include <unistd.h>

#include <cstdarg>

namespace
{
constexpr size_t kMaxClassNameLength = 256;

// The window record while the window exists; one per process.
KestrixEngineWindow* g_window = nullptr;

// Describes the last error, so it must run before another window call can replace that error.
std::string ErrorText()
{
    std::string text;
    return GetLastErrorText(text);
}

// 120 per line of the system's wheel setting, 0 when the setting is 0.
int WheelStep()
{
    // The division drops the remainder: 3 lines give 40, 7 lines give 17, and more than 120 lines
    // give 0.
    const int lines = Ui::GetWheelScrollLines();
    return lines == 0 ? 0 : Ui::WHEEL_DELTA / lines;
}

// The outer size of a window whose client area is width x height with style 0.
Ui::Rect WindowRectFor(int width, int height)
{
    // Adjusting may move left and top away from 0, so callers take only Width() and Height() from
    // the result.
    Ui::Rect rect{0, 0, width, height};
    Ui::AdjustWindowRect(rect, 0, false);
    return rect;
}
// The profiler's name of the pump; hashed once, not at every frame.
const int kGiveTimeSampleHash = TarnUtil::HashString("KestrixEngine::GiveTime");

} // namespace

// A null clock selects the library's millisecond clock. m_messageRate is built from m_clock, so
// m_clock must stay declared before it in the class.
KestrixEngine::KestrixEngine(KestrixEngineHandler* handler, TarnUtil::MillisecondClock clock)
    : m_handler(handler), m_clock(clock ? clock : TarnUtil::GetTimeMilliseconds), m_messageRate(m_clock)
{
    m_messageRate.Reset(kRateWindowMs);
}

KestrixEngine::~KestrixEngine()
{
    Shutdown();
}

// Null when no window record exists or when another engine owns it. A record can remain after its
// window has closed, so a non-null result does not prove that a window exists; GetWindowHandle
// then returns 0.
const KestrixEngineWindow* KestrixEngine::GetWindow() const
{
    return g_window && g_window->engine == this ? g_window : nullptr;
}

Ui::Hwnd KestrixEngine::GetWindowHandle() const
{
    const KestrixEngineWindow* window = GetWindow();
    return window ? window->hwnd : 0;
}

bool KestrixEngine::Initialize(const char* /*gameCode*/, const char* iconFile, const char* title, int width,
                               int height, int x, int y)
{
    // A second Initialize on the same engine replaces its window. After this step a non-null
    // g_window can only belong to another engine.
    if (GetWindow())
    {
        Shutdown();
    }
    // Process id, time and a random number keep the class name distinct between processes and
    // between repeated Initialize calls.
    std::string className = FormatString(
        "TarnKestrixWindow_%llu_%lld_%lld", static_cast<unsigned long long>(getpid()),
        static_cast<long long>(TarnUtil::GetTimeSeconds()), static_cast<long long>(TarnUtil::Random64()));
    if (className.size() > kMaxClassNameLength)
    {
        className.resize(kMaxClassNameLength);
    }
    if (g_window)
    {
        // Another engine holds the process's one window.
        Ui::SetLastError(Ui::ERROR_CLASS_ALREADY_EXISTS);
        TarnUtil::LogFatal(
            kLogChannel,
            "KestrixEngine::Initialize - Failed to register the window, windowName=%s, winError=%s.",
            className.c_str(), ErrorText().c_str());
        return false;
    }

    Ui::HIcon icon = 0;
    if (iconFile && *iconFile)
    {
        // A missing, oversized or unreadable icon is not fatal: the error is logged and the window
        // is made with icon 0.
        if (Gui::IsFileWithinSize(iconFile, Gui::kMaxIconFileBytes))
        {
            icon = Ui::LoadIconFromFile(iconFile, kIconSize, kIconSize);
        }
        if (icon)
        {
            TarnUtil::LogInfo(nullptr, "KestrixEngine::Initialize - Loaded custom icon, filename=%s.",
                              iconFile);
        }
        else
        {
            TarnUtil::LogError(
                nullptr, "KestrixEngine::Initialize - Failed to load custom icon, filename=%s, winError=%s.",
                iconFile, ErrorText().c_str());
        }
    }

    Ui::WindowClass windowClass;
    windowClass.name = className;
    windowClass.proc = &KestrixEngine::WindowProc;
    windowClass.style = 0;
    windowClass.icon = icon;
    windowClass.smallIcon = icon;
    windowClass.cursor = Ui::LoadCursor(Ui::IDC_ARROW);
    windowClass.background = Ui::Brush::Null();
    if (!Ui::RegisterClass(windowClass))
    {
        TarnUtil::LogFatal(
            kLogChannel,
            "KestrixEngine::Initialize - Failed to register the window, windowName=%s, winError=%s.",
            className.c_str(), ErrorText().c_str());
        // No record owns the icon yet, so it is destroyed here. From the next step on,
        // ReleaseWindow does that.
        if (icon)
        {
            Ui::DestroyIcon(icon);
        }
        return false;
    }

    // The record must exist before CreateWindowEx, which sends WM_CREATE before it returns.
    // Without it WindowProc would take the default handling, the state would not become
    // StateCreated, and GiveTime would not report the end of initialization.
    g_window = new KestrixEngineWindow();
    g_window->engine = this;
    g_window->className = className;
    g_window->icon = icon;

    const Ui::Rect rect = WindowRectFor(width, height);
    const Ui::Region region =
        Ui::Region::RoundRect(0, 0, rect.Width(), rect.Height(), kCornerEllipse, kCornerEllipse);
    // Position (0, 0) means "centre on the screen": an 800 x 600 outer size on a 1920 x 1080
    // screen goes to (560, 240). If only one coordinate is 0, both are used as given.
    if (x == 0 && y == 0)
    {
        const Ui::Size screen = Ui::GetScreenSize();
        x = (screen.width - rect.Width()) / 2;
        y = (screen.height - rect.Height()) / 2;
    }

    const Ui::Hwnd hwnd = Ui::CreateWindowEx(0, className, title ? title : "", 0, x, y, rect.Width(),
                                             rect.Height(), 0, 0, nullptr);
    if (!hwnd)
    {
        TarnUtil::LogFatal(
            kLogChannel,
            "KestrixEngine::Initialize - Failed to create the main window, windowName=%s, winError=%s.",
            className.c_str(), ErrorText().c_str());
        // The error is logged first because the cleanup calls may change it. The record's hwnd is
        // still 0, so this only unregisters the class and frees the icon and the record.
        ReleaseWindow();
        return false;
    }
    g_window->hwnd = hwnd;
    Ui::SetWindowStyle(hwnd, 0);
    Ui::SetWindowRgn(hwnd, region, true);
    Ui::UpdateWindow(hwnd);
    return true;
}

// Handles queued messages for up to budgetMs, then takes at most one step of the window's state.
// The time is checked between messages, so one slow message can overrun the budget. With a budget
// of 0 no message is read, but the state step still runs.
void KestrixEngine::GiveTime(int budgetMs)
{
    TarnUtil::ProfilerScope scope("KestrixEngine::GiveTime", kGiveTimeSampleHash);
    KestrixEngineWindow* window = g_window && g_window->engine == this ? g_window : nullptr;
    if (!window)
    {
        return;
    }
    if (window->hwnd && Ui::IsHungAppWindow(window->hwnd))
    {
        TarnUtil::LogWarning(kLogChannel, "Window is hung (hasn't processed messages for over (5) seconds.");
    }

    int handled = 0;
    const int64_t start = m_clock();
    while (TarnUtil::ElapsedMilliseconds(start, m_clock()) < budgetMs)
    {
        Ui::Message msg;
        // Window 0 asks for the messages of the whole thread. That is needed for WM_QUIT, which
        // belongs to no window and would be missed by a filter on hwnd.
        if (!Ui::PeekMessage(msg, 0, 0, 0, Ui::PM_REMOVE))
        {
            break;
        }
        ++handled;
        if (msg.message == Ui::WM_QUIT)
        {
            // Only noted here, and not dispatched, since there is no window to receive it. The
            // loop goes on with the remaining messages, and the handler hears of the close after
            // the pump.
            window->state = KestrixEngineWindow::StateQuitReceived;
            TarnUtil::LogInfo(kLogChannel,
                              "Received windows quit notification, sending viewport close notification.");
            continue;
        }
        Ui::TranslateMessage(msg);
        Ui::DispatchMessage(msg);
    }
    // Idle calls add a sample of 0, so the rate falls when no messages arrive.
    m_messageRate.AddSample(handled);

    switch (window->state)
    {
    case KestrixEngineWindow::StateCreated:
        // Both the flag and the state change before the handler is called, so the handler already
        // sees a running engine. A paint noted by now stays in needsPaint until the next GiveTime.
        m_initialized = true;
        window->state = KestrixEngineWindow::StateRunning;
        if (m_handler)
            m_handler->OnEngineInitializeComplete(true);
        break;
    case KestrixEngineWindow::StateRunning:
        // Several WM_PAINT messages in one pump set the same flag and so lead to one
        // OnViewportPaint.
        if (window->needsPaint)
        {
            if (m_handler)
                m_handler->OnViewportPaint();
            window->needsPaint = false;
        }
        break;
    case KestrixEngineWindow::StateQuitReceived:
        // StateNone keeps the close from being reported twice, and the zero handle makes later
        // viewport calls skip the window. The record stays, because the class name and icon are
        // still to be released.
        window->state = KestrixEngineWindow::StateNone;
        window->hwnd = 0;
        if (m_handler)
            m_handler->OnViewportClosed();
        break;
    default:
        break;
    }
}

void KestrixEngine::ReleaseWindow()
{
    KestrixEngineWindow* window = g_window && g_window->engine == this ? g_window : nullptr;
    if (!window)
    {
        return;
    }
    // The record goes first, so the window's last messages take the default handling (no quit message).
    g_window = nullptr;
    // The window may already be gone: after WM_DESTROY the record keeps its old handle until
    // GiveTime reads the quit message.
    if (window->hwnd && Ui::IsWindow(window->hwnd))
    {
        if (Ui::GetCapture() == window->hwnd)
        {
            Ui::ReleaseCapture();
        }
        Ui::DestroyWindow(window->hwnd);
    }
    // The order matters: a class cannot be unregistered while one of its windows exists, and the
    // icon must outlive the class that uses it.
    Ui::UnregisterClass(window->className);
    if (window->icon)
    {
        Ui::DestroyIcon(window->icon);
    }
    delete window;
}

// May be called repeatedly or without a window. The handler gets no OnViewportClosed from this
// path, because the record is removed before the window is destroyed.
void KestrixEngine::Shutdown()
{
    TarnUtil::LogInfo(kLogChannel, "Shutdown");
    ReleaseWindow();
    m_initialized = false;
}

// Takes the client size. Without a window, or with a size below 1, nothing changes and the handler
// is not told.
void KestrixEngine::SetViewportSize(int width, int height)
{
    TarnUtil::LogInfo(kLogChannel, "SetViewportSize - width=%d, height=%d.", width, height);
    const Ui::Hwnd hwnd = GetWindowHandle();
    if (!hwnd || width < 1 || height < 1)
    {
        return;
    }
    const Ui::Rect rect = WindowRectFor(width, height);
    // The rounded region must follow the new outer size, or the old one would go on clipping a
    // window that grows. It asks for no redraw because the resize follows.
    Ui::SetWindowRgn(hwnd,
                     Ui::Region::RoundRect(0, 0, rect.Width(), rect.Height(), kCornerEllipse, kCornerEllipse),
                     false);
    Ui::Rect current;
    Ui::GetWindowRect(hwnd, current);
    int x = current.left;
    int y = current.top;
    // As in Initialize, (0, 0) counts as "not placed", so a window standing exactly there is moved
    // to the centre.
    if (x == 0 && y == 0)
    {
        const Ui::Size screen = Ui::GetScreenSize();
        x = (screen.width - width) / 2;
        y = (screen.height - height) / 2;
    }
    Ui::SetWindowPos(hwnd, 0, x, y, rect.Width(), rect.Height(), Ui::SWP_NOZORDER);
    if (m_handler)
        m_handler->OnViewportResize(width, height);
}

// On failure width and height keep the caller's values, so the caller should set them beforehand.
void KestrixEngine::GetViewportSize(int& width, int& height) const
{
    Ui::Rect rect;
    if (!Ui::GetClientRect(GetWindowHandle(), rect))
    {
        TarnUtil::LogError(kLogChannel,
                           "GetViewportSize - Failed to obtain the client area dimensions, winError=%s",
                           ErrorText().c_str());
        return;
    }
    Ui::AdjustWindowRect(rect, Ui::GetWindowStyle(GetWindowHandle()), false);
    width = rect.Width();
    height = rect.Height();
}

void KestrixEngine::GetViewportPosition(int& x, int& y) const
{
    x = 0;
    y = 0;
}

void KestrixEngine::SetViewportTitle(const char* title)
{
    TarnUtil::LogInfo(kLogChannel, "SetViewportTitle - title=%s.", title ? title : "");
    if (const Ui::Hwnd hwnd = GetWindowHandle())
    {
        Ui::SetWindowText(hwnd, title ? title : "");
    }
}

// The handler is told even when there is no window; MinimizeViewport and MaximizeViewport do the
// same.
void KestrixEngine::ShowViewport(bool show)
{
    if (const Ui::Hwnd hwnd = GetWindowHandle())
    {
        Ui::ShowWindow(hwnd, show ? Ui::SW_SHOWNORMAL : Ui::SW_HIDE);
    }
    if (m_handler)
        m_handler->OnViewportVisible(show);
}

void KestrixEngine::MinimizeViewport()
{
    if (const Ui::Hwnd hwnd = GetWindowHandle())
    {
        Ui::ShowWindow(hwnd, Ui::SW_MINIMIZE);
    }
    if (m_handler)
        m_handler->OnViewportVisible(false);
}

void KestrixEngine::MaximizeViewport()
{
    if (const Ui::Hwnd hwnd = GetWindowHandle())
    {
        Ui::ShowWindow(hwnd, Ui::SW_MAXIMIZE);
    }
    if (m_handler)
        m_handler->OnViewportVisible(true);
}

// Starts a close that ends later. OnViewportClosing comes at once, while the window still exists.
// The posted WM_CLOSE gets the default handling, which destroys the window; WM_DESTROY then posts
// the quit message, and GiveTime answers that with OnViewportClosed.
void KestrixEngine::CloseViewport()
{
    const Ui::Hwnd hwnd = GetWindowHandle();
    if (!hwnd)
    {
        return;
    }
    if (m_handler)
        m_handler->OnViewportClosing();
    Ui::PostMessage(hwnd, Ui::WM_CLOSE, 0, 0);
}

// Mode 1 lets a left press in the top pixelHeight rows drag the window: with 30, rows 0 to 29 do.
// The settings live in the window record, so call this after each Initialize; without a window
// they are dropped.
void KestrixEngine::SetViewportDragMode(int dragMode, int pixelHeight)
{
    TarnUtil::LogInfo(kLogChannel, "SetViewportDragMode - dragMode=%d, pixelHeight=%d.", dragMode,
                      pixelHeight);
    if (g_window && g_window->engine == this)
    {
        g_window->dragMode = dragMode;
        g_window->dragHeight = pixelHeight;
    }
}

void KestrixEngine::StartViewportDrag()
{
    if (g_window && g_window->engine == this && g_window->hwnd)
    {
        BeginDrag(*g_window);
    }
}

void KestrixEngine::StopViewportDrag()
{
    if (g_window && g_window->engine == this && g_window->hwnd)
    {
        EndDrag(*g_window);
    }
}

// Remembers which client point the cursor holds, so that WM_MOUSEMOVE can keep that point under
// it. The capture keeps the moves coming when the cursor leaves the window.
void KestrixEngine::BeginDrag(KestrixEngineWindow& window)
{
    Ui::Point cursor;
    Ui::GetCursorPos(cursor);
    Ui::ScreenToClient(window.hwnd, cursor);
    window.dragOriginX = cursor.x;
    window.dragOriginY = cursor.y;
    window.dragging = true;
    Ui::SetCapture(window.hwnd);
}

void KestrixEngine::EndDrag(KestrixEngineWindow& window)
{
    window.dragging = false;
    window.dragOriginX = 0;
    window.dragOriginY = 0;
    // The capture is released only if this window still has it, so that another window's capture
    // is left alone.
    if (Ui::GetCapture() == window.hwnd)
    {
        Ui::ReleaseCapture();
    }
}

// On false, out is left as it was. The retriever keeps a copy of the handle and does not follow a
// later close or a new window.
bool KestrixEngine::CreateViewHandleRetriever(std::unique_ptr<GraphicsDriver::ViewHandleRetriever>& out) const
{
    const Ui::Hwnd hwnd = GetWindowHandle();
    if (!hwnd)
    {
        return false;
    }
    out = std::make_unique<GraphicsDriver::ViewHandleRetriever>(hwnd);
    return true;
}

void KestrixEngine::DrawDiagnosticTextOnViewport(int x, int y, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatStringV(format, args);
    va_end(args);
    const Ui::Hwnd hwnd = GetWindowHandle();
    if (!hwnd || !Ui::IsWindow(hwnd))
    {
        // With no handle, no window call has failed yet, so an error is set here to give the log
        // line a meaningful text.
        if (!hwnd)
            Ui::SetLastError(Ui::ERROR_INVALID_WINDOW_HANDLE);
        TarnUtil::LogError(kLogChannel,
                           "DrawDiagnosticTextOnViewport - Failed to obtain the window device, winError=%s",
                           ErrorText().c_str());
        return;
    }
    // As a device context draws by default: black text on an opaque white background.
    const Ui::Size extent = Ui::GetTextExtent(text);
    Ui::FillRect(hwnd, Ui::Rect{x, y, x + extent.width, y + extent.height}, 0xFFFFFF);
    Ui::DrawText(hwnd, x, y, text, 0x000000);
}

// Cases that return keep the message from the default handling; cases that break pass it on to
// DefWindowProc at the end. Use the hwnd argument here, since the record's own hwnd is still 0
// while CreateWindowEx runs.
Ui::LResult KestrixEngine::WindowProc(Ui::Hwnd hwnd, uint32_t message, Ui::WParam wParam, Ui::LParam lParam)
{
    KestrixEngineWindow* window = g_window;
    if (!window)
    {
        return Ui::DefWindowProc(hwnd, message, wParam, lParam);
    }
    KestrixEngine& engine = *window->engine;
    KestrixEngineHandler* handler = engine.m_handler;

    switch (message)
    {
    case Ui::WM_CREATE:
        window->state = KestrixEngineWindow::StateCreated;
        window->wheelStep = WheelStep();
        return 0;
    case Ui::WM_SETTINGCHANGE:
        window->wheelStep = WheelStep();
        return 0;
    case Ui::WM_DESTROY:
        Ui::PostQuitMessage(0);
        return 0;
    case Ui::WM_ACTIVATE:
    {
        const bool active = Ui::LoWord(wParam) == Ui::WA_ACTIVE;
        // Ending the drag here also gives up the capture, so an inactive window does not go on
        // following the mouse.
        if (!active && window->dragging)
        {
            engine.EndDrag(*window);
        }
        if (handler)
            handler->OnViewportActivate(active);
        break;
    }
    case Ui::WM_SETFOCUS:
    case Ui::WM_KILLFOCUS:
        if (handler)
            handler->OnViewportFocus(message == Ui::WM_SETFOCUS);
        break;
    case Ui::WM_PAINT:
        window->needsPaint = true;
        break;
    case Ui::WM_ERASEBKGND:
    case Ui::WM_SETCURSOR:
    case Ui::WM_SETICON:
        // Answering 1 marks these as handled, so the default handling neither erases the
        // background nor chooses a cursor.
        return 1;
    case Ui::WM_KEYDOWN:
    case Ui::WM_KEYUP:
    case Ui::WM_CHAR:
    case Ui::WM_SYSKEYDOWN:
    case Ui::WM_SYSKEYUP:
    case Ui::WM_SYSCHAR:
    case Ui::WM_IME_CHAR:
        if (handler)
            handler->OnKeyboardEvent(WebEngine::WebKeyboardEvent(message, wParam, lParam));
        // System keys stop here too, so their default actions, such as closing on Alt+F4, do not
        // run.
        return 0;
    case Ui::WM_SYSCOMMAND:
    {
        // The system uses the low four bits of the command itself, so they are masked off before
        // comparing: 0xF022 becomes 0xF020.
        const Ui::WParam command = wParam & 0xFFF0;
        if (handler && command == Ui::SC_MINIMIZE)
            handler->OnViewportVisible(false);
        else if (handler && (command == Ui::SC_MAXIMIZE || command == Ui::SC_RESTORE))
            handler->OnViewportVisible(true);
        break;
    }
    case Ui::WM_MOUSEMOVE:
        // Coordinates are signed: while the mouse is captured they may lie left of or above the window.
        if (window->dragging)
        {
            // The distance from the grabbed point, turned into screen coordinates, is the new
            // top-left corner. With the window at (100, 100), grabbed at (30, 10) and the cursor
            // now at client (35, 12), the difference (5, 2) becomes (105, 102). This relies on the
            // client area starting at the window's corner. The handler gets no move events during
            // a drag.
            Ui::Point topLeft{Ui::GetXParam(lParam) - window->dragOriginX,
                              Ui::GetYParam(lParam) - window->dragOriginY};
            Ui::ClientToScreen(hwnd, topLeft);
            Ui::SetWindowPos(hwnd, 0, topLeft.x, topLeft.y, 0, 0, Ui::SWP_NOSIZE | Ui::SWP_NOZORDER);
            break;
        }
        if (handler)
            handler->OnViewportMouseMove(Ui::GetXParam(lParam), Ui::GetYParam(lParam));
        return 0;
    case Ui::WM_LBUTTONDOWN:
    case Ui::WM_LBUTTONUP:
    case Ui::WM_RBUTTONDOWN:
    case Ui::WM_RBUTTONUP:
    {
        const bool down = message == Ui::WM_LBUTTONDOWN || message == Ui::WM_RBUTTONDOWN;
        const bool left = message == Ui::WM_LBUTTONDOWN || message == Ui::WM_LBUTTONUP;
        // The left button holds the capture while it is down, so a press that ends outside the window still
        // reports its release.
        if (left && down)
            Ui::SetCapture(hwnd);
        else if (left && !window->dragging && Ui::GetCapture() == hwnd)
            Ui::ReleaseCapture();
        if (handler)
            handler->OnViewportMouseButton(left ? 0 : 2, down);
        const int y = Ui::GetYParam(lParam);
        // The handler has already had the button event, so a press that starts a drag is reported
        // as well. A release ends the drag only in mode 1; in other modes a drag begun by
        // StartViewportDrag lasts until StopViewportDrag or deactivation.
        if (left && down && window->dragMode == 1 && !window->dragging && y >= 0 && y < window->dragHeight)
            engine.BeginDrag(*window);
        else if (left && !down && window->dragMode == 1 && window->dragging)
            engine.EndDrag(*window);
        return 0;
    }
    case Ui::WM_MOUSEWHEEL:
        // Only the sign of the delta counts: with a step of 40, deltas of 120 and 240 both report
        // 40, and -120 reports -40.
        if (handler)
            handler->OnViewportMouseWheel(Ui::GetWheelDelta(wParam) > 0 ? window->wheelStep
                                                                        : -window->wheelStep);
        return 0;
    default:
        break;
    }
    return Ui::DefWindowProc(hwnd, message, wParam, lParam);
}
