/*
 * Steps for the launcher's start: finding its own executable, choosing the working directory and
 * recording itself in the application registry. The folder derived from the program path serves
 * both as the default working directory and as part of the registry key, so moving the program
 * changes both.
 */
#include "launcher/identity/StartupSteps.h"

#include "foundation/Log.h"
#include "foundation/System.h"

#include <unistd.h>

#include <climits>

std::string GetProgramFilePath()
{
    char path[PATH_MAX];
    // readlink does not add a terminating zero, so the string is built from the returned length.
    // Failure gives an empty string.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
    {
        return std::string();
    }
    return std::string(path, static_cast<size_t>(length));
}

// "/opt/q/app" gives "/opt/q" and "/app" gives "/". A path without a slash gives an empty string,
// which callers take as an unknown folder.
std::string ProgramFolderOf(const std::string& programPath)
{
    size_t slash = programPath.rfind('/');
    if (slash == std::string::npos)
    {
        return std::string();
    }
    return slash == 0 ? std::string("/") : programPath.substr(0, slash);
}

void SetLauncherWorkingDirectory(const std::string& programPath, const std::string& workingDirectory,
                                 bool devMode)
{
    // Stays empty when the current directory is to be kept: in dev mode without an override, or
    // when the program's folder is unknown. An explicit directory wins even in dev mode.
    std::string target;
    if (!workingDirectory.empty())
    {
        TarnUtil::LogInfo(nullptr, "Overriding working directory: %s.", workingDirectory.c_str());
        target = workingDirectory;
    }
    else if (!devMode)
    {
        target = ProgramFolderOf(programPath);
        if (target.empty())
        {
            TarnUtil::LogWarning(nullptr, "SetWorkingDirectory - the program's folder is not known, path=%s.",
                                 programPath.c_str());
        }
    }
    if (!target.empty() && !TarnUtil::SetCurrentDirectory(target.c_str()))
    {
        TarnUtil::LogWarning(nullptr, "SetWorkingDirectory - failed to set the working directory, path=%s.",
                             target.c_str());
    }
    // The folder the process is really in, also when the requested one could not be entered.
    TarnUtil::StringFixed<1024> current;
    if (!TarnUtil::GetCurrentDirectory(current))
    {
        current.Assign(target.c_str());
    }
    TarnUtil::LogInfo(nullptr, "Working directory is: %s.", current.c_str());
}

int RegisterLauncherApplication(QlUtils::ApplicationRegistry& registry, const ApplicationRegistration& info)
{
    const std::string folder = ProgramFolderOf(info.programPath);
    // Identifier, folder and environment together form the key, so a copy in another folder gets
    // its own entry.
    QlUtils::ApplicationRegistryKey key;
    key.guid.Assign(info.applicationGuid.c_str());
    key.path.Assign(folder.c_str());
    key.environment.Assign(info.environment.c_str());

    int result = registry.Open(info.applicationGuid.c_str(), QlUtils::ApplicationRegistry::ModeWrite, 0);
    // Nothing has been changed at this point, and the caller gets the registry's own result code.
    if (result != QlUtils::ApplicationRegistry::OpenOk)
    {
        return result;
    }
    // The registry's update time is the moment it was opened; the entry is stamped with the same.
    const TarnUtil::CalendarTime now = registry.GetUpdateTime();
    QlUtils::ApplicationRegistryEntry* entry = registry.Find(key);
    // Install path and creation time are set only for a new entry; later starts leave them alone
    // and refresh the fields below.
    if (entry == nullptr)
    {
        entry = registry.FindOrAdd(key);
        entry->installInfo.path.Assign(folder.c_str());
        entry->createTime = now;
    }
    entry->name.Assign(info.name.c_str());
    entry->version.Assign(info.version.c_str());
    entry->buildTime.Assign(info.buildTime.c_str());
    entry->locale.Assign(info.locale.c_str());
    entry->updateTime = now;
    entry->updateAppGuid.Assign(info.applicationGuid.c_str());
    // The entry is edited in place through the pointer, so saving has to follow the last
    // assignment and come before Close.
    registry.Save();
    registry.Close();
    return result;
}
