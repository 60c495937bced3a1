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
class Patcher;
class PatcherBrowser;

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
};

// The interface to the separate updater program.
class UpdaterApiInterface
{
public:
    virtual ~UpdaterApiInterface() = default;
    virtual bool Initialize(const char* applicationGuid, const char* locale, const char* updaterFolder,
                            bool flag) = 0;
    virtual void GiveTime() = 0;
    virtual void ClearHandler() = 0;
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
    virtual PatcherBrowser* CreatePatcherBrowserBySearch(const PatcherLibrarySearch&, std::string& /*pathUsed*/)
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
};

// The native splash window.
class SplashScreenInterface
{
public:
    virtual ~SplashScreenInterface() = default;
    virtual void GiveTime(int budgetMs) = 0;
    virtual void ClearHandler() = 0;
    virtual void Destroy() = 0;
};

// The browser engine's web core.
class WebCoreInterface
{
public:
    virtual ~WebCoreInterface() = default;
    virtual void Update() = 0;
};

// The script bridge and its processors.
class CommandManagerInterface
{
public:
    virtual ~CommandManagerInterface() = default;
    virtual void EnableCommandProcessing(bool enable) = 0;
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
    virtual void SetWorkingDirectory(const std::string& programPath) = 0;
    virtual bool SetLocale(const std::string& locale) = 0;
    virtual bool RegisterApplication(const std::string& programPath) = 0;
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
    virtual std::unique_ptr<StateMachineInterface> CreateStateMachine(KestrixClient&) { return nullptr; }
};
