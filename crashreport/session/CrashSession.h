#pragma once

// Crash session folders: one folder per crash, which the launcher creates and fills and the uploader sends
// and deletes. Both programs link this library. Paths are 8-bit text in buffers of kCrashSessionPathSize
// bytes (at most 259 characters) with '/' separators; every message goes to the standard error stream.
//
// Root folders (each ends with '/'):
//   0  ${TMPDIR:-/tmp}/kestrix-<uid>/Brask/zel_crashreport/  (the per-user level is private: 0700, owned)
//   1  ${XDG_DATA_HOME:-$HOME/.local/share}/Brask/zel_crashreport/
//   2  ./
//   3  /Crash/ (launcher's full-memory dumps); when it cannot be made or is not the user's own, root 1
// Missing levels of roots 0, 1 and 3 are created with mode 0700.
//
// Inside a root: <base>-<16 hex digits>.session/ and its lock file <base>-<16 hex digits>.session.lock.

#include "uploader/platform/FileFind.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kCrashSessionPathSize = 260;

enum CrashRootKind
{
    kCrashRootTemp = 0,
    kCrashRootLocalAppData = 1,
    kCrashRootCurrentDirectory = 2,
    kCrashRootFixed = 3,
};

class CrashSessionLock;

// The path of one session folder; empty when there is none.
class CrashSessionPath
{
public:
    CrashSessionPath() { Clear(); }

    void Clear() { m_path[0] = '\0'; }
    // False (path unchanged) for a null text or one of more than 259 characters.
    bool Assign(const char* path);
    bool IsSet() const { return m_path[0] != '\0'; }
    const char* Get() const { return m_path; }

    // <folder>/<name> into out; prints "Error: filename too long" and fails when it does not fit in size.
    bool Join(const char* name, char* out, size_t size) const;
    bool ConfPath(char* out, size_t size) const { return Join(".conf", out, size); }
    bool UserPath(char* out, size_t size) const { return Join(".user", out, size); }

    // Writes ".conf": "-r", "-n" and "-v" lines, each followed by its value, for the non-empty ones.
    // A value ends at its first line break. True when the file was written without an error.
    bool WriteConf(const char* applicationName, const char* sessionName, const char* version) const;
    bool HasCore() const;
    bool MarkHasCore() const;
    // The upload-time metadata of the folder (<folder>/.upload.metadata).
    bool SaveUploadTime() const;
    bool IsUploadDue() const;
    // The first dump (a regular "*.dmp" file) of the folder.
    bool FindCoreFile(char* out, size_t size) const;
    // Compares the ids: the text from the last '-' of each path.
    bool IsNewerThan(const CrashSessionPath& other) const;
    // Deletes the folder's entries (stopping at the first that cannot be deleted as a file, such as a
    // sub-folder) and then the folder. Never follows a symbolic link. True when the folder is gone.
    bool RemoveTree() const;

private:
    char m_path[kCrashSessionPathSize];
};

// The id of the folder of the current run and the root kind it lives in.
class CrashSessionId
{
public:
    CrashSessionId() { Reset(); }

    void Reset()
    {
        m_id = 0;
        m_rootKind = -1;
    }
    bool IsSet() const { return m_id != 0; }
    uint64_t Id() const { return m_id; }
    int RootKind() const { return m_rootKind; }
    // For a folder found again; the id is not checked against any folder.
    void Set(uint64_t id, int rootKind)
    {
        m_id = id;
        m_rootKind = rootKind;
    }

    // root + at most 63 characters of base + "-%08x%08x.session".
    bool BuildPath(const char* base, CrashSessionPath* out) const;
    // Makes a new folder in the first of roots 0, 1 and 2 that works, taking its lock first when one is
    // given; the id is the wall-clock time in nanoseconds since 1970. On failure the path is empty and the
    // id reset.
    bool Create(const char* base, CrashSessionPath* out, CrashSessionLock* lock);

private:
    uint64_t m_id;
    int m_rootKind;
};

// The lock file <folder>.lock, a sibling of the folder. Every holder keeps a shared lock on it (an
// open-file-description record lock, freed by the system when the holder dies); the last holder to close
// removes the file, and a file left behind by a holder that died does not count as held.
class CrashSessionLock
{
public:
    CrashSessionLock() { Reset(); }
    ~CrashSessionLock() { Close(); }

    CrashSessionLock(const CrashSessionLock&) = delete;
    CrashSessionLock& operator=(const CrashSessionLock&) = delete;

    // Forgets a handle without releasing it (for a record in raw memory).
    void Reset();
    // Takes the lock only when no other holder exists (another launcher or an uploader); fails when this
    // object already holds one.
    bool Create(const char* folder);
    // Joins the holders whoever they are: never fails because another process holds the lock.
    bool Open(const char* folder);
    void Close();
    void Swap(CrashSessionLock& other);
    bool IsHeld() const { return m_fd >= 0; }

private:
    bool Take(const char* folder, bool exclusiveFirst);

    int m_fd;
    char m_path[kCrashSessionPathSize];
};

// Walks the session folders of one program in roots 0, 1 and 2.
class CrashSessionScanner
{
public:
    CrashSessionScanner() = default;

    // The next folder whose name is <base[:63]>-...session (a directory, more than 24 characters).
    bool Next(const char* base, CrashSessionPath* out);
    void Close();
    int RootKind() const { return m_rootKind; }

private:
    zel::Platform::FileFind m_find;
    int m_rootKind = -1;
    char m_root[kCrashSessionPathSize] = {};
};

// The root folder of a kind into out (size bytes), created as needed; false when there is none.
bool zelCrashReportGetRootFolder(int kind, char* out, size_t size);
// The program's base name within its path: the text after the last '/' or '\', else after the last ':',
// else the whole text.
const char* zelCrashReportGetBaseName(const char* programPath);
// Finds the first regular file <prefix>*.dmp in folder; out (when given) gets <folder>/<name> when it fits.
bool zelCrashReportFindCoreFile(const char* prefix, const char* folder, char* out, size_t size);
// The metadata of <name> lives in <name>.metadata: 12 bytes, version 2 (int32 LE) and the time of the last
// uploader start (int64 LE nanoseconds since 1970). Due when there is no valid metadata or the time lies
// more than an hour in the past.
bool zelCrashReportIsUploadDue(const char* name);
bool LoadMetadata(const char* name, int64_t* time);
bool SaveMetadata(const char* name, int64_t time);
bool zelCrashReportSaveMetadataNow(const char* name);
bool zelCrashReportMetadataPath(const char* name, char* out, size_t size);
bool zelCrashReportMetadataRemove(const char* name);
// Dumps named after the application directly in root 0.
bool zelCrashReportCoreFileFind(const char* applicationName, char* out, size_t size);
bool zelCrashReportCoreFileRemoveAll(const char* applicationName);
// ".user": files of the user callback begin with it.
const char* zelCrashReportUserFilePrefix();

// Tests only: the folder used as root 3 in place of /Crash (null restores it).
void zelCrashReportSetFixedRootForTesting(const char* folder);
