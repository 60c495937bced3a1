#pragma once

#include "foundation/Log.h"
#include "foundation/StateMachineController.h"
#include "foundation/Version.h"
#include "launcher/client/ClientClock.h"
#include "launcher/interfaces/ClientComponents.h"
#include "launcher/interfaces/PatcherPlugin.h"
#include "launcher/updates/PatcherDllUpdater.h"
#include "webui/KestrixEngineHandler.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

// What the application object is built from: its component factory, its clock and what the process
// entry knows about the process.
struct ClientEnvironment
{
    ClientComponentFactory* factory = nullptr;
    ClientClock* clock = nullptr;
    // Full path of the program file, with '/' separators.
    std::string programPath;
    uint64_t processId = 0;
    // Polled before every frame; true once the user asked the process to stop (a signal).
    std::function<bool()> stopRequested;
};

// The key chords of the window.
enum class KeyChord
{
    None,
    Diagnostics,      // Control with the key left of 1: the diagnostics page
    CloseWindow,      // Alt+F4
    ToggleStatistics, // F4
};
KeyChord ClassifyKeyChord(const WebEngine::WebKeyboardEvent& event, bool controlDown);

// Whether a page may name this game folder: a plain name, so that its location file stays in its folder.
bool IsValidGameFolderName(const std::string& name);

// downloaded / totalToDownload in whole percent; 0 for a total of 0.
int InstallProgressPercent(int downloaded, int totalToDownload);

// The hang time-out in milliseconds for a configured number of seconds: limited to the largest int, and 0
// (no hang check) for 0 seconds or less.
int LoopMonitorTimeoutMs(int timeoutSeconds);

// The absolute form of a path against the current working folder; the path itself when it has none
// (empty, or not UTF-8).
std::string FullPath(const std::string& path);

// The launcher's one application object: it creates, pumps and destroys every component on the main
// thread, and receives their reports.
class KestrixClient : public TarnUtil::LogHandler,
                      public KestrixEngineHandler,
                      public PatcherBrowserHandler,
                      public PatcherHandler,
                      public QlUtils::StateMachineController<KestrixClient>,
                      public QlUtils::PatcherDllUpdaterHandler
{
public:
    static constexpr const char* kApplicationGuid = "{805ACF13-47BC-4cc3-878F-771D53BD2C59}";
    static constexpr const char* kShellName = "Quillon Shell";
    static constexpr const char* kProductName = "Quillon";
    static constexpr const char* kProgramFileName = "Quillon.exe";
    static constexpr const char* kBuildTime = "Jan 10 2013 15:14:06";
    static constexpr const char* kVersion = "5.2.5.22";

    static constexpr int kDefaultFramePeriodMs = 16;
    static constexpr int kMinimumSleepMs = 5;
    static constexpr int kSlowFrameThresholdMs = 1000;
    // Budgets of the teardown; together they stay well inside the process-kill timer of the program entry.
    static constexpr int kLoggingFlushBudgetMs = 500;
    static constexpr int kTelemetryShutdownBudgetMs = 1500;
    // The main page is loaded again after this many seconds without an answer, and given up after the
    // longer time.
    static constexpr int kMainPageRetrySeconds = 21;
    static constexpr int kMainPageGiveUpSeconds = 33;
    static constexpr int kRecoveryFailedGraceSeconds = 5;
    // Where the lines before the configuration is read are written.
    static constexpr const char* kStartupLogDirectory = "./Quillon.libs/Logs/StartupLogs";

    // Fatal error codes.
    static constexpr int kFatalBrowserPatcher = 1;
    static constexpr int kFatalMainViewCrashed = 3;
    static constexpr int kFatalMainPageFailed = 4;
    static constexpr int kFatalRecoveryPageFailed = 5;

    // The process-wide instance, created from env on first use.
    static KestrixClient* GetInstance(const ClientEnvironment& env);
    // The instance when one exists, else none.
    static KestrixClient* GetInstance();
    static void DestroyInstance();

    explicit KestrixClient(const ClientEnvironment& env);
    ~KestrixClient() override;

    KestrixClient(const KestrixClient&) = delete;
    KestrixClient& operator=(const KestrixClient&) = delete;

    // Start-up, in its fixed order; every step logs its own failure and the sequence goes on.
    bool Initialize(const char* commandLine);
    // Registers and starts the state machine, then runs frames until a requested shutdown has waited out
    // its grace seconds.
    void Run();
    // One frame.
    void GiveTime();
    void Shutdown();

    void RequestShutdown(const char* reason, int graceSeconds);
    void CancelShutdown();
    bool IsShutdownRequested() const { return m_shutdownRequested; }
    int GetShutdownGraceSeconds() const { return m_shutdownGraceSeconds; }
    // Routes a fatal error: the recovery page, or a shutdown when the recovery page itself failed.
    void OnFatalError(int code);
    int GetFatalErrorCode() const { return m_fatalErrorCode; }

    // Creates the one web core from the browser engine library in the configured folder.
    bool InitializeWebCore();
    // The user agent the pages see.
    std::string BuildUserAgent() const;

    // The frame period for [Settings] TargetFrameRate: 1000 / rate ms, the default period for a rate below 1.
    static int FramePeriodForRate(int targetFrameRate);
    void SetFramePeriod(int periodMs);
    int GetFramePeriod() const { return m_framePeriodMs; }

    void LogProfilerSnapshot(bool reset);
    void UpdateStatistics(int64_t seconds);
    void DisplayStatistics();
    bool IsActiveView(const char* viewName) const;

    const std::string& GetUserId() const { return m_userId; }
    const std::string& GetSystemFingerprint() const { return m_systemFingerprint; }
    uint64_t GetSessionId() const { return m_sessionId; }
    int GetLaunchCount() const { return m_launchCount; }
    // Milliseconds since the object was constructed, limited to 2147483647.
    int GetElapsedMs() const;

    // TarnUtil::LogHandler: every log line of the process, on whichever thread logs.
    void OnLog(int level, const char* channel, const char* format, va_list args) override;

    // KestrixEngineHandler: the window's events.
    void OnEngineInitializeComplete(bool ok) override;
    void OnViewportPaint() override;
    void OnViewportActivate(bool active) override;
    void OnViewportVisible(bool visible) override;
    void OnViewportResize(int width, int height) override;
    void OnViewportClosing() override;
    void OnViewportClosed() override;
    void OnViewportFocus(bool focused) override;
    void OnKeyboardEvent(const WebEngine::WebKeyboardEvent& event) override;
    void OnViewportMouseButton(int button, bool down) override;
    void OnViewportMouseMove(int x, int y) override;
    void OnViewportMouseWheel(int delta) override;

    // The views' reports (result 0 success, 1 client error, 2 server error).
    void OnLoadViewSite(KestrixViewInterface& view, const char* url, int result);
    void OnViewTitleChanged(KestrixViewInterface& view, const char* title);
    void OnViewResizeComplete(KestrixViewInterface& view, int width, int height);
    void OnViewCrash(KestrixViewInterface& view, const char* crashSite);
    // The splash window was closed by the user.
    void OnSplashScreenClosed();
    // One call of page script, before the command manager processes it.
    void OnCommand(const char* objectName, const char* methodName, int argumentCount);

    // Services of the page's script objects.
    void SetWebSessionId(const char* webSessionId);
    void ClearCookies();
    void ClearCache();
    const char* GetLauncherVersion() const { return kVersion; }
    const char* GetLauncherBuildTime() const { return kBuildTime; }
    std::string GetViewErrorText(const char* viewName) const;
    void OnViewReady();
    void SetGameInstallDirectory(const char* path);
    // A telemetry event, when the telemetry client exists.
    void SendEvent(int eventId, const std::vector<TelemetryValue>& args = {});
    bool GetSwitchSetting(const char* section, const char* key) const { return GetSwitch(section, key); }
    std::string GetTextSetting(const char* section, const char* key) const { return GetText(section, key); }
    // The command line the launcher was started with, without the program path.
    const std::string& GetCommandLine() const { return m_commandLine; }
    // The merged configuration in command-line form, secrets hidden; empty without a configuration.
    std::string GetConfigCommandLineForm() const
    {
        return m_config ? m_config->GetCommandLineForm() : std::string();
    }
    // The window, for the window script object; none when absent.
    KestrixEngineInterface* GetKestrixEngine() { return m_kestrixEngine.get(); }
    // How the launcher's HTTP client was tuned (the patcher updater's client starts from it).
    const HttpManagerSetup& GetHttpSetup() const { return m_httpSetup; }
    // The text of the user's language for an English text.
    std::string Localize(const char* englishText) const;

    // The update states' reports: an answer of the HTTP client (data none without a body), the launcher
    // version file's answer, and the updater program's handling of a request (result 0: received).
    void OnGetResult(const char* url, int requestId, const unsigned char* data, int length, int responseCode);
    void OnSelfVersionResult(const char* url, const unsigned char* data, int length, int responseCode);
    void OnUpdaterRequestSent(int trackingId);
    void OnUpdaterRequestComplete(int trackingId, int result);
    // The launcher's own command line with every update switched off, for the restart after a self update.
    std::string BuildRestartCommandLine() const;

    // QlUtils::PatcherDllUpdaterHandler
    void OnTransitionState(QlUtils::PatcherDllUpdater* updater, const char* oldState, const char* newState,
                           int millisecondsInOld) override;
    void OnStateEvent(QlUtils::PatcherDllUpdater* updater, const char* stateName, const char* phase,
                      const char* stage) override;
    void OnCheckStarted(QlUtils::PatcherDllUpdater* updater, const QlUtils::Version& currentVersion) override;
    void OnVersionFileResult(QlUtils::PatcherDllUpdater* updater, bool gotData, int responseCode,
                             int dataLength, const QlUtils::Version& latestVersion,
                             int milliseconds) override;
    void OnDownloadStarted(QlUtils::PatcherDllUpdater* updater,
                           const QlUtils::Version& latestVersion) override;
    void OnDownloadResult(QlUtils::PatcherDllUpdater* updater, bool signatureValid, int responseCode,
                          int dataLength, const QlUtils::Version& latestVersion, int milliseconds) override;
    void OnPatcherDllUpdateComplete(QlUtils::PatcherDllUpdater* updater, int result,
                                    const QlUtils::Version& currentVersion,
                                    const QlUtils::Version& latestVersion, int milliseconds) override;

    // The patcher plug-in's objects, created from the library by its search; true when the object exists.
    bool InitializeBrowserPatcher();
    bool InitializeNativePatcher();
    PatcherBrowser* GetPatcherBrowser() const { return m_patcherBrowser; }
    // The plug-in's version number as text: the loaded library's, or with allowFile and none loaded, that
    // of the plug-in file in the configured folder; "0" when unknown.
    std::string GetPatcherVersion(bool allowFile) const;
    // [Legacy] LegacyPatcherJavascriptObjectName, or "external" when that is empty.
    std::string GetPatcherJavascriptObjectName() const;

    // View operations of the screen states.
    bool OnInitializeComplete(int width, int height);
    void CreateLoadingScreen(int width, int height);
    void LoadUrl(KestrixViewInterface* view, const char* url);
    void ShowView(KestrixViewInterface* view);
    bool DisplayBasicSplashScreen(int width, int height);
    void GetConnectErrorText(std::string& message, std::string& code) const;

    // PatcherBrowserHandler and PatcherHandler.
    bool ExecuteJavascript(const char* script) override;
    void OnInstallProgress(int reserved, int downloaded, int totalToDownload) override;
    void OnInstallComplete(int reserved, bool success, int errorCode, int totalDownloadSize) override;

    // The steps of the application states.
    void StateExecuteStarting();
    void StateEnterInstallingAppUpdaterUpdates();
    void StateExecuteInstallingAppUpdaterUpdates();
    void StateExitInstallingAppUpdaterUpdates();
    void StateEnterCheckingForSelfUpdates();
    void StateExecuteCheckingForSelfUpdates();
    void StateEnterInstallingSelfUpdates();
    void StateExecuteInstallingSelfUpdates();
    void StateExitInstallingSelfUpdates();
    void StateEnterSelfPatch();
    void StateExecuteSelfPatch();
    void StateEnterUpdatingPatcher();
    void StateExecuteUpdatingPatcher();
    void StateExitUpdatingPatcher();
    void StateExecuteUpdatesCompleted();
    void StateEnterInitializingEngine();
    void StateExecuteInitializingEngine();
    void StateExitInitializingEngine();
    void StateEnterLoadingMainScreen();
    void StateExecuteLoadingMainScreen();
    void StateEnterDisplayingMainScreen();
    void StateExecuteDisplayingMainScreen();
    void StateEnterDisplayingRecoveryScreen();
    void StateExecuteDisplayingRecoveryScreen();

protected:
    // The state machine's notifications.
    void OnStateEvent(const char* stateName, int phase, int stage) override;
    void TransitionState(const char* oldState, const char* newState, int millisecondsInOld) override;
    void OnStateMachineFinished() override;

private:
    friend struct KestrixClientProbe;

    // Moves the state machine to the named state at the next frame.
    void MoveTo(const char* stateName);
    bool IsCurrentState(const char* stateName) const;
    std::string CurrentStateName() const;
    bool IsWindowInitialized() const { return m_kestrixEngine && m_kestrixEngine->IsInitialized(); }
    std::unique_ptr<KestrixViewInterface> MakeView(const char* name, int width, int height, bool fileOutput);
    // Shows the update progress window unless it is up already; logs failureText when it cannot.
    void StartUpdateProgressDialog(const char* failureText);
    // The updater program's default path, for telemetry.
    static std::string DefaultUpdaterProgramPath();

    // One install that the native patcher accepted. The plug-in's reports carry no install of their own:
    // each install reports progress, then completes once, and the reports belong to the oldest install
    // that has not completed yet.
    enum class NativeInstallKind
    {
        SelfPatch,
        ApplicationUpdates,
    };
    struct NativeInstall
    {
        NativeInstallKind kind;
        // The state whose install it is; its reports count only while that state is current.
        const char* state;
        int64_t startMs;
    };
    void AddNativeInstall(NativeInstallKind kind, const char* state);

    // Start-up steps.
    void InitializePreConfigLogging();
    void InitializePostConfigLogging();
    void LoadKestrixUserAttributes();
    void SaveKestrixUserAttributes();
    void SetWorkingDirectory(const std::string& programPath);
    void InitializeInfiniteLoopMonitor();
    void InitializeCrashReporter();
    void InitializeHttpManager();
    void InitializeApplicationUpdaterApi();
    void RegisterApplication();

    std::string GetText(const char* section, const char* key) const;
    int GetNumber(const char* section, const char* key) const;
    bool GetSwitch(const char* section, const char* key) const;
    bool IsProfiling() const { return m_profilingOn && m_profiler; }
    void DestroyView(std::unique_ptr<KestrixViewInterface>& view);
    // Each logs its step and lets go of the object, its handler cleared first; nothing when it is gone.
    void DestroyHttpManager();
    void DestroyUpdaterApi();
    void DestroyNativePatcher();
    void DestroyBasicSplashScreen();

    static KestrixClient* s_instance;
    // The clock that times the states: the one of the latest client.
    static ClientClock* s_stateClock;
    static int64_t StateClockMs();

    ClientComponentFactory& m_factory;
    ClientClock& m_clock;
    std::string m_programPath;
    uint64_t m_processId;
    std::function<bool()> m_stopRequested;

    std::unique_ptr<ConfigInterface> m_config;
    std::unique_ptr<StartupServicesInterface> m_startupServices;
    int m_windowPositionX = 0;
    int m_windowPositionY = 0;
    std::unique_ptr<HttpManagerInterface> m_httpManager;
    HttpManagerSetup m_httpSetup;
    // Whether the updater interface reported itself initialized.
    bool m_updaterApiInitialized = false;
    std::unique_ptr<UpdaterApiInterface> m_updaterApi;
    int m_selfUpdateTrackingId = 0;
    int64_t m_updaterInstallStart = 0;
    int64_t m_versionRequestTime = 0;
    QlUtils::Version m_latestVersion;
    std::unique_ptr<TelemetryInterface> m_externalLoggingApiWrapper;
    std::unique_ptr<KestrixEngineInterface> m_kestrixEngine;
    std::unique_ptr<KestrixViewInterface> m_loadingScreenView;
    std::unique_ptr<KestrixViewInterface> m_mainView;
    std::unique_ptr<KestrixViewInterface> m_recoveryView;
    KestrixViewInterface* m_activeView = nullptr;
    std::unique_ptr<SplashScreenInterface> m_basicSplashScreen;
    std::unique_ptr<CommandManagerInterface> m_commandManager;
    std::unique_ptr<WebEngineLibraryInterface> m_webEngineLibrary;
    std::unique_ptr<WebCoreInterface> m_webCore;
    std::unique_ptr<ProgressDialogInterface> m_progressDialog;
    std::unique_ptr<PatcherBrowserProcessorInterface> m_patcherBrowserProcessor;
    std::unique_ptr<PatcherLibraryInterface> m_patcherFactory;
    PatcherBrowser* m_patcherBrowser = nullptr;
    Patcher* m_patcherNative = nullptr;
    std::unique_ptr<PatcherUpdaterInterface> m_patcherUpdater;
    int64_t m_constructionTimeMs = 0;
    int64_t m_pageLoadStartMs = 0;
    int64_t m_frameStartSeconds = 0;
    int64_t m_frameStartMs = 0;
    std::unique_ptr<ProfilerInterface> m_profiler;
    int64_t m_lastProfilerLogMs = 0;
    std::string m_profilerLogChannel;
    int64_t m_lastStatisticsMs = 0;
    int64_t m_lastOnScreenStatisticsMs = 0;
    int m_configuredFramePeriodMs = kDefaultFramePeriodMs;
    int m_framePeriodMs = kDefaultFramePeriodMs;
    int m_minimumSleepMs = kMinimumSleepMs;
    int m_slowFrameThresholdMs = kSlowFrameThresholdMs;
    int m_frameCounter = 0;
    int64_t m_statisticsStartMs = 0;
    std::unique_ptr<SystemResourceTrackerInterface> m_systemResourceTracker;
    std::unique_ptr<LoggingServiceInterface> m_loggingApi;
    std::unique_ptr<CrashReporterInterface> m_crashReporter;
    std::unique_ptr<InfiniteLoopMonitorInterface> m_pInfiniteLoopMonitorThread;
    std::string m_userId;
    std::string m_systemFingerprint;
    uint64_t m_sessionId = 0;
    int m_launchCount = 0;
    std::unique_ptr<GameReadyEventInterface> m_gameReadyEvent;
    // Monotonic milliseconds; 0 until the main page is first loaded.
    int64_t m_lastMainPageTry = 0;
    int64_t m_mainPageLoadStart = 0;
    int64_t m_selfPatchStart = 0;
    // The native patcher's installs that have not completed, oldest first.
    std::deque<NativeInstall> m_nativeInstalls;
    int m_shutdownGraceSeconds = 0;
    // Monotonic milliseconds of the last shutdown request.
    int64_t m_shutdownRequestMs = 0;
    int m_fatalErrorCode = 0;
    bool m_statisticsOverlayOn = false;
    bool m_profilingOn = false;
    bool m_shutdownRequested = false;
    bool m_repaintRequested = false;
    bool m_selfUpdateNeeded = false;
    // A transition was carried out in the current frame.
    bool m_stateMoved = false;
    std::string m_commandLine;
    // The start-up log folder, made absolute when the start-up logging began.
    std::string m_startupLogDirectory;
    // Highest level of the lines forwarded to the logging servers.
    int m_remoteLogLevel = 3;
    // Stopped by Shutdown; declared last, so it is the first member released.
    std::unique_ptr<StateMachineInterface> m_stateMachine;
};
