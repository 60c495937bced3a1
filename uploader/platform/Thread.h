#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace zel
{
namespace Platform
{

// The kernel's thread id (gettid); never 0 for a live thread.
using ThreadId = uint64_t;
using ThreadFunction = void (*)(void* userData);

constexpr int kThreadNameSize = 32;
constexpr const char* kDefaultThreadName = "ZelPlatformThread";

// Thread priorities on the scale of the layer's callers: -2 lowest, -1 below normal, 0 normal, 1 above
// normal, 2 highest, -15 idle, 15 time-critical.
constexpr int kThreadPriorityLowest = -2;
constexpr int kThreadPriorityHighest = 2;

struct ThreadParams
{
    size_t stackSize = 0;       // 0: the default
    uint64_t affinityMask = 0;  // bit n = processor n; 0: none
    int priority = 0;           // 0: unchanged
    const char* name = nullptr; // null or empty: the default
};

struct ThreadRecord
{
    pthread_t handle{};
    ThreadId id = 0;
    ThreadFunction function = nullptr;
    void* userData = nullptr;
    char name[kThreadNameSize] = {};
    bool created = false;
    bool joined = false;
};

// Starts function(userData) on a new thread. The name (default "ZelPlatformThread", cut to 31 characters)
// is given to the system as the thread's name (its first 15 characters, the system's limit). The
// priority is mapped by MapThreadPriority; affinity is applied before the function runs. Returns false,
// with the record not created, when the system refuses the thread.
bool ThreadCreate(ThreadRecord* record, const ThreadParams* params, ThreadFunction function, void* userData);
// Waits without limit for the thread to end.
void ThreadJoin(ThreadRecord* record);
ThreadId ThreadGetId(const ThreadRecord* record);
ThreadId GetCurrentThreadId();

// 0 leaves the priority; -14..-3 become lowest (-2); 3..14 become highest (2); other values stay.
int MapThreadPriority(int requested);
// The layer records each thread's priority and gives the system the matching nice value (as an offset
// from the process's own); a system refusal to raise it leaves the thread as it is, recorded only.
bool SetThreadPriority(ThreadId id, int priority);
// The priority last set for that thread through this layer; 0 for a thread never set.
int GetThreadPriority(ThreadId id);
int GetCurrentThreadPriority();

// A thread object around a record. Start only once until joined; the destructor joins a started thread.
// Objects live as members or on the stack: deleting one through the heap stops the program.
class Thread
{
public:
    Thread();
    explicit Thread(const ThreadParams& params);
    Thread(const char* name, size_t stackSize, int priority, uint64_t affinityMask, int spare);
    Thread(const char* name, size_t stackSize, int priority);
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    static void* operator new(size_t size);
    static void operator delete(void* memory);

    void SetParams(const ThreadParams& params);
    bool Start(ThreadFunction function, void* userData);
    void Join();
    bool IsCurrentThread() const;
    bool IsStarted() const { return m_started; }
    bool IsFinished() const;

private:
    static void Entry(void* self);

    ThreadRecord m_record;
    ThreadParams m_params;
    char m_name[kThreadNameSize] = {};
    ThreadFunction m_function = nullptr;
    void* m_userData = nullptr;
    bool m_started = false;
    bool m_finished = false;
    mutable pthread_mutex_t m_finishedLock = PTHREAD_MUTEX_INITIALIZER;
};

} // namespace Platform
} // namespace zel
