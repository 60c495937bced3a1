/*
 * Runs KestrixConfig against real ini files in a temporary directory and checks the values, log
 * lines, files and working directory that come out. Each fixture test writes its files, calls Load
 * with a command line, then compares the getters' results and the captured log with literal
 * expectations. The environment is replaced by fixed functions, so paths, locale, system version
 * and clock are the same on every machine. The working directory, the log handler and the locale
 * variables belong to the whole process, so the tests that change them put them back.
 */
#include "launcher/config/KestrixConfig.h"

#include "foundation/Log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{

// Stores each log call as one "channel|text" string, so a test can compare a complete entry, such
// as "#KestrixStartup.log|Config Values:", with a single string.
class CapturingLog : public TarnUtil::LogHandler
{
public:
    void OnLog(int /*level*/, const char* channel, const char* format, va_list args) override
    {
        // vsnprintf cuts longer text to fit, so an entry over 16383 characters would be stored
        // short and fail an exact comparison. The config dump puts a whole ini text into one
        // entry, which is why the size matters.
        char text[16384];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.push_back(std::string(channel) + "|" + text);
    }

    // Matches the whole entry, channel prefix included. A test looking for part of an entry has to
    // search lines itself, as the dump test does with HasSubstr.
    bool Has(const std::string& line) const
    {
        for (const std::string& l : lines)
        {
            if (l == line)
            {
                return true;
            }
        }
        return false;
    }

    // Entries stay in arrival order across loads. A test that loads twice clears this first when
    // it needs to know which load wrote an entry.
    std::vector<std::string> lines;

private:
    std::mutex m_mutex;
};

// Gives the directory as the system reports it, with links resolved, or an empty string when
// getcwd fails.
std::string CurrentDirectory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

// Gives each test its own empty directory, made the current one, and a log handler that captures
// entries. Tests name files relative to that directory through Write, Read and Exists, which go on
// working after the current directory moves because they build full paths.
class KestrixConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to be read before the chdir below, or TearDown would return to the directory it is
        // about to delete.
        m_startDirectory = CurrentDirectory();
        std::string pattern = std::filesystem::temp_directory_path().string() + "/kestrix-config-XXXXXX";
        // mkdtemp writes the chosen name over the XXXXXX in place, so it needs the string's own
        // writable buffer, and pattern holds the real path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // The temporary folder may itself be reached through a link. getcwd reports resolved
        // paths, so without this step the comparisons of CurrentDirectory() with dir would fail on
        // such a system.
        dir = std::filesystem::canonical(pattern).string();
        ASSERT_EQ(chdir(dir.c_str()), 0);
        TarnUtil::SetLogHandler(&log);
    }

    void TearDown() override
    {
        // The handler is a member of the fixture, so it is unregistered before the fixture is
        // destroyed; a later log call would otherwise reach a dead object.
        TarnUtil::SetLogHandler(nullptr);
        // Leaves the test directory before it is removed, so that the next test starts from a
        // directory that still exists.
        EXPECT_EQ(chdir(m_startDirectory.c_str()), 0);
        std::error_code ignored;
        // Restores the owner's rights on the directory itself, without which its entries could not
        // be listed or deleted. The error_code forms report failure without throwing, so a failed
        // cleanup does not fail the test.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir, ignored);
    }

    KestrixConfig::Environment Env() const
    {
        KestrixConfig::Environment env;
        std::string program = dir + "/Kestrix";
        // The path is captured by value, so the function stays valid after Env returns. No such
        // program file is created; what counts is its folder, which is dir.
        env.programPath = [program] { return program; };
        env.userDataFolder = [] { return std::string("/home/u/.local/share/Velmorine"); };
        env.userDataFolderLowIntegrity = []
        { return std::string("/home/u/.local/share/LocalLow/Velmorine"); };
        env.defaultLocaleName = [] { return std::string("de_DE"); };
        env.osVersion = [] { return std::string("6.1"); };
        // The launch URLs expected below carry t=12345, the leading five digits of this value.
        // Changing it means changing them too.
        env.milliseconds = [] { return int64_t(1234567890); };
        return env;
    }

    // Replaces any earlier content. The stream is a temporary, closed at the end of the statement,
    // so the text is on disk before a following Load reads it.
    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }

    // Binary mode keeps "\r\n" visible to the comparisons. A missing file reads as an empty
    // string, so use Exists where absence matters.
    std::string Read(const std::string& name) const
    {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Follows links: one whose target is gone counts as absent, and one whose target exists counts
    // as present. The link test therefore asks is_symlink instead.
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir + "/" + name); }

    // Makes a new object each time, so what carries over from one load to the next is the files on
    // disk, the captured log and the working directory. Loading may itself change the working
    // directory.
    std::unique_ptr<KestrixConfig> Load(const std::string& commandLine)
    {
        auto config = std::make_unique<KestrixConfig>(Env());
        config->LoadConfiguration(commandLine.c_str());
        return config;
    }

    // Full path with links resolved and no slash at the end; users append "/name".
    std::string dir;
    CapturingLog log;

private:
    std::string m_startDirectory;
};

// The expected URLs and addresses hold the build's default endpoint hosts, all under the reserved ".invalid"
// domain; a build configured with other hosts skips the tests that compare them.
#define SKIP_UNLESS_DEFAULT_ENDPOINTS()                                                                      \
    if (!KESTRIX_DEFAULT_ENDPOINTS)                                                                          \
    GTEST_SKIP() << "built with other endpoint hosts"

// ---------------------------------------------------------------------------------------------------------

TEST_F(KestrixConfigTest, CommandLineWinsOverUserFileWhichWinsOverMainFile)
{
    // A null file text means the file is not written at all, which differs from writing an empty
    // one.
    struct Case
    {
        const char* name;
        const char* main;
        const char* user;
        const char* internal;
        const char* commandLine;
        int width;
    };
    // The old key "width" stands for Display:WindowWidth and is resolved within its own source
    // before the sources are layered. So 1024 beats the 1000 in the same main file, yet the user
    // file's 800 still beats that 1024. An internal file shuts out both others: with 1000, 800 and
    // 700 present the result is 700.
    const Case cases[] = {
        {"default", nullptr, nullptr, nullptr, "", 915},
        {"main alone", "[Display]\nWindowWidth=1000\n", nullptr, nullptr, "", 1000},
        {"command line over main", "[Display]\nWindowWidth=1000\n", nullptr, nullptr,
         "Display:WindowWidth=1200", 1200},
        {"user over main", "[Display]\nWindowWidth=1000\n", "[Display]\nWindowWidth=800\n", nullptr, "", 800},
        {"command line over user", "[Display]\nWindowWidth=1000\n", "[Display]\nWindowWidth=800\n", nullptr,
         "Display:WindowWidth=1200", 1200},
        {"internal replaces main, user unread", "[Display]\nWindowWidth=1000\n",
         "[Display]\nWindowWidth=800\n", "[Display]\nWindowWidth=700\n", "", 700},
        {"command line over internal", nullptr, nullptr, "[Display]\nWindowWidth=700\n",
         "Display:WindowWidth=1200", 1200},
        {"other main file", "[Display]\nWindowWidth=1000\n", nullptr, nullptr, "Inifile=other.ini", 640},
        {"legacy replaces main", "[Settings]\nwidth=1024\n[Display]\nWindowWidth=1000\n", nullptr, nullptr,
         "", 1024},
        {"user over legacy", "[Settings]\nwidth=1024\n", "[Display]\nWindowWidth=800\n", nullptr, "", 800},
        {"command line over legacy", "[Settings]\nwidth=1024\n", nullptr, nullptr, "Display:WindowWidth=1200",
         1200},
        {"plain legacy on the command line", "[Display]\nWindowWidth=1000\n", nullptr, nullptr, "width=1300",
         1300},
        {"legacy in the internal file", nullptr, "[Display]\nWindowWidth=800\n", "[Settings]\nWIDTH=1100\n",
         "", 1100},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, since a stale user or internal file would win over
        // this case's main file. Removing a file that is not there is no error.
        std::filesystem::remove(dir + "/Quillon.ini");
        std::filesystem::remove(dir + "/Quillon-user.ini");
        std::filesystem::remove(dir + "/Quillon-internal.ini");
        // Present in every case but read in just one, where the command line names it. In the
        // others its 640 must not show up.
        Write("other.ini", "[Display]\nWindowWidth=640\n");
        if (c.main)
            Write("Quillon.ini", c.main);
        if (c.user)
            Write("Quillon-user.ini", c.user);
        if (c.internal)
            Write("Quillon-internal.ini", c.internal);
        log.lines.clear();
        auto config = Load(c.commandLine);
        EXPECT_EQ(config->GetNumber("Display", "WindowWidth"), c.width);
        // The lower-case names check that lookup ignores case, and that the text and number
        // getters agree on the winning value.
        EXPECT_EQ(config->GetText("display", "windowwidth"), std::to_string(c.width));
        // With an internal file the user file is not read, so its message must be missing even
        // when the file exists.
        EXPECT_EQ(log.Has("#KestrixStartup.log|User ini file exists, this will take precedence."),
                  c.user && !c.internal);
        EXPECT_EQ(log.Has("#KestrixStartup.log|Internal ini file exists, this will override standard ini."),
                  c.internal != nullptr);
        EXPECT_TRUE(config->IsLoaded());
    }
}

TEST_F(KestrixConfigTest, EveryKeyHasItsDefault)
{
    SKIP_UNLESS_DEFAULT_ENDPOINTS();
    const char* const live = "launcher.quillon.invalid";
    // The value is a std::string, not a pointer, because some entries are joined from the shared
    // host name.
    struct Case
    {
        const char* section;
        const char* key;
        std::string value;
    };
    // These values hold with no ini file and an empty command line. Several are derived: Locale
    // comes from Env's de_DE, UpdaterFolder is the user data folder plus "/ApplicationUpdater",
    // and LaunchUrl is built from the default game code "none" and environment "live".
    // WorkingDirectory stays empty although loading does enter the program's folder.
    const Case cases[] = {
        {"", "WorkingDirectory", ""},
        {"", "EnableDevMode", "0"},
        {"", "Inifile", "Quillon.ini"},
        {"", "InternalInifile", "Quillon-internal.ini"},
        {"", "UserInifile", "Quillon-user.ini"},
        {"Settings", "ResourceDirectory", "./Quillon.libs"},
        {"Settings", "UserOptionsFilename", ""},
        {"Settings", "EnableDiagnostics", "1"},
        {"Settings", "TargetFrameRate", "60"},
        {"Settings", "GameCode", "none"},
        {"Settings", "AppIcon", "Quillon.ico"},
        {"Settings", "AppName", "Quillon"},
        {"Settings", "Cursor", ""},
        {"Settings", "Server", "live"},
        {"Settings", "Environment", "live"},
        {"Settings", "SetLoc", "1"},
        {"Settings", "Locale", "de_DE"},
        {"Settings", "autoplay", "0"},
        {"Display", "Maximized", "0"},
        {"Display", "WindowWidth", "915"},
        {"Display", "WindowHeight", "618"},
        {"Display", "WindowPositionX", "0"},
        {"Display", "WindowPositionY", "0"},
        {"Display", "SplashScreenImageFilepath", "./Quillon.libs/TARNLogo.bmp"},
        {"Display", "SplashScreenWidth", "800"},
        {"Display", "SplashScreenHeight", "600"},
        {"WebBrowser", "LoadingScreenUrl", "local:loading.html"},
        {"WebBrowser", "LaunchUrl", std::string("https://") + live + "/none/live/?t=12345"},
        {"WebBrowser", "CrashRecoveryUrl", "local:error-connection.html"},
        {"WebBrowser", "DiagnosticsUrl", "local:Diagnostics.html"},
        {"WebBrowser", "LocalSiteDirectory", "./Quillon.libs/Web"},
        {"WebBrowser", "CookieAndCacheDirectory", "./Quillon.libs/Quillon.Cache"},
        {"WebBrowser", "BrowserBinaryDirectory", "./Quillon.libs"},
        {"WebBrowser", "PluginDirectory", ""},
        {"WebBrowser", "LocalesFolderName", ""},
        {"WebBrowser", "EnableCookiesAndCache", "1"},
        {"WebBrowser", "CacheSizeBytes", "0"},
        {"WebBrowser", "EnableDatabases", "1"},
        {"WebBrowser", "EnableJavascript", "1"},
        {"WebBrowser", "EnablePlugins", "0"},
        {"WebBrowser", "EnableFileOutput", "0"},
        {"WebBrowser", "ScrollbarCssFilename", ""},
        {"WebBrowser", "CustomStatusPages", ""},
        {"WebBrowser", "ClientSessionObjectName", "s"},
        {"WebBrowser", "ClientSessionMemberName", "visitorID"},
        {"WebBrowser", "UserAgentOverride",
         "Mozilla/5.0 (Windows; U; Windows NT 6.1; de_DE) AppleWebKit/533.3 (KHTML, like Gecko) "
         "Chrome/15.0.874.106 Safari/533.3"},
        {"Logging", "Address",
         "log1.quillon.invalid:20060;log1.quillon.invalid:20061;log2.quillon.invalid:20060;"
         "log2.quillon.invalid:20061;log3.quillon.invalid:20060;log3.quillon.invalid:20061;"
         "log4.quillon.invalid:20060;log4.quillon.invalid:20061"},
        {"Logging", "LocalDirectory", "./Quillon.libs/Logs"},
        {"Logging", "LocalLogLevel", "4"},
        {"Logging", "LogLevel", "3"},
        {"Logging", "DeleteLogsDirectoryOnStartup", "1"},
        {"Logging", "FailureDirectory", "c:/FailureLogs/#y/#m-#d"},
        {"Logging", "EnableDataCompression", "1"},
        {"CrashReporter", "Address", "crash.quillon.invalid"},
        {"CrashReporter", "Filepath", "./Quillon.libs/zel_crashreport_uploader.exe"},
        {"CrashReporter", "EnableLocalDump", "0"},
        {"InfiniteLoopMonitor", "TimeoutSeconds", "3600"},
        {"InfiniteLoopMonitor", "Enable", "1"},
        {"Profiler", "Enable", "0"},
        {"Profiler", "LogSeconds", "10"},
        {"Updates", "Enable", "1"},
        {"Updates", "ForceUpdate", "0"},
        {"Updates", "PatchSelf", "1"},
        {"Updates", "DigestUrl",
         "http://patch.quillon.invalid/patch/sha/manifest/ql4/live/kestrix/none/live.sha.tarn"},
        {"Updates", "VersionUrl", std::string("http://") + live + "/static/ql/QuillonShellVersion.txt"},
        {"Updates", "EnableUpdaterUpdates", "1"},
        {"Updates", "UpdaterDigestUrl",
         "http://patch.quillon.invalid/patch/sha/manifest/ql4/live/applicationupdater.sha.tarn"},
        {"Updates", "UpdaterFolder", "/home/u/.local/share/Velmorine/ApplicationUpdater"},
        {"Updates", "UpdaterCommandlineOverride", ""},
        {"Updates", "EnablePatcherUpdates", "1"},
        {"Updates", "PatcherDigestUrl", std::string("http://") + live + "/static/plugin/npvarlo.dll.zs"},
        {"Updates", "PatcherVersionUrl", std::string("http://") + live + "/static/plugin/VarloVersion.txt"},
        {"Updates", "PatcherDllFolder", "/home/u/.local/share/LocalLow/Velmorine"},
        {"Updates", "PatcherDllFilename", "npvarlo.dll"},
        {"Legacy", "LegacyPatcherJavascriptObjectName", ""},
    };
    auto config = Load("");
    for (const Case& c : cases)
    {
        // Section and key are added to the failure message, as the values alone would not tell
        // which row failed.
        EXPECT_EQ(config->GetText(c.section, c.key), c.value) << "[" << c.section << "] " << c.key;
    }
    EXPECT_TRUE(config->IsLive());
    EXPECT_TRUE(config->GetSwitch("Logging", "DeleteLogsDirectoryOnStartup"));
    EXPECT_EQ(config->GetNumber("Settings", "TargetFrameRate"), 60);
    // A key no table names comes from the files, empty when none holds it.
    EXPECT_EQ(config->GetText("Settings", "NoSuchKey"), "");
    // No trigger file: nothing forced.
    EXPECT_FALSE(config->GetSwitch("Updates", "ForceUpdate"));
}

// The system's default locale is the user's interface language, as the locale environment gives it.
TEST(KestrixConfigSystemTest, DefaultLocaleIsTheInterfaceLanguage)
{
    // A null pointer means the variable is unset for that case.
    struct Case
    {
        const char* all;
        const char* messages;
        const char* lang;
        const char* expected;
    };
    // LC_ALL beats LC_MESSAGES, which beats LANG. The encoding suffix is dropped, and some regions
    // are mapped to another: en_AU gives en_GB and es_AR gives es_MX. With nothing set, or with
    // "C", the result is en_US.
    const Case cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", "de_DE"},
        {nullptr, "ja_JP.UTF-8", "de_DE.UTF-8", "ja_JP"},
        {"en_AU.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8", "en_GB"},
        {nullptr, nullptr, "es_AR", "es_MX"},
        {nullptr, nullptr, nullptr, "en_US"},
        {nullptr, nullptr, "C", "en_US"},
    };
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // optional keeps "was unset" apart from "was set to an empty string". The text is copied
    // because a pointer from getenv may no longer be valid once setenv has run.
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; ++i)
    {
        if (const char* value = std::getenv(names[i]))
        {
            saved[i] = value;
        }
    }
    // Built once, before the variables change, so the function it holds has to read them at each
    // call and not when it is made.
    const KestrixConfig::Environment environment = KestrixConfig::SystemEnvironment();
    // This assertion leaves the test when it fails, so it comes before the first change to the
    // variables. The loop uses EXPECT so that the restoring code below is still reached.
    ASSERT_TRUE(environment.defaultLocaleName);
    for (const Case& c : cases)
    {
        // Same order as names, since the two arrays are walked with one index.
        const char* values[] = {c.all, c.messages, c.lang};
        for (int i = 0; i < 3; ++i)
        {
            values[i] ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
        }
        EXPECT_EQ(environment.defaultLocaleName(), c.expected) << (c.lang ? c.lang : "(no LANG)");
    }
    for (int i = 0; i < 3; ++i)
    {
        saved[i] ? setenv(names[i], saved[i]->c_str(), 1) : unsetenv(names[i]);
    }
}

// The switch has to answer before any load, for callers that ask early. Reading it does not load
// anything, so IsLoaded stays false.
TEST_F(KestrixConfigTest, DeleteLogsDirectoryOnStartupIsOnBeforeLoading)
{
    KestrixConfig config(Env());
    EXPECT_TRUE(config.GetSwitch("Logging", "DeleteLogsDirectoryOnStartup"));
    EXPECT_FALSE(config.IsLoaded());
}

// A server named "qa" moves every endpoint compared here to a development host. "QA" is lowered
// first, then joined into "launcher-qa.dev.quillon.invalid". The patch paths differ in form as
// well: they have no "sha/manifest" part, and they end in ".tarn" where the live ones end in
// ".sha.tarn".
TEST_F(KestrixConfigTest, DevelopmentServerIsLowerCasedAndSelectsDevelopmentEndpoints)
{
    SKIP_UNLESS_DEFAULT_ENDPOINTS();
    Write("Quillon.ini", "[Settings]\nServer=QA\nEnvironment=Beta\nGameCode=MyGame\n");
    auto config = Load("");
    EXPECT_FALSE(config->IsLive());
    EXPECT_EQ(config->GetText("Settings", "Server"), "qa");
    EXPECT_EQ(config->GetText("Settings", "Environment"), "beta");
    EXPECT_EQ(config->GetText("Settings", "GameCode"), "mygame");
    EXPECT_EQ(config->GetText("WebBrowser", "LaunchUrl"),
              "https://launcher-qa.dev.quillon.invalid/mygame/beta/?t=12345");
    EXPECT_EQ(config->GetText("Updates", "DigestUrl"),
              "http://patch.dev.quillon.invalid/patch/ql4/qa/kestrix/mygame/beta.tarn");
    EXPECT_EQ(config->GetText("Updates", "VersionUrl"),
              "http://launcher-qa.dev.quillon.invalid/static/ql/QuillonShellVersion.txt");
    EXPECT_EQ(config->GetText("Updates", "UpdaterDigestUrl"),
              "http://patch.dev.quillon.invalid/patch/ql4/qa/applicationupdater/applicationupdater.tarn");
    EXPECT_EQ(config->GetText("Updates", "PatcherDigestUrl"),
              "http://launcher-qa.dev.quillon.invalid/static/plugin/npvarlo.dll.zs");
    EXPECT_EQ(config->GetText("Updates", "PatcherVersionUrl"),
              "http://launcher-qa.dev.quillon.invalid/static/plugin/VarloVersion.txt");
    EXPECT_EQ(config->GetText("Logging", "Address"), "log.dev.quillon.invalid:20060");
    EXPECT_EQ(config->GetText("CrashReporter", "Address"), "crash.dev.quillon.invalid");
    EXPECT_TRUE(
        log.Has("#KestrixStartup.log|SelfDigestUrl=http://patch.dev.quillon.invalid/patch/ql4/qa/kestrix/"
                "mygame/beta.tarn"));

    // An empty server is the live one; configured URLs and addresses are kept as given.
    Write("Quillon.ini", "[Settings]\nServer=\n[Updates]\nDigestUrl=http://mine/d\n[Logging]\nAddress=\n");
    // The first load also logged a SelfDigestUrl entry and could have logged the "will create"
    // one, so the checks below need a clean list.
    log.lines.clear();
    config = Load("");
    EXPECT_TRUE(config->IsLive());
    EXPECT_EQ(config->GetText("Settings", "Server"), "live");
    EXPECT_EQ(config->GetText("Updates", "DigestUrl"), "http://mine/d");
    // A key that is present but empty counts as configured here, so the default address list is
    // not filled in. Server behaves differently: its empty value turns into "live".
    EXPECT_EQ(config->GetText("Logging", "Address"), "");
    EXPECT_FALSE(log.Has("#KestrixStartup.log|LoadConfigValues - SelfDigestUrl is empty, will create."));
    EXPECT_TRUE(log.Has("#KestrixStartup.log|SelfDigestUrl=http://mine/d"));
}

TEST_F(KestrixConfigTest, SwitchesCountOnlyTheFirstCharacterAndNumbersTheFirstToken)
{
    struct Case
    {
        const char* value;
        bool on;
    };
    // '1', 't' and 'T' turn a switch on; whatever follows is ignored, so "T1" is on and "Yes" is
    // off. Surrounding quotes do not count as the first character.
    const Case switches[] = {{"1", true},      {"true", true},    {"T1", true}, {"t", true},
                             {"Yes", false},   {"yes", false},    {"0", false}, {"", false},
                             {"false", false}, {"\"true\"", true}};
    for (const Case& c : switches)
    {
        // This key defaults to 1, so an off result can only come from the value in the file. That
        // includes the empty value, which is off and does not fall back to the default.
        Write("Quillon.ini", std::string("[Settings]\nEnableDiagnostics=") + c.value + "\n");
        EXPECT_EQ(Load("")->GetSwitch("Settings", "EnableDiagnostics"), c.on) << c.value;
    }
    struct Number
    {
        const char* value;
        int number;
    };
    // Leading blanks are skipped and reading stops after the first number, so " 30 fps" gives 30.
    // Text without a number gives 0, and so does an empty value, although the default width is
    // 915.
    const Number numbers[] = {{"1200", 1200}, {" 30 fps", 30}, {"-5", -5}, {"abc", 0}, {"", 0}};
    for (const Number& c : numbers)
    {
        Write("Quillon.ini", std::string("[Display]\nWindowWidth=") + c.value + "\n");
        EXPECT_EQ(Load("")->GetNumber("Display", "WindowWidth"), c.number) << c.value;
    }
}

TEST_F(KestrixConfigTest, LaunchUrlCarriesTheNameFileAndEveryParameterInOrder)
{
    SKIP_UNLESS_DEFAULT_ENDPOINTS();
    // Just the first line counts, trimmed of blanks and the carriage return. The resulting "eu" is
    // put after the game code with a dot, giving "mygame.eu".
    Write("Quillon.name", "  eu  \r\nsecond line\n");
    // Some parameters are converted on the way: Game=x.na gives region=na, the part after the dot,
    // and autoplay=true gives 1. From QueryString the text after "extraArgs=" is taken, a dash is
    // put in front, and "a=b" becomes "-a%3Db".
    Write("Quillon.ini", "[Settings]\nGameCode=MyGame\nEnvironment=Live\nCampaignID=c1\nPromoID=p2\n"
                         "Options=o3\nGame=x.na\nautoplay=true\nQueryString=extraArgs=a=b\nLaunchPoint=lp\n");
    auto config = Load("");
    EXPECT_EQ(config->GetText("WebBrowser", "LaunchUrl"),
              "https://launcher.quillon.invalid/mygame.eu/live/?t=12345&campaignID=c1&promoID=p2&options=o3"
              "&region=na&autoplay=1&launch_args=-a%3Db&launchPoint=lp");
    EXPECT_TRUE(log.Has("#KestrixStartup.log|LoadConfigValues - launchUrl is empty, will create."));
    EXPECT_TRUE(log.Has("#KestrixStartup.log|LoadConfigValues - Created browser url=" +
                        config->GetText("WebBrowser", "LaunchUrl") + "."));

    // Given launch arguments and region win; a game whose dot comes first gives no region.
    Write("Quillon.ini", "[Settings]\nGameCode=g\nGame=.eu\nQueryString=extraArgs=a=b\nLaunchArgs=-z\n");
    std::filesystem::remove(dir + "/Quillon.name");
    // LaunchArgs is used as given, with no dash added. Parameters without a value are left out of
    // the URL entirely, and without the name file nothing follows the game code.
    EXPECT_EQ(Load("")->GetText("WebBrowser", "LaunchUrl"),
              "https://launcher.quillon.invalid/g/live/?t=12345&launch_args=-z");

    // A configured launch URL is used as it is, and the URL keys are not read.
    Write("Quillon.ini", "[WebBrowser]\nLaunchUrl=https://site.example/x?y=1\n[Settings]\nCampaignID=c\n");
    config = Load("");
    EXPECT_EQ(config->GetText("WebBrowser", "LaunchUrl"), "https://site.example/x?y=1");
    EXPECT_EQ(config->GetText("Settings", "CampaignID"), "");

    // Without a game code the URL is the site alone.
    Write("Quillon.ini", "[Settings]\nGameCode=\nCampaignID=c\n");
    // The key is present but empty here. Leaving it out would give the default "none" and a URL
    // with "/none/" in it.
    EXPECT_EQ(Load("")->GetText("WebBrowser", "LaunchUrl"), "https://launcher.quillon.invalid/");
}

// Each configured piece is percent-encoded before it is joined in, so characters such as '/', '?',
// '#' and '&' stay data and cannot start a new path step, query or parameter.
TEST_F(KestrixConfigTest, HostileValuesCannotChangeTheMeaningOfBuiltUrls)
{
    SKIP_UNLESS_DEFAULT_ENDPOINTS();
    Write("Quillon.name", "eu/../x#\n");
    // The percent sign is encoded too: "%41" becomes "%2541", so the receiver decodes it back to
    // the text "%41" and not to "A".
    Write("Quillon.ini", "[Settings]\nGameCode=a?b\nServer=evil.example/#\nEnvironment=e nv\n"
                         "CampaignID=c&admin=1\nOptions=o#frag\nLaunchArgs=-x y&z=1\nLaunchPoint=%41\n");
    auto config = Load("");
    EXPECT_EQ(config->GetText("WebBrowser", "LaunchUrl"),
              "https://launcher-evil.example%2F%23.dev.quillon.invalid/a%3Fb.eu%2F..%2Fx%23/e%20nv/?t=12345"
              "&campaignID=c%26admin%3D1&options=o%23frag&launch_args=-x%20y%26z%3D1&launchPoint=%2541");
    // The patch URL takes the game code alone, without the suffix from the name file that the
    // launch URL carries.
    EXPECT_EQ(config->GetText("Updates", "DigestUrl"),
              "http://patch.dev.quillon.invalid/patch/ql4/evil.example%2F%23/kestrix/a%3Fb/e%20nv.tarn");
}

// quillon.update.txt turns on ForceUpdate and quillon.install.txt turns on PatchSelf, each for a
// single load. The files are deleted while loading, so the next start does not repeat the action.
TEST_F(KestrixConfigTest, TriggerFilesAreConsumedOnce)
{
    // PatchSelf is on by default. Setting it to 0 makes the trigger's effect visible, and shows
    // that the trigger beats the ini file.
    Write("Quillon.ini", "[Updates]\nPatchSelf=0\n");
    // One trigger is empty and the other is not, as presence alone counts. The second is also made
    // read-only and must still be removed.
    Write("quillon.update.txt", "");
    Write("quillon.install.txt", "x");
    chmod((dir + "/quillon.install.txt").c_str(), 0444);

    auto config = Load("");
    EXPECT_TRUE(config->GetSwitch("Updates", "ForceUpdate"));
    EXPECT_TRUE(config->GetSwitch("Updates", "PatchSelf"));
    EXPECT_TRUE(log.Has("#KestrixStartup.log|Detected forced update file."));
    EXPECT_TRUE(log.Has("#KestrixStartup.log|Detected self patch file."));
    EXPECT_FALSE(Exists("quillon.update.txt"));
    EXPECT_FALSE(Exists("quillon.install.txt"));

    config = Load("");
    EXPECT_FALSE(config->GetSwitch("Updates", "ForceUpdate"));
    EXPECT_FALSE(config->GetSwitch("Updates", "PatchSelf"));
}

TEST_F(KestrixConfigTest, TriggerEntriesThatAreNotPlainFilesAreNotFollowed)
{
    // A directory is no trigger and stays; a link triggers, is removed itself, and its target is untouched.
    std::filesystem::create_directory(dir + "/quillon.update.txt");
    std::filesystem::create_directory(dir + "/elsewhere");
    Write("elsewhere/target", "keep");
    // The read-only mode serves as a marker: code that changed permissions through the link before
    // deleting it would alter this file's mode.
    chmod((dir + "/elsewhere/target").c_str(), 0444);
    std::filesystem::create_symlink(dir + "/elsewhere/target", dir + "/quillon.install.txt");
    Write("Quillon.ini", "[Updates]\nPatchSelf=0\n");

    auto config = Load("");
    EXPECT_FALSE(config->GetSwitch("Updates", "ForceUpdate"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/quillon.update.txt"));
    EXPECT_TRUE(config->GetSwitch("Updates", "PatchSelf"));
    // is_symlink looks at the link itself, so this proves that the entry is gone and not merely
    // its target.
    EXPECT_FALSE(std::filesystem::is_symlink(dir + "/quillon.install.txt"));
    struct stat status;
    ASSERT_EQ(stat((dir + "/elsewhere/target").c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0444u);
}

TEST_F(KestrixConfigTest, DumpWritesTheFilesAsIniTextWithSecretsHidden)
{
    Write("Quillon.ini", "[Settings]\nGameCode=g\nPassword=hunter2\n[WebBrowser]\nLaunchUrl=https://site/\n");
    // Covers a quoted value with a blank in it, a password inside a URL, a secret query parameter
    // and a secret key with a section. The plain width has to come through unmasked.
    const std::string commandLine =
        "Display:WindowWidth=1200 Token=\"s3 cr3t\" url=https://u:pw@h/x?a=1&token=zz Settings:ApiKey=k9";
    // Loading writes the dump by itself; no explicit call is needed for the entries expected
    // below.
    auto config = Load(commandLine);
    // Each secret becomes eight asterisks whatever its length, while user names and key names stay
    // readable. Keys without a section come first and have no header, and each block ends with a
    // blank line.
    const std::string expected[] = {
        "#KestrixStartup.log|Config Values:",
        "#KestrixStartup.log|commandLine=Display:WindowWidth=1200 Token=******** "
        "url=https://u:********@h/x?a=1&token=******** Settings:ApiKey=********",
        "#KestrixStartup.log|Settings [Settings]\nGameCode=g\nPassword=********\n\n"
        "[WebBrowser]\nLaunchUrl=https://u:********@h/x?a=1&token=********\n\n",
        "#KestrixStartup.log|Override Settings "
        "Token=********\nurl=https://u:********@h/x?a=1&token=********\n\n"
        "[Display]\nWindowWidth=1200\n\n[Settings]\nApiKey=********\n\n",
    };
    for (const std::string& line : expected)
    {
        EXPECT_THAT(log.lines, Contains(line));
    }
    // The legacy url replaced the file's launch URL.
    EXPECT_EQ(config->GetText("WebBrowser", "LaunchUrl"), "https://u:pw@h/x?a=1&token=zz");
    // Searches every entry captured since the start, including those that report the browser URL,
    // not just the dump's four.
    for (const char* secret : {"hunter2", "s3 cr3t", ":pw@", "zz", "k9"})
    {
        EXPECT_THAT(log.lines, Not(Contains(HasSubstr(secret)))) << secret;
    }

    // The second dump writes the same lines again.
    log.lines.clear();
    config->DumpConfigValues();
    // The four entries are the header, the command line, the file settings and the override
    // settings, in that order. Index 2 is therefore the file settings.
    EXPECT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines[0], expected[0]);
    EXPECT_EQ(log.lines[2], expected[2]);
}

TEST_F(KestrixConfigTest, SecretsAreHiddenInValuesAndCommandLines)
{
    struct Case
    {
        const char* text;
        const char* hidden;
    };
    const Case values[] = {
        {"https://host/path", "https://host/path"},
        {"https://user@host/", "https://user@host/"},
        {"ftp://a:b@h:21/x@y", "ftp://a:********@h:21/x@y"},
        {"x?password=p&pwd=q;secret=r#s", "x?password=********&pwd=********;secret=********#s"},
        {"token=t", "token=********"},
        {"host:20060;host:20061", "host:20060;host:20061"},
    };
    for (const Case& c : values)
    {
        EXPECT_EQ(KestrixConfig::HideSecrets(c.text), c.hidden) << c.text;
    }
    // The key name decides, with or without a section. A quoted value is replaced whole, quotes
    // and blanks included, and doubled quotes inside one do not end it.
    const Case lines[] = {
        {"a=1 Password=x b=2", "a=1 Password=******** b=2"},
        {"S:LicenseKey=\"a b\"", "S:LicenseKey=********"},
        {"Name=\"A \"\"B\"\"\"", "Name=\"A \"\"B\"\"\""},
        {"-x Display:Width=800", "-x Display:Width=800"},
    };
    for (const Case& c : lines)
    {
        EXPECT_EQ(KestrixConfig::HideCommandLineSecrets(c.text), c.hidden) << c.text;
    }
}

TEST_F(KestrixConfigTest, WorkingDirectoryComesFromTheCommandLineOrTheProgramFolder)
{
    std::filesystem::create_directory(dir + "/sub");
    std::filesystem::create_directory(dir + "/start");
    Write("sub/Quillon.ini", "[Display]\nWindowWidth=1111\n");

    // A relative folder is taken from where the process started and kept as a full path.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The folder is entered before the ini files are looked up, which is why the width 1111 from
    // sub/Quillon.ini is found.
    auto config = Load("WorkingDirectory=sub");
    EXPECT_EQ(CurrentDirectory(), dir + "/sub");
    EXPECT_EQ(config->GetText("", "WorkingDirectory"), dir + "/sub");
    EXPECT_EQ(config->GetNumber("Display", "WindowWidth"), 1111);
    EXPECT_EQ(std::string(config->GetMainIniPath()), dir + "/sub/Quillon.ini");

    // None given: the program's folder.
    ASSERT_EQ(chdir((dir + "/start").c_str()), 0);
    // The process stands in "start", but the program path from Env lies in dir, so loading moves
    // there.
    config = Load("");
    EXPECT_EQ(CurrentDirectory(), dir);

    // Development mode on the command line keeps the current directory; in a file it does not.
    ASSERT_EQ(chdir((dir + "/start").c_str()), 0);
    config = Load("EnableDevMode=1");
    EXPECT_EQ(CurrentDirectory(), dir + "/start");
    EXPECT_TRUE(config->GetSwitch("", "EnableDevMode"));
    // The directory is already chosen when this file is read, so the switch comes out on but can
    // no longer keep the process in "start".
    Write("Quillon.ini", "EnableDevMode=1\n");
    config = Load("");
    EXPECT_EQ(CurrentDirectory(), dir);
    EXPECT_TRUE(config->GetSwitch("", "EnableDevMode"));

    // A folder that cannot be entered is reported, and the program's folder is used instead.
    ASSERT_EQ(chdir((dir + "/start").c_str()), 0);
    config = Load("WorkingDirectory=" + dir + "/missing");
    EXPECT_EQ(CurrentDirectory(), dir);
    // The value keeps the folder that was asked for, not the one in use, so it can differ from the
    // actual working directory.
    EXPECT_EQ(config->GetText("", "WorkingDirectory"), dir + "/missing");
    EXPECT_TRUE(log.Has("#KestrixStartup.log|LoadConfiguration - failed to set the working directory, path=" +
                        dir + "/missing."));
}

// Saving merges into the existing file: WindowPositionX is replaced where it stands,
// WindowPositionY is added at the end of its section, and other sections are carried over. Line
// ends become "\r\n" throughout, even for lines that had "\n" before.
TEST_F(KestrixConfigTest, SaveWindowPositionKeepsTheUserFilesOtherKeys)
{
    Write("Quillon-user.ini", "[Display]\nWindowWidth=800\nWindowPositionX=5\n[Other]\nKeep=yes\n");
    auto config = Load("");
    EXPECT_EQ(config->GetNumber("Display", "WindowPositionX"), 5);

    // The directory changes after loading; the file loaded is the one written.
    std::filesystem::create_directory(dir + "/elsewhere");
    ASSERT_EQ(chdir((dir + "/elsewhere").c_str()), 0);
    ASSERT_TRUE(config->SaveWindowPosition(10, -20));
    EXPECT_FALSE(Exists("elsewhere/Quillon-user.ini"));
    EXPECT_EQ(Read("Quillon-user.ini"),
              "[Display]\r\nWindowWidth=800\r\nWindowPositionX=10\r\nWindowPositionY=-20\r\n\r\n"
              "[Other]\r\nKeep=yes\r\n\r\n");

    // The process is still in "elsewhere"; this load returns to the program's folder and so finds
    // the saved file.
    config = Load("");
    EXPECT_EQ(config->GetNumber("Display", "WindowPositionX"), 10);
    EXPECT_EQ(config->GetNumber("Display", "WindowPositionY"), -20);
    EXPECT_EQ(config->GetNumber("Display", "WindowWidth"), 800);
}

// With an internal file the user file's keys were not taken in at load time. Saving therefore has
// to read that file from disk first, or "Keep" would be lost. A missing [Display] section is added
// at the end.
TEST_F(KestrixConfigTest, SaveWindowPositionWithAnInternalFileKeepsTheUnreadUserFile)
{
    Write("Quillon-internal.ini", "[Display]\nWindowWidth=700\n");
    Write("Quillon-user.ini", "[Other]\nKeep=1\n");
    auto config = Load("");
    ASSERT_TRUE(config->SaveWindowPosition(3, 4));
    EXPECT_EQ(Read("Quillon-user.ini"),
              "[Other]\r\nKeep=1\r\n\r\n[Display]\r\nWindowPositionX=3\r\nWindowPositionY=4\r\n\r\n");

    // Without a user file one is created.
    std::filesystem::remove(dir + "/Quillon-user.ini");
    ASSERT_TRUE(config->SaveWindowPosition(1, 2));
    EXPECT_EQ(Read("Quillon-user.ini"), "[Display]\r\nWindowPositionX=1\r\nWindowPositionY=2\r\n\r\n");
}

TEST_F(KestrixConfigTest, SaveWindowPositionDoesNotOverwriteAnUnreadableUserFile)
{
    // Root may read a file whatever its mode, so the refusal this test depends on would not
    // happen.
    if (geteuid() == 0)
    {
        GTEST_SKIP() << "permissions do not bind root";
    }
    Write("Quillon-user.ini", "[Other]\nKeep=1\n");
    auto config = Load("");
    // Write-only: the file could be opened for writing but its keys could not be read and kept, so
    // saving has to fail without touching it.
    chmod((dir + "/Quillon-user.ini").c_str(), 0200);
    EXPECT_FALSE(config->SaveWindowPosition(3, 4));
    // Read access is needed again for the comparison. The plain "\n" line ends show that the file
    // was not rewritten, since saving would have produced "\r\n".
    chmod((dir + "/Quillon-user.ini").c_str(), 0600);
    EXPECT_EQ(Read("Quillon-user.ini"), "[Other]\nKeep=1\n");
}

TEST_F(KestrixConfigTest, IniPathsThatAreNotFilesAreNotRead)
{
    // A pipe would block the start and a directory is no file: the defaults apply and nothing is written.
    ASSERT_EQ(mkfifo((dir + "/pipe.ini").c_str(), 0600), 0);
    std::filesystem::create_directory(dir + "/Quillon-internal.ini");
    std::filesystem::create_directory(dir + "/user.ini");
    auto config = Load("Inifile=pipe.ini UserInifile=user.ini");
    EXPECT_EQ(config->GetNumber("Display", "WindowWidth"), 915);
    // A directory with the internal file's name must not count as one, or it would shut out the
    // main and user files.
    EXPECT_FALSE(log.Has("#KestrixStartup.log|Internal ini file exists, this will override standard ini."));
    EXPECT_FALSE(config->SaveWindowPosition(1, 2));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/user.ini"));
}

} // namespace

// A key keeps the place where it first appeared while its value follows the winner: WindowWidth
// goes from 1000 to 800 to 1200 but stays in the main file's position. The old key "url" is listed
// under its own name as well as through the WebBrowser:LaunchUrl it sets. Every value is quoted,
// and a blank follows each entry, the last included.
TEST_F(KestrixConfigTest, CommandLineFormListsEveryKeyOnceWithTheWinningValueAndSecretsHidden)
{
    Write("Quillon.ini", "[Settings]\nGameCode=g\nPassword=hunter2\n[Display]\nWindowWidth=1000\n");
    Write("Quillon-user.ini", "[Display]\nWindowWidth=800\nWindowHeight=600\n");
    auto config = Load("Display:WindowWidth=1200 Settings:Token=\"s3 cr3t\" url=https://u:pw@h/x");
    EXPECT_EQ(config->GetCommandLineForm(),
              "Settings:GameCode=\"g\" Settings:Password=\"********\" Display:WindowWidth=\"1200\" "
              "WebBrowser:LaunchUrl=\"https://u:********@h/x\" Display:WindowHeight=\"600\" "
              "url=\"https://u:********@h/x\" Settings:Token=\"********\" ");
}
