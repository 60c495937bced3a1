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

using namespace FileLocks;

// One per name in the process. flock belongs to the open file description, so all objects of one name
// share one descriptor; the in-process owner and recursion count live beside it. The descriptor also keeps
// the holder mark that tells other processes the file is in use.
struct NamedMutexState
{
    ~NamedMutexState();

    int fd = -1;
    std::string path;
    std::mutex guard;
    std::condition_variable released;
    std::thread::id owner;
    int count = 0; // > 0 while a thread holds the lock or is waiting for the file lock
};

namespace
{

// An opener that keeps finding the file removed under it gives up after this many attempts.
constexpr int kMaxOpenAttempts = 100;

// Opens the file of the name and marks this process as a holder. The mark is taken under the guard and
// only on the file the name still leads to, so a last holder removing the file meanwhile is never missed.
int OpenAsHolder(const std::string& name, std::string* path, std::string* error)
{
    for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt)
    {
        const int fd = OpenObjectFile(ObjectKind::Mutex, name, path, error);
        if (fd < 0)
        {
            return -1;
        }
        if (!RangeLock(fd, F_WRLCK, kMutexGuardByte, 1, true))
        {
            *error = std::string("cannot lock ") + *path + ": " + std::strerror(errno);
            close(fd);
            return -1;
        }
        if (!IsCurrentFile(fd, *path))
        {
            close(fd); // removed by its last holder before we got the guard: open the new one
            continue;
        }
        // No one takes the holder byte exclusively without the guard, which we hold.
        if (!RangeLock(fd, F_RDLCK, kMutexHolderByte, 1, false))
        {
            *error = std::string("cannot mark ") + *path + " as held: " + std::strerror(errno);
            close(fd);
            return -1;
        }
        RangeLock(fd, F_UNLCK, kMutexGuardByte, 1, false);
        return fd;
    }
    *error = "mutex " + *path + " keeps being removed while it is opened";
    return -1;
}

} // namespace

NamedMutexState::~NamedMutexState()
{
    // The last holder of all processes removes the file: nobody else holds the mark and nobody is inside
    // the mutex. Closing drops every lock of this descriptor either way.
    if (RangeLock(fd, F_WRLCK, kMutexGuardByte, 1, true) &&
        RangeLock(fd, F_WRLCK, kMutexHolderByte, 1, false) && Flock(fd, LOCK_EX | LOCK_NB) &&
        IsCurrentFile(fd, path))
    {
        unlink(path.c_str());
    }
    close(fd);
}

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
    std::string path;
    const int fd = OpenAsHolder(name, &path, error);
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
    state->path = path;
    registry[key] = state;
    return state;
}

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
                Flock(state->fd, LOCK_UN);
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
    const bool locked = Flock(state.fd, LOCK_EX);
    const int error = errno;
    lock.lock();
    if (!locked)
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
    if (!Flock(state.fd, LOCK_EX | LOCK_NB))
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
        Flock(state.fd, LOCK_UN);
        state.released.notify_one();
        RemoveHeld(&state);
    }
}

} // namespace Kobj
