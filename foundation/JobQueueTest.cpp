/*
 * Checks JobQueue with real worker threads whose progress the tests follow through shared counts.
 * Jobs report to a Board when they start, finish and are destroyed; a test waits for those counts
 * and can hold a worker inside a blocking job while it adds or cancels others. A RecordingHandler
 * notes which jobs ProcessCompleted hands over and on which thread. The Board and any handler are
 * declared before the queue, because the queue's destructor still releases jobs and ends workers
 * that use them.
 */
#include "foundation/JobQueue.h"

#include "foundation/System.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <pthread.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

// What the jobs of one test share: the run order, a gate that holds jobs marked as blocking, and counts of
// finished and destroyed jobs that a test can wait for.
struct Board
{
    // Guards the fields below. OnFinished takes it while the worker holds the queue's lock, so a
    // test must not call into the queue while holding it: the two threads could then wait for each
    // other.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> order;
    // Raised in OnFinished, when the queue has already filed the job as completed if it has a
    // handler. A test that has seen the count can therefore call ProcessCompleted and be sure to
    // get the job.
    int finished = 0;
    int destroyed = 0;
    // Raised before a blocking job waits at the gate, which tells a test that the worker is now
    // held.
    int entered = 0;
    bool gateOpen = false;

    void OpenGate()
    {
        std::lock_guard<std::mutex> guard(lock);
        gateOpen = true;
        changed.notify_all();
    }
    template <class Predicate> void WaitFor(Predicate predicate)
    {
        std::unique_lock<std::mutex> guard(lock);
        // There is no time limit, so a count that is never reached hangs the test instead of
        // failing it.
        changed.wait(guard, [&] { return predicate(*this); });
    }
};

class TestJob : public TarnUtil::Job
{
public:
    TestJob(Board& board, int id, bool blocking = false) : m_board(board), m_id(id), m_blocking(blocking) {}
    ~TestJob() override
    {
        std::lock_guard<std::mutex> guard(m_board.lock);
        ++m_board.destroyed;
        m_board.changed.notify_all();
    }

    void Run() override
    {
        std::unique_lock<std::mutex> guard(m_board.lock);
        ++m_board.entered;
        m_board.changed.notify_all();
        if (m_blocking)
        {
            m_board.changed.wait(guard, [this] { return m_board.gateOpen; });
        }
        // Noted at the end of the run, after the gate. With a single worker this is also the order
        // in which the jobs were taken from the heap.
        m_board.order.push_back(m_id);
    }

    void OnFinished() override
    {
        // The base method sets the flag that RecordingHandler checks through IsFinished.
        Job::OnFinished();
        std::lock_guard<std::mutex> guard(m_board.lock);
        ++m_board.finished;
        m_board.changed.notify_all();
    }

    int Id() const { return m_id; }

private:
    Board& m_board;
    int m_id;
    bool m_blocking;
};

// The fields completed and threads need no lock, because the thread that calls ProcessCompleted
// fills them and is also the one that reads them. Workers write startedNames and ended, hence the
// lock and the atomic.
class RecordingHandler : public TarnUtil::JobQueueHandler
{
public:
    void OnJobComplete(TarnUtil::JobQueue*, TarnUtil::Job* job) override
    {
        // The cast relies on the tests adding no other kind of job to a queue with this handler.
        completed.push_back(static_cast<TestJob*>(job)->Id());
        threads.insert(TarnUtil::GetCurrentThreadId());
        EXPECT_TRUE(job->IsStarted());
        EXPECT_TRUE(job->IsFinished());
    }
    void OnWorkerStarted(TarnUtil::JobQueue*) override
    {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> guard(lock);
        startedNames.insert(name);
    }
    void OnWorkerEnded(TarnUtil::JobQueue*) override { ++ended; }

    std::vector<int> completed;
    std::set<uint64_t> threads;
    std::mutex lock;
    std::multiset<std::string> startedNames;
    std::atomic<int> ended{0};
};

// Adds a job and hands the creator's reference to the queue.
void Add(TarnUtil::JobQueue& queue, TestJob* job, int64_t priority)
{
    ASSERT_TRUE(queue.AddJob(job, priority));
    // AddJob took a reference of its own, so the queue is now the only holder. A worker may
    // already have run and freed the job, so callers must not use the pointer afterwards.
    job->Release();
}

TEST(JobQueueTest, LowerPriorityFirstThenOrderOfAdding)
{
    struct Case
    {
        std::vector<int64_t> priorities;
        std::vector<int> expected; // job ids, which are 1-based positions in priorities
    };
    // In the first case jobs 2 and 4 have priority 0 and run before 1 and 3 with priority 5, each
    // pair in the order of adding. The last case uses both ends of int64_t, where comparing by
    // subtraction would overflow.
    const Case cases[] = {
        {{5, 0, 5, 0}, {2, 4, 1, 3}},
        {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {{-1, INT64_MAX, INT64_MIN, 0}, {3, 1, 4, 2}},
    };
    for (const Case& c : cases)
    {
        Board board;
        RecordingHandler handler;
        TarnUtil::JobQueue queue;
        queue.SetHandler(&handler);
        queue.StartThreads(1, 0, 2, nullptr);
        Add(queue, new TestJob(board, 0, true), 0); // keeps the single worker busy
        // Only once job 0 is inside Run is it certain that the jobs added next all wait together
        // and that the heap alone decides their order.
        board.WaitFor([](Board& b) { return b.entered == 1; });
        for (size_t i = 0; i < c.priorities.size(); ++i)
        {
            Add(queue, new TestJob(board, static_cast<int>(i) + 1), c.priorities[i]);
        }
        board.OpenGate();
        int total = static_cast<int>(c.priorities.size()) + 1;
        board.WaitFor([total](Board& b) { return b.finished == total; });
        std::vector<int> expected = {0};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(board.order, expected);
        queue.ProcessCompleted(-1);
        EXPECT_EQ(handler.completed, expected);
    }
}

// Many priorities with cancellations from the middle of the heap: the rest still run in key order.
TEST(JobQueueTest, HeapKeepsOrderThroughCancellations)
{
    Board board;
    RecordingHandler handler;
    TarnUtil::JobQueue queue;
    queue.SetHandler(&handler);
    queue.StartThreads(1, 0, 2, nullptr);
    Add(queue, new TestJob(board, -1, true), 0);
    board.WaitFor([](Board& b) { return b.entered == 1; });

    // The fixed seed gives the same priorities and cancellations in every run.
    std::mt19937 random(12345);
    std::vector<TestJob*> jobs;
    std::vector<std::pair<int64_t, int>> keys;
    for (int i = 0; i < 300; ++i)
    {
        // With 20 values for 300 jobs many priorities are equal, so the order of adding matters as
        // well.
        int64_t priority = static_cast<int64_t>(random() % 20);
        jobs.push_back(new TestJob(board, i));
        ASSERT_TRUE(queue.AddJob(jobs.back(), priority));
        keys.emplace_back(priority, i);
    }
    EXPECT_FALSE(queue.AddJob(jobs[0], 0)); // already waiting
    std::set<int> cancelled;
    for (int i = 0; i < 300; i += 1 + static_cast<int>(random() % 4))
    {
        EXPECT_TRUE(queue.Cancel(jobs[i]));
        EXPECT_FALSE(queue.Cancel(jobs[i]));
        // Only the creator's reference is left, which shows that Cancel released the queue's.
        EXPECT_EQ(jobs[i]->GetRefCount(), 1);
        cancelled.insert(i);
    }
    EXPECT_EQ(queue.GetJobCount(), 1 + 300 - static_cast<int>(cancelled.size()));

    std::vector<int> expected = {-1};
    // Ids rise in the order of adding, so sorting by priority and then id gives the order the
    // queue has to follow.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys)
    {
        if (cancelled.count(key.second) == 0)
        {
            expected.push_back(key.second);
        }
    }
    board.OpenGate();
    const int total = static_cast<int>(expected.size());
    board.WaitFor([total](Board& b) { return b.finished == total; });
    EXPECT_EQ(board.order, expected);
    queue.ProcessCompleted(-1);
    EXPECT_EQ(handler.completed, expected);
    for (TestJob* job : jobs)
    {
        job->Release();
    }
    std::lock_guard<std::mutex> guard(board.lock);
    // The 300 jobs of the loop and the blocking one, whose last reference ProcessCompleted
    // released.
    EXPECT_EQ(board.destroyed, 301);
}

int64_t g_fakeNow = 0;
// Needs no lock, as the queue reads its clock only in ProcessCompleted, which runs on the test's
// thread.
int64_t SteppingClock()
{
    return g_fakeNow += 10;
}

TEST(JobQueueTest, CompletionsOnTheOwnersThreadWithinTheBudget)
{
    Board board;
    RecordingHandler handler;
    TarnUtil::JobQueue queue(SteppingClock);
    queue.SetHandler(&handler);
    // Three workers may finish the jobs in any order, so the checks below compare counts and not
    // ids.
    queue.StartThreads(3, 0, 2, nullptr);
    for (int i = 0; i < 9; ++i)
    {
        Add(queue, new TestJob(board, i), 0);
    }
    board.WaitFor([](Board& b) { return b.finished == 9; });
    EXPECT_TRUE(handler.completed.empty()); // nothing is handed over before the owner asks
    EXPECT_EQ(queue.GetJobCount(), 9);

    // The start is read as 10 and the next reading is 20, so 10 ms have passed and a budget of 0
    // ends after one job.
    queue.ProcessCompleted(0);
    EXPECT_EQ(handler.completed.size(), 1u);
    // The clock moves 10 ms per reading: after 10, 20 and 30 ms a budget of 25 stops.
    queue.ProcessCompleted(25);
    EXPECT_EQ(handler.completed.size(), 4u);
    queue.ProcessCompleted(-1);
    EXPECT_EQ(handler.completed.size(), 9u);
    queue.ProcessCompleted(-1); // nothing left
    EXPECT_EQ(handler.completed.size(), 9u);
    EXPECT_EQ(queue.GetJobCount(), 0);
    EXPECT_EQ(handler.threads, std::set<uint64_t>{TarnUtil::GetCurrentThreadId()});
    std::lock_guard<std::mutex> guard(board.lock);
    EXPECT_EQ(board.destroyed, 9);
}

TEST(JobQueueTest, WithoutHandlerTheWorkerReleasesFinishedJobs)
{
    Board board;
    TarnUtil::JobQueue queue;
    queue.StartThreads(2, 0, 2, nullptr);
    for (int i = 0; i < 5; ++i)
    {
        Add(queue, new TestJob(board, i), 0);
    }
    // Waits for destroyed and not for finished, because the worker releases the job only after
    // OnFinished has returned and the lock is free.
    board.WaitFor([](Board& b) { return b.destroyed == 5; });
    queue.ProcessCompleted(-1);
    EXPECT_EQ(queue.GetJobCount(), 0);
}

TEST(JobQueueTest, CancelWaitingAndRunningJobs)
{
    Board board;
    RecordingHandler handler;
    TarnUtil::JobQueue queue;
    queue.SetHandler(&handler);
    queue.StartThreads(1, 0, 2, nullptr);
    // These jobs go to AddJob directly instead of through Add, so the test keeps its references
    // and can use the pointers after the queue has let the jobs go.
    auto* running = new TestJob(board, 1, true);
    auto* waiting = new TestJob(board, 2);
    auto* never = new TestJob(board, 3);
    ASSERT_TRUE(queue.AddJob(running, 0));
    board.WaitFor([](Board& b) { return b.entered == 1; });
    ASSERT_TRUE(queue.AddJob(waiting, 0));

    EXPECT_FALSE(queue.Cancel(running));
    EXPECT_FALSE(queue.AddJob(running, 0)); // still in the queue's hands
    EXPECT_TRUE(queue.Cancel(waiting));
    EXPECT_FALSE(queue.Cancel(never));
    EXPECT_EQ(waiting->GetRefCount(), 1);

    board.OpenGate();
    board.WaitFor([](Board& b) { return b.finished == 1; });
    queue.ProcessCompleted(-1);
    EXPECT_EQ(handler.completed, std::vector<int>{1});
    EXPECT_EQ(board.order, std::vector<int>{1});
    EXPECT_FALSE(queue.Cancel(running)); // finished and collected

    // A collected or cancelled job may be added again.
    ASSERT_TRUE(queue.AddJob(waiting, 4));
    // The count is never reset, so 2 stands for the blocking job and this one. The cancelled round
    // left its semaphore unit behind, and a worker that takes it just finds no job.
    board.WaitFor([](Board& b) { return b.finished == 2; });
    queue.ProcessCompleted(-1);
    EXPECT_EQ(handler.completed, (std::vector<int>{1, 2}));

    running->Release();
    waiting->Release();
    never->Release();
    std::lock_guard<std::mutex> guard(board.lock);
    EXPECT_EQ(board.destroyed, 3);
}

TEST(JobQueueTest, WorkersAreNamedAndStoppedJobsStayQueued)
{
    Board board;
    RecordingHandler handler;
    TarnUtil::JobQueue queue;
    queue.SetHandler(&handler);
    queue.StartThreads(2, 0x10000, 2, "Q");
    // Numbering goes on from the two workers already listed, which makes this one "Q.2".
    queue.StartThreads(1, 0, 1, "Q");
    queue.StopThreads();
    // The count is complete when StopThreads returns: a worker calls OnWorkerEnded under the same
    // lock in which it unlinks itself, or else StopThreads has waited for its end.
    EXPECT_EQ(handler.ended.load(), 3);
    {
        std::lock_guard<std::mutex> guard(handler.lock);
        EXPECT_EQ(handler.startedNames, (std::multiset<std::string>{"Q.0", "Q.1", "Q.2"}));
    }

    queue.StartThreads(1, 0, 2, "Q");
    queue.StopThreads();
    Add(queue, new TestJob(board, 1), 0);
    EXPECT_EQ(queue.GetJobCount(), 1); // no worker takes it
    // The unit released by AddJob is still in the semaphore, so a worker started later wakes and
    // takes the job.
    queue.StartThreads(1, 0, 2, "Q");
    board.WaitFor([](Board& b) { return b.finished == 1; });
    queue.ProcessCompleted(-1);
    EXPECT_EQ(handler.completed, std::vector<int>{1});
    std::lock_guard<std::mutex> guard(handler.lock);
    EXPECT_EQ(handler.startedNames.count("Q.0"), 3u); // numbering starts again once the workers are gone
}

// The queue ends with a completed, a running and a waiting job: it waits for the running one, runs no
// callback for any of them and leaves no job and no worker behind.
TEST(JobQueueTest, TeardownWithPendingJobs)
{
    Board board;
    RecordingHandler handler;
    std::thread opener;
    {
        TarnUtil::JobQueue queue;
        queue.SetHandler(&handler);
        queue.StartThreads(1, 0, 2, nullptr);
        Add(queue, new TestJob(board, 1), 0);
        board.WaitFor([](Board& b) { return b.finished == 1; });
        Add(queue, new TestJob(board, 2, true), 0);
        // Job 1 was counted as well, so 2 means that the blocking job is now running.
        board.WaitFor([](Board& b) { return b.entered == 2; });
        Add(queue, new TestJob(board, 3), 0);
        // The running job may end only once the waiting one was cancelled by the destructor.
        opener = std::thread(
            [&board]
            {
                // Job 1 is completed but still held by the queue, so the first job destroyed can
                // only be job 3, cancelled in the destructor. If the destructor stopped the
                // workers before cancelling, the gate would stay shut and the test would hang.
                board.WaitFor([](Board& b) { return b.destroyed == 1; });
                board.OpenGate();
            });
    }
    opener.join();
    EXPECT_TRUE(handler.completed.empty());
    // Teardown hands over no jobs, but the end of the worker is still reported.
    EXPECT_EQ(handler.ended.load(), 1);
    std::lock_guard<std::mutex> guard(board.lock);
    EXPECT_EQ(board.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(board.destroyed, 3);
}

// A queue destroyed right after its creator handed it short jobs, while free workers take them: with and
// without a handler, every job is either run or cancelled, and every one is released with the queue.
TEST(JobQueueTest, TeardownWhileFreeWorkersTakeJobs)
{
    constexpr int kRounds = 300;
    constexpr int kJobs = 50;
    for (bool withHandler : {false, true})
    {
        for (int round = 0; round < kRounds; ++round)
        {
            Board board;
            RecordingHandler handler;
            {
                TarnUtil::JobQueue queue;
                if (withHandler)
                {
                    queue.SetHandler(&handler);
                }
                queue.StartThreads(2, 0, 2, nullptr);
                for (int i = 0; i < kJobs; ++i)
                {
                    Add(queue, new TestJob(board, i), 0);
                }
            }
            EXPECT_TRUE(handler.completed.empty());
            std::lock_guard<std::mutex> guard(board.lock);
            ASSERT_EQ(board.destroyed, kJobs) << "handler " << withHandler << ", round " << round;
            // A job that ran is in both counts and a cancelled one in neither, so they match
            // however many jobs the workers managed to take.
            EXPECT_EQ(board.finished, static_cast<int>(board.order.size()));
        }
    }
}

// Jobs added from several threads to several workers are each reported once, on the owner's thread.
TEST(JobQueueTest, ConcurrentAddersAndWorkers)
{
    constexpr int kAdders = 3;
    constexpr int kEach = 150;
    Board board;
    RecordingHandler handler;
    TarnUtil::JobQueue queue;
    queue.SetHandler(&handler);
    queue.StartThreads(4, 0, 2, "Worker");
    std::vector<std::thread> adders;
    for (int a = 0; a < kAdders; ++a)
    {
        adders.emplace_back(
            [&queue, &board, a]
            {
                for (int i = 0; i < kEach; ++i)
                {
                    // Each adder has its own range of ids, 0 to 149, 150 to 299 and 300 to 449, so
                    // a lost or repeated job shows up as a gap or a duplicate in the sorted list.
                    Add(queue, new TestJob(board, a * kEach + i), i % 3);
                }
            });
    }
    // Collects while the adders are still at work, so adding, running and collecting overlap.
    while (handler.completed.size() < static_cast<size_t>(kAdders * kEach))
    {
        queue.ProcessCompleted(-1);
        TarnUtil::SleepMilliseconds(0);
    }
    for (std::thread& t : adders)
    {
        t.join();
    }
    std::vector<int> ids = handler.completed;
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < kAdders * kEach; ++i)
    {
        ASSERT_EQ(ids[i], i);
    }
    EXPECT_EQ(handler.threads, std::set<uint64_t>{TarnUtil::GetCurrentThreadId()});
}

} // namespace
