#pragma once

#include <string>

// The values that the launcher would read from the system registry live in a small key/value file in the
// local application-data folder. Lines are "key=value"; blanks around key and value are trimmed, a line
// that starts with '#' or ';' is a comment, and keys are matched without regard to case (as registry
// keys are). A key ending in "\" names its key's default value, as "CLSID\{...}\DefaultIcon" does.

// "Registry.txt" in the normal user data folder ("${XDG_DATA_HOME:-$HOME/.local/share}/Velmorine", each
// used only when absolute); empty when there is no user data folder.
std::string GetRegistryValuesFile();

// The value of the first line whose key is key. False when the file cannot be read as a plain file or
// holds no such key.
bool ReadRegistryValue(const char* registryFile, const char* key, std::string& value);
