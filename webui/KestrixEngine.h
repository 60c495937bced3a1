#pragma once

#include "foundation/Clock.h"
#include "foundation/RateTracker.h"
#include "platform/ui/Types.h"
#include "webui/GraphicsDriver.h"
#include "webui/KestrixEngineHandler.h"

#include <memory>
#include <string>

class KestrixEngine;

// The record of the launcher's one window, kept process-wide while the window exists so that the window
// procedure finds its engine.
struct KestrixEngineWindow
{
    enum State
    {
        StateNone = 0,
        StateCreated = 1,
        StateRunning = 2,
        StateQuitReceived = 3,
    };

    KestrixEngine* engine = nullptr;
    Ui::Hwnd hwnd = 0;
    Ui::HIcon icon = 0;
    std::string className;
    int state = StateNone;
    int dragOriginX = 0;
    int dragOriginY = 0;
    int wheelStep = 40;
    int dragMode = 0; // 0 off, 1 drag by the top strip
    int dragHeight = 0;
    bool needsPaint = false;
    bool dragging = false;
};

// The launcher's borderless, round-cornered top-level window: its class, its message pump within a time
// budget, dragging by a strip at its top, and its events reported to a KestrixEngineHandler. Main thread
// only; one window per process.
class KestrixEngine
{
public:
    static constexpr const char* kLogChannel = "#KestrixEngine.log";
    static constexpr int kCornerEllipse = 12;
    static constexpr int kIconSize = 64;
    static constexpr int kRateWindowMs = 5000;

    // clock: milliseconds for the pump budget and the message rate.
    explicit KestrixEngine(KestrixEngineHandler* handler = nullptr,
                           TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds);
    ~KestrixEngine();
    KestrixEngine(const KestrixEngine&) = delete;
    KestrixEngine& operator=(const KestrixEngine&) = delete;

    void SetHandler(KestrixEngineHandler* handler) { m_handler = handler; }
    KestrixEngineHandler* GetHandler() const { return m_handler; }

    // Registers the class and creates the window, not shown. x and y both 0 centre it on the screen. The
    // game code is not used.
    bool Initialize(const char* gameCode, const char* iconFile, const char* title, int width, int height,
                    int x, int y);
    // Pumps the thread's messages while fewer than budgetMs have passed, then reports start-up, paint and
    // close to the handler.
    void GiveTime(int budgetMs);
    void Shutdown();

    void SetViewportSize(int width, int height);
    void GetViewportSize(int& width, int& height) const;
    // Always 0, 0: the window opens centred at the next start.
    void GetViewportPosition(int& x, int& y) const;
    void SetViewportTitle(const char* title);
    void ShowViewport(bool show);
    void MinimizeViewport();
    void MaximizeViewport();
    void CloseViewport();
    void SetViewportDragMode(int dragMode, int pixelHeight);
    void StartViewportDrag();
    void StopViewportDrag();
    // With a window, a retriever holding its handle.
    bool CreateViewHandleRetriever(std::unique_ptr<GraphicsDriver::ViewHandleRetriever>& out) const;
    __attribute__((format(printf, 4, 5))) void DrawDiagnosticTextOnViewport(int x, int y, const char* format,
                                                                            ...);

    bool IsInitialized() const { return m_initialized; }
    TarnGems::IRateTracker& GetMessageRateTracker() { return m_messageRate; }
    // The window record while it exists (none before Initialize and after Shutdown).
    const KestrixEngineWindow* GetWindow() const;
    Ui::Hwnd GetWindowHandle() const;

    static Ui::LResult WindowProc(Ui::Hwnd hwnd, uint32_t message, Ui::WParam wParam, Ui::LParam lParam);

private:
    void BeginDrag(KestrixEngineWindow& window);
    void EndDrag(KestrixEngineWindow& window);
    void ReleaseWindow();

    KestrixEngineHandler* m_handler;
    TarnUtil::MillisecondClock m_clock;
    TarnGems::TRateTracker<128> m_messageRate;
    bool m_initialized = false;
};
