#include "crashreport/session/CrashSession.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char* const kCompanyLevel = "Brask";
const char* const kProductLevel = "zel_crashreport";
const char* const kDefaultFixedRoot = "/Crash";

std::string g_fixedRootForTesting;

bool IsAbsolute(const char* path)
{
    return path != nullptr && path[0] == '/';
}

// A folder that only this user can reach: not a link, a directory of ours, no group or other access.
bool IsPrivateFolder(const char* path, bool allowGroupRead)
{
    struct stat info;
    if (lstat(path, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
    {
        return false;
    }
    const mode_t forbidden = allowGroupRead ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
    return (info.st_mode & forbidden) == 0;
}

bool IsDirectory(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates every missing folder of an absolute path (mode 0700).
bool MakeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1))
    {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        {
            return false;
        }
        if (slash == std::string::npos)
        {
            break;
        }
    }
    return IsDirectory(path.c_str());
}

// Adds one level to the root text in buffer and makes it: with a '/' unless there is one, created when
// missing. On failure the level is taken off again.
bool AddLevel(char* buffer, const char* level, bool mustBePrivate)
{
    const size_t length = std::strlen(buffer);
    const bool needsSlash = length == 0 || buffer[length - 1] != '/';
    const size_t added = (needsSlash ? 1 : 0) + std::strlen(level);
    if (length + added >= kCrashSessionPathSize)
    {
        return false;
    }
    if (needsSlash)
    {
        buffer[length] = '/';
        buffer[length + 1] = '\0';
    }
    std::strcat(buffer, level);
    const bool made = mkdir(buffer, 0700) == 0 || errno == EEXIST;
    if (!made || (mustBePrivate ? !IsPrivateFolder(buffer, false) : !IsDirectory(buffer)))
    {
        buffer[length] = '\0';
        return false;
    }
    return true;
}

void AppendSlash(char* buffer)
{
    const size_t length = std::strlen(buffer);
    if (length < kCrashSessionPathSize - 2 && (length == 0 || buffer[length - 1] != '/'))
    {
        buffer[length] = '/';
        buffer[length + 1] = '\0';
    }
}

bool CopyBase(char* buffer, const std::string& base)
{
    if (base.size() >= kCrashSessionPathSize)
    {
        return false;
    }
    std::memcpy(buffer, base.c_str(), base.size() + 1);
    return true;
}

bool TempRoot(char* buffer)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = IsAbsolute(tmp) ? tmp : "/tmp";
    if (!CopyBase(buffer, base))
    {
        return false;
    }
    // The shared temporary folder gets a level of this user's own, so no one else can plant or read files.
    const std::string own = "kestrix-" + std::to_string(static_cast<unsigned long>(geteuid()));
    return AddLevel(buffer, own.c_str(), true) && AddLevel(buffer, kCompanyLevel, false) &&
           AddLevel(buffer, kProductLevel, false);
}

bool LocalAppDataRoot(char* buffer)
{
    std::string base;
    const char* data = std::getenv("XDG_DATA_HOME");
    if (IsAbsolute(data))
    {
        base = data;
    }
    else
    {
        const char* home = std::getenv("HOME");
        if (!IsAbsolute(home))
        {
            const passwd* account = getpwuid(geteuid());
            home = account != nullptr ? account->pw_dir : nullptr;
        }
        if (!IsAbsolute(home))
        {
            return false;
        }
        base = std::string(home) + "/.local/share";
    }
    return CopyBase(buffer, base) && MakeFolders(base) && AddLevel(buffer, kCompanyLevel, false) &&
           AddLevel(buffer, kProductLevel, false);
}

bool FixedRoot(char* buffer)
{
    const std::string path = g_fixedRootForTesting.empty() ? kDefaultFixedRoot : g_fixedRootForTesting;
    if (!CopyBase(buffer, path))
    {
        return false;
    }
    if (mkdir(buffer, 0700) != 0 && errno != EEXIST)
    {
        return false;
    }
    // A machine-wide folder: taken only when it is this user's own and no one else may write to it.
    return IsPrivateFolder(buffer, true);
}

} // namespace

bool zelCrashReportGetRootFolder(int kind, char* out, size_t size)
{
    if (out == nullptr)
    {
        return false;
    }
    char buffer[kCrashSessionPathSize] = {};
    bool found = false;
    switch (kind)
    {
    case kCrashRootTemp:
        found = TempRoot(buffer);
        break;
    case kCrashRootLocalAppData:
        found = LocalAppDataRoot(buffer);
        break;
    case kCrashRootCurrentDirectory:
        std::strcpy(buffer, "./");
        found = true;
        break;
    case kCrashRootFixed:
        found = FixedRoot(buffer) || LocalAppDataRoot(buffer);
        break;
    default:
        break;
    }
    if (!found)
    {
        return false;
    }
    AppendSlash(buffer);
    const size_t length = std::strlen(buffer);
    if (length >= size)
    {
        return false;
    }
    std::memcpy(out, buffer, length + 1);
    return true;
}

const char* zelCrashReportGetBaseName(const char* programPath)
{
    if (programPath == nullptr)
    {
        return "";
    }
    const char* slash = std::strrchr(programPath, '/');
    const char* backslash = std::strrchr(programPath, '\\');
    const char* separator = slash == nullptr                              ? backslash
                            : (backslash == nullptr || slash > backslash) ? slash
                                                                          : backslash;
    if (separator == nullptr)
    {
        separator = std::strrchr(programPath, ':');
    }
    return separator != nullptr ? separator + 1 : programPath;
}

const char* zelCrashReportUserFilePrefix()
{
    return ".user";
}

void zelCrashReportSetFixedRootForTesting(const char* folder)
{
    g_fixedRootForTesting = folder != nullptr ? folder : "";
}
