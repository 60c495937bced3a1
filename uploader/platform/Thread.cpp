/*
 * Starts, names, prioritises and joins pthreads, with a plain record interface and a Thread class
 * around it. ThreadCreate fills the record and passes a block on its own stack to ThreadEntry,
 * then waits on a semaphore until the new thread has set its id, name and priority. Thread::Start
 * adds a second step, Entry, which runs the caller's function and then marks the object finished.
 * Priorities are kept in a process-wide table under one lock, because the nice value alone cannot
 * give them back.
 */
#include "uploader/platform/Thread.h"

#include "platform/minidump/SignalStack.h"
#include "uploader/platform/Fatal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>

namespace zel
{
namespace Platform
{

namespace
{

// Smaller requests are raised to this: the system (and the sanitizers) need more than the few pages that
// callers ask for, which another system would round up to its own reservation.
constexpr size_t kMinimumStackSize = 256 * 1024;

// Lives on the creator's stack and is valid for the new thread only until ready is posted.
struct StartBlock
{
    ThreadRecord* record;
    int priority;
    sem_t ready;
};

// The priorities the layer gave its threads: the system keeps only nice values, and may refuse to raise one.
std::mutex& PriorityLock()
{
    static std::mutex lock;
    return lock;
}

std::unordered_map<ThreadId, int>& Priorities()
{
    static std::unordered_map<ThreadId, int> table;
    return table;
}

// Read once, on first use, and kept. errno is cleared first because -1 is also a valid nice value,
// so the result alone does not show a failure.
int BaseNice()
{
    static const int base = []
    {
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno != 0 ? 0 : value;
    }();
    return base;
}

// A lower nice value means more processor time, hence the minus sign. With a base of 0, priority 2
// gives -4 and -2 gives 4; a base of 19 with priority -2 would give 23 and is held at 19.
int NiceFor(int priority)
{
    if (priority <= -15)
    {
        return 19;
    }
    if (priority >= 15)
    {
        return -20;
    }
    return std::clamp(BaseNice() - 2 * priority, -20, 19);
}

void* ThreadEntry(void* argument)
{
    StartBlock* start = static_cast<StartBlock*>(argument);
    ThreadRecord* record = start->record;
    record->id = GetCurrentThreadId();
    // The system keeps 15 characters of a thread name.
    char shortName[16] = {};
    // At most 15 bytes are copied into a zeroed buffer of 16, so the name stays terminated.
    std::memcpy(shortName, record->name, std::min(std::strlen(record->name), sizeof(shortName) - 1));
    pthread_setname_np(pthread_self(), shortName);
    // With 0 the thread keeps the nice value it inherited and gets no table entry; a lookup then
    // returns 0 as well.
    if (start->priority != 0)
    {
        SetThreadPriority(record->id, start->priority);
    }
    // Copied before the post, because the creator may change or reuse the record once it is
    // released.
    const ThreadFunction function = record->function;
    void* const userData = record->userData;
    const ThreadId id = record->id;
    sem_post(&start->ready); // the creator may now return; start and record belong to it again
    {
        // So that the crash handler can report an overflow of this thread's stack.
        Minidump::ScopedSignalStack signalStack;
        function(userData);
    }
    // The kernel may give this id to a later thread, which must not inherit the old priority.
    std::lock_guard<std::mutex> guard(PriorityLock());
    Priorities().erase(id);
    return nullptr;
}

void CheckRecord(const void* record, const char* operation)
{
    if (record == nullptr)
    {
        Fatal(operation);
    }
}

} // namespace

bool ThreadCreate(ThreadRecord* record, const ThreadParams* params, ThreadFunction function, void* userData)
{
    CheckRecord(record, "ThreadCreate without a record");
    CheckRecord(reinterpret_cast<const void*>(function), "ThreadCreate without a function");
    const ThreadParams defaults;
    const ThreadParams& use = params != nullptr ? *params : defaults;

    *record = ThreadRecord();
    const char* name = use.name != nullptr && use.name[0] != '\0' ? use.name : kDefaultThreadName;
    // The record was just reset to zeros and at most 31 characters are copied, so the terminator
    // is kept.
    std::memcpy(record->name, name, std::min(std::strlen(name), sizeof(record->name) - 1));
    record->function = function;
    record->userData = userData;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
    {
        Fatal("pthread_attr_init failed");
    }
    // A size of 0 leaves the pthread default, and the minimum is not applied to it.
    if (use.stackSize != 0)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = std::max(use.stackSize, kMinimumStackSize);
        // Rounds up to whole pages: with pages of 4096 bytes, 300000 becomes 74 pages, or 303104
        // bytes.
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attributes, size);
    }
    if (use.affinityMask != 0)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        // Each bit of the 64-bit mask stands for one processor: a mask of 5 selects processors 0
        // and 2.
        for (int cpu = 0; cpu < 64; ++cpu)
        {
            if ((use.affinityMask >> cpu) & 1)
            {
                CPU_SET(cpu, &set);
            }
        }
        pthread_attr_setaffinity_np(&attributes, sizeof(set), &set);
    }

    StartBlock start;
    start.record = record;
    start.priority = MapThreadPriority(use.priority);
    sem_init(&start.ready, 0, 0);
    const int result = pthread_create(&record->handle, &attributes, ThreadEntry, &start);
    pthread_attr_destroy(&attributes);
    if (result != 0)
    {
        // No thread exists to post the semaphore, so this path must not reach the wait below.
        sem_destroy(&start.ready);
        *record = ThreadRecord();
        return false;
    }
    // A signal handler can interrupt the wait, so it is repeated. Leaving early would free start
    // while the new thread still uses it.
    while (sem_wait(&start.ready) != 0 && errno == EINTR)
    {
    }
    sem_destroy(&start.ready);
    record->created = true;
    return true;
}

void ThreadJoin(ThreadRecord* record)
{
    CheckRecord(record, "ThreadJoin without a record");
    // A pthread may be joined only once; joined stays set so that a second call stops here.
    if (!record->created || record->joined)
    {
        Fatal("ThreadJoin on a thread that is not running");
    }
    if (pthread_join(record->handle, nullptr) != 0)
    {
        Fatal("pthread_join failed");
    }
    record->joined = true;
}

ThreadId ThreadGetId(const ThreadRecord* record)
{
    CheckRecord(record, "ThreadGetId without a record");
    return record->id;
}

ThreadId GetCurrentThreadId()
{
    return static_cast<ThreadId>(gettid());
}

int MapThreadPriority(int requested)
{
    if (requested >= -14 && requested <= -3)
    {
        return kThreadPriorityLowest;
    }
    if (requested >= 3 && requested <= 14)
    {
        return kThreadPriorityHighest;
    }
    return requested;
}

bool SetThreadPriority(ThreadId id, int priority)
{
    // For setpriority an id of 0 means the caller, so passing it on would change the wrong thread.
    if (id == 0)
    {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(PriorityLock());
        Priorities()[id] = priority;
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(id), NiceFor(priority));
    return true;
}

int GetThreadPriority(ThreadId id)
{
    std::lock_guard<std::mutex> guard(PriorityLock());
    const auto found = Priorities().find(id);
    return found != Priorities().end() ? found->second : 0;
}

int GetCurrentThreadPriority()
{
    return GetThreadPriority(GetCurrentThreadId());
}

Thread::Thread() = default;

Thread::Thread(const ThreadParams& params)
{
    SetParams(params);
}

// The name is cut to 31 characters and held in the object, so the caller's string need not outlive
// the call. A null name stays null, and ThreadCreate then picks the default.
Thread::Thread(const char* name, size_t stackSize, int priority, uint64_t affinityMask, int /*spare*/)
{
    m_params.stackSize = stackSize;
    m_params.priority = priority;
    m_params.affinityMask = affinityMask;
    if (name != nullptr)
    {
        std::memcpy(m_name, name, std::min(std::strlen(name), sizeof(m_name) - 1));
        m_params.name = m_name;
    }
}

Thread::Thread(const char* name, size_t stackSize, int priority) : Thread(name, stackSize, priority, 0, 0) {}

// The join comes first because the running thread locks m_finishedLock when its function ends.
Thread::~Thread()
{
    if (m_started)
    {
        Join();
    }
    pthread_mutex_destroy(&m_finishedLock);
}

void* Thread::operator new(size_t size)
{
    return ::operator new(size);
}

// A delete expression runs the destructor before this, so a started thread is joined before the
// program stops.
void Thread::operator delete(void* /*memory*/)
{
    Fatal("a zel::Platform::Thread must not be deleted through the heap");
}

void Thread::SetParams(const ThreadParams& params)
{
    if (m_started)
    {
        Fatal("Thread::SetParams on a started thread");
    }
    // Copied through a local buffer because params.name may point into m_name itself.
    // m_params.name is then set to the object's own copy, as the assignment brought in the
    // caller's pointer.
    char name[kThreadNameSize] = {};
    if (params.name != nullptr)
    {
        std::memcpy(name, params.name, std::min(std::strlen(params.name), sizeof(name) - 1));
    }
    m_params = params;
    std::memcpy(m_name, name, sizeof(m_name));
    m_params.name = params.name != nullptr ? m_name : nullptr;
}

bool Thread::Start(ThreadFunction function, void* userData)
{
    if (m_started)
    {
        Fatal("Thread::Start on a started thread");
    }
    m_function = function;
    m_userData = userData;
    // Set before the thread exists, since the function may already be running, and asking
    // IsCurrentThread, before ThreadCreate returns. A refused start undoes it.
    m_started = true;
    m_finished = false;
    if (!ThreadCreate(&m_record, &m_params, Entry, this))
    {
        m_started = false;
        m_function = nullptr;
        m_userData = nullptr;
        return false;
    }
    return true;
}

void Thread::Join()
{
    if (!m_started)
    {
        Fatal("Thread::Join on a thread that was not started");
    }
    ThreadJoin(&m_record);
    // A clean record and cleared flags let the object be started again. IsFinished therefore goes
    // back to false after a join.
    m_record = ThreadRecord();
    m_started = false;
    m_finished = false;
}

bool Thread::IsCurrentThread() const
{
    return m_started && m_record.id == GetCurrentThreadId();
}

// True once the function has returned but before Join; the thread may still be on its way out, so
// a join is still due.
bool Thread::IsFinished() const
{
    pthread_mutex_lock(&m_finishedLock);
    const bool finished = m_finished;
    pthread_mutex_unlock(&m_finishedLock);
    return finished;
}

// Runs on the new thread, inside ThreadEntry. The flag is written under the lock because other
// threads may poll IsFinished meanwhile.
void Thread::Entry(void* self)
{
    Thread* thread = static_cast<Thread*>(self);
    thread->m_function(thread->m_userData);
    pthread_mutex_lock(&thread->m_finishedLock);
    thread->m_finished = true;
    pthread_mutex_unlock(&thread->m_finishedLock);
}

} // namespace Platform
} // namespace zel
