/*
 * Lets the client drive its inherited state machine through StateMachineInterface, by passing each
 * call on to the controller part of the same object.
 */
#pragma once

#include "launcher/client/KestrixClient.h"
#include "launcher/interfaces/ClientComponents.h"

// The application's own state machine: the controller that KestrixClient derives from, behind the seam
// through which the client drives it.
class ClientStateMachine : public StateMachineInterface
{
public:
    using Controller = QlUtils::StateMachineController<KestrixClient>;

    explicit ClientStateMachine(KestrixClient& client) : m_machine(client) {}

    void AddState(const char* name, KestrixStateStep enter, KestrixStateStep execute,
                  KestrixStateStep exit) override
    {
        m_machine.AddState(name, enter, execute, exit);
    }
    void Start(const char* initialState) override { m_machine.Start(initialState); }
    void Stop() override { m_machine.Stop(); }
    // The qualified call reaches the controller's own GiveTime. The client's GiveTime calls this
    // method, so ending up there again would recurse without end.
    void GiveTime() override { m_machine.Controller::GiveTime(); }
    bool IsRunning() const override { return m_machine.IsRunning(); }
    void RequestTransition(const char* stateName) override { m_machine.RequestTransition(stateName); }
    bool HasVisited(const char* stateName) const override { return m_machine.HasVisited(stateName); }
    std::string GetCurrentStateName() const override
    {
        // The controller is asked for its state only while it runs; otherwise the name is empty.
        Controller::State* state = m_machine.IsRunning() ? m_machine.GetCurrentState() : nullptr;
        return state ? state->GetName() : "";
    }
    bool IsTransitionPending() const override { return m_machine.IsRunning() && m_machine.GetPendingState(); }
    int GetCurrentStatePhase() const override
    {
        Controller::State* state = m_machine.IsRunning() ? m_machine.GetCurrentState() : nullptr;
        return state ? state->GetPhase() : QlUtils::StatePhaseNone;
    }

private:
    // The client itself, which owns this object; the reference must not be used after the client
    // is gone.
    Controller& m_machine;
};
