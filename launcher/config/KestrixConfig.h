#pragma once

#include "foundation/HashListMap.h"
#include "foundation/IniFile.h"
#include "foundation/String.h"
#include "launcher/interfaces/ClientComponents.h"

#include <cstdint>
#include <functional>
#include <string>

// The launcher's configuration: the command line, the main (or internal) ini file and the user ini file,
// merged so that the command line wins over the user file and the user file over the main file, with the
// legacy key names mapped onto the current keys. Every key is read once, with its type and built-in
// default, into a typed member; lookups by section and key answer from those members.
//
// Loading changes the working directory (WorkingDirectory, or the program's folder). Used on the main
// thread only.
class KestrixConfig : public ConfigInterface
{
public:
    struct IniKeyEntry
    {
        IniKeyEntry(const char* sectionName, const char* keyName) : section(sectionName), key(keyName) {}

        TarnUtil::IString<char> section;
        TarnUtil::IString<char> key;
    };

    // What loading asks of the system; tests replace each part.
    struct Environment
    {
        // Full path of the program file, '/' separators.
        std::function<std::string()> programPath;
        // The user's normal and low-integrity data folders (ending with the company folder name).
        std::function<std::string()> userDataFolder;
        std::function<std::string()> userDataFolderLowIntegrity;
        // Locale name for the user's interface language ("en_US").
        std::function<std::string()> defaultLocaleName;
        // Operating-system version as "major.minor".
        std::function<std::string()> osVersion;
        // The millisecond clock.
        std::function<int64_t()> milliseconds;
    };

    enum class KeyType
    {
        Text,
        Switch,
        Number,
        LogLevel
    };

    // Host names of the live and development endpoints, fixed when the program is built (the KESTRIX_*_HOST
    // build settings); the ini keys override the URLs and addresses built from them.
    static const char* const kLiveLaunchSiteHost;
    // "%s" stands for [Settings] Server.
    static const char* const kDevelopmentLaunchSiteHostPattern;
    static const char* const kLivePatchManifestHost;
    static const char* const kDevelopmentPatchHost;
    // Comma-separated host names; each live server listens on ports 20060 and 20061, the development one on
    // port 20060.
    static const char* const kLiveLoggingHosts;
    static const char* const kDevelopmentLoggingHost;
    static const char* const kLiveCrashAddress;
    static const char* const kDevelopmentCrashAddress;

    // [Logging] Address built from the logging hosts: "host:port" entries separated by ';'.
    static std::string LoggingAddressFor(bool live);

    static constexpr const char* kStartupChannel = "#KestrixStartup.log";
    // Written in the dumps in place of a secret value.
    static constexpr const char* kHiddenValue = "********";

    // The environment of the running program.
    static Environment SystemEnvironment();

    KestrixConfig();
    explicit KestrixConfig(Environment environment);
    ~KestrixConfig() override;
    KestrixConfig(const KestrixConfig&) = delete;
    KestrixConfig& operator=(const KestrixConfig&) = delete;

    // ConfigInterface.
    void LoadConfiguration(const char* commandLine) override;
    void DumpConfigValues() override;
    // The typed value of a known key as text (a switch as "1" or "0", a number in decimal); any other key
    // is looked up in the merged files, empty when none holds it.
    std::string GetText(const char* section, const char* key) const override;
    int GetNumber(const char* section, const char* key) const override;
    bool GetSwitch(const char* section, const char* key) const override;
    // Stores [Display] WindowPositionX and WindowPositionY in the user ini file, keeping every other key the
    // file holds. False when the file exists but cannot be read, or cannot be written.
    bool SaveWindowPosition(int x, int y) override;
    bool SetSwitch(const char* section, const char* key, bool value) override;
    // Every key of the main file, the user file and the command line once, in that order, with the value
    // that wins: section:key="value" (key="value" in the global section), each followed by a blank.
    // Values of secret keys read kHiddenValue, and passwords in URLs are hidden.
    std::string GetCommandLineForm() const override;

    bool IsLoaded() const { return m_loaded; }
    // The files actually used, as full paths.
    const char* GetMainIniPath() const { return m_mainIniPath.c_str(); }
    const char* GetUserIniPath() const { return m_userIniPath.c_str(); }
    bool IsLive() const { return m_live; }

    // Percent-encodes every byte outside A-Z, a-z, 0-9 and "-._~", so that the text stays one path segment
    // or one query value.
    static std::string EncodeUrlComponent(const char* text);
    // The text with secrets hidden: the password of a URL's user part, and the value of every
    // name=value pair (at the start or after '?', '&' or ';') whose name looks like a secret.
    static std::string HideSecrets(const char* text);
    // Whether a key of that name holds a secret (password, secret, token, credential, private or API key).
    static bool IsSecretName(const char* name);
    // The command line with the values of secret keys hidden, every other byte as given.
    static std::string HideCommandLineSecrets(const char* commandLine);

private:
    struct KeyInfo;

    void SelectIniFiles();
    void FillLegacyKeys();
    void LoadLegacyIniValues(const char* commandLine);
    void LoadConfigValues();
    void ApplyWorkingDirectory();
    void BuildLaunchUrl();
    void ApplyTriggerFiles();
    void BuildUpdateUrls();

    std::string ReadText(const char* section, const char* key, const char* defaultValue);
    bool ReadSwitch(const char* section, const char* key, bool defaultValue);
    int ReadNumber(const char* section, const char* key, int defaultValue);
    void ReadKey(const KeyInfo& info);
    std::string DefaultFor(const KeyInfo& info) const;

    std::string LaunchSiteHost() const;
    // The ini text of file with secret values hidden.
    static std::string DumpText(const TarnUtil::IniFile& file);
    // Every key, in the order in which loading reads them.
    static const KeyInfo* KeyTable(int& count);
    static const KeyInfo* FindKeyInfo(const char* section, const char* key);

    Environment m_environment;

    TarnUtil::HashListMap<TarnUtil::IString<char>, IniKeyEntry, 16> m_legacyKeys;
    TarnUtil::IString<char> m_mainIniPath;
    TarnUtil::IString<char> m_userIniPath;
    TarnUtil::IniFile m_mainIni;
    TarnUtil::IniFile m_userIni;
    TarnUtil::IniFile m_commandLineIni;
    TarnUtil::IString<char> m_commandLine;
    bool m_userIniLoaded = false;

    // Global section.
    TarnUtil::IString<char> m_workingDirectory;
    bool m_enableDevMode = false;
    TarnUtil::IString<char> m_iniFile;
    TarnUtil::IString<char> m_internalIniFile;
    TarnUtil::IString<char> m_userIniFile;

    // [Settings]
    TarnUtil::IString<char> m_resourceDirectory;
    TarnUtil::IString<char> m_userOptionsFilename;
    bool m_enableDiagnostics = false;
    int m_targetFrameRate = 0;
    TarnUtil::IString<char> m_gameCode;
    TarnUtil::IString<char> m_appIcon;
    TarnUtil::IString<char> m_appName;
    TarnUtil::IString<char> m_cursor;
    TarnUtil::IString<char> m_server;
    TarnUtil::IString<char> m_environmentName;
    bool m_setLoc = false;
    TarnUtil::IString<char> m_locale;
    TarnUtil::IString<char> m_queryString;
    TarnUtil::IString<char> m_game;
    TarnUtil::IString<char> m_campaignId;
    TarnUtil::IString<char> m_promoId;
    TarnUtil::IString<char> m_options;
    TarnUtil::IString<char> m_region;
    TarnUtil::IString<char> m_launchArgs;
    TarnUtil::IString<char> m_launchPoint;
    bool m_autoplay = false;

    // [Display]
    bool m_maximized = false;
    int m_windowWidth = 0;
    int m_windowHeight = 0;
    int m_windowPositionX = 0;
    int m_windowPositionY = 0;
    TarnUtil::IString<char> m_splashScreenImageFilepath;
    int m_splashScreenWidth = 0;
    int m_splashScreenHeight = 0;

    // [WebBrowser]
    TarnUtil::IString<char> m_loadingScreenUrl;
    TarnUtil::IString<char> m_launchUrl;
    TarnUtil::IString<char> m_crashRecoveryUrl;
    TarnUtil::IString<char> m_diagnosticsUrl;
    TarnUtil::IString<char> m_localSiteDirectory;
    TarnUtil::IString<char> m_cookieAndCacheDirectory;
    TarnUtil::IString<char> m_browserBinaryDirectory;
    TarnUtil::IString<char> m_pluginDirectory;
    TarnUtil::IString<char> m_localesFolderName;
    bool m_enableCookiesAndCache = false;
    int m_cacheSizeBytes = 0;
    bool m_enableDatabases = false;
    bool m_enableJavascript = false;
    bool m_enablePlugins = false;
    bool m_enableFileOutput = false;
    TarnUtil::IString<char> m_scrollbarCssFilename;
    TarnUtil::IString<char> m_customStatusPages;
    TarnUtil::IString<char> m_clientSessionObjectName;
    TarnUtil::IString<char> m_clientSessionMemberName;
    TarnUtil::IString<char> m_userAgentOverride;

    // [Logging]
    TarnUtil::IString<char> m_loggingAddress;
    TarnUtil::IString<char> m_localDirectory;
    int m_localLogLevel = 0;
    int m_logLevel = 0;
    // Read before loading (the start-up logging), so it starts on.
    bool m_deleteLogsDirectoryOnStartup = true;
    TarnUtil::IString<char> m_failureDirectory;
    bool m_enableDataCompression = false;

    // [CrashReporter]
    TarnUtil::IString<char> m_crashReporterAddress;
    TarnUtil::IString<char> m_crashReporterFilepath;
    bool m_enableLocalDump = false;

    // [InfiniteLoopMonitor]
    int m_loopMonitorTimeoutSeconds = 0;
    bool m_loopMonitorEnable = false;

    // [Profiler]
    bool m_profilerEnable = false;
    int m_profilerLogSeconds = 0;

    // [Updates]
    bool m_updatesEnable = false;
    bool m_forceUpdate = false;
    bool m_patchSelf = false;
    TarnUtil::IString<char> m_digestUrl;
    TarnUtil::IString<char> m_versionUrl;
    bool m_enableUpdaterUpdates = false;
    TarnUtil::IString<char> m_updaterDigestUrl;
    TarnUtil::IString<char> m_updaterFolder;
    TarnUtil::IString<char> m_updaterCommandlineOverride;
    bool m_enablePatcherUpdates = false;
    TarnUtil::IString<char> m_patcherDigestUrl;
    TarnUtil::IString<char> m_patcherVersionUrl;
    TarnUtil::IString<char> m_patcherDllFolder;
    TarnUtil::IString<char> m_patcherDllFilename;

    // [Legacy]
    TarnUtil::IString<char> m_legacyPatcherJavascriptObjectName;

    bool m_live = true;
    bool m_loaded = false;
};
