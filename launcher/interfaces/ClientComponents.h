#pragma once

// The operations that KestrixClient calls on each component it owns, as one small interface per component,
// and the factory through which it creates them. Every factory operation may answer none: that component
// is then absent, the steps that need it log that and go on, and the frame skips it.

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KestrixClient;
class KestrixEngineHandler;
class Patcher;
class PatcherBrowser;

namespace ApplicationUpdater
{
class ApplicationUpdaterApiHandler;
}
namespace QlUtils
{
class PatcherDllUpdaterHandler;
}
namespace GraphicsDriver
{
class ViewHandleRetriever;
}
namespace WebEngine
{
class WebCore;
class WebCoreConfig;
struct WebKeyboardEvent;
} // namespace WebEngine

// A step of an application state: a member of KestrixClient, or none.
using KestrixStateStep = void (KestrixClient::*)();

// One argument of a telemetry event, with the type its text form depends on.
struct TelemetryValue
{
    enum class Kind
    {
        Text,
        Int32,
        UInt32,
        Int64,
        UInt64,
        Bool
    };

    TelemetryValue(const char* text) : kind(Kind::Text), text(text ? text : "") {}
    TelemetryValue(const std::string& text) : kind(Kind::Text), text(text) {}
    TelemetryValue(int32_t value) : kind(Kind::Int32), number(value) {}
    TelemetryValue(uint32_t value) : kind(Kind::UInt32), number(value) {}
    TelemetryValue(int64_t value) : kind(Kind::Int64), number(value) {}
    TelemetryValue(uint64_t value) : kind(Kind::UInt64), unsignedNumber(value) {}
    TelemetryValue(bool value) : kind(Kind::Bool), number(value ? 1 : 0) {}

    Kind kind;
    std::string text;
    int64_t number = 0;
    uint64_t unsignedNumber = 0;
};

// The merged configuration (command line and ini files). Settings are named by section and key; the
// global section is "".
class ConfigInterface
{
public:
    virtual ~ConfigInterface() = default;
    virtual void LoadConfiguration(const char* commandLine) = 0;
    virtual void DumpConfigValues() = 0;
    virtual std::string GetText(const char* section, const char* key) const = 0;
    virtual int GetNumber(const char* section, const char* key) const = 0;
    virtual bool GetSwitch(const char* section, const char* key) const = 0;
    // Writes the window position into the user ini file; false when it was not written.
    virtual bool SaveWindowPosition(int /*x*/, int /*y*/) { return false; }
    // Changes a loaded switch for the rest of the run (nothing is written); false for an unknown switch.
    virtual bool SetSwitch(const char* /*section*/, const char* /*key*/, bool /*value*/) { return false; }
    // The merged configuration in command-line form, secret values hidden (for the session record).
    virtual std::string GetCommandLineForm() const { return std::string(); }
};

// Where a logging service writes: one file per channel in the log folder.
struct LoggingServiceSetup
{
    std::string logDirectory;
    std::string failureDirectory;
    int fileLevel = 4;
    std::string defaultLogFile;
};

// The local logging service.
class LoggingServiceInterface
{
public:
    virtual ~LoggingServiceInterface() = default;
    // channel arrives without its leading '#'.
    virtual void Log(int level, const char* channel, const char* format, va_list args) = 0;
    virtual void GiveTime(int budgetMs) = 0;
    // Writes what is queued, for at most maxMs.
    virtual void Flush(int maxMs) = 0;
};

// The telemetry client: the connection to the logging servers and the telemetry rows.
class TelemetryInterface
{
public:
    virtual ~TelemetryInterface() = default;
    virtual void Initialize(const char* addressList, bool compression) = 0;
    virtual void GiveTime() = 0;
    virtual bool IsConnected() const = 0;
    // channel arrives without its leading '#'.
    virtual void LogLine(int level, const char* channel, const char* text) = 0;
    virtual void LogEvent(int eventId, const std::vector<TelemetryValue>& args) = 0;
    virtual void LogSession() = 0;
    // The web session record of the page's session id.
    virtual void LogWebSession(const char* /*webSessionId*/) {}
    // Flushes and disconnects, returning within budgetMs on the monotonic clock.
    virtual void Shutdown(int budgetMs) = 0;
};

// The performance profiler; samples nest.
class ProfilerInterface
{
public:
    virtual ~ProfilerInterface() = default;
    // Enables the profiler and installs it as the process's profiler.
    virtual void Enable() = 0;
    virtual void BeginSample(const char* name) = 0;
    virtual void EndSample() = 0;
    // Text of a snapshot of every sample.
    virtual std::string SnapshotText() = 0;
    virtual void Reset() = 0;
};

struct ResourceUsage
{
    int processCpuPercent = 0;
    int systemCpuPercent = 0;
    int systemMemoryCommittedPercent = 0;
    int systemMemoryLoadPercent = 0;
};

struct ResourceSnapshot
{
    int64_t processMemoryBytes = 0;
    int64_t physicalMemoryTotalBytes = 0;
    int64_t physicalMemoryAvailableBytes = 0;
};

// Samples CPU and memory use over its period.
class SystemResourceTrackerInterface
{
public:
    virtual ~SystemResourceTrackerInterface() = default;
    virtual void GiveTime() = 0;
    virtual ResourceUsage GetUsage() const = 0;
    virtual ResourceSnapshot TakeSnapshot() const = 0;
};

// Counts samples and their values over time.
class RateTrackerInterface
{
public:
    virtual ~RateTrackerInterface() = default;
    virtual int64_t GetCountRate(int periodMs) const = 0;
    virtual int64_t GetValueRate(int periodMs) const = 0;
    virtual int64_t GetAverage() const = 0;
};

// The hang watchdog thread.
class InfiniteLoopMonitorInterface
{
public:
    virtual ~InfiniteLoopMonitorInterface() = default;
    virtual void Start() = 0;
    virtual void SetHeartbeat() = 0;
    virtual void RequestStop() = 0;
    virtual void WaitForStop(int maxMs) = 0;
};

struct CrashReporterSetup
{
    std::string name;
    std::string address;
    std::string version;
    bool fullMemoryDump = false;
    bool continueAfterCrash = false;
    std::string uploaderPath;
};

// The crash-report client; its handler is the client that created it.
class CrashReporterInterface
{
public:
    virtual ~CrashReporterInterface() = default;
    virtual bool Initialize(const CrashReporterSetup& setup) = 0;
};

// How the launcher's HTTP client is tuned.
struct HttpManagerSetup
{
    int tcpReceiveBufferBytes = 0x40000;
    int tcpSendBufferBytes = 0x8000;
    int requestsInFlightPerConnection = 1;
    int requestsPerConnection = 4;
    int idleTimeoutMs = 15000;
    int stallTimeoutMs = 15000;
    int connectionsPerHost = 2;
    int unconnectedConnectionPenalty = 0x10000;
    std::string userAgent;
};

// The HTTP client; its handler is the client that created it until ClearHandler.
class HttpManagerInterface
{
public:
    virtual ~HttpManagerInterface() = default;
    virtual void GiveTime() = 0;
    virtual void ClearHandler() = 0;
    // Queues a GET of url; its answer reaches KestrixClient::OnGetResult from a later GiveTime (from inside
    // this call for "file://" addresses).
    virtual void Get(const char* /*url*/, int /*requestId*/, int /*expectedSize*/) {}
};

// The interface to the separate updater program (ApplicationUpdater::ApplicationUpdaterApi, whose header
// says what each operation does). Its reports go to the handler given by SetHandler.
class UpdaterApiInterface
{
public:
    virtual ~UpdaterApiInterface() = default;
    virtual bool Initialize(const char* applicationGuid, const char* locale, const char* updaterFolder,
                            bool flag) = 0;
    virtual void GiveTime() = 0;
    virtual void ClearHandler() = 0;
    virtual void SetHandler(ApplicationUpdater::ApplicationUpdaterApiHandler* /*handler*/) {}
    virtual bool IsReady() { return false; }
    virtual bool TryLockRun() { return false; }
    virtual void ReleaseRunLock() {}
    // The tracking id, 0 on failure.
    virtual int RequestApplicationUpdate(const char* /*appName*/, const char* /*updateAppGuid*/,
                                         const char* /*environment*/, const char* /*currentVersion*/,
                                         const char* /*targetVersion*/, const char* /*server*/,
                                         const char* /*sessionId*/, const char* /*userId*/,
                                         const char* /*systemFingerprint*/, bool /*restart*/,
                                         const char* /*restartCommandLine*/, bool /*enablePatcherUpdates*/,
                                         const char* /*digestUrl*/, const char* /*installFolder*/,
                                         const char* /*updaterCommandLineBase*/)
    {
        return 0;
    }
    virtual bool IsRequestPending(int /*trackingId*/) const { return false; }
};

// Where the patcher plug-in library is looked for: [Updates] PatcherDllFolder and PatcherDllFilename, and
// the folder registered for the plug-in's browser class (empty when none is registered).
struct PatcherLibrarySearch
{
    std::string configuredFolder;
    std::string fileName;
    std::string registeredFolder;
};

// The loaded patcher plug-in library and the objects it made.
class PatcherLibraryInterface
{
public:
    virtual ~PatcherLibraryInterface() = default;
    // Calls the library's SetLogHandler with none when it exports one.
    virtual void ClearLogHandler() = 0;
    virtual void DestroyPatcherBrowser(PatcherBrowser* object) = 0;
    virtual void DestroyPatcher(Patcher* object) = 0;
    virtual void Unload() = 0;
    // Creates an object from the loaded library or, failing that, from the library found by the search;
    // none when no library gives one. pathUsed receives the path of the library that gave it.
    virtual PatcherBrowser* CreatePatcherBrowserBySearch(const PatcherLibrarySearch&,
                                                         std::string& /*pathUsed*/)
    {
        return nullptr;
    }
    virtual Patcher* CreatePatcherBySearch(const PatcherLibrarySearch&, std::string& /*pathUsed*/)
    {
        return nullptr;
    }
    // The loaded library's own version number; 0 when none is loaded or it has no version export.
    virtual int GetDllVersion() const { return 0; }
};

// Keeps the plug-in library file current.
class PatcherUpdaterInterface
{
public:
    virtual ~PatcherUpdaterInterface() = default;
    virtual bool IsRunning() const = 0;
    virtual void GiveTime() = 0;
    // Its reports go to handler (none: dropped).
    virtual void SetHandler(QlUtils::PatcherDllUpdaterHandler* /*handler*/) {}
    virtual void Start(const char* /*displayText*/, const char* /*pluginPath*/, const char* /*versionUrl*/,
                       const char* /*downloadUrl*/)
    {
    }
    // Drops its HTTP client, its update lock and its progress window.
    virtual void Release() {}
};

// The launcher window.
class KestrixEngineInterface
{
public:
    virtual ~KestrixEngineInterface() = default;
    virtual bool IsInitialized() const = 0;
    virtual void GiveTime(int budgetMs) = 0;
    virtual void ClearHandler() = 0;
    virtual void Shutdown() = 0;
    virtual const RateTrackerInterface* GetUiMessageRateTracker() const = 0;
    virtual void DrawDiagnosticText(int x, int y, const char* text) = 0;

    // The window's events go to handler (none: dropped).
    virtual void SetHandler(KestrixEngineHandler* /*handler*/) {}
    // Creates the window, not shown; x and y both 0 centre it.
    virtual bool Initialize(const char* /*gameCode*/, const char* /*iconFile*/, const char* /*title*/,
                            int /*width*/, int /*height*/, int /*x*/, int /*y*/)
    {
        return false;
    }
    virtual void GetViewportSize(int& width, int& height) const
    {
        width = 0;
        height = 0;
    }
    virtual void SetViewportSize(int /*width*/, int /*height*/) {}
    virtual void GetViewportPosition(int& x, int& y) const
    {
        x = 0;
        y = 0;
    }
    virtual void ShowViewport(bool /*show*/) {}
    virtual void MinimizeViewport() {}
    virtual void MaximizeViewport() {}
    virtual void SetViewportTitle(const char* /*title*/) {}
    // dragMode 1 drags the window by a strip of pixelHeight at its top; 0 switches dragging off.
    virtual void SetViewportDragMode(int /*dragMode*/, int /*pixelHeight*/) {}
    virtual void StartViewportDrag() {}
    virtual void StopViewportDrag() {}
    // Saves the window position and closes the window through its close message.
    virtual void CloseViewport() {}
    // Loads the cursor file as the default application cursor and selects it; false when it cannot.
    virtual bool SetDefaultCursor(const char* /*file*/) { return false; }
    // A retriever of the window's handle, for the views' graphics devices; false without a window.
    virtual bool
    CreateViewHandleRetriever(std::unique_ptr<GraphicsDriver::ViewHandleRetriever>& /*out*/) const
    {
        return false;
    }
};

// One web view: "Loading", "Main" or "Recovery".
class KestrixViewInterface
{
public:
    virtual ~KestrixViewInterface() = default;
    virtual const char* GetName() const = 0;
    virtual void GiveTime() = 0;
    virtual bool IsRenderingEnabled() const = 0;
    virtual void Render(bool force) = 0;
    virtual void CallExternalObjectMethod(const char* objectName, const char* methodName,
                                          const std::vector<std::string>& args) = 0;
    virtual const RateTrackerInterface* GetRenderRateTracker() const = 0;
    // Clears the view's handlers and destroys its web view.
    virtual void Destroy() = 0;

    virtual void LoadUrl(const char* /*url*/) {}
    // The address last given to LoadUrl.
    virtual std::string GetUrl() const { return std::string(); }
    // Whether the view reported the outcome of its current load.
    virtual bool IsLoadReported() const { return false; }
    // The decimal HTTP status of a failed load of the current address; empty when none failed.
    virtual std::string GetErrorStatusText() const { return std::string(); }
    // Whether the web view holds a document that can be shown.
    virtual bool HasDocument() const { return false; }
    virtual void EnableRendering(bool /*enable*/) {}
    virtual void SetFocus(bool /*focus*/) {}
    virtual void Resize(int /*width*/, int /*height*/) {}
    virtual void InjectKeyboardEvent(const WebEngine::WebKeyboardEvent& /*event*/) {}
    virtual void InjectMouseMove(int /*x*/, int /*y*/) {}
    // button: 0 left, 1 middle, 2 right.
    virtual void InjectMouseButton(int /*button*/, bool /*down*/) {}
    virtual void InjectMouseWheel(int /*vertical*/, int /*horizontal*/) {}
    virtual void ExecuteScript(const char* /*text*/) {}
    virtual void SetExternalObjectProperty(const char* /*objectName*/, const char* /*propertyName*/,
                                           const char* /*value*/)
    {
    }
    // Folder that answers the page's "local://" requests; empty: none are answered.
    virtual void SetLocalSiteDirectory(const char* /*folder*/) {}
};

// How a view is made: its name, its size and whether it writes the pages it receives to disk.
struct ViewSetup
{
    std::string name;
    int width = 0;
    int height = 0;
    bool fileOutput = false;
};

// The native splash window.
class SplashScreenInterface
{
public:
    virtual ~SplashScreenInterface() = default;
    virtual void GiveTime(int budgetMs) = 0;
    virtual void ClearHandler() = 0;
    virtual void Destroy() = 0;

    virtual void Show() {}
    virtual bool IsVisible() const { return false; }
};

// What a splash screen is made with.
struct SplashSetup
{
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    std::string title;
    std::string iconFile;
    std::string logoFile;
};

// The browser engine's web core.
class WebCoreInterface
{
public:
    virtual ~WebCoreInterface() = default;
    virtual void Update() = 0;
    // Spends the frame's sleep of at most maxMs in the engine, which goes on with its own work meanwhile
    // and ends it early, after minMs, when a page waits for the next update. False when the core does not
    // wait: the caller then sleeps itself.
    virtual bool Wait(int /*minMs*/, int /*maxMs*/) { return false; }

    virtual void SetBaseDirectory(const char* /*path*/) {}
    virtual void SetCustomResponsePage(int /*statusCode*/, const char* /*filePath*/) {}
    virtual void ClearCookies() {}
    virtual void ClearCache() {}
    // The engine's own core, for the views it makes; none in tests that fake it.
    virtual WebEngine::WebCore* GetWebCore() { return nullptr; }
};

// The loaded browser engine library.
class WebEngineLibraryInterface
{
public:
    virtual ~WebEngineLibraryInterface() = default;
    // A web core made from config; none when the library refuses.
    virtual std::unique_ptr<WebCoreInterface> CreateWebCore(const WebEngine::WebCoreConfig& config) = 0;
};

// The script bridge and its processors.
class CommandManagerInterface
{
public:
    virtual ~CommandManagerInterface() = default;
    virtual void EnableCommandProcessing(bool enable) = 0;

    // Registers the processor classes, the patcher's under patcherObjectName; once, before any
    // CreateProcessor.
    virtual void RegisterProcessors(const char* /*patcherObjectName*/) {}
    // Makes the calls of the page reach this client (telemetry) before they are processed.
    virtual void SetCallbackHandler(KestrixClient* /*client*/) {}
    // Creates (or reuses) the named processor and its script object in view.
    virtual void CreateProcessor(const char* /*objectName*/, KestrixViewInterface& /*view*/) {}
};

// Turns the patcher plug-in's script text into log lines and telemetry.
class PatcherBrowserProcessorInterface
{
public:
    virtual ~PatcherBrowserProcessorInterface() = default;
    virtual void ProcessCommand(const char* script) = 0;
};

// The progress window of the updates.
class ProgressDialogInterface
{
public:
    virtual ~ProgressDialogInterface() = default;
    // Shows the window with a title, one line of text and the total of the progress; no cancel button.
    virtual bool Start(const char* /*title*/, const char* /*text*/, int /*total*/) { return false; }
    virtual bool IsActive() const = 0;
    virtual void SetProgress(int percent) = 0;
    virtual void Stop() = 0;
};

// The named event a started game sets when it is ready.
class GameReadyEventInterface
{
public:
    virtual ~GameReadyEventInterface() = default;
    virtual bool IsSet() const = 0;
};

// The application's state machine; steps are members of the client that owns it.
class StateMachineInterface
{
public:
    virtual ~StateMachineInterface() = default;
    virtual void AddState(const char* name, KestrixStateStep enter, KestrixStateStep execute,
                          KestrixStateStep exit) = 0;
    virtual void Start(const char* initialState) = 0;
    virtual void Stop() = 0;
    virtual void GiveTime() = 0;
    virtual bool IsRunning() const = 0;

    // Makes the named state pending; it is entered at the next GiveTime.
    virtual void RequestTransition(const char* /*stateName*/) {}
    // Whether the machine has left the named state since it was started.
    virtual bool HasVisited(const char* /*stateName*/) const { return false; }
    // The current state's name, "" when none.
    virtual std::string GetCurrentStateName() const { return std::string(); }
    // The phase the current state last began (0 enter, 1 execute, 2 exit), -1 when none.
    virtual int GetCurrentStatePhase() const { return -1; }
    // Whether a requested transition waits for the next GiveTime.
    virtual bool IsTransitionPending() const { return false; }
};

// Start-up services that do not belong to a component: identifiers, the user attributes file, the working
// directory, the localized messages and the application registry.
class StartupServicesInterface
{
public:
    virtual ~StartupServicesInterface() = default;
    virtual bool LoadOrCreateUserFingerprint(std::string& userId) = 0;
    // The fingerprint document as URL-safe Base64 text; empty when none could be computed.
    virtual std::string ComputeSystemFingerprint() = 0;
    // False when the file is missing or unreadable; launchCount is then left as it is.
    virtual bool LoadUserAttributes(const std::string& gameCode, int& launchCount) = 0;
    virtual bool SaveUserAttributes(const std::string& gameCode, int launchCount) = 0;
    // The final working directory: workingDirectory when not empty, else the current one in development
    // mode, else the program's folder.
    virtual void SetWorkingDirectory(const std::string& programPath, const std::string& workingDirectory,
                                     bool devMode) = 0;
    virtual bool SetLocale(const std::string& locale) = 0;
    // The text of the current language; the English text itself when there is none.
    virtual std::string Localize(const char* englishText) { return englishText ? englishText : ""; }
    // Records the launcher, found by its program's folder and environment, in the application registry;
    // false when the registry could not be opened.
    virtual bool RegisterApplication(const std::string& programPath, const std::string& environment,
                                     const std::string& locale) = 0;
};

// Creates the components of one KestrixClient. Every operation answers none by default, so a factory names
// only the components that exist; the client owns what it is given.
class ClientComponentFactory
{
public:
    virtual ~ClientComponentFactory() = default;

    virtual std::unique_ptr<ConfigInterface> CreateConfig() { return nullptr; }
    virtual std::unique_ptr<StartupServicesInterface> CreateStartupServices(KestrixClient&)
    {
        return nullptr;
    }
    virtual std::unique_ptr<LoggingServiceInterface> CreateLoggingService(const LoggingServiceSetup&)
    {
        return nullptr;
    }
    // Deletes a log folder with its contents, keeping the folder keep (and what it holds) when it lies
    // inside; true when nothing was left to delete. By default nothing is deleted.
    virtual bool DeleteLogDirectory(const std::string& /*path*/, const std::string& /*keep*/) { return true; }
    virtual std::unique_ptr<TelemetryInterface> CreateTelemetry(KestrixClient&) { return nullptr; }
    virtual std::unique_ptr<ProfilerInterface> CreateProfiler() { return nullptr; }
    virtual std::unique_ptr<SystemResourceTrackerInterface> CreateSystemResourceTracker(int /*periodMs*/)
    {
        return nullptr;
    }
    virtual std::unique_ptr<InfiniteLoopMonitorInterface>
    CreateInfiniteLoopMonitor(int /*timeoutMs*/, const std::string& /*triggerFile*/, int /*pollMs*/)
    {
        return nullptr;
    }
    virtual std::unique_ptr<CrashReporterInterface> CreateCrashReporter(KestrixClient&) { return nullptr; }
    virtual std::unique_ptr<HttpManagerInterface> CreateHttpManager(KestrixClient&, const HttpManagerSetup&)
    {
        return nullptr;
    }
    virtual std::unique_ptr<UpdaterApiInterface> CreateUpdaterApi(KestrixClient&) { return nullptr; }
    virtual std::unique_ptr<PatcherLibraryInterface> CreatePatcherLibrary() { return nullptr; }
    virtual std::unique_ptr<PatcherUpdaterInterface> CreatePatcherUpdater(KestrixClient&) { return nullptr; }
    virtual std::unique_ptr<KestrixEngineInterface> CreateEngine() { return nullptr; }
    virtual std::unique_ptr<CommandManagerInterface> CreateCommandManager() { return nullptr; }
    virtual std::unique_ptr<ProgressDialogInterface> CreateProgressDialog() { return nullptr; }
    virtual std::unique_ptr<PatcherBrowserProcessorInterface> CreatePatcherBrowserProcessor(KestrixClient&)
    {
        return nullptr;
    }
    virtual std::unique_ptr<StateMachineInterface> CreateStateMachine(KestrixClient&) { return nullptr; }

    // Makes the process's library search folder folder; false when it cannot.
    virtual bool SetLibrarySearchFolder(const std::string& /*folder*/) { return false; }
    // Loads the browser engine library from its full path; on failure none, with the system's error text.
    virtual std::unique_ptr<WebEngineLibraryInterface> LoadWebEngine(const std::string& /*path*/,
                                                                     std::string& error)
    {
        error = "not available";
        return nullptr;
    }
    // A view created with its web view, or none when it could not be created. Its reports go to client.
    virtual std::unique_ptr<KestrixViewInterface> CreateView(KestrixClient&, const ViewSetup&,
                                                             WebCoreInterface&, KestrixEngineInterface&)
    {
        return nullptr;
    }
    // A splash window (not shown yet), or none when it could not be created. Its close goes to client.
    virtual std::unique_ptr<SplashScreenInterface> CreateSplashScreen(KestrixClient&, const SplashSetup&)
    {
        return nullptr;
    }
    // The named event "GameIsReady" of the working folder, initially not set; none when it cannot be made.
    virtual std::unique_ptr<GameReadyEventInterface> CreateGameReadyEvent() { return nullptr; }
};
