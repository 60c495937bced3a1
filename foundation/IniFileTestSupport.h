#pragma once

// What an IniFile holds, as plain values, for the tests and the fuzz target to compare.

#include "foundation/IniFile.h"

#include <string>
#include <utility>
#include <vector>

namespace IniFileTestSupport
{

using Entries = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// Every section with its keys, in list order (the unnamed section only when it holds keys).
inline Entries Contents(const TarnUtil::IniFile& file)
{
    Entries entries;
    for (const TarnUtil::IniFile::Section& section : file.GetSections())
    {
        if (section.keys.IsEmpty())
            continue;
        std::vector<std::pair<std::string, std::string>> keys;
        for (const TarnUtil::IniFile::Key& key : section.keys)
            keys.emplace_back(key.name.GetData(), key.value.GetData());
        entries.emplace_back(section.name.GetData(), keys);
    }
    return entries;
}

} // namespace IniFileTestSupport
