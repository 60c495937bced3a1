#pragma once

#include <memory>
#include <string>

namespace Kobj
{

struct NamedMutexState;

// A mutex shared by every process of this user that opens the same name: an exclusive flock on the
// object's file. The system frees it when the holding process dies, so an abandoned mutex counts as taken
// by the next caller. Within one process all objects of one name share one lock, which is recursive for
// the holding thread and excludes other threads. Every process that has the name open marks the file as
// held; the last one to close it removes the file.
//
// Ownership is per thread: Unlock must be called by the thread that locked. A process that forks must not
// use, in the child, names it had opened before the fork.
class NamedMutex
{
public:
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();

    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // False when the object could not be created; Error then tells why, and every lock call fails.
    bool IsValid() const { return m_state != nullptr; }
    const std::string& Error() const { return m_error; }
    const std::string& Name() const { return m_name; }

    // Waits without time limit. False when the object is not valid or the system call failed.
    bool Lock();
    // True when taken at once.
    bool TryLock();
    // Releases one level held by the calling thread; a call by any other thread does nothing.
    void Unlock();

private:
    std::string m_name;
    std::string m_error;
    std::shared_ptr<NamedMutexState> m_state;
};

} // namespace Kobj
