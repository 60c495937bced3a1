#include "tests/TestProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A run with the default log folders: the lines before the configuration land in the start-up folder, the
// later ones in the configured folder around it, and the logs of an earlier run are gone.
TEST(LoggingProcessTest, ARunWritesItsStartupAndMainLogFilesAndDeletesOldOnes)
{
    E2e::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string logs = dir.Path() + "/Quillon.libs/Logs";
    ASSERT_EQ(system(("mkdir -p '" + logs + "/StartupLogs'").c_str()), 0);
    std::ofstream(logs + "/Old.log") << "old";
    std::ofstream(logs + "/StartupLogs/KestrixStartup.log") << "old run\r\n";

    // The updates and the logging service are off, so that nothing leaves the machine.
    E2e::Child child(E2e::BinDir() + "/Kestrix",
                     {"WorkingDirectory=" + dir.Path(), "Updates:Enable=0", "Updates:PatchSelf=0",
                      "Updates:EnablePatcherUpdates=0", "Logging:Address="},
                     dir.Path(), {"KESTRIX_UI=headless"});
    ASSERT_TRUE(child.Started());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    child.Signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(child.Wait(5000, status));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_FALSE(Exists(logs + "/Old.log"));
    std::string startup = E2e::ReadAll(logs + "/StartupLogs/KestrixStartup.log");
    EXPECT_EQ(startup.find("old run"), std::string::npos);
    EXPECT_FALSE(startup.empty());
    EXPECT_NE(E2e::ReadAll(logs + "/StartupLogs/ExternalLogging.log").find("\tCreateUniqueSessionId - "),
              std::string::npos);

    std::string main = E2e::ReadAll(logs + "/Kestrix.log");
    EXPECT_NE(main.find("\tInitializePostConfigLogging - local logger created, localLogLevel=4, "
                        "defaultLogfile=#Kestrix.log.\r\n"),
              std::string::npos);
    // The teardown's lines up to the removal of the handler are all there.
    EXPECT_NE(main.find("\tShutting down log service.\r\n"), std::string::npos);
    EXPECT_EQ(main.find("\tInitializePreConfigLogging"), std::string::npos);
}

} // namespace
