/*
 * Replaces a file's content in one step as seen by readers: the text goes to a temporary file in
 * the same folder, is flushed to disk, and is renamed over the target. Each step runs only if the
 * one before it succeeded, and the first error is the one reported.
 */
#include "launcher/identity/ReplaceFile.h"

#include "foundation/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace
{

// write may accept fewer bytes than asked: if it takes 4 of 10, the loop goes on with the
// remaining 6. A call interrupted by a signal is repeated.
bool WriteAll(int fd, const char* data, size_t length)
{
    while (length > 0)
    {
        ssize_t written = write(fd, data, length);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

std::string Converted(const TarnUtil::IString<char>& text, bool convertNewlines)
{
    std::string out;
    // The extra 64 bytes leave room for some added CRs; with more line ends the string simply
    // grows.
    out.reserve(static_cast<size_t>(text.GetLength()) + 64);
    for (int i = 0; i < text.GetLength(); ++i)
    {
        char c = text.GetData()[i];
        if (convertNewlines && c == '\n')
        {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    return out;
}

// A rename changes the folder, so the folder is flushed as well to make it last through a crash.
// Failure is ignored, since the new file is already in place.
void SyncFolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
    std::string folder =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

} // namespace

bool ReplaceFileText(const char* path, const TarnUtil::IString<char>& text, bool convertNewlines)
{
    if (path == nullptr || path[0] == '\0')
    {
        TarnUtil::LogWarning(nullptr, "ReplaceFileText - no path given.");
        return false;
    }
    std::string target(path);
    for (char& c : target)
    {
        if (c == '\\')
        {
            c = '/';
        }
    }

    static std::atomic<unsigned> s_counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt)
    {
        // Same folder as the target, because rename cannot cross file systems. The process id
        // separates processes and the counter separates threads.
        temporary = target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++s_counter);
        // O_EXCL refuses an existing name; the loop then tries the next number, up to eight times.
        // Any other error ends it at once.
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
        {
            break;
        }
    }
    if (fd < 0)
    {
        TarnUtil::LogWarning(nullptr, "ReplaceFileText - cannot create a temporary file, path=%s, error=%s.",
                             temporary.c_str(), std::strerror(errno));
        return false;
    }

    struct stat old;
    if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    {
        // The mode given to open is reduced by the umask, while fchmod sets the old bits exactly.
        fchmod(fd, old.st_mode & 07777);
    }

    std::string data = Converted(text, convertNewlines);
    // Flushed before the rename; otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    bool ok = WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
    // Saved at once, because close may overwrite errno.
    int error = errno;
    if (close(fd) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), target.c_str()) != 0)
    {
        ok = false;
        error = errno;
    }
    if (!ok)
    {
        unlink(temporary.c_str());
        TarnUtil::LogWarning(nullptr, "ReplaceFileText - failed to replace the file, path=%s, error=%s.",
                             target.c_str(), std::strerror(error));
        return false;
    }
    SyncFolderOf(target);
    return true;
}
