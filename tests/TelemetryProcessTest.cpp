#include "tests/TestProcess.h"

#include "netlog/externallogging/LoopbackLoggingServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{

// The position of a record, or -1.
int Find(const std::vector<std::string>& records, const std::string& record)
{
    auto it = std::find(records.begin(), records.end(), record);
    return it == records.end() ? -1 : static_cast<int>(it - records.begin());
}

TEST(TelemetryProcessTest, ARunSendsItsSessionEventsAndForwardedLinesToTheLoggingServer)
{
    ExternalLogging::LoopbackLoggingServer server;
    E2e::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    E2e::Child child(
        E2e::BinDir() + "/Kestrix",
        {"WorkingDirectory=" + dir.Path(), "WebBrowser:BrowserBinaryDirectory=" + E2e::BinDir(),
         "WebBrowser:LoadingScreenUrl=local:loading.html", "WebBrowser:LaunchUrl=local:main.html",
         "WebBrowser:CrashRecoveryUrl=local:recovery.html", "Updates:Enable=0", "Updates:PatchSelf=0",
         "Updates:EnablePatcherUpdates=0", "Logging:Address=" + server.GetAddress()},
        dir.Path(), {"KESTRIX_UI=headless"});
    ASSERT_TRUE(child.Started());

    // Run frames until the session row has arrived, then stop.
    for (int i = 0; i < 500 && Find(server.GetRecords(), "row:client_session") < 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child.Signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(child.Wait(5000, status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // What the shutdown flushed is on its way over loopback; give it a moment to be recorded.
    for (int i = 0; i < 200 && Find(server.GetRecords(), "row:client_event#19") < 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<std::string> records = server.GetRecords();
    std::vector<std::string> rows;
    std::copy_if(records.begin(), records.end(), std::back_inserter(rows),
                 [](const std::string& r) { return r.rfind("row:", 0) == 0; });
    const int start = Find(rows, "row:client_event#1");
    const int session = Find(rows, "row:client_session");
    const int run = Find(rows, "row:client_event#12");
    const int end = Find(rows, "row:client_event#19");
    ASSERT_EQ(start, 0);
    EXPECT_EQ(session, 1);
    EXPECT_GT(run, session);
    EXPECT_GT(end, run);
    EXPECT_EQ(Find(records, "bad"), -1);
    // Lines of '#' channels are forwarded under their channel's file name, after the prefix of the user, the
    // session and the system.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const std::string& r) { return r.rfind("log:Kestrix.log:(", 0) == 0; }));
}

} // namespace
