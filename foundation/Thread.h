#pragma once

#include "foundation/RefCounted.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace TarnUtil
{

// Thread priorities, 0 to 4. They map to nice values relative to the process's own: lowest +4, below
// normal +2, normal 0, above normal -2, highest -4. A process without the right to raise priority
// (CAP_SYS_NICE or RLIMIT_NICE) cannot lower a nice value, so there above-normal priorities, and a return
// to a higher priority after a lower one, are recorded only. Other values are stored but not applied.
constexpr int ThreadPriorityLowest = 0;
constexpr int ThreadPriorityBelowNormal = 1;
constexpr int ThreadPriorityNormal = 2;
constexpr int ThreadPriorityAboveNormal = 3;
constexpr int ThreadPriorityHighest = 4;

// A reference-counted thread object: a derived class supplies the body in Run. The creator holds the first
// reference; a running thread holds a second one from Start until Run has returned, so the owner may
// release its reference while the thread still runs. The body polls IsStopRequested. An object may be
// started again once its previous run has ended.
class Thread : public RefCountedImplicit
{
public:
    static constexpr int kMaxNameLength = 127;
    // Smaller stack sizes are raised to this: 64-bit code (and the name resolver in particular) needs more
    // stack than a few dozen kilobytes.
    static constexpr int kMinimumStackSize = 256 * 1024;

    // stackSize 0 takes the system default. The name (null for none) is cut to 127 bytes; the system
    // shows its first 15.
    Thread(int stackSize, int priority, const char* name);
    // Neither stops nor waits for the thread: an owner that must outlive the body's work calls
    // RequestStop and Wait first.
    ~Thread() override;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Clears the stop flag and starts Run on a new thread with the stored stack size, priority and name.
    // False while a run is still in progress, and when the system cannot create the thread (the object
    // then counts as ended: IsFinished and Wait answer true).
    bool Start();

    // Sets the stop flag; it neither wakes nor interrupts the body.
    void RequestStop() { m_stopRequested.store(true, std::memory_order_release); }
    bool IsStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

    // True once a started run has returned from Run.
    bool IsFinished() const;
    // Waits until the run ends, at most ms milliseconds (negative: without limit). True when it ended in
    // time; false at once for an object that was never started.
    bool Wait(int ms);

    // The system id of the started thread, 0 before the first start.
    uint64_t GetThreadId() const;

    // Stores the priority and applies it when a run is in progress; a run applies it as it starts.
    void SetPriority(int priority);
    int GetPriority() const { return m_priority.load(std::memory_order_relaxed); }

    const char* GetName() const { return m_name; }
    int GetStackSize() const { return m_stackSize; }

protected:
    // The thread body.
    virtual void Run() = 0;

private:
    enum class State
    {
        NotStarted,
        Running,
        Ended,
    };

    static void* Entry(void* argument);
    // Applies the stored priority to the running thread; called under m_lock.
    void ApplyPriorityLocked();

    int m_stackSize;
    std::atomic<int> m_priority;
    char m_name[kMaxNameLength + 1];

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    State m_state = State::NotStarted;
    uint64_t m_threadId = 0;
    bool m_idKnown = false;
    std::atomic<bool> m_stopRequested{false};
};

} // namespace TarnUtil
