/*
 * Lists the entries of one folder whose names match a prefix and a suffix, with their kind and
 * modification time. First ends the previous search, opens the folder and delivers its first match
 * through Next; Next reads on until an entry fits. The open directory stream is the search's
 * state, and it stays open after the last entry until Close, another First or the destructor.
 */
#include "uploader/platform/FileFind.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel
{
namespace Platform
{

namespace
{

// The FILETIME value of 1970-01-01, added to turn Unix time into FILETIME units.
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ULL;

bool CopyText(char* out, const char* text)
{
    const char* use = text != nullptr ? text : "";
    const size_t length = std::strlen(use);
    // Checked before anything is written, so a refused text leaves the old one in place. A null
    // text counts as empty, which matches every name.
    if (length >= kMaxPath)
    {
        return false;
    }
    std::memcpy(out, use, length + 1);
    return true;
}

} // namespace

bool FileFind::SetPrefix(const char* prefix)
{
    return CopyText(m_prefix, prefix);
}

bool FileFind::SetSuffix(const char* suffix)
{
    return CopyText(m_suffix, suffix);
}

bool FileFind::First(const char* folder, FileFindEntry* entry)
{
    Close();
    if (folder == nullptr || entry == nullptr)
    {
        return false;
    }
    if (std::strlen(folder) + std::strlen(m_prefix) + std::strlen(m_suffix) + 3 >= kMaxPath)
    {
        return false;
    }
    // An empty folder name means the current directory. O_DIRECTORY makes the open fail for
    // anything that is not a folder.
    const int fd = open(folder[0] != '\0' ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    m_dir = fdopendir(fd);
    if (m_dir == nullptr)
    {
        // A successful fdopendir takes over the descriptor, and closedir then closes it; only
        // after a failure does it still have to be closed here.
        close(fd);
        return false;
    }
    if (!Next(entry))
    {
        Close();
        return false;
    }
    return true;
}

bool FileFind::Next(FileFindEntry* entry)
{
    if (m_dir == nullptr || entry == nullptr)
    {
        return false;
    }
    while (const dirent* item = readdir(m_dir))
    {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0 ||
            !Matches(item->d_name) || std::strlen(item->d_name) >= kMaxPath)
        {
            continue;
        }
        struct stat info;
        // Looked up relative to the open directory, so the result does not depend on the folder's
        // path still leading to it. AT_SYMLINK_NOFOLLOW describes a link itself, which ends up as
        // kFileKindOther.
        if (fstatat(dirfd(m_dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            continue; // removed since it was listed
        }
        std::snprintf(entry->name, sizeof(entry->name), "%s", item->d_name);
        entry->kind = S_ISREG(info.st_mode)   ? kFileKindFile
                      : S_ISDIR(info.st_mode) ? kFileKindDirectory
                                              : kFileKindOther;
        const int64_t nanoseconds =
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        entry->lastWriteTime = static_cast<uint64_t>(nanoseconds / 100) + kFileTimeOf1970;
        return true;
    }
    return false;
}

void FileFind::Close()
{
    if (m_dir != nullptr)
    {
        closedir(m_dir);
        // Cleared so that a repeated Close does nothing, as when the destructor follows an
        // explicit call.
        m_dir = nullptr;
    }
}

bool FileFind::Matches(const char* name) const
{
    const size_t length = std::strlen(name);
    const size_t prefixLength = std::strlen(m_prefix);
    const size_t suffixLength = std::strlen(m_suffix);
    // The length test comes first for two reasons: it keeps prefix and suffix from sharing
    // characters, and it keeps name + length - suffixLength from pointing before the start of the
    // name.
    return length >= prefixLength + suffixLength && std::strncmp(name, m_prefix, prefixLength) == 0 &&
           std::strcmp(name + length - suffixLength, m_suffix) == 0;
}

} // namespace Platform
} // namespace zel
