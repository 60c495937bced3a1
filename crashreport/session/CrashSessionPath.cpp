/*
 * Holds the path of one session folder in a fixed buffer and reads, writes or deletes the files in
 * it. Assign has to succeed first; the file methods then build a full name in a stack buffer and
 * return false when it does not fit. Writing the settings and the core mark uses plain system
 * calls and no heap. RemoveTree uses a directory stream and stdio, which are not
 * async-signal-safe, so it must stay out of signal handlers.
 */
#include "crashreport/session/CrashSession.h"
#include "crashreport/session/SafeText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Creates or truncates a file for writing; refuses to write through a symbolic link. Plain system calls
// only: the crash handler writes these files from a signal handler.
int CreateFile(const char* path)
{
    // The mode 0600 applies only when the file is created; an existing file is emptied but keeps
    // its mode.
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// One write may take only part of the data, so the loop moves on by the count written until
// nothing is left. A size of 0 succeeds without a system call.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        // A result of 0 also ends the loop, which could otherwise repeat forever without progress.
        if (written <= 0)
        {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool WriteConfLine(int fd, const char* key, const char* value)
{
    if (value == nullptr)
    {
        return true;
    }
    // A line break would end the value for the reader and make the rest of it a key line.
    const size_t length = std::strcspn(value, "\r\n");
    // Nothing is left, as with "\n9", so the key is left out too; a key alone would take the next
    // line as its value.
    if (length == 0)
    {
        return true;
    }
    return WriteAll(fd, key, std::strlen(key)) && WriteAll(fd, "\n", 1) && WriteAll(fd, value, length) &&
           WriteAll(fd, "\n", 1);
}

// The result starts at the last dash, so dashes in an application name do no harm:
// "r/a-b-0000000000000001.session" gives "-0000000000000001.session".
const char* IdText(const char* path)
{
    return std::strrchr(path, '-');
}

} // namespace

// A path that is null or too long leaves the earlier path in place.
bool CrashSessionPath::Assign(const char* path)
{
    if (path == nullptr)
    {
        return false;
    }
    const size_t length = std::strlen(path);
    if (length >= kCrashSessionPathSize)
    {
        return false;
    }
    std::memcpy(m_path, path, length + 1);
    return true;
}

bool CrashSessionPath::Join(const char* name, char* out, size_t size) const
{
    if (name == nullptr || out == nullptr)
    {
        return false;
    }
    // The 2 stands for the slash and the NUL: 33 characters plus "abc" need 38 bytes.
    if (std::strlen(m_path) + std::strlen(name) + 2 > size)
    {
        zelSafePrint(2, "Error: filename too long: %s/%s\n", m_path, name);
        return false;
    }
    zelSafeFormat(out, size, "%s/%s", m_path, name);
    return true;
}

bool CrashSessionPath::WriteConf(const char* applicationName, const char* sessionName,
                                 const char* version) const
{
    char path[kCrashSessionPathSize];
    if (!ConfPath(path, sizeof(path)))
    {
        return false;
    }
    const int fd = CreateFile(path);
    if (fd < 0)
    {
        return false;
    }
    const bool written = WriteConfLine(fd, "-r", applicationName) && WriteConfLine(fd, "-n", sessionName) &&
                         WriteConfLine(fd, "-v", version);
    // The close comes first so that the descriptor is released even after a failed write.
    return close(fd) == 0 && written;
}

bool CrashSessionPath::HasCore() const
{
    char path[kCrashSessionPathSize];
    if (!Join(".has_core", path, sizeof(path)))
    {
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    close(fd);
    return true;
}

bool CrashSessionPath::MarkHasCore() const
{
    char path[kCrashSessionPathSize];
    if (!Join(".has_core", path, sizeof(path)))
    {
        return false;
    }
    const int fd = CreateFile(path);
    return fd >= 0 && close(fd) == 0;
}

bool CrashSessionPath::SaveUploadTime() const
{
    char path[kCrashSessionPathSize];
    return Join(".upload", path, sizeof(path)) && zelCrashReportSaveMetadataNow(path);
}

bool CrashSessionPath::IsUploadDue() const
{
    char path[kCrashSessionPathSize];
    return Join(".upload", path, sizeof(path)) && zelCrashReportIsUploadDue(path);
}

bool CrashSessionPath::FindCoreFile(char* out, size_t size) const
{
    return zelCrashReportFindCoreFile("", m_path, out, size);
}

// Text order equals number order only because the ids are zero-padded to one width. Equal ids are
// not newer, and a path without an id never is.
bool CrashSessionPath::IsNewerThan(const CrashSessionPath& other) const
{
    const char* mine = IdText(m_path);
    if (mine == nullptr)
    {
        return false;
    }
    const char* theirs = IdText(other.m_path);
    return theirs == nullptr || std::strcmp(mine, theirs) > 0;
}

bool CrashSessionPath::RemoveTree() const
{
    if (!IsSet())
    {
        return false;
    }
    // The entries are deleted relative to the folder opened here, so a link put in the folder's place
    // cannot redirect the deletions.
    const int fd = open(m_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A failed open is not the end: rmdir below still runs and decides the result.
    if (fd >= 0)
    {
        // On success the stream owns the descriptor and closedir releases it; on failure it must
        // be closed here.
        DIR* dir = fdopendir(fd);
        if (dir == nullptr)
        {
            close(fd);
        }
        else
        {
            while (const dirent* entry = readdir(dir))
            {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                {
                    continue;
                }
                // With flags 0 this removes files and links but no folders, so a subfolder stops
                // the loop.
                if (unlinkat(dirfd(dir), entry->d_name, 0) != 0)
                {
                    const int error = errno;
                    std::fprintf(stderr, "Unable to remove %s/%s. errno = %d\n", m_path, entry->d_name,
                                 error);
                    break;
                }
            }
            closedir(dir);
        }
    }
    if (rmdir(m_path) != 0)
    {
        std::fprintf(stderr, "Unable to remove folder %s: %x\n", m_path, static_cast<unsigned>(errno));
        return false;
    }
    return true;
}
