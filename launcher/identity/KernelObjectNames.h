#pragma once

#include "foundation/String.h"

#include <functional>
#include <string>

namespace QlUtils
{
namespace System
{

// Names of kernel objects shared with other processes (other launchers, the games, the updater program).
// Their owners put "Global\" in front. Two processes of one user that name the same file or folder, in
// any relative or absolute form, build the same name; other users get other names.
//
//   "Quillon_<user identifier>_<path digest>_<name>"
//   "Quillon_<user identifier>_<path digest>_<kind word>_<tag>"

enum ProcessObjectKind
{
    ProcessObjectKindRunning = 0,    // "ProcessRunning"
    ProcessObjectKindInstalling = 1, // "Installing"
};

// The user identifier that goes into every name. By default it is the run's user identifier
// (LoadOrCreateUserFingerprint), the one the run's telemetry and requests carry. A null source returns to
// the default.
void SetUserIdentifierSource(std::function<std::string()> source);

// The path digest of a path's absolute form (TarnUtil::GetFullPath: '/' separators, "." and ".." parts
// removed); the name forms below. False, out emptied, when the path has no absolute form (null, empty,
// not UTF-8, too long).
bool MakeProcessObjectName(const char* name, const char* path, TarnUtil::IString<char>& out);
// Kinds other than 0 and 1 give an empty kind word.
bool MakeProcessObjectNameForKind(int kind, const char* tag, const char* path, TarnUtil::IString<char>& out);

// URL-safe Base64 (with '=' padding, 44 characters) of the SHA-256 of the bytes.
void DigestPathText(const void* data, int length, TarnUtil::IString<char>& out);

} // namespace System
} // namespace QlUtils
