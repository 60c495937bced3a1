/*
 * Runs jobs on worker threads and gives the finished ones back to the thread that collects them.
 * AddJob links a job into a waiting list, which keeps the order of adding, and into a heap, which
 * keeps the order of running, then releases one semaphore unit. A worker that gets a unit takes
 * the heap's root, runs it outside the lock and passes it to FinishJob, which files it for
 * ProcessCompleted or, without a handler, releases it. Lists, heap, counts and each job's place
 * change under m_lock, while the queue's reference to a job is released outside it.
 */
#include "foundation/JobQueue.h"

#include <climits>
#include <cstdio>

namespace TarnUtil
{

// Clears what an earlier run left behind, since a cancelled or collected job may be added again.
void Job::OnQueued()
{
    m_startTime = 0;
    m_finishTime = 0;
    m_started = false;
    m_finished = false;
}

// An override has to call this base method, or IsStarted and GetStartTime keep the values that
// OnQueued reset. The time comes from GetTimeMilliseconds even when the queue was given another
// clock.
void Job::OnStarted()
{
    m_startTime = GetTimeMilliseconds();
    m_started = true;
}

void Job::OnFinished()
{
    m_finishTime = GetTimeMilliseconds();
    m_finished = true;
}

namespace Internal
{

JobQueueWorkerThread::JobQueueWorkerThread(JobQueue* queue, int stackSize, int priority, const char* name)
    : Thread(stackSize, priority, name), m_queue(queue)
{
}

void JobQueueWorkerThread::Run()
{
    JobQueue* queue = m_queue;
    {
        ScopedLock lock(queue->m_lock);
        if (queue->m_handler != nullptr)
        {
            queue->m_handler->OnWorkerStarted(queue);
        }
    }
    // The stop flag is tested only between jobs, so a worker that a stop request wakes while jobs
    // are waiting runs one more before it ends.
    while (!IsStopRequested())
    {
        if (!queue->m_jobSemaphore.Wait(-1))
        {
            continue;
        }
        Job* job = nullptr;
        {
            ScopedLock lock(queue->m_lock);
            job = queue->TakeJobLocked();
        }
        if (job == nullptr)
        {
            continue; // a stop wake-up or a cancelled job's unit
        }
        job->Run();
        queue->FinishJob(job);
    }
    queue->WorkerEnded(this);
}

} // namespace Internal

JobQueue::JobQueue(MillisecondClock clock) : m_jobSemaphore(0, INT_MAX), m_lock(4000), m_clock(clock) {}

JobQueue::~JobQueue()
{
    // Cancelling first leaves the workers nothing more to take while they are stopped. The
    // completed list is emptied last, because a running job may join it until its worker ends. The
    // handler must still be alive here, as an ending worker calls OnWorkerEnded on it.
    CancelAll();
    StopThreads();
    CancelAll(); // a job added by another thread while the workers stopped
    for (;;)
    {
        Job* job = nullptr;
        {
            ScopedLock lock(m_lock);
            job = m_completedHead;
            if (job == nullptr)
            {
                break;
            }
            m_completedHead = job->m_completedNext;
            (m_completedHead != nullptr ? m_completedHead->m_completedPrevious : m_completedTail) = nullptr;
            job->m_completedNext = nullptr;
            --m_completedCount;
            job->m_place = Job::Place::None;
            job->m_queue = nullptr;
        }
        job->Release();
    }
}

void JobQueue::SetHandler(JobQueueHandler* handler)
{
    ScopedLock lock(m_lock);
    m_handler = handler;
}

void JobQueue::StartThreads(int count, int stackSize, int priority, const char* baseName)
{
    ScopedLock lock(m_lock);
    for (int i = 0; i < count; ++i)
    {
        char name[Thread::kMaxNameLength + 1];
        if (baseName != nullptr)
        {
            // m_workerCount does not include the new worker yet: with two workers listed and the
            // base name "Q", the next one is "Q.2". A name too long for the buffer is cut.
            std::snprintf(name, sizeof(name), "%s.%d", baseName, m_workerCount);
        }
        auto* worker = new Internal::JobQueueWorkerThread(this, stackSize, priority,
                                                          baseName != nullptr ? name : nullptr);
        worker->m_previous = m_workerTail;
        (m_workerTail != nullptr ? m_workerTail->m_next : m_workerHead) = worker;
        m_workerTail = worker;
        worker->m_listed = true;
        ++m_workerCount;
        worker->Start();
    }
}

bool JobQueue::AddJob(Job* job, int64_t priority)
{
    if (job == nullptr)
    {
        return false;
    }
    {
        ScopedLock lock(m_lock);
        if (job->m_place != Job::Place::None)
        {
            return false;
        }
        job->m_priority = priority;
        job->m_sequence = m_nextSequence++;
        job->AddRef();
        job->OnQueued();
        job->m_waitingPrevious = m_waitingTail;
        job->m_waitingNext = nullptr;
        (m_waitingTail != nullptr ? m_waitingTail->m_waitingNext : m_waitingHead) = job;
        m_waitingTail = job;
        ++m_waitingCount;
        HeapInsert(job);
        job->m_place = Job::Place::Waiting;
        job->m_queue = this;
    }
    // Comes after the insertion, so that the worker it wakes can find the job. If another worker
    // already took the job on a unit left by a cancelled one, this unit wakes a worker for
    // nothing.
    m_jobSemaphore.Release(1);
    return true;
}

bool JobQueue::Cancel(Job* job)
{
    {
        ScopedLock lock(m_lock);
        if (job == nullptr || job->m_queue != this || job->m_place != Job::Place::Waiting)
        {
            return false;
        }
        DetachWaitingLocked(job);
    }
    // The job's semaphore unit stays: a worker that takes it finds no job and waits again.
    job->Release();
    return true;
}

void JobQueue::CancelAll()
{
    // Each job is taken off the waiting list in the same locked step that finds it, so a worker can never
    // take (and free) it in between; a job a worker took first is simply no longer at the head.
    for (;;)
    {
        Job* job = nullptr;
        {
            ScopedLock lock(m_lock);
            job = m_waitingHead;
            if (job == nullptr)
            {
                return;
            }
            DetachWaitingLocked(job);
        }
        job->Release();
    }
}

// Needs m_lock and a waiting job. The job has to leave list and heap together, or a worker could
// still take it from the heap after it was cancelled.
void JobQueue::DetachWaitingLocked(Job* job)
{
    UnlinkWaiting(job);
    HeapRemove(job);
    job->m_place = Job::Place::None;
    job->m_queue = nullptr;
}

void JobQueue::ProcessCompleted(int budgetMs)
{
    int64_t start = budgetMs != -1 ? m_clock() : 0;
    for (;;)
    {
        Job* job = nullptr;
        JobQueueHandler* handler = nullptr;
        {
            ScopedLock lock(m_lock);
            job = m_completedHead;
            if (job == nullptr)
            {
                return;
            }
            m_completedHead = job->m_completedNext;
            (m_completedHead != nullptr ? m_completedHead->m_completedPrevious : m_completedTail) = nullptr;
            job->m_completedNext = nullptr;
            --m_completedCount;
            // The job is outside the queue before the callback runs, so the handler may add it
            // again; the reference released below still belongs to the round just finished.
            job->m_place = Job::Place::None;
            job->m_queue = nullptr;
            handler = m_handler;
        }
        if (handler != nullptr)
        {
            handler->OnJobComplete(this, job);
        }
        job->Release();
        // Tested after a job, so a budget of 0 still hands over one. With clock readings of 10,
        // 20, 30 and 40, a budget of 25 sees 10, 20 and 30 ms pass and stops after the third job.
        if (budgetMs != -1 && ElapsedMilliseconds(start, m_clock()) >= budgetMs)
        {
            return;
        }
    }
}

int JobQueue::GetJobCount()
{
    ScopedLock lock(m_lock);
    return m_waitingCount + m_runningCount + m_completedCount;
}

void JobQueue::StopThreads()
{
    int count = 0;
    {
        ScopedLock lock(m_lock);
        // The flags are set before the units are released; the other way round, a worker could
        // wake, find no job and wait again without having seen the stop.
        for (Internal::JobQueueWorkerThread* worker = m_workerHead; worker != nullptr;
             worker = worker->m_next)
        {
            worker->RequestStop();
        }
        count = m_workerCount;
    }
    for (int i = 0; i < count; ++i)
    {
        m_jobSemaphore.Release(1);
    }
    for (;;)
    {
        Internal::JobQueueWorkerThread* worker = nullptr;
        {
            ScopedLock lock(m_lock);
            worker = m_workerHead;
            if (worker == nullptr)
            {
                return;
            }
            m_workerHead = worker->m_next;
            (m_workerHead != nullptr ? m_workerHead->m_previous : m_workerTail) = nullptr;
            worker->m_next = nullptr;
            worker->m_listed = false;
            --m_workerCount;
        }
        // Waits without the lock, because the ending worker needs it in WorkerEnded.
        worker->Wait(-1);
        worker->Release();
    }
}

// Compares instead of subtracting, which could overflow at the ends of int64_t. Each accepted job
// gets its own m_sequence, so two jobs in the heap never tie.
bool JobQueue::Before(const Job* a, const Job* b)
{
    return a->m_priority < b->m_priority || (a->m_priority == b->m_priority && a->m_sequence < b->m_sequence);
}

void JobQueue::HeapPlace(int index, Job* job)
{
    m_heap[index] = job;
    job->m_heapIndex = index;
}

void JobQueue::HeapInsert(Job* job)
{
    m_heap.Add(job);
    HeapPlace(m_heap.GetCount() - 1, job);
    HeapRestore(m_heap.GetCount() - 1);
}

// Fills the gap with the last element and restores the order around it. A job that is itself last
// leaves no gap, and its index would lie outside the heap after RemoveLast.
void JobQueue::HeapRemove(Job* job)
{
    int index = job->m_heapIndex;
    int last = m_heap.GetCount() - 1;
    if (index != last)
    {
        HeapPlace(index, m_heap[last]);
    }
    m_heap.RemoveLast(1);
    if (index != last)
    {
        HeapRestore(index);
    }
    job->m_heapIndex = -1;
}

// Moves the job at index up or, if it did not move, down, and writes it once at the end. A removal
// can need the upward move too: taking 11 out of the heap 1, 10, 2, 11, 12, 3 puts 3 below 10, and
// the two change places.
void JobQueue::HeapRestore(int index)
{
    Job* job = m_heap[index];
    int start = index;
    while (index > 0)
    {
        int parent = (index - 1) / 2;
        if (!Before(job, m_heap[parent]))
        {
            break;
        }
        HeapPlace(index, m_heap[parent]);
        index = parent;
    }
    if (index == start)
    {
        int count = m_heap.GetCount();
        for (;;)
        {
            int child = 2 * index + 1;
            if (child >= count)
            {
                break;
            }
            if (child + 1 < count && Before(m_heap[child + 1], m_heap[child]))
            {
                ++child;
            }
            if (!Before(m_heap[child], job))
            {
                break;
            }
            HeapPlace(index, m_heap[child]);
            index = child;
        }
    }
    HeapPlace(index, job);
}

void JobQueue::UnlinkWaiting(Job* job)
{
    (job->m_waitingPrevious != nullptr ? job->m_waitingPrevious->m_waitingNext : m_waitingHead) =
        job->m_waitingNext;
    (job->m_waitingNext != nullptr ? job->m_waitingNext->m_waitingPrevious : m_waitingTail) =
        job->m_waitingPrevious;
    job->m_waitingPrevious = nullptr;
    job->m_waitingNext = nullptr;
    --m_waitingCount;
}

void JobQueue::AppendCompleted(Job* job)
{
    job->m_completedPrevious = m_completedTail;
    job->m_completedNext = nullptr;
    (m_completedTail != nullptr ? m_completedTail->m_completedNext : m_completedHead) = job;
    m_completedTail = job;
    ++m_completedCount;
}

// The job leaves the waiting count and enters the running count under one lock, so GetJobCount
// never misses it. The queue's reference passes to the worker until FinishJob.
Job* JobQueue::TakeJobLocked()
{
    if (m_heap.GetCount() == 0)
    {
        return nullptr;
    }
    Job* job = m_heap[0];
    HeapRemove(job);
    UnlinkWaiting(job);
    ++m_runningCount;
    job->m_place = Job::Place::Running;
    job->OnStarted();
    return job;
}

void JobQueue::FinishJob(Job* job)
{
    bool kept = false;
    {
        ScopedLock lock(m_lock);
        --m_runningCount;
        // The handler set at this moment decides: a job that finishes without one is not reported
        // to a handler set later.
        if (m_handler != nullptr)
        {
            AppendCompleted(job);
            job->m_place = Job::Place::Completed;
            kept = true;
        }
        else
        {
            job->m_place = Job::Place::None;
            job->m_queue = nullptr;
        }
        // Still under the lock, so ProcessCompleted cannot hand the job over before it is marked
        // as finished.
        job->OnFinished();
    }
    if (!kept)
    {
        job->Release();
    }
}

void JobQueue::WorkerEnded(Internal::JobQueueWorkerThread* worker)
{
    bool listed = false;
    {
        ScopedLock lock(m_lock);
        // Either StopThreads or the worker itself unlinks the worker; m_listed tells which, so
        // that the list's reference is released once.
        listed = worker->m_listed;
        if (listed)
        {
            (worker->m_previous != nullptr ? worker->m_previous->m_next : m_workerHead) = worker->m_next;
            (worker->m_next != nullptr ? worker->m_next->m_previous : m_workerTail) = worker->m_previous;
            worker->m_previous = nullptr;
            worker->m_next = nullptr;
            worker->m_listed = false;
            --m_workerCount;
        }
        if (m_handler != nullptr)
        {
            m_handler->OnWorkerEnded(this);
        }
    }
    if (listed)
    {
        worker->Release(); // the list's reference; the running thread still holds its own
    }
}

} // namespace TarnUtil
