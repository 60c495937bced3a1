#pragma once

#include "foundation/Clock.h"
#include "platform/ui/Image.h"
#include "platform/ui/Types.h"
#include "webui/SplashScreenHandler.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Gui
{

// A borderless, round-cornered window that shows a bitmap logo, centred on black, while no web page can be
// shown. Main thread only.
class SplashScreen
{
public:
    static constexpr int kCornerEllipse = 12;
    static constexpr int kIconSize = 64;

    // clock: milliseconds for the pump budget.
    explicit SplashScreen(SplashScreenHandler* handler = nullptr,
                          TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds);
    ~SplashScreen();
    SplashScreen(const SplashScreen&) = delete;
    SplashScreen& operator=(const SplashScreen&) = delete;

    void SetHandler(SplashScreenHandler* handler) { m_handler = handler; }

    // Creates the window (not shown; x and y both 0 centre it) and loads the logo; a logo that cannot be
    // loaded leaves the window black. False when the window cannot be made.
    bool Create(int width, int height, int x, int y, const char* windowTitle, const char* iconFile,
                const char* logoFile);
    void Show();
    bool IsVisible() const;
    // Paints when asked to, then handles the splash window's messages while fewer than budgetMs have passed.
    // A quit message, or the window's end by the user, is reported once as OnSplashScreenClosed.
    void GiveTime(int budgetMs);
    void Paint();
    // Destroys the window and the logo; the class stays registered.
    void Destroy();

    Ui::Hwnd GetWindowHandle() const { return m_window ? m_window->hwnd : 0; }
    const std::string& GetClassName() const { return m_className; }
    bool HasLogo() const { return m_window && m_window->logo.has_value(); }

    static Ui::LResult WindowProc(Ui::Hwnd hwnd, uint32_t message, Ui::WParam wParam, Ui::LParam lParam);

private:
    struct Window
    {
        Ui::Hwnd hwnd = 0;
        std::optional<Ui::Image> logo;
        int width = 0;
        int height = 0;
    };

    void ReportClosed();

    SplashScreenHandler* m_handler;
    TarnUtil::MillisecondClock m_clock;
    std::unique_ptr<Window> m_window;
    std::string m_className;
    Ui::HIcon m_icon = 0;
};

} // namespace Gui
