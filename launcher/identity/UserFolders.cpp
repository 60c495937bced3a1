/*
 * Finds the per-user data folder from the environment or the account database and returns it as
 * text, without touching the disk. A base folder is looked up first, then its separators and
 * trailing slashes are normalised, and the optional low-integrity part and the company name are
 * appended. The two integrity variants call the general function and add their own error line.
 * Nothing is cached, so a changed environment variable takes effect at the next call.
 */
#include "launcher/identity/UserFolders.h"

#include "foundation/Log.h"
#include "foundation/System.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace QlUtils
{
namespace System
{

namespace
{

bool IsAbsolute(const char* path)
{
    return path != nullptr && path[0] == '/';
}

// The base of the local application data, empty when none can be found.
std::string LocalDataHome()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative value falls through to the home folder.
    if (IsAbsolute(dataHome))
    {
        return dataHome;
    }
    std::string home;
    const char* homeVariable = std::getenv("HOME");
    if (IsAbsolute(homeVariable))
    {
        home = homeVariable;
    }
    else
    {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry;
        passwd* found = nullptr;
        // A missing account entry is reported as 0 with found null, so both are tested. pw_dir
        // points into buffer and is copied before that goes away.
        if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            IsAbsolute(found->pw_dir))
        {
            home = found->pw_dir;
        }
    }
    // An empty home stays empty, so the caller sees a failure and not "/.local/share".
    return home.empty() ? home : home + "/.local/share";
}

} // namespace

const char* GetCompanyFolderName()
{
    return "Velmorine";
}

bool GetUserDataFolder(TarnUtil::IString<char>& out, KnownFolder folder)
{
    TarnUtil::StringFixed<32> version;
    TarnUtil::GetOsVersion(version);
    // These values are only logged and stay 0 when the text does not parse.
    int major = 0;
    int minor = 0;
    std::sscanf(version.c_str(), "%d.%d", &major, &minor);
    TarnUtil::LogInfo(nullptr, "GetUserDataFolder - windows version major=%d, minor=%d.", major, minor);

    std::string path = LocalDataHome();
    if (path.empty())
    {
        TarnUtil::LogError(nullptr, "GetUserDataFolder - Cannot find folderId");
        return false;
    }
    // Runs before the trimming, so that "/data\" also ends as "/data".
    for (char& c : path)
    {
        if (c == '\\')
        {
            c = '/';
        }
    }
    while (path.size() > 1 && path.back() == '/')
    {
        path.pop_back();
    }
    // The loop above keeps a lone "/"; emptying it gives "/Velmorine" and not "//Velmorine".
    if (path == "/")
    {
        path.clear();
    }
    if (folder == KnownFolder::LocalAppDataLow)
    {
        path += "/LocalLow";
    }
    path += "/";
    path += GetCompanyFolderName();
    out.Assign(path.c_str(), static_cast<int>(path.size()));
    return true;
}

bool GetUserDataFolderLowIntegrity(TarnUtil::IString<char>& out)
{
    if (!GetUserDataFolder(out, KnownFolder::LocalAppDataLow))
    {
        TarnUtil::LogError(nullptr, "GetUserDataFolderLowIntegrity - Failed.");
        return false;
    }
    return true;
}

bool GetUserDataFolderNormalIntegrity(TarnUtil::IString<char>& out)
{
    if (!GetUserDataFolder(out, KnownFolder::LocalAppData))
    {
        TarnUtil::LogError(nullptr, "GetUserDataFolderNormalIntegrity - Failed.");
        return false;
    }
    return true;
}

} // namespace System
} // namespace QlUtils
