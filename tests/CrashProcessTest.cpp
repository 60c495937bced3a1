#include "tests/TestProcess.h"

#include "platform/minidump/MinidumpTestReader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace
{

// The loop monitor's trigger file crashes the running launcher from the monitor's thread; the crash
// reporter leaves a session folder with a dump and runs the uploader (here a stand-in that records its
// arguments), and the launcher ends with exit code -1.
TEST(CrashProcessTest, TriggerFileCrashLeavesACrashReportAndRunsTheUploader)
{
    E2e::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string uploader = dir.Path() + "/zel_crashreport_uploader";
    {
        std::ofstream script(uploader);
        script << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.calls\"\n";
    }
    ASSERT_EQ(0, chmod(uploader.c_str(), 0755));

    E2e::Child child(
        E2e::BinDir() + "/Kestrix",
        {"WorkingDirectory=" + dir.Path(), "WebBrowser:BrowserBinaryDirectory=" + E2e::BinDir(),
         "WebBrowser:LoadingScreenUrl=local:loading.html", "WebBrowser:LaunchUrl=local:main.html",
         "WebBrowser:CrashRecoveryUrl=local:recovery.html", "Updates:Enable=0", "Updates:PatchSelf=0",
         "Updates:EnablePatcherUpdates=0", "Logging:Address=", "InfiniteLoopMonitor:Enable=1",
         "CrashReporter:Address=127.0.0.1:4000", "CrashReporter:Filepath=" + uploader},
        dir.Path(), {"KESTRIX_UI=headless", E2e::kCrashAsanOptions});
    ASSERT_TRUE(child.Started());

    // Past start-up (and its crash-reporter set-up), the trigger appears; the monitor looks every 5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    ASSERT_FALSE(child.Wait(0, status)) << "ended by itself, status " << status;
    std::ofstream(dir.Path() + "/Quillon.crash.txt").put('\n');
    ASSERT_TRUE(child.Wait(15000, status));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(255, WEXITSTATUS(status));

    // Every item of the command line reached the configuration: the empty logging address is no address.
    const std::string log = E2e::ReadAll(dir.Path() + "/Quillon.libs/Logs/Kestrix.log");
    EXPECT_NE(std::string::npos,
              log.find("InitializeInfiniteLoopMonitor - Starting up infinite loop monitor"));
    EXPECT_EQ(std::string::npos, log.find("connecting to logging server")) << log;

    const std::string root =
        dir.Path() + "/tmp/kestrix-" + std::to_string(geteuid()) + "/Brask/zel_crashreport/";
    const std::vector<std::string> folders = E2e::FileNames(root, ".session");
    ASSERT_EQ(1u, folders.size());
    const std::string folder = root + folders[0];
    EXPECT_TRUE(
        std::regex_match(E2e::ReadAll(folder + "/.conf"), std::regex("-r\nQuillon Shell\n-v\n[0-9.]+\n")));
    EXPECT_TRUE(std::filesystem::exists(folder + "/.has_core"));
    EXPECT_EQ(uploader + "\n-s\n" + folder + "\n-h\n127.0.0.1:4000\n-x\n-k\n",
              E2e::ReadAll(uploader + ".calls"));
    const std::vector<std::string> dumps = E2e::FileNames(folder, ".dmp");
    ASSERT_EQ(1u, dumps.size());
    EXPECT_TRUE(std::regex_match(dumps[0], std::regex("Kestrix_[0-9]{8}_[0-9]{6}\\.dmp")));
    auto dump = MinidumpTest::ReadDump(folder + "/" + dumps[0]);
    EXPECT_EQ(0u, dump.count("error")) << dump["error"];
    EXPECT_EQ("11", dump["exception.code"]); // SIGSEGV
    EXPECT_EQ("0", dump["exception.address"]);
    EXPECT_NE(std::string::npos, dump["module.names"].find("/Kestrix"));
}

} // namespace
