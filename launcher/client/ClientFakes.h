#pragma once

// Recording fakes of the application object's components, for its unit tests.

#include "launcher/client/KestrixClient.h"
#include "launcher/interfaces/ClientComponents.h"

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What the fakes saw, in order.
struct Journal
{
    // One list for all fakes, so the order of calls across different components can be checked as
    // well. An entry starts with the component's name, as in "http.GiveTime".
    std::vector<std::string> calls;
    std::vector<std::string> logs; // "channel|text", channel without '#'
    // Event id with its arguments turned into text, so that a test compares strings whatever kind
    // the values had.
    std::vector<std::pair<int, std::vector<std::string>>> events;

    void Add(const std::string& call) { calls.push_back(call); }
    // Compares the end of a line, not its middle: "Shutting down." finds "Kestrix.log|Shutting
    // down.", while "Shutting" does not. An empty text matches as soon as one line exists.
    bool HasLog(const std::string& text) const
    {
        for (const std::string& line : logs)
        {
            // The size test must come first: for a line shorter than text the subtraction would
            // wrap around to a huge position and compare would throw std::out_of_range.
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
            {
                return true;
            }
        }
        return false;
    }
    // Counts by id alone; the arguments play no part.
    int CountEvents(int id) const
    {
        int count = 0;
        for (const auto& event : events)
        {
            count += event.first == id ? 1 : 0;
        }
        return count;
    }
};

// Both clocks move together, and within this class only through Advance, so the timing of a run
// depends on the test and not on the machine.
class FakeClock : public ClientClock
{
public:
    int64_t MonotonicMilliseconds() override { return monotonicMs; }
    int64_t WallSeconds() override { return wallSeconds; }
    // Returns at once: the length is kept for the test and time jumps by it, which lets a loop
    // that waits for a time-out reach it without real waiting.
    void SleepMilliseconds(int ms) override
    {
        sleeps.push_back(ms);
        Advance(ms);
    }
    // Milliseconds that do not fill a second are carried to the next call. Two calls with 600
    // leave a remainder of 600, then reach 1200, which adds one second and leaves 200. Adding ms /
    // 1000 in each call would lose both.
    void Advance(int ms)
    {
        monotonicMs += ms;
        wallRemainderMs += ms;
        wallSeconds += wallRemainderMs / 1000;
        wallRemainderMs %= 1000;
    }

    // Starts at 4294967296, one above the largest unsigned 32-bit value, so code that squeezes a
    // time into 32 bits shows wrong values in a test.
    int64_t monotonicMs = int64_t(1) << 32;
    int64_t wallSeconds = 1700000000;
    int64_t wallRemainderMs = 0;
    std::vector<int> sleeps;
};

// Serves the configuration from a map whose keys have the form "[section]key", for example
// "[Settings]Locale". A test must write its keys in just this form, including upper and lower
// case.
class FakeConfig : public ConfigInterface
{
public:
    explicit FakeConfig(Journal& journal, std::map<std::string, std::string> values)
        : m_journal(journal), m_values(std::move(values))
    {
    }
    // Only records the command line; the values stay those given to the constructor. The pointer
    // must not be null, because it is joined to a std::string.
    void LoadConfiguration(const char* commandLine) override
    {
        m_journal.Add(std::string("config.Load(") + commandLine + ")");
    }
    void DumpConfigValues() override { m_journal.Add("config.Dump"); }
    // A key that is not in the map reads as empty text, so a missing value cannot be told from an
    // empty one.
    std::string GetText(const char* section, const char* key) const override
    {
        auto found = m_values.find(std::string("[") + section + "]" + key);
        return found == m_values.end() ? std::string() : found->second;
    }
    // Reads leading digits and gives 0 where there are none: "12ms" is 12, and a missing key is 0.
    int GetNumber(const char* section, const char* key) const override
    {
        return std::atoi(GetText(section, key).c_str());
    }
    // Looks at the first character alone: "1", "true", "T" and also "10" are on; "0", "yes", "on"
    // and a missing key are off.
    bool GetSwitch(const char* section, const char* key) const override
    {
        std::string value = GetText(section, key);
        return !value.empty() && (value[0] == '1' || value[0] == 'T' || value[0] == 't');
    }

private:
    Journal& m_journal;
    std::map<std::string, std::string> m_values;
};

// Answers with success throughout, so a client that uses it takes its success paths at start-up.
class FakeServices : public StartupServicesInterface
{
public:
    FakeServices(Journal& journal, int storedLaunchCount) : m_journal(journal), m_stored(storedLaunchCount) {}
    bool LoadOrCreateUserFingerprint(std::string& userId) override
    {
        m_journal.Add("services.UserFingerprint");
        userId = "user-id";
        return true;
    }
    std::string ComputeSystemFingerprint() override
    {
        m_journal.Add("services.SystemFingerprint");
        // The text must not be empty: the client ignores an empty fingerprint and keeps the value
        // it had.
        return "c3lzdGVt";
    }
    bool LoadUserAttributes(const std::string& gameCode, int& launchCount) override
    {
        m_journal.Add("services.LoadAttributes(" + gameCode + ")");
        launchCount = m_stored;
        return true;
    }
    // The new count goes to the journal but not into m_stored, so a later load gives the count
    // from construction again.
    bool SaveUserAttributes(const std::string& gameCode, int launchCount) override
    {
        m_journal.Add("services.SaveAttributes(" + gameCode + "," + std::to_string(launchCount) + ")");
        return true;
    }
    // Leaves the real working folder of the test process as it is; the configured folder and the
    // mode switch are not recorded.
    void SetWorkingDirectory(const std::string& programPath, const std::string&, bool) override
    {
        m_journal.Add("services.SetWorkingDirectory(" + programPath + ")");
    }
    bool SetLocale(const std::string& locale) override
    {
        m_journal.Add("services.SetLocale(" + locale + ")");
        return true;
    }
    bool RegisterApplication(const std::string&, const std::string&, const std::string&) override
    {
        m_journal.Add("services.RegisterApplication");
        return true;
    }

private:
    Journal& m_journal;
    int m_stored;
};

// Puts each formatted line into the journal's logs, and its own creation and destruction into
// calls. The folder in those two entries tells the services apart, because the client replaces its
// start-up service with one for the configured folder.
class FakeLogging : public LoggingServiceInterface
{
public:
    FakeLogging(Journal& journal, std::string directory)
        : m_journal(journal), m_directory(std::move(directory))
    {
        m_journal.Add("logging.Create(" + m_directory + ")");
    }
    ~FakeLogging() override { m_journal.Add("logging.~(" + m_directory + ")"); }
    void Log(int, const char* channel, const char* format, va_list args) override
    {
        char text[4096];
        // Cuts longer texts at 4095 characters and still ends them with a zero.
        std::vsnprintf(text, sizeof(text), format, args);
        m_journal.logs.push_back(std::string(channel) + "|" + text);
    }
    void GiveTime(int budgetMs) override
    {
        m_journal.Add("logging.GiveTime(" + std::to_string(budgetMs) + ")");
    }
    void Flush(int maxMs) override
    {
        m_journal.Add("logging.Flush(" + std::to_string(maxMs) + ")");
        // The entry is written before the hook runs, so whatever the hook causes stands after it
        // in the journal.
        if (onFlush)
        {
            onFlush();
        }
    }

    // Optional. The client flushes the local log in its teardown just before it shuts the
    // telemetry client down, so a test can step in at that point.
    std::function<void()> onFlush;

private:
    Journal& m_journal;
    std::string m_directory;
};

class FakeTelemetry : public TelemetryInterface
{
public:
    explicit FakeTelemetry(Journal& journal) : m_journal(journal) {}
    ~FakeTelemetry() override { m_journal.Add("telemetry.~"); }
    void Initialize(const char* addressList, bool compression) override
    {
        m_journal.Add(std::string("telemetry.Initialize(") + addressList + "," + (compression ? "1" : "0") +
                      ")");
    }
    void GiveTime() override { m_journal.Add("telemetry.GiveTime"); }
    // Not being connected makes the client's OnLog keep its lines local, so LogLine below gets
    // none from there.
    bool IsConnected() const override { return false; }
    void LogLine(int, const char*, const char*) override {}
    void LogEvent(int eventId, const std::vector<TelemetryValue>& args) override
    {
        std::vector<std::string> texts;
        for (const TelemetryValue& value : args)
        {
            // The kind decides which member holds the value; whatever is neither Text nor UInt64
            // is read as the signed number.
            texts.push_back(value.kind == TelemetryValue::Kind::Text ? value.text
                            : value.kind == TelemetryValue::Kind::UInt64
                                ? std::to_string(value.unsignedNumber)
                                : std::to_string(value.number));
        }
        // Recorded twice: here with the arguments, and in calls by id alone, which shows the
        // event's place among the other calls.
        m_journal.events.emplace_back(eventId, texts);
        m_journal.Add("telemetry.Event(" + std::to_string(eventId) + ")");
    }
    void LogSession() override { m_journal.Add("telemetry.LogSession"); }
    void Shutdown(int budgetMs) override
    {
        m_journal.Add("telemetry.Shutdown(" + std::to_string(budgetMs) + ")");
    }

private:
    Journal& m_journal;
};

// A component whose every operation is one journal line under its name.
template <typename Interface> class Recorder : public Interface
{
public:
    // The name becomes the prefix of each entry, so two recorders of the same type can be told
    // apart by it.
    Recorder(Journal& journal, std::string name) : m_journal(journal), m_name(std::move(name)) {}
    // Makes the order of destruction visible as "name.~". The derived part is gone at this point,
    // but Add is not virtual and uses only members of this class.
    ~Recorder() override { Add("~"); }

protected:
    void Add(const std::string& op) const { m_journal.Add(m_name + "." + op); }
    Journal& m_journal;
    std::string m_name;
};

// Samples write nothing to the journal, so profiling does not add entries for each component in a
// frame; enabling and resetting do show.
class FakeProfiler : public Recorder<ProfilerInterface>
{
public:
    using Recorder::Recorder;
    void Enable() override { Add("Enable"); }
    void BeginSample(const char*) override {}
    void EndSample() override {}
    std::string SnapshotText() override { return "snapshot"; }
    void Reset() override { Add("Reset"); }
};

class FakeTracker : public Recorder<SystemResourceTrackerInterface>
{
public:
    using Recorder::Recorder;
    void GiveTime() override { Add("GiveTime"); }
    ResourceUsage GetUsage() const override { return {}; }
    ResourceSnapshot TakeSnapshot() const override { return {}; }
};

// No thread stands behind it: heartbeats are only noted, and a long gap between them has no
// effect.
class FakeMonitor : public Recorder<InfiniteLoopMonitorInterface>
{
public:
    using Recorder::Recorder;
    void Start() override { Add("Start"); }
    void SetHeartbeat() override { Add("Heartbeat"); }
    void RequestStop() override { Add("RequestStop"); }
    // Returns at once, whatever time the caller allows.
    void WaitForStop(int maxMs) override { Add("WaitForStop(" + std::to_string(maxMs) + ")"); }
};

class FakeCrashReporter : public Recorder<CrashReporterInterface>
{
public:
    using Recorder::Recorder;
    bool Initialize(const CrashReporterSetup& setup) override
    {
        // The address is the only part of the setup that is noted; the other fields cannot be
        // checked through the journal.
        Add("Initialize(" + setup.address + ")");
        return true;
    }
};

class FakeHttp : public Recorder<HttpManagerInterface>
{
public:
    using Recorder::Recorder;
    void GiveTime() override { Add("GiveTime"); }
    void ClearHandler() override { Add("ClearHandler"); }
};

class FakeUpdater : public Recorder<UpdaterApiInterface>
{
public:
    using Recorder::Recorder;
    bool Initialize(const char* guid, const char* locale, const char* folder, bool) override
    {
        // The three texts must not be null, since they are joined to std::string. The last
        // argument is not recorded.
        Add(std::string("Initialize(") + guid + "," + locale + "," + folder + ")");
        return true;
    }
    void GiveTime() override { Add("GiveTime"); }
    void ClearHandler() override { Add("ClearHandler"); }
};

class FakeLibrary : public Recorder<PatcherLibraryInterface>
{
public:
    using Recorder::Recorder;
    void ClearLogHandler() override { Add("ClearLogHandler"); }
    void DestroyPatcherBrowser(PatcherBrowser*) override { Add("DestroyPatcherBrowser"); }
    // Notes the call without deleting the object, so a patcher that a test has put in place still
    // exists after the client's teardown.
    void DestroyPatcher(Patcher*) override { Add("DestroyPatcher"); }
    void Unload() override { Add("Unload"); }
};

class FakePatcherUpdater : public Recorder<PatcherUpdaterInterface>
{
public:
    using Recorder::Recorder;
    bool IsRunning() const override { return running; }
    void GiveTime() override { Add("GiveTime"); }
    // The client asks for this in each frame and gives the updater time only while it is true.
    bool running = true;
};

class FakeEngine : public Recorder<KestrixEngineInterface>
{
public:
    using Recorder::Recorder;
    // Being initialised takes the client past the checks in its statistics, so it does ask for the
    // message rate tracker.
    bool IsInitialized() const override { return true; }
    void GiveTime(int budgetMs) override { Add("GiveTime(" + std::to_string(budgetMs) + ")"); }
    void ClearHandler() override { Add("ClearHandler"); }
    void Shutdown() override { Add("Shutdown"); }
    // Null makes the client leave the message figures and their event out of the statistics.
    const RateTrackerInterface* GetUiMessageRateTracker() const override { return nullptr; }
    void DrawDiagnosticText(int, int, const char*) override {}
};

class FakeCommands : public Recorder<CommandManagerInterface>
{
public:
    using Recorder::Recorder;
    void EnableCommandProcessing(bool enable) override { Add(enable ? "Enable(1)" : "Enable(0)"); }
};

// Runs no state step. It keeps the table of states that the client registers, and a test gets
// control in each frame through onTick.
class FakeMachine : public Recorder<StateMachineInterface>
{
public:
    using Recorder::Recorder;
    // Notes one text per state: the name, then E, X and L for the enter, execute and exit steps,
    // with "-" for a null one. A state with only an execute step, such as "Starting", becomes
    // "Starting:-X-". This goes to states and not to the journal.
    void AddState(const char* name, KestrixStateStep enter, KestrixStateStep execute,
                  KestrixStateStep exit) override
    {
        states.push_back(std::string(name) + ":" + (enter ? "E" : "-") + (execute ? "X" : "-") +
                         (exit ? "L" : "-"));
    }
    void Start(const char* initialState) override
    {
        running = true;
        Add(std::string("Start(") + initialState + ")");
    }
    void Stop() override
    {
        running = false;
        Add("Stop");
    }
    void GiveTime() override
    {
        Add("GiveTime");
        ++ticks;
        // The count is raised first, so the hook gets 1 in the first frame. The client's Run ends
        // only after a shutdown request, and this hook is a place to make one at a chosen frame.
        if (onTick)
        {
            onTick(ticks);
        }
    }
    bool IsRunning() const override { return running; }
    bool IsTransitionPending() const override { return pending; }

    std::vector<std::string> states;
    bool running = false;
    // When true, the client sleeps only its minimum after the frame, as it does in the middle of a
    // transition.
    bool pending = false;
    int ticks = 0;
    std::function<void(int)> onTick;
};

class FakeView : public Recorder<KestrixViewInterface>
{
public:
    using Recorder::Recorder;
    // The journal prefix doubles as the view's name. The client compares it with "Loading", so a
    // loading view needs that name to be recognised. The pointer is valid as long as the view
    // exists.
    const char* GetName() const override { return m_name.c_str(); }
    void GiveTime() override { Add("GiveTime"); }
    bool IsRenderingEnabled() const override { return renderingEnabled; }
    void Render(bool force) override { Add(force ? "Render(1)" : "Render(0)"); }
    void CallExternalObjectMethod(const char* object, const char* method,
                                  const std::vector<std::string>&) override
    {
        Add(std::string("Call(") + object + "." + method + ")");
    }
    // Null makes the client skip the render figures in its statistics.
    const RateTrackerInterface* GetRenderRateTracker() const override { return nullptr; }
    void Destroy() override { Add("Destroy"); }
    // When false, the active view still gets GiveTime but no Render, and a repaint request of the
    // client stays pending.
    bool renderingEnabled = true;
};

class FakeSplash : public Recorder<SplashScreenInterface>
{
public:
    using Recorder::Recorder;
    void GiveTime(int budgetMs) override { Add("GiveTime(" + std::to_string(budgetMs) + ")"); }
    void ClearHandler() override { Add("ClearHandler"); }
    void Destroy() override { Add("Destroy"); }
};

class FakeWebCore : public Recorder<WebCoreInterface>
{
public:
    using Recorder::Recorder;
    void Update() override { Add("Update"); }
    // With waits set, the core spends the frame's sleep itself.
    bool Wait(int minMs, int maxMs) override
    {
        if (waits)
        {
            Add("Wait(" + std::to_string(minMs) + "," + std::to_string(maxMs) + ")");
        }
        // False makes the client sleep on its clock, which moves FakeClock forward. True replaces
        // that sleep, so the fake clock stands still for the rest of the frame. A refused wait
        // leaves no journal entry.
        return waits;
    }
    bool waits = false;
};

class FakeGameReady : public Recorder<GameReadyEventInterface>
{
public:
    using Recorder::Recorder;
    bool IsSet() const override { return set; }
    // Set from the start, so the client takes the signal in its next frame and then drops the
    // event.
    bool set = true;
};

class FakeBrowserPatcher : public PatcherBrowser
{
public:
    explicit FakeBrowserPatcher(Journal& journal) : m_journal(journal) {}
    ~FakeBrowserPatcher() override = default;
    bool Initialize() override { return true; }
    // Notes only whether a handler was set or removed. The teardown passes null before it gives
    // the patcher back.
    void SetHandler(PatcherBrowserHandler* handler) override
    {
        m_journal.Add(handler ? "browser.SetHandler(client)" : "browser.SetHandler(none)");
    }
    void Tick() override { m_journal.Add("browser.Tick"); }
    void Reserved() override {}
    void SetParameter(const char*, const char*) override {}
    void Run() override {}
    bool OpenStream(const char*) override { return false; }
    void Query(const char*, char* buffer, int bufferSize) override
    {
        // The answer is an empty text, but a buffer of size 0 has no room even for the terminating
        // zero.
        if (bufferSize > 0)
        {
            buffer[0] = 0;
        }
    }

private:
    Journal& m_journal;
};

class FakeNativePatcher : public Patcher
{
public:
    explicit FakeNativePatcher(Journal& journal) : m_journal(journal) {}
    ~FakeNativePatcher() override = default;
    void SetHandler(PatcherHandler* handler) override
    {
        m_journal.Add(handler ? "native.SetHandler(client)" : "native.SetHandler(none)");
    }
    void Tick() override { m_journal.Add("native.Tick"); }
    bool Install(const char*, const char*, const char*) override { return false; }

private:
    Journal& m_journal;
};

// Creates every component it is told to; with all switches off it creates none.
class FakeFactory : public ClientComponentFactory
{
public:
    explicit FakeFactory(Journal& journal, bool all = true) : m_journal(journal)
    {
        // All switches get the same value here. A test that changes single ones must do so before
        // it creates the client, whose constructor already asks for many of the components.
        config = logging = telemetry = services = profiler = tracker = monitor = crash = http = updater =
            library = patcherUpdater = engine = commands = machine = all;
    }

    std::unique_ptr<ConfigInterface> CreateConfig() override
    {
        // The map is copied, so changes to values after the client exists no longer reach its
        // configuration.
        return config ? std::make_unique<FakeConfig>(m_journal, values) : nullptr;
    }
    std::unique_ptr<StartupServicesInterface> CreateStartupServices(KestrixClient&) override
    {
        return services ? std::make_unique<FakeServices>(m_journal, storedLaunchCount) : nullptr;
    }
    std::unique_ptr<LoggingServiceInterface> CreateLoggingService(const LoggingServiceSetup& setup) override
    {
        if (!logging)
        {
            return nullptr;
        }
        auto service = std::make_unique<FakeLogging>(m_journal, setup.logDirectory);
        // With a configuration the client asks twice, first for the start-up folder and then for
        // the configured one; these two members describe the later service.
        lastLogging = service.get();
        lastLoggingSetup = setup;
        return service;
    }
    std::unique_ptr<TelemetryInterface> CreateTelemetry(KestrixClient&) override
    {
        return telemetry ? std::make_unique<FakeTelemetry>(m_journal) : nullptr;
    }
    std::unique_ptr<ProfilerInterface> CreateProfiler() override
    {
        return profiler ? std::make_unique<FakeProfiler>(m_journal, "profiler") : nullptr;
    }
    std::unique_ptr<SystemResourceTrackerInterface> CreateSystemResourceTracker(int) override
    {
        return tracker ? std::make_unique<FakeTracker>(m_journal, "tracker") : nullptr;
    }
    std::unique_ptr<InfiniteLoopMonitorInterface>
    CreateInfiniteLoopMonitor(int timeoutMs, const std::string& file, int pollMs) override
    {
        if (!monitor)
        {
            return nullptr;
        }
        // The arguments are noted here because the fake monitor does not receive them.
        m_journal.Add("monitor.Create(" + std::to_string(timeoutMs) + "," + file + "," +
                      std::to_string(pollMs) + ")");
        return std::make_unique<FakeMonitor>(m_journal, "monitor");
    }
    std::unique_ptr<CrashReporterInterface> CreateCrashReporter(KestrixClient&) override
    {
        return crash ? std::make_unique<FakeCrashReporter>(m_journal, "crash") : nullptr;
    }
    std::unique_ptr<HttpManagerInterface> CreateHttpManager(KestrixClient&,
                                                            const HttpManagerSetup& setup) override
    {
        if (!http)
        {
            return nullptr;
        }
        m_journal.Add("http.Create");
        // A copy for the test, which can thus read the setup after the client has handed it over.
        httpSetup = setup;
        return std::make_unique<FakeHttp>(m_journal, "http");
    }
    std::unique_ptr<UpdaterApiInterface> CreateUpdaterApi(KestrixClient&) override
    {
        return updater ? std::make_unique<FakeUpdater>(m_journal, "updater") : nullptr;
    }
    std::unique_ptr<PatcherLibraryInterface> CreatePatcherLibrary() override
    {
        return library ? std::make_unique<FakeLibrary>(m_journal, "library") : nullptr;
    }
    std::unique_ptr<PatcherUpdaterInterface> CreatePatcherUpdater(KestrixClient&) override
    {
        return patcherUpdater ? std::make_unique<FakePatcherUpdater>(m_journal, "patcherUpdater") : nullptr;
    }
    std::unique_ptr<KestrixEngineInterface> CreateEngine() override
    {
        return engine ? std::make_unique<FakeEngine>(m_journal, "engine") : nullptr;
    }
    std::unique_ptr<CommandManagerInterface> CreateCommandManager() override
    {
        return commands ? std::make_unique<FakeCommands>(m_journal, "commands") : nullptr;
    }
    std::unique_ptr<StateMachineInterface> CreateStateMachine(KestrixClient&) override
    {
        if (!machine)
        {
            return nullptr;
        }
        auto created = std::make_unique<FakeMachine>(m_journal, "machine");
        lastMachine = created.get();
        return created;
    }

    bool config, logging, telemetry, services, profiler, tracker, monitor, crash, http, updater, library,
        patcherUpdater, engine, commands, machine;
    std::map<std::string, std::string> values;
    // The client raises the count by one at start-up, so a value of 4 here shows up as 5 in the
    // "services.SaveAttributes" entry.
    int storedLaunchCount = 0;
    HttpManagerSetup httpSetup;
    // Not owned: valid only until the client replaces or destroys that service.
    FakeLogging* lastLogging = nullptr;
    LoggingServiceSetup lastLoggingSetup;
    // Not owned: valid only while the client that asked for the machine exists.
    FakeMachine* lastMachine = nullptr;

private:
    Journal& m_journal;
};

// Reaches the members that the screen states fill, so that tests can put views and plug-in objects in place.
struct KestrixClientProbe
{
    // Hands the views over to the client but leaves m_activeView as it was, so Activate has to
    // follow before one of them gets frames as the active view.
    static void SetViews(KestrixClient& client, std::unique_ptr<KestrixViewInterface> loading,
                         std::unique_ptr<KestrixViewInterface> main,
                         std::unique_ptr<KestrixViewInterface> recovery)
    {
        client.m_loadingScreenView = std::move(loading);
        client.m_mainView = std::move(main);
        client.m_recoveryView = std::move(recovery);
    }
    // Compares names exactly, whereas the client's own comparison ignores case. Empty slots are
    // passed over; with no match the active view stays, and if two views share the name the last
    // one wins.
    static void Activate(KestrixClient& client, const char* name)
    {
        for (auto* view :
             {client.m_loadingScreenView.get(), client.m_mainView.get(), client.m_recoveryView.get()})
        {
            if (view && std::string(view->GetName()) == name)
            {
                client.m_activeView = view;
            }
        }
    }
    static void SetSplash(KestrixClient& client, std::unique_ptr<SplashScreenInterface> splash)
    {
        client.m_basicSplashScreen = std::move(splash);
    }
    static void SetWebCore(KestrixClient& client, std::unique_ptr<WebCoreInterface> core)
    {
        client.m_webCore = std::move(core);
    }
    static void Transition(KestrixClient& client, const char* oldState, const char* newState)
    {
        client.TransitionState(oldState, newState, 0);
    }
    static void SetGameReady(KestrixClient& client, std::unique_ptr<GameReadyEventInterface> event)
    {
        client.m_gameReadyEvent = std::move(event);
    }
    // The client keeps plain pointers and gives them back to the patcher library at teardown.
    // FakeLibrary does not delete them, so the test stays their owner.
    static void SetPatchers(KestrixClient& client, PatcherBrowser* browser, Patcher* native)
    {
        client.m_patcherBrowser = browser;
        client.m_patcherNative = native;
    }
    static bool HasGameReady(const KestrixClient& client) { return client.m_gameReadyEvent != nullptr; }
};
