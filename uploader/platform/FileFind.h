#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>

namespace zel
{
namespace Platform
{

constexpr size_t kMaxPath = 260;

enum FileKind
{
    kFileKindOther = 0, // symbolic links, devices, pipes, sockets
    kFileKindFile = 1,  // regular files
    kFileKindDirectory = 2,
};

struct FileFindEntry
{
    char name[kMaxPath] = {};
    uint64_t lastWriteTime = 0; // FILETIME: 100-ns units since 1601-01-01 UTC
    int kind = kFileKindOther;
};

// A search of one folder for entries whose names begin with a prefix and end with a suffix (both empty by
// default; compared exactly). "." and ".." are never reported. Kinds come from the entry itself, so a
// symbolic link is never taken for the file or folder it points to.
class FileFind
{
public:
    FileFind() = default;
    ~FileFind() { Close(); }

    FileFind(const FileFind&) = delete;
    FileFind& operator=(const FileFind&) = delete;

    // False (prefix unchanged) for a text of kMaxPath characters or more.
    bool SetPrefix(const char* prefix);
    bool SetSuffix(const char* suffix);

    // Closes a running search and starts one in folder. False when folder, prefix and suffix with 3 more
    // characters reach kMaxPath, when the folder cannot be read, or when it holds no matching entry.
    bool First(const char* folder, FileFindEntry* entry);
    // The next matching entry; false when there is none.
    bool Next(FileFindEntry* entry);
    bool IsOpen() const { return m_dir != nullptr; }
    void Close();

private:
    bool Matches(const char* name) const;

    DIR* m_dir = nullptr;
    char m_prefix[kMaxPath] = {};
    char m_suffix[kMaxPath] = {};
};

} // namespace Platform
} // namespace zel
