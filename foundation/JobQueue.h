#pragma once

#include "foundation/Array.h"
#include "foundation/Clock.h"
#include "foundation/Mutex.h"
#include "foundation/RefCounted.h"
#include "foundation/Semaphore.h"
#include "foundation/Thread.h"

#include <cstdint>

namespace TarnUtil
{

class JobQueue;

namespace Internal
{
class JobQueueWorkerThread;
}

// A unit of work for a JobQueue. The creator holds the first reference; the queue holds one more from
// AddJob until the job is collected, cancelled or dropped.
class Job : public RefCountedImplicit
{
public:
    Job() = default;

    // The work, on a worker thread.
    virtual void Run() = 0;

    // Called under the queue's lock as the job is added, taken and finished.
    virtual void OnQueued();
    virtual void OnStarted();
    virtual void OnFinished();

    bool IsStarted() const { return m_started; }
    bool IsFinished() const { return m_finished; }
    int64_t GetStartTime() const { return m_startTime; }
    int64_t GetFinishTime() const { return m_finishTime; }
    int64_t GetPriority() const { return m_priority; }

private:
    friend class JobQueue;
    friend class Internal::JobQueueWorkerThread;

    enum class Place
    {
        None,
        Waiting,
        Running,
        Completed,
    };

    Job* m_waitingPrevious = nullptr;
    Job* m_waitingNext = nullptr;
    Job* m_completedPrevious = nullptr;
    Job* m_completedNext = nullptr;
    int m_heapIndex = -1;
    int64_t m_priority = 0;
    int64_t m_sequence = 0;
    bool m_started = false;
    bool m_finished = false;
    int64_t m_startTime = 0;
    int64_t m_finishTime = 0;
    Place m_place = Place::None;
    JobQueue* m_queue = nullptr;
};

// Receives a queue's finished jobs and the start and end of its workers.
class JobQueueHandler
{
public:
    virtual ~JobQueueHandler() = default;
    // A completed job, on the thread that calls JobQueue::ProcessCompleted.
    virtual void OnJobComplete(JobQueue* queue, Job* job) = 0;
    // On a worker thread, under the queue's lock: before the first job, and as the worker ends.
    virtual void OnWorkerStarted(JobQueue* queue) { (void)queue; }
    virtual void OnWorkerEnded(JobQueue* queue) { (void)queue; }
};

namespace Internal
{

// A worker of a JobQueue: takes the best waiting job, runs it and files it as completed.
class JobQueueWorkerThread : public Thread
{
public:
    JobQueueWorkerThread(JobQueue* queue, int stackSize, int priority, const char* name);

protected:
    void Run() override;

private:
    friend class TarnUtil::JobQueue;

    JobQueueWorkerThread* m_previous = nullptr;
    JobQueueWorkerThread* m_next = nullptr;
    bool m_listed = false;
    JobQueue* m_queue;
};

} // namespace Internal

// Runs jobs on worker threads of its own, lowest priority value first and, among equal priorities, in the
// order they were added; hands finished jobs back on the owner's thread through ProcessCompleted. Every
// member may be called on any thread except ProcessCompleted, which belongs to the owner. Without a
// handler, finished jobs are released by the worker.
class JobQueue
{
public:
    // The clock measures ProcessCompleted's budget; tests replace it.
    explicit JobQueue(MillisecondClock clock = GetTimeMilliseconds);
    // Cancels the waiting jobs, stops the workers (a running job is finished first) and drops the
    // uncollected completed jobs, all without callbacks.
    ~JobQueue();

    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    void SetHandler(JobQueueHandler* handler);

    // Starts count workers with the stack size and priority of Thread. With a base name, worker i is named
    // "%s.%d" from the base name and the number of workers the queue had before it.
    void StartThreads(int count, int stackSize, int priority, const char* baseName);

    // Adds a reference to the job and queues it. False (nothing done) for a null job and for a job that is
    // waiting, running or completed in a queue.
    bool AddJob(Job* job, int64_t priority);

    // Takes a waiting job out of the queue and releases the queue's reference; no callback runs. False
    // for a job that is not waiting here (taken, finished, never added).
    bool Cancel(Job* job);
    // Cancels every waiting job, in the order they were added.
    void CancelAll();

    // Hands completed jobs to the handler and releases them: at least one when there is one, then more
    // while less than budgetMs milliseconds have passed; -1 hands all of them.
    void ProcessCompleted(int budgetMs);

    // Waiting + running + completed-not-collected.
    int GetJobCount();

    // Stops and joins every worker. Jobs still waiting stay queued.
    void StopThreads();

private:
    friend class Internal::JobQueueWorkerThread;

    static bool Before(const Job* a, const Job* b);
    void HeapInsert(Job* job);
    void HeapRemove(Job* job);
    void HeapRestore(int index);
    void HeapPlace(int index, Job* job);
    void UnlinkWaiting(Job* job);
    // Takes a waiting job out of the list and the heap; the caller releases the queue's reference.
    void DetachWaitingLocked(Job* job);
    void AppendCompleted(Job* job);

    // Worker side, under the lock.
    Job* TakeJobLocked();
    void FinishJob(Job* job);
    void WorkerEnded(Internal::JobQueueWorkerThread* worker);

    int m_runningCount = 0;
    int64_t m_nextSequence = 1;
    Array<Job*, 0, 1> m_heap;
    Job* m_completedHead = nullptr;
    Job* m_completedTail = nullptr;
    int m_completedCount = 0;
    Job* m_waitingHead = nullptr;
    Job* m_waitingTail = nullptr;
    int m_waitingCount = 0;
    Internal::JobQueueWorkerThread* m_workerHead = nullptr;
    Internal::JobQueueWorkerThread* m_workerTail = nullptr;
    int m_workerCount = 0;
    Semaphore m_jobSemaphore;
    Mutex m_lock;
    JobQueueHandler* m_handler = nullptr;
    MillisecondClock m_clock;
};

} // namespace TarnUtil
