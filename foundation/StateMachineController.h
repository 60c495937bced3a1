#pragma once

#include "foundation/Clock.h"
#include "foundation/HashListMap.h"
#include "foundation/HashMap.h"
#include "foundation/LoggingHeader.h"
#include "foundation/ProfilerHandler.h"
#include "foundation/String.h"
#include "foundation/StringHash.h"

namespace QlUtils
{

// Phase and stage numbers of OnStateEvent.
constexpr int StatePhaseNone = -1;
constexpr int StatePhaseEnter = 0;
constexpr int StatePhaseExecute = 1;
constexpr int StatePhaseExit = 2;
constexpr int StateStageBegin = 0;
constexpr int StateStageEnd = 1;

// "Enter", "Execute", "Exit" and "Begin", "End", indexed by phase and by stage.
extern const char* const StatePhaseNames[3];
extern const char* const StateStageNames[2];

// Runs named states whose enter, execute and exit steps are member functions of Owner, which derives from
// this class. Each GiveTime either runs the current state's execute step or carries out one transition
// (exit, history entry, TransitionState, enter). Transition requests take effect at the next GiveTime;
// requests made inside TransitionState are refused. Single-threaded: every call comes from the thread
// that pumps the owner.
template <class Owner> class StateMachineController : public TarnGems::LoggingHeader
{
public:
    using Step = void (Owner::*)();

    class State : public TarnGems::LoggingHeader
    {
    public:
        State(StateMachineController* controller, const char* name, Step enter, Step execute, Step exit)
            : m_enter(enter), m_execute(execute), m_exit(exit), m_controller(controller), m_name(name)
        {
            m_header.Format("[%s, %s] ", controller->GetName(), m_name.GetData());
            m_sampleName.Format("State::OnExecute[%s]", m_name.GetData());
            m_sampleHash = TarnUtil::HashString(m_sampleName.GetData());
        }

        const char* GetName() const { return m_name.GetData(); }
        // The phase it last began: StatePhaseNone until then.
        int GetPhase() const { return m_phase; }

        void OnEnter() { RunTimed(m_enter, StatePhaseEnter, "OnEnter", "OnEnter"); }
        void OnExit() { RunTimed(m_exit, StatePhaseExit, "OnExit ", "OnExit "); }
        void OnExecute()
        {
            m_phase = StatePhaseExecute;
            m_controller->OnStateEvent(GetName(), StatePhaseExecute, StateStageBegin);
            if (m_execute)
            {
                TarnUtil::ProfilerScope sample(m_sampleName.GetData(), m_sampleHash);
                (m_controller->GetOwner().*m_execute)();
            }
            m_controller->OnStateEvent(GetName(), StatePhaseExecute, StateStageEnd);
        }

    private:
        void RunTimed(Step step, int phase, const char* beginLabel, const char* endLabel)
        {
            if (!step)
            {
                return;
            }
            m_phase = phase;
            int64_t start = m_controller->Now();
            LogInfo(nullptr, "State - %s(Begin)", beginLabel);
            m_controller->OnStateEvent(GetName(), phase, StateStageBegin);
            (m_controller->GetOwner().*step)();
            m_controller->OnStateEvent(GetName(), phase, StateStageEnd);
            LogInfo(nullptr, "State - %s(End), totalTimeMs=%d.", endLabel,
                    TarnUtil::ElapsedMilliseconds(start, m_controller->Now()));
        }

        Step m_enter;
        Step m_execute;
        Step m_exit;
        int m_phase = StatePhaseNone;
        StateMachineController* m_controller;
        TarnUtil::StringFixed<64> m_name;
        TarnUtil::StringFixed<96> m_sampleName; // the profiler sample around the execute step
        int m_sampleHash = 0;
    };

    // One completed visit.
    struct StateTracker
    {
        State* state;
        int milliseconds;
    };

    // clock: the monotonic millisecond clock that times the states (replaceable in tests).
    explicit StateMachineController(const char* name,
                                    TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds)
        : m_name(name), m_clock(clock ? clock : TarnUtil::GetTimeMilliseconds)
    {
        m_header.Format("[%s] ", m_name.GetData());
    }
    // Does not stop the machine: owners call Stop first.
    ~StateMachineController() override = default;

    StateMachineController(const StateMachineController&) = delete;
    StateMachineController& operator=(const StateMachineController&) = delete;

    // Registers a state; a name already registered keeps its first registration. enter and exit may be
    // null.
    void AddState(const char* name, Step enter, Step execute, Step exit)
    {
        if (!name || FindState(name))
        {
            return;
        }
        m_states.Add(TarnUtil::HashString(name), this, name, enter, execute, exit);
    }

    // Stops a running machine, then starts with initialState pending: it is entered at the next GiveTime.
    void Start(const char* initialState)
    {
        Stop();
        ++m_run;
        m_running = true;
        m_stopped = false;
        LogInfo(nullptr, "Starting state machine.");
        if (m_transitionsAllowed)
        {
            LogInfo(nullptr, "State transition request to %s.", initialState ? initialState : "");
            m_pending = FindState(initialState);
        }
    }

    // Makes the named state pending (an unregistered name cancels an earlier request) and returns it.
    // Refused, returning null, while not running and while TransitionState runs.
    State* RequestTransition(const char* stateName)
    {
        if (!m_running || !m_transitionsAllowed)
        {
            return nullptr;
        }
        LogInfo(nullptr, "State transition request to %s.", stateName ? stateName : "");
        m_pending = FindState(stateName);
        return m_pending;
    }

    // One tick.
    void GiveTime()
    {
        if (!m_running)
        {
            return;
        }
        // A step may stop or restart the machine; the tick then ends where that happened.
        const unsigned run = m_run;
        if (!m_pending)
        {
            if (m_current)
            {
                m_current->OnExecute();
            }
            return;
        }
        if (m_current)
        {
            m_current->OnExit();
            if (run != m_run || !m_running)
            {
                return;
            }
        }
        int64_t now = Now();
        m_timeInPrevious = m_stateStart == 0 ? 0 : TarnUtil::ElapsedMilliseconds(m_stateStart, now);
        if (m_current)
        {
            m_history.Add(TarnUtil::HashString(m_current->GetName()),
                          StateTracker{m_current, m_timeInPrevious});
        }
        m_stateStart = now;
        State* target = m_pending; // an exit step may have replaced the request
        if (!target)
        {
            return;
        }
        m_transitionsAllowed = false;
        TransitionState(m_current ? m_current->GetName() : "", target->GetName(), m_timeInPrevious);
        m_transitionsAllowed = true;
        if (run != m_run || !m_running)
        {
            return;
        }
        m_current = target;
        m_pending = nullptr;
        m_current->OnEnter();
    }

    // Leaves the current state (unless it is already exiting), reports the end of the run and empties the
    // history. A machine that is not running only clears its state. A Stop from inside the steps and
    // notifications that Stop itself runs does nothing.
    void Stop()
    {
        if (m_stopping)
        {
            return;
        }
        m_stopping = true;
        if (m_running)
        {
            LogInfo(nullptr, "Stopping state machine.");
            if (m_current && m_current->GetPhase() != StatePhaseExit)
            {
                State* leaving = m_current;
                leaving->OnExit();
                m_history.Add(TarnUtil::HashString(leaving->GetName()),
                              StateTracker{leaving, TarnUtil::ElapsedMilliseconds(m_stateStart, Now())});
            }
            OnStateMachineFinished();
        }
        m_current = nullptr;
        m_pending = nullptr;
        m_running = false;
        m_stopped = true;
        m_history.RemoveAll();
        // The next run's first transition reports 0 ms, as the first one of a new machine does.
        m_stateStart = 0;
        m_stopping = false;
    }

    bool IsInState(const char* stateName) const
    {
        return m_running && m_current && m_current->GetName() && stateName &&
               TarnUtil::StringCompare(m_current->GetName(), stateName) == 0;
    }

    State* FindState(const char* stateName) const
    {
        if (!stateName)
        {
            return nullptr;
        }
        auto* node = m_states.Find(TarnUtil::HashString(stateName));
        while (node && TarnUtil::StringCompare(node->value.GetName(), stateName) != 0)
        {
            node = m_states.FindNext(node);
        }
        return node ? &node->value : nullptr;
    }

    // Whether the machine has left the named state at least once since it was started.
    bool HasVisited(const char* stateName) const
    {
        if (!stateName)
        {
            return false;
        }
        auto* node = m_history.Find(TarnUtil::HashString(stateName));
        while (node && TarnUtil::StringCompare(node->value.state->GetName(), stateName) != 0)
        {
            node = m_history.FindNext(node);
        }
        return node != nullptr;
    }

    // Appends "%d: [%s, %d]\n" per visit, numbered from 1 in order of leaving.
    void AppendHistoryText(TarnUtil::IString<char>& text) const
    {
        int number = 0;
        for (auto* node = m_history.GetFirst(); node; node = node->next)
        {
            text.AppendFormat("%d: [%s, %d]\n", ++number, node->value.state->GetName(),
                              node->value.milliseconds);
        }
    }

    const char* GetName() const { return m_name.GetData(); }
    bool IsRunning() const { return m_running; }
    bool IsStopped() const { return m_stopped; }
    State* GetCurrentState() const { return m_current; }
    State* GetPendingState() const { return m_pending; }

protected:
    // Every phase of every state: phase StatePhase*, stage StateStage*.
    virtual void OnStateEvent(const char* stateName, int phase, int stage) = 0;
    // A transition about to enter newState; oldState is "" for the first one.
    virtual void TransitionState(const char* oldState, const char* newState, int millisecondsInOld) = 0;
    // The end of a run (from Stop), while the history is still there.
    virtual void OnStateMachineFinished() = 0;

private:
    Owner& GetOwner() { return static_cast<Owner&>(*this); }
    int64_t Now() const { return m_clock(); }

    State* m_current = nullptr;
    State* m_pending = nullptr;
    TarnUtil::HashMap<int, State, 32> m_states;
    TarnUtil::HashListMap<int, StateTracker, 32> m_history;
    int64_t m_stateStart = 0; // 0: not set
    int m_timeInPrevious = 0;
    TarnUtil::IString<char> m_name;
    bool m_running = false;
    bool m_stopped = false;
    bool m_transitionsAllowed = true;
    bool m_stopping = false;
    TarnUtil::MillisecondClock m_clock;
    unsigned m_run = 0; // counts Start calls
};

} // namespace QlUtils
