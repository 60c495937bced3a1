#include "platform/kobj/NamedEvent.h"

#include "platform/kobj/ObjectFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kobj
{

namespace
{

constexpr char kSet = '1';
constexpr char kNotSet = '0';
// An opener that keeps finding the file removed under it gives up after this many attempts.
constexpr int kMaxOpenAttempts = 100;

int FlockRetry(int fd, int operation)
{
    int result;
    do
    {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// The guard serializes opening with the last close, across processes. It is an open-file-description
// lock, which is independent of the flock that marks the holders.
bool Guard(int fd, bool take)
{
    struct flock range
    {
    };
    range.l_type = take ? F_WRLCK : F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    int result;
    do
    {
        result = fcntl(fd, take ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Whether fd is still the file that the name leads to (a last holder may have removed it meanwhile).
bool IsCurrentFile(int fd, const std::string& path)
{
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && opened.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::string SystemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

} // namespace

NamedEvent::NamedEvent(const std::string& name, bool initiallySet) : m_name(name)
{
    const std::string path = ObjectFolderPath() + "/" + ObjectFileName(ObjectKind::Event, name);
    for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt)
    {
        errno = 0;
        const int fd = OpenObjectFile(ObjectKind::Event, name, &m_error);
        if (fd < 0)
        {
            m_errorCode = errno;
            return;
        }
        if (!Guard(fd, true))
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
        if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0)
        {
            // Nobody holds the event: it is new, or left behind by holders that died. Start it afresh.
            const char state = initiallySet ? kSet : kNotSet;
            ok = pwrite(fd, &state, 1, 0) == 1 && ftruncate(fd, 1) == 0 && FlockRetry(fd, LOCK_SH) == 0;
        }
        else
        {
            // Held elsewhere: join it with its state. No exclusive lock can be held while we hold the guard.
            ok = errno == EWOULDBLOCK && FlockRetry(fd, LOCK_SH | LOCK_NB) == 0;
        }
        if (!ok)
        {
            m_errorCode = errno;
            m_error = SystemError("cannot open event " + path, m_errorCode);
            close(fd);
            return;
        }
        Guard(fd, false);
        m_fd = fd;
        m_error.clear();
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
    // The last holder removes the file. A failed attempt to take the lock exclusively also drops our shared
    // lock, which is what closing does anyway.
    if (Guard(m_fd, true) && FlockRetry(m_fd, LOCK_EX | LOCK_NB) == 0)
    {
        const std::string path = ObjectFolderPath() + "/" + ObjectFileName(ObjectKind::Event, m_name);
        if (IsCurrentFile(m_fd, path))
        {
            unlink(path.c_str());
        }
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
    char state = 0;
    return m_fd >= 0 && pread(m_fd, &state, 1, 0) == 1 && state == kSet;
}

} // namespace Kobj
