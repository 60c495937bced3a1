#pragma once

// The launcher window, the splash screen and the progress dialog of webui behind the seams through which
// KestrixClient uses them.

#include "launcher/interfaces/ClientComponents.h"
#include "webui/KestrixEngine.h"
#include "webui/ProgressDialog.h"
#include "webui/SplashScreen.h"

#include <memory>

// The message counts of the window's pump.
class EngineRateTrackerAdapter : public RateTrackerInterface
{
public:
    explicit EngineRateTrackerAdapter(TarnGems::IRateTracker& tracker) : m_tracker(tracker) {}
    int64_t GetCountRate(int periodMs) const override { return m_tracker.GetCountRate(periodMs); }
    int64_t GetValueRate(int periodMs) const override { return m_tracker.GetValueRate(periodMs); }
    int64_t GetAverage() const override { return m_tracker.GetAverage(); }

private:
    TarnGems::IRateTracker& m_tracker;
};

class KestrixEngineAdapter : public KestrixEngineInterface
{
public:
    explicit KestrixEngineAdapter(TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds);

    bool IsInitialized() const override { return m_engine.IsInitialized(); }
    void GiveTime(int budgetMs) override { m_engine.GiveTime(budgetMs); }
    void ClearHandler() override { m_engine.SetHandler(nullptr); }
    void Shutdown() override { m_engine.Shutdown(); }
    const RateTrackerInterface* GetUiMessageRateTracker() const override { return &m_rate; }
    void DrawDiagnosticText(int x, int y, const char* text) override;

    void SetHandler(KestrixEngineHandler* handler) override { m_engine.SetHandler(handler); }
    bool Initialize(const char* gameCode, const char* iconFile, const char* title, int width, int height,
                    int x, int y) override
    {
        return m_engine.Initialize(gameCode, iconFile, title, width, height, x, y);
    }
    void GetViewportSize(int& width, int& height) const override { m_engine.GetViewportSize(width, height); }
    void SetViewportSize(int width, int height) override { m_engine.SetViewportSize(width, height); }
    void GetViewportPosition(int& x, int& y) const override { m_engine.GetViewportPosition(x, y); }
    void ShowViewport(bool show) override { m_engine.ShowViewport(show); }
    void MinimizeViewport() override { m_engine.MinimizeViewport(); }
    void MaximizeViewport() override { m_engine.MaximizeViewport(); }
    void SetViewportTitle(const char* title) override { m_engine.SetViewportTitle(title); }
    void SetViewportDragMode(int dragMode, int pixelHeight) override
    {
        m_engine.SetViewportDragMode(dragMode, pixelHeight);
    }
    void StartViewportDrag() override { m_engine.StartViewportDrag(); }
    void StopViewportDrag() override { m_engine.StopViewportDrag(); }
    void CloseViewport() override { m_engine.CloseViewport(); }
    bool SetDefaultCursor(const char* file) override;
    bool CreateViewHandleRetriever(std::unique_ptr<GraphicsDriver::ViewHandleRetriever>& out) const override
    {
        return m_engine.CreateViewHandleRetriever(out);
    }

    KestrixEngine& GetEngine() { return m_engine; }

private:
    KestrixEngine m_engine;
    EngineRateTrackerAdapter m_rate;
};

// The splash window; its close goes to the client's OnSplashScreenClosed until ClearHandler.
class SplashScreenAdapter : public SplashScreenInterface, public Gui::SplashScreenHandler
{
public:
    explicit SplashScreenAdapter(KestrixClient* client,
                                 TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds);

    // Creates the window; false when it could not be made.
    bool Create(const SplashSetup& setup);

    void GiveTime(int budgetMs) override { m_splash.GiveTime(budgetMs); }
    void ClearHandler() override { m_client = nullptr; }
    void Destroy() override { m_splash.Destroy(); }
    void Show() override { m_splash.Show(); }
    bool IsVisible() const override { return m_splash.IsVisible(); }

    void OnSplashScreenClosed() override;

    Gui::SplashScreen& GetSplashScreen() { return m_splash; }

private:
    KestrixClient* m_client;
    Gui::SplashScreen m_splash;
};

class ProgressDialogAdapter : public ProgressDialogInterface
{
public:
    bool Start(const char* title, const char* text, int total) override
    {
        return m_dialog.Start(title, text, total, false, false);
    }
    bool IsActive() const override { return m_dialog.IsActive(); }
    void SetProgress(int percent) override { m_dialog.SetProgress(percent); }
    void Stop() override { m_dialog.Stop(); }

    Gui::ProgressDialog& GetDialog() { return m_dialog; }

private:
    Gui::ProgressDialog m_dialog;
};
