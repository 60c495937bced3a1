#pragma once

#include "foundation/String.h"

namespace QlUtils
{
namespace System
{

// The per-user data folders: local application data is "${XDG_DATA_HOME:-$HOME/.local/share}" and its
// low-integrity form the "LocalLow" folder below it; the company folder name is appended to both.
enum class KnownFolder
{
    LocalAppData,
    LocalAppDataLow,
};

// "Velmorine": every user data folder ends with "/" and this name.
const char* GetCompanyFolderName();

// The user data folder for a known folder, with '/' separators, in out (replacing it). The folder is not
// created. False, out untouched, when no absolute data folder can be found (XDG_DATA_HOME is used only
// when it is absolute, as are HOME and the account's home folder after it).
bool GetUserDataFolder(TarnUtil::IString<char>& out, KnownFolder folder);
bool GetUserDataFolderLowIntegrity(TarnUtil::IString<char>& out);
bool GetUserDataFolderNormalIntegrity(TarnUtil::IString<char>& out);

} // namespace System
} // namespace QlUtils
