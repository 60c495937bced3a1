#include "tests/TestProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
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
             "WebBrowser:CrashRecoveryUrl=local:recovery.html", "Updates:Enable=0", "Updates:PatchSelf=0",
             "Updates:EnablePatcherUpdates=0", "Logging:Address="},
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

// Each start counts itself in the game's user attributes file and records the launcher in the
// user's application registry.
TEST(KestrixProcessTest, StartsAreCountedAndTheLauncherIsRegistered)
{
    E2e::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string data = dir.Path() + "/data/LocalLow/Velmorine";
    // The game code is kept in lower case.
    const std::string attributes = data + "/UserAttributes/qlg.xml";
    const std::string registry = data + "/ApplicationRegistry.xml";
    const std::string log = dir.Path() + "/Quillon.libs/Logs/Kestrix.log";
    int launches = 0;
    for (int start = 1; start <= 2; ++start)
    {
        SCOPED_TRACE(start);
        // The registry's lock is shared by every launcher of the user, and a start that finds it taken
        // skips its entry at once: one started by another test at the same moment costs a start here.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            std::filesystem::remove(registry);
            std::filesystem::remove(log);
            E2e::Child child(E2e::BinDir() + "/Kestrix",
                             {"WorkingDirectory=" + dir.Path(), "Settings:GameCode=QLG",
                              "WebBrowser:BrowserBinaryDirectory=" + E2e::BinDir(),
                              "WebBrowser:LoadingScreenUrl=local:loading.html",
                              "WebBrowser:LaunchUrl=local:main.html",
                              "WebBrowser:CrashRecoveryUrl=local:recovery.html", "Updates:Enable=0",
                              "Updates:PatchSelf=0", "Updates:EnablePatcherUpdates=0", "Logging:Address="},
                             dir.Path(), {"KESTRIX_UI=headless"});
            ASSERT_TRUE(child.Started());
            ++launches;
            // The registry entry is the last start-up step.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (E2e::ReadAll(log).find("Registered the application.") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            int status = 0;
            child.Signal(SIGTERM);
            ASSERT_TRUE(child.Wait(5000, status));
            EXPECT_EQ(E2e::ReadAll(attributes),
                      "<KestrixUserAttributes LaunchCount=\"" + std::to_string(launches) + "\"/>\r\n\r\n");
            if (std::filesystem::exists(registry) ||
                E2e::ReadAll(log).find("Failed to obtain access to application registry") == std::string::npos)
            {
                break;
            }
        }
    }
    std::string text = E2e::ReadAll(registry);
    EXPECT_NE(text.find("<ApplicationRegistry Version=\"1\" "), std::string::npos) << text;
    const std::string entry =
        "<Application Guid=\"{805ACF13-47BC-4cc3-878F-771D53BD2C59}\" Environment=\"live\" Path=\"" +
        E2e::BinDir() + "\" Name=\"Quillon Shell\" Version=\"5.2.5.22\"";
    EXPECT_NE(text.find(entry), std::string::npos) << text;
}

} // namespace
