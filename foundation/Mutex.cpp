/*
 * Sends each lock call one of three ways, fixed at construction: to the named mutex, to nothing
 * when that could not be created, or to the recursive lock inside the object. ScopedLock keeps a
 * pointer only while it holds the lock, so a null pointer means there is nothing to release.
 */
#include "foundation/Mutex.h"

#include "platform/kobj/NamedMutex.h"

#include <string>

namespace TarnUtil
{

Mutex::Mutex(int /*spinCount*/) {}

Mutex::Mutex(const char* name)
{
    // The same name opens the same lock in every process of this user.
    auto named = std::make_unique<Kobj::NamedMutex>(std::string("Global\\") + (name != nullptr ? name : ""));
    if (named->IsValid())
    {
        m_named = std::move(named);
    }
    else
    {
        m_namedFailed = true;
    }
}

Mutex::~Mutex() = default;

bool Mutex::Lock()
{
    if (m_named)
    {
        return m_named->Lock();
    }
    if (m_namedFailed)
    {
        return false;
    }
    m_local.lock();
    return true;
}

bool Mutex::TryLock()
{
    if (m_named)
    {
        return m_named->TryLock();
    }
    if (m_namedFailed)
    {
        return false;
    }
    return m_local.try_lock();
}

void Mutex::Unlock()
{
    if (m_named)
    {
        m_named->Unlock();
    }
    else if (!m_namedFailed)
    {
        m_local.unlock();
    }
}

ScopedLock::ScopedLock(Mutex* mutex) : m_mutex(mutex)
{
    if (m_mutex != nullptr && !m_mutex->Lock())
    {
        m_mutex = nullptr;
    }
}

ScopedLock::~ScopedLock()
{
    Unlock();
}

void ScopedLock::Unlock()
{
    if (m_mutex != nullptr)
    {
        m_mutex->Unlock();
        // Cleared so that a later call, the destructor's included, does not release the mutex
        // again.
        m_mutex = nullptr;
    }
}

} // namespace TarnUtil
