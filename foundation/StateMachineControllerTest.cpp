/*
 * Tests the state machine through a Machine that appends each notification and step name to one
 * list, so a single comparison checks both what ran and in which order. Time comes from FakeClock,
 * which returns g_now, so durations are exact and change only when a test moves the variable.
 * Hooks in Machine let a test request a transition, stop the machine or advance the clock from
 * inside a step. A test ticks with GiveTime and then calls Take, which returns the calls so far
 * and clears the list. LineCollector and SampleRecorder capture log lines and profiler samples
 * through global hooks.
 */
#include "foundation/StateMachineController.h"

#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using QlUtils::StateMachineController;

namespace
{

// Shared by the whole program, so SetUp resets it before each test.
int64_t g_now = 0;

int64_t FakeClock()
{
    return g_now;
}

// Collects the formatted text of every log line.
class LineCollector : public TarnUtil::LogHandler
{
public:
    // Installs itself as the global handler. The destructor sets null instead of restoring an
    // earlier handler, so two collectors must not overlap.
    LineCollector() { TarnUtil::SetLogHandler(this); }
    ~LineCollector() override { TarnUtil::SetLogHandler(nullptr); }
    void OnLog(int, const char*, const char* format, va_list args) override
    {
        char buffer[1024];
        // Text beyond 1023 characters is cut; vsnprintf still writes the terminator.
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        lines.push_back(buffer);
    }
    std::vector<std::string> lines;
};

// Records every notification and step; a test hooks extra actions into the steps.
class Machine : public StateMachineController<Machine>
{
public:
    Machine() : StateMachineController<Machine>("M", FakeClock)
    {
        // Private steps can be named here because the constructor is a member. Plain has neither
        // an enter nor an exit step, which covers the null branches.
        AddState("A", &Machine::EnterA, &Machine::ExecuteA, &Machine::ExitA);
        AddState("B", &Machine::EnterB, &Machine::ExecuteB, &Machine::ExitB);
        AddState("Plain", nullptr, &Machine::ExecutePlain, nullptr);
    }

    std::vector<std::string> calls;
    std::function<void(const std::string&)> onStep; // called with the step's name
    // Runs inside TransitionState, the one place where a running machine refuses requests.
    std::function<void()> onTransition;
    // The history as it stood in the last OnStateMachineFinished; Stop empties the machine's own
    // copy right after that call.
    std::string finishedHistory;
    int finishedCount = 0;
    std::vector<QlUtils::StateMachineController<Machine>::State*> transitionRequests;

    // Public so that a test can take its address for a second registration of A.
    void ExecuteOther() { Step("executeOther"); }

protected:
    void OnStateEvent(const char* state, int phase, int stage) override
    {
        // Indexing is in range because the controller reports just Enter, Execute and Exit here;
        // StatePhaseNone (-1) is not passed.
        calls.push_back(std::string("event ") + state + " " + QlUtils::StatePhaseNames[phase] + " " +
                        QlUtils::StateStageNames[stage]);
    }
    void TransitionState(const char* from, const char* to, int ms) override
    {
        calls.push_back(std::string("transition ") + from + "->" + to + " " + std::to_string(ms));
        if (onTransition)
            onTransition();
    }
    void OnStateMachineFinished() override
    {
        ++finishedCount;
        calls.push_back("finished");
        // AppendHistoryText adds to what is there, so the buffer is cleared below, or a second run
        // would repeat the first run's lines.
        AppendHistoryText(historyText);
        finishedHistory = historyText.GetData();
        historyText.Clear();
    }

private:
    void Step(const char* name)
    {
        // Recorded before the hook runs, so whatever the hook triggers appears after the step's
        // own name.
        calls.push_back(name);
        if (onStep)
            onStep(name);
    }
    void EnterA() { Step("enterA"); }
    void ExecuteA() { Step("executeA"); }
    void ExitA() { Step("exitA"); }
    void EnterB() { Step("enterB"); }
    void ExecuteB() { Step("executeB"); }
    void ExitB() { Step("exitB"); }
    void ExecutePlain() { Step("executePlain"); }

    TarnUtil::StringFixed<256> historyText;
};

using Calls = std::vector<std::string>;

class StateMachineTest : public ::testing::Test
{
protected:
    // Must not be 0: the controller reads a start time of 0 as "not set" and would report 0 ms for
    // the state that began then.
    void SetUp() override { g_now = 1000; }
    // The controller's destructor does not stop the machine. Stopping here, while Machine is still
    // whole, lets its steps and overrides run. Hooks a test left installed run too, so they may
    // not refer to that test's locals.
    void TearDown() override { machine.Stop(); }

    // The calls made since the last Take.
    Calls Take()
    {
        Calls taken = machine.calls;
        machine.calls.clear();
        return taken;
    }

    Machine machine;
};

// Follows A from the request to its exit and checks calls, times and log text together. The clock
// moves 7 ms in A's enter and exit steps, so the logged step times differ from the time in the
// state.
TEST_F(StateMachineTest, OneStepPerTickInOrder)
{
    LineCollector log;
    machine.Start("A");
    EXPECT_TRUE(Take().empty()) << "the initial state is entered only at the next tick";
    EXPECT_FALSE(machine.IsInState("A"));

    machine.onStep = [](const std::string& step)
    {
        if (step == "enterA" || step == "exitA")
            g_now += 7;
    };
    machine.GiveTime();
    // The old state's name is empty and the time 0, because there was no state before A.
    EXPECT_EQ(Take(), (Calls{"transition ->A 0", "event A Enter Begin", "enterA", "event A Enter End"}));
    EXPECT_TRUE(machine.IsInState("A"));
    EXPECT_FALSE(machine.IsInState("a")) << "names are case-sensitive";

    machine.GiveTime();
    machine.GiveTime();
    EXPECT_EQ(Take(), (Calls{"event A Execute Begin", "executeA", "event A Execute End",
                             "event A Execute Begin", "executeA", "event A Execute End"}));

    g_now += 30;
    ASSERT_NE(machine.RequestTransition("B"), nullptr);
    EXPECT_TRUE(Take().empty()) << "a request never acts at once";
    // A was entered at 1000 and its enter step ended at 1007. The request comes at 1037 and the
    // exit step ends at 1044. The time is read after the exit step, hence 44.
    machine.GiveTime();
    // 7 ms in the enter step, 30 between, 7 in the exit step.
    EXPECT_EQ(Take(), (Calls{"event A Exit Begin", "exitA", "event A Exit End", "transition A->B 44",
                             "event B Enter Begin", "enterB", "event B Enter End"}));
    EXPECT_TRUE(machine.IsInState("B"));

    // Execute steps add no lines. B's enter step takes 0 ms because the hook moves the clock for
    // A's steps alone.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[M] Starting state machine.",
                             "[M] State transition request to A.",
                             "[M, A] State - OnEnter(Begin)",
                             "[M, A] State - OnEnter(End), totalTimeMs=7.",
                             "[M] State transition request to B.",
                             "[M, A] State - OnExit (Begin)",
                             "[M, A] State - OnExit (End), totalTimeMs=7.",
                             "[M, B] State - OnEnter(Begin)",
                             "[M, B] State - OnEnter(End), totalTimeMs=0.",
                         }));
}

// A null enter or exit step returns before the phase, the log or the events are touched, so Plain
// goes straight from transition to execute.
TEST_F(StateMachineTest, StateWithoutEnterAndExitStepsHasNoSuchPhases)
{
    LineCollector log;
    machine.Start("Plain");
    machine.GiveTime();
    machine.GiveTime();
    EXPECT_EQ(machine.FindState("Plain")->GetPhase(), QlUtils::StatePhaseExecute);
    machine.RequestTransition("A");
    machine.GiveTime();
    EXPECT_EQ(Take(), (Calls{"transition ->Plain 0", "event Plain Execute Begin", "executePlain",
                             "event Plain Execute End", "transition Plain->A 0", "event A Enter Begin",
                             "enterA", "event A Enter End"}));
    EXPECT_EQ(machine.FindState("Plain")->GetPhase(), QlUtils::StatePhaseExecute)
        << "no exit step, phase kept";
    // Request lines do mention Plain, but under the machine's own prefix "[M] "; the prefix "[M,
    // Plain]" would come from a timed step.
    for (const std::string& line : log.lines)
        EXPECT_EQ(line.find("[M, Plain]"), std::string::npos) << line;
}

TEST_F(StateMachineTest, RequestsRefusedWhileNotRunningAndDuringTransition)
{
    LineCollector log;
    EXPECT_EQ(machine.RequestTransition("A"), nullptr);
    machine.GiveTime();
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(Take().empty());

    machine.Start("A");
    // Stores the result instead of checking it in the hook, so the test can also prove that the
    // hook ran exactly once.
    machine.onTransition = [this] { machine.transitionRequests.push_back(machine.RequestTransition("B")); };
    machine.GiveTime();
    ASSERT_EQ(machine.transitionRequests.size(), 1u);
    EXPECT_EQ(machine.transitionRequests[0], nullptr);
    machine.onTransition = nullptr;
    Take();
    machine.GiveTime();
    EXPECT_EQ(Take(), (Calls{"event A Execute Begin", "executeA", "event A Execute End"}))
        << "the refused request left nothing pending";

    machine.Stop();
    // Counted after Stop, which logs lines of its own.
    size_t linesAfterStop = log.lines.size();
    EXPECT_EQ(machine.RequestTransition("B"), nullptr);
    machine.GiveTime();
    EXPECT_EQ(log.lines.size(), linesAfterStop);
    EXPECT_FALSE(machine.IsInState("A"));
}

TEST_F(StateMachineTest, LaterRequestWinsAndUnknownNameCancels)
{
    machine.Start("A");
    machine.GiveTime();
    machine.RequestTransition("B");
    // Naming the current state is a valid request: it becomes pending like another state would.
    machine.RequestTransition("A");
    EXPECT_EQ(machine.GetPendingState(), machine.FindState("A"));
    // The null result is itself stored as the pending state, which is how an unknown name cancels
    // the request for A.
    EXPECT_EQ(machine.RequestTransition("Nowhere"), nullptr);
    EXPECT_EQ(machine.GetPendingState(), nullptr);
    Take();
    machine.GiveTime();
    EXPECT_EQ(Take(), (Calls{"event A Execute Begin", "executeA", "event A Execute End"}));
    EXPECT_TRUE(machine.IsInState("A"));
}

// Depends on two orders in GiveTime: the pending request is cleared before the enter step, so a
// request made there survives, and the target is read after the exit step, so a request made there
// wins.
TEST_F(StateMachineTest, RequestsInsideStepsTakeEffectLater)
{
    machine.Start("A");
    // A request made in the enter step waits for the next tick.
    machine.onStep = [this](const std::string& step)
    {
        if (step == "enterA")
            machine.RequestTransition("B");
        if (step == "exitB")
            machine.RequestTransition("Plain"); // replaces the pending A
    };
    machine.GiveTime();
    EXPECT_TRUE(machine.IsInState("A"));
    Take();
    machine.GiveTime();
    EXPECT_EQ(Take(), (Calls{"event A Exit Begin", "exitA", "event A Exit End", "transition A->B 0",
                             "event B Enter Begin", "enterB", "event B Enter End"}));
    machine.RequestTransition("A");
    machine.GiveTime();
    // Nothing follows the transition because Plain has no enter step.
    EXPECT_EQ(Take(), (Calls{"event B Exit Begin", "exitB", "event B Exit End", "transition B->Plain 0"}));
    EXPECT_TRUE(machine.IsInState("Plain"));
}

// A is entered at 1000, B at 1010 and A again at 1030, and Stop comes at 1035. This gives visits
// of 10, 20 and 5 ms, with A listed twice.
TEST_F(StateMachineTest, HistoryCountsEachVisitInOrderOfLeaving)
{
    machine.Start("A");
    machine.GiveTime();
    EXPECT_FALSE(machine.HasVisited("A")) << "the first transition adds no entry";
    g_now += 10;
    machine.RequestTransition("B");
    machine.GiveTime();
    g_now += 20;
    machine.RequestTransition("A");
    machine.GiveTime();
    EXPECT_TRUE(machine.HasVisited("A"));
    EXPECT_TRUE(machine.HasVisited("B"));
    EXPECT_FALSE(machine.HasVisited("Plain"));
    EXPECT_FALSE(machine.HasVisited("a"));
    g_now += 5;
    Take();
    machine.Stop();
    EXPECT_EQ(Take(), (Calls{"event A Exit Begin", "exitA", "event A Exit End", "finished"}));
    EXPECT_EQ(machine.finishedHistory, "1: [A, 10]\n2: [B, 20]\n3: [A, 5]\n");
    EXPECT_FALSE(machine.HasVisited("A")) << "Stop empties the history";

    // A second run starts afresh: its first transition again reports 0 ms.
    g_now += 100;
    machine.Start("B");
    machine.GiveTime();
    // The 100 ms between the runs is not counted, because Stop resets the start time to 0.
    EXPECT_EQ(Take().front(), "transition ->B 0");
}

// When the hook calls Stop, A is already in its exit phase, so Stop neither runs the exit step
// again nor adds a visit. GiveTime then finds the machine stopped and drops the transition to B.
TEST_F(StateMachineTest, StopInsideExitStepRunsNoSecondExit)
{
    machine.Start("A");
    machine.GiveTime();
    machine.onStep = [this](const std::string& step)
    {
        if (step == "exitA")
            machine.Stop();
    };
    machine.RequestTransition("B");
    Take();
    machine.GiveTime();
    // "finished" precedes the Exit End event because Stop runs to its end inside the step, and the
    // event is sent once the step returns.
    EXPECT_EQ(Take(), (Calls{"event A Exit Begin", "exitA", "finished", "event A Exit End"}));
    EXPECT_EQ(machine.finishedHistory, "") << "no entry for the state being left";
    EXPECT_FALSE(machine.IsRunning());
    EXPECT_TRUE(machine.IsStopped());
    EXPECT_EQ(machine.finishedCount, 1);

    // Stop on a machine that is not running calls nothing.
    LineCollector log;
    machine.Stop();
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(StateMachineTest, StartStopsARunningMachineFirst)
{
    machine.Start("A");
    machine.GiveTime();
    Take();
    machine.Start("B");
    EXPECT_EQ(Take(), (Calls{"event A Exit Begin", "exitA", "event A Exit End", "finished"}));
    // The visit lasts 0 ms because the clock has not moved since A was entered.
    EXPECT_EQ(machine.finishedHistory, "1: [A, 0]\n");
    machine.GiveTime();
    EXPECT_TRUE(machine.IsInState("B"));
}

// Records the samples as calls of the machine, so that their place among the steps shows.
class SampleRecorder : public TarnUtil::ProfilerHandler
{
public:
    explicit SampleRecorder(Machine& machine) : m_machine(machine) {}
    void BeginSample(const char* name, int nameHash, bool isStat) override
    {
        // The state computes this hash once in its constructor and passes it with every sample; it
        // must match the name it travels with.
        EXPECT_EQ(nameHash, TarnUtil::HashString(name));
        EXPECT_FALSE(isStat);
        m_machine.calls.push_back(std::string("begin ") + name);
    }
    void EndSample() override { m_machine.calls.push_back("end"); }
    void AddStat(const char*, int, int64_t) override {}

private:
    Machine& m_machine;
};

TEST_F(StateMachineTest, ExecuteStepIsProfiledWhenAProfilerIsInstalled)
{
    machine.Start("A");
    machine.GiveTime();
    SampleRecorder recorder(machine);
    // Installed after the first tick, so that the recorded calls hold the execute tick alone.
    TarnUtil::GlobalProfiler = &recorder;
    Take();
    machine.GiveTime();
    // Reset before the recorder, a local, goes out of scope; otherwise the global would point at a
    // destroyed object.
    TarnUtil::GlobalProfiler = nullptr;
    EXPECT_EQ(Take(), (Calls{"event A Execute Begin", "begin State::OnExecute[A]", "executeA", "end",
                             "event A Execute End"}));
}

// The second AddState finds A and returns, so the original enter and execute steps run and
// "executeOther" does not appear.
TEST_F(StateMachineTest, FirstRegistrationOfANameStays)
{
    machine.AddState("A", nullptr, &Machine::ExecuteOther, nullptr);
    machine.Start("A");
    machine.GiveTime();
    machine.GiveTime();
    EXPECT_EQ(Take(), (Calls{"transition ->A 0", "event A Enter Begin", "enterA", "event A Enter End",
                             "event A Execute Begin", "executeA", "event A Execute End"}));
}

} // namespace
