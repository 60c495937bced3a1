#pragma once

#include "foundation/String.h"

#include <string>

namespace QlUtils
{
namespace System
{

// The user identifier of this run: the text of "Digests/id" in the normal user data folder, created once
// with a new GUID text when the file is missing, empty or unusable (too long, or holding anything but
// printable ASCII). The folders are created 0700 and the file 0600; the file is replaced by a rename, never
// written through a link. A failed write is logged and the new identifier is still used for this run. The
// file is read once per run: every later call gives the same identifier, stored or not.
void LoadOrCreateUserFingerprint(TarnUtil::IString<char>& out);
// Reads or creates the identifier below the given user data folder, afresh on every call; null or empty
// when none could be found, in which case nothing is read or written.
void LoadOrCreateUserFingerprint(TarnUtil::IString<char>& out, const char* userDataFolder);

namespace Internal
{
// Longer stored texts are not identifiers.
constexpr size_t kMaxUserIdentifierBytes = 256;
bool IsUsableUserIdentifier(const std::string& text);
} // namespace Internal

} // namespace System
} // namespace QlUtils
