#pragma once

#include "launcher/identity/ApplicationRegistry.h"

#include <string>

// The full path of the running program file, with '/' separators; empty when it cannot be read.
std::string GetProgramFilePath();

// The program's folder: its path up to the last '/' ("/" for a program in the root folder, empty for a
// path without '/').
std::string ProgramFolderOf(const std::string& programPath);

// The final choice of the working directory at start-up: the requested folder when one is given, the
// current directory in development mode, else the program's folder. Logs the folder it ends in; a folder
// that cannot be entered is logged as a WARNING and the current directory stays.
void SetLauncherWorkingDirectory(const std::string& programPath, const std::string& workingDirectory,
                                 bool devMode);

// What the launcher records about itself in the application registry.
struct ApplicationRegistration
{
    std::string applicationGuid;
    std::string programPath;
    std::string environment;
    std::string name;
    std::string version;
    std::string buildTime;
    std::string locale;
};

// Records the launcher in the registry: opens it for writing without waiting, finds its entry by GUID,
// program folder and environment (adding one with its install path and creation time when there is
// none), refreshes name, version, build time, locale, update time and updating application, saves and
// closes. Returns the registry's Open result (ApplicationRegistry::OpenOk when the entry was written or
// the save failed, which the registry logs).
int RegisterLauncherApplication(QlUtils::ApplicationRegistry& registry, const ApplicationRegistration& info);
