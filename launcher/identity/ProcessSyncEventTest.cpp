/*
 * Runs ProcessSyncEvent against real event objects kept in a private folder under /tmp. The
 * fixture redirects the object folder and fixes the user identifier, both shared by the whole
 * process, and restores them after each test. Log messages are caught by a replacement handler,
 * and a forked child plays the other process.
 */
#include "launcher/identity/ProcessSyncEvent.h"

#include "foundation/Log.h"
#include "launcher/identity/KernelObjectNames.h"
#include "platform/kobj/NamedEvent.h"
#include "platform/kobj/ObjectFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Collects log lines while it lives, then puts the previous handler back. The tests declare it
// before their events, so messages logged when those are destroyed still reach it.
class LogCapture : public TarnUtil::LogHandler
{
public:
    LogCapture() : m_previous(TarnUtil::GetLogHandler()) { TarnUtil::SetLogHandler(this); }
    ~LogCapture() override { TarnUtil::SetLogHandler(m_previous); }

    void OnLog(int level, const char*, const char* format, va_list args) override
    {
        char text[1024];
        // Text beyond 1023 characters is cut off.
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.push_back(std::string(TarnUtil::LogLevelNames[level]) + " " + text);
    }

    bool Has(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const std::string& seen : m_lines)
        {
            // Matches the beginning of a line only, so a test can leave out an ending that varies,
            // such as the system's error text or a digest.
            if (seen.rfind(line, 0) == 0)
            {
                return true;
            }
        }
        return false;
    }

private:
    TarnUtil::LogHandler* m_previous = nullptr;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class ProcessSyncEventTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/sync-event-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_previousFolder = Kobj::SetBaseFolderForTesting(m_root);
        std::filesystem::create_directory(m_root + "/game");
        QlUtils::System::SetUserIdentifierSource([] { return std::string("user"); });
    }

    void TearDown() override
    {
        QlUtils::System::SetUserIdentifierSource(nullptr);
        std::filesystem::remove_all(m_root);
        Kobj::SetBaseFolderForTesting(m_previousFolder);
    }

    // Searches the whole test folder and not just the object folder, so a file created beside the
    // latter is counted too.
    std::vector<std::string> ObjectFiles() const
    {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root))
        {
            if (entry.is_regular_file())
            {
                files.push_back(entry.path().string());
            }
        }
        return files;
    }

    std::string m_root;
    std::string m_previousFolder;
};

TEST_F(ProcessSyncEventTest, GameProcessSetsTheEventTheLauncherWatches)
{
    LogCapture log;
    auto event = std::make_unique<ProcessSyncEvent>();
    ASSERT_TRUE(event->Create("GameIsReady", (m_root + "/game").c_str(), false));
    EXPECT_TRUE(log.Has("INFO ProcessSyncEvent GameIsReady created."));
    EXPECT_FALSE(event->IsSet());

    // The game builds the same name from its own relative spelling of the folder and sets the event.
    const pid_t game = fork();
    ASSERT_GE(game, 0);
    if (game == 0)
    {
        bool ok = chdir(m_root.c_str()) == 0;
        TarnUtil::StringFixed<256> name;
        // After the chdir, game/. has the same absolute form as the path the parent used, and so
        // the same name.
        ok = ok && QlUtils::System::MakeProcessObjectName("GameIsReady", "game/.", name);
        Kobj::NamedEvent shared(std::string("Global\\") + name.c_str(), false);
        // The parent still holds the event, so the child opens the existing one and has to set it
        // explicitly.
        ok = ok && shared.IsValid() && shared.Set();
        // _exit skips the test framework's clean-up and the destructors in the child; TearDown
        // there would delete the folder the parent still uses. The exit code carries the result
        // back.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child first means the event has been set before the parent looks at it.
    ASSERT_EQ(waitpid(game, &status, 0), game);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(event->IsSet());

    event.reset();
    EXPECT_TRUE(log.Has("INFO ProcessSyncEvent GameIsReady destroyed."));
    EXPECT_TRUE(ObjectFiles().empty()); // the last holder removed the event
}

TEST_F(ProcessSyncEventTest, HostileUserIdentifierStaysInsideTheObjectFolder)
{
    // Identifier and name both contain separators and ".." parts. Exactly one file may appear, and
    // it must lie directly in the object folder.
    QlUtils::System::SetUserIdentifierSource([] { return std::string("/../../escaped/x"); });
    ProcessSyncEvent event;
    ASSERT_TRUE(event.Create("../../escaped", m_root.c_str(), true));
    const std::vector<std::string> files = ObjectFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(files[0]).parent_path().string(), Kobj::ObjectFolderPath());
    EXPECT_TRUE(event.IsSet());
}

TEST_F(ProcessSyncEventTest, FailuresAreLoggedAndLeaveNoEvent)
{
    LogCapture log;
    ProcessSyncEvent noPath;
    // An empty path fails before any event is made, so the message shows the short name. The
    // missing folder below fails later, when the event itself is created, so that message shows
    // the full name.
    EXPECT_FALSE(noPath.Create("GameIsReady", "", false));
    EXPECT_TRUE(log.Has("ERROR ProcessSyncEvent::Create - Failed to create, name=GameIsReady, error=["));
    EXPECT_FALSE(noPath.IsSet());

    Kobj::SetBaseFolderForTesting(m_root + "/missing/deeper");
    ProcessSyncEvent noFolder;
    EXPECT_FALSE(noFolder.Create("GameIsReady", m_root.c_str(), true));
    EXPECT_TRUE(log.Has("ERROR ProcessSyncEvent::Create - Failed to create, name=Global\\Quillon_user_"));
    EXPECT_FALSE(noFolder.IsSet());
}

} // namespace
