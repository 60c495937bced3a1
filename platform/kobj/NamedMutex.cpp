#include "platform/kobj/NamedMutex.h"

#include "platform/kobj/ObjectFolder.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Kobj
{

// One per name in the process. flock belongs to the open file description, so all objects of one name
// share one descriptor; the in-process owner and recursion count live beside it.
struct NamedMutexState
{
    ~NamedMutexState() { close(fd); }

    int fd = -1;
    std::mutex guard;
    std::condition_variable released;
    std::thread::id owner;
    int count = 0; // > 0 while a thread holds the lock or is waiting for the file lock
};

namespace
{

std::mutex g_registryGuard;

std::map<std::string, std::weak_ptr<NamedMutexState>>& Registry()
{
    static auto* registry = new std::map<std::string, std::weak_ptr<NamedMutexState>>();
    return *registry;
}

std::shared_ptr<NamedMutexState> Acquire(const std::string& name, std::string* error)
{
    const std::string key = ObjectFolderPath() + "/" + ObjectFileName(ObjectKind::Mutex, name);
    std::lock_guard<std::mutex> lock(g_registryGuard);
    auto& registry = Registry();
    auto found = registry.find(key);
    if (found != registry.end())
    {
        if (auto state = found->second.lock())
        {
            return state;
        }
    }
    const int fd = OpenObjectFile(ObjectKind::Mutex, name, error);
    if (fd < 0)
    {
        return nullptr;
    }
    // The deleter drops the registry entry with the last object of the name.
    std::shared_ptr<NamedMutexState> state(new NamedMutexState(),
                                           [key](NamedMutexState* dead)
                                           {
                                               {
                                                   std::lock_guard<std::mutex> lock(g_registryGuard);
                                                   auto& registry = Registry();
                                                   auto entry = registry.find(key);
                                                   if (entry != registry.end() && entry->second.expired())
                                                   {
                                                       registry.erase(entry);
                                                   }
                                               }
                                               delete dead;
                                           });
    state->fd = fd;
    registry[key] = state;
    return state;
}

int FlockRetry(int fd, int operation);

// The named locks the current thread holds; released when the thread ends, as abandoned locks.
struct HeldLocks
{
    ~HeldLocks()
    {
        const std::thread::id self = std::this_thread::get_id();
        for (const std::shared_ptr<NamedMutexState>& state : states)
        {
            std::lock_guard<std::mutex> lock(state->guard);
            if (state->count > 0 && state->owner == self)
            {
                state->count = 0;
                state->owner = std::thread::id();
                FlockRetry(state->fd, LOCK_UN);
                state->released.notify_one();
            }
        }
    }

    std::vector<std::shared_ptr<NamedMutexState>> states;
};

thread_local HeldLocks t_held;

void AddHeld(const std::shared_ptr<NamedMutexState>& state)
{
    t_held.states.push_back(state);
}

void RemoveHeld(const NamedMutexState* state)
{
    auto& states = t_held.states;
    for (auto it = states.begin(); it != states.end(); ++it)
    {
        if (it->get() == state)
        {
            states.erase(it);
            return;
        }
    }
}

int FlockRetry(int fd, int operation)
{
    int result;
    do
    {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

NamedMutex::NamedMutex(const std::string& name) : m_name(name)
{
    m_state = Acquire(name, &m_error);
}

NamedMutex::~NamedMutex() = default;

bool NamedMutex::Lock()
{
    if (!m_state)
    {
        return false;
    }
    NamedMutexState& state = *m_state;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(state.guard);
    if (state.count > 0 && state.owner == self)
    {
        ++state.count;
        return true;
    }
    state.released.wait(lock, [&state] { return state.count == 0; });
    // Claim the in-process side first, then wait for the other processes without holding the guard.
    state.owner = self;
    state.count = 1;
    lock.unlock();
    const int result = FlockRetry(state.fd, LOCK_EX);
    const int error = errno;
    lock.lock();
    if (result != 0)
    {
        state.count = 0;
        state.owner = std::thread::id();
        state.released.notify_one();
        m_error = std::string("flock failed: ") + std::strerror(error);
        return false;
    }
    AddHeld(m_state);
    return true;
}

bool NamedMutex::TryLock()
{
    if (!m_state)
    {
        return false;
    }
    NamedMutexState& state = *m_state;
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(state.guard);
    if (state.count > 0)
    {
        if (state.owner != self)
        {
            return false;
        }
        ++state.count;
        return true;
    }
    if (FlockRetry(state.fd, LOCK_EX | LOCK_NB) != 0)
    {
        return false;
    }
    state.owner = self;
    state.count = 1;
    AddHeld(m_state);
    return true;
}

void NamedMutex::Unlock()
{
    if (!m_state)
    {
        return;
    }
    NamedMutexState& state = *m_state;
    std::lock_guard<std::mutex> lock(state.guard);
    if (state.count == 0 || state.owner != std::this_thread::get_id())
    {
        return;
    }
    if (--state.count == 0)
    {
        state.owner = std::thread::id();
        FlockRetry(state.fd, LOCK_UN);
        state.released.notify_one();
        RemoveHeld(&state);
    }
}

} // namespace Kobj
