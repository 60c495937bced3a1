#include "launcher/config/KestrixConfig.h"

#include "foundation/Clock.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/System.h"
#include "foundation/Text.h"
#include "launcher/identity/StartupSteps.h"
#include "launcher/identity/UserFolders.h"
#include "webui/SystemText.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using TarnUtil::LogInfo;
using TarnUtil::LogWarning;

#if !defined(KESTRIX_LIVE_LAUNCH_HOST) || !defined(KESTRIX_DEV_LAUNCH_HOST_PATTERN) ||                       \
    !defined(KESTRIX_LIVE_PATCH_HOST) || !defined(KESTRIX_DEV_PATCH_HOST) ||                                 \
    !defined(KESTRIX_LIVE_LOGGING_HOSTS) || !defined(KESTRIX_DEV_LOGGING_HOST) ||                            \
    !defined(KESTRIX_LIVE_CRASH_ADDRESS) || !defined(KESTRIX_DEV_CRASH_ADDRESS)
#error "The endpoint host names come from the build (launcher/CMakeLists.txt)."
#endif

const char* const KestrixConfig::kLiveLaunchSiteHost = KESTRIX_LIVE_LAUNCH_HOST;
const char* const KestrixConfig::kDevelopmentLaunchSiteHostPattern = KESTRIX_DEV_LAUNCH_HOST_PATTERN;
const char* const KestrixConfig::kLivePatchManifestHost = KESTRIX_LIVE_PATCH_HOST;
const char* const KestrixConfig::kDevelopmentPatchHost = KESTRIX_DEV_PATCH_HOST;
const char* const KestrixConfig::kLiveLoggingHosts = KESTRIX_LIVE_LOGGING_HOSTS;
const char* const KestrixConfig::kDevelopmentLoggingHost = KESTRIX_DEV_LOGGING_HOST;
const char* const KestrixConfig::kLiveCrashAddress = KESTRIX_LIVE_CRASH_ADDRESS;
const char* const KestrixConfig::kDevelopmentCrashAddress = KESTRIX_DEV_CRASH_ADDRESS;

namespace
{
constexpr const char* kChannel = KestrixConfig::kStartupChannel;
constexpr const char* kUpdateTriggerFile = "quillon.update.txt";
constexpr const char* kInstallTriggerFile = "quillon.install.txt";
constexpr const char* kNameFile = "Quillon.name";
// Only the first field of the name file is used; a larger file is not read further.
constexpr int kNameFileReadLimit = 4096;

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatText(const char* format, ...)
{
    TarnUtil::IString<char> text;
    va_list args;
    va_start(args, format);
    text.FormatV(format, args);
    va_end(args);
    return text.c_str();
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void LowerCase(TarnUtil::IString<char>& text)
{
    std::string lowered = text.c_str();
    for (char& c : lowered)
    {
        c = AsciiLower(c);
    }
    text = lowered.c_str();
}

bool ContainsNoCase(const std::string& lowered, const char* pattern)
{
    return lowered.find(pattern) != std::string::npos;
}

bool EndsWith(const std::string& text, const char* suffix)
{
    size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Whether text begins with prefix.
bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Ini files are read only when they are plain files (or links to one): a directory, a device or a pipe
// named on the command line is no ini file, and reading it could block or never end.
bool IsIniFile(const TarnUtil::IString<char>& path)
{
    struct stat status;
    return !path.IsEmpty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string UserDataFolder(bool lowIntegrity)
{
    TarnUtil::StringFixed<512> folder;
    const bool found = lowIntegrity ? QlUtils::System::GetUserDataFolderLowIntegrity(folder)
                                    : QlUtils::System::GetUserDataFolderNormalIntegrity(folder);
    return found ? std::string(folder.c_str()) : std::string();
}

// The first field of the name file (blank, tab, CR and LF delimit it), empty when there is none.
std::string ReadNameFileField(const char* path)
{
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode))
    {
        return std::string();
    }
    File file;
    if (!file.Open(path, FileModeRead, FileShareRead))
    {
        return std::string();
    }
    char buffer[kNameFileReadLimit + 1];
    int bytesRead = 0;
    if (!file.Read(buffer, kNameFileReadLimit, &bytesRead))
    {
        bytesRead = 0;
    }
    file.Close();
    buffer[bytesRead] = 0;
    TarnUtil::CollapseWhitespace(buffer);
    char field[1024];
    TarnUtil::ReadFieldAny(buffer, field, sizeof(field), " \t\r\n", true);
    return field;
}

// Consumes a trigger file: true when it was there. The file is deleted so that it acts once. A link is
// removed itself; its target's permissions are never touched.
bool ConsumeTriggerFile(const std::string& path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
    {
        return false;
    }
    bool link = S_ISLNK(status.st_mode);
    if (link && stat(path.c_str(), &status) != 0)
    {
        status.st_mode = 0;
    }
    if (!S_ISREG(status.st_mode))
    {
        LogWarning(kChannel, "LoadConfigValues - ignoring trigger entry that is not a file, path=%s.",
                   path.c_str());
        return false;
    }
    if (!link)
    {
        TarnUtil::SetFileAttributes(path.c_str(), false, false);
    }
    if (!TarnUtil::DeleteFile(path.c_str()))
    {
        LogWarning(kChannel, "LoadConfigValues - failed to delete trigger file, path=%s.", path.c_str());
    }
    return true;
}
} // namespace

// One key of the configuration: where it lives, its type, its default and the member that holds it.
struct KestrixConfig::KeyInfo
{
    enum class Default
    {
        Plain,
        Locale,
        UserAgent,
        LoggingAddress,
        CrashAddress,
        UpdaterFolder,
        PatcherDllFolder
    };

    const char* section;
    const char* key;
    KeyType type;
    const char* defaultText;
    TarnUtil::IString<char> KestrixConfig::*text;
    bool KestrixConfig::*flag;
    int KestrixConfig::*number;
    Default defaultKind;
    // Read by the launch URL alone, and only when it is built.
    bool launchUrlPart;
    // Read from the command line alone, before the files are chosen.
    bool commandLineOnly;

    static KeyInfo Text(const char* section, const char* key, const char* defaultText,
                        TarnUtil::IString<char> KestrixConfig::*member, Default kind = Default::Plain)
    {
        return {section, key, KeyType::Text, defaultText, member, nullptr, nullptr, kind, false, false};
    }
    static KeyInfo Switch(const char* section, const char* key, bool defaultValue,
                          bool KestrixConfig::*member)
    {
        const char* text = defaultValue ? "1" : "0";
        return {section, key, KeyType::Switch, text, nullptr, member, nullptr, Default::Plain, false, false};
    }
    static KeyInfo Number(const char* section, const char* key, const char* defaultText,
                          int KestrixConfig::*member, KeyType type = KeyType::Number)
    {
        return {section, key, type, defaultText, nullptr, nullptr, member, Default::Plain, false, false};
    }
    KeyInfo LaunchUrlPart() const
    {
        KeyInfo copy = *this;
        copy.launchUrlPart = true;
        return copy;
    }
    KeyInfo CommandLineOnly() const
    {
        KeyInfo copy = *this;
        copy.commandLineOnly = true;
        return copy;
    }
};

const KestrixConfig::KeyInfo* KestrixConfig::KeyTable(int& count)
{
    using D = KeyInfo::Default;
    using C = KestrixConfig;
    // In the order in which loading reads them.
    static const KeyInfo keys[] = {
        KeyInfo::Text("", "WorkingDirectory", "", &C::m_workingDirectory).CommandLineOnly(),
        KeyInfo::Switch("", "EnableDevMode", false, &C::m_enableDevMode),
        KeyInfo::Text("", "Inifile", "Quillon.ini", &C::m_iniFile).CommandLineOnly(),
        KeyInfo::Text("", "InternalInifile", "Quillon-internal.ini", &C::m_internalIniFile).CommandLineOnly(),
        KeyInfo::Text("", "UserInifile", "Quillon-user.ini", &C::m_userIniFile).CommandLineOnly(),

        KeyInfo::Text("Settings", "ResourceDirectory", "./Quillon.libs", &C::m_resourceDirectory),
        KeyInfo::Text("Settings", "UserOptionsFilename", "", &C::m_userOptionsFilename),
        KeyInfo::Switch("Settings", "EnableDiagnostics", true, &C::m_enableDiagnostics),
        KeyInfo::Number("Settings", "TargetFrameRate", "60", &C::m_targetFrameRate),
        KeyInfo::Text("Settings", "GameCode", "none", &C::m_gameCode),
        KeyInfo::Text("Settings", "AppIcon", "Quillon.ico", &C::m_appIcon),
        KeyInfo::Text("Settings", "AppName", "Quillon", &C::m_appName),
        KeyInfo::Text("Settings", "Cursor", "", &C::m_cursor),
        KeyInfo::Text("Settings", "Server", "live", &C::m_server),
        KeyInfo::Text("Settings", "Environment", "live", &C::m_environmentName),
        KeyInfo::Switch("Settings", "SetLoc", true, &C::m_setLoc),
        KeyInfo::Text("Settings", "Locale", "", &C::m_locale, D::Locale),
        KeyInfo::Text("Settings", "QueryString", "", &C::m_queryString).LaunchUrlPart(),
        KeyInfo::Text("Settings", "Game", "", &C::m_game).LaunchUrlPart(),
        KeyInfo::Text("Settings", "CampaignID", "", &C::m_campaignId).LaunchUrlPart(),
        KeyInfo::Text("Settings", "PromoID", "", &C::m_promoId).LaunchUrlPart(),
        KeyInfo::Text("Settings", "Options", "", &C::m_options).LaunchUrlPart(),
        KeyInfo::Text("Settings", "Region", "", &C::m_region).LaunchUrlPart(),
        KeyInfo::Text("Settings", "LaunchArgs", "", &C::m_launchArgs).LaunchUrlPart(),
        KeyInfo::Text("Settings", "LaunchPoint", "", &C::m_launchPoint).LaunchUrlPart(),
        KeyInfo::Switch("Settings", "autoplay", false, &C::m_autoplay).LaunchUrlPart(),

        KeyInfo::Switch("Display", "Maximized", false, &C::m_maximized),
        KeyInfo::Number("Display", "WindowWidth", "915", &C::m_windowWidth),
        KeyInfo::Number("Display", "WindowHeight", "618", &C::m_windowHeight),
        KeyInfo::Number("Display", "WindowPositionX", "0", &C::m_windowPositionX),
        KeyInfo::Number("Display", "WindowPositionY", "0", &C::m_windowPositionY),
        KeyInfo::Text("Display", "SplashScreenImageFilepath", "./Quillon.libs/TARNLogo.bmp",
                      &C::m_splashScreenImageFilepath),
        KeyInfo::Number("Display", "SplashScreenWidth", "800", &C::m_splashScreenWidth),
        KeyInfo::Number("Display", "SplashScreenHeight", "600", &C::m_splashScreenHeight),

        KeyInfo::Text("WebBrowser", "LoadingScreenUrl", "local:loading.html", &C::m_loadingScreenUrl),
        KeyInfo::Text("WebBrowser", "LaunchUrl", "", &C::m_launchUrl),
        KeyInfo::Text("WebBrowser", "CrashRecoveryUrl", "local:error-connection.html",
                      &C::m_crashRecoveryUrl),
        KeyInfo::Text("WebBrowser", "DiagnosticsUrl", "local:Diagnostics.html", &C::m_diagnosticsUrl),
        KeyInfo::Text("WebBrowser", "LocalSiteDirectory", "./Quillon.libs/Web", &C::m_localSiteDirectory),
        KeyInfo::Text("WebBrowser", "CookieAndCacheDirectory", "./Quillon.libs/Quillon.Cache",
                      &C::m_cookieAndCacheDirectory),
        KeyInfo::Text("WebBrowser", "BrowserBinaryDirectory", "./Quillon.libs", &C::m_browserBinaryDirectory),
        KeyInfo::Text("WebBrowser", "PluginDirectory", "", &C::m_pluginDirectory),
        KeyInfo::Text("WebBrowser", "LocalesFolderName", "", &C::m_localesFolderName),
        KeyInfo::Switch("WebBrowser", "EnableCookiesAndCache", true, &C::m_enableCookiesAndCache),
        KeyInfo::Number("WebBrowser", "CacheSizeBytes", "0", &C::m_cacheSizeBytes),
        KeyInfo::Switch("WebBrowser", "EnableDatabases", true, &C::m_enableDatabases),
        KeyInfo::Switch("WebBrowser", "EnableJavascript", true, &C::m_enableJavascript),
        KeyInfo::Switch("WebBrowser", "EnablePlugins", false, &C::m_enablePlugins),
        KeyInfo::Switch("WebBrowser", "EnableFileOutput", false, &C::m_enableFileOutput),
        KeyInfo::Text("WebBrowser", "ScrollbarCssFilename", "", &C::m_scrollbarCssFilename),
        KeyInfo::Text("WebBrowser", "CustomStatusPages", "", &C::m_customStatusPages),
        KeyInfo::Text("WebBrowser", "ClientSessionObjectName", "s", &C::m_clientSessionObjectName),
        KeyInfo::Text("WebBrowser", "ClientSessionMemberName", "visitorID", &C::m_clientSessionMemberName),
        KeyInfo::Text("WebBrowser", "UserAgentOverride", "", &C::m_userAgentOverride, D::UserAgent),

        KeyInfo::Text("Logging", "Address", "", &C::m_loggingAddress, D::LoggingAddress),
        KeyInfo::Text("Logging", "LocalDirectory", "./Quillon.libs/Logs", &C::m_localDirectory),
        KeyInfo::Number("Logging", "LocalLogLevel", "4", &C::m_localLogLevel, KeyType::LogLevel),
        KeyInfo::Number("Logging", "LogLevel", "3", &C::m_logLevel, KeyType::LogLevel),
        KeyInfo::Switch("Logging", "DeleteLogsDirectoryOnStartup", true, &C::m_deleteLogsDirectoryOnStartup),
        KeyInfo::Text("Logging", "FailureDirectory", "c:/FailureLogs/#y/#m-#d", &C::m_failureDirectory),
        KeyInfo::Switch("Logging", "EnableDataCompression", true, &C::m_enableDataCompression),

        KeyInfo::Text("CrashReporter", "Address", "", &C::m_crashReporterAddress, D::CrashAddress),
        KeyInfo::Text("CrashReporter", "Filepath", "./Quillon.libs/zel_crashreport_uploader.exe",
                      &C::m_crashReporterFilepath),
        KeyInfo::Switch("CrashReporter", "EnableLocalDump", false, &C::m_enableLocalDump),

        KeyInfo::Number("InfiniteLoopMonitor", "TimeoutSeconds", "3600", &C::m_loopMonitorTimeoutSeconds),
        KeyInfo::Switch("InfiniteLoopMonitor", "Enable", true, &C::m_loopMonitorEnable),

        KeyInfo::Switch("Profiler", "Enable", false, &C::m_profilerEnable),
        KeyInfo::Number("Profiler", "LogSeconds", "10", &C::m_profilerLogSeconds),

        KeyInfo::Switch("Updates", "Enable", true, &C::m_updatesEnable),
        KeyInfo::Switch("Updates", "ForceUpdate", false, &C::m_forceUpdate),
        KeyInfo::Switch("Updates", "PatchSelf", true, &C::m_patchSelf),
        KeyInfo::Text("Updates", "DigestUrl", "", &C::m_digestUrl),
        KeyInfo::Text("Updates", "VersionUrl", "", &C::m_versionUrl),
        KeyInfo::Switch("Updates", "EnableUpdaterUpdates", true, &C::m_enableUpdaterUpdates),
        KeyInfo::Text("Updates", "UpdaterDigestUrl", "", &C::m_updaterDigestUrl),
        KeyInfo::Text("Updates", "UpdaterFolder", "", &C::m_updaterFolder, D::UpdaterFolder),
        KeyInfo::Text("Updates", "UpdaterCommandlineOverride", "", &C::m_updaterCommandlineOverride),
        KeyInfo::Switch("Updates", "EnablePatcherUpdates", true, &C::m_enablePatcherUpdates),
        KeyInfo::Text("Updates", "PatcherDigestUrl", "", &C::m_patcherDigestUrl),
        KeyInfo::Text("Updates", "PatcherVersionUrl", "", &C::m_patcherVersionUrl),
        KeyInfo::Text("Updates", "PatcherDllFolder", "", &C::m_patcherDllFolder, D::PatcherDllFolder),
        KeyInfo::Text("Updates", "PatcherDllFilename", "npvarlo.dll", &C::m_patcherDllFilename),

        KeyInfo::Text("Legacy", "LegacyPatcherJavascriptObjectName", "",
                      &C::m_legacyPatcherJavascriptObjectName),
    };
    count = static_cast<int>(sizeof(keys) / sizeof(keys[0]));
    return keys;
}

const KestrixConfig::KeyInfo* KestrixConfig::FindKeyInfo(const char* section, const char* key)
{
    int count = 0;
    const KeyInfo* keys = KeyTable(count);
    for (int i = 0; i < count; ++i)
    {
        if (TarnUtil::CompareNoCase(keys[i].section, section) == 0 &&
            TarnUtil::CompareNoCase(keys[i].key, key) == 0)
        {
            return &keys[i];
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Construction and the system environment

KestrixConfig::Environment KestrixConfig::SystemEnvironment()
{
    Environment environment;
    environment.programPath = [] { return GetProgramFilePath(); };
    environment.userDataFolder = [] { return UserDataFolder(false); };
    environment.userDataFolderLowIntegrity = [] { return UserDataFolder(true); };
    environment.defaultLocaleName = []
    {
        std::string name;
        GetDefaultLocaleName(name);
        return name;
    };
    environment.osVersion = []
    {
        TarnUtil::IString<char> version;
        TarnUtil::GetOsVersion(version);
        return std::string(version.c_str());
    };
    environment.milliseconds = [] { return TarnUtil::GetTimeMilliseconds(); };
    return environment;
}

KestrixConfig::KestrixConfig() : KestrixConfig(SystemEnvironment()) {}

KestrixConfig::KestrixConfig(Environment environment) : m_environment(std::move(environment)) {}

KestrixConfig::~KestrixConfig()
{
    // The files point at each other without owning; unlink them before they go.
    m_mainIni.SetOverride(nullptr, false);
    m_userIni.SetOverride(nullptr, false);
}

// ---------------------------------------------------------------------------------------------------------
// Loading

void KestrixConfig::LoadConfiguration(const char* commandLine)
{
    m_commandLine = commandLine ? commandLine : "";
    m_commandLineIni.ParseCommandLine(m_commandLine.c_str());

    // Read from the command line alone: the files are not chosen yet.
    TarnUtil::IString<char> value;
    m_commandLineIni.GetValue("", "WorkingDirectory", "", value);
    m_workingDirectory = value;
    m_enableDevMode = m_commandLineIni.GetBool("", "EnableDevMode", false);

    ApplyWorkingDirectory();
    FillLegacyKeys();
    SelectIniFiles();
}

void KestrixConfig::ApplyWorkingDirectory()
{
    if (!m_workingDirectory.IsEmpty())
    {
        if (TarnUtil::SetCurrentDirectory(m_workingDirectory.c_str()))
        {
            // Kept as a full path, so that a later change of directory finds the same folder.
            TarnUtil::IString<char> current;
            if (TarnUtil::GetCurrentDirectory(current))
            {
                m_workingDirectory = current;
            }
            return;
        }
        // Not to be read from wherever the process happened to start: fall back to the program's folder.
        LogWarning(kChannel, "LoadConfiguration - failed to set the working directory, path=%s.",
                   m_workingDirectory.c_str());
    }
    else if (m_enableDevMode)
    {
        return;
    }
    std::string programPath = m_environment.programPath ? m_environment.programPath() : std::string();
    size_t slash = programPath.rfind('/');
    if (slash == std::string::npos)
    {
        LogWarning(kChannel, "LoadConfiguration - the program's folder is not known, path=%s.",
                   programPath.c_str());
        return;
    }
    std::string folder = slash == 0 ? std::string("/") : programPath.substr(0, slash);
    if (!TarnUtil::SetCurrentDirectory(folder.c_str()))
    {
        LogWarning(kChannel, "LoadConfiguration - failed to set the working directory, path=%s.",
                   folder.c_str());
    }
}

void KestrixConfig::FillLegacyKeys()
{
    static const char* const legacy[][3] = {
        {"width", "Display", "WindowWidth"},
        {"height", "Display", "WindowHeight"},
        {"url", "WebBrowser", "LaunchUrl"},
        {"updateURL", "Updates", "PatcherVersionUrl"},
        {"digestURL", "Updates", "DigestUrl"},
        {"BrowserCacheDirectory", "WebBrowser", "CookieAndCacheDirectory"},
        {"id", "Settings", "GameCode"},
        {"QueryString", "Settings", "QueryString"},
        {"Game", "Settings", "Game"},
        {"CampaignID", "Settings", "CampaignID"},
        {"PromoID", "Settings", "PromoID"},
        {"Options", "Settings", "Options"},
        {"Region", "Settings", "Region"},
        {"LaunchArgs", "Settings", "LaunchArgs"},
        {"LaunchPoint", "Settings", "LaunchPoint"},
    };
    m_legacyKeys.RemoveAll();
    for (const auto& entry : legacy)
    {
        m_legacyKeys.Add(TarnUtil::IString<char>(entry[0]), entry[1], entry[2]);
    }
}

void KestrixConfig::SelectIniFiles()
{
    TarnUtil::IString<char> value;
    m_commandLineIni.GetValue("", "Inifile", "Quillon.ini", value);
    m_iniFile = value;
    m_commandLineIni.GetValue("", "InternalInifile", "Quillon-internal.ini", value);
    m_internalIniFile = value;
    m_commandLineIni.GetValue("", "UserInifile", "Quillon-user.ini", value);
    m_userIniFile = value;
    LogInfo(kChannel, "IniFilepath=%s", m_iniFile.c_str());
    LogInfo(kChannel, "InternalIniFilepath=%s", m_internalIniFile.c_str());
    LogInfo(kChannel, "UserIniFilepath=%s", m_userIniFile.c_str());

    // Kept as full paths: the working directory may change before the user file is written.
    auto fullPath = [](const TarnUtil::IString<char>& name)
    {
        TarnUtil::IString<char> full;
        return TarnUtil::GetFullPath(name.c_str(), full) ? full : name;
    };

    bool internal = IsIniFile(m_internalIniFile);
    if (internal)
    {
        LogInfo(kChannel, "Internal ini file exists, this will override standard ini.");
        m_mainIniPath = fullPath(m_internalIniFile);
    }
    else
    {
        m_mainIniPath = fullPath(m_iniFile);
    }
    m_userIniPath = fullPath(m_userIniFile);
    if (IsIniFile(m_mainIniPath))
    {
        m_mainIni.Load(m_mainIniPath.c_str());
    }

    m_userIniLoaded = false;
    if (!internal && IsIniFile(m_userIniPath))
    {
        LogInfo(kChannel, "User ini file exists, this will take precedence.");
        m_userIniLoaded = m_userIni.Load(m_userIniPath.c_str());
        m_userIni.SetOverride(&m_commandLineIni, false);
        m_mainIni.SetOverride(&m_userIni, false);
    }
    else
    {
        m_mainIni.SetOverride(&m_commandLineIni, false);
    }

    LoadLegacyIniValues(m_commandLine.c_str());
    LoadConfigValues();
    DumpConfigValues();
    m_loaded = true;
}

void KestrixConfig::LoadLegacyIniValues(const char* commandLine)
{
    TarnUtil::IniFile file;
    if (IsIniFile(m_mainIniPath))
    {
        file.Load(m_mainIniPath.c_str());
    }
    TarnUtil::IniFile* overrides = new TarnUtil::IniFile();
    overrides->ParseCommandLine(commandLine ? commandLine : "");
    file.SetOverride(overrides, true);

    for (auto* node = m_legacyKeys.GetFirst(); node; node = node->next)
    {
        const char* name = node->key.c_str();
        TarnUtil::IString<char> value;
        if (file.HasKey("Settings", name))
        {
            file.GetValue("Settings", name, "", value);
        }
        else if (file.HasKey("", name))
        {
            file.GetValue("", name, "", value);
        }
        if (value.IsEmpty())
        {
            continue;
        }
        LogInfo(
            kChannel,
            "LoadLegacyIniValues - Setting legacy ini entry, legacyEntry=%s, section=%s, key=%s, value=%s.",
            name, node->value.section.c_str(), node->value.key.c_str(),
            IsSecretName(node->value.key.c_str()) ? kHiddenValue : HideSecrets(value.c_str()).c_str());
        m_mainIni.SetValue(node->value.section.c_str(), node->value.key.c_str(), value.c_str());
    }
}

std::string KestrixConfig::ReadText(const char* section, const char* key, const char* defaultValue)
{
    TarnUtil::IString<char> value;
    m_mainIni.GetValue(section, key, defaultValue, value);
    return value.c_str();
}

bool KestrixConfig::ReadSwitch(const char* section, const char* key, bool defaultValue)
{
    return m_mainIni.GetBool(section, key, defaultValue);
}

int KestrixConfig::ReadNumber(const char* section, const char* key, int defaultValue)
{
    return m_mainIni.GetInt(section, key, defaultValue);
}

std::string KestrixConfig::DefaultFor(const KeyInfo& info) const
{
    switch (info.defaultKind)
    {
    case KeyInfo::Default::Plain:
        break;
    case KeyInfo::Default::Locale:
        return m_environment.defaultLocaleName ? m_environment.defaultLocaleName() : std::string("en_US");
    case KeyInfo::Default::UserAgent:
        return FormatText("Mozilla/5.0 (Windows; U; Windows NT %s; %s) AppleWebKit/533.3 (KHTML, like Gecko) "
                          "Chrome/15.0.874.106 Safari/533.3",
                          m_environment.osVersion ? m_environment.osVersion().c_str() : "0.0",
                          m_locale.c_str());
    case KeyInfo::Default::LoggingAddress:
        return LoggingAddressFor(m_live);
    case KeyInfo::Default::CrashAddress:
        return m_live ? kLiveCrashAddress : kDevelopmentCrashAddress;
    case KeyInfo::Default::UpdaterFolder:
    {
        // Without a user data folder there is no default: the updater interface then refuses requests
        // rather than naming a folder at the file-system root.
        std::string folder = m_environment.userDataFolder ? m_environment.userDataFolder() : std::string();
        return folder.empty() ? folder : folder + "/ApplicationUpdater";
    }
    case KeyInfo::Default::PatcherDllFolder:
    {
        std::string folder = m_environment.userDataFolderLowIntegrity
                                 ? m_environment.userDataFolderLowIntegrity()
                                 : std::string();
        return folder.empty() ? std::string(".") : folder;
    }
    }
    return info.defaultText;
}

void KestrixConfig::ReadKey(const KeyInfo& info)
{
    switch (info.type)
    {
    case KeyType::Text:
        this->*info.text = ReadText(info.section, info.key, DefaultFor(info).c_str()).c_str();
        break;
    case KeyType::Switch:
        this->*info.flag = ReadSwitch(info.section, info.key, info.defaultText[0] == '1');
        break;
    case KeyType::Number:
    case KeyType::LogLevel:
        this->*info.number = ReadNumber(info.section, info.key, std::atoi(info.defaultText));
        break;
    }
}

void KestrixConfig::LoadConfigValues()
{
    int count = 0;
    const KeyInfo* keys = KeyTable(count);
    for (int i = 0; i < count; ++i)
    {
        const KeyInfo& info = keys[i];
        if (info.commandLineOnly || info.launchUrlPart)
        {
            continue;
        }
        ReadKey(info);
        if (info.text == &KestrixConfig::m_environmentName)
        {
            // Server, Environment and GameCode have all been read by now.
            LowerCase(m_server);
            LowerCase(m_environmentName);
            LowerCase(m_gameCode);
            if (m_server.IsEmpty())
            {
                m_server = "live";
            }
            m_live = std::strcmp(m_server.c_str(), "live") == 0;
        }
    }

    if (m_launchUrl.IsEmpty())
    {
        LogInfo(kChannel, "LoadConfigValues - launchUrl is empty, will create.");
        BuildLaunchUrl();
    }
    ApplyTriggerFiles();
    BuildUpdateUrls();

    TarnUtil::IString<char> full;
    if (!m_patcherDllFolder.IsEmpty() && TarnUtil::GetFullPath(m_patcherDllFolder.c_str(), full))
    {
        m_patcherDllFolder = full;
    }
    LogInfo(kChannel, "PatcherFolder=%s", m_patcherDllFolder.c_str());
    LogInfo(kChannel, "PatcherFilename=%s", m_patcherDllFilename.c_str());
}

std::string KestrixConfig::LoggingAddressFor(bool live)
{
    std::string address;
    std::string hosts = live ? kLiveLoggingHosts : kDevelopmentLoggingHost;
    size_t start = 0;
    while (start <= hosts.size())
    {
        size_t end = std::min(hosts.find(',', start), hosts.size());
        std::string host = hosts.substr(start, end - start);
        if (!host.empty())
        {
            for (const char* port :
                 live ? std::vector<const char*>{":20060", ":20061"} : std::vector<const char*>{":20060"})
            {
                address += (address.empty() ? "" : ";") + host + port;
            }
        }
        start = end + 1;
    }
    return address;
}

std::string KestrixConfig::LaunchSiteHost() const
{
    if (m_live)
    {
        return kLiveLaunchSiteHost;
    }
    // The pattern is a build setting, not a format: every "%s" is replaced by the server as text.
    std::string host = kDevelopmentLaunchSiteHostPattern;
    const std::string server = EncodeUrlComponent(m_server.c_str());
    for (size_t at = host.find("%s"); at != std::string::npos; at = host.find("%s", at + server.size()))
    {
        host.replace(at, 2, server);
    }
    return host;
}

void KestrixConfig::BuildLaunchUrl()
{
    std::string url = "https://" + LaunchSiteHost() + "/";
    if (!m_gameCode.IsEmpty())
    {
        std::string code = m_gameCode.c_str();
        std::string name = ReadNameFileField(kNameFile);
        if (!name.empty())
        {
            code += "." + name;
        }
        url += FormatText(
            "%s/%s/?t=%d", EncodeUrlComponent(code.c_str()).c_str(),
            EncodeUrlComponent(m_environmentName.c_str()).c_str(),
            static_cast<int>((m_environment.milliseconds ? m_environment.milliseconds() : 0) / 100000));

        int count = 0;
        const KeyInfo* keys = KeyTable(count);
        for (int i = 0; i < count; ++i)
        {
            if (keys[i].launchUrlPart)
            {
                ReadKey(keys[i]);
            }
        }
        constexpr const char* kExtraArgs = "extraArgs=";
        if (m_launchArgs.IsEmpty() && StartsWith(m_queryString.c_str(), kExtraArgs))
        {
            m_launchArgs = ("-" + std::string(m_queryString.c_str() + std::strlen(kExtraArgs))).c_str();
        }
        if (m_region.IsEmpty() && !m_game.IsEmpty())
        {
            const char* dot = std::strchr(m_game.c_str(), '.');
            if (dot && dot != m_game.c_str())
            {
                m_region = dot + 1;
            }
        }
        // Every value is encoded, so that no setting can add parameters or end the query ('=' of the
        // launch arguments becomes %3D, as the site expects).
        auto append = [&url](const char* name, const TarnUtil::IString<char>& value)
        {
            if (!value.IsEmpty())
            {
                url += FormatText("&%s=%s", name, EncodeUrlComponent(value.c_str()).c_str());
            }
        };
        append("campaignID", m_campaignId);
        append("promoID", m_promoId);
        append("options", m_options);
        append("region", m_region);
        if (m_autoplay)
        {
            url += "&autoplay=1";
        }
        append("launch_args", m_launchArgs);
        append("launchPoint", m_launchPoint);
        m_launchUrl = url.c_str();
        LogInfo(kChannel, "LoadConfigValues - Created browser url=%s.", HideSecrets(url.c_str()).c_str());
        return;
    }
    m_launchUrl = url.c_str();
}

void KestrixConfig::ApplyTriggerFiles()
{
    TarnUtil::IString<char> current;
    std::string folder = TarnUtil::GetCurrentDirectory(current) ? current.c_str() : ".";
    if (ConsumeTriggerFile(FormatText("%s/%s", folder.c_str(), kUpdateTriggerFile)))
    {
        LogInfo(kChannel, "Detected forced update file.");
        m_forceUpdate = true;
    }
    if (ConsumeTriggerFile(FormatText("%s/%s", folder.c_str(), kInstallTriggerFile)))
    {
        LogInfo(kChannel, "Detected self patch file.");
        m_patchSelf = true;
    }
}

void KestrixConfig::BuildUpdateUrls()
{
    std::string server = EncodeUrlComponent(m_server.c_str());
    std::string gameCode = EncodeUrlComponent(m_gameCode.c_str());
    std::string environment = EncodeUrlComponent(m_environmentName.c_str());
    std::string site = LaunchSiteHost();

    if (m_digestUrl.IsEmpty())
    {
        LogInfo(kChannel, "LoadConfigValues - SelfDigestUrl is empty, will create.");
        m_digestUrl =
            (m_live ? FormatText("http://%s/patch/sha/manifest/ql4/live/kestrix/%s/%s.sha.%s",
                                 kLivePatchManifestHost, gameCode.c_str(), environment.c_str(), "tarn")
                    : FormatText("http://%s/patch/ql4/%s/kestrix/%s/%s.%s", kDevelopmentPatchHost,
                                 server.c_str(), gameCode.c_str(), environment.c_str(), "tarn"))
                .c_str();
    }
    LogInfo(kChannel, "SelfDigestUrl=%s", HideSecrets(m_digestUrl.c_str()).c_str());

    if (m_versionUrl.IsEmpty())
    {
        LogInfo(kChannel, "LoadConfigValues - quillonVersionUrl is empty, will create.");
        m_versionUrl = ("http://" + site + "/static/ql/QuillonShellVersion.txt").c_str();
    }
    LogInfo(kChannel, "SelfVersionUrl=%s", HideSecrets(m_versionUrl.c_str()).c_str());

    if (m_updaterDigestUrl.IsEmpty())
    {
        LogInfo(kChannel, "LoadConfigValues - UpdaterDigestUrl is empty, will create.");
        m_updaterDigestUrl =
            (m_live ? FormatText("http://%s/patch/sha/manifest/ql4/live/applicationupdater.sha.tarn",
                                 kLivePatchManifestHost)
                    : FormatText("http://%s/patch/ql4/%s/applicationupdater/applicationupdater.tarn",
                                 kDevelopmentPatchHost, server.c_str()))
                .c_str();
    }
    LogInfo(kChannel, "UpdaterDigestUrl=%s", HideSecrets(m_updaterDigestUrl.c_str()).c_str());

    if (m_patcherDigestUrl.IsEmpty())
    {
        LogInfo(kChannel, "LoadConfigValues - patcherDownloadUrl is empty, will create.");
        m_patcherDigestUrl = ("http://" + site + "/static/plugin/npvarlo.dll.zs").c_str();
    }
    LogInfo(kChannel, "PatcherDigestUrl=%s", HideSecrets(m_patcherDigestUrl.c_str()).c_str());

    if (m_patcherVersionUrl.IsEmpty())
    {
        LogInfo(kChannel, "LoadConfigValues - patcherVersionUrl is empty, will create.");
        m_patcherVersionUrl = ("http://" + site + "/static/plugin/VarloVersion.txt").c_str();
    }
    LogInfo(kChannel, "PatcherVersionUrl=%s", HideSecrets(m_patcherVersionUrl.c_str()).c_str());
}

// ---------------------------------------------------------------------------------------------------------
// Dumps, lookups and the window position

std::string KestrixConfig::DumpText(const TarnUtil::IniFile& file)
{
    std::string text;
    for (auto* section = file.GetSections().GetFirst(); section; section = section->next)
    {
        if (!section->value.keys.GetFirst())
        {
            continue;
        }
        if (!section->value.name.IsEmpty())
        {
            text += FormatText("[%s]\n", section->value.name.c_str());
        }
        for (auto* key = section->value.keys.GetFirst(); key; key = key->next)
        {
            const char* name = key->value.name.c_str();
            std::string value = IsSecretName(name) ? kHiddenValue : HideSecrets(key->value.value.c_str());
            text += FormatText("%s=%s\n", name, value.c_str());
        }
        text += "\n";
    }
    return text;
}

void KestrixConfig::DumpConfigValues()
{
    LogInfo(kChannel, "Config Values:");
    LogInfo(kChannel, "commandLine=%s", HideCommandLineSecrets(m_commandLine.c_str()).c_str());
    LogInfo(kChannel, "Settings %s", DumpText(m_mainIni).c_str());
    LogInfo(kChannel, "Override Settings %s", DumpText(m_commandLineIni).c_str());
}

std::string KestrixConfig::GetText(const char* section, const char* key) const
{
    const KeyInfo* info = FindKeyInfo(section ? section : "", key ? key : "");
    if (!info)
    {
        TarnUtil::IString<char> value;
        const_cast<TarnUtil::IniFile&>(m_mainIni).GetValue(section ? section : "", key ? key : "", "", value);
        return value.c_str();
    }
    switch (info->type)
    {
    case KeyType::Text:
        return (this->*info->text).c_str();
    case KeyType::Switch:
        return this->*info->flag ? "1" : "0";
    case KeyType::Number:
    case KeyType::LogLevel:
        return std::to_string(this->*info->number);
    }
    return std::string();
}

int KestrixConfig::GetNumber(const char* section, const char* key) const
{
    const KeyInfo* info = FindKeyInfo(section ? section : "", key ? key : "");
    if (info && (info->type == KeyType::Number || info->type == KeyType::LogLevel))
    {
        return this->*info->number;
    }
    return TarnUtil::StringToInt(GetText(section, key).c_str(), nullptr);
}

bool KestrixConfig::GetSwitch(const char* section, const char* key) const
{
    const KeyInfo* info = FindKeyInfo(section ? section : "", key ? key : "");
    if (info && info->type == KeyType::Switch)
    {
        return this->*info->flag;
    }
    std::string value = GetText(section, key);
    return !value.empty() && (value[0] == '1' || value[0] == 'T' || value[0] == 't');
}

bool KestrixConfig::SetSwitch(const char* section, const char* key, bool value)
{
    const KeyInfo* info = FindKeyInfo(section ? section : "", key ? key : "");
    if (!info || info->type != KeyType::Switch)
    {
        return false;
    }
    this->*info->flag = value;
    return true;
}

std::string KestrixConfig::GetCommandLineForm() const
{
    std::string out;
    std::vector<std::string> written;
    for (const TarnUtil::IniFile* file : {&m_mainIni, &m_userIni, &m_commandLineIni})
    {
        for (auto* section = file->GetSections().GetFirst(); section; section = section->next)
        {
            for (auto* key = section->value.keys.GetFirst(); key; key = key->next)
            {
                const char* sectionName = section->value.name.c_str();
                const char* name = key->value.name.c_str();
                std::string id = std::string(sectionName) + ':' + name;
                for (char& c : id)
                {
                    c = AsciiLower(c);
                }
                if (std::find(written.begin(), written.end(), id) != written.end())
                {
                    continue;
                }
                written.push_back(id);
                TarnUtil::IString<char> value;
                const_cast<TarnUtil::IniFile&>(m_mainIni).GetValue(sectionName, name, "", value);
                std::string shown = IsSecretName(name) ? kHiddenValue : HideSecrets(value.c_str());
                out += *sectionName ? FormatText("%s:%s=\"%s\" ", sectionName, name, shown.c_str())
                                    : FormatText("%s=\"%s\" ", name, shown.c_str());
            }
        }
    }
    return out;
}

bool KestrixConfig::SaveWindowPosition(int x, int y)
{
    m_userIni.SetInt("Display", "WindowPositionX", x);
    m_userIni.SetInt("Display", "WindowPositionY", y);
    if (m_userIniPath.IsEmpty())
    {
        LogWarning(kChannel, "SaveWindowPosition - no user ini file.");
        return false;
    }
    // What the file holds now is kept, whether it was read at start or not (it is not while an internal
    // file exists) and whatever changed it meanwhile.
    TarnUtil::IniFile file;
    bool exists = TarnUtil::FileExists(m_userIniPath.c_str());
    if (exists && (!IsIniFile(m_userIniPath) || !file.Load(m_userIniPath.c_str())))
    {
        LogWarning(kChannel, "SaveWindowPosition - user ini file cannot be read, not written, path=%s.",
                   m_userIniPath.c_str());
        return false;
    }
    file.SetInt("Display", "WindowPositionX", x);
    file.SetInt("Display", "WindowPositionY", y);
    return file.Save(m_userIniPath.c_str(), true);
}

// ---------------------------------------------------------------------------------------------------------
// Text helpers

std::string KestrixConfig::EncodeUrlComponent(const char* text)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p)
    {
        unsigned char c = *p;
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved)
        {
            out += static_cast<char>(c);
        }
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool KestrixConfig::IsSecretName(const char* name)
{
    std::string lowered = name ? name : "";
    for (char& c : lowered)
    {
        c = AsciiLower(c);
    }
    static const char* const words[] = {"password",   "passwd", "pwd",     "secret",     "token",
                                        "credential", "apikey", "api_key", "privatekey", "private_key"};
    for (const char* word : words)
    {
        if (ContainsNoCase(lowered, word))
        {
            return true;
        }
    }
    // LicenseKey, SigningKey, key: any name that ends with "key".
    return EndsWith(lowered, "key");
}

std::string KestrixConfig::HideSecrets(const char* text)
{
    std::string out = text ? text : "";

    // The password of a URL's user part: scheme://user:password@host.
    for (size_t scheme = out.find("://"); scheme != std::string::npos; scheme = out.find("://", scheme + 3))
    {
        size_t start = scheme + 3;
        size_t end = out.find_first_of("/?#", start);
        if (end == std::string::npos)
        {
            end = out.size();
        }
        size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at < start)
        {
            continue;
        }
        size_t colon = out.find(':', start);
        if (colon != std::string::npos && colon < at)
        {
            out.replace(colon + 1, at - colon - 1, kHiddenValue);
        }
    }

    // name=value pairs whose name is a secret, at the start of the text or after '?', '&' or ';'.
    size_t position = 0;
    while (position < out.size())
    {
        size_t nameEnd = out.find_first_of("=?&;#", position);
        if (nameEnd != std::string::npos && out[nameEnd] == '=')
        {
            size_t valueEnd = out.find_first_of("&;#", nameEnd + 1);
            if (valueEnd == std::string::npos)
            {
                valueEnd = out.size();
            }
            std::string name = out.substr(position, nameEnd - position);
            size_t valueStart = nameEnd + 1;
            if (IsSecretName(name.c_str()) && valueEnd > valueStart)
            {
                out.replace(valueStart, valueEnd - valueStart, kHiddenValue);
                valueEnd = valueStart + std::strlen(kHiddenValue);
            }
            nameEnd = valueEnd;
        }
        if (nameEnd == std::string::npos || nameEnd >= out.size())
        {
            break;
        }
        position = nameEnd + 1;
    }
    return out;
}

std::string KestrixConfig::HideCommandLineSecrets(const char* commandLine)
{
    // Walks the items as the command-line parser does, so that each value found is the one stored.
    const char* p = commandLine ? commandLine : "";
    std::string out;
    char name[1024];
    while (*p)
    {
        int nameLength = TarnUtil::ReadField(p, name, sizeof(name), '=', true);
        TarnUtil::IString<char> value;
        int valueLength = TarnUtil::ReadFieldString(p + nameLength, value, ' ', true);
        if (nameLength + valueLength <= 0)
        {
            out += p;
            break;
        }
        out.append(p, static_cast<size_t>(nameLength));
        const char* colon = std::strchr(name, ':');
        if (IsSecretName(colon ? colon + 1 : name) && !value.IsEmpty())
        {
            out += kHiddenValue;
            const char last = p[nameLength + valueLength - 1];
            if (valueLength > 0 && (last == ' ' || last == '\t' || last == '\r' || last == '\n'))
            {
                out += last;
            }
        }
        else
        {
            // The separator after the value stays outside the text that is looked at.
            std::string raw(p + nameLength, static_cast<size_t>(valueLength));
            size_t end = raw.find_last_not_of(" \t\r\n");
            std::string separator = end == std::string::npos ? raw : raw.substr(end + 1);
            raw.resize(raw.size() - separator.size());
            out += HideSecrets(raw.c_str()) + separator;
        }
        p += nameLength + valueLength;
    }
    return out;
}
