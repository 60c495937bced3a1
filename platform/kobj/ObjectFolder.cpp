/*
 * Turns a named object into an open file in a private per-user folder, and clears away files that
 * nobody holds any more. An open picks a base folder, opens it, checks it through its descriptor,
 * then reaches "kobj" and the object file relative to descriptors instead of resolving the path
 * again. FolderState is the state shared by all threads: the test base and the folders this
 * process has already swept, both under one guard. Sweeping takes the same locks that holders use,
 * without waiting, and unlinks a file only after they are granted and the name still leads to it.
 */
#include "platform/kobj/ObjectFolder.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kobj
{

namespace
{

// Counts the "mutex-" or "event-" prefix too. With the 17-character hash suffix the longest file
// name is 197 bytes, below the usual limit of 255.
constexpr size_t kMaxEncodedName = 180;

// Takes the error number as an argument because errno may change while the message is built or a
// descriptor is closed.
std::string SystemError(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// Process-wide, made on first use (objects may be opened by static constructors) and never destroyed.
struct FolderState
{
    // Not recursive: TestBase() takes it as well, so nothing that holds it may call BaseFolder().
    std::mutex guard;
    std::string testBase;
    std::set<std::string> sweptFolders;
};

FolderState& State()
{
    static auto* state = new FolderState();
    return *state;
}

// Returns a copy, so the caller can use the text after the guard is released.
std::string TestBase()
{
    std::lock_guard<std::mutex> lock(State().guard);
    return State().testBase;
}

// Decides how OpenFolder() treats the base: only Temporary is created, and only Test may be a
// symbolic link or be readable by others.
enum class BaseKind
{
    Test,      // given by a test; must exist
    Runtime,   // the user's runtime folder; must exist
    Temporary, // our own folder under /tmp; created when missing
};

std::string ChooseBase(uid_t uid, const std::string& runUserRoot, const std::string& tmpRoot, bool* temporary)
{
    const std::string id = std::to_string(static_cast<unsigned long>(uid));
    const std::string runtime = runUserRoot + "/" + id;
    struct stat info;
    // lstat does not follow a symbolic link, so a link fails the directory test. No group or other
    // bit may be set: mode 0710 leaves 0010 after the mask and selects the temporary folder.
    if (lstat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
        (info.st_mode & (S_IRWXG | S_IRWXO)) == 0)
    {
        *temporary = false;
        return runtime;
    }
    *temporary = true;
    return tmpRoot + "/kestrix-" + id;
}

std::string BaseFolder(BaseKind* kind)
{
    std::string base = TestBase();
    if (!base.empty())
    {
        *kind = BaseKind::Test;
        return base;
    }
    bool temporary = false;
    base = ChooseBase(geteuid(), "/run/user", "/tmp", &temporary);
    *kind = temporary ? BaseKind::Temporary : BaseKind::Runtime;
    return base;
}

// Examines the open descriptor rather than the path, so the folder checked is the one the caller
// goes on to use. Mode 0755 passes when privateOnly is false, since nobody else can write, but
// fails when it is true.
bool CheckFolder(int fd, const std::string& path, bool privateOnly, std::string* error)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
    {
        *error = SystemError("cannot stat", path, errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode))
    {
        *error = path + " is not a directory";
        return false;
    }
    if (info.st_uid != geteuid())
    {
        *error = path + " belongs to another user";
        return false;
    }
    const mode_t forbidden = privateOnly ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
    if ((info.st_mode & forbidden) != 0)
    {
        *error = path + " grants access to other users";
        return false;
    }
    return true;
}

bool HasPrefix(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whether the directory entry name still leads to the file open as fd.
bool IsCurrentEntry(int folder, const char* name, int fd)
{
    // An unlinked file has no links left, and a name created again leads to another inode. Inode
    // numbers are unique only within one file system, hence the device comparison.
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
           fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Removes one object file when nobody holds it, by the same steps its last holder would take.
bool RemoveIfUnheld(int folder, const char* name)
{
    const bool mutex = HasPrefix(name, "mutex-");
    if (!mutex && !HasPrefix(name, "event-"))
    {
        return false; // not ours
    }
    // O_NOFOLLOW refuses a symbolic link, and the fstat below rejects whatever else is not a
    // regular file.
    const int fd = openat(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    using namespace FileLocks;
    struct stat info;
    bool unheld = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (mutex)
    {
        // The guard, then no holder and nobody inside the mutex (a holder of an older build keeps only the
        // flock).
        unheld = unheld && RangeLock(fd, F_WRLCK, kMutexGuardByte, 1, false) &&
                 RangeLock(fd, F_WRLCK, kMutexHolderByte, 1, false) && Flock(fd, LOCK_EX | LOCK_NB);
    }
    else
    {
        // An event's guard covers the whole file; its holders keep a shared flock.
        unheld = unheld && RangeLock(fd, F_WRLCK, 0, 0, false) && Flock(fd, LOCK_EX | LOCK_NB);
    }
    // The name is compared only once the locks are held: between openat and the locks, a last
    // holder may have removed the file and an opener may have made a new one under the same name.
    // Closing fd then drops the locks.
    const bool removed = unheld && IsCurrentEntry(folder, name, fd) && unlinkat(folder, name, 0) == 0;
    close(fd);
    return removed;
}

int RemoveUnheldFiles(int folder)
{
    // closedir() closes the descriptor given to fdopendir(), so the listing gets a duplicate and
    // the caller's folder stays open for openat and unlinkat. The duplicate shares the read
    // position, so folder must not have been read before.
    const int listed = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listed < 0)
    {
        return 0;
    }
    DIR* directory = fdopendir(listed);
    if (directory == nullptr)
    {
        close(listed);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = readdir(directory))
    {
        // Some file systems report no type; such entries go on to the fstat check in
        // RemoveIfUnheld().
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
        {
            continue;
        }
        if (RemoveIfUnheld(folder, entry->d_name))
        {
            ++removed;
        }
    }
    closedir(directory);
    return removed;
}

// FNV-1a: xor each byte, then multiply, wrapping modulo 2^64. Processes sharing a long name must
// compute the same value, or they would open different files.
uint64_t Fnv1a64(const std::string& text)
{
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text)
    {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

} // namespace

std::string ChooseBaseFolder(uid_t uid, const std::string& runUserRoot, const std::string& tmpRoot)
{
    bool temporary = false;
    return ChooseBase(uid, runUserRoot, tmpRoot, &temporary);
}

std::string ObjectFolderPath()
{
    BaseKind kind;
    return BaseFolder(&kind) + "/kobj";
}

// Affects later opens only; descriptors already open stay on their old files. The set of swept
// folders is kept.
std::string SetBaseFolderForTesting(const std::string& base)
{
    std::lock_guard<std::mutex> lock(State().guard);
    std::string previous = State().testBase;
    State().testBase = base;
    return previous;
}

namespace
{

int OpenFolder(std::string* error, bool sweepFirstTime)
{
    BaseKind kind;
    const std::string base = BaseFolder(&kind);
    // EEXIST is fine here, whether from an earlier run or another process creating it just now,
    // because CheckFolder() examines whatever is there.
    if (kind == BaseKind::Temporary && mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    {
        *error = SystemError("cannot create", base, errno);
        return -1;
    }
    const int baseFd =
        open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (kind != BaseKind::Test ? O_NOFOLLOW : 0));
    if (baseFd < 0)
    {
        *error = SystemError("cannot open", base, errno);
        return -1;
    }
    if (!CheckFolder(baseFd, base, kind != BaseKind::Test, error))
    {
        close(baseFd);
        return -1;
    }
    const std::string path = base + "/kobj";
    if (mkdirat(baseFd, "kobj", 0700) != 0 && errno != EEXIST)
    {
        *error = SystemError("cannot create", path, errno);
        close(baseFd);
        return -1;
    }
    const int fd = openat(baseFd, "kobj", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close(), which may overwrite errno.
    const int openError = errno;
    close(baseFd);
    if (fd < 0)
    {
        *error = SystemError("cannot open", path, openError);
        return -1;
    }
    if (!CheckFolder(fd, path, true, error))
    {
        close(fd);
        return -1;
    }
    bool first = false;
    {
        // Recorded only after the folder passed its checks, so a failed open leaves the first
        // sweep still to come. insert() reports true to one thread alone, and the guard is
        // released before the sweep touches any file.
        std::lock_guard<std::mutex> lock(State().guard);
        first = State().sweptFolders.insert(path).second;
    }
    if (first && sweepFirstTime)
    {
        RemoveUnheldFiles(fd); // left behind by processes that died
    }
    return fd;
}

} // namespace

int OpenObjectFolder(std::string* error)
{
    return OpenFolder(error, true);
}

int RemoveStaleObjectFiles()
{
    std::string error;
    // Skips the first-use sweep but still marks the folder as swept; otherwise files removed there
    // would be missing from the returned count.
    const int folder = OpenFolder(&error, false);
    if (folder < 0)
    {
        return -1;
    }
    const int removed = RemoveUnheldFiles(folder);
    close(folder);
    return removed;
}

std::string ObjectFileName(ObjectKind kind, const std::string& name)
{
    std::string encoded = kind == ObjectKind::Mutex ? "mutex-" : "event-";
    static const char kHex[] = "0123456789ABCDEF";
    // Unsigned, so that bytes from 0x80 up give valid indexes into kHex. ':' is 0x3A and becomes
    // "%3A".
    for (unsigned char c : name)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
        {
            encoded += static_cast<char>(c);
        }
        else
        {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xF];
        }
    }
    // The hash covers the whole original name, so names that differ only past the cut still get
    // different suffixes, barring a collision. A name of 301 letters encodes to 307 characters and
    // ends up as 180 + 17 = 197. The cut may split a "%XX", which does no harm as nothing here
    // decodes it.
    if (encoded.size() > kMaxEncodedName)
    {
        char suffix[24];
        std::snprintf(suffix, sizeof(suffix), "~%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
        encoded.resize(kMaxEncodedName);
        encoded += suffix;
    }
    return encoded;
}

// The descriptor comes back unlocked, so a last holder may unlink the file before the caller has
// its locks; IsCurrentFile() tells whether that happened.
int OpenObjectFile(ObjectKind kind, const std::string& name, std::string* path, std::string* error)
{
    if (name.empty())
    {
        *error = "empty object name";
        return -1;
    }
    const int folder = OpenObjectFolder(error);
    if (folder < 0)
    {
        return -1;
    }
    const std::string fileName = ObjectFileName(kind, name);
    *path = ObjectFolderPath() + "/" + fileName;
    const int fd = openat(folder, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int openError = errno;
    close(folder);
    if (fd < 0)
    {
        *error = SystemError("cannot open", *path, openError);
        // Building the message may change errno, so the open error is put back for the caller.
        errno = openError;
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        *error = *path + " is not a regular file";
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

namespace FileLocks
{

// With LOCK_NB a lock held elsewhere ends the loop at once and gives false, just like a real
// error; errno tells them apart.
bool Flock(int fd, int operation)
{
    int result;
    do
    {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool RangeLock(int fd, short type, off_t start, off_t length, bool wait)
{
    // The empty initializer zeroes l_pid, which the F_OFD commands require.
    struct flock range
    {
    };
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    int result;
    do
    {
        result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool IsCurrentFile(int fd, const std::string& path)
{
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && opened.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace FileLocks

} // namespace Kobj
