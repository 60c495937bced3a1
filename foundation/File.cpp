#include "foundation/File.h"

#include "foundation/Log.h"
#include "foundation/Text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The system's text for an error number (thread-safe).
const char* ErrorText(int error, char* buffer, size_t size)
{
    return strerror_r(error, buffer, size);
}

void WarnWithPath(const char* operation, const char* path, int error)
{
    char buffer[128];
    TarnUtil::LogWarning(nullptr, "%s failure: %s (errno=%d, %s)", operation, path, error,
                         ErrorText(error, buffer, sizeof(buffer)));
}

void Warn(const char* operation, int error)
{
    char buffer[128];
    TarnUtil::LogWarning(nullptr, "%s failure: (errno=%d, %s)", operation, error,
                         ErrorText(error, buffer, sizeof(buffer)));
}

// The path as the system takes it: '\' turned into '/'. False for a null path and for a path that is not
// well-formed UTF-8 (the call then fails as a whole rather than act on a part of the path).
bool ToSystemPath(const char* path, TarnUtil::IString<char>& out)
{
    out.Clear();
    if (!path || !TarnUtil::IsValidUtf8(path))
    {
        return false;
    }
    TarnUtil::ToForwardSlashes(path, out);
    return true;
}

// Seconds since 1970, truncated toward zero.
int64_t WholeSeconds(const statx_timestamp& time)
{
    int64_t seconds = time.tv_sec;
    if (seconds < 0 && time.tv_nsec > 0)
    {
        ++seconds;
    }
    return seconds;
}

// Whether the last component of a system path begins with '.' (and is not "." or "..").
bool IsHiddenName(const char* path)
{
    int end = TarnUtil::StringLength(path);
    while (end > 1 && path[end - 1] == '/')
    {
        --end;
    }
    int start = end;
    while (start > 0 && path[start - 1] != '/')
    {
        --start;
    }
    int length = end - start;
    if (length == 0 || path[start] != '.')
    {
        return false;
    }
    return !(length == 1 || (length == 2 && path[start + 1] == '.'));
}

void FillInfo(const struct statx& status, const char* path, TarnUtil::FileInfo* out)
{
    out->size = status.stx_size;
    out->modified = WholeSeconds(status.stx_mtime);
    // File systems that keep no birth time give the last write instead.
    out->created = (status.stx_mask & STATX_BTIME) ? WholeSeconds(status.stx_btime) : out->modified;
    out->readOnly = (status.stx_mode & 0222) == 0;
    out->directory = S_ISDIR(status.stx_mode);
    out->hidden = IsHiddenName(path);
}

bool IsDirectory(const char* systemPath)
{
    struct stat status;
    return stat(systemPath, &status) == 0 && S_ISDIR(status.st_mode);
}

// Removes name (relative to directory) with everything below it, without following symbolic links.
// Returns 0, or the error of the first failure (the rest is still removed as far as possible).
int RemoveTree(int directory, const char* name)
{
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return errno;
    }
    if (!S_ISDIR(status.st_mode))
    {
        return unlinkat(directory, name, 0) == 0 ? 0 : errno;
    }
    // O_NOFOLLOW: a directory swapped for a link since the check is not entered.
    int fd = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        return errno;
    }
    DIR* entries = fdopendir(fd);
    if (!entries)
    {
        int error = errno;
        close(fd);
        return error;
    }
    int first = 0;
    while (dirent* entry = readdir(entries))
    {
        const char* child = entry->d_name;
        if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0)
        {
            continue;
        }
        int error = RemoveTree(fd, child);
        if (error != 0 && first == 0)
        {
            first = error;
        }
    }
    closedir(entries);
    if (first != 0)
    {
        return first;
    }
    return unlinkat(directory, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

constexpr int kConvertChunk = 16383;

} // namespace

namespace
{

// Writes a whole file through write, on a File opened in mode 3 with share 1. A regular file (or a missing
// one) gets its new contents in a fresh file beside it, which then replaces it by rename, so that a crash
// or a failed write leaves either the old file or the new one and never a part of it. The replaced file's
// permissions are kept; an opener that holds the old file without letting others write keeps the write
// out as an open would. Anything else (a link, a file with several names, a file this process may not
// write, a folder it cannot create files in) is written in place, as File::Open allows.
bool WriteWholeFile(const char* path, const std::function<bool(File&)>& write)
{
    TarnUtil::StringFixed<256> systemPath;
    struct stat status;
    bool exists = false;
    bool replace = ToSystemPath(path, systemPath) && !systemPath.IsEmpty();
    if (replace)
    {
        if (lstat(systemPath.GetData(), &status) == 0)
        {
            exists = true;
            replace = S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                      faccessat(AT_FDCWD, systemPath.GetData(), W_OK, AT_EACCESS) == 0;
        }
        else
        {
            replace = errno == ENOENT;
        }
    }
    int old = -1;
    if (replace && exists)
    {
        // The old file is locked as a mode-3 open with share 1 would lock it, and stays locked until the
        // new file has taken its place.
        old = open(systemPath.GetData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (old < 0)
        {
            replace = false;
        }
        else if (flock(old, LOCK_EX | LOCK_NB) != 0)
        {
            int error = errno;
            close(old);
            WarnWithPath("File::Open", systemPath.GetData(), error);
            return false;
        }
    }
    TarnUtil::StringFixed<256> temporary;
    int fd = -1;
    if (replace)
    {
        static std::atomic<unsigned> s_counter{0};
        mode_t permissions = exists ? (status.st_mode & 07777) : 0666;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
        {
            char suffix[48];
            std::snprintf(suffix, sizeof(suffix), ".%d.%u.new", static_cast<int>(getpid()),
                          s_counter.fetch_add(1, std::memory_order_relaxed));
            temporary.Assign(systemPath.GetData());
            temporary.Append(suffix);
            fd = open(temporary.GetData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
            if (fd < 0 && errno != EEXIST && errno != EINTR)
            {
                break;
            }
        }
        if (fd < 0)
        {
            replace = false; // a folder that takes no new files: write in place
        }
        else
        {
            if (exists)
            {
                fchmod(fd, permissions); // the creation mask may have narrowed it
            }
            close(fd);
        }
    }
    if (!replace)
    {
        if (old >= 0)
        {
            close(old);
        }
        File file;
        return file.Open(path, FileModeCreateOrTruncate, FileShareRead) && write(file);
    }
    File file;
    bool ok = file.Open(temporary.GetData(), FileModeReadWrite, FileShareRead) && write(file);
    file.Close();
    if (ok)
    {
        int sync = open(temporary.GetData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ok = sync >= 0 && fsync(sync) == 0;
        int error = errno;
        if (sync >= 0)
        {
            close(sync);
        }
        if (!ok)
        {
            Warn("File::Write", error);
        }
    }
    if (ok && rename(temporary.GetData(), systemPath.GetData()) != 0)
    {
        WarnWithPath("File::Write", systemPath.GetData(), errno);
        ok = false;
    }
    if (!ok)
    {
        unlink(temporary.GetData());
    }
    if (old >= 0)
    {
        close(old);
    }
    return ok;
}

} // namespace

File::File() : m_fd(-1), m_mode(0) {}

File::~File()
{
    Close();
}

bool File::Open(const char* path, int mode, int share)
{
    // An open File lets its old handle go rather than leak it.
    Close();
    m_mode = mode;
    m_path.Assign(path);
    TarnUtil::StringFixed<256> systemPath;
    if (!ToSystemPath(path, systemPath))
    {
        WarnWithPath("File::Open", path ? path : "", EILSEQ);
        return false;
    }
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (mode)
    {
    case FileModeRead:
        flags |= O_RDONLY;
        break;
    case FileModeReadWrite:
        flags |= O_RDWR;
        break;
    case FileModeOpenOrCreate:
    case FileModeCreateOrTruncate:
        flags |= O_RDWR | O_CREAT;
        break;
    case FileModeAppend:
        flags |= O_RDWR | O_CREAT | O_APPEND;
        break;
    default:
        WarnWithPath("File::Open", systemPath.GetData(), EINVAL);
        return false;
    }
    int fd;
    do
    {
        fd = open(systemPath.GetData(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        WarnWithPath("File::Open", systemPath.GetData(), errno);
        return false;
    }
    int error = 0;
    struct stat status;
    if (fstat(fd, &status) != 0)
    {
        error = errno;
    }
    else if (S_ISDIR(status.st_mode))
    {
        error = EISDIR;
    }
    // Sharing: an opener whose share mode keeps others from writing locks the file, exclusively when it
    // may write itself. The lock comes before truncation, so a refused open leaves the file as it was.
    if (error == 0 && (share & FileShareWrite) == 0)
    {
        int operation = (mode == FileModeRead ? LOCK_SH : LOCK_EX) | LOCK_NB;
        int result;
        do
        {
            result = flock(fd, operation);
        } while (result != 0 && errno == EINTR);
        if (result != 0)
        {
            error = errno;
        }
    }
    if (error == 0 && mode == FileModeCreateOrTruncate && ftruncate(fd, 0) != 0)
    {
        error = errno;
    }
    if (error != 0)
    {
        close(fd);
        WarnWithPath("File::Open", systemPath.GetData(), error);
        return false;
    }
    if (mode == FileModeRead)
    {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    m_fd = fd;
    return true;
}

void File::Close()
{
    if (m_fd >= 0)
    {
        close(m_fd);
        m_fd = -1;
    }
    m_path.Clear();
}

int File::ReadSome(void* buffer, int length)
{
    char* bytes = static_cast<char*>(buffer);
    int total = 0;
    while (total < length)
    {
        ssize_t count = read(m_fd, bytes + total, static_cast<size_t>(length - total));
        if (count < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            Warn("File::Read", errno);
            return -1;
        }
        if (count == 0)
        {
            break;
        }
        total += static_cast<int>(count);
    }
    return total;
}

bool File::Read(void* buffer, int length, int* bytesRead)
{
    if (bytesRead)
    {
        *bytesRead = 0;
    }
    if (m_fd < 0)
    {
        return false;
    }
    if (length < 1)
    {
        return true;
    }
    int count = ReadSome(buffer, length);
    if (count < 0)
    {
        return false;
    }
    if (bytesRead)
    {
        *bytesRead = count;
    }
    return count > 0;
}

bool File::Write(const void* data, int length, int* written)
{
    if (written)
    {
        *written = 0;
    }
    if (m_fd < 0)
    {
        return false;
    }
    if (length <= 0)
    {
        return true;
    }
    // Mode 4 opened the file for appending: the system moves to the end before every write.
    const char* bytes = static_cast<const char*>(data);
    int total = 0;
    while (total < length)
    {
        ssize_t count = write(m_fd, bytes + total, static_cast<size_t>(length - total));
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count <= 0)
        {
            Warn("File::Write", count < 0 ? errno : EIO);
            if (written)
            {
                *written = total;
            }
            return false;
        }
        total += static_cast<int>(count);
    }
    if (written)
    {
        *written = total;
    }
    return true;
}

bool File::WriteText(const char* text, int* written, bool convertNewlines)
{
    if (written)
    {
        *written = 0;
    }
    if (!text)
    {
        text = "";
    }
    if (!convertNewlines)
    {
        return Write(text, TarnUtil::StringLength(text), written);
    }
    if (!*text)
    {
        return true;
    }
    char buffer[kConvertChunk + 1];
    int filled = 0;
    int total = 0;
    for (const char* p = text;; ++p)
    {
        bool end = *p == 0;
        if (!end)
        {
            if (*p == '\n')
            {
                buffer[filled++] = '\r';
            }
            buffer[filled++] = *p;
        }
        if (filled >= kConvertChunk || (end && filled > 0))
        {
            int chunk = 0;
            bool ok = Write(buffer, filled, &chunk);
            total += chunk;
            if (written)
            {
                *written = total;
            }
            if (!ok)
            {
                return false;
            }
            filled = 0;
        }
        if (end)
        {
            return true;
        }
    }
}

bool File::ReadText(TarnUtil::IString<char>& out, bool convertNewlines)
{
    int64_t size = GetSize();
    int64_t position = Tell();
    if (size < 0 || position < 0)
    {
        return false;
    }
    int64_t remaining = size > position ? size - position : 0;
    if (remaining > 0x7FFFFFF0)
    {
        Warn("File::Read", EFBIG);
        return false;
    }
    TarnUtil::Array<char> buffer;
    buffer.SetCount(static_cast<int>(remaining) + 1);
    int count = remaining > 0 ? ReadSome(buffer.GetData(), static_cast<int>(remaining)) : 0;
    if (count < 0)
    {
        return false;
    }
    char* text = buffer.GetData();
    // The text ends at the first NUL byte.
    const void* nul = std::memchr(text, 0, static_cast<size_t>(count));
    int length = nul ? static_cast<int>(static_cast<const char*>(nul) - text) : count;
    if (convertNewlines)
    {
        int kept = 0;
        for (int i = 0; i < length; ++i)
        {
            if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n')
            {
                continue;
            }
            text[kept++] = text[i];
        }
        length = kept;
    }
    out.Assign(text, length);
    return true;
}

int64_t File::GetSize() const
{
    struct stat status;
    if (m_fd < 0 || fstat(m_fd, &status) != 0)
    {
        return -1;
    }
    return status.st_size;
}

int64_t File::Tell() const
{
    if (m_fd < 0)
    {
        return -1;
    }
    return lseek(m_fd, 0, SEEK_CUR);
}

void File::SeekEnd()
{
    if (m_fd >= 0)
    {
        lseek(m_fd, 0, SEEK_END);
    }
}

namespace TarnUtil
{

bool WriteBinaryFile(const char* path, const void* data, int length)
{
    return WriteWholeFile(path, [&](File& file) { return file.Write(data, length, nullptr); });
}

bool WriteTextFile(const char* path, const char* text, bool convertNewlines)
{
    return WriteWholeFile(path, [&](File& file) { return file.WriteText(text, nullptr, convertNewlines); });
}

bool WriteTextFile(const char* path, const IString<char>& text, bool convertNewlines)
{
    return WriteTextFile(path, text.GetData(), convertNewlines);
}

bool ReadBinaryFile(const char* path, Array<unsigned char>& out)
{
    out.SetCount(0);
    File file;
    if (!file.Open(path, FileModeRead, FileShareRead))
    {
        return false;
    }
    int64_t size = file.GetSize();
    if (size > 0x7FFFFFF0)
    {
        Warn("File::Read", EFBIG);
        return false;
    }
    if (size <= 0)
    {
        return false;
    }
    out.SetCount(static_cast<int>(size));
    int count = 0;
    bool ok = file.Read(out.GetData(), static_cast<int>(size), &count);
    out.SetCount(count);
    return ok;
}

bool ReadTextFile(const char* path, IString<char>& out, bool convertNewlines)
{
    File file;
    if (!file.Open(path, FileModeRead, FileShareRead))
    {
        return false;
    }
    return file.ReadText(out, convertNewlines);
}

bool GetFileInfo(const char* path, FileInfo* out)
{
    StringFixed<256> systemPath;
    if (!ToSystemPath(path, systemPath))
    {
        return false;
    }
    struct statx status;
    if (statx(AT_FDCWD, systemPath.GetData(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &status) != 0)
    {
        return false;
    }
    if (out)
    {
        FillInfo(status, systemPath.GetData(), out);
    }
    return true;
}

bool GetFileInfo(const File& file, FileInfo* out)
{
    if (file.m_fd < 0)
    {
        return false;
    }
    struct statx status;
    if (statx(file.m_fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &status) != 0)
    {
        return false;
    }
    if (out)
    {
        StringFixed<256> systemPath;
        ToForwardSlashes(file.GetPath(), systemPath);
        FillInfo(status, systemPath.GetData(), out);
    }
    return true;
}

bool FileExists(const char* path)
{
    return GetFileInfo(path, nullptr);
}

bool DeleteFile(const char* path)
{
    StringFixed<256> systemPath;
    if (!ToSystemPath(path, systemPath))
    {
        WarnWithPath("DeleteFile", path ? path : "", EILSEQ);
        return false;
    }
    if (unlink(systemPath.GetData()) != 0)
    {
        WarnWithPath("DeleteFile", systemPath.GetData(), errno);
        return false;
    }
    return true;
}

bool SetFileAttributes(const char* path, bool readOnly, bool /*hidden*/)
{
    StringFixed<256> systemPath;
    if (!ToSystemPath(path, systemPath))
    {
        WarnWithPath("SetFileAttributes", path ? path : "", EILSEQ);
        return false;
    }
    struct stat status;
    if (stat(systemPath.GetData(), &status) != 0)
    {
        WarnWithPath("SetFileAttributes", systemPath.GetData(), errno);
        return false;
    }
    mode_t permissions = status.st_mode & 07777;
    permissions = readOnly ? (permissions & ~static_cast<mode_t>(0222)) : (permissions | S_IWUSR);
    if (chmod(systemPath.GetData(), permissions) != 0)
    {
        WarnWithPath("SetFileAttributes", systemPath.GetData(), errno);
        return false;
    }
    return true;
}

bool CreateDirectory(const char* path, bool recursive)
{
    StringFixed<256> systemPath;
    if (!ToSystemPath(path, systemPath))
    {
        WarnWithPath("CreateDirectory", path ? path : "", EILSEQ);
        return false;
    }
    if (systemPath.IsEmpty())
    {
        return false;
    }
    if (recursive)
    {
        StringFixed<256> prefix;
        const char* text = systemPath.GetData();
        for (int i = 1; text[i]; ++i)
        {
            if (text[i] != '/' || text[i - 1] == '/')
            {
                continue;
            }
            prefix.Assign(text, i);
            if (!FileExists(prefix.GetData()))
            {
                mkdir(prefix.GetData(), 0777); // a failure shows in the final check
            }
        }
    }
    int error = mkdir(systemPath.GetData(), 0777) == 0 ? 0 : errno;
    if (IsDirectory(systemPath.GetData()))
    {
        return true;
    }
    WarnWithPath("CreateDirectory", systemPath.GetData(), error != 0 && error != EEXIST ? error : ENOTDIR);
    return false;
}

void ToBackslashes(const char* text, IString<char>& out)
{
    out.Assign(text);
    if (out.FindChar('/') >= 0)
    {
        out.ReplaceAll("/", "\\");
    }
}

void ToForwardSlashes(const char* text, IString<char>& out)
{
    out.Assign(text);
    if (out.FindChar('\\') >= 0)
    {
        out.ReplaceAll("\\", "/");
    }
}

void ToForwardSlashes(const unsigned short* text, IString<unsigned short>& out)
{
    out.Assign(text);
    if (out.FindChar('\\') >= 0)
    {
        const unsigned short backslash[] = {'\\', 0};
        const unsigned short slash[] = {'/', 0};
        out.ReplaceAll(backslash, slash);
    }
}

} // namespace TarnUtil

bool DirectoryDelete(const char* path, bool recursive)
{
    TarnUtil::StringFixed<256> systemPath;
    bool valid = ToSystemPath(path, systemPath) && !systemPath.IsEmpty();
    if (!recursive)
    {
        return valid && rmdir(systemPath.GetData()) == 0;
    }
    int error = EINVAL;
    if (valid)
    {
        // Without trailing separators, so that a link given as "link/" is removed and not followed.
        int length = systemPath.GetLength();
        while (length > 1 && systemPath.GetData()[length - 1] == '/')
        {
            --length;
        }
        systemPath.Erase(length, -1);
        error = RemoveTree(AT_FDCWD, systemPath.GetData());
    }
    if (error != 0)
    {
        TarnUtil::LogError(
            nullptr, "DirectoryDelete - Failed to delete directory, path=%s, result=%d, userAborted=%d.",
            path ? path : "", error, 0);
        return false;
    }
    return true;
}
