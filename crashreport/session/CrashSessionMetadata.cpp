/*
 * Remembers when an upload was last started, in a small file beside the named one, and finds or
 * deletes dump files. Loading treats a missing, short or foreign file as no stored time, which
 * makes an upload due, so damaged metadata leads to another upload and not to a lost report.
 * Saving removes its file after a failed write for the same reason. Both dump searches go through
 * FindCore, and removing all dumps repeats that search until it finds nothing more, deleting each
 * dump before its metadata.
 */
#include "crashreport/session/CrashSession.h"

#include "uploader/platform/Clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Compared for equality, so files of a newer version are ignored just like older ones.
constexpr int32_t kMetadataVersion = 2;
constexpr int64_t kUploadInterval = 3600000000000LL; // one hour in nanoseconds

bool ReadLittle(FILE* file, unsigned char* bytes, size_t count)
{
    return std::fread(bytes, 1, count, file) == count;
}

// Starts at the last byte, the most significant one, so the result does not depend on the
// machine's byte order: 02 00 00 00 gives 2. More than 8 bytes would push the first ones read out
// of the value.
uint64_t FromLittle(const unsigned char* bytes, size_t count)
{
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i)
    {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

// count must not exceed 8, the size of the buffer. The value 2 with count 4 is written as 02 00 00
// 00.
bool WriteLittle(FILE* file, uint64_t value, size_t count)
{
    unsigned char bytes[8];
    for (size_t i = 0; i < count; ++i)
    {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
    return std::fwrite(bytes, 1, count, file) == count;
}

} // namespace

bool zelCrashReportMetadataPath(const char* name, char* out, size_t size)
{
    if (name == nullptr || out == nullptr || size == 0)
    {
        return false;
    }
    // snprintf returns the length the whole text needs, so a cut path is noticed: with 260 bytes,
    // a name of up to 250 characters fits. After a failure out may hold the cut text.
    const int written = std::snprintf(out, size, "%s.metadata", name);
    return written >= 0 && static_cast<size_t>(written) < size;
}

bool LoadMetadata(const char* name, int64_t* time)
{
    char path[kCrashSessionPathSize];
    if (time == nullptr || !zelCrashReportMetadataPath(name, path, sizeof(path)))
    {
        return false;
    }
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
    {
        return false;
    }
    bool loaded = false;
    unsigned char version[4];
    // 0 bytes fail silently, while 1 to 3 bytes count as a corrupt version and are reported. In
    // both cases *time keeps the caller's value.
    const size_t got = std::fread(version, 1, sizeof(version), file);
    if (got == 0)
    {
        // An empty file: nothing to report.
    }
    else if (got != sizeof(version) ||
             static_cast<int32_t>(FromLittle(version, sizeof(version))) != kMetadataVersion)
    {
        std::fprintf(stderr, "LoadMetadata: Metadata version for %s is corrupt or out-of-date, ignoring\n",
                     path);
    }
    else
    {
        unsigned char stamp[8];
        if (!ReadLittle(file, stamp, sizeof(stamp)))
        {
            std::fprintf(stderr, "LoadMetadata: Unable to read date from %s, ignoring\n", path);
        }
        else
        {
            *time = static_cast<int64_t>(FromLittle(stamp, sizeof(stamp)));
            loaded = true;
        }
    }
    std::fclose(file);
    return loaded;
}

bool SaveMetadata(const char* name, int64_t time)
{
    char path[kCrashSessionPathSize];
    if (!zelCrashReportMetadataPath(name, path, sizeof(path)))
    {
        return false;
    }
    // O_NOFOLLOW refuses a link in the file's place, which O_TRUNC would otherwise empty at its
    // target. The old time is lost from here on, even if a later write fails.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr)
    {
        // fdopen takes over the descriptor only when it succeeds; after a failure it must be
        // closed here.
        if (fd >= 0)
        {
            close(fd);
        }
        std::fprintf(stderr, "SaveMetadata: Unable to create metadata file %s\n", path);
        return false;
    }
    bool written = WriteLittle(file, static_cast<uint32_t>(kMetadataVersion), 4);
    // The time is written only after the version went through, and its result lands in the same
    // flag, so that either failure leads to the removal below.
    if (!written)
    {
        std::fprintf(stderr, "SaveMetadata: Unable to write version to %s\n", path);
    }
    else if (!(written = WriteLittle(file, static_cast<uint64_t>(time), 8)))
    {
        std::fprintf(stderr, "SaveMetadata: Unable to write date to %s\n", path);
    }
    // Buffered bytes reach the disk only now, so a full disk shows here.
    if (std::fclose(file) != 0 && written)
    {
        std::fprintf(stderr, "SaveMetadata: Unable to write date to %s\n", path);
        written = false;
    }
    // Without a file the next check finds an upload due.
    if (!written)
    {
        unlink(path);
    }
    return written;
}

bool zelCrashReportSaveMetadataNow(const char* name)
{
    return SaveMetadata(name, zel::Platform::GetTimeNanoseconds());
}

// The comparison is strict: exactly one hour after the stored time is not yet due, one nanosecond
// later is. A stored time in the future holds uploads back until an hour after it.
bool zelCrashReportIsUploadDue(const char* name)
{
    int64_t stored = 0;
    if (!LoadMetadata(name, &stored))
    {
        return true;
    }
    // In 128 bits: a stored time near the limits must not overflow the sum.
    return static_cast<__int128>(zel::Platform::GetTimeNanoseconds()) >
           static_cast<__int128>(stored) + kUploadInterval;
}

bool zelCrashReportMetadataRemove(const char* name)
{
    char path[kCrashSessionPathSize];
    if (!zelCrashReportMetadataPath(name, path, sizeof(path)))
    {
        return false;
    }
    // A file that is already gone counts as removed.
    if (unlink(path) != 0 && errno != ENOENT)
    {
        std::fprintf(stderr, "zelCrashReportMetadataRemove: Error removing metadata file %s", path);
        return false;
    }
    return true;
}

namespace
{

// TooLong is kept apart from None so that removing all dumps cannot report success while one is
// still there.
enum class CoreFile
{
    None,
    Found,
    TooLong, // found, but its path does not fit the caller's buffer
};

// A null out only asks whether a dump exists, so no length is checked. Otherwise out is emptied
// first, and a failed search leaves no old path in it.
CoreFile FindCore(const char* prefix, const char* folder, char* out, size_t size)
{
    if (out != nullptr && size > 0)
    {
        out[0] = '\0';
    }
    if (folder == nullptr)
    {
        return CoreFile::None;
    }
    zel::Platform::FileFind find;
    if (!find.SetPrefix(prefix != nullptr ? prefix : "") || !find.SetSuffix(".dmp"))
    {
        return CoreFile::None;
    }
    zel::Platform::FileFindEntry entry;
    for (bool more = find.First(folder, &entry); more; more = find.Next(&entry))
    {
        // Only a regular file: a link could hand out any file of the user, a pipe would never end.
        if (entry.kind != zel::Platform::kFileKindFile)
        {
            continue;
        }
        if (out == nullptr)
        {
            return CoreFile::Found;
        }
        const size_t folderLength = std::strlen(folder);
        const bool slash = folderLength == 0 || folder[folderLength - 1] != '/';
        // The >= keeps a byte for the ending zero: "/a", a slash and "b.dmp" are 8 characters and
        // need a size of 9. The search ends here even if a later name would fit.
        if (folderLength + (slash ? 1 : 0) + std::strlen(entry.name) >= size)
        {
            std::fprintf(stderr, "Error: filename too long: %s/%s\n", folder, entry.name);
            return CoreFile::TooLong;
        }
        std::snprintf(out, size, "%s%s%s", folder, slash ? "/" : "", entry.name);
        return CoreFile::Found;
    }
    return CoreFile::None;
}

bool CoreFileRoot(const char* applicationName, char* root, size_t size)
{
    // An empty name is refused because, as a prefix, it would not narrow the search to one
    // application.
    if (applicationName == nullptr || applicationName[0] == '\0')
    {
        std::fprintf(stderr, "zelCrashReportCoreFileFind: no app name\n");
        return false;
    }
    return zelCrashReportGetRootFolder(kCrashRootTemp, root, size);
}

} // namespace

bool zelCrashReportFindCoreFile(const char* prefix, const char* folder, char* out, size_t size)
{
    // A dump whose path does not fit looks the same to the caller as no dump.
    return FindCore(prefix, folder, out, size) == CoreFile::Found;
}

bool zelCrashReportCoreFileFind(const char* applicationName, char* out, size_t size)
{
    char root[kCrashSessionPathSize];
    return CoreFileRoot(applicationName, root, sizeof(root)) &&
           zelCrashReportFindCoreFile(applicationName, root, out, size);
}

bool zelCrashReportCoreFileRemoveAll(const char* applicationName)
{
    char root[kCrashSessionPathSize];
    if (!CoreFileRoot(applicationName, root, sizeof(root)))
    {
        return false;
    }
    // Each round searches from the start, so it ends only because the dump found was deleted; a
    // failed unlink must return, or the same file would be found forever.
    for (;;)
    {
        char path[kCrashSessionPathSize];
        switch (FindCore(applicationName, root, path, sizeof(path)))
        {
        case CoreFile::None:
            return true;
        case CoreFile::TooLong:
            return false;
        case CoreFile::Found:
            break;
        }
        std::fprintf(stderr, "zelCrashReportCoreFileRemoveAll: removing %s\n", path);
        if (unlink(path) != 0)
        {
            return false;
        }
        // The result is not needed: a leftover name ends in ".metadata", not ".dmp", so the search
        // does not find it.
        zelCrashReportMetadataRemove(path);
    }
}
