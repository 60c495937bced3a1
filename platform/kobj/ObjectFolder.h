#pragma once

#include <string>
#include <sys/types.h>

// Named kernel objects shared between the processes of one user. Each object is a file in one private
// per-user folder that every process of the user finds from its user id alone, whatever its environment:
// /run/user/<uid>/kobj when /run/user/<uid> is a private folder of that user, else /tmp/kestrix-<uid>/kobj.
//
// An object file lives as long as a process holds the object: the last holder to close it removes it, and
// files left behind by processes that died are removed by the next process that opens the folder.
namespace Kobj
{

enum class ObjectKind
{
    Mutex,
    Event,
};

// The base folder for uid: runUserRoot/<uid> when that is a directory (not a symbolic link) owned by uid
// that grants no access to group or others, else tmpRoot/kestrix-<uid>. Reads no environment variable.
std::string ChooseBaseFolder(uid_t uid, const std::string& runUserRoot = "/run/user",
                             const std::string& tmpRoot = "/tmp");

// The folder that holds the object files (not checked or created): ChooseBaseFolder of the effective user
// id with "/kobj" appended.
std::string ObjectFolderPath();

// For tests: puts the object folder below base instead (base must exist; it is not created). An empty
// text restores the rule above. Returns the base that was set before (empty for the rule).
std::string SetBaseFolderForTesting(const std::string& base);

// Creates the folder when missing (mode 0700) and opens it. Refuses a folder that is not a directory, is a
// symbolic link, belongs to another user or grants group or other access. Returns a directory descriptor
// (close-on-exec) or -1 with the reason in error. The first time a process opens a folder, it removes the
// object files in it that nobody holds.
int OpenObjectFolder(std::string* error);

// The file name of an object inside the folder. Every byte outside [A-Za-z0-9_-] and any '.' is written as
// "%XX", so no name can reach outside the folder; very long names are shortened and get a hash suffix.
std::string ObjectFileName(ObjectKind kind, const std::string& name);

// Opens (creating when missing) the file of an object: O_RDWR, O_NOFOLLOW, O_CLOEXEC, mode 0600. Returns
// the descriptor and the path it was opened by, or -1 with the reason in error. An empty name is refused.
int OpenObjectFile(ObjectKind kind, const std::string& name, std::string* path, std::string* error);

// Removes the object files of the folder that no process holds. A file is removed only while its opening
// guard is taken and no holder has it, so an opener never keeps a removed file. Returns the number of
// files removed, or -1 when the folder cannot be opened.
int RemoveStaleObjectFiles();

// The locks behind the objects, shared by the two kinds.
namespace FileLocks
{

// Mutex files: openers and the last closer take the guard byte exclusively for a moment; every holder
// keeps a shared lock on the holder byte. Both are open-file-description locks, independent of the
// flock that is the mutex itself.
constexpr off_t kMutexGuardByte = 0;
constexpr off_t kMutexHolderByte = 1;

// flock, retried on EINTR.
bool Flock(int fd, int operation);
// An open-file-description lock of type F_RDLCK, F_WRLCK or F_UNLCK on length bytes from start (0: to the
// end of any file size); wait blocks until it is granted.
bool RangeLock(int fd, short type, off_t start, off_t length, bool wait);
// Whether fd is still the file that path leads to (a last holder may have removed it meanwhile).
bool IsCurrentFile(int fd, const std::string& path);

} // namespace FileLocks

} // namespace Kobj
