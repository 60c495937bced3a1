/*
 * Runs the application object: it sets up logging, configuration and services, gives the
 * components time once per frame, and tears them down in a fixed order. Components come from a
 * factory and may be absent, which costs a warning or a skipped step but does not stop the
 * program. The expected order is GetInstance with an environment, Initialize, Run,
 * DestroyInstance. Run repeats GiveTime until a shutdown request has outlived its grace time,
 * while the state machine moves on by one tick per frame. The object is also the log handler, so
 * OnLog splits lines between local files and telemetry.
 */
#include "launcher/client/KestrixClient.h"

#include "foundation/InfiniteLoopMonitor.h"
#include "webui/SystemText.h"

#include <sys/utsname.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

using TarnUtil::LogWarning;

namespace
{
// The leading '#' lets OnLog send the lines to the telemetry client too; it is removed before the
// line is stored.
constexpr const char* kStatisticsChannel = "#KestrixStatistics.log";
constexpr const char* kDashes =
    "------------------------------------------------------------------------------";

// Opens a named profiler sample for its scope when a profiler is given.
class ProfileSample
{
public:
    // Callers pass null while profiling is off. The pointer is fixed here, so the end of the
    // sample goes to the profiler that got its beginning, even if profiling is switched in
    // between.
    ProfileSample(ProfilerInterface* profiler, const char* name) : m_profiler(profiler)
    {
        if (m_profiler)
        {
            m_profiler->BeginSample(name);
        }
    }
    ~ProfileSample()
    {
        if (m_profiler)
        {
            m_profiler->EndSample();
        }
    }
    // A copy would end the same sample twice.
    ProfileSample(const ProfileSample&) = delete;
    ProfileSample& operator=(const ProfileSample&) = delete;

private:
    ProfilerInterface* m_profiler;
};

// An absent component is worth a warning only; the caller decides how to go on without it.
void LogAbsent(const char* step, const char* component)
{
    LogWarning(nullptr, "%s - component not available, component=%s.", step, component);
}

// The operating system's version as major and minor number joined by a point ("6.1").
std::string OsVersionText()
{
    utsname name{};
    int major = 0;
    int minor = 0;
    if (uname(&name) == 0)
    {
        // Reads the two leading numbers and ignores the rest, so "6.1.0-13" gives 6 and 1. Numbers
        // that cannot be read keep their 0, and if uname fails the result is "0.0".
        std::sscanf(name.release, "%d.%d", &major, &minor);
    }
    return std::to_string(major) + "." + std::to_string(minor);
}
} // namespace

// The limit is tested before the multiplication, which could overflow. INT_MAX / 1000 is 2147483:
// that many seconds still give 2147483000, while 2147484 gives INT_MAX. Zero and negative values
// give 0.
int LoopMonitorTimeoutMs(int timeoutSeconds)
{
    if (timeoutSeconds <= 0)
    {
        return 0;
    }
    return timeoutSeconds > INT_MAX / 1000 ? INT_MAX : timeoutSeconds * 1000;
}

KestrixClient* KestrixClient::s_instance = nullptr;
// The base class takes its clock as a plain function, which has no object to ask; this pointer
// leads that function to the clock of the current instance.
ClientClock* KestrixClient::s_stateClock = nullptr;

// Uses the system clock while no instance has set its own. That is also the case while the base
// class is being constructed, since the pointer is set only in the constructor's body.
int64_t KestrixClient::StateClockMs()
{
    return s_stateClock ? s_stateClock->MonotonicMilliseconds() : TarnUtil::GetTimeMilliseconds();
}

// The environment counts only for the call that creates the object; later calls return the
// existing one and ignore env.
KestrixClient* KestrixClient::GetInstance(const ClientEnvironment& env)
{
    if (!s_instance)
    {
        s_instance = new KestrixClient(env);
    }
    return s_instance;
}

// Creates nothing: the result is null before the first creation and after DestroyInstance.
KestrixClient* KestrixClient::GetInstance()
{
    return s_instance;
}

// The pointer is cleared only after the delete, so code that runs during the teardown still gets
// the object from GetInstance. A second call does nothing, because deleting null has no effect.
void KestrixClient::DestroyInstance()
{
    delete s_instance;
    s_instance = nullptr;
}

// env.factory and env.clock must point to objects, and the clock must outlive the client, which
// keeps using it until its destructor has ended. Absent components are not reported here; the
// steps that need them do that later, once there is a log.
KestrixClient::KestrixClient(const ClientEnvironment& env)
    : QlUtils::StateMachineController<KestrixClient>("KestrixClient", &KestrixClient::StateClockMs),
      m_factory(*env.factory), m_clock(*env.clock), m_programPath(env.programPath),
      m_processId(env.processId), m_stopRequested(env.stopRequested)
{
    s_stateClock = &m_clock;
    m_config = m_factory.CreateConfig();
    // From here on components get a reference to a client that is still being built: the
    // components created further down and the times at the end are not set yet.
    m_startupServices = m_factory.CreateStartupServices(*this);
    m_externalLoggingApiWrapper = m_factory.CreateTelemetry(*this);
    m_kestrixEngine = m_factory.CreateEngine();
    m_commandManager = m_factory.CreateCommandManager();
    m_progressDialog = m_factory.CreateProgressDialog();
    m_patcherBrowserProcessor = m_factory.CreatePatcherBrowserProcessor(*this);
    m_patcherFactory = m_factory.CreatePatcherLibrary();
    m_patcherUpdater = m_factory.CreatePatcherUpdater(*this);
    m_profiler = m_factory.CreateProfiler();
    m_systemResourceTracker = m_factory.CreateSystemResourceTracker(60000);
    m_stateMachine = m_factory.CreateStateMachine(*this);

    // All intervals start from the same moment, so the first statistics and profiler reports come
    // after a full interval and not in the first frame.
    m_constructionTimeMs = m_clock.MonotonicMilliseconds();
    m_frameStartSeconds = m_clock.WallSeconds();
    m_frameStartMs = m_constructionTimeMs;
    m_lastProfilerLogMs = m_constructionTimeMs;
    m_statisticsStartMs = m_constructionTimeMs;
    m_lastStatisticsMs = m_constructionTimeMs;
    m_lastOnScreenStatisticsMs = m_constructionTimeMs;
}

// Shutdown comes first, so the loop monitor and the crash reporter still exist while the other
// components are torn down; these two go last.
KestrixClient::~KestrixClient()
{
    Shutdown();
    // Clears the pointer only if it still leads to this client's clock, so that the clock of
    // another instance stays in place.
    if (s_stateClock == &m_clock)
    {
        s_stateClock = nullptr;
    }
    if (m_pInfiniteLoopMonitorThread)
    {
        m_pInfiniteLoopMonitorThread->RequestStop();
        m_pInfiniteLoopMonitorThread->WaitForStop(10);
        m_pInfiniteLoopMonitorThread.reset();
    }
    m_crashReporter.reset();
}

// Limited to 2147483647 ms, which is reached after almost 25 days; from then on the value stands
// still instead of overflowing.
int KestrixClient::GetElapsedMs() const
{
    return ClampedElapsedMs(m_constructionTimeMs, m_clock.MonotonicMilliseconds());
}

// This method and the next two make an absent configuration look like an empty one: empty text, 0
// and false. Callers therefore need no check of their own.
std::string KestrixClient::GetText(const char* section, const char* key) const
{
    return m_config ? m_config->GetText(section, key) : std::string();
}

int KestrixClient::GetNumber(const char* section, const char* key) const
{
    return m_config ? m_config->GetNumber(section, key) : 0;
}

bool KestrixClient::GetSwitch(const char* section, const char* key) const
{
    return m_config ? m_config->GetSwitch(section, key) : false;
}

// Without a telemetry client the event is dropped; it is not kept for later.
void KestrixClient::SendEvent(int eventId, const std::vector<TelemetryValue>& args)
{
    if (m_externalLoggingApiWrapper)
    {
        m_externalLoggingApiWrapper->LogEvent(eventId, args);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Start-up

bool KestrixClient::Initialize(const char* commandLine)
{
    // Null is taken as an empty command line, because the text is used again below for the
    // configuration and for the start event.
    m_commandLine = commandLine ? commandLine : "";

    // Comes before the configuration is loaded, so that messages from the loading already have a
    // log to go to.
    InitializePreConfigLogging();

    if (m_config)
    {
        m_config->LoadConfiguration(m_commandLine.c_str());
    }
    else
    {
        LogAbsent("Initialize", "configuration");
    }

    if (m_startupServices)
    {
        // A failure is only logged; start-up goes on with whatever m_userId holds.
        if (!m_startupServices->LoadOrCreateUserFingerprint(m_userId))
        {
            TarnUtil::LogError(nullptr, "Initialize - failed to load or create the user fingerprint.");
        }
        std::string fingerprint = m_startupServices->ComputeSystemFingerprint();
        // An empty result leaves the fingerprint as it was.
        if (!fingerprint.empty())
        {
            m_systemFingerprint = fingerprint;
        }
    }
    else
    {
        LogAbsent("Initialize", "startup services");
    }

    // Load, raise and save belong together in this order, so that the number includes the present
    // run. It is saved at once, which means that a run that ends badly later on is counted as
    // well. A stored 4 becomes 5.
    LoadKestrixUserAttributes();
    m_launchCount += 1;
    SaveKestrixUserAttributes();

    // Needs the raised launch count: the id is the start time in seconds plus that count. At
    // 1700000000 seconds and launch 5 it is 1700000005. A further start within the same second
    // differs, because the count has grown by then.
    m_sessionId = static_cast<uint64_t>(m_clock.WallSeconds()) + static_cast<uint64_t>(m_launchCount);
    TarnUtil::LogInfo("#ExternalLogging.log", "CreateUniqueSessionId - %llu",
                      static_cast<unsigned long long>(m_sessionId));

    // Follows the user, fingerprint and session steps, because OnLog puts all three values in
    // front of each line for the telemetry client, which is connected in here.
    InitializePostConfigLogging();

    TarnUtil::LogInfo(
        nullptr,
        "KestrixClient - Starting name=%s, guid=%s, version=%s, gameEnv=%s, gameCode=%s, serverEnv=%s, "
        "appBuildTime=%s, processId=%llu, processFilepath=%s, uf=%s, clientSessionId=%llu, sf=%s, "
        "elapsedTimeSinceStartupMs=%d.",
        kShellName, kApplicationGuid, kVersion, GetText("Settings", "Environment").c_str(),
        GetText("Settings", "GameCode").c_str(), GetText("Settings", "Server").c_str(), kBuildTime,
        static_cast<unsigned long long>(m_processId), m_programPath.c_str(), m_userId.c_str(),
        static_cast<unsigned long long>(m_sessionId), m_systemFingerprint.c_str(), GetElapsedMs());

    // Sent only now, after the telemetry client has been given its address.
    SendEvent(1, {m_launchCount, m_commandLine, kVersion});
    if (m_externalLoggingApiWrapper)
    {
        m_externalLoggingApiWrapper->LogSession();
    }

    if (m_config)
    {
        m_config->DumpConfigValues();
    }

    // Must stay behind the set-up of the logging, which resolves its folders against the working
    // folder that is valid until here.
    SetWorkingDirectory(m_programPath);

    if (GetSwitch("Profiler", "Enable"))
    {
        m_profilerLogChannel = "#Profiler.log";
        TarnUtil::LogInfo(nullptr, "EnableProfiler - enabled: %d.", 1);
        // Enable is called once at most, even if Initialize should run again.
        if (!m_profilingOn)
        {
            m_profilingOn = true;
            if (m_profiler)
            {
                m_profiler->Enable();
            }
            else
            {
                LogAbsent("EnableProfiler", "profiler");
            }
        }
    }

    InitializeInfiniteLoopMonitor();
    TarnUtil::LogInfo(nullptr, "Initialized the infinite loop monitor.");
    InitializeCrashReporter();
    TarnUtil::LogInfo(nullptr, "Initialized the crash reporter.");
    InitializeHttpManager();
    TarnUtil::LogInfo(nullptr, "Initialized the http manager.");
    InitializeApplicationUpdaterApi();
    TarnUtil::LogInfo(nullptr, "Initialized the application updater interface.");
    if (m_startupServices)
    {
        m_startupServices->SetLocale(GetText("Settings", "Locale"));
    }
    TarnUtil::LogInfo(nullptr, "Initialized localized messages.");
    RegisterApplication();
    TarnUtil::LogInfo(nullptr, "Registered the application.");
    // None of the steps above ends the start-up early, so the result is true even if components
    // are absent or fail.
    return true;
}

void KestrixClient::InitializePreConfigLogging()
{
    // Old start-up logs go first (the configuration that could keep them is not read yet); a failure is
    // logged once the logging that can record it exists.
    // The folder is resolved once, so that its lines stay in it when the working folder changes later.
    m_startupLogDirectory = FullPath(kStartupLogDirectory);
    bool deleteFailed = !m_factory.DeleteLogDirectory(m_startupLogDirectory, std::string());

    // Lines that name no channel go to this one until InitializePostConfigLogging sets another.
    TarnUtil::SetDefaultLogChannel("#KestrixStartup.log");

    LoggingServiceSetup setup;
    setup.logDirectory = m_startupLogDirectory;
    // The configuration with a separate failure folder is not loaded yet, so both kinds of output
    // share the start-up folder.
    setup.failureDirectory = setup.logDirectory;
    setup.fileLevel = 4;
    setup.defaultLogFile = "#Kestrix.log";
    // The service exists before the handler that writes to it is installed.
    m_loggingApi = m_factory.CreateLoggingService(setup);
    TarnUtil::SetLogHandler(this);
    if (deleteFailed)
    {
        LogWarning(nullptr, "InitializePreConfigLogging - Failed to delete existing startup log directory.");
    }
}

// Replaces the start-up log service with one built from the configuration, then connects the
// telemetry client. Without a configuration the start-up service stays in use and only the default
// channel changes.
void KestrixClient::InitializePostConfigLogging()
{
    if (m_config)
    {
        // Both folders are resolved against the working folder now, once: the update states change the
        // working folder later, and the logs must not move with it.
        LoggingServiceSetup setup;
        setup.logDirectory = FullPath(GetText("Logging", "LocalDirectory"));
        setup.failureDirectory = FullPath(GetText("Logging", "FailureDirectory"));
        setup.fileLevel = GetNumber("Logging", "LocalLogLevel");
        setup.defaultLogFile = "#Kestrix.log";
        // The start-up logs of this run stay when they lie inside the configured folder.
        if (GetSwitch("Logging", "DeleteLogsDirectoryOnStartup") &&
            !m_factory.DeleteLogDirectory(setup.logDirectory, m_startupLogDirectory))
        {
            LogWarning(nullptr, "InitializePostConfigLogging - Failed to delete existing log directory.");
        }
        // Removing the handler waits for lines that other threads are handing over, so the old service can
        // go.
        TarnUtil::SetLogHandler(nullptr);
        // The old service is destroyed before the new one is created, so that the two do not exist
        // side by side, even if both use the same folder. Lines logged until the handler is back
        // do not reach this client.
        m_loggingApi.reset();
        m_loggingApi = m_factory.CreateLoggingService(setup);
        // Set before the handler returns, because OnLog compares each line's level with it.
        m_remoteLogLevel = GetNumber("Logging", "LogLevel");
        TarnUtil::SetLogHandler(this);
    }
    TarnUtil::SetDefaultLogChannel("#Kestrix.log");
    if (!m_loggingApi)
    {
        LogAbsent("InitializePostConfigLogging", "logging service");
    }
    TarnUtil::LogInfo(
        nullptr, "InitializePostConfigLogging - local logger created, localLogLevel=%d, defaultLogfile=%s.",
        GetNumber("Logging", "LocalLogLevel"), "#Kestrix.log");

    std::string address = GetText("Logging", "Address");
    // An empty address means that no logging server is wanted: the telemetry client is not
    // initialised, and its absence is not reported either.
    if (!address.empty())
    {
        TarnUtil::LogInfo(nullptr, "InitializePostConfigLogging - connecting to logging server, address=%s.",
                          address.c_str());
        if (m_externalLoggingApiWrapper)
        {
            m_externalLoggingApiWrapper->Initialize(address.c_str(),
                                                    GetSwitch("Logging", "EnableDataCompression"));
        }
        else
        {
            LogAbsent("InitializePostConfigLogging", "telemetry client");
        }
    }
}

// Load and save take the same game code, so that both reach the same stored count. The count comes
// back through the second parameter.
void KestrixClient::LoadKestrixUserAttributes()
{
    if (m_startupServices)
    {
        m_startupServices->LoadUserAttributes(GetText("Settings", "GameCode"), m_launchCount);
    }
}

void KestrixClient::SaveKestrixUserAttributes()
{
    if (m_startupServices)
    {
        m_startupServices->SaveUserAttributes(GetText("Settings", "GameCode"), m_launchCount);
    }
}

void KestrixClient::SetWorkingDirectory(const std::string& programPath)
{
    if (m_startupServices)
    {
        m_startupServices->SetWorkingDirectory(programPath, GetText("", "WorkingDirectory"),
                                               GetSwitch("", "EnableDevMode"));
    }
}

void KestrixClient::RegisterApplication()
{
    // Absent services end the condition before the call. Initialize has already reported them, so
    // the warning below stands for a failed registration alone.
    if (m_startupServices &&
        !m_startupServices->RegisterApplication(m_programPath, GetText("Settings", "Environment"),
                                                GetText("Settings", "Locale")))
    {
        LogWarning(nullptr, "Failed to open the application registry.");
    }
}

void KestrixClient::InitializeInfiniteLoopMonitor()
{
    // A second call first ends the earlier monitor, so that two never watch the loop at once. The
    // stop must be requested before the wait, which has a budget of 10 ms and would otherwise pass
    // for nothing.
    if (m_pInfiniteLoopMonitorThread)
    {
        m_pInfiniteLoopMonitorThread->RequestStop();
        m_pInfiniteLoopMonitorThread->WaitForStop(10);
        m_pInfiniteLoopMonitorThread.reset();
    }
    // Tested after the old monitor is gone, so calling this again with the switch off leaves no
    // monitor. GiveTime then skips the heartbeat.
    if (!GetSwitch("InfiniteLoopMonitor", "Enable"))
    {
        return;
    }
    TarnUtil::IString<char> crashFilename;
    TarnGems::InfiniteLoopMonitor::FormatTriggerFileName(kProductName, crashFilename);
    int timeoutSeconds = GetNumber("InfiniteLoopMonitor", "TimeoutSeconds");
    TarnUtil::LogInfo(
        nullptr,
        "InitializeInfiniteLoopMonitor - Starting up infinite loop monitor, crashFilename=%s, timeout=%d "
        "seconds.",
        crashFilename.c_str(), timeoutSeconds);
    // The configuration holds seconds and the factory takes milliseconds: 30 arrives as 30000, and
    // 0 or less arrives as 0. The last argument is the poll interval, 5 seconds.
    m_pInfiniteLoopMonitorThread = m_factory.CreateInfiniteLoopMonitor(LoopMonitorTimeoutMs(timeoutSeconds),
                                                                       crashFilename.c_str(), 5000);
    if (m_pInfiniteLoopMonitorThread)
    {
        m_pInfiniteLoopMonitorThread->Start();
    }
    else
    {
        LogAbsent("InitializeInfiniteLoopMonitor", "infinite loop monitor");
    }
}

void KestrixClient::InitializeCrashReporter()
{
    // The old reporter goes before the address is read, so an empty address also turns off
    // reporting that an earlier call had set up.
    m_crashReporter.reset();
    std::string address = GetText("CrashReporter", "Address");
    if (address.empty())
    {
        return;
    }
    std::string filepath = GetText("CrashReporter", "Filepath");
    TarnUtil::LogInfo(
        nullptr,
        "InitializeCrashReporter - Connecting to crash report server, crashReporterName=%s, address=%s, "
        "filepath=%s.",
        kShellName, address.c_str(), filepath.c_str());
    m_crashReporter = m_factory.CreateCrashReporter(*this);
    if (!m_crashReporter)
    {
        LogAbsent("InitializeCrashReporter", "crash reporter");
        return;
    }
    CrashReporterSetup setup;
    setup.name = kShellName;
    setup.address = address;
    setup.version = kVersion;
    setup.fullMemoryDump = GetSwitch("CrashReporter", "EnableLocalDump");
    setup.continueAfterCrash = false;
    setup.uploaderPath = filepath;
    // A reporter that fails to initialise is kept; the failure is logged and start-up goes on.
    if (!m_crashReporter->Initialize(setup))
    {
        TarnUtil::LogError(nullptr, "Failed to initialize the crash reporter.");
    }
}

void KestrixClient::InitializeHttpManager()
{
    HttpManagerSetup setup;
    setup.userAgent = "Mozilla/5.0 (Windows; U; Windows NT " + OsVersionText() +
                      "; en-US) AppleWebKit/533.3 (KHTML, like Gecko) Chrome/15.0.874.106 Safari/533.3";
    m_httpSetup = setup;
    m_httpManager = m_factory.CreateHttpManager(*this, setup);
    if (!m_httpManager)
    {
        LogAbsent("InitializeHttpManager", "http manager");
    }
}

void KestrixClient::InitializeApplicationUpdaterApi()
{
    // An existing interface is kept as it is, whereas the loop monitor and the crash reporter are
    // rebuilt by a second call. After DestroyUpdaterApi a new one can be created here.
    if (m_updaterApi)
    {
        return;
    }
    m_updaterApi = m_factory.CreateUpdaterApi(*this);
    if (!m_updaterApi)
    {
        LogAbsent("InitializeApplicationUpdaterApi", "application updater interface");
        return;
    }
    // Only the flag tells whether this worked: on failure the object stays and still gets time in
    // each frame.
    m_updaterApiInitialized =
        m_updaterApi->Initialize(kApplicationGuid, GetText("Settings", "Locale").c_str(),
                                 GetText("Updates", "UpdaterFolder").c_str(), false);
}

// ---------------------------------------------------------------------------------------------------------
// Main loop

int KestrixClient::FramePeriodForRate(int targetFrameRate)
{
    // Whole milliseconds, rounded down: 60 frames per second give 16, and 30 give 33. A rate above
    // 1000 gives 0, so only the minimum sleep is left. Rates below 1 take the default, which also
    // keeps 0 out of the division.
    return targetFrameRate < 1 ? kDefaultFramePeriodMs : 1000 / targetFrameRate;
}

// Sets the configured and the current period together, so the new one applies from the next sleep
// that GiveTime works out.
void KestrixClient::SetFramePeriod(int periodMs)
{
    m_configuredFramePeriodMs = periodMs;
    m_framePeriodMs = periodMs;
}

// Returns only after a shutdown request whose grace time has passed. Without a state machine the
// frames still run, and ending them is up to the stop check or to a component that requests the
// shutdown.
void KestrixClient::Run()
{
    TarnUtil::LogInfo(nullptr, "Run - beginning to run.");
    SendEvent(12);

    if (m_stateMachine)
    {
        StateMachineInterface& machine = *m_stateMachine;
        // The names are the keys by which transitions find their target, so they must match the
        // names used there. All states are added before Start, so that the first one already finds
        // its successors. A null step means that the state has nothing to do at that point.
        machine.AddState("Starting", nullptr, &KestrixClient::StateExecuteStarting, nullptr);
        machine.AddState("InstallingAppUpdaterUpdates", &KestrixClient::StateEnterInstallingAppUpdaterUpdates,
                         &KestrixClient::StateExecuteInstallingAppUpdaterUpdates,
                         &KestrixClient::StateExitInstallingAppUpdaterUpdates);
        machine.AddState("CheckingForSelfUpdates", &KestrixClient::StateEnterCheckingForSelfUpdates,
                         &KestrixClient::StateExecuteCheckingForSelfUpdates, nullptr);
        machine.AddState("InstallingSelfUpdates", &KestrixClient::StateEnterInstallingSelfUpdates,
                         &KestrixClient::StateExecuteInstallingSelfUpdates,
                         &KestrixClient::StateExitInstallingSelfUpdates);
        machine.AddState("SelfPatch", &KestrixClient::StateEnterSelfPatch,
                         &KestrixClient::StateExecuteSelfPatch, nullptr);
        machine.AddState("UpdatingPatcher", &KestrixClient::StateEnterUpdatingPatcher,
                         &KestrixClient::StateExecuteUpdatingPatcher,
                         &KestrixClient::StateExitUpdatingPatcher);
        machine.AddState("UpdatesCompleted", nullptr, &KestrixClient::StateExecuteUpdatesCompleted, nullptr);
        machine.AddState("InitializingEngine", &KestrixClient::StateEnterInitializingEngine,
                         &KestrixClient::StateExecuteInitializingEngine,
                         &KestrixClient::StateExitInitializingEngine);
        machine.AddState("LoadingMainScreen", &KestrixClient::StateEnterLoadingMainScreen,
                         &KestrixClient::StateExecuteLoadingMainScreen, nullptr);
        machine.AddState("DisplayingMainScreen", &KestrixClient::StateEnterDisplayingMainScreen,
                         &KestrixClient::StateExecuteDisplayingMainScreen, nullptr);
        machine.AddState("DisplayingRecoveryScreen", &KestrixClient::StateEnterDisplayingRecoveryScreen,
                         &KestrixClient::StateExecuteDisplayingRecoveryScreen, nullptr);
        machine.Start("Starting");
    }
    else
    {
        LogAbsent("Run", "state machine");
    }

    for (;;)
    {
        // Asked before each frame. With a grace of 0 the test below is met in the same pass, so no
        // further frame runs after a stop request.
        if (m_stopRequested && m_stopRequested())
        {
            RequestShutdown("UserExit", 0);
        }
        // During the grace time frames go on as usual: with 5 seconds the loop ends at the first
        // check at or after 5000 ms. The widening to 64 bits comes before the multiplication,
        // which keeps a large number of seconds from overflowing an int.
        if (m_shutdownRequested && ClampedElapsedMs(m_shutdownRequestMs, m_clock.MonotonicMilliseconds()) >=
                                       static_cast<int64_t>(m_shutdownGraceSeconds) * 1000)
        {
            break;
        }
        GiveTime();
    }

    if (m_stateMachine)
    {
        m_stateMachine->Stop();
    }
    TarnUtil::LogInfo(nullptr, "Run - ending the run.");
    // The seconds count from the construction of the client, not from the start of Run.
    SendEvent(19, {GetElapsedMs() / 1000});
}

// One frame: the components get their time first, then the state machine takes its step, then come
// statistics and the game signal, and last the sleep that fills up the frame period. Everything
// runs one after the other on the caller's thread, so a slow component delays all that follow;
// those that can take long are given a budget in milliseconds.
void KestrixClient::GiveTime()
{
    // Decided once per frame, so all samples of the frame agree on whether they are recorded.
    ProfilerInterface* profiler = IsProfiling() ? m_profiler.get() : nullptr;
    // Declared outside the block because the sleep after it needs the value.
    int elapsed = 0;
    {
        // Ends with the enclosing block, before the sleep, so idle time does not count as frame
        // work.
        ProfileSample frameSample(profiler, "KestrixClient::GiveTime");

        m_frameStartSeconds = m_clock.WallSeconds();
        m_frameStartMs = m_clock.MonotonicMilliseconds();

        if (IsProfiling())
        {
            int logSeconds = GetNumber("Profiler", "LogSeconds");
            // Whole seconds must exceed the setting: with 10, a snapshot is not yet due at 10999
            // ms but is at 11000. A setting of 0 or less turns these regular snapshots off.
            if (logSeconds > 0 && (m_frameStartMs - m_lastProfilerLogMs) / 1000 > logSeconds)
            {
                m_lastProfilerLogMs = m_frameStartMs;
                LogProfilerSnapshot(true);
            }
        }
        if (m_systemResourceTracker)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_systemResourceTracker->GiveTime");
            m_systemResourceTracker->GiveTime();
        }
        if (m_pInfiniteLoopMonitorThread)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_pInfiniteLoopMonitorThread->GiveTime");
            // One heartbeat per frame: when a frame hangs they stop coming, which is what the
            // monitor has to go by.
            m_pInfiniteLoopMonitorThread->SetHeartbeat();
        }
        if (m_loggingApi)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_loggingApi->GiveTime");
            m_loggingApi->GiveTime(500);
        }
        if (m_externalLoggingApiWrapper)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_externalLoggingApiWrapper->GiveTime");
            m_externalLoggingApiWrapper->GiveTime();
        }
        if (m_patcherBrowser)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_patcherBrowser->GiveTime");
            m_patcherBrowser->Tick();
        }
        if (m_patcherNative)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_patcherNative->GiveTime");
            m_patcherNative->Tick();
        }
        if (m_basicSplashScreen)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_basicSplashScreen->GiveTime");
            m_basicSplashScreen->GiveTime(250);
        }
        if (m_updaterApi)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_updaterApi->GiveTime");
            m_updaterApi->GiveTime();
        }
        if (m_patcherUpdater && m_patcherUpdater->IsRunning())
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_patcherUpdater->GiveTime");
            m_patcherUpdater->GiveTime();
        }
        if (m_httpManager)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::m_httpManager->GiveTime");
            m_httpManager->GiveTime();
        }
        if (m_kestrixEngine)
        {
            ProfileSample sample(profiler, "m_kestrixEngine.GiveTime");
            m_kestrixEngine->GiveTime(250);
        }
        if (m_activeView)
        {
            m_activeView->GiveTime();
            if (m_activeView->IsRenderingEnabled())
            {
                ProfileSample sample(profiler, "m_activeView->Render");
                // The request is passed on once as the force flag and then cleared. While the view
                // does not render, it stays set for the first frame that does.
                m_activeView->Render(m_repaintRequested);
                m_repaintRequested = false;
            }
        }
        // The loading view gets time even in the background. The name test keeps it from getting
        // time twice in a frame in which it is the active view.
        if (m_loadingScreenView && !IsActiveView("Loading"))
        {
            ProfileSample sample(profiler, "m_loadingScreenView->GiveTime");
            m_loadingScreenView->GiveTime();
        }
        if (m_webCore)
        {
            ProfileSample sample(profiler, "m_webCore->update");
            m_webCore->Update();
        }
        // Cleared right before the state machine runs, so that only a move from here on shortens
        // this frame's sleep.
        m_stateMoved = false;
        if (m_stateMachine)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::StateMachineController->GiveTime");
            m_stateMachine->GiveTime();
        }

        int64_t statisticsSeconds = (m_clock.MonotonicMilliseconds() - m_lastStatisticsMs) / 1000;
        // Whole seconds again, so a report is due from 61000 ms after the last one. The measured
        // number of seconds is passed on, since a slow frame can make it larger.
        if (statisticsSeconds > 60)
        {
            ProfileSample sample(profiler, "KestrixClient::GiveTime::UpdateStatistics");
            UpdateStatistics(statisticsSeconds);
            m_lastStatisticsMs = m_frameStartMs;
        }
        // Drawn again once more than a second has passed, not in each frame.
        if (m_statisticsOverlayOn && m_frameStartMs - m_lastOnScreenStatisticsMs > 1000)
        {
            ProfileSample sample(profiler, "DisplayStatistics");
            DisplayStatistics();
            m_lastOnScreenStatisticsMs = m_frameStartMs;
        }

        if (m_gameReadyEvent && m_gameReadyEvent->IsSet())
        {
            TarnUtil::LogInfo(nullptr, "Received game event ready signal.");
            // Only the main view can pass the signal on to its page, so another active view, or
            // none, is an error here.
            if (m_mainView && m_activeView == m_mainView.get())
            {
                m_mainView->CallExternalObjectMethod("GameEvents", "GameIsReady", {});
            }
            else
            {
                TarnUtil::LogError(nullptr, "Game is ready event signaled but the main view is not active.");
            }
            // Dropped in both cases: the signal is handled once, and the error above is not
            // repeated in each following frame.
            m_gameReadyEvent.reset();
        }

        m_frameCounter += 1;

        elapsed = ClampedElapsedMs(m_frameStartMs, m_clock.MonotonicMilliseconds());
        // A threshold of 0 or less turns the warning off. The time covers the work of the frame
        // without the sleep.
        if (m_slowFrameThresholdMs > 0 && elapsed > m_slowFrameThresholdMs)
        {
            LogWarning(nullptr, "GiveTime::SlowFrameMs=%d", elapsed);
            SendEvent(24, {elapsed});
        }
    }
    // While the state machine goes from state to state, each step waits for the next frame; such a frame
    // sleeps only the minimum.
    int sleepMs = std::max(m_minimumSleepMs, m_framePeriodMs - elapsed);
    // At this point sleepMs is the rest of the frame period, but not less than the minimum. With a
    // period of 33 ms, a frame of 10 ms leaves 23; one of 40 ms would leave -7, so the minimum
    // applies.
    if (m_stateMoved || (m_stateMachine && m_stateMachine->IsTransitionPending()))
    {
        sleepMs = m_minimumSleepMs;
    }
    // The browser engine's processes and transfers go on during the sleep.
    if (!m_webCore || !m_webCore->Wait(m_minimumSleepMs, sleepMs))
    {
        // Reached only if there is no web core or it has declined to wait; otherwise the frame
        // would sleep twice.
        m_clock.SleepMilliseconds(sleepMs);
    }
}

// Only notes the request; the loop in Run ends the program once the grace time is over. A further
// call starts the grace time anew with its own length. The reason must not be null, because it is
// printed with %s.
void KestrixClient::RequestShutdown(const char* reason, int graceSeconds)
{
    SendEvent(18, {reason});
    TarnUtil::LogInfo(nullptr, "RequestShutdown - Shutdown requested, reason=%s.", reason);
    m_shutdownGraceSeconds = graceSeconds;
    m_shutdownRequestMs = m_clock.MonotonicMilliseconds();
    m_shutdownRequested = true;
    // Writes out what was measured since the last snapshot, which would otherwise be lost with the
    // end of the program.
    if (IsProfiling())
    {
        LogProfilerSnapshot(true);
    }
}

// Takes effect only if it is called while the grace time is still running, for example from a
// component during a frame. Once Run has left its loop, it no longer brings the frames back.
void KestrixClient::CancelShutdown()
{
    m_shutdownGraceSeconds = 0;
    m_shutdownRequestMs = 0;
    m_shutdownRequested = false;
}

void KestrixClient::LogProfilerSnapshot(bool reset)
{
    if (!IsProfiling())
    {
        return;
    }
    std::string text = m_profiler->SnapshotText();
    // The snapshot goes in as an argument and not as the format, since a '%' in it would otherwise
    // be read as a conversion.
    TarnUtil::LogInfo(m_profilerLogChannel.c_str(), "%s", text.c_str());
    if (reset)
    {
        m_profiler->Reset();
    }
}

// Logs the figures and sends them as events 39, 37 and 38. The parameter is the time since the
// last report and serves only the UI message total; the cycle rate uses the span since
// m_statisticsStartMs. Render and message figures are left out when their trackers do not exist.
void KestrixClient::UpdateStatistics(int64_t seconds)
{
    ProfileSample sample(IsProfiling() ? m_profiler.get() : nullptr, "KestrixClient::UpdateStatistics()");
    ResourceUsage usage;
    ResourceSnapshot snapshot;
    if (m_systemResourceTracker)
    {
        usage = m_systemResourceTracker->GetUsage();
        snapshot = m_systemResourceTracker->TakeSnapshot();
    }
    const int64_t megabyte = 1048576;
    int64_t processMb = snapshot.processMemoryBytes / megabyte;
    // Used memory is the total less what is available; the division drops parts of a megabyte.
    int64_t physicalUsedMb =
        (snapshot.physicalMemoryTotalBytes - snapshot.physicalMemoryAvailableBytes) / megabyte;
    // Rounded down to whole seconds: 1830 frames in 61 seconds give 30. Below one second the span
    // is 0, and the rate is set to 0 instead of dividing by it.
    int64_t span = (m_frameStartMs - m_statisticsStartMs) / 1000;
    int cyclesPerSecond = span > 0 ? static_cast<int>(m_frameCounter / span) : 0;

    TarnUtil::LogInfo(kStatisticsChannel, "%s", kDashes);
    TarnUtil::LogInfo(kStatisticsChannel, "Cycles per Second:                 %d", cyclesPerSecond);
    TarnUtil::LogInfo(kStatisticsChannel, "System Memory Load:                %d%%",
                      usage.systemMemoryLoadPercent);
    TarnUtil::LogInfo(kStatisticsChannel, "System Physical Memory Usage:      %lldMB",
                      static_cast<long long>(physicalUsedMb));
    TarnUtil::LogInfo(kStatisticsChannel, "System Memory Committed:           %d%%",
                      usage.systemMemoryCommittedPercent);
    TarnUtil::LogInfo(kStatisticsChannel, "System CPU Usage:                  %d%%", usage.systemCpuPercent);
    TarnUtil::LogInfo(kStatisticsChannel, "Process Total Memory Usage:        %lldMB",
                      static_cast<long long>(processMb));
    TarnUtil::LogInfo(kStatisticsChannel, "Process CPU Usage:                 %d%%", usage.processCpuPercent);
    SendEvent(39,
              {cyclesPerSecond, processMb, physicalUsedMb, usage.processCpuPercent, usage.systemCpuPercent});

    const RateTrackerInterface* render = m_activeView ? m_activeView->GetRenderRateTracker() : nullptr;
    if (render)
    {
        int64_t perSecond = render->GetCountRate(1000);
        int64_t total = render->GetValueRate(1000);
        int64_t average = render->GetAverage();
        SendEvent(37, {perSecond, total, average});
        TarnUtil::LogInfo(kStatisticsChannel, "Render/Second:                 %lld",
                          static_cast<long long>(perSecond));
        TarnUtil::LogInfo(kStatisticsChannel, "Render Time Total:             %lld",
                          static_cast<long long>(total));
        TarnUtil::LogInfo(kStatisticsChannel, "Render Time Avg:               %lld",
                          static_cast<long long>(average));
    }
    // The engine is asked for its tracker only once it is initialised, and the result may still be
    // null.
    const RateTrackerInterface* messages = m_kestrixEngine && m_kestrixEngine->IsInitialized()
                                               ? m_kestrixEngine->GetUiMessageRateTracker()
                                               : nullptr;
    if (messages)
    {
        int64_t rate = messages->GetValueRate(1000);
        // An estimate and not a count: the current rate times the length of the interval. A rate
        // of 20 over 61 seconds gives 1220.
        int64_t total = seconds * rate;
        int64_t average = messages->GetAverage();
        SendEvent(38, {rate, total, average});
        TarnUtil::LogInfo(kStatisticsChannel, "UI Msg Rate/second:            %lld",
                          static_cast<long long>(rate));
        TarnUtil::LogInfo(kStatisticsChannel, "UI Msg Total:                  %lld",
                          static_cast<long long>(total));
        TarnUtil::LogInfo(kStatisticsChannel, "UI Msg Avg/frame:              %lld",
                          static_cast<long long>(average));
    }
    TarnUtil::LogInfo(kStatisticsChannel, "%s", kDashes);
    // Both restart together, so that the next rate covers only the frames after this report. The
    // on-screen display reads the same two members and therefore starts over here as well.
    m_statisticsStartMs = m_frameStartMs;
    m_frameCounter = 0;
}

void KestrixClient::DisplayStatistics()
{
    // The text is drawn by the engine, so without an initialised one there is nowhere to show it.
    if (!m_kestrixEngine || !m_kestrixEngine->IsInitialized())
    {
        return;
    }
    // The same calculation as in UpdateStatistics, but nothing is reset here. In the first second
    // after a report the span is 0, and the display shows 0.
    int64_t span = (m_frameStartMs - m_statisticsStartMs) / 1000;
    int cyclesPerSecond = span > 0 ? static_cast<int>(m_frameCounter / span) : 0;
    m_kestrixEngine->DrawDiagnosticText(15, 15, FormatString("Cycles/Second: %d", cyclesPerSecond).c_str());
    const RateTrackerInterface* render = m_activeView ? m_activeView->GetRenderRateTracker() : nullptr;
    if (render)
    {
        m_kestrixEngine->DrawDiagnosticText(
            15, 30, FormatString("Render/Second: %d", static_cast<int>(render->GetCountRate(1000))).c_str());
        m_kestrixEngine->DrawDiagnosticText(
            15, 45,
            FormatString("Render Time Total: %d", static_cast<int>(render->GetValueRate(1000))).c_str());
        m_kestrixEngine->DrawDiagnosticText(
            15, 60, FormatString("Render Time Avg: %d", static_cast<int>(render->GetAverage())).c_str());
    }
}

// Ignores upper and lower case; false for every name while no view is active.
bool KestrixClient::IsActiveView(const char* viewName) const
{
    return m_activeView && strcasecmp(m_activeView->GetName(), viewName) == 0;
}

// ---------------------------------------------------------------------------------------------------------
// Teardown

void KestrixClient::DestroyView(std::unique_ptr<KestrixViewInterface>& view)
{
    if (view)
    {
        // m_activeView does not own the view, so it must be cleared before the object goes;
        // GiveTime would otherwise use a destroyed view.
        if (m_activeView == view.get())
        {
            m_activeView = nullptr;
        }
        view->Destroy();
        view.reset();
    }
}

void KestrixClient::DestroyHttpManager()
{
    TarnUtil::LogInfo(nullptr, "Destroying the http manager.");
    if (m_httpManager)
    {
        // The handler is removed first, so that the manager has no client to call back while it is
        // being destroyed.
        m_httpManager->ClearHandler();
        m_httpManager.reset();
    }
}

void KestrixClient::DestroyUpdaterApi()
{
    TarnUtil::LogInfo(nullptr, "Destroying the application updater api.");
    if (m_updaterApi)
    {
        m_updaterApi->ClearHandler();
        m_updaterApi.reset();
    }
}

void KestrixClient::DestroyNativePatcher()
{
    TarnUtil::LogInfo(nullptr, "Destroying the native patcher.");
    if (m_patcherNative)
    {
        // First the handler is removed, then the library that made the patcher destroys it; it
        // must not be deleted here. With no library only the pointer is cleared, which also stops
        // the ticks in GiveTime.
        m_patcherNative->SetHandler(nullptr);
        if (m_patcherFactory)
        {
            m_patcherFactory->DestroyPatcher(m_patcherNative);
        }
        m_patcherNative = nullptr;
        m_nativeInstalls.clear(); // gone with the patcher
    }
}

void KestrixClient::DestroyBasicSplashScreen()
{
    TarnUtil::LogInfo(nullptr, "Destroying basic splash screen.");
    if (m_basicSplashScreen)
    {
        m_basicSplashScreen->ClearHandler();
        m_basicSplashScreen->Destroy();
        m_basicSplashScreen.reset();
    }
}

// The order matters. Sources of callbacks go first, then the patchers and their library, then the
// splash, loading and recovery views. The main view is destroyed only after the engine's shutdown,
// and the web core after the last view. Logging is closed near the end, so that the steps before
// it can still be recorded.
void KestrixClient::Shutdown()
{
    TarnUtil::LogInfo(nullptr, "Shutting down.");
    m_gameReadyEvent.reset();

    DestroyHttpManager();
    DestroyUpdaterApi();

    // The views still exist here and are destroyed further down, but none of them counts as active
    // any more.
    m_activeView = nullptr;

    TarnUtil::LogInfo(nullptr, "Disabling command processing.");
    if (m_commandManager)
    {
        m_commandManager->EnableCommandProcessing(false);
    }

    TarnUtil::LogInfo(nullptr, "Shutting down browser patcher.");
    if (m_patcherFactory)
    {
        m_patcherFactory->ClearLogHandler();
    }
    TarnUtil::LogInfo(nullptr, "Destroying the browser patcher.");
    if (m_patcherBrowser)
    {
        m_patcherBrowser->SetHandler(nullptr);
        if (m_patcherFactory)
        {
            m_patcherFactory->DestroyPatcherBrowser(m_patcherBrowser);
        }
        m_patcherBrowser = nullptr;
    }
    DestroyNativePatcher();
    TarnUtil::LogInfo(nullptr, "Destroying patcher object factory.");
    if (m_patcherFactory)
    {
        // Must come after both patchers are given back, since destroying them is a call into this
        // library.
        m_patcherFactory->Unload();
    }

    TarnUtil::LogInfo(nullptr, "Destroying auxiliary views.");
    DestroyBasicSplashScreen();
    DestroyView(m_loadingScreenView);
    DestroyView(m_recoveryView);

    TarnUtil::LogInfo(nullptr, "Shutting down engine.");
    if (m_kestrixEngine)
    {
        m_kestrixEngine->ClearHandler();
        m_kestrixEngine->Shutdown();
    }
    TarnUtil::LogInfo(nullptr, "Destroying main view.");
    DestroyView(m_mainView);
    TarnUtil::LogInfo(nullptr, "Destroying web core.");
    m_webCore.reset();

    TarnUtil::LogInfo(nullptr, "Shutting down log service.");
    // Only this client's own registration is removed; a handler that someone else has installed
    // stays. It has to happen before m_loggingApi is destroyed, because OnLog writes to it.
    if (TarnUtil::GetLogHandler() == this)
    {
        TarnUtil::SetLogHandler(nullptr);
    }
    // The local files first, within their own budget, so that the slower flush of the telemetry client
    // cannot cost them their last lines when the process-kill timer ends the teardown.
    if (m_loggingApi)
    {
        m_loggingApi->Flush(kLoggingFlushBudgetMs);
    }
    if (m_externalLoggingApiWrapper)
    {
        m_externalLoggingApiWrapper->Shutdown(kTelemetryShutdownBudgetMs);
    }
    // Destroyed after the flush, so that lines still waiting had their chance to be written.
    m_loggingApi.reset();

    if (m_stateMachine)
    {
        // On the normal way Run has already stopped the machine; this covers a teardown without
        // it.
        m_stateMachine->Stop();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Log handler

void KestrixClient::OnLog(int level, const char* channel, const char* format, va_list args)
{
    // Declared at method level because channel may point into it until the last use below.
    TarnUtil::IString<char> defaultChannel;
    if (!channel || !*channel)
    {
        TarnUtil::GetDefaultLogChannel(defaultChannel);
        channel = defaultChannel.c_str();
    }
    bool remote = false;
    // A line goes to the telemetry client only if its channel starts with '#', its level does not
    // exceed the configured limit and there is a connection. With a limit of 3, level 3 is sent
    // and level 4 stays local. The '#' is removed in either case.
    if (channel[0] == '#')
    {
        ++channel;
        remote = level <= m_remoteLogLevel && m_externalLoggingApiWrapper &&
                 m_externalLoggingApiWrapper->IsConnected();
    }
    if (m_loggingApi)
    {
        va_list copy;
        // Formatting uses up a va_list, and the same arguments may be needed again for the remote
        // line, so each use works on its own copy.
        va_copy(copy, args);
        m_loggingApi->Log(level, channel, format, copy);
        va_end(copy);
    }
    if (remote)
    {
        TarnUtil::IString<char> message;
        va_list copy;
        va_copy(copy, args);
        message.FormatV(format, copy);
        va_end(copy);
        // The remote line starts with user id, session id and system fingerprint, which ties it to
        // one run, for example "(user-id, 1700000005, c3lzdGVt) Shutting down.". The local file
        // gets the text without this prefix.
        std::string line =
            FormatString("(%s, %lld, %s) %s", m_userId.c_str(), static_cast<long long>(m_sessionId),
                         m_systemFingerprint.c_str(), message.c_str());
        m_externalLoggingApiWrapper->LogLine(level, channel, line.c_str());
    }
}
