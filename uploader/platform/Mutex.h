#pragma once

#include "uploader/platform/Thread.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace zel
{
namespace Platform
{

// A mutex that knows its owner. Recursive ones count their locks; a non-recursive one that its owner locks
// again is a self-deadlock and stops the program. Only the owner may unlock; only a free mutex may be
// destroyed. Misuse stops the program (see Fatal).
struct Mutex
{
    pthread_mutex_t handle{};
    std::atomic<ThreadId> owner{0}; // 0 when free
    int count = -1;                 // -1: non-recursive; else the number of locks held
    bool created = false;
};

// recursive: 1 makes a recursive mutex, any other value a non-recursive one.
void MutexCreate(Mutex* mutex, int recursive);
void MutexDestroy(Mutex* mutex);
void MutexLock(Mutex* mutex);
// True when the mutex was taken. Re-locking one's own non-recursive mutex gives false.
bool MutexTryLock(Mutex* mutex);
void MutexUnlock(Mutex* mutex);

// One blocked thread, on its own stack while it waits.
struct ConditionWaiter
{
    ConditionWaiter* next = nullptr;
    bool signalled = false;
};

// A condition variable used with one layer mutex. A signal wakes the longest-waiting blocked thread, a
// broadcast every blocked thread; a signal with no thread waiting is lost. Waits return only when
// signalled or timed out (no spurious wake-ups).
struct Condition
{
    pthread_cond_t handle{};
    Mutex* mutex = nullptr;
    ConditionWaiter* head = nullptr; // blocked waiters, oldest first; guarded by the mutex
    ConditionWaiter* tail = nullptr;
    bool created = false;
};

void ConditionCreate(Condition* condition, Mutex* mutex);
void ConditionDestroy(Condition* condition);
// The caller holds the condition's mutex exactly once (or holds a non-recursive one); it is released while
// waiting and held again on return.
void ConditionWait(Condition* condition);
// Deadline in ticks (Clock.h). True when signalled, false on time-out; a deadline that has passed returns
// false at once without releasing the mutex.
bool ConditionTimedWait(Condition* condition, int64_t deadlineTicks);
// The caller holds the condition's mutex.
void ConditionSignal(Condition* condition);
void ConditionBroadcast(Condition* condition);

} // namespace Platform
} // namespace zel
