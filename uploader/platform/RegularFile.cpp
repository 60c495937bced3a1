/*
 * Checks the type on the open descriptor, not on the path, so the file that was tested is the very
 * one the caller gets.
 */
#include "uploader/platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel
{
namespace Platform
{

int OpenRegularFile(const char* path, int flags, mode_t mode)
{
    const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
    {
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace Platform
} // namespace zel
