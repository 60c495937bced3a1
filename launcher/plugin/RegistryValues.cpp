/*
 * Locates the registry values file and looks up single keys in it. Each lookup scans the file from
 * the top and keeps nothing in memory, so an edit takes effect at the next read.
 */
#include "launcher/plugin/RegistryValues.h"

#include "foundation/String.h"
#include "launcher/identity/UserFolders.h"

#include <sys/stat.h>

#include <fstream>

namespace
{
// A registry values file is a few lines; anything far larger is not one.
constexpr off_t kMaximumFileBytes = 1 << 20;

std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
    {
        return std::string();
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}
} // namespace

std::string GetRegistryValuesFile()
{
    TarnUtil::StringFixed<512> folder;
    if (!QlUtils::System::GetUserDataFolderNormalIntegrity(folder))
    {
        return std::string();
    }
    return std::string(folder.c_str()) + "/Registry.txt";
}

bool ReadRegistryValue(const char* registryFile, const char* key, std::string& value)
{
    struct stat info
    {
    };
    // Only a plain file is read: a pipe or device named here must not block the launcher.
    if (!registryFile || !key || ::stat(registryFile, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > kMaximumFileBytes)
    {
        return false;
    }
    std::ifstream in(registryFile, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
    {
        // Trimming also removes the '\r' that binary mode leaves on lines with Windows endings.
        std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';')
        {
            continue;
        }
        // The first '=' divides the line, so a value may contain more of them but a key cannot:
        // "a=b=c" gives key "a" and value "b=c".
        size_t equals = trimmed.find('=');
        if (equals == std::string::npos)
        {
            continue;
        }
        if (TarnUtil::CompareNoCase(Trim(trimmed.substr(0, equals)).c_str(), key) == 0)
        {
            // The output is written only on a match; after false the caller's string is unchanged.
            value = Trim(trimmed.substr(equals + 1));
            return true;
        }
    }
    return false;
}
