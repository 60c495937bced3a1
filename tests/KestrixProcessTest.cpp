#include "tests/TestProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace
{

// The launcher runs headless until the user stops it; a stop by signal is a user exit that tears down in
// order and ends with exit code 0, well inside the teardown guard.
TEST(KestrixProcessTest, StopSignalEndsARunWithExitCodeZero)
{
    for (int signal : {SIGTERM, SIGINT})
    {
        E2e::TempDir dir;
        ASSERT_FALSE(dir.Path().empty());
        // Its browser engine, and local pages only, so that nothing leaves the machine.
        E2e::Child child(
            E2e::BinDir() + "/Kestrix",
            {"WorkingDirectory=" + dir.Path(), "WebBrowser:BrowserBinaryDirectory=" + E2e::BinDir(),
             "WebBrowser:LoadingScreenUrl=local:loading.html", "WebBrowser:LaunchUrl=local:main.html",
             "WebBrowser:CrashRecoveryUrl=local:recovery.html"},
            dir.Path(), {"KESTRIX_UI=headless"});
        ASSERT_TRUE(child.Started());

        // Let it get past start-up and run frames; it must still be running then.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int status = 0;
        ASSERT_FALSE(child.Wait(0, status)) << "ended by itself, status " << status;

        auto stopAt = std::chrono::steady_clock::now();
        child.Signal(signal);
        ASSERT_TRUE(child.Wait(5000, status)) << "signal " << signal;
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal << ", status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << signal;
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(3000));
    }
}

} // namespace
