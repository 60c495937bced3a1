#include "crashreport/session/CrashSession.h"
#include "crashreport/session/SafeText.h"
#include "uploader/platform/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A lock whose file was removed and made anew between our open and our lock is tried again this often.
constexpr int kAttempts = 8;

bool SetLock(int fd, short type, bool wait)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    for (;;)
    {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
        {
            return true;
        }
        if (errno != EINTR)
        {
            return false;
        }
    }
}

// True when path still names the file open on fd (the last holder may have removed it meanwhile).
bool StillLinked(int fd, const char* path)
{
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

} // namespace

void CrashSessionLock::Reset()
{
    m_fd = -1;
    m_path[0] = '\0';
}

bool CrashSessionLock::Create(const char* folder)
{
    return Take(folder, true);
}

bool CrashSessionLock::Open(const char* folder)
{
    return Take(folder, false);
}

bool CrashSessionLock::Take(const char* folder, bool exclusiveFirst)
{
    if (m_fd >= 0 || folder == nullptr)
    {
        return false;
    }
    char path[kCrashSessionPathSize];
    if (zelSafeFormat(path, sizeof(path), "%s.lock", folder) >= sizeof(path))
    {
        return false;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        const int fd = zel::Platform::OpenRegularFile(path, O_RDWR | O_CREAT, 0600);
        if (fd < 0)
        {
            return false;
        }
        // Create: exclusive for a moment, which fails while anyone else holds the file, then shared like
        // every other holder (the change of type is atomic). Open: shared at once; it waits only for the
        // moment of a Create.
        const bool locked = exclusiveFirst ? SetLock(fd, F_WRLCK, false) : SetLock(fd, F_RDLCK, true);
        if (!locked)
        {
            close(fd);
            return false;
        }
        if (!StillLinked(fd, path))
        {
            close(fd);
            continue;
        }
        if (exclusiveFirst && !SetLock(fd, F_RDLCK, false))
        {
            close(fd);
            return false;
        }
        m_fd = fd;
        std::memcpy(m_path, path, sizeof(path));
        return true;
    }
    return false;
}

void CrashSessionLock::Close()
{
    if (m_fd < 0)
    {
        return;
    }
    // The last holder removes the file: only it can take the lock exclusively.
    if (SetLock(m_fd, F_WRLCK, false) && StillLinked(m_fd, m_path))
    {
        unlink(m_path);
    }
    close(m_fd);
    Reset();
}

void CrashSessionLock::Swap(CrashSessionLock& other)
{
    char path[kCrashSessionPathSize];
    std::memcpy(path, m_path, sizeof(path));
    std::memcpy(m_path, other.m_path, sizeof(path));
    std::memcpy(other.m_path, path, sizeof(path));
    const int fd = m_fd;
    m_fd = other.m_fd;
    other.m_fd = fd;
}
