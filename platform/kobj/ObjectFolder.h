#pragma once

#include <string>

// Named kernel objects shared between the processes of one user. Each object is a file in a private
// per-user folder: ${XDG_RUNTIME_DIR:-/tmp/kestrix-$UID}/kobj.
namespace Kobj
{

enum class ObjectKind
{
    Mutex,
    Event,
};

// The folder that holds the object files (not checked or created).
std::string ObjectFolderPath();

// Creates the folder when missing (mode 0700) and opens it. Refuses a folder that is not a directory, is a
// symbolic link, belongs to another user or grants group or other access. Returns a directory descriptor
// (close-on-exec) or -1 with the reason in error.
int OpenObjectFolder(std::string* error);

// The file name of an object inside the folder. Every byte outside [A-Za-z0-9_-] and any '.' is written as
// "%XX", so no name can reach outside the folder; very long names are shortened and get a hash suffix.
std::string ObjectFileName(ObjectKind kind, const std::string& name);

// Opens (creating when missing) the file of an object: O_RDWR, O_NOFOLLOW, O_CLOEXEC, mode 0600.
// Returns the descriptor or -1 with the reason in error. An empty name is refused.
int OpenObjectFile(ObjectKind kind, const std::string& name, std::string* error);

} // namespace Kobj
