// The screen states, the application's event handling and the web core's set-up, driven through the real
// state machine with scripted views, window and engine library.

#include "launcher/client/ClientFakes.h"
#include "launcher/client/ClientStateMachine.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/client/WebCoreSetup.h"
#include "launcher/identity/StartupTestSupport.h"
#include "platform/webengine/FakeWebCore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{

// What a deleted view left behind.
struct GoneView
{
    // Keyed as "object.property", for example "LauncherViewport.LastErrorCode", in the same form
    // as the live view's map.
    std::map<std::string, std::string> properties;
    std::vector<std::string> loads;
};

// A view whose load outcome the test decides.
class ScriptedView : public KestrixViewInterface
{
public:
    // The view keeps references to the factory's two maps and to the journal, so all three must
    // outlive it. The fixture ensures this by declaring the client, which ends up owning the
    // views, after them.
    ScriptedView(Journal& journal, std::string name, std::map<std::string, ScriptedView*>& live,
                 std::map<std::string, GoneView>& gone)
        : m_journal(journal), m_name(std::move(name)), m_live(live), m_gone(gone)
    {
    }
    ~ScriptedView() override
    {
        // The copy is taken while the members still exist. It is filed by name, so a second view
        // of the same name replaces the record of the first.
        m_gone[m_name] = GoneView{properties, loads};
        // CreateView enters a new view under its name straight away, so an older view of that name
        // may be deleted later. Only the view the map still points at removes the entry; otherwise
        // the newer view would vanish from the tests' sight.
        if (m_live[m_name] == this)
        {
            m_live.erase(m_name);
        }
    }
    const char* GetName() const override { return m_name.c_str(); }
    void GiveTime() override {}
    bool IsRenderingEnabled() const override { return rendering; }
    void Render(bool) override {}
    void Resize(int width, int height) override
    {
        resizes.push_back(std::to_string(width) + "x" + std::to_string(height));
    }
    void CallExternalObjectMethod(const char*, const char*, const std::vector<std::string>&) override {}
    const RateTrackerInterface* GetRenderRateTracker() const override { return nullptr; }
    void Destroy() override
    {
        // Only notes the request. The object lives on until its owner deletes it, and the live map
        // and the gone map change in the destructor, not here.
        destroyed = true;
        Add("Destroy");
    }
    // Starting a load wipes the outcome of the one before, so a retried page counts as unanswered
    // again until the test sets loadReported. The list of loads is not wiped, which is how a test
    // can tell a retry from the first attempt.
    void LoadUrl(const char* text) override
    {
        url = text;
        loadReported = false;
        errorText.clear();
        loads.push_back(text);
        Add(std::string("LoadUrl(") + text + ")");
    }
    std::string GetUrl() const override { return url; }
    bool IsLoadReported() const override { return loadReported; }
    std::string GetErrorStatusText() const override { return errorText; }
    bool HasDocument() const override { return hasDocument; }
    void EnableRendering(bool enable) override { rendering = enable; }
    void SetFocus(bool focus) override { focused = focus; }
    void InjectKeyboardEvent(const WebEngine::WebKeyboardEvent& event) override
    {
        // The key code is written in decimal, so key 0x73 appears in the journal as "Key(115)".
        Add("Key(" + std::to_string(event.wParam) + ")");
    }
    void SetExternalObjectProperty(const char* object, const char* property, const char* value) override
    {
        properties[std::string(object) + "." + property] = value;
    }
    void SetLocalSiteDirectory(const char* folder) override { localSite = folder; }

    // The views share one journal, so each entry carries the view's name, as in "Main.Destroy".
    void Add(const std::string& op) { m_journal.Add(m_name + "." + op); }

    std::string url;
    // Each address asked for, in order and with repeats, while url holds just the latest.
    std::vector<std::string> loads;
    bool loadReported = false;
    std::string errorText;
    bool hasDocument = false;
    bool rendering = false;
    bool focused = false;
    bool destroyed = false;
    std::vector<std::string> resizes;
    std::string localSite;
    std::map<std::string, std::string> properties;

private:
    Journal& m_journal;
    std::string m_name;
    std::map<std::string, ScriptedView*>& m_live;
    std::map<std::string, GoneView>& m_gone;
};

class ScriptedWindow : public Recorder<KestrixEngineInterface>
{
public:
    using Recorder::Recorder;
    bool IsInitialized() const override { return initialized; }
    void GiveTime(int) override {}
    void ClearHandler() override { handler = nullptr; }
    void Shutdown() override { Add("Shutdown"); }
    const RateTrackerInterface* GetUiMessageRateTracker() const override { return nullptr; }
    void DrawDiagnosticText(int, int, const char*) override {}
    void SetHandler(KestrixEngineHandler* h) override { handler = h; }
    bool Initialize(const char*, const char*, const char* title, int w, int h, int, int) override
    {
        // The attempt is journalled even when it is scripted to fail.
        Add(std::string("Initialize(") + title + ")");
        initialized = !failInitialize;
        // A reported size of 0 means the window gets the size it asked for. With 640x480 reported
        // and 800x600 asked, the window comes up at 640x480 and GetViewportSize answers that.
        width = reportedWidth ? reportedWidth : w;
        height = reportedHeight ? reportedHeight : h;
        return initialized;
    }
    void GetViewportSize(int& w, int& h) const override
    {
        w = width;
        h = height;
    }
    void SetViewportSize(int w, int h) override
    {
        Add("SetViewportSize(" + std::to_string(w) + "," + std::to_string(h) + ")");
        // The fake accepts the new size at once, so a GetViewportSize after this call answers the
        // requested size and no longer the reported one.
        width = w;
        height = h;
    }
    void GetViewportPosition(int& x, int& y) const override
    {
        x = 12;
        y = 34;
    }
    void ShowViewport(bool show) override { visible = show; }
    void CloseViewport() override { Add("CloseViewport"); }

    KestrixEngineHandler* handler = nullptr;
    bool initialized = false;
    bool failInitialize = false;
    bool visible = false;
    int width = 0;
    int height = 0;
    int reportedWidth = 0;
    int reportedHeight = 0;
};

// Wraps the fake core so that tests can read what was configured and called. Update does nothing
// and the scripted views never use the core, so no page finishes loading unless a test says so.
class ScriptedCore : public WebCoreInterface
{
public:
    explicit ScriptedCore(const WebEngine::WebCoreConfig& config) : fake(config) {}
    void Update() override {}
    void SetBaseDirectory(const char* path) override { fake.setBaseDirectory(path); }
    void SetCustomResponsePage(int code, const char* path) override
    {
        fake.setCustomResponsePage(code, path);
    }
    void ClearCookies() override { fake.clearCookies(); }
    WebEngine::FakeWebCore fake;
};

class ScriptedLibrary : public WebEngineLibraryInterface
{
public:
    // Takes the address of the factory's core pointer, because the core is made later, inside the
    // client's start-up, and the test needs a way to reach it then.
    explicit ScriptedLibrary(ScriptedCore** made) : m_made(made) {}
    std::unique_ptr<WebCoreInterface> CreateWebCore(const WebEngine::WebCoreConfig& config) override
    {
        auto core = std::make_unique<ScriptedCore>(config);
        *m_made = core.get();
        return core;
    }

private:
    ScriptedCore** m_made;
};

// Hands out a browser patcher that is its own member, so the pointer is valid only as long as the
// library lives and the caller must not delete it.
class PatcherLibrary : public FakeLibrary
{
public:
    PatcherLibrary(Journal& journal, bool give)
        : FakeLibrary(journal, "library"), m_browser(journal), m_give(give)
    {
    }
    PatcherBrowser* CreatePatcherBrowserBySearch(const PatcherLibrarySearch&, std::string& path) override
    {
        // The path is filled in even when no patcher is given, so the null pointer is the only
        // sign of failure.
        path = "npvarlo.dll";
        return m_give ? &m_browser : nullptr;
    }

private:
    FakeBrowserPatcher m_browser;
    bool m_give;
};

// Joins the real state machine to the scripted parts. Each Create method passes ownership to the
// client and keeps a plain pointer for the test, so those pointers are usable only while the
// client still holds the objects.
class ScreenFactory : public FakeFactory
{
public:
    explicit ScreenFactory(Journal& journal) : FakeFactory(journal, false), m_journal(journal)
    {
        config = logging = telemetry = true;
        // Settings are keyed as "[Section]Name". A test that needs other values changes single
        // entries before it starts the client.
        values = {{"[WebBrowser]LaunchUrl", "http://127.0.0.1/main.html"},
                  {"[WebBrowser]LoadingScreenUrl", "http://127.0.0.1/loading.html"},
                  {"[WebBrowser]CrashRecoveryUrl", "http://127.0.0.1/recovery.html"},
                  {"[WebBrowser]LocalSiteDirectory", "./site"},
                  {"[Settings]AppName", "Quillon"},
                  {"[Display]WindowWidth", "800"},
                  {"[Display]WindowHeight", "600"}};
    }
    std::unique_ptr<StateMachineInterface> CreateStateMachine(KestrixClient& client) override
    {
        auto made = std::make_unique<ClientStateMachine>(client);
        // The plain pointer is taken before the object is returned, since the unique_ptr gives up
        // its hold on return.
        machine = made.get();
        return made;
    }
    std::unique_ptr<KestrixEngineInterface> CreateEngine() override
    {
        auto made = std::make_unique<ScriptedWindow>(m_journal, "window");
        window = made.get();
        // The window copies the script here, once. A test must therefore set failWindow and the
        // reported size before RunUntil; later changes to the factory have no effect on the
        // window.
        window->failInitialize = failWindow;
        window->reportedWidth = reportedWidth;
        window->reportedHeight = reportedHeight;
        return made;
    }
    std::unique_ptr<PatcherLibraryInterface> CreatePatcherLibrary() override
    {
        return std::make_unique<PatcherLibrary>(m_journal, givePatcher);
    }
    bool SetLibrarySearchFolder(const std::string& folder) override
    {
        // Journalled so that a test can check that the folder is set immediately before the engine
        // library is loaded.
        m_journal.Add("SetLibrarySearchFolder(" + folder + ")");
        return true;
    }
    std::unique_ptr<WebEngineLibraryInterface> LoadWebEngine(const std::string& path,
                                                             std::string& error) override
    {
        m_journal.Add("LoadWebEngine(" + path + ")");
        if (failLoad)
        {
            // This text comes back in the client's log line as dllLoadError, where the start-up
            // failure test looks for it.
            error = "cannot open shared object file";
            return nullptr;
        }
        return std::make_unique<ScriptedLibrary>(&core);
    }
    std::unique_ptr<KestrixViewInterface> CreateView(KestrixClient&, const ViewSetup& setup,
                                                     WebCoreInterface&, KestrixEngineInterface&) override
    {
        // The size goes into the entry, as in "CreateView(Main,640x480)", which lets a test check
        // what size a view was born with, before any resize.
        m_journal.Add("CreateView(" + setup.name + "," + std::to_string(setup.width) + "x" +
                      std::to_string(setup.height) + ")");
        if (setup.name == failView)
        {
            return nullptr;
        }
        auto made = std::make_unique<ScriptedView>(m_journal, setup.name, views, gone);
        // The newest view of a name takes the entry, and the view's destructor relies on this to
        // know whether the entry is still its own.
        views[setup.name] = made.get();
        return made;
    }

    ClientStateMachine* machine = nullptr;
    ScriptedWindow* window = nullptr;
    ScriptedCore* core = nullptr;
    std::map<std::string, ScriptedView*> views;
    std::map<std::string, GoneView> gone;
    bool failLoad = false;
    bool failWindow = false;
    bool givePatcher = true;
    int reportedWidth = 0;
    int reportedHeight = 0;
    std::string failView;

private:
    Journal& m_journal;
};

// Runs a whole client in one call and leaves it alive afterwards, so that a test can look at its
// views, window and core, or call more of its methods, once the loop has ended.
class ScreensTest : public ::testing::Test
{
protected:
    // Runs the client until onFrame answers true (then the user stops it) or a shutdown ends the run.
    void RunUntil(std::function<bool(int frame)> onFrame, int maxFrames = 20000)
    {
        ClientEnvironment env;
        env.factory = &factory;
        env.clock = &clock;
        env.programPath = "/opt/kestrix/Kestrix";
        int frame = 0;
        // Serves both as the stop signal and as the test's hook into the running loop: each poll
        // counts a frame, starting at 1, and lets onFrame act on the client. The limit keeps a run
        // that never meets its condition from hanging. With 20000, poll 20001 stops the run
        // without calling onFrame.
        env.stopRequested = [&, onFrame]
        {
            ++frame;
            // The window reports itself up a frame after it was asked to start.
            return frame > maxFrames || onFrame(frame);
        };
        // Stored in the fixture before Initialize, because the callbacks use the client member
        // while Run is still going.
        client = std::make_unique<KestrixClient>(env);
        client->Initialize("");
        client->Run();
    }

    // Needs the state machine to exist, so it may be called from onFrame or after a run, but not
    // before RunUntil.
    std::string State() const { return factory.machine->GetCurrentStateName(); }
    // Null means that no view of that name is alive, either because it was not created yet or
    // because it was deleted. Tests use it to check both.
    ScriptedView* View(const std::string& name)
    {
        auto found = factory.views.find(name);
        return found == factory.views.end() ? nullptr : found->second;
    }
    // The states entered, in order (telemetry event 30 with "Enter").
    std::vector<std::string> Entered() const
    {
        std::vector<std::string> states;
        for (const auto& event : journal.events)
        {
            // The size is checked before index 2 is read, so events with other argument counts are
            // passed over.
            if (event.first == 30 && event.second.size() == 3 && event.second[2] == "Enter")
            {
                states.push_back(event.second[1]);
            }
        }
        return states;
    }
    bool LogContains(const std::string& text) const
    {
        // Finds part of a line, which suits lines that end in a measured value such as
        // pageLoadTimeMs.
        return std::any_of(journal.logs.begin(), journal.logs.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // Answers the arguments of the first event with this id and ignores later ones. Without such
    // an event the result is empty, and the tests' at(n) then throws, which fails the test instead
    // of reading past the end.
    std::vector<std::string> EventArgs(int id) const
    {
        for (const auto& event : journal.events)
        {
            if (event.first == id)
            {
                return event.second;
            }
        }
        return {};
    }

    Journal journal;
    FakeClock clock;
    ScreenFactory factory{journal};
    std::unique_ptr<KestrixClient> client;
};

TEST_F(ScreensTest, ACleanLoadShowsTheLoadingPageThenReachesTheMainScreen)
{
    bool loadingShown = false;
    RunUntil(
        [&](int)
        {
            // The flag set inside the block makes it run once, although the state may last for
            // several frames.
            if (State() == "LoadingMainScreen" && View("Loading") && !View("Loading")->loadReported)
            {
                View("Loading")->loadReported = true;
                client->OnLoadViewSite(*View("Loading"), "http://127.0.0.1/loading.html", 0);
                // Sampled between the two answers, because the loading view is deleted once the
                // main screen is reached and could not be asked about after the run.
                loadingShown = client->IsActiveView("Loading");
                View("Main")->loadReported = true;
                client->OnLoadViewSite(*View("Main"), "http://127.0.0.1/main.html", 0);
            }
            return State() == "DisplayingMainScreen";
        });

    EXPECT_THAT(Entered(),
                ElementsAre("Starting", "InitializingEngine", "UpdatingPatcher", "CheckingForSelfUpdates",
                            "UpdatesCompleted", "LoadingMainScreen", "DisplayingMainScreen"));
    EXPECT_TRUE(loadingShown);
    EXPECT_EQ(View("Loading"), nullptr);
    // Together with the null above this proves that the loading view was created and then deleted,
    // rather than never made.
    EXPECT_EQ(factory.gone.count("Loading"), 1u);
    // The local site folder is configured, yet the main view must not receive it. The recovery
    // view does, as the 404 test checks.
    EXPECT_EQ(View("Main")->localSite, "");
    EXPECT_TRUE(client->IsActiveView("Main"));
    EXPECT_TRUE(View("Main")->rendering && View("Main")->focused);
    EXPECT_TRUE(factory.window->visible);
    // A single entry shows that the page was loaded once, without a retry.
    EXPECT_THAT(View("Main")->loads, ElementsAre("http://127.0.0.1/main.html"));
    EXPECT_EQ(EventArgs(41).at(0), "http://127.0.0.1/main.html");
    EXPECT_TRUE(
        LogContains("Kestrix.log|Main screen loaded, url=http://127.0.0.1/main.html, pageLoadTimeMs="));
    EXPECT_TRUE(journal.HasLog("Kestrix.log|Created the browser patcher."));
    EXPECT_EQ(client->GetFatalErrorCode(), 0);
}

TEST_F(ScreensTest, AMainPageAnsweredWith404LeadsToTheRecoveryPageWithItsCode)
{
    RunUntil(
        [&](int)
        {
            if (State() == "LoadingMainScreen" && !View("Main")->loadReported)
            {
                // The view's own state is set before the client is told, so that whatever the
                // client asks the view during the callback already fits the outcome.
                View("Main")->loadReported = true;
                View("Main")->errorText = "404";
                client->OnLoadViewSite(*View("Main"), "http://127.0.0.1/main.html", 1);
            }
            if (State() == "DisplayingRecoveryScreen" && !View("Recovery")->loadReported)
            {
                View("Recovery")->loadReported = true;
                client->OnLoadViewSite(*View("Recovery"), "http://127.0.0.1/recovery.html", 0);
            }
            // Waiting for the active view, and not just for the state, lets the run go on until
            // the recovery page has answered and is shown.
            return client->IsActiveView("Recovery");
        });

    EXPECT_THAT(Entered().back(), "DisplayingRecoveryScreen");
    EXPECT_EQ(client->GetFatalErrorCode(), 4);
    ScriptedView* recovery = View("Recovery");
    // The code shown to the page is the fatal error code, a dash and the view's error text: 4 and
    // "404" give "4-404". Without an error text the dash stays, as in "4-".
    EXPECT_EQ(recovery->properties["LauncherViewport.LastErrorCode"], "4-404");
    EXPECT_THAT(recovery->properties["LauncherViewport.LastErrorMessage"], HasSubstr("unable to connect"));
    // Builds with other endpoints have another support address, so the exact link is checked only
    // for the default ones.
    if (KESTRIX_DEFAULT_ENDPOINTS)
    {
        // The help link is the build's support page, a reserved name by default.
        EXPECT_THAT(
            recovery->properties["LauncherViewport.LastErrorMessage"],
            HasSubstr("<a href=&quot;https://support.quillon.invalid/&quot; target=&quot;_blank&quot;>"
                      "https://support.quillon.invalid/</a> for assistance."));
    }
    EXPECT_THAT(recovery->loads, ElementsAre("http://127.0.0.1/recovery.html"));
    EXPECT_EQ(recovery->localSite, "./site");
    EXPECT_EQ(View("Loading"), nullptr);
    EXPECT_EQ(EventArgs(27).at(3), "ClientError");
    EXPECT_TRUE(journal.HasLog("Kestrix.log|Failed to load the main view."));
}

TEST_F(ScreensTest, AMainPageThatNeverAnswersIsRetriedAt21SecondsAndGivenUpAt33)
{
    int64_t loadStart = 0;
    std::vector<int64_t> loadTimes;
    int64_t recoveryAt = 0;
    size_t seenLoads = 0;
    RunUntil(
        [&](int)
        {
            ScriptedView* main = View("Main");
            // A load is noticed by the list growing, since the retry uses the same address and the
            // url alone would not change. The time noted is that of the poll that sees it.
            if (main && main->loads.size() > seenLoads)
            {
                seenLoads = main->loads.size();
                loadTimes.push_back(clock.monotonicMs);
                // Keeps the time of the first load, because the limit for giving up is measured
                // from there and the retry does not restart it.
                loadStart = loadStart ? loadStart : clock.monotonicMs;
            }
            if (State() == "DisplayingRecoveryScreen" && !recoveryAt)
            {
                recoveryAt = clock.monotonicMs;
            }
            return recoveryAt != 0;
        });

    ASSERT_EQ(loadTimes.size(), 2u);
    EXPECT_GE(loadTimes[1] - loadTimes[0], 21000);
    // The 100 ms of slack allow for the client noticing a due time only when it next runs a frame.
    EXPECT_LT(loadTimes[1] - loadTimes[0], 21100);
    // Counted from the first load, so a page retried at 21 seconds has about 12 more seconds to
    // answer before the recovery page takes over at 33.
    EXPECT_GE(recoveryAt - loadStart, 33000);
    EXPECT_LT(recoveryAt - loadStart, 33100);
    EXPECT_EQ(client->GetFatalErrorCode(), 4);
    EXPECT_TRUE(journal.HasLog("Kestrix.log|Retry loading main screen, url=http://127.0.0.1/main.html"));
    EXPECT_EQ(View("Recovery")->properties["LauncherViewport.LastErrorCode"], "4-");
}

TEST_F(ScreensTest, AMainViewCrashShowsRecoveryAndReturnsToTheReloadedMainPage)
{
    // Each step waits for the state that the step before should lead to, and the phase number
    // keeps it from running twice: the page loads, the view crashes, the page answers again during
    // recovery, and the main screen returns.
    int phase = 0;
    bool cancelled = false;
    RunUntil(
        [&](int)
        {
            ScriptedView* main = View("Main");
            if (phase == 0 && State() == "LoadingMainScreen")
            {
                main->loadReported = true;
                client->OnLoadViewSite(*main, main->url.c_str(), 0);
                phase = 1;
            }
            else if (phase == 1 && State() == "DisplayingMainScreen")
            {
                // The view comes back from the crash with its page loading again.
                main->loadReported = false;
                client->OnViewCrash(*main, "http://127.0.0.1/main.html");
                phase = 2;
            }
            else if (phase == 2 && State() == "DisplayingRecoveryScreen")
            {
                // Leaves a shutdown pending while the recovery page is up. The return to the main
                // screen has to withdraw it, which the next phase checks.
                client->RequestShutdown("RecoveryFailed", 600);
                main->loadReported = true;
                client->OnLoadViewSite(*main, main->url.c_str(), 0);
                phase = 3;
            }
            else if (phase == 3 && State() == "DisplayingMainScreen")
            {
                // Read inside the run, before the callback asks for the stop, so that the end of
                // the run cannot affect the answer.
                cancelled = !client->IsShutdownRequested();
                return true;
            }
            return false;
        });

    EXPECT_EQ(phase, 3);
    EXPECT_TRUE(cancelled);
    // The code of the crash is kept even though the main page came back.
    EXPECT_EQ(client->GetFatalErrorCode(), 3);
    EXPECT_TRUE(client->IsActiveView("Main"));
    EXPECT_EQ(View("Recovery"), nullptr);
    // The recovery view is deleted by now, so its properties are read from the record it left
    // behind.
    EXPECT_EQ(factory.gone["Recovery"].properties["LauncherViewport.LastErrorCode"], "3-");
    EXPECT_TRUE(
        journal.HasLog("OnViewCrash - Web view crashed will attempt recovery, viewName=Main, "
                       "crashSite=http://127.0.0.1/main.html, recoverySite=http://127.0.0.1/recovery.html."));
}

TEST_F(ScreensTest, TheRecoveryPageFailingEndsTheRunAfterFiveSeconds)
{
    int64_t failedAt = 0;
    RunUntil(
        [&](int)
        {
            if (State() == "LoadingMainScreen" && !View("Main")->loadReported)
            {
                View("Main")->loadReported = true;
                View("Main")->errorText = "503";
                client->OnLoadViewSite(*View("Main"), "http://127.0.0.1/main.html", 2);
            }
            if (State() == "DisplayingRecoveryScreen" && !failedAt)
            {
                failedAt = clock.monotonicMs;
                // The view's loadReported stays false here, so the callback alone must be enough
                // to end the run.
                client->OnLoadViewSite(*View("Recovery"), "http://127.0.0.1/recovery.html", 2);
            }
            // Never asks for a stop, so the run has to end by the client's own shutdown. If it did
            // not, the frame limit would end it and the checks on the time would fail.
            return false;
        });

    EXPECT_EQ(client->GetFatalErrorCode(), 5);
    EXPECT_EQ(client->GetShutdownGraceSeconds(), 5);
    // The measured time must agree with the grace period of 5 seconds: between 5000 and 5100 ms
    // from the failure to the end of the run.
    EXPECT_GE(clock.monotonicMs - failedAt, 5000);
    EXPECT_LT(clock.monotonicMs - failedAt, 5100);
    EXPECT_EQ(EventArgs(18).at(0), "RecoveryFailed");
}

TEST_F(ScreensTest, ClosingTheWindowEndsTheRunAsAUserExit)
{
    int closedAt = 0;
    int lastFrame = 0;
    RunUntil(
        [&](int frame)
        {
            lastFrame = frame;
            if (!closedAt && State() == "LoadingMainScreen")
            {
                // Both notices come in the same frame, first closing and then closed.
                client->OnViewportClosing();
                client->OnViewportClosed();
                closedAt = frame;
            }
            return false;
        });

    // The run ends before the next frame.
    EXPECT_EQ(lastFrame, closedAt);
    // The first argument of event 18 is the reason for the shutdown.
    EXPECT_EQ(EventArgs(18).at(0), "UserExit");
    EXPECT_TRUE(journal.HasLog("Kestrix.log|Engine viewport closed by user, will request shutdown."));
}

TEST_F(ScreensTest, FailuresToStartEndTheRunWithTheirReasons)
{
    struct Case
    {
        bool failLoad;
        bool failWindow;
        const char* reason;
    };
    // Each case fails one start-up step only. The client, journal, clock and factory are made
    // afresh each time, so nothing recorded in the first case can satisfy the second.
    for (const Case& c : {Case{true, false, "InitWebCoreFailed"}, Case{false, true, "InitGameEngineFailed"}})
    {
        Journal localJournal;
        FakeClock localClock;
        ScreenFactory localFactory(localJournal);
        localFactory.failLoad = c.failLoad;
        localFactory.failWindow = c.failWindow;
        ClientEnvironment env;
        env.factory = &localFactory;
        env.clock = &localClock;
        int frames = 0;
        // Stops a client that does not give up by itself. The check for fewer than 10 polls then
        // tells that stop apart from a real early end.
        env.stopRequested = [&] { return ++frames > 100; };
        KestrixClient local(env);
        local.Initialize("");
        local.Run();
        EXPECT_LT(frames, 10) << c.reason;
        bool found = false;
        for (const auto& event : localJournal.events)
        {
            // Looks through all events of this id, so the reason is found even if another shutdown
            // event came before it.
            found = found || (event.first == 18 && event.second.at(0) == c.reason);
        }
        EXPECT_TRUE(found) << c.reason;
        if (c.failLoad)
        {
            // No browser binary folder is configured in this case, and the expected path then
            // starts with a plain dot.
            EXPECT_TRUE(
                localJournal.HasLog("InitializeWebCore - Failed to pre-load the web engine dll into memory, "
                                    "dll=.//WebEngine.dll, dllLoadError=cannot open shared object file."));
        }
    }
}

TEST_F(ScreensTest, AWindowLargerThanTheScreenIsResizedAndTheViewsGetTheReportedSize)
{
    // Set before the run, because the factory copies the size to the window when it creates it.
    factory.reportedWidth = 640;
    factory.reportedHeight = 480;
    RunUntil([&](int) { return State() == "LoadingMainScreen"; });

    EXPECT_TRUE(std::find(journal.calls.begin(), journal.calls.end(), "window.SetViewportSize(800,600)") !=
                journal.calls.end());
    // The views are made at 640x480 although the client also asks the window for 800x600, so their
    // size must not come from reading the window again after that request.
    EXPECT_TRUE(std::find(journal.calls.begin(), journal.calls.end(), "CreateView(Loading,640x480)") !=
                journal.calls.end());
    EXPECT_TRUE(std::find(journal.calls.begin(), journal.calls.end(), "CreateView(Main,640x480)") !=
                journal.calls.end());
}

TEST_F(ScreensTest, AWindowResizeReachesEveryViewNotOnlyTheOneShown)
{
    bool loadingShown = false;
    RunUntil(
        [&](int)
        {
            // Both views must exist before the resize is sent, or the test could not tell that the
            // hidden one receives it.
            if (State() != "LoadingMainScreen" || !View("Loading") || !View("Main"))
            {
                return false;
            }
            View("Loading")->loadReported = true;
            client->OnLoadViewSite(*View("Loading"), "http://127.0.0.1/loading.html", 0);
            loadingShown = client->IsActiveView("Loading");
            // The main page sizes the window while the loading page is still shown.
            client->OnViewportResize(900, 560);
            // Stops in the same frame, while the loading view is still alive and its resizes can
            // be read.
            return true;
        });
    // Without this the test would prove nothing about hidden views: the loading page must be the
    // one shown while Main is resized behind it.
    ASSERT_TRUE(loadingShown);
    for (const char* name : {"Loading", "Main"})
    {
        // Exactly one entry per view, so a resize passed on twice would fail as well.
        EXPECT_EQ(View(name)->resizes, std::vector<std::string>{"900x560"}) << name;
    }
}

TEST_F(ScreensTest, WithoutABrowserPatcherTheLauncherGoesToTheRecoveryPage)
{
    factory.givePatcher = false;
    RunUntil([&](int) { return State() == "DisplayingRecoveryScreen"; });

    EXPECT_EQ(client->GetFatalErrorCode(), 1);
    // There is no page status in this failure, so nothing follows the dash.
    EXPECT_EQ(View("Recovery")->properties["LauncherViewport.LastErrorCode"], "1-");
}

// ---------------------------------------------------------------------------------------------------------
// Keyboard

TEST(KeyChordTest, Table)
{
    using WebEngine::WebKeyboardEvent;
    struct Case
    {
        unsigned message;
        unsigned key;
        intptr_t lParam;
        bool control;
        KeyChord chord;
    };
    // Bit 29 of a key message's lParam is set while Alt is held down.
    const intptr_t altBit = intptr_t(1) << 29;
    // Chords count on key-down only. For F4, 0x73, the Alt bit decides between closing the window
    // and toggling the statistics, whichever of the two key-down messages brings it. In a
    // character message the same number is the letter "s", so it must not match.
    for (const Case& c : {
             Case{WebKeyboardEvent::MessageKeyDown, 0xC0, 0, true, KeyChord::Diagnostics},
             Case{WebKeyboardEvent::MessageKeyDown, 0xC0, 0, false, KeyChord::None},
             Case{WebKeyboardEvent::MessageKeyUp, 0xC0, 0, true, KeyChord::None},
             Case{WebKeyboardEvent::MessageKeyDown, 0x73, 0, false, KeyChord::ToggleStatistics},
             Case{WebKeyboardEvent::MessageSysKeyDown, 0x73, altBit, false, KeyChord::CloseWindow},
             Case{WebKeyboardEvent::MessageKeyDown, 0x73, altBit, false, KeyChord::CloseWindow},
             Case{WebKeyboardEvent::MessageKeyUp, 0x73, 0, false, KeyChord::None},
             Case{WebKeyboardEvent::MessageChar, 0x73, 0, false, KeyChord::None},
             Case{WebKeyboardEvent::MessageKeyDown, 0x41, 0, true, KeyChord::None},
         })
    {
        EXPECT_EQ(ClassifyKeyChord(WebKeyboardEvent(c.message, c.key, c.lParam), c.control), c.chord)
            << std::hex << c.message << " " << c.key;
    }
}

TEST_F(ScreensTest, KeyChordsActOnTheWindowAndTheActiveView)
{
    RunUntil(
        [&](int)
        {
            if (State() == "LoadingMainScreen" && !View("Main")->loadReported)
            {
                // Only the flag is set and OnLoadViewSite is not called, which shows that the
                // loading state can also move on by asking the view.
                View("Main")->loadReported = true;
            }
            return State() == "DisplayingMainScreen";
        });
    using WebEngine::WebKeyboardEvent;
    // Sent after the run has ended, which works because the fixture still holds the client and its
    // views.
    client->OnKeyboardEvent(WebKeyboardEvent(WebKeyboardEvent::MessageSysKeyDown, 0x73, intptr_t(1) << 29));
    client->OnKeyboardEvent(WebKeyboardEvent(WebKeyboardEvent::MessageKeyDown, 0x41, 0));

    EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "window.CloseViewport"), 1);
    // Alt+F4 closes the window and is still passed on to the page: 0x73 is 115. The ordinary key
    // 0x41 arrives as 65.
    EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "Main.Key(115)"), 1);
    EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "Main.Key(65)"), 1);
}

// ---------------------------------------------------------------------------------------------------------
// Small services

TEST(InstallProgressTest, PercentOfTheTotalAndZeroForNothingToDownload)
{
    EXPECT_EQ(InstallProgressPercent(0, 0), 0);
    // A total of 0 must give 0 and not divide by it, whatever amount is said to be done.
    EXPECT_EQ(InstallProgressPercent(5, 0), 0);
    EXPECT_EQ(InstallProgressPercent(1, 3), 33);
    // The result is cut, not rounded: 2 of 3 is 66.67 percent and gives 66.
    EXPECT_EQ(InstallProgressPercent(2, 3), 66);
    EXPECT_EQ(InstallProgressPercent(10, 10), 100);
}

TEST(GameFolderNameTest, OnlyPlainNamesAreAccepted)
{
    for (const char* good : {"Game", "My Game 2", "game.eu"})
    {
        EXPECT_TRUE(IsValidGameFolderName(good)) << good;
    }
    // Refused are the empty name, the two names that mean the folder itself and its parent,
    // separators of either kind, the colon, and control characters including 0x7F. Spaces and
    // inner dots are fine, as the accepted names show.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:", "a\nb", "\x01", "x\x7f"})
    {
        EXPECT_FALSE(IsValidGameFolderName(bad)) << bad;
    }
}

TEST_F(ScreensTest, SetGameInstallDirectoryWritesTheParentFolderIntoTheLocationFile)
{
    StartupTest::TemporaryFolder root;
    StartupTest::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", root.Path());
    // Stopping at the first poll is enough, since the call under test needs only an initialized
    // client.
    RunUntil([](int) { return true; });

    client->SetGameInstallDirectory("/games/library/MyGame");
    // The path is split at its last folder: "MyGame" names the file and "/games/library" is its
    // whole content, without a slash at the end or a line break.
    EXPECT_EQ(StartupTest::ReadFileBytes(root.Path() + "/LocalLow/Velmorine/Digests/MyGame.loc"),
              "/games/library");

    // None of these may write a file: the first ends in "..", the second has backslashes in its
    // last part, and the third has no parent folder to write.
    client->SetGameInstallDirectory("/games/..");
    client->SetGameInstallDirectory("/games/a\\..\\..\\x");
    client->SetGameInstallDirectory("NoParent");
    int files = 0;
    // Counts files at any depth below the data folder, so a file written under an unexpected name
    // or in a wrong folder is noticed too. The one allowed is that of the first call.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.Path()))
    {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1);
}

// A relative XDG_DATA_HOME is not a data folder: the location file goes below HOME, never below the
// working folder.
TEST_F(ScreensTest, SetGameInstallDirectoryIgnoresARelativeDataHome)
{
    StartupTest::TemporaryFolder root;
    StartupTest::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", "relative-data");
    // HOME leads to the temporary folder, so the fallback can be checked without touching the real
    // home folder.
    StartupTest::ScopedEnvironmentVariable home("HOME", root.Path());
    RunUntil([](int) { return true; });

    client->SetGameInstallDirectory("/games/library/MyGame");
    EXPECT_EQ(StartupTest::ReadFileBytes(root.Path() + "/.local/share/LocalLow/Velmorine/Digests/MyGame.loc"),
              "/games/library");
    EXPECT_FALSE(std::filesystem::exists("relative-data"));
}

TEST_F(ScreensTest, ServicesOfTheScriptObjects)
{
    RunUntil([&](int) { return State() == "LoadingMainScreen"; });
    View("Main")->errorText = "404";
    EXPECT_EQ(client->GetViewErrorText("Main"), "404");
    // View names are matched with their case, and a name that matches no view gives an empty text.
    EXPECT_EQ(client->GetViewErrorText("main"), "");
    EXPECT_EQ(client->GetViewErrorText("Other"), "");
    EXPECT_EQ(client->GetViewErrorText("RECOVERY"), "");
    // The user agent test below expects the same number after "TARNWebKit/", so a new version has
    // to be entered in both places.
    EXPECT_STREQ(client->GetLauncherVersion(), "5.2.5.22");
    EXPECT_STREQ(client->GetLauncherBuildTime(), "Jan 10 2013 15:14:06");
    client->ClearCookies();
    EXPECT_THAT(factory.core->fake.calls, testing::Contains("clearCookies"));
    client->OnCommand("TrackingManager", "LogWebEvent", 3);
    // The number passed to OnCommand arrives in the event as text.
    EXPECT_THAT(EventArgs(17), ElementsAre("TrackingManager", "LogWebEvent", "3"));
}

// ---------------------------------------------------------------------------------------------------------
// Web core set-up

// Records the configuration calls by name.
struct RecordingConfig
{
    std::vector<std::string> calls;
    void Add(const char* name, const std::string& value) { calls.push_back(std::string(name) + " " + value); }
    void setPackagePath(const char* v) { Add("setPackagePath", v); }
    void setLogLevel(int v) { Add("setLogLevel", std::to_string(v)); }
    // Truth values are recorded as 1 or 0.
    void setEnableDatabases(bool v) { Add("setEnableDatabases", std::to_string(v)); }
    void setEnableJavascript(bool v) { Add("setEnableJavascript", std::to_string(v)); }
    void setSaveCacheAndCookies(bool v) { Add("setSaveCacheAndCookies", std::to_string(v)); }
    void setLocalePath(const char* v) { Add("setLocalePath", v); }
    void setDisableWinMessagePump(bool v) { Add("setDisableWinMessagePump", std::to_string(v)); }
    void setForceSingleProcess(bool v) { Add("setForceSingleProcess", std::to_string(v)); }
    void setEnablePlugins(bool v) { Add("setEnablePlugins", std::to_string(v)); }
    void setPluginPath(const char* v) { Add("setPluginPath", v); }
    void setUserDataPath(const char* v) { Add("setUserDataPath", v); }
    void setMaxCacheSize(int v) { Add("setMaxCacheSize", std::to_string(v)); }
    void setCustomCSSFromFile(const char* v) { Add("setCustomCSSFromFile", v); }
    void setAcceptLanguageOverride(const char* v) { Add("setAcceptLanguageOverride", v); }
    void setUserAgentOverride(const char* v) { Add("setUserAgentOverride", v); }
    void setLogPath(const char* v) { Add("setLogPath", v); }
};

TEST(WebCoreSetupTest, SettersRunInTheirFixedOrder)
{
    WebCoreSetup setup;
    setup.packagePath = "bin";
    setup.saveCacheAndCookies = true;
    setup.localesFolder = "locales";
    setup.enablePlugins = true;
    setup.pluginPath = "/p";
    setup.userDataPath = "/u";
    setup.maxCacheSize = 1024;
    setup.customCssFile = "site/Css/s.css";
    setup.acceptLanguage = "en-US";
    // Both user agents are given on purpose: the configured one is set first and the launcher's
    // own after it, so a configuration that keeps the last value ends with the launcher's.
    setup.configuredUserAgent = "Configured";
    setup.userAgent = "Own";
    setup.logPath = "/logs";
    RecordingConfig config;
    ApplyWebCoreSetup(setup, config);
    EXPECT_THAT(config.calls,
                ElementsAre("setPackagePath bin", "setLogLevel 2", "setEnableDatabases 0",
                            "setEnableJavascript 1", "setSaveCacheAndCookies 1", "setLocalePath locales",
                            "setDisableWinMessagePump 1", "setForceSingleProcess 0", "setEnablePlugins 1",
                            "setPluginPath /p", "setUserDataPath /u", "setMaxCacheSize 1024",
                            "setCustomCSSFromFile site/Css/s.css", "setAcceptLanguageOverride en-US",
                            "setUserAgentOverride Configured", "setUserAgentOverride Own",
                            "setLogPath /logs"));

    // The optional ones are left out when empty.
    RecordingConfig bare;
    ApplyWebCoreSetup(WebCoreSetup{}, bare);
    // The full set-up makes 17 calls, so 7 are left out here. Only the number is checked, not
    // which ones remain.
    EXPECT_EQ(bare.calls.size(), 10u);
}

TEST_F(ScreensTest, InitializeWebCoreConfiguresTheEngineFromTheSettings)
{
    factory.values["[WebBrowser]BrowserBinaryDirectory"] = "engine";
    factory.values["[Settings]Locale"] = "en_US";
    factory.values["[WebBrowser]UserAgentOverride"] = "Configured/1.0";
    // With cookies and cache turned off, the folder and size set below must be ignored: the checks
    // expect an empty user data path and a cache size of 0.
    factory.values["[WebBrowser]EnableCookiesAndCache"] = "0";
    factory.values["[WebBrowser]CookieAndCacheDirectory"] = "cache";
    factory.values["[WebBrowser]CacheSizeBytes"] = "4096";
    // Entries are separated by semicolons, and code and page by a comma. Spaces around each part
    // are dropped, while the one inside "broken page.html" stays. "x,y" has no number, "7," no
    // page and "-1,z" a negative code, so these three are skipped and two pages remain.
    factory.values["[WebBrowser]CustomStatusPages"] = "404,missing.html; 500 , broken page.html;x,y;7,;-1,z";
    RunUntil([&](int) { return State() == "LoadingMainScreen"; });

    ASSERT_NE(factory.core, nullptr);
    const WebEngine::WebCoreConfig& config = factory.core->fake.config;
    EXPECT_STREQ(config.getPackagePath(), "engine");
    EXPECT_STREQ(config.getAcceptLanguageOverride(), "en-US");
    EXPECT_STREQ(config.getUserDataPath(), "");
    EXPECT_EQ(config.getMaxCacheSize(), 0);
    std::string agent = config.getUserAgentOverride();
    EXPECT_THAT(agent, HasSubstr("; en-US) AppleWebKit/533.3"));
    EXPECT_THAT(agent, HasSubstr(" TARNWebKit/5.2.5.22 ("));
    EXPECT_EQ(agent.find("Configured"), std::string::npos);
    EXPECT_EQ(factory.core->fake.baseDirectory, "./site");
    // The page names are put below the local site folder, so "missing.html" becomes
    // "./site/missing.html".
    EXPECT_EQ(factory.core->fake.customResponsePages,
              (std::map<int, std::string>{{404, "./site/missing.html"}, {500, "./site/broken page.html"}}));
    auto folder = std::find(journal.calls.begin(), journal.calls.end(), "SetLibrarySearchFolder(engine)");
    ASSERT_NE(folder, journal.calls.end());
    // Looks at the very next journal entry, so nothing else may be recorded between setting the
    // folder and loading the library. The relative "engine" has become a full path below the
    // working folder.
    EXPECT_EQ(*(folder + 1),
              "LoadWebEngine(" + std::filesystem::current_path().string() + "/engine/WebEngine.dll)");
    // The configured agent is logged as an override even though the final value no longer contains
    // it.
    EXPECT_TRUE(journal.HasLog("Overriding default user agent header value, userAgent=Configured/1.0."));
}

TEST(CanonicalLocaleTest, Table)
{
    EXPECT_EQ(CanonicalLocale("en_US"), "en-US");
    // The separator becomes a dash and the country is put in capitals, whatever was given.
    EXPECT_EQ(CanonicalLocale("pt-br"), "pt-BR");
    // A language without a country keeps the dash with nothing after it.
    EXPECT_EQ(CanonicalLocale("de"), "de-");
    // One character too many makes the whole locale invalid and gives an empty result; it is not
    // cut to "en-US".
    EXPECT_EQ(CanonicalLocale("en_US1"), "");
    EXPECT_EQ(CanonicalLocale(""), "");
}

} // namespace
