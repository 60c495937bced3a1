/*
 * Checks log folder deletion on real temporary folders, the adapter's file output, and the order
 * in which the client deletes folders and starts logging. The first tests call the real code and
 * look at the disk afterwards. The client tests replace the factory with one that records
 * deletions in a journal shared with the other fakes, so one list shows how deletions and logging
 * calls interleave.
 */
#include "launcher/components/LoggingServiceAdapter.h"

#include "foundation/File.h"
#include "launcher/client/ClientFakes.h"
#include "launcher/client/KestrixClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using ::testing::ElementsAre;

namespace
{

// Owns a unique temporary folder and deletes it with its contents at the end of the scope. If
// creation fails, the path stays empty and the destructor deletes nothing.
class ScratchFolder
{
public:
    ScratchFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrix-logdel-XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer that ends in
        // a null character.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            m_path = name.data();
    }
    ~ScratchFolder()
    {
        if (!m_path.empty())
            DirectoryDelete(m_path.c_str(), true);
    }
    // A copy would delete the same folder a second time, possibly while the other object still
    // uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

void Touch(const std::string& path)
{
    std::ofstream(path) << "x";
}

TEST(DeleteLogDirectoryTest, DeletesTheFolderOrAllButTheFolderToKeep)
{
    ScratchFolder dir;
    std::string logs = dir / "Logs";
    ASSERT_TRUE(TarnUtil::CreateDirectory((logs + "/StartupLogs").c_str(), true));
    ASSERT_TRUE(TarnUtil::CreateDirectory((logs + "/2024/03").c_str(), true));
    Touch(logs + "/Kestrix.log");
    Touch(logs + "/2024/03/old.log");
    Touch(logs + "/StartupLogs/KestrixStartup.log");

    // The extra "/./" makes the two spellings differ, so this passes only if paths are resolved
    // before they are compared.
    EXPECT_TRUE(DeleteLogDirectory(logs, logs + "/./StartupLogs"));
    EXPECT_TRUE(Exists(logs + "/StartupLogs/KestrixStartup.log"));
    EXPECT_FALSE(Exists(logs + "/Kestrix.log"));
    EXPECT_FALSE(Exists(logs + "/2024"));

    // A folder to keep outside it keeps nothing.
    EXPECT_TRUE(DeleteLogDirectory(logs, dir / "elsewhere"));
    EXPECT_FALSE(Exists(logs));
    // Nothing there: nothing to do.
    EXPECT_TRUE(DeleteLogDirectory(logs, ""));
}

TEST(DeleteLogDirectoryTest, RefusesFoldersThatHoldTheWorkingFolder)
{
    ScratchFolder dir;
    std::string work = dir / "work";
    ASSERT_TRUE(TarnUtil::CreateDirectory(work.c_str(), false));
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(work.c_str()), 0);
    // The results are collected first and checked after the return to the previous folder, so the
    // scratch folder is no longer the working folder when it is removed. The calls cover the
    // working folder itself, its parent, the root and an empty path.
    bool here = DeleteLogDirectory(".", "");
    bool parent = DeleteLogDirectory(dir.Path(), "");
    bool root = DeleteLogDirectory("/", "");
    bool empty = DeleteLogDirectory("", "");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_FALSE(here);
    EXPECT_FALSE(parent);
    EXPECT_FALSE(root);
    EXPECT_FALSE(empty);
    EXPECT_TRUE(Exists(work));
}

TEST(LoggingServiceAdapterTest, WritesOneFilePerChannelAtItsLevelWithoutTheMarker)
{
    ScratchFolder dir;
    {
        // The inner scope destroys the service before its files are read back.
        LoggingServiceSetup setup;
        setup.logDirectory = dir.Path();
        setup.fileLevel = 2;
        setup.defaultLogFile = "#Kestrix.log";
        LoggingServiceAdapter service(setup);
        // Log takes a va_list, which only a variadic function can build, hence this wrapper.
        auto log = [&service](int level, const char* channel, const char* text, ...)
        {
            va_list args;
            va_start(args, text);
            service.Log(level, channel, text, args);
            va_end(args);
        };
        log(2, "Startup.log", "kept");
        log(3, "Startup.log", "above the level");
        // A message without a channel goes to the default file, whose leading '#' must be missing
        // from the name on disk.
        log(1, "", "no channel");
        service.GiveTime(500);
        service.Flush(500);
    }
    std::ifstream startup(dir / "Startup.log");
    std::string line;
    ASSERT_TRUE(std::getline(startup, line));
    EXPECT_NE(line.find("\tkept\r"), std::string::npos);
    // No second line may follow: the level 3 message exceeds the file level of 2 and is dropped.
    EXPECT_FALSE(std::getline(startup, line));
    EXPECT_TRUE(Exists(dir / "Kestrix.log"));
}

// Records the deletions of the client's log folders in the journal of the other fakes.
class DeletionFactory : public FakeFactory
{
public:
    explicit DeletionFactory(Journal& journal) : FakeFactory(journal), m_calls(journal) {}
    bool DeleteLogDirectory(const std::string& path, const std::string& keep) override
    {
        m_calls.Add("delete(" + path + "," + keep + ")");
        // Tests set this result to play a failed deletion; nothing on disk is touched.
        return succeed;
    }
    bool succeed = true;

private:
    Journal& m_calls;
};

class ClientLogFoldersTest : public ::testing::Test
{
protected:
    // The environment points at members of the fixture, so a client built from it must not outlive
    // the test.
    ClientEnvironment Env()
    {
        ClientEnvironment env;
        env.factory = &factory;
        env.clock = &clock;
        env.programPath = "/opt/kestrix/Kestrix";
        return env;
    }
    Journal journal;
    FakeClock clock;
    DeletionFactory factory{journal};
};

// The folders are made absolute against the working folder of the moment each logging service starts, so
// that their files stay where they are when the update states change the working folder later.
TEST_F(ClientLogFoldersTest, OldLogFoldersAreDeletedBeforeEachLoggingServiceStarts)
{
    factory.values = {{"[Logging]LocalDirectory", "./Logs"},
                      {"[Logging]FailureDirectory", "Failed/#y"},
                      {"[Logging]DeleteLogsDirectoryOnStartup", "1"}};
    const std::string here = std::filesystem::current_path().string();
    const std::string startup = here + "/Quillon.libs/Logs/StartupLogs";
    KestrixClient client(Env());
    // Drops whatever the constructor recorded, leaving only the calls made by Initialize.
    journal.calls.clear();
    client.Initialize("");
    std::vector<std::string> calls;
    for (const std::string& call : journal.calls)
        if (call.rfind("delete(", 0) == 0 || call.rfind("logging.", 0) == 0)
            calls.push_back(call);
    // The startup folder is cleared with nothing to keep. The configured folder is cleared while
    // the startup service still runs, so that service's folder is named as the one to keep; only
    // then is the service replaced.
    EXPECT_THAT(calls, ElementsAre("delete(" + startup + ",)", "logging.Create(" + startup + ")",
                                   "delete(" + here + "/Logs," + startup + ")", "logging.~(" + startup + ")",
                                   "logging.Create(" + here + "/Logs)"));
    EXPECT_EQ(factory.lastLoggingSetup.failureDirectory, here + "/Failed/#y");
}

TEST_F(ClientLogFoldersTest, FailedDeletionsAreLoggedAndTheSwitchKeepsTheConfiguredFolder)
{
    factory.succeed = false;
    factory.values = {{"[Logging]LocalDirectory", "./Logs"}, {"[Logging]DeleteLogsDirectoryOnStartup", "0"}};
    KestrixClient client(Env());
    client.Initialize("");
    EXPECT_TRUE(journal.HasLog(
        "KestrixStartup.log|InitializePreConfigLogging - Failed to delete existing startup log directory."));
    // With the switch at "0" no deletion may name the configured folder, although the startup
    // folder's deletion is still tried.
    for (const std::string& call : journal.calls)
        EXPECT_EQ(call.find("delete(" + std::filesystem::current_path().string() + "/Logs,"),
                  std::string::npos);
}

} // namespace
