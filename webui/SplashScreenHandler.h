#pragma once

namespace Gui
{

// Receives the splash screen's events, on the main thread inside SplashScreen::GiveTime.
class SplashScreenHandler
{
public:
    virtual void OnSplashScreenClosed() = 0;
    virtual ~SplashScreenHandler() = default;
};

} // namespace Gui
