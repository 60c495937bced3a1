#include "foundation/Thread.h"

#include "platform/minidump/SignalStack.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace TarnUtil
{

namespace
{

// The nice value that the process had when a thread first asked; the priorities are offsets from it.
int BaseNice()
{
    static const int base = []
    {
        errno = 0;
        int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
        return errno == 0 ? value : 0;
    }();
    return base;
}

} // namespace

Thread::Thread(int stackSize, int priority, const char* name) : m_stackSize(stackSize), m_priority(priority)
{
    m_name[0] = '\0';
    if (name != nullptr)
    {
        size_t length = std::min(std::strlen(name), static_cast<size_t>(kMaxNameLength));
        std::memcpy(m_name, name, length);
        m_name[length] = '\0';
    }
}

Thread::~Thread() = default;

bool Thread::Start()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_state == State::Running)
        {
            return false;
        }
        m_state = State::Running;
        m_idKnown = false;
    }
    m_stopRequested.store(false, std::memory_order_release);
    AddRef();

    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (m_stackSize > 0)
    {
        ::pthread_attr_setstacksize(&attributes,
                                    static_cast<size_t>(std::max(m_stackSize, kMinimumStackSize)));
    }
    pthread_t thread;
    int result = ::pthread_create(&thread, &attributes, &Thread::Entry, this);
    ::pthread_attr_destroy(&attributes);
    if (result != 0)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_state = State::Ended;
            m_changed.notify_all();
        }
        Release(); // the caller holds its own reference, so this never destroys the object
        return false;
    }

    // The new thread reports its id before it runs the body.
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_idKnown || m_state != State::Running; });
    return true;
}

void* Thread::Entry(void* argument)
{
    Thread* self = static_cast<Thread*>(argument);
    {
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_threadId = static_cast<uint64_t>(::gettid());
        self->m_idKnown = true;
        self->ApplyPriorityLocked();
        self->m_changed.notify_all();
    }
    if (self->m_name[0] != '\0')
    {
        char shortName[16];
        std::strncpy(shortName, self->m_name, sizeof(shortName) - 1);
        shortName[sizeof(shortName) - 1] = '\0';
        ::pthread_setname_np(::pthread_self(), shortName);
    }

    {
        // So that the crash handler can report an overflow of this thread's stack.
        Minidump::ScopedSignalStack signalStack;
        self->Run();
    }

    {
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_state = State::Ended;
        self->m_changed.notify_all();
    }
    self->Release(); // may destroy the object when the owner has already let go
    return nullptr;
}

bool Thread::IsFinished() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_state == State::Ended;
}

bool Thread::Wait(int ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_state == State::NotStarted)
    {
        return false;
    }
    auto ended = [this] { return m_state == State::Ended; };
    if (ms < 0)
    {
        m_changed.wait(lock, ended);
        return true;
    }
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), ended);
}

uint64_t Thread::GetThreadId() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_threadId;
}

void Thread::SetPriority(int priority)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_priority.store(priority, std::memory_order_relaxed);
    if (m_state == State::Running && m_idKnown)
    {
        ApplyPriorityLocked();
    }
}

void Thread::ApplyPriorityLocked()
{
    static constexpr int kNiceOffsets[5] = {4, 2, 0, -2, -4};
    int priority = m_priority.load(std::memory_order_relaxed);
    if (priority < 0 || priority > 4)
    {
        return;
    }
    int nice = std::clamp(BaseNice() + kNiceOffsets[priority], -20, 19);
    // A refusal (no right to raise priority) leaves the thread as it is: the priority is then recorded only.
    int saved = errno;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(m_threadId), nice);
    errno = saved;
}

} // namespace TarnUtil
