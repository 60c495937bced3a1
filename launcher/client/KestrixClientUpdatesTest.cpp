// The update states on the real state machine and the injected clock: the launcher version check, the self
// patch through the native patcher, the updater program's update and the self-update request, and the
// real plug-in updater fed from local files.

#include "launcher/client/ClientFakes.h"
#include "launcher/client/ClientStateMachine.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/components/UpdateComponents.h"
#include "launcher/identity/KernelObjectNames.h"
#include "launcher/updates/SignatureCheck.h"
#include "launcher/updates/UpdateTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace
{

using namespace UpdateTestSupport;

// Records what the client asks for and sends nothing back. Each Get becomes one string of address,
// request id and expected size, joined by '#', so a test can compare a whole request at once. The
// answer comes from the fixture, which calls OnGetResult on the client itself.
class ScriptedHttp : public HttpManagerInterface
{
public:
    void GiveTime() override {}
    void ClearHandler() override {}
    void Get(const char* url, int requestId, int expectedSize) override
    {
        gets.push_back(std::string(url) + "#" + std::to_string(requestId) + "#" +
                       std::to_string(expectedSize));
    }
    std::vector<std::string> gets;
};

// The arguments of an update request that the fake keeps. They are copied into strings, so they
// can still be read after the call that passed them has returned.
struct UpdaterRequest
{
    std::string target;
    std::string restart;
    std::string installFolder;
    std::string sessionId;
};

// An updater program driven by flags. A request stays pending until the fixture clears the flag
// and reports the completion to the client; nothing in here completes it.
class ScriptedUpdaterApi : public UpdaterApiInterface
{
public:
    bool Initialize(const char*, const char*, const char*, bool) override { return initialized; }
    void GiveTime() override {}
    void ClearHandler() override {}
    bool IsReady() override { return ready; }
    // A held lock is played by runLockFree being false: the call then fails and runLocked stays
    // false, so runLocked tells whether the client itself holds the lock now.
    bool TryLockRun() override
    {
        runLocked = runLockFree;
        return runLockFree;
    }
    void ReleaseRunLock() override { runLocked = false; }
    // Keeps the latest request and returns the preset id. An id of 0 stands for a refused request
    // and leaves nothing pending.
    int RequestApplicationUpdate(const char*, const char*, const char*, const char*, const char* target,
                                 const char*, const char* sessionId, const char*, const char*, bool,
                                 const char* restart, bool, const char*, const char* installFolder,
                                 const char*) override
    {
        // The members are built from plain character pointers, so none of these four arguments may
        // be null.
        request = UpdaterRequest{target, restart, installFolder, sessionId};
        pending = trackingId != 0;
        return trackingId;
    }
    // Both conditions matter: an id other than the one handed out is not pending, and neither is
    // the right id once the fixture has cleared the flag.
    bool IsRequestPending(int id) const override { return pending && id == trackingId; }

    bool initialized = true;
    bool ready = true;
    bool runLockFree = true;
    bool runLocked = false;
    bool pending = false;
    // Shows up again in the log line that the restart test looks for, so a change here has to be
    // made there too.
    int trackingId = 7;
    UpdaterRequest request;
};

// Accepts or refuses installs; an accepted one completes on its third tick unless it is told to hang. With
// lateFirst it takes a second install while the first still runs, as a plug-in that queues them may: the
// first reports only once the second has been asked for, then the second reports.
class ScriptedNativePatcher : public Patcher
{
public:
    // Has to be called before an install can report, as Tick uses the handler without a null
    // check.
    void SetHandler(PatcherHandler* h) override { handler = h; }
    void Tick() override
    {
        // In this mode the normal three-tick completion is bypassed. With a single install
        // recorded every tick returns without a report, which is what lets the self patch run into
        // its time limit.
        if (lateFirst)
        {
            if (installs.size() == 2)
            {
                // One report per tick once both installs are recorded: progress 50 of 100 and
                // completion with 1000 for the first, then progress 25 of 100 and completion with
                // 2000 for the second. The differing numbers let a test tell whose report was
                // logged. Later ticks fall to the default and do nothing.
                switch (++lateStep)
                {
                case 1:
                    handler->OnInstallProgress(0, 50, 100);
                    break;
                case 2:
                    handler->OnInstallComplete(0, true, 0, 1000);
                    break;
                case 3:
                    handler->OnInstallProgress(0, 25, 100);
                    break;
                case 4:
                    handler->OnInstallComplete(0, true, 0, 2000);
                    break;
                default:
                    break;
                }
            }
            return;
        }
        // The order of the conditions keeps ticks from counting while no install runs or while it
        // hangs. Install sets ticks to 0, so the count reaches 3 on the third tick after it.
        if (installing && !hang && ++ticks == 3)
        {
            // Cleared before the callback, so that an install started from inside the handler is
            // not marked as finished when the callback returns.
            installing = false;
            handler->OnInstallComplete(0, true, 0, 1000);
        }
    }
    // Refused installs are recorded as well, so the list shows what was asked for and not what
    // succeeded. An entry reads address|folder|name.
    bool Install(const char* url, const char* folder, const char* name) override
    {
        installs.push_back(std::string(url) + "|" + folder + "|" + name);
        installing = accept;
        ticks = 0;
        return accept;
    }
    PatcherHandler* handler = nullptr;
    bool accept = true;
    bool hang = false;
    // Works with the second install in the list as its trigger; hang and accept have no say in
    // when these reports come.
    bool lateFirst = false;
    int lateStep = 0;
    bool installing = false;
    int ticks = 0;
    std::vector<std::string> installs;

    ~ScriptedNativePatcher() override = default;
};

// Hands the client a patcher it does not own. The pointer leads to a member of UpdateFactory, so
// the factory has to outlive the library.
class NativeLibrary : public FakeLibrary
{
public:
    NativeLibrary(Journal& journal, ScriptedNativePatcher* patcher)
        : FakeLibrary(journal, "library"), m_patcher(patcher)
    {
    }
    // The search is ignored and the same file name is reported whatever was looked for.
    Patcher* CreatePatcherBySearch(const PatcherLibrarySearch&, std::string& path) override
    {
        path = "npvarlo.dll";
        return m_patcher;
    }

private:
    ScriptedNativePatcher* m_patcher;
};

// A patcher updater that finishes on its second frame with the given result.
class ScriptedPatcherUpdater : public PatcherUpdaterInterface
{
public:
    bool IsRunning() const override { return running; }
    // The count is not set back by Start, so one object plays one run: the first frame passes, the
    // second completes.
    void GiveTime() override
    {
        if (running && ++frames == 2)
        {
            // The run is over before the handler hears of it, so a handler that asks IsRunning
            // gets false.
            running = false;
            // Without a handler the run still ends, silently.
            if (handler)
            {
                handler->OnPatcherDllUpdateComplete(nullptr, 1, QlUtils::Version(0, 0, 0, 11),
                                                    QlUtils::Version(0, 0, 0, 11), 5);
            }
        }
    }
    void SetHandler(QlUtils::PatcherDllUpdaterHandler* h) override { handler = h; }
    // Keeps the path alone; the other arguments have no effect on the scripted result.
    void Start(const char*, const char* path, const char*, const char*) override
    {
        started = path;
        running = true;
    }
    // Notes the call and frees nothing, since the object belongs to the unique_ptr that the
    // factory returned.
    void Release() override { released = true; }
    QlUtils::PatcherDllUpdaterHandler* handler = nullptr;
    bool running = false;
    bool released = false;
    int frames = 0;
    std::string started;
};

// A window that is up once it was asked to start.
class StartingWindow : public FakeEngine
{
public:
    using FakeEngine::FakeEngine;
    bool IsInitialized() const override { return initialized; }
    bool Initialize(const char*, const char*, const char*, int, int, int, int) override
    {
        initialized = true;
        return true;
    }
    bool initialized = false;
};

// Supplies the client's parts for these tests. Ownership of each made part goes to the client,
// while a plain pointer stays here for the test to steer and inspect it. Those pointers do not
// keep the parts alive, so the tests read them before they reset the client.
class UpdateFactory : public FakeFactory
{
public:
    explicit UpdateFactory(Journal& journal) : FakeFactory(journal, false), m_journal(journal)
    {
        config = logging = telemetry = true;
        // The defaults switch every kind of update on; a test overwrites single entries before
        // Run. Keys are the section in brackets followed by the name. The scripted parts do not
        // fetch these addresses, they just record some of them for comparison.
        values = {{"[Updates]Enable", "1"},
                  {"[Updates]PatchSelf", "1"},
                  {"[Updates]EnablePatcherUpdates", "1"},
                  {"[Updates]EnableUpdaterUpdates", "1"},
                  {"[Updates]VersionUrl", "http://127.0.0.1:9/QuillonShellVersion.txt"},
                  {"[Updates]DigestUrl", "http://127.0.0.1:9/self.tarn"},
                  {"[Updates]UpdaterDigestUrl", "http://127.0.0.1:9/updater.tarn"},
                  {"[Updates]UpdaterFolder", "/tmp/kx-updater-folder"},
                  {"[Updates]PatcherDllFolder", "/tmp/kx-plugin-folder"},
                  {"[Updates]PatcherDllFilename", "npvarlo.dll"},
                  {"[Updates]PatcherVersionUrl", "http://127.0.0.1:9/VarloVersion.txt"},
                  {"[Updates]PatcherDigestUrl", "http://127.0.0.1:9/npvarlo.dll.zs"},
                  {"[Settings]AppName", "Quillon"},
                  {"[Settings]Environment", "live"},
                  {"[WebBrowser]LaunchUrl", "http://127.0.0.1:9/main.html"}};
    }
    // The state machine is the real one. Its pointer is kept because the stop callback reads the
    // current state name from it on every poll.
    std::unique_ptr<StateMachineInterface> CreateStateMachine(KestrixClient& client) override
    {
        auto made = std::make_unique<ClientStateMachine>(client);
        machine = made.get();
        return made;
    }
    std::unique_ptr<HttpManagerInterface> CreateHttpManager(KestrixClient&, const HttpManagerSetup&) override
    {
        auto made = std::make_unique<ScriptedHttp>();
        httpManager = made.get();
        return made;
    }
    // The flags are copied when the part is made, so a test has to set them on the factory before
    // Run; later changes have no effect on the existing part.
    std::unique_ptr<UpdaterApiInterface> CreateUpdaterApi(KestrixClient&) override
    {
        auto made = std::make_unique<ScriptedUpdaterApi>();
        made->initialized = updaterInitialized;
        made->ready = updaterReady;
        made->runLockFree = runLockFree;
        updaterApi = made.get();
        return made;
    }
    // The patcher is a member of the factory rather than a new object, so the self patch and the
    // updater program's install land in one list, in the order they were asked for.
    std::unique_ptr<PatcherLibraryInterface> CreatePatcherLibrary() override
    {
        return std::make_unique<NativeLibrary>(m_journal, &native);
    }
    // With the real component chosen, patcherUpdater stays null and must not be used by the test.
    std::unique_ptr<PatcherUpdaterInterface> CreatePatcherUpdater(KestrixClient& client) override
    {
        if (realPatcherUpdater)
        {
            return std::make_unique<PatcherUpdaterComponent>(client, nullptr);
        }
        auto made = std::make_unique<ScriptedPatcherUpdater>();
        patcherUpdater = made.get();
        return made;
    }
    std::unique_ptr<KestrixEngineInterface> CreateEngine() override
    {
        return std::make_unique<StartingWindow>(m_journal, "window");
    }

    // Null until the client has asked for the part, which is why the stop callback checks
    // httpManager and updaterApi before using them.
    ClientStateMachine* machine = nullptr;
    ScriptedHttp* httpManager = nullptr;
    ScriptedUpdaterApi* updaterApi = nullptr;
    ScriptedPatcherUpdater* patcherUpdater = nullptr;
    ScriptedNativePatcher native;
    bool updaterInitialized = true;
    bool updaterReady = true;
    bool runLockFree = true;
    bool realPatcherUpdater = false;

private:
    Journal& m_journal;
};

// What the test does when the launcher asks for its version file.
enum class VersionAnswer
{
    None,   // never answered
    Latest, // the running version
    Newer,
    NotFound,
    Garbage, // an error page with status 200
};

// Builds a client on the fakes, runs it and reads the outcome from the journal. A test that runs
// several cases has to renew the journal and the factory and clear the answered flag itself. The
// clock is not renewed, its time runs on from case to case.
class UpdateStatesTest : public ::testing::Test
{
protected:
    // Runs until LoadingMainScreen is reached or the run ends by itself.
    void Run(VersionAnswer answer, bool updaterReceives = true)
    {
        ClientEnvironment env;
        env.factory = factory.get();
        env.clock = &clock;
        // The program's folder is the current one, so that making it the working folder changes nothing.
        env.programPath = std::filesystem::current_path().string() + "/Kestrix";
        int frame = 0;
        // Called by the running client, this doubles as the test's script: it answers the version
        // check, completes the update request and decides when to stop. It refers to locals of
        // Run, which is fine because the client's own Run ends before they go.
        env.stopRequested = [&, answer, updaterReceives]
        {
            std::string state = factory->machine->GetCurrentStateName();
            // Being in the state is not enough: the answer waits until the request was recorded,
            // so the client does not get a result it has not asked for. The flag limits it to one
            // answer per run.
            if (state == "CheckingForSelfUpdates" && factory->httpManager &&
                !factory->httpManager->gets.empty() && !answered)
            {
                answered = true;
                Answer(answer);
            }
            // The request stays open for two polls and is completed on the third, so the client is
            // also seen waiting.
            if (factory->updaterApi && factory->updaterApi->pending && ++pendingFrames == 3)
            {
                // Cleared first, so that IsRequestPending already says no while the client handles
                // the completion. Result 0 plays a received request, 2 a failed one.
                factory->updaterApi->pending = false;
                client->OnUpdaterRequestComplete(factory->updaterApi->trackingId, updaterReceives ? 0 : 2);
            }
            // The frame limit ends a run whose states no longer move on, so that such a failure
            // shows as a wrong state list and not as an endless test. A stop at the main screen is
            // what the tests see as the reason UserExit.
            return ++frame > 20000 || state == "LoadingMainScreen";
        };
        client = std::make_unique<KestrixClient>(env);
        client->Initialize("WorkingDirectory=/srv/game Settings:Locale=en_US");
        KestrixClientProbe::SetWebCore(*client, std::make_unique<FakeWebCore>(journal, "core"));
        startMs = clock.monotonicMs;
        client->Run();
    }
    void Answer(VersionAnswer answer)
    {
        const char* url = "http://127.0.0.1:9/QuillonShellVersion.txt";
        auto text = [](const char* t) { return reinterpret_cast<const unsigned char*>(t); };
        switch (answer)
        {
        case VersionAnswer::None:
            break;
        case VersionAnswer::Latest:
            // The line end is part of the 10 bytes, 8 for the version and 2 for the line end. The
            // version still has to be taken as the running one.
            client->OnGetResult(url, 0, text("5.2.5.22\r\n"), 10, 200);
            break;
        case VersionAnswer::Newer:
            client->OnGetResult(url, 0, text("5.2.6.1"), 7, 200);
            break;
        case VersionAnswer::NotFound:
            client->OnGetResult(url, 0, text("missing"), 7, 404);
            break;
        case VersionAnswer::Garbage:
            // The status says success but the text is no version. The client is expected to treat
            // this like the missing file and ask for 0.0.0.0.
            client->OnGetResult(url, 0, text("<html>"), 6, 200);
            break;
        }
    }
    // The states in the order they were entered, taken from telemetry event 30. Its fields are the
    // machine's owner, the state and the step; records with another step are passed over, so a
    // state counts once per entry.
    std::vector<std::string> Entered() const
    {
        std::vector<std::string> states;
        for (const auto& event : journal.events)
        {
            if (event.first == 30 && event.second.size() == 3 && event.second[0] == "KestrixClient" &&
                event.second[2] == "Enter")
            {
                states.push_back(event.second[1]);
            }
        }
        return states;
    }
    // The reason of the first shutdown request (telemetry event 18).
    std::string ShutdownReason() const
    {
        for (const auto& event : journal.events)
        {
            // The loop returns at the first match, so later requests with other reasons do not
            // hide what started the shutdown. Without a match the result is empty.
            if (event.first == 18 && !event.second.empty())
            {
                return event.second[0];
            }
        }
        return "";
    }
    // Looks for a part of a line, so a prefix such as a log file name may be given or left out.
    bool Logged(const std::string& text) const
    {
        return std::any_of(journal.logs.begin(), journal.logs.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // Declared before the factory and the client because both reach it by reference. Members are
    // destroyed in reverse order, so the client goes first, then the factory, then the journal.
    Journal journal;
    FakeClock clock;
    std::unique_ptr<UpdateFactory> factory = std::make_unique<UpdateFactory>(journal);
    std::unique_ptr<KestrixClient> client;
    bool answered = false;
    // Counts polls with an open request over the whole run. A test that makes a request in more
    // than one run has to set it back to 0, or the count would already be past 3 and the request
    // would stay open.
    int pendingFrames = 0;
    int64_t startMs = 0;
};

// The way shared by the runs that patch themselves first and get as far as the version check.
const std::vector<std::string> kToCheck = {"Starting", "UpdatingPatcher", "SelfPatch",
                                           "CheckingForSelfUpdates"};
// Joins two parts of a way. The first list is taken by value, so the shared constants stay as they
// are.
std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}
const std::vector<std::string> kToMainScreen = {"UpdatesCompleted", "InitializingEngine",
                                                "LoadingMainScreen"};
// Entered one after the other when an update goes ahead: the updater program itself is renewed
// before it is asked to update the launcher.
const std::vector<std::string> kInstalls = {"InstallingAppUpdaterUpdates", "InstallingSelfUpdates"};

// Anything but a readable, current version leads to the update. If the updater program takes the
// request the launcher exits; if the request fails it carries on to the main screen with what it
// has.
TEST_F(UpdateStatesTest, TheVersionFileDecidesTheWay)
{
    struct Case
    {
        const char* name;
        VersionAnswer answer;
        bool updaterReceives;
        std::vector<std::string> states;
        // Whether event 36 is expected once. It goes with every answer other than the latest
        // version, and is not affected by how the request ends.
        bool event36;
    };
    const Case cases[] = {
        {"latest", VersionAnswer::Latest, true, Then(kToCheck, kToMainScreen), false},
        {"newer, received", VersionAnswer::Newer, true, Then(kToCheck, kInstalls), true},
        {"not found, received", VersionAnswer::NotFound, true, Then(kToCheck, kInstalls), true},
        {"garbage, received", VersionAnswer::Garbage, true, Then(kToCheck, kInstalls), true},
        {"newer, request failed", VersionAnswer::Newer, false, Then(Then(kToCheck, kInstalls), kToMainScreen),
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Assigned in place, because the factory made next and the fakes it creates refer to this
        // very object.
        journal = Journal();
        factory = std::make_unique<UpdateFactory>(journal);
        answered = false;
        pendingFrames = 0;
        Run(c.answer, c.updaterReceives);
        EXPECT_THAT(Entered(), ElementsAreArray(c.states));
        EXPECT_EQ(journal.CountEvents(36), c.event36 ? 1 : 0);
        EXPECT_THAT(factory->httpManager->gets,
                    ElementsAre("http://127.0.0.1:9/QuillonShellVersion.txt#0#64"));
        // Example: a newer version whose request failed has event36 set but updaterReceives false,
        // so the run goes on to the main screen and ends with UserExit.
        EXPECT_EQ(ShutdownReason(), c.updaterReceives && c.event36 ? "CheckingForUpdates" : "UserExit");
        if (c.event36)
        {
            // The updater program was brought up to date first, under its run lock, then asked to update.
            EXPECT_THAT(
                factory->native.installs,
                ElementsAre("http://127.0.0.1:9/self.tarn|" + std::filesystem::current_path().string() +
                                "|Quillon Shell",
                            "http://127.0.0.1:9/updater.tarn|/tmp/kx-updater-folder|ApplicationUpdater"));
            // Would still be true if the client had taken the run lock for the install and kept
            // it, which would leave the updater program unable to run.
            EXPECT_FALSE(factory->updaterApi->runLocked);
            // Makes sure the loop below has an event to look at; without it a missing event would
            // pass unnoticed.
            ASSERT_EQ(journal.CountEvents(33), 1);
            for (const auto& event : journal.events)
            {
                if (event.first == 33)
                {
                    EXPECT_THAT(event.second[2], ::testing::EndsWith("/ApplicationUpdater/Hollerin.exe"));
                }
            }
            // Only a readable version can be named as the target. After a missing file or an error
            // page the request carries 0.0.0.0.
            EXPECT_EQ(factory->updaterApi->request.target,
                      c.answer == VersionAnswer::Newer ? "5.2.6.1" : "0.0.0.0");
            EXPECT_EQ(factory->updaterApi->request.installFolder, std::filesystem::current_path().string());
        }
        // The client was built with a pointer to this factory, so it has to be gone before the
        // next pass replaces the factory.
        client.reset();
    }
}

TEST_F(UpdateStatesTest, AnUnansweredVersionCheckForcesTheUpdateAfterFiveSeconds)
{
    // Holds the elapsed milliseconds from the log line and not a point in time. It stays 0 if the
    // line was never logged, and then the lower bound below fails.
    int64_t checkStart = 0;
    Run(VersionAnswer::None);
    EXPECT_THAT(Entered(), ElementsAreArray(Then(kToCheck, kInstalls)));
    for (const std::string& line : journal.logs)
    {
        if (line.find("Max time limit reached for self updates check will force update, time=") !=
            std::string::npos)
        {
            // Adding 5 skips the text "time=", and atoll stops at the first character that is not
            // a digit.
            checkStart = std::atoll(line.substr(line.find("time=") + 5).c_str());
        }
    }
    EXPECT_GT(checkStart, 5000);
    // The 100 ms above the limit leave room for the frame step at which the client notices that
    // the time is up.
    EXPECT_LT(checkStart, 5100);
}

// The version file names the running version in all of these cases, so a way through the install
// states comes from ForceUpdate and not from the answer.
TEST_F(UpdateStatesTest, SwitchesAndMissingPartsTakeTheirWays)
{
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> values;
        std::function<void(UpdateFactory&)> prepare;
        std::vector<std::string> states;
        const char* logLine;
    };
    // A state in the list was entered, which does not mean that it did its work: with development
    // mode on, SelfPatch and the check are still passed through. The log line is what shows that
    // the step was skipped, so both are compared.
    const Case cases[] = {
        {"patch self off: the engine first, then the updates while the page loads",
         {{"[Updates]PatchSelf", "0"}},
         nullptr,
         {"Starting", "InitializingEngine", "UpdatingPatcher", "CheckingForSelfUpdates", "UpdatesCompleted",
          "LoadingMainScreen"},
         "Self patching is disabled."},
        {"forced update without updater updates",
         {{"[Updates]ForceUpdate", "1"}, {"[Updates]EnableUpdaterUpdates", "0"}},
         nullptr,
         Then(kToCheck, kInstalls),
         "AppUpdater updates are disabled."},
        {"development mode skips the self patch and the check",
         {{"[]EnableDevMode", "1"}},
         nullptr,
         Then(kToCheck, kToMainScreen),
         "Self updates are disabled."},
        {"updater not initialized",
         {{"[Updates]ForceUpdate", "1"}},
         [](UpdateFactory& f) { f.updaterInitialized = false; },
         Then(Then(kToCheck, {"InstallingAppUpdaterUpdates"}), kToMainScreen),
         "AppUpdater interface is not ready, skipping updates."},
        {"run lock held and the updater program busy",
         {{"[Updates]ForceUpdate", "1"}},
         [](UpdateFactory& f)
         {
             // Neither obstacle keeps the install states from being entered. The update is given
             // up in the second one, and the run goes on to the main screen.
             f.runLockFree = false;
             f.updaterReady = false;
         },
         Then(Then(kToCheck, kInstalls), kToMainScreen),
         "Application updater wasn't ready, self update aborted."},
        {"self patch refused",
         {},
         [](UpdateFactory& f) { f.native.accept = false; },
         {"Starting", "UpdatingPatcher", "SelfPatch", "UpdatesCompleted", "InitializingEngine",
          "LoadingMainScreen"},
         "Failed self-patch."},
        {"patcher updates off",
         {{"[Updates]EnablePatcherUpdates", "0"}, {"[Updates]Enable", "0"}},
         nullptr,
         Then(kToCheck, kToMainScreen),
         "Patcher updates are disabled, but self patching is enabled."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        journal = Journal();
        factory = std::make_unique<UpdateFactory>(journal);
        for (const auto& value : c.values)
        {
            // Overwrites the default entry where there is one and adds the key otherwise, as with
            // ForceUpdate.
            factory->values[value.first] = value.second;
        }
        // An empty function counts as false, so cases without a preparation pass nullptr.
        if (c.prepare)
        {
            c.prepare(*factory);
        }
        answered = false;
        pendingFrames = 0;
        Run(VersionAnswer::Latest);
        EXPECT_THAT(Entered(), ElementsAreArray(c.states));
        EXPECT_TRUE(Logged(c.logLine)) << c.logLine;
        client.reset();
    }
}

// The updater program starts the launcher again with this line. It repeats the options of the
// first start, quoted, and then sets the update switches to 0, so that the new run does not begin
// with another round of updates.
TEST_F(UpdateStatesTest, TheRestartCommandLineSwitchesEveryUpdateOff)
{
    // Needed for a request to be made at all, since the version answer says that the launcher is
    // current.
    factory->values["[Updates]ForceUpdate"] = "1";
    Run(VersionAnswer::Latest);
    EXPECT_EQ(factory->updaterApi->request.restart,
              "WorkingDirectory=\"/srv/game\" Settings:Locale=\"en_US\" Updates:Enable=\"0\" "
              "Updates:ForceUpdate=\"0\" Updates:PatchSelf=\"0\" Updates:EnablePatcherUpdates=\"0\" "
              "Updates:EnableUpdaterUpdates=\"0\" Logging:DeleteLogsDirectoryOnStartup=\"0\" ");
    EXPECT_EQ(ShutdownReason(), "CheckingForUpdates");
    EXPECT_TRUE(Logged("Request to update self received by updater, will exit, trackingId=7"));
}

// A time-out is handled differently from a refusal: the version check still follows here, whereas
// a refused self patch goes straight to UpdatesCompleted.
TEST_F(UpdateStatesTest, AHungSelfPatchIsLeftAfterTwoMinutesOnTheMonotonicClock)
{
    factory->native.hang = true;
    Run(VersionAnswer::Latest);
    EXPECT_THAT(Entered(), ElementsAreArray(Then(kToCheck, kToMainScreen)));
    EXPECT_TRUE(Logged("Self patch timed out."));
}

// A self patch that timed out and completes during the updater program's install is not taken for that
// install: each report goes to the install that started it, under its own label.
TEST_F(UpdateStatesTest, ALateSelfPatchCompletionIsNotTakenForTheUpdatersInstall)
{
    // The self patch gets no report and times out, the updater program's install is then the
    // second in the list, and from that point the patcher reports for both in turn.
    factory->native.lateFirst = true;
    Run(VersionAnswer::Newer);
    EXPECT_THAT(Entered(), ElementsAreArray(Then(kToCheck, kInstalls)));
    EXPECT_TRUE(Logged("Self patch timed out."));
    EXPECT_EQ(journal.CountEvents(43), 1);
    EXPECT_EQ(journal.CountEvents(34), 1);
    // The amounts tell the installs apart: 50 and 1000 belong to the self patch, 25 and 2000 to
    // the updater program. A mix-up would put an amount under the other label.
    EXPECT_TRUE(Logged("SelfPatchProgress.log|Self patch progress: downloaded=50, totalToDownload=100."));
    EXPECT_TRUE(Logged("ApplicationUpdaterInstallProgress.log|Application updater install progress: "
                       "downloaded=25, totalToDownload=100."));
    EXPECT_TRUE(Logged("Successfully installed (SelfPatch) updates, errorCode=0, totalDownloadSize=1000"));
    // The late completion arrives while the machine is already in the next install's state. It is
    // logged as such and must not end that state.
    EXPECT_TRUE(Logged("Received application installation complete notification in a post-install state, "
                       "stateName=InstallingAppUpdaterUpdates."));
    EXPECT_TRUE(
        Logged("Successfully installed (ApplicationUpdates) updates, errorCode=0, totalDownloadSize=2000"));
    EXPECT_EQ(ShutdownReason(), "CheckingForUpdates");
}

// The real plug-in updater, fed from local files: the published version decides whether the signed
// library replaces the installed one; every outcome leads on to the self patch.
TEST_F(UpdateStatesTest, ThePlugInIsUpdatedWhenANewerOneIsPublished)
{
    // A writable array, because mkdtemp puts the real folder name in place of the X characters.
    char pattern[] = "/tmp/kx-states-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    QlUtils::System::SetUserIdentifierSource([] { return std::string("states-test-user"); });
    // Has to be the public half of the key that Sign uses, or the published library would not pass
    // the signature check. The key and the identifier source above hold beyond this test and are
    // therefore taken back at its end.
    SetSignatureKey(std::shared_ptr<const SignatureKey>(SignatureKey::FromPem(kTestPublicKey, nullptr)));
    Bytes installed = ReadFile(BinDir() + "/npvarlo-variants/nobrowser/npvarlo.dll");   // version 11
    Bytes published = ReadFile(BinDir() + "/npvarlo-variants/versiononly/npvarlo.dll"); // version 12
    ASSERT_FALSE(installed.empty());
    // Packed first and then signed, so the signature covers the packed bytes that are downloaded.
    WriteFile(dir + "/npvarlo.zs", Sign(LzmaPack(published)));

    struct Case
    {
        const char* versionFile;
        int result;
        bool replaced;
    };
    // The installed library is version 11. A published 12 replaces it with result 0; the same
    // version and the older 10 leave it alone with result 1.
    for (const Case& c : {Case{"12", 0, true}, Case{"11", 1, false}, Case{"10", 1, false}})
    {
        SCOPED_TRACE(c.versionFile);
        journal = Journal();
        factory = std::make_unique<UpdateFactory>(journal);
        factory->realPatcherUpdater = true;
        factory->values["[Updates]PatcherDllFolder"] = dir;
        factory->values["[Updates]PatcherVersionUrl"] = "file://" + dir + "/version.txt";
        factory->values["[Updates]PatcherDigestUrl"] = "file://" + dir + "/npvarlo.zs";
        // Written anew for each case, since the first one leaves version 12 in its place and the
        // later cases count on 11.
        WriteFile(dir + "/npvarlo.dll", installed);
        WriteFile(dir + "/version.txt", c.versionFile);
        answered = false;
        Run(VersionAnswer::Latest);
        EXPECT_THAT(Entered(), ElementsAreArray(Then(kToCheck, kToMainScreen)));
        ASSERT_EQ(journal.CountEvents(1001), 1);
        for (const auto& event : journal.events)
        {
            if (event.first == 1001)
            {
                EXPECT_EQ(event.second[0], std::to_string(c.result));
                // This field is the published version, with the single number of the file as its
                // last part: "10" gives 0.0.0.10. The next field is the version found before the
                // update, so it stays at 11 even when the library was replaced.
                EXPECT_EQ(event.second[4], c.replaced ? "0.0.0.12" : "0.0.0." + std::string(c.versionFile));
                EXPECT_EQ(event.second[5], "0.0.0.11");
            }
        }
        // Compares the whole content, so a half-written or wrongly unpacked library fails even if
        // the reported versions are right.
        EXPECT_TRUE(ReadFile(dir + "/npvarlo.dll") == (c.replaced ? published : installed));
        client.reset();
    }
    SetSignatureKey(nullptr);
    QlUtils::System::SetUserIdentifierSource(nullptr);
    std::filesystem::remove_all(dir);
}

} // namespace
