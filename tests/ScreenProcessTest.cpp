// The launcher against its browser engine and a site on a loopback HTTP server: the loading page, the main
// page, the recovery page and the window closed from the page.

#include "tests/TestProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

// A loopback HTTP server over a folder. /slow-main.html answers the main page after a second;
// /crashonce.html answers a page that crashes its renderer the first
// time and the normal main page afterwards; every request is written to requests.txt. Nothing may be
// cached.
constexpr const char* kServerScript = R"PY(
import functools, http.server, os, socketserver, sys, time
root, port_file = sys.argv[1], sys.argv[2]
crashed = []
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(root, "..", "requests.txt"), "a") as f:
            f.write(self.path + "\n")
        if self.path == "/slow-main.html":
            time.sleep(1.0)
            self.path = "/main.html"
        if self.path == "/crashonce.html":
            self.path = "/main.html" if crashed else "/crash.html"
            crashed.append(1)
        super().do_GET()
    def end_headers(self):
        # The pages change from one request to the next: no engine may keep them.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        # The plain bind: the HTTP server's own looks the bound address up by name.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
server = Server(("127.0.0.1", 0), functools.partial(Handler, directory=root))
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
)PY";

// Has no script, so nothing in the page itself leads on to the main page.
constexpr const char* kLoadingPage =
    "<html><head><title>Loading</title></head><body><p>Loading</p></body></html>";
// Closes the window through the script object shortly after it loaded.
constexpr const char* kMainPage = "<html><head><title>Main</title></head><body><p>Main</p><script>"
                                  "console.log('main page: viewport=' + typeof LauncherViewport);"
                                  "setTimeout(function () { LauncherViewport.AppCloseByUser(); }, 300);"
                                  "</script></body></html>";
// The 100 ms delay lets the page finish loading before its renderer goes down, so the launcher
// first logs a displayed main screen; the crash test counts that line.
constexpr const char* kCrashPage = "<html><head><title>Crash</title></head><body><p>Crash</p><script>"
                                   "setTimeout(function () { location.href = 'about:crash'; }, 100);"
                                   "</script></body></html>";
// Reports the error code it was given, then closes the window.
constexpr const char* kRecoveryPage =
    "<html><head><title>Recovery</title></head><body><p>Recovery</p><script>"
    "console.log('recovery code=' + LauncherViewport.LastErrorCode);"
    "</script></body></html>";
// For a run whose main page never loads: the main page's script cannot end such a run, so this
// page closes the window itself after 300 ms.
constexpr const char* kClosingRecoveryPage =
    "<html><head><title>Recovery</title></head><body><p>Recovery</p><script>"
    "console.log('recovery code=' + LauncherViewport.LastErrorCode);"
    "setTimeout(function () { LauncherViewport.AppCloseByUser(); }, 300);"
    "</script></body></html>";

// Replaces an earlier file. The stream is a temporary, so the text is flushed and the file closed
// when the statement ends, before a process started next reads it.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Each test gets its own folder and site server, and RunLauncher points the launcher at that
// server through a configuration file. The tests then judge the run by its exit code, its logs and
// the server's list of requests.
class ScreenProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty path would put the folders below at the root of the file system. A fatal
        // failure in SetUp also keeps the test body from running.
        ASSERT_FALSE(dir.Path().empty());
        site = dir.Path() + "/site";
        // The run folder must exist before the launcher starts, because Child changes into it
        // before executing the program.
        std::system(("mkdir -p '" + site + "' '" + dir.Path() + "/run'").c_str());
        WriteFile(site + "/loading.html", kLoadingPage);
        WriteFile(site + "/main.html", kMainPage);
        WriteFile(site + "/crash.html", kCrashPage);
        WriteFile(site + "/recovery.html", kRecoveryPage);
        WriteFile(site + "/closing-recovery.html", kClosingRecoveryPage);
        // Kept beside the site folder and not in it, like the port file and requests.txt, so that
        // the server does not offer it as a page.
        WriteFile(dir.Path() + "/server.py", kServerScript);
        server = std::make_unique<E2e::Child>(
            "/usr/bin/python3",
            std::vector<std::string>{dir.Path() + "/server.py", site, dir.Path() + "/port"}, dir.Path(),
            std::vector<std::string>{});
        ASSERT_TRUE(server->Started());
        // The script binds port 0, so the system picks a free port, which the script reports
        // through the port file. The file is polled up to 100 times at 50 ms, about five seconds.
        // The script writes a temporary file and renames it, so a read finds either nothing or the
        // whole number.
        for (int i = 0; i < 100 && port.empty(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            port = E2e::ReadAll(dir.Path() + "/port");
        }
        ASSERT_FALSE(port.empty()) << "the site server did not start";
    }

    // Gives a usable address only after SetUp has read the port.
    std::string Url(const std::string& page) const { return "http://127.0.0.1:" + port + "/" + page; }

    // Runs the launcher until it ends by itself; its exit code, -1 when it had to be stopped.
    int RunLauncher(const std::string& launchPage, const std::string& recoveryPage, int timeoutMs = 20000)
    {
        std::string work = dir.Path() + "/run";
        std::string bin = E2e::BinDir();
        // Written anew for each run, since the addresses hold the port this test's server was
        // given and the pages differ from test to test.
        WriteFile(work + "/Quillon.ini", "[Settings]\nGameCode=test\n"
                                         "[WebBrowser]\nBrowserBinaryDirectory=" +
                                             bin +
                                             "\n"
                                             "LoadingScreenUrl=" +
                                             Url("loading.html") +
                                             "\n"
                                             "LaunchUrl=" +
                                             Url(launchPage) +
                                             "\n"
                                             "CrashRecoveryUrl=" +
                                             Url(recoveryPage) +
                                             "\n"
                                             "[Updates]\nEnable=0\nPatchSelf=0\nEnablePatcherUpdates=0\n"
                                             "EnableUpdaterUpdates=0\nPatcherDllFolder=" +
                                             bin +
                                             "\n"
                                             "PatcherDllFilename=npvarlo.dll\n"
                                             "[Logging]\nAddress=\n[CrashReporter]\nAddress=\n"
                                             "[InfiniteLoopMonitor]\nEnable=0\n");
        E2e::Child launcher(bin + "/Kestrix", {"WorkingDirectory=" + work}, work, {"KESTRIX_UI=headless"});
        // The negative results cannot be mistaken for exit codes, which lie between 0 and 255: -2
        // is a launcher that did not start, -1 a timeout and -3 an end by a signal.
        if (!launcher.Started())
        {
            return -2;
        }
        int status = 0;
        if (!launcher.Wait(timeoutMs, status))
        {
            // SIGKILL cannot be handled or ignored, so the second Wait only has to collect the
            // process; its status is not passed on.
            launcher.Signal(SIGKILL);
            launcher.Wait(2000, status);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    }

    // A missing file reads as empty text, and a check that some text is absent passes on that.
    // Pair such a check with one for text that must be there.
    std::string Log(const std::string& file) const
    {
        return E2e::ReadAll(dir.Path() + "/run/Quillon.libs/Logs/" + file);
    }

    // Members are destroyed in reverse order: server, declared last, goes first, so the Python
    // process has ended before dir removes the folder it serves.
    E2e::TempDir dir;
    std::string site;
    std::string port;
    std::unique_ptr<E2e::Child> server;
};

TEST_F(ScreenProcessTest, ACleanLoadReachesTheMainScreenAndThePageClosesTheWindowAsAUserExit)
{
    // The server holds this page back for a second, which gives the loading screen time to be
    // displayed before the main page arrives.
    EXPECT_EQ(RunLauncher("slow-main.html", "recovery.html"), 0);

    std::string log = Log("Kestrix.log");
    EXPECT_NE(log.find("Displaying Loading screen, url=" + Url("loading.html")), std::string::npos) << log;
    // A position in the log stands for time. For missing text find returns npos, the largest
    // value, so the comparison also fails when the loading line is absent.
    EXPECT_LT(log.find("Displaying Loading screen"), log.find("newState=DisplayingMainScreen"));
    EXPECT_NE(log.find("Main screen displayed, url=" + Url("slow-main.html")), std::string::npos);
    EXPECT_NE(log.find("Engine viewport closed by user, will request shutdown."), std::string::npos);
    EXPECT_NE(log.find("RequestShutdown - Shutdown requested, reason=UserExit."), std::string::npos);
    EXPECT_EQ(log.find("DisplayingRecoveryScreen"), std::string::npos);
    EXPECT_NE(Log("JavascriptConsole.log").find("main page: viewport=object"), std::string::npos);
}

TEST_F(ScreenProcessTest, AMissingMainPageLeadsToTheRecoveryPageWithItsErrorCode)
{
    // No such page is in the site, so the server answers 404. The recovery page has to be the
    // closing one, because here no main page runs to close the window.
    EXPECT_EQ(RunLauncher("missing.html", "closing-recovery.html"), 0);

    std::string log = Log("Kestrix.log");
    EXPECT_NE(log.find("Main screen failed to loaded, url=" + Url("missing.html")), std::string::npos) << log;
    EXPECT_NE(log.find("Fatal error occurred, errorCode=4."), std::string::npos);
    EXPECT_NE(log.find("Displaying Recovery screen, url=" + Url("closing-recovery.html")), std::string::npos);
    // The page reads the launcher's error code, 4, and the HTTP status, 404, joined by a dash.
    EXPECT_NE(Log("JavascriptConsole.log").find("recovery code=4-404"), std::string::npos)
        << Log("JavascriptConsole.log");
    EXPECT_NE(log.find("reason=UserExit."), std::string::npos);
}

TEST_F(ScreenProcessTest, AMainViewCrashShowsTheRecoveryPageAndReturnsToAWorkingMainPage)
{
    // The first request gets the crash page and adds to the script's crashed list. The next one
    // finds the list filled and gets the main page, which closes the window after 300 ms, so one
    // address serves both halves of the run.
    EXPECT_EQ(RunLauncher("crashonce.html", "recovery.html"), 0);

    std::string log = Log("Kestrix.log");
    EXPECT_NE(log.find("OnViewCrash - Web view crashed will attempt recovery, viewName=Main"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Fatal error occurred, errorCode=3."), std::string::npos);
    EXPECT_NE(log.find("Loading the recovery screen, url=" + Url("recovery.html")), std::string::npos);
    // The main page comes back after the recovery page and closes the window itself.
    EXPECT_EQ(E2e::Count(log, "Main screen displayed, url=" + Url("crashonce.html")), 2);
    // Being less than npos means only that the state change was found somewhere in the log.
    EXPECT_LT(log.find("oldState=DisplayingRecoveryScreen, newState=DisplayingMainScreen"),
              std::string::npos);
    EXPECT_NE(Log("JavascriptConsole.log").find("main page: viewport=object"), std::string::npos);
    // One request for the page that crashed and one for the return. The server forbids caching, so
    // the second load reaches it and is counted.
    EXPECT_EQ(E2e::Count(E2e::ReadAll(dir.Path() + "/requests.txt"), "/crashonce.html"), 2);
}

} // namespace
