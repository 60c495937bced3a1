/*
 * Drives a KestrixClient built entirely on fakes and checks the calls, events, log lines and
 * sleeps it produces. The fakes write to one shared journal, so the order of calls across
 * different components can be compared as a single list. Tests configure the factory first, build
 * and initialize the client, often clear the journal to drop earlier noise, then run one frame, a
 * whole run or the destructor. Time comes from a fake clock, which makes sleep lengths and
 * deadlines exact numbers. Parts that a test cannot reach through the public methods are put in
 * place with KestrixClientProbe.
 */
#include "launcher/client/KestrixClient.h"

#include "launcher/client/ClientFakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace
{

// GoogleTest builds a new fixture for each test and each table row, so journal entries, clock time
// and configuration do not leak from one test to the next.
class KestrixClientTest : public ::testing::Test
{
protected:
    // The environment holds plain pointers to the fixture's clock and factory, so a client must be
    // gone before the fixture is. Clients that are locals of a test body meet this. Without a stop
    // argument the function stays empty, and a run then has to be ended by RequestShutdown.
    ClientEnvironment Env(std::function<bool()> stop = nullptr)
    {
        ClientEnvironment env;
        env.factory = &factory;
        env.clock = &clock;
        env.programPath = "/opt/kestrix/Kestrix";
        env.processId = 42;
        env.stopRequested = std::move(stop);
        return env;
    }

    // The journal lines from the first one equal to from, up to (not including) the first one equal to to.
    std::vector<std::string> Between(const std::string& from, const std::string& to) const
    {
        auto begin = std::find(journal.calls.begin(), journal.calls.end(), from);
        auto end = std::find(begin, journal.calls.end(), to);
        return std::vector<std::string>(begin, end);
    }

    // Declared first because the factory is built on it. Members are destroyed in reverse order,
    // so the journal is still there while the factory goes away.
    Journal journal;
    FakeClock clock;
    FakeFactory factory{journal};
};

TEST_F(KestrixClientTest, InitializeRunsItsStepsInOrder)
{
    // The keys have the form "[Section]Key". They must be in place before Initialize, which reads
    // them; this set switches every optional component on, so that each one leaves a line in the
    // expected list.
    factory.values = {{"[Settings]GameCode", "game"},
                      {"[Settings]Locale", "en_US"},
                      {"[Logging]LocalDirectory", "./Logs"},
                      {"[Logging]LocalLogLevel", "4"},
                      {"[Logging]Address", "log.example:20060"},
                      {"[Logging]EnableDataCompression", "1"},
                      {"[Profiler]Enable", "1"},
                      {"[InfiniteLoopMonitor]Enable", "1"},
                      {"[InfiniteLoopMonitor]TimeoutSeconds", "30"},
                      {"[CrashReporter]Address", "crash.example"},
                      {"[Updates]UpdaterFolder", "/home/u/ApplicationUpdater"}};
    // A stored count of 4 becomes 5 in this start. That 5 shows up again in SaveAttributes, in the
    // session identifier and in the first event.
    factory.storedLaunchCount = 4;
    {
        // The inner scope ends the client before the test body does. Clearing the journal right
        // after construction leaves only what Initialize itself calls.
        KestrixClient client(Env());
        journal.calls.clear();
        ASSERT_TRUE(client.Initialize("a=1 b=2"));

        // The relative "./Logs" from the configuration is expected as an absolute path below the
        // current directory, so the expected text has to be computed at run time.
        const std::string here = std::filesystem::current_path().string();
        const std::string startupLogs = here + "/Quillon.libs/Logs/StartupLogs";
        // ElementsAre compares the whole list, so an extra, missing or swapped call fails. The
        // start-up logging is destroyed before the configured one is created, and the launch count
        // is saved while the first is still open. The 30 second timeout reaches the monitor as
        // 30000 ms.
        EXPECT_THAT(journal.calls,
                    ElementsAre("logging.Create(" + startupLogs + ")", "config.Load(a=1 b=2)",
                                "services.UserFingerprint", "services.SystemFingerprint",
                                "services.LoadAttributes(game)", "services.SaveAttributes(game,5)",
                                "logging.~(" + startupLogs + ")", "logging.Create(" + here + "/Logs)",
                                "telemetry.Initialize(log.example:20060,1)", "telemetry.Event(1)",
                                "telemetry.LogSession", "config.Dump",
                                "services.SetWorkingDirectory(/opt/kestrix/Kestrix)", "profiler.Enable",
                                "monitor.Create(30000,Quillon.crash.txt,5000)", "monitor.Start",
                                "crash.Initialize(crash.example)", "http.Create",
                                "updater.Initialize({805ACF13-47BC-4cc3-878F-771D53BD2C59},en_US,"
                                "/home/u/ApplicationUpdater)",
                                "services.SetLocale(en_US)", "services.RegisterApplication"));

        // The launch count goes up once per start; the session identifier is the second plus that count.
        EXPECT_EQ(client.GetLaunchCount(), 5);
        EXPECT_EQ(client.GetSessionId(), 1700000000u + 5u);
        EXPECT_EQ(client.GetUserId(), "user-id");
        EXPECT_EQ(client.GetSystemFingerprint(), "c3lzdGVt");
        ASSERT_EQ(journal.CountEvents(1), 1);
        // Event 1 carries the launch count as text and the command line exactly as it was given to
        // Initialize.
        EXPECT_THAT(journal.events[0].second, ElementsAre("5", "a=1 b=2", "5.2.5.22"));
        EXPECT_EQ(factory.httpSetup.requestsPerConnection, 4);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The text after the prefix is left open.
        EXPECT_EQ(factory.httpSetup.userAgent.rfind("Mozilla/5.0 (Windows; U; Windows NT ", 0), 0u);

        // Lines before the configured logging go to the start-up service, later ones to the configured one.
        EXPECT_TRUE(journal.HasLog("ExternalLogging.log|CreateUniqueSessionId - 1700000005"));
        EXPECT_TRUE(journal.HasLog("Kestrix.log|Registered the application."));
        // The elapsed time is 0 because nothing moves the fake clock between construction and this
        // line.
        EXPECT_TRUE(journal.HasLog("processId=42, processFilepath=/opt/kestrix/Kestrix, uf=user-id, "
                                   "clientSessionId=1700000005, sf=c3lzdGVt, elapsedTimeSinceStartupMs=0."));
    }
}

// With just the game code configured, Initialize must still succeed; a switch that is absent
// counts as off.
TEST_F(KestrixClientTest, FeaturesSwitchedOffInTheConfigurationCreateNothing)
{
    factory.values = {{"[Settings]GameCode", "game"}};
    KestrixClient client(Env());
    journal.calls.clear();
    ASSERT_TRUE(client.Initialize(""));
    // Looking for the component's name anywhere in the line catches every call on it, not just its
    // creation. For telemetry only Initialize is ruled out, since other telemetry calls may still
    // be made.
    for (const std::string& call : journal.calls)
    {
        EXPECT_EQ(call.find("monitor."), std::string::npos) << call;
        EXPECT_EQ(call.find("crash."), std::string::npos) << call;
        EXPECT_EQ(call.find("telemetry.Initialize"), std::string::npos) << call;
        EXPECT_EQ(call.find("profiler."), std::string::npos) << call;
    }
    // Without a monitor the frame sets no heartbeat.
    client.GiveTime();
    // The journal was not cleared after Initialize, so this covers both the start and the frame.
    EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "monitor.Heartbeat"), 0);
}

// Fills every slot that a frame serves, so that the expected list shows the complete order. The
// monitor is switched on for the same reason: without it the heartbeat line would be absent.
TEST_F(KestrixClientTest, FrameGivesTimeInItsFixedOrder)
{
    factory.values = {{"[InfiniteLoopMonitor]Enable", "1"}};
    KestrixClient client(Env());
    client.Initialize("");
    KestrixClientProbe::SetViews(client, std::make_unique<FakeView>(journal, "Loading"),
                                 std::make_unique<FakeView>(journal, "Main"), nullptr);
    // The active view decides who is rendered and who gets the game-ready call, so Main has to be
    // active for both to appear in the list.
    KestrixClientProbe::Activate(client, "Main");
    KestrixClientProbe::SetSplash(client, std::make_unique<FakeSplash>(journal, "splash"));
    KestrixClientProbe::SetWebCore(client, std::make_unique<FakeWebCore>(journal, "webCore"));
    KestrixClientProbe::SetGameReady(client, std::make_unique<FakeGameReady>(journal, "gameReady"));
    FakeBrowserPatcher browser(journal);
    FakeNativePatcher native(journal);
    // The client gets plain pointers to these two locals and does not own them.
    KestrixClientProbe::SetPatchers(client, &browser, &native);

    journal.calls.clear();
    client.GiveTime();
    // The active view is pumped and rendered before the loading view gets its time. The game-ready
    // call comes at the very end, after the state machine's tick, and the signal object is
    // destroyed right after it.
    EXPECT_THAT(journal.calls,
                ElementsAre("tracker.GiveTime", "monitor.Heartbeat", "logging.GiveTime(500)",
                            "telemetry.GiveTime", "browser.Tick", "native.Tick", "splash.GiveTime(250)",
                            "updater.GiveTime", "patcherUpdater.GiveTime", "http.GiveTime",
                            "engine.GiveTime(250)", "Main.GiveTime", "Main.Render(0)", "Loading.GiveTime",
                            "webCore.Update", "machine.GiveTime", "Main.Call(GameEvents.GameIsReady)",
                            "gameReady.~"));
    EXPECT_TRUE(journal.HasLog("Received game event ready signal."));
    EXPECT_FALSE(KestrixClientProbe::HasGameReady(client));

    // The page is told once; the game-ready call does not repeat on the next frame.
    journal.calls.clear();
    client.GiveTime();
    EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "Main.Call(GameEvents.GameIsReady)"), 0);
    // The patchers were declared after the client and are therefore destroyed before it. Taking
    // them away here keeps the client's destructor from calling objects that no longer exist.
    KestrixClientProbe::SetPatchers(client, nullptr, nullptr);
}

// The signal is used up even though no page hears of it: the object is released in the same frame,
// so the call is not made later when the main view becomes active.
TEST_F(KestrixClientTest, GameReadyWhileTheLoadingViewIsActiveIsDroppedWithAnError)
{
    KestrixClient client(Env());
    client.Initialize("");
    KestrixClientProbe::SetViews(client, std::make_unique<FakeView>(journal, "Loading"),
                                 std::make_unique<FakeView>(journal, "Main"), nullptr);
    KestrixClientProbe::Activate(client, "Loading");
    KestrixClientProbe::SetGameReady(client, std::make_unique<FakeGameReady>(journal, "gameReady"));

    journal.calls.clear();
    client.GiveTime();
    EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "Main.Call(GameEvents.GameIsReady)"), 0);
    // The loading view is active, so the frame pumps it once, as the active view.
    EXPECT_EQ(std::count(journal.calls.begin(), journal.calls.end(), "Loading.GiveTime"), 1);
    EXPECT_TRUE(journal.HasLog("Game is ready event signaled but the main view is not active."));
    EXPECT_FALSE(KestrixClientProbe::HasGameReady(client));
}

// One row of the pacing table. The expected sleep is the frame period less the time worked, but at
// least 5 ms.
struct PacingCase
{
    // Time the frame's own work takes, added to the fake clock during the state machine's tick.
    int elapsedMs;
    // Frames per second. 60 gives a period of 1000 / 60 = 16 ms and 30 gives 33 ms; zero and
    // negative rates are paced like 60.
    int targetFrameRate;
    int expectedSleepMs;
    // True only above 1000 ms of work: the row with exactly 1000 is not slow, the one with 1001
    // is.
    bool slow;
};

class FramePacingTest : public KestrixClientTest, public ::testing::WithParamInterface<PacingCase>
{
};

TEST_P(FramePacingTest, SleepsTheRestOfThePeriodAndReportsSlowFrames)
{
    const PacingCase& c = GetParam();
    KestrixClient client(Env());
    client.Initialize("");
    client.SetFramePeriod(KestrixClient::FramePeriodForRate(c.targetFrameRate));
    // The frame's work takes elapsedMs.
    factory.lastMachine->onTick = [&](int) { clock.Advance(c.elapsedMs); };
    // Initialize may have left sleeps and events behind. Both lists are emptied so that the checks
    // below count this frame alone.
    clock.sleeps.clear();
    journal.events.clear();

    client.GiveTime();

    // A list of one element also proves that the frame sleeps exactly once, even when its period
    // is already used up.
    EXPECT_THAT(clock.sleeps, ElementsAre(c.expectedSleepMs));
    std::string warning = "GiveTime::SlowFrameMs=" + std::to_string(c.elapsedMs);
    // Checks both directions: a slow frame must log the warning and a normal one must not.
    EXPECT_EQ(journal.HasLog(warning), c.slow);
    ASSERT_EQ(journal.CountEvents(24), c.slow ? 1 : 0);
    if (c.slow)
    {
        EXPECT_THAT(journal.events.back().second, ElementsAre(std::to_string(c.elapsedMs)));
    }
}

// Rows sit on the edges. At 60 frames, 10 ms of work leaves 16 - 10 = 6, 11 ms leaves exactly the
// minimum of 5, and 14 ms leaves 2, which is raised to 5. At 200 frames the period is itself 5 ms,
// so 1 ms of work still gives a sleep of 5.
INSTANTIATE_TEST_SUITE_P(Table, FramePacingTest,
                         ::testing::Values(PacingCase{0, 60, 16, false}, PacingCase{10, 60, 6, false},
                                           PacingCase{11, 60, 5, false}, PacingCase{14, 60, 5, false},
                                           PacingCase{0, 30, 33, false}, PacingCase{20, 30, 13, false},
                                           PacingCase{0, 0, 16, false}, PacingCase{0, -5, 16, false},
                                           PacingCase{1, 200, 5, false}, PacingCase{1000, 60, 5, false},
                                           PacingCase{1001, 60, 5, true}, PacingCase{1200, 60, 5, true},
                                           PacingCase{1200, 1, 5, true}));

// One row for a frame in which the state machine is busy or at rest, with the pause spent either
// by the clock or by the web core.
struct MovingCase
{
    // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    bool moved;       // the state machine carries out a transition in the frame
    bool pending;     // a transition waits for the next frame
    bool coreWaits;   // the web core spends the sleep
    int elapsedMs;
    const char* expected; // the sleep, or the core's wait
};

class FrameWhileMovingTest : public KestrixClientTest, public ::testing::WithParamInterface<MovingCase>
{
};

TEST_P(FrameWhileMovingTest, SleepsOnlyTheMinimumWhileTheStateMachineMoves)
{
    const MovingCase& c = GetParam();
    KestrixClient client(Env());
    client.Initialize("");
    auto core = std::make_unique<FakeWebCore>(journal, "webCore");
    // Must be set before the core is handed over, since ownership moves to the client in the next
    // statement.
    core->waits = c.coreWaits;
    KestrixClientProbe::SetWebCore(client, std::move(core));
    factory.lastMachine->onTick = [&](int)
    {
        // The work and the transition both happen inside the tick, which is before the frame works
        // out its pause.
        clock.Advance(c.elapsedMs);
        if (c.moved)
        {
            KestrixClientProbe::Transition(client, "Starting", "UpdatingPatcher");
        }
        factory.lastMachine->pending = c.pending;
    };
    clock.sleeps.clear();
    journal.calls.clear();

    client.GiveTime();

    // Collects the clock's sleep and the core's waits in one text. If a frame used both, the two
    // would be joined and match no expected value, so the comparison also proves that only one of
    // them happened.
    std::string got = clock.sleeps.empty() ? "" : "sleep " + std::to_string(clock.sleeps.back());
    for (const std::string& call : journal.calls)
    {
        if (call.rfind("webCore.Wait", 0) == 0)
        {
            got += call;
        }
    }
    EXPECT_EQ(got, c.expected);

    // The next frame, with the machine at rest, sleeps the rest of the period again.
    factory.lastMachine->onTick = nullptr;
    // The callback set this flag and no longer runs, so it has to be cleared by hand; otherwise
    // the second frame would still count as moving.
    factory.lastMachine->pending = false;
    clock.sleeps.clear();
    journal.calls.clear();
    client.GiveTime();
    // No time passes in this frame, so the full 16 ms remain. Only the chosen side of each
    // condition is evaluated, which matters because the list of sleeps can be empty when the core
    // does the waiting.
    EXPECT_EQ(c.coreWaits ? journal.calls.back() : "sleep " + std::to_string(clock.sleeps.back()),
              c.coreWaits ? "webCore.Wait(5,16)" : "sleep 16");
}

// At rest, 2 ms of work leaves 16 - 2 = 14. A transition made or pending cuts the pause to 5, even
// in the rows where no time was used and 16 ms were left. The core receives the minimum first and
// the time it may wait second.
INSTANTIATE_TEST_SUITE_P(Table, FrameWhileMovingTest,
                         ::testing::Values(MovingCase{"AtRest", false, false, false, 2, "sleep 14"},
                                           MovingCase{"Moved", true, false, false, 2, "sleep 5"},
                                           MovingCase{"Pending", false, true, false, 0, "sleep 5"},
                                           MovingCase{"CoreWaitsAtRest", false, false, true, 2, "webCore.Wait(5,14)"},
                                           MovingCase{"CoreWaitsMoved", true, false, true, 0, "webCore.Wait(5,5)"},
                                           MovingCase{"CoreWaitsPending", false, true, true, 0, "webCore.Wait(5,5)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The order of registration is part of the expectation, and so is the text after each colon: a
// state with the right name and place but a different suffix fails.
TEST_F(KestrixClientTest, RunRegistersTheElevenStatesInOrderAndStartsInStarting)
{
    int polls = 0;
    // The answer is true on the third poll only, so the client has to act on a single positive
    // answer.
    KestrixClient client(Env([&] { return ++polls == 3; }));
    client.Initialize("");
    client.Run();

    EXPECT_THAT(factory.lastMachine->states,
                ElementsAre("Starting:-X-", "InstallingAppUpdaterUpdates:EXL", "CheckingForSelfUpdates:EX-",
                            "InstallingSelfUpdates:EXL", "SelfPatch:EX-", "UpdatingPatcher:EXL",
                            "UpdatesCompleted:-X-", "InitializingEngine:EXL", "LoadingMainScreen:EX-",
                            "DisplayingMainScreen:EX-", "DisplayingRecoveryScreen:EX-"));
    // Takes the journal line directly after event 12, which shows that nothing comes between that
    // event and the start of the machine.
    EXPECT_EQ(journal.calls[std::find(journal.calls.begin(), journal.calls.end(), "telemetry.Event(12)") -
                            journal.calls.begin() + 1],
              "machine.Start(Starting)");
    // The stop signal became a user exit: two frames ran, the third poll ended the loop before its frame.
    EXPECT_EQ(factory.lastMachine->ticks, 2);
    ASSERT_EQ(journal.CountEvents(18), 1);
    EXPECT_TRUE(journal.HasLog("RequestShutdown - Shutdown requested, reason=UserExit."));
    EXPECT_FALSE(factory.lastMachine->running);
    EXPECT_EQ(journal.CountEvents(19), 1);
    EXPECT_TRUE(journal.HasLog("Run - ending the run."));
}

// A request with a grace of 5 seconds must keep frames running for 5000 ms of monotonic time,
// whatever the wall clock does meanwhile.
TEST_F(KestrixClientTest, ShutdownGraceRunsOnTheMonotonicClock)
{
    KestrixClient client(Env());
    client.Initialize("");
    int64_t requestedAt = 0;
    int64_t lastFrameAt = 0;
    factory.lastMachine->onTick = [&](int tick)
    {
        lastFrameAt = clock.MonotonicMilliseconds();
        // The request comes from inside a tick, so the start of the grace is read in the same
        // frame that asks for the shutdown.
        if (tick == 3)
        {
            client.RequestShutdown("RecoveryFailed", 5);
            requestedAt = clock.MonotonicMilliseconds();
            // A wall-clock jump must neither end nor stretch the grace.
            clock.wallSeconds += 3600;
        }
    };
    client.Run();

    // Frames go on for the whole grace and the loop ends at the first test after it has passed.
    EXPECT_LT(lastFrameAt - requestedAt, 5000);
    EXPECT_GE(clock.MonotonicMilliseconds() - requestedAt, 5000);
    // The end may come late by at most one frame period of 16 ms, plus 1 ms for rounding.
    EXPECT_LT(clock.MonotonicMilliseconds() - requestedAt, 5000 + 16 + 1);
    // A grace of 5000 ms at 16 ms a frame is about 312 frames, so more than 300 shows that the
    // loop kept its normal pace and did not just wait the time out.
    EXPECT_GT(factory.lastMachine->ticks, 300);
}

// Covers a request that is withdrawn in time and a later one that counts.
TEST_F(KestrixClientTest, CancelledShutdownKeepsRunningUntilTheNextRequest)
{
    KestrixClient client(Env());
    client.Initialize("");
    factory.lastMachine->onTick = [&](int tick)
    {
        if (tick == 2)
        {
            client.RequestShutdown("RecoveryFailed", 5);
        }
        else if (tick == 10)
        {
            // About 8 frames, or 128 ms, after the request, so its 5000 ms are far from over when
            // it is withdrawn.
            client.CancelShutdown();
        }
        else if (tick == 1000)
        {
            // Far beyond the first request's grace: only this request, with no grace, ends the loop.
            client.RequestShutdown("UserExit", 0);
        }
    };
    client.Run();
    // Exactly 1000 shows two things: the cancelled request did not end the loop, although some 16
    // seconds have passed since it, and a request without grace lets no further frame run.
    EXPECT_EQ(factory.lastMachine->ticks, 1000);
    EXPECT_TRUE(client.IsShutdownRequested());
}

// The destructor is what shuts the client down, so the client is held by pointer and released at a
// chosen moment, while the patchers and the journal still exist.
TEST_F(KestrixClientTest, ShutdownReleasesInItsFixedOrderWithinTheKillTimer)
{
    auto client = std::make_unique<KestrixClient>(Env());
    factory.values = {};
    client->Initialize("");
    KestrixClientProbe::SetViews(*client, std::make_unique<FakeView>(journal, "Loading"),
                                 std::make_unique<FakeView>(journal, "Main"),
                                 std::make_unique<FakeView>(journal, "Recovery"));
    KestrixClientProbe::Activate(*client, "Main");
    KestrixClientProbe::SetSplash(*client, std::make_unique<FakeSplash>(journal, "splash"));
    KestrixClientProbe::SetWebCore(*client, std::make_unique<FakeWebCore>(journal, "webCore"));
    KestrixClientProbe::SetGameReady(*client, std::make_unique<FakeGameReady>(journal, "gameReady"));
    FakeBrowserPatcher browser(journal);
    FakeNativePatcher native(journal);
    KestrixClientProbe::SetPatchers(*client, &browser, &native);

    journal.calls.clear();
    client.reset();

    // Handlers are taken off a component before it is destroyed, so that it cannot report back to
    // a client that is being taken apart. The main view outlives the engine, and the web core goes
    // after all the views. Logging is destroyed late, which lets the earlier steps still write to
    // it.
    std::vector<std::string> expected = {
        "gameReady.~", "http.ClearHandler", "http.~", "updater.ClearHandler", "updater.~",
        "commands.Enable(0)", "library.ClearLogHandler", "browser.SetHandler(none)",
        "library.DestroyPatcherBrowser", "native.SetHandler(none)", "library.DestroyPatcher",
        "library.Unload", "splash.ClearHandler", "splash.Destroy", "splash.~", "Loading.Destroy", "Loading.~",
        "Recovery.Destroy", "Recovery.~", "engine.ClearHandler", "engine.Shutdown", "Main.Destroy", "Main.~",
        "webCore.~",
        // Local files are flushed before the slower telemetry flush.
        "logging.Flush(500)", "telemetry.Shutdown(1500)", "logging.~()", "machine.Stop"};
    // Only the first part of the journal is compared, because the destructor may make further
    // calls after the machine has stopped.
    std::vector<std::string> shutdown(journal.calls.begin(), journal.calls.begin() + expected.size());
    EXPECT_THAT(shutdown, ElementsAreArray(expected));
    EXPECT_TRUE(journal.HasLog("Shutting down log service."));
    // The budgets seen above, 500 for the log flush and 1500 for telemetry, add up to 2000 ms,
    // which stays under the 2500 allowed here.
    EXPECT_LT(KestrixClient::kLoggingFlushBudgetMs + KestrixClient::kTelemetryShutdownBudgetMs, 3000 - 500);
}

TEST_F(KestrixClientTest, DestructorStopsTheMonitorAfterShutdown)
{
    // Both components have to be configured, or there would be nothing to stop after the machine.
    factory.values = {{"[InfiniteLoopMonitor]Enable", "1"}, {"[CrashReporter]Address", "crash.example"}};
    auto client = std::make_unique<KestrixClient>(Env());
    client->Initialize("");
    journal.calls.clear();
    client.reset();
    auto stop = std::find(journal.calls.begin(), journal.calls.end(), "machine.Stop");
    // Stops the test when the line is missing, since the iterator arithmetic below needs a real
    // position.
    ASSERT_NE(stop, journal.calls.end());
    // The monitor is asked to stop, given time to do so and only then destroyed. The crash
    // reporter goes last and is therefore still there while the monitor winds down.
    EXPECT_THAT(std::vector<std::string>(stop + 1, stop + 5),
                ElementsAre("monitor.RequestStop", "monitor.WaitForStop(10)", "monitor.~", "crash.~"));
}

// The client must initialize, run and shut down with none of its components present.
TEST_F(KestrixClientTest, RunsWithEveryComponentAbsent)
{
    // Shares the fixture's journal, so a call on any component would still be seen. The false
    // makes it a factory that supplies nothing.
    FakeFactory empty(journal, false);
    ClientEnvironment env = Env();
    env.factory = &empty;
    int polls = 0;
    // Replaces the empty stop function. The fourth poll answers true, which leaves three complete
    // frames before the loop ends.
    env.stopRequested = [&] { return ++polls == 4; };
    {
        // The scope destroys the client before the last checks, so they cover its shutdown as
        // well.
        KestrixClient client(env);
        ASSERT_TRUE(client.Initialize("WorkingDirectory=/x"));
        client.Run();
        // With no services to load a stored count from, counting begins at 0 and this start makes
        // it 1.
        EXPECT_EQ(client.GetLaunchCount(), 1);
        EXPECT_TRUE(client.IsShutdownRequested());
    }
    // One full period for each of the three frames, since nothing uses up time.
    EXPECT_THAT(clock.sleeps, ElementsAre(16, 16, 16));
    EXPECT_TRUE(journal.calls.empty());
    // The log handler is global and outlives the client. One left installed would point to a
    // destroyed object.
    EXPECT_EQ(TarnUtil::GetLogHandler(), nullptr);
}

TEST(LoopMonitorTimeoutTest, IsClampedAndOffAtZeroOrLess)
{
    // The top rows of the range lie on both sides of the int limit 2147483647: 2147483 s gives
    // 2147483000 ms and fits, while 2147484 s would give 2147484000 and is held at INT_MAX. Zero
    // and negative seconds give 0, which means off.
    const struct
    {
        int seconds;
        int ms;
    } cases[] = {{30, 30000},           {3600, 3600000},    {1, 1000},         {0, 0}, {-5, 0}, {INT_MIN, 0},
                 {2147483, 2147483000}, {2147484, INT_MAX}, {INT_MAX, INT_MAX}};
    for (const auto& c : cases)
    {
        // The seconds are added to the message because all rows share this line and a failure
        // would not show which one it was.
        EXPECT_EQ(LoopMonitorTimeoutMs(c.seconds), c.ms) << c.seconds;
    }
}

} // namespace
