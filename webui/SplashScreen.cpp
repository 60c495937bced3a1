/*
 * Shows a round-cornered window with a centred logo and runs it without a message loop of its own.
 * After Create and Show the caller has to call GiveTime again and again, since painting, message
 * handling and the report of a close happen there. The window procedure is static and knows no
 * screen, so it leaves its news in file-wide variables that GiveTime picks up. These have no lock,
 * so all splash screens belong on one thread.
 */
#include "webui/SplashScreen.h"

#include "foundation/Log.h"
#include "foundation/Random.h"
#include "platform/ui/Cursors.h"
#include "platform/ui/Drawing.h"
#include "platform/ui/Messages.h"
#include "platform/ui/Region.h"
#include "platform/ui/Window.h"
#include "webui/SystemText.h"
#include "webui/UiFiles.h"

#include <unistd.h>

#include <set>

namespace Gui
{

namespace
{
constexpr size_t kMaxClassNameLength = 256;

// Set by the splash window procedure when the window needs painting.
bool g_needsPaint = false;
// Splash windows that ended without SplashScreen::Destroy (the user closed them); their screens report it.
std::set<Ui::Hwnd> g_endedWindows;
// The window that SplashScreen::Destroy is taking down.
Ui::Hwnd g_destroying = 0;

std::string ErrorText()
{
    std::string text;
    return GetLastErrorText(text);
}
} // namespace

// Without a clock the system's milliseconds are used; passing one lets a caller control how
// GiveTime measures its budget.
SplashScreen::SplashScreen(SplashScreenHandler* handler, TarnUtil::MillisecondClock clock)
    : m_handler(handler), m_clock(clock ? clock : TarnUtil::GetTimeMilliseconds)
{
}

SplashScreen::~SplashScreen()
{
    // The window goes first, because its class still refers to the icon.
    Destroy();
    if (m_icon)
    {
        Ui::DestroyIcon(m_icon);
    }
}

bool SplashScreen::Create(int width, int height, int x, int y, const char* windowTitle, const char* iconFile,
                          const char* logoFile)
{
    // A second Create replaces the window. The icon is kept, so a different icon file has no
    // effect once one has loaded.
    Destroy();
    // Process id, time and a random number keep the class name from clashing with that of an
    // earlier or parallel splash screen.
    m_className = FormatString(
        "TarnKestrixSplashScreen_%llu_%lld_%lld", static_cast<unsigned long long>(getpid()),
        static_cast<long long>(TarnUtil::GetTimeSeconds()), static_cast<long long>(TarnUtil::Random64()));
    if (m_className.size() > kMaxClassNameLength)
    {
        m_className.resize(kMaxClassNameLength);
    }

    if (iconFile && *iconFile && !m_icon)
    {
        // The size is checked before the file is decoded; a file that fails the check ends in the
        // same error log as one that cannot be loaded.
        if (IsFileWithinSize(iconFile, kMaxIconFileBytes))
        {
            m_icon = Ui::LoadIconFromFile(iconFile, kIconSize, kIconSize);
        }
        if (m_icon)
        {
            TarnUtil::LogInfo(nullptr, "SplashScreen::Create - Loaded custom icon, filename=%s.", iconFile);
        }
        else
        {
            TarnUtil::LogError(nullptr,
                               "SplashScreen::Create - Failed to load custom icon, filename=%s, winError=%s.",
                               iconFile, ErrorText().c_str());
        }
    }

    Ui::WindowClass windowClass;
    windowClass.name = m_className;
    windowClass.proc = &SplashScreen::WindowProc;
    windowClass.icon = m_icon;
    windowClass.smallIcon = m_icon;
    windowClass.cursor = Ui::LoadCursor(Ui::IDC_ARROW);
    windowClass.background = Ui::Brush::Black();
    Ui::RegisterClass(windowClass); // a failure shows in the window's creation

    Ui::Rect rect{0, 0, width, height};
    Ui::AdjustWindowRect(rect, 0, false);
    const Ui::Region region =
        Ui::Region::RoundRect(0, 0, rect.Width(), rect.Height(), kCornerEllipse, kCornerEllipse);
    // A position of 0, 0 means centred: a 400 by 300 window on a 1920 by 1080 screen goes to 760,
    // 390.
    if (x == 0 && y == 0)
    {
        const Ui::Size screen = Ui::GetScreenSize();
        x = (screen.width - rect.Width()) / 2;
        y = (screen.height - rect.Height()) / 2;
    }
    const Ui::Hwnd hwnd = Ui::CreateWindowEx(0, m_className, windowTitle ? windowTitle : "", 0, x, y,
                                             rect.Width(), rect.Height(), 0, 0, nullptr);
    if (!hwnd)
    {
        TarnUtil::LogFatal(nullptr, "SplashScreen::Create - Failed to create the main window, winError=%s.",
                           ErrorText().c_str());
        return false;
    }
    // Made only once the window exists, so after a failed Create m_window is null and the other
    // methods do nothing.
    m_window = std::make_unique<Window>();
    m_window->hwnd = hwnd;
    m_window->width = rect.Width();
    m_window->height = rect.Height();

    Ui::SetWindowStyle(hwnd, 0);
    Ui::SetWindowRgn(hwnd, region, true);
    Ui::UpdateWindow(hwnd);

    if (logoFile && IsBitmapWithinSize(logoFile, kMaxLogoFileBytes, kMaxLogoDimension))
    {
        m_window->logo = Ui::LoadBitmapFile(logoFile);
    }
    // A missing logo is not a failure: the window stays, with just its black background.
    if (!m_window->logo)
    {
        TarnUtil::LogWarning(nullptr, "SplashScreen::Create - Failed to create the bitmap logo, winError=%s.",
                             ErrorText().c_str());
    }

    // Handles the messages that creation has queued, for at most 250 ms; it returns sooner when
    // the queue runs empty.
    GiveTime(250);
    return true;
}

void SplashScreen::Show()
{
    if (m_window && m_window->hwnd)
    {
        Ui::ShowWindow(m_window->hwnd, Ui::SW_SHOW);
    }
}

bool SplashScreen::IsVisible() const
{
    return m_window && m_window->hwnd && Ui::IsWindowVisible(m_window->hwnd);
}

void SplashScreen::GiveTime(int budgetMs)
{
    if (!m_window || !m_window->hwnd)
    {
        return;
    }
    // Painting comes before the messages, so a paint request handled below is drawn at the next
    // call. Without a logo the flag stays set.
    if (g_needsPaint && m_window->logo)
    {
        Paint();
        g_needsPaint = false;
    }
    // Copied because ReportClosed sets the stored handle to 0, while the lookups below still need
    // the old value.
    const Ui::Hwnd hwnd = m_window->hwnd;
    const int64_t start = m_clock();
    // Stops when the budget is spent, the queue is empty or the window has closed. A budget of 0
    // handles no message.
    while (m_window->hwnd && TarnUtil::ElapsedMilliseconds(start, m_clock()) < budgetMs)
    {
        if (g_endedWindows.erase(hwnd))
        {
            ReportClosed();
            break;
        }
        Ui::Message msg;
        if (!Ui::PeekMessage(msg, hwnd, 0, 0, Ui::PM_REMOVE))
        {
            break;
        }
        if (msg.message == Ui::WM_QUIT)
        {
            ReportClosed();
            break;
        }
        Ui::TranslateMessage(msg);
        Ui::DispatchMessage(msg);
    }
    // The window may also have been closed through another pump of the thread.
    if (m_window && m_window->hwnd && g_endedWindows.erase(hwnd))
    {
        ReportClosed();
    }
}

void SplashScreen::ReportClosed()
{
    TarnUtil::LogInfo(
        nullptr, "SplashScreen::GiveTime - Received windows quit notification, sending close notification.");
    // Cleared before the handler runs, so a close is reported once and the handler may itself call
    // Destroy.
    m_window->hwnd = 0;
    if (m_handler)
    {
        m_handler->OnSplashScreenClosed();
    }
}

void SplashScreen::Paint()
{
    if (!m_window || !m_window->hwnd || !m_window->logo)
    {
        return;
    }
    const Ui::Image& logo = *m_window->logo;
    // Half the leftover space goes to each side; a logo larger than the window gets negative
    // offsets and stays centred. Rows are width * 4 bytes apart, at four bytes a pixel.
    Ui::BlitPixels(m_window->hwnd, (m_window->width - logo.width) / 2, (m_window->height - logo.height) / 2,
                   logo.width, logo.height, logo.Bytes(), logo.width * 4);
}

void SplashScreen::Destroy()
{
    if (!m_window)
    {
        return;
    }
    if (m_window->hwnd && Ui::IsWindow(m_window->hwnd))
    {
        // WM_DESTROY arrives while DestroyWindow is still running. The mark tells the window
        // procedure that this end is intended and must not be reported as a close.
        g_destroying = m_window->hwnd;
        Ui::DestroyWindow(m_window->hwnd);
        g_destroying = 0;
    }
    // Removes a close that was never reported, so that a later window given the same handle is not
    // taken for closed.
    g_endedWindows.erase(m_window->hwnd);
    m_window.reset();
}

Ui::LResult SplashScreen::WindowProc(Ui::Hwnd hwnd, uint32_t message, Ui::WParam wParam, Ui::LParam lParam)
{
    switch (message)
    {
    case Ui::WM_DESTROY:
        // No quit message: the launcher's own window may still be running. A window that ends without
        // Destroy was closed by the user, which its screen reports at its next GiveTime.
        if (hwnd != g_destroying)
        {
            g_endedWindows.insert(hwnd);
        }
        return 0;
    case Ui::WM_PAINT:
    {
        // BeginPaint and EndPaint mark the window as painted; otherwise WM_PAINT would keep
        // coming. The logo itself is drawn by GiveTime.
        Ui::PaintStruct ps;
        Ui::BeginPaint(hwnd, ps);
        Ui::EndPaint(hwnd, ps);
        g_needsPaint = true;
        break;
    }
    default:
        break;
    }
    return Ui::DefWindowProc(hwnd, message, wParam, lParam);
}

} // namespace Gui
