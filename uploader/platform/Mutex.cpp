/*
 * Builds a mutex that records its owner, and a first-in, first-out condition variable, on top of
 * pthreads. Each public call checks its record first and ends in Fatal on misuse, so the code
 * after a check relies on it. Locking goes to the pthread handle first and then writes owner and
 * count; unlocking clears them before it lets the handle go. A waiting thread queues a record from
 * its own stack, and a signal marks and unlinks that record, so the flag and not the pthread
 * wake-up decides who returns. The queue and its flags are touched only with the mutex held.
 */
#include "uploader/platform/Mutex.h"

#include "uploader/platform/Clock.h"
#include "uploader/platform/Fatal.h"

#include <cerrno>
#include <ctime>

namespace zel
{
namespace Platform
{

namespace
{

Mutex* CheckMutex(Mutex* mutex, const char* operation)
{
    if (mutex == nullptr || !mutex->created)
    {
        Fatal(operation);
    }
    return mutex;
}

// Relaxed order is enough: only the calling thread ever stores its own id here, so a stale read
// can show another id or 0 but never a false match.
bool OwnedByCaller(const Mutex* mutex)
{
    return mutex->owner.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

// Runs just after the pthread handle was taken, which is what guards count. A recursive count goes
// from 0 to 1; a non-recursive one stays at -1.
void TakeOwnership(Mutex* mutex)
{
    mutex->owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    if (mutex->count >= 0)
    {
        ++mutex->count;
    }
}

Condition* CheckCondition(Condition* condition, const char* operation)
{
    if (condition == nullptr || !condition->created)
    {
        Fatal(operation);
    }
    return condition;
}

// The caller holds the mutex. A waiter that is not in the queue leaves it unchanged.
void RemoveWaiter(Condition* condition, ConditionWaiter* waiter)
{
    ConditionWaiter* previous = nullptr;
    for (ConditionWaiter* item = condition->head; item != nullptr; previous = item, item = item->next)
    {
        if (item == waiter)
        {
            (previous != nullptr ? previous->next : condition->head) = item->next;
            // Removing the last entry moves tail back; with a single entry previous is null, so
            // head and tail both end up null.
            if (condition->tail == item)
            {
                condition->tail = previous;
            }
            return;
        }
    }
}

// Waits on the condition with its mutex held once; deadline < 0 means no limit.
bool Wait(Condition* condition, int64_t deadlineTicks)
{
    Mutex* mutex = condition->mutex;
    // A count of 1 or -1 passes; a recursive mutex locked twice has 2 and stops here.
    if (!OwnedByCaller(mutex) || mutex->count > 1)
    {
        Fatal("ConditionWait without holding the mutex exactly once");
    }
    // Tested before the waiter is queued, so this return has nothing to undo and the mutex was
    // never let go.
    if (deadlineTicks >= 0 && GetTicks() >= deadlineTicks)
    {
        return false;
    }
    // The queue points into this stack frame, so the record must be unlinked before the function
    // returns: by the signalling thread, or by RemoveWaiter below.
    ConditionWaiter waiter;
    (condition->tail != nullptr ? condition->tail->next : condition->head) = &waiter;
    condition->tail = &waiter;

    timespec until{};
    if (deadlineTicks >= 0)
    {
        // The deadline may come from a replaced clock: wait for the time that remains on the system's own.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The time may have run out since the check above, so a negative rest counts as 0. With
        // tv_nsec 900000000 and 250000000 left, total is 1150000000: one second is carried and
        // 150000000 stays in tv_nsec.
        const int64_t remaining = TicksToNanoseconds(deadlineTicks - GetTicks());
        const int64_t total = static_cast<int64_t>(now.tv_nsec) + (remaining > 0 ? remaining : 0);
        until.tv_sec = now.tv_sec + static_cast<time_t>(total / 1000000000);
        until.tv_nsec = static_cast<long>(total % 1000000000);
    }

    // The pthread wait releases the handle without touching these fields, so they must already
    // read as free. With count left at 1, the next thread to lock a recursive mutex would count 2
    // and its single unlock would not free it.
    const int savedCount = mutex->count;
    mutex->owner.store(0, std::memory_order_relaxed);
    if (mutex->count >= 0)
    {
        mutex->count = 0;
    }
    bool timedOut = false;
    // A wake-up may be spurious or meant for another waiter, so the flag is tested again. The time
    // limit is absolute, so repeated waits do not lengthen it.
    while (!waiter.signalled && !timedOut)
    {
        const int result = deadlineTicks >= 0
                               ? pthread_cond_timedwait(&condition->handle, &mutex->handle, &until)
                               : pthread_cond_wait(&condition->handle, &mutex->handle);
        if (result == ETIMEDOUT)
        {
            timedOut = true;
        }
        else if (result != 0)
        {
            Fatal("pthread_cond_wait failed");
        }
    }
    // pthreads holds the handle again here, after a time-out too, so the ownership saved above can
    // be put back.
    mutex->owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    mutex->count = savedCount;
    // A signal that arrives just as the time runs out still wins: its sender has already unlinked
    // the record, and the result is true.
    if (!waiter.signalled)
    {
        RemoveWaiter(condition, &waiter);
    }
    return waiter.signalled;
}

} // namespace

void MutexCreate(Mutex* mutex, int recursive)
{
    if (mutex == nullptr)
    {
        Fatal("MutexCreate without a record");
    }
    if (pthread_mutex_init(&mutex->handle, nullptr) != 0)
    {
        Fatal("pthread_mutex_init failed");
    }
    mutex->owner.store(0, std::memory_order_relaxed);
    // The sign of count is the mark of the kind that the lock functions test, so a non-recursive
    // count must stay negative.
    mutex->count = recursive == 1 ? 0 : -1;
    mutex->created = true;
}

void MutexDestroy(Mutex* mutex)
{
    CheckMutex(mutex, "MutexDestroy on a mutex that was not created");
    if (mutex->owner.load(std::memory_order_relaxed) != 0)
    {
        Fatal("MutexDestroy on a locked mutex");
    }
    if (pthread_mutex_destroy(&mutex->handle) != 0)
    {
        Fatal("pthread_mutex_destroy failed");
    }
    mutex->created = false;
}

void MutexLock(Mutex* mutex)
{
    CheckMutex(mutex, "MutexLock on a mutex that was not created");
    // A nested lock must be caught before pthreads is called, since the handle has default
    // attributes and is not itself recursive. Nested locks exist only in count.
    if (OwnedByCaller(mutex))
    {
        if (mutex->count < 0)
        {
            Fatal("MutexLock: self-deadlock on a non-recursive mutex");
        }
        ++mutex->count;
        return;
    }
    if (pthread_mutex_lock(&mutex->handle) != 0)
    {
        Fatal("pthread_mutex_lock failed");
    }
    TakeOwnership(mutex);
}

bool MutexTryLock(Mutex* mutex)
{
    CheckMutex(mutex, "MutexTryLock on a mutex that was not created");
    if (OwnedByCaller(mutex))
    {
        if (mutex->count < 0)
        {
            return false;
        }
        ++mutex->count;
        return true;
    }
    const int result = pthread_mutex_trylock(&mutex->handle);
    if (result == EBUSY)
    {
        return false;
    }
    if (result != 0)
    {
        Fatal("pthread_mutex_trylock failed");
    }
    TakeOwnership(mutex);
    return true;
}

void MutexUnlock(Mutex* mutex)
{
    CheckMutex(mutex, "MutexUnlock on a mutex that was not created");
    if (!OwnedByCaller(mutex))
    {
        Fatal("MutexUnlock by a thread that does not own the mutex");
    }
    // An inner unlock, such as 2 to 1, leaves the handle locked and the owner in place.
    if (mutex->count > 1)
    {
        --mutex->count;
        return;
    }
    if (mutex->count == 1)
    {
        mutex->count = 0;
    }
    // Cleared while the handle is still locked. Done after the unlock, it could wipe out the id of
    // a thread that had just taken the mutex.
    mutex->owner.store(0, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&mutex->handle) != 0)
    {
        Fatal("pthread_mutex_unlock failed");
    }
}

void ConditionCreate(Condition* condition, Mutex* mutex)
{
    if (condition == nullptr)
    {
        Fatal("ConditionCreate without a record");
    }
    CheckMutex(mutex, "ConditionCreate without a created mutex");
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must be the clock that Wait reads to build its absolute time limit; pthreads would otherwise
    // measure it against the realtime clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (pthread_cond_init(&condition->handle, &attributes) != 0)
    {
        Fatal("pthread_cond_init failed");
    }
    pthread_condattr_destroy(&attributes);
    condition->mutex = mutex;
    condition->head = nullptr;
    condition->tail = nullptr;
    condition->created = true;
}

void ConditionDestroy(Condition* condition)
{
    CheckCondition(condition, "ConditionDestroy on a condition that was not created");
    if (condition->head != nullptr)
    {
        Fatal("ConditionDestroy while threads wait on it");
    }
    pthread_cond_destroy(&condition->handle);
    condition->mutex = nullptr;
    condition->created = false;
}

void ConditionWait(Condition* condition)
{
    Wait(CheckCondition(condition, "ConditionWait on a condition that was not created"), -1);
}

bool ConditionTimedWait(Condition* condition, int64_t deadlineTicks)
{
    CheckCondition(condition, "ConditionTimedWait on a condition that was not created");
    // Wait reads a negative deadline as no limit, so a negative one from the caller becomes 0 and
    // stays a deadline.
    return Wait(condition, deadlineTicks < 0 ? 0 : deadlineTicks);
}

void ConditionSignal(Condition* condition)
{
    CheckCondition(condition, "ConditionSignal on a condition that was not created");
    if (!OwnedByCaller(condition->mutex))
    {
        Fatal("ConditionSignal without holding the mutex");
    }
    ConditionWaiter* waiter = condition->head;
    if (waiter == nullptr)
    {
        return;
    }
    // The waiter cannot leave its wait until the caller unlocks the mutex, so its stack record is
    // still valid here.
    condition->head = waiter->next;
    if (condition->head == nullptr)
    {
        condition->tail = nullptr;
    }
    waiter->signalled = true;
    // Every waiter checks its own flag, so waking them all wakes exactly the chosen one for good.
    pthread_cond_broadcast(&condition->handle);
}

void ConditionBroadcast(Condition* condition)
{
    CheckCondition(condition, "ConditionBroadcast on a condition that was not created");
    if (!OwnedByCaller(condition->mutex))
    {
        Fatal("ConditionBroadcast without holding the mutex");
    }
    if (condition->head == nullptr)
    {
        return;
    }
    for (ConditionWaiter* waiter = condition->head; waiter != nullptr; waiter = waiter->next)
    {
        waiter->signalled = true;
    }
    // Signalled waiters do not unlink themselves, so the queue is emptied here, before the mutex
    // is released and their records go away.
    condition->head = nullptr;
    condition->tail = nullptr;
    pthread_cond_broadcast(&condition->handle);
}

} // namespace Platform
} // namespace zel
