#include "platform/kobj/NamedEvent.h"

#include "platform/kobj/ObjectFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kobj
{

using namespace FileLocks;

namespace
{

constexpr char kSet = '1';
constexpr char kNotSet = '0';
// An opener that keeps finding the file removed under it gives up after this many attempts.
constexpr int kMaxOpenAttempts = 100;

std::string SystemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

} // namespace

NamedEvent::NamedEvent(const std::string& name, bool initiallySet) : m_name(name)
{
    std::string path = ObjectFolderPath() + "/" + ObjectFileName(ObjectKind::Event, name);
    for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt)
    {
        errno = 0;
        const int fd = OpenObjectFile(ObjectKind::Event, name, &path, &m_error);
        if (fd < 0)
        {
            m_errorCode = errno;
            return;
        }
        if (!RangeLock(fd, F_WRLCK, 0, 0, true))
        {
            m_errorCode = errno;
            m_error = SystemError("cannot lock " + path, m_errorCode);
            close(fd);
            return;
        }
        if (!IsCurrentFile(fd, path))
        {
            close(fd); // removed by its last holder before we got the guard: open the new one
            continue;
        }
        bool ok;
        if (Flock(fd, LOCK_EX | LOCK_NB))
        {
            // Nobody holds the event: it is new, or left behind by holders that died. Start it afresh.
            const char state = initiallySet ? kSet : kNotSet;
            ok = pwrite(fd, &state, 1, 0) == 1 && ftruncate(fd, 1) == 0 && Flock(fd, LOCK_SH);
        }
        else
        {
            // Held elsewhere: join it with its state. No exclusive lock can be held while we hold the guard.
            ok = errno == EWOULDBLOCK && Flock(fd, LOCK_SH | LOCK_NB);
        }
        if (!ok)
        {
            m_errorCode = errno;
            m_error = SystemError("cannot open event " + path, m_errorCode);
            close(fd);
            return;
        }
        RangeLock(fd, F_UNLCK, 0, 0, false);
        m_fd = fd;
        m_path = path;
        m_error.clear();
        // The file holds its state byte from now on (it is never shortened while someone holds it), so a
        // read of the mapping stays inside the file. A file found shorter is read with pread instead.
        struct stat info;
        void* map = fstat(fd, &info) == 0 && info.st_size >= 1 ? mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0)
                                                               : MAP_FAILED;
        if (map != MAP_FAILED)
        {
            m_state = static_cast<const volatile char*>(map);
        }
        return;
    }
    m_errorCode = EAGAIN;
    m_error = "event " + path + " keeps being removed while it is opened";
}

NamedEvent::~NamedEvent()
{
    if (m_fd < 0)
    {
        return;
    }
    if (m_state != nullptr)
    {
        munmap(const_cast<char*>(m_state), 1);
    }
    // The last holder removes the file. A failed attempt to take the lock exclusively also drops our shared
    // lock, which is what closing does anyway.
    if (RangeLock(m_fd, F_WRLCK, 0, 0, true) && Flock(m_fd, LOCK_EX | LOCK_NB) && IsCurrentFile(m_fd, m_path))
    {
        unlink(m_path.c_str());
    }
    close(m_fd);
}

bool NamedEvent::WriteState(char state)
{
    if (m_fd < 0)
    {
        return false;
    }
    if (pwrite(m_fd, &state, 1, 0) != 1)
    {
        m_errorCode = errno;
        m_error = SystemError("cannot write event " + m_name, m_errorCode);
        return false;
    }
    return true;
}

bool NamedEvent::Set()
{
    return WriteState(kSet);
}

bool NamedEvent::Reset()
{
    return WriteState(kNotSet);
}

bool NamedEvent::IsSet() const
{
    if (m_state != nullptr)
    {
        return *m_state == kSet;
    }
    char state = 0;
    return m_fd >= 0 && pread(m_fd, &state, 1, 0) == 1 && state == kSet;
}

} // namespace Kobj
