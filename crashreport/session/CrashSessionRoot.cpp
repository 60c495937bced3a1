#include "crashreport/session/CrashSession.h"
#include "crashreport/session/SafeText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char* const kCompanyLevel = "Brask";
const char* const kProductLevel = "zel_crashreport";
const char* const kDefaultFixedRoot = "/Crash";

// The crash handler builds root folders from a signal handler, so nothing here allocates or uses stdio.
char g_fixedRootForTesting[kCrashSessionPathSize];
// The account's home folder, looked up once (the account database is not safe in a signal handler); the
// start-up scan looks it up before any crash can need it.
char g_accountHome[kCrashSessionPathSize];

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
bool MakeFolders(const char* path)
{
    char part[kCrashSessionPathSize];
    const size_t length = std::strlen(path);
    if (length >= sizeof(part))
    {
        return false;
    }
    for (size_t end = 1; end <= length; ++end)
    {
        if (end == length || path[end] == '/')
        {
            std::memcpy(part, path, end);
            part[end] = '\0';
            if (mkdir(part, 0700) != 0 && errno != EEXIST)
            {
                return false;
            }
        }
    }
    return IsDirectory(path);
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

bool CopyBase(char* buffer, const char* base)
{
    const size_t length = std::strlen(base);
    if (length >= kCrashSessionPathSize)
    {
        return false;
    }
    std::memcpy(buffer, base, length + 1);
    return true;
}

bool TempRoot(char* buffer)
{
    const char* tmp = std::getenv("TMPDIR");
    if (!CopyBase(buffer, IsAbsolute(tmp) ? tmp : "/tmp"))
    {
        return false;
    }
    // The shared temporary folder gets a level of this user's own, so no one else can plant or read files.
    char own[32];
    zelSafeFormat(own, sizeof(own), "kestrix-%lu", static_cast<unsigned long>(geteuid()));
    return AddLevel(buffer, own, true) && AddLevel(buffer, kCompanyLevel, false) &&
           AddLevel(buffer, kProductLevel, false);
}

bool LocalAppDataRoot(char* buffer)
{
    char base[kCrashSessionPathSize];
    const char* data = std::getenv("XDG_DATA_HOME");
    if (IsAbsolute(data))
    {
        if (!CopyBase(base, data))
        {
            return false;
        }
    }
    else
    {
        const char* home = std::getenv("HOME");
        if (!IsAbsolute(home))
        {
            if (g_accountHome[0] == '\0')
            {
                const passwd* account = getpwuid(geteuid());
                if (account != nullptr && IsAbsolute(account->pw_dir))
                {
                    CopyBase(g_accountHome, account->pw_dir);
                }
            }
            home = g_accountHome;
        }
        if (!IsAbsolute(home) || zelSafeFormat(base, sizeof(base), "%s/.local/share", home) >= sizeof(base))
        {
            return false;
        }
    }
    return CopyBase(buffer, base) && MakeFolders(base) && AddLevel(buffer, kCompanyLevel, false) &&
           AddLevel(buffer, kProductLevel, false);
}

bool FixedRoot(char* buffer)
{
    if (!CopyBase(buffer, g_fixedRootForTesting[0] != '\0' ? g_fixedRootForTesting : kDefaultFixedRoot))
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
    g_fixedRootForTesting[0] = '\0';
    if (folder != nullptr)
    {
        CopyBase(g_fixedRootForTesting, folder);
    }
}
