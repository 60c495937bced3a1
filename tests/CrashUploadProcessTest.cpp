#include "tests/TestProcess.h"

#include "platform/minidump/MinidumpTestReader.h"
#include "uploader/kivraclient/kivra_testserver.h"

#include <gtest/gtest.h>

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

// The whole chain of a crash: the loop monitor's trigger file crashes the launcher, its crash reporter
// writes the session folder and runs the real uploader, which sends the folder to a loopback stand-in for
// the crash service over the binary-XML protocol and removes it; the launcher then ends with exit code -1.
TEST(CrashUploadProcessTest, ACrashIsUploadedToTheServiceAndItsFolderRemoved)
{
    E2e::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string root =
        dir.Path() + "/tmp/kestrix-" + std::to_string(geteuid()) + "/Brask/zel_crashreport/";
    const std::string keptDump = dir.Path() + "/kept.dmp";

    kivra_test::Server service;
    service.answer = [](const kivra_test::Document& d)
    { return d.Number("eventtype") == 0 ? kivra_test::SessionReply(9) : std::vector<unsigned char>{}; };
    service.Start();

    // No updates and no telemetry, so that only the crash service on loopback is reached.
    E2e::Child child(
        E2e::BinDir() + "/Kestrix",
        {"WorkingDirectory=" + dir.Path(), "WebBrowser:BrowserBinaryDirectory=" + E2e::BinDir(),
         "WebBrowser:LoadingScreenUrl=local:loading.html", "WebBrowser:LaunchUrl=local:main.html",
         "WebBrowser:CrashRecoveryUrl=local:recovery.html", "Updates:Enable=0", "Updates:PatchSelf=0",
         "Updates:EnablePatcherUpdates=0", "Logging:Address=", "InfiniteLoopMonitor:Enable=1",
         "CrashReporter:Address=" + service.HostText(),
         "CrashReporter:Filepath=" + E2e::BinDir() + "/zel_crashreport_uploader"},
        dir.Path(), {"KESTRIX_UI=headless", E2e::kCrashAsanOptions});
    ASSERT_TRUE(child.Started());

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    ASSERT_FALSE(child.Wait(0, status)) << "ended by itself, status " << status;
    std::ofstream(dir.Path() + "/Quillon.crash.txt").put('\n');
    // The monitor looks every 5 s. The uploader deletes each file once it was sent, so the dump is kept
    // under a second name as soon as it appears (the link follows the file while it is written), with the
    // folder's ".conf", written before it. The launcher waits for the uploader's run before it ends.
    std::string conf;
    std::string dumpName;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!child.Wait(0, status) && std::chrono::steady_clock::now() < deadline)
    {
        const std::vector<std::string> folders = E2e::FileNames(root, ".session");
        if (dumpName.empty() && folders.size() == 1)
        {
            const std::string folder = root + folders[0];
            const std::vector<std::string> dumps = E2e::FileNames(folder, ".dmp");
            if (dumps.size() == 1 && link((folder + "/" + dumps[0]).c_str(), keptDump.c_str()) == 0)
            {
                dumpName = dumps[0];
                conf = E2e::ReadAll(folder + "/.conf");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(child.Started()) << "still running";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(255, WEXITSTATUS(status));

    // The session start, the dump and the callstack request, in order. The launcher writes no user
    // files, so no log message comes before the dump.
    ASSERT_TRUE(service.WaitForDocuments(3, 5));
    const std::vector<kivra_test::Document> docs = service.Documents();
    EXPECT_TRUE(service.Valid());
    std::vector<uint32_t> types;
    for (const kivra_test::Document& d : docs)
    {
        types.push_back(d.Number("eventtype"));
    }
    ASSERT_EQ((std::vector<uint32_t>{0, 8, 33}), types);

    std::smatch version;
    ASSERT_TRUE(std::regex_match(conf, version, std::regex("-r\nQuillon Shell\n-v\n([0-9.]+)\n"))) << conf;
    EXPECT_EQ("Quillon Shell", docs[0].texts.at("productname"));
    EXPECT_EQ(version[1].str(), docs[0].texts.at("productversion"));

    ASSERT_FALSE(dumpName.empty()) << "no dump seen";
    EXPECT_TRUE(std::regex_match(dumpName, std::regex("Kestrix_[0-9]{8}_[0-9]{6}\\.dmp")));
    EXPECT_EQ(dumpName, docs[1].texts.at("binaryfilename"));
    const std::string& sent = docs[1].texts.at("data");
    EXPECT_EQ("MDMP", sent.substr(0, 4));
    const std::string written = E2e::ReadAll(keptDump);
    EXPECT_TRUE(sent == written) << "sent " << sent.size() << " bytes of " << written.size();
    auto dump = MinidumpTest::ReadDump(keptDump);
    EXPECT_EQ(0u, dump.count("error")) << dump["error"];
    EXPECT_EQ("11", dump["exception.code"]); // SIGSEGV

    // Nothing of the session is left behind.
    EXPECT_TRUE(E2e::FileNames(root, ".session").empty());
    std::vector<std::string> left;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error))
    {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

} // namespace
