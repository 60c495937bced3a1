#pragma once

#include <memory>
#include <mutex>

namespace Kobj
{
class NamedMutex;
}

namespace TarnUtil
{

// The one lock type of the program. The local form is a recursive in-process lock. The named form is shared
// by every process of this user that opens the same name; it is freed by the system when its holder dies
// (an abandoned mutex counts as taken by the next caller) and is recursive for the thread that holds it.
class Mutex
{
public:
    // Local form. The spin count is accepted for callers' sake; the lock does not spin.
    explicit Mutex(int spinCount = 4000);
    // Named form. When the object cannot be created, IsValid is false and Lock and TryLock fail.
    explicit Mutex(const char* name);
    ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits without time limit. False only for a named mutex that could not be created.
    bool Lock();
    // True when the lock was taken at once.
    bool TryLock();
    // Releases one level of a lock taken by the calling thread.
    void Unlock();

    bool IsNamed() const { return m_named != nullptr || m_namedFailed; }
    // False for a named mutex that could not be created.
    bool IsValid() const { return !m_namedFailed; }

private:
    std::recursive_mutex m_local;
    std::unique_ptr<Kobj::NamedMutex> m_named;
    bool m_namedFailed = false;
};

// Holds a mutex for its lifetime. A lock that fails (a named mutex that could not be created) leaves the
// guard empty: IsLocked is false and nothing is unlocked later.
class ScopedLock
{
public:
    explicit ScopedLock(Mutex* mutex);
    explicit ScopedLock(Mutex& mutex) : ScopedLock(&mutex) {}
    ~ScopedLock();

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Unlocks early; the destructor then does nothing.
    void Unlock();
    bool IsLocked() const { return m_mutex != nullptr; }

private:
    Mutex* m_mutex;
};

} // namespace TarnUtil
