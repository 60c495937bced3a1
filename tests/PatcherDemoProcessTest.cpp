// The launcher with the stand-in patcher plug-in on the demo's main page, served by the demo's own server:
// the page's commands reach the plug-in in order, the plug-in's reports reach the page and the telemetry
// path, and Play starts the demo game, which signals the launcher that it is ready.

#include "tests/TestProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// The log file's lines that hold text, as "<level> <message>" (the level is the file's sixth column and
// the message its last).
std::vector<std::string> LogLines(const std::string& path, const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : ReadLines(path))
    {
        if (line.find(text) == std::string::npos)
        {
            continue;
        }
        std::vector<std::string> columns;
        std::stringstream split(line);
        for (std::string column; std::getline(split, column, '\t');)
        {
            columns.push_back(column);
        }
        out.push_back(columns.size() > 6 ? columns[5] + " " + columns.back() : line);
    }
    return out;
}

class PatcherDemoProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.Path().empty());
        std::system(("mkdir -p '" + dir.Path() + "/run'").c_str());
        site = std::make_unique<E2e::DemoSite>(dir.Path());
        ASSERT_TRUE(site->Started()) << "the demo's site server did not start";
    }

    std::string Logs() const { return dir.Path() + "/run/Quillon.libs/Logs/"; }

    // Runs the launcher in the demo's configuration until it ends; its exit code, -1 when it was stopped.
    int RunLauncher(const std::string& launchPage)
    {
        std::string work = dir.Path() + "/run";
        E2e::Child launcher(E2e::BinDir() + "/Kestrix", site->LauncherArgs(work, launchPage), work,
                            {"KESTRIX_UI=headless", "NPVARLO_JOURNAL=" + dir.Path() + "/journal.txt"});
        if (!launcher.Started())
        {
            return -2;
        }
        int status = 0;
        if (!launcher.Wait(30000, status))
        {
            launcher.Signal(SIGKILL);
            launcher.Wait(2000, status);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    }

    E2e::TempDir dir;
    std::unique_ptr<E2e::DemoSite> site;
};

TEST_F(PatcherDemoProcessTest, ThePagePatchesThroughThePluginAndPlayStartsTheGame)
{
    // autoplay: the page presses Play once the patch is ready and closes the window when the game ended.
    ASSERT_EQ(RunLauncher("main.html?autoplay=1&autoclose=25000"), 0);

    const std::string bin = E2e::BinDir();
    const std::string digest = "http://127.0.0.1/demo/digest.xml";
    // The launcher creates and initialises the object, the page creates the plug-in for its game folder,
    // names its callback object and performs "update", then Play performs "launch", which starts the game.
    const std::vector<std::string> expected = {
        "CreatePatcherBrowser",
        "Initialize",
        "SetHandler",
        "Initialize",
        "SetParameter callbackObject=PatcherCallbacks",
        "SetParameter folder=DemoGame",
        "SetParameter command=update",
        "SetParameter src=" + digest,
        "SetParameter outputVersion=2",
        "Run update",
        "OpenStream " + digest,
        "SetParameter folder=DemoGame",
        "SetParameter command=launch",
        "SetParameter src=" + digest,
        "SetParameter outputVersion=2",
        "Run launch",
        "Launch " + bin + "/demo_game",
        "OpenStream " + digest,
        "Exit 0",
        "SetHandler(none)",
        "DestroyPatcherBrowser",
    };
    // The log handler is cleared whenever a library is released (a version read of the file included);
    // the last call of all is the release at shutdown.
    std::vector<std::string> journal = ReadLines(dir.Path() + "/journal.txt");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "SetLogHandler(none)");
    std::vector<std::string> calls;
    for (const std::string& line : journal)
    {
        if (line != "SetLogHandler(none)")
        {
            calls.push_back(line);
        }
    }
    EXPECT_EQ(calls, expected);

    // The page received the reports in order.
    std::string console = E2e::ReadAll(Logs() + "JavascriptConsole.log");
    std::vector<std::string> shown = {"patcher: Plug-in version 1",     "patcher: Downloading 0%",
                                      "patcher: Downloading 50%",       "patcher: Downloading 100%",
                                      "patcher: Ready to play (Ok)",    "patcher: Starting the game",
                                      "patcher: Game is ready",         "patcher: Game ended, code 0"};
    size_t at = 0;
    for (const std::string& text : shown)
    {
        size_t found = console.find("message=" + text, at);
        EXPECT_NE(found, std::string::npos) << text << "\n" << console;
        at = found == std::string::npos ? at : found;
    }

    // Each tens-step of the download is reported once at INFO, with its telemetry event.
    std::vector<std::string> download = LogLines(Logs() + "PatcherProgress.log", "OnDownloadProgress");
    ASSERT_EQ(download.size(), 5u);
    for (const std::string& line : download)
    {
        EXPECT_EQ(line.rfind("4 OnDownloadProgress - progress=", 0), 0u) << line;
    }
    EXPECT_EQ(download[4], "4 OnDownloadProgress - progress=100%, downloaded=4096, totalToDownload=4096, "
                           "totalCompressedBytesInPackage=4096, loadState=Downloading, installStatus=Ok");
    std::string events = E2e::ReadAll(Logs() + "PatcherEvents.log");
    EXPECT_EQ(E2e::Count(events, "OnReady - loadState=Ok"), 1) << events;
    EXPECT_EQ(E2e::Count(events, "\tOnLaunch"), 1);
    EXPECT_EQ(E2e::Count(events, "OnExit - exitCode=0, ranForSeconds="), 1);

    std::string log = E2e::ReadAll(Logs() + "Kestrix.log");
    EXPECT_NE(log.find("Received game event ready signal."), std::string::npos) << log;
    EXPECT_EQ(log.find("Game is ready event signaled but the main view is not active."), std::string::npos);
    EXPECT_NE(log.find("RequestShutdown - Shutdown requested, reason=UserExit."), std::string::npos);
}

} // namespace
