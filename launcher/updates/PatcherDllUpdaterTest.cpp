// The plug-in updater against an HTTP server on loopback: version file, signed and compressed download,
// the replacement of the installed file and the update lock, on an injected clock.

#include "launcher/updates/PatcherDllUpdater.h"

#include "foundation/Mutex.h"
#include "launcher/identity/KernelObjectNames.h"
#include "launcher/updates/SignatureCheck.h"
#include "launcher/updates/UpdateTestSupport.h"
#include "netlog/http/HttpTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using QlUtils::PatcherDllUpdater;
using ::testing::ElementsAre;

namespace
{

using namespace UpdateTestSupport;

// An HTTP/1.1 server on 127.0.0.1 that answers each path from its table.
class LoopbackServer
{
public:
    enum class Mode
    {
        Full,        // the whole body
        CloseMidway, // half the announced body, then the connection closes
        Silent,      // nothing at all
    };
    // An aggregate, so tests fill it by position as {status, body, mode}. A new field belongs at
    // the end, or the brace lists in the tests would assign to the wrong members.
    struct Route
    {
        int status = 200;
        Bytes body;
        Mode mode = Mode::Full;
    };

    // A later call for the same path replaces the earlier route. The lock is needed because the
    // test thread writes the table while the server's thread may be looking a path up in it.
    void Set(const std::string& path, Route route)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routes[path] = std::move(route);
    }
    std::string Url(const std::string& path) const { return HttpTestSupport::Url(m_server.Port(), path); }
    // Returns a copy made under the lock, so a test can compare it while the server still runs.
    // The list is not emptied between runs; a test with several runs has to subtract what was
    // there before.
    std::vector<std::string> Requested()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requested;
    }

private:
    std::string Answer(const std::string& requestLine)
    {
        // Takes a request line such as "GET /npvarlo.dll.zs HTTP/1.1": the path starts at index 4,
        // the next space is at 19, so 15 characters are cut out.
        std::string path = requestLine.substr(4, requestLine.find(' ', 4) - 4);
        Route route;
        {
            // The lock covers only the log entry and the copy of the route; the answer is then
            // built from the copy. The path is logged before the mode is looked at, so silent and
            // unknown paths appear in Requested() too.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requested.push_back(path);
            auto found = m_routes.find(path);
            route = found == m_routes.end() ? Route{404, "missing", Mode::Full} : found->second;
        }
        if (route.mode == Mode::Silent)
        {
            return "";
        }
        // The announced length is that of the whole body in CloseMidway as well. A body of 1000
        // bytes is announced as 1000 and 500 are sent, which is how the client can tell that the
        // transfer was cut short.
        std::string answer = "HTTP/1.1 " + std::to_string(route.status) +
                             " X\r\nContent-Length: " + std::to_string(route.body.size()) + "\r\n\r\n";
        if (route.mode == Mode::CloseMidway)
        {
            return answer + route.body.substr(0, route.body.size() / 2) + "<close>";
        }
        return answer + route.body;
    }

    std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::vector<std::string> m_requested;
    // Last, so that its thread starts after the table exists and ends before it goes.
    HttpTestSupport::ScriptedServer m_server{[this](int, const std::string& line) { return Answer(line); }};
};

// Starts at 4294967296, one more than 32 bits can hold, so a time squeezed into 32 bits would not
// survive the tests. It is shared by all tests and not reset, so they measure differences from a
// start value and not absolute times.
int64_t g_nowMs = int64_t(1) << 32;
int64_t FakeNow()
{
    return g_nowMs;
}

// Turns the reports into short strings that a test can compare as a list. Lengths and durations
// are left out because they vary with the package and the run; state transitions and state events
// keep the empty base methods and are not recorded.
class RecordingHandler : public QlUtils::PatcherDllUpdaterHandler
{
public:
    void OnCheckStarted(PatcherDllUpdater*, const QlUtils::Version& current) override
    {
        calls.push_back("CheckStarted(" + Text(current) + ")");
    }
    void OnVersionFileResult(PatcherDllUpdater*, bool gotData, int code, int, const QlUtils::Version& latest,
                             int) override
    {
        calls.push_back("VersionFile(" + std::to_string(gotData) + "," + std::to_string(code) + "," +
                        Text(latest) + ")");
    }
    void OnDownloadStarted(PatcherDllUpdater*, const QlUtils::Version& latest) override
    {
        calls.push_back("DownloadStarted(" + Text(latest) + ")");
    }
    void OnDownloadResult(PatcherDllUpdater*, bool valid, int code, int, const QlUtils::Version&,
                          int) override
    {
        calls.push_back("Download(" + std::to_string(valid) + "," + std::to_string(code) + ")");
    }
    void OnPatcherDllUpdateComplete(PatcherDllUpdater*, int result, const QlUtils::Version& current,
                                    const QlUtils::Version& latest, int) override
    {
        calls.push_back("Complete(" + std::to_string(result) + "," + Text(current) + "," + Text(latest) +
                        ")");
    }
    // Prints only the part that holds the plug-in's number in these tests, such as 11 for the
    // installed library. A version that was not read prints as 0.
    static std::string Text(const QlUtils::Version& version) { return std::to_string(version.Part(3)); }
    // Grows over every run that uses this handler, so a test that looks at the calls of one run
    // among several has to clear it first.
    std::vector<std::string> calls;
};

class PatcherDllUpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array and not a string constant, because mkdtemp replaces the X characters in
        // place with the name it created.
        char pattern[] = "/tmp/kx-updater-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_pluginPath = m_dir + "/plugins/npvarlo.dll";
        std::filesystem::create_directories(m_dir + "/plugins");
        // This source and the signature key below are process-wide settings, which is why TearDown
        // takes both out again. They have to be in place before an updater runs.
        QlUtils::System::SetUserIdentifierSource([] { return std::string("updater-test-user"); });
        // Has to be the counterpart of the key that Sign uses; otherwise even the intact package
        // would end in ResultBadSignature.
        SetSignatureKey(std::shared_ptr<const SignatureKey>(SignatureKey::FromPem(kTestPublicKey, nullptr)));
        // Two real libraries with different versions: the updater can read a version from each,
        // and comparing file contents shows which one is installed after a run.
        m_newLibrary = ReadFile(BinDir() + "/npvarlo-variants/versiononly/npvarlo.dll");     // version 12
        m_installedLibrary = ReadFile(BinDir() + "/npvarlo-variants/nobrowser/npvarlo.dll"); // version 11
        ASSERT_FALSE(m_newLibrary.empty());
        ASSERT_FALSE(m_installedLibrary.empty());
        // Compressed first and signed afterwards, so the signature covers the compressed bytes.
        // The updater goes the other way: it checks the signature and only then unpacks.
        m_package = Sign(LzmaPack(m_newLibrary));
    }
    void TearDown() override
    {
        SetSignatureKey(nullptr);
        QlUtils::System::SetUserIdentifierSource(nullptr);
        std::filesystem::remove_all(m_dir);
    }

    // Also puts the old library back over a newer one, which loops rely on after a round that
    // succeeded.
    void Install() { WriteFile(m_pluginPath, m_installedLibrary); }
    void Serve(const std::string& version, const Bytes& package, int packageStatus = 200,
               LoopbackServer::Mode mode = LoopbackServer::Mode::Full)
    {
        // The version file is served with status 200 here whatever the arguments say;
        // packageStatus and mode affect the library alone.
        m_server.Set("/VarloVersion.txt", {200, version, LoopbackServer::Mode::Full});
        m_server.Set("/npvarlo.dll.zs", {packageStatus, package, mode});
    }

    // Starts the updater and pumps it until it stops; advanceMs moves the clock on each pump.
    void Run(PatcherDllUpdater& updater, int advanceMs = 0)
    {
        updater.SetHandler(&m_handler);
        updater.Start("Quillon Shell", m_pluginPath.c_str(), m_server.Url("/VarloVersion.txt").c_str(),
                      m_server.Url("/npvarlo.dll.zs").c_str());
        // The limit runs on the real clock, since the HTTP traffic is real and g_nowMs may stand
        // still. It keeps a stuck updater from hanging the test; the expectation after the loop
        // then reports it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (updater.IsRunning() && std::chrono::steady_clock::now() < deadline)
        {
            updater.GiveTime();
            // With advanceMs at 0 the injected time does not move, so the updater's own time-outs
            // cannot expire however slow the machine is.
            g_nowMs += advanceMs;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(updater.IsRunning());
    }
    PatcherDllUpdater::Setup MakeSetup()
    {
        PatcherDllUpdater::Setup setup;
        // Only the updater's time-outs follow FakeNow; its HTTP manager keeps the clock of the
        // default httpSettings. Without a dialog and a localize function the tests need no window
        // and no translations.
        setup.clock = FakeNow;
        return setup;
    }
    // Nothing but the plug-in file itself is left in its folder (no temporary file).
    std::vector<std::string> FolderEntries() const
    {
        std::vector<std::string> names;
        // Looks at the plugins folder even when a test has changed m_pluginPath. The order of
        // directory entries is unspecified, so a check that expects more than one name would have
        // to sort them.
        for (const auto& entry : std::filesystem::directory_iterator(m_dir + "/plugins"))
        {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string m_dir;
    std::string m_pluginPath;
    Bytes m_newLibrary;
    Bytes m_installedLibrary;
    Bytes m_package;
    LoopbackServer m_server;
    RecordingHandler m_handler;
};

// Only a readable version that is equal or older stops the update. A version file that cannot be
// used leads to a download, just as a newer version does.
TEST_F(PatcherDllUpdaterTest, TheVersionFileDecidesWhetherTheSignedLibraryIsInstalled)
{
    struct Case
    {
        const char* versionFile;
        int versionStatus;
        int result;
        bool downloaded;
    };
    const Case cases[] = {
        {"12\r\n", 200, PatcherDllUpdater::ResultSucceeded, true},            // newer
        {"11", 200, PatcherDllUpdater::ResultNoUpdateAvailable, false},       // the installed one
        {" 3\n", 200, PatcherDllUpdater::ResultNoUpdateAvailable, false},     // older
        {"<html>busy</html>", 200, PatcherDllUpdater::ResultSucceeded, true}, // no version: update
        {"12abc", 200, PatcherDllUpdater::ResultSucceeded, true},
        {"", 200, PatcherDllUpdater::ResultSucceeded, true},
        {"12", 404, PatcherDllUpdater::ResultSucceeded, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.versionFile) + " " + std::to_string(c.versionStatus));
        // A row that succeeded left version 12 in place; without the old library back, the next
        // row would compare against 12 instead of 11.
        Install();
        Serve("", m_package);
        // Replaces the version route that Serve has just set, because Serve cannot give that file
        // a status other than 200.
        m_server.Set("/VarloVersion.txt", {c.versionStatus, c.versionFile, LoopbackServer::Mode::Full});
        // The server and its request log outlive the rows, so the length before the run marks
        // where this row's requests begin.
        size_t before = m_server.Requested().size();
        PatcherDllUpdater updater(MakeSetup());
        m_handler.calls.clear();
        Run(updater);

        EXPECT_EQ(updater.GetLastResult(), c.result);
        std::vector<std::string> requested = m_server.Requested();
        requested.erase(requested.begin(), requested.begin() + static_cast<long>(before));
        if (c.downloaded)
        {
            EXPECT_THAT(requested, ElementsAre("/VarloVersion.txt", "/npvarlo.dll.zs"));
            EXPECT_TRUE(ReadFile(m_pluginPath) == m_newLibrary);
            // Holds even for rows whose version file states no number, so there the 12 has to come
            // from the downloaded library.
            EXPECT_EQ(updater.GetLatestVersion().Part(3), 12);
            // The current version in the final report is still 11, the one found at the start,
            // although the file on disk is 12 by then.
            EXPECT_EQ(m_handler.calls.back(), "Complete(0,11,12)");
        }
        else
        {
            EXPECT_THAT(requested, ElementsAre("/VarloVersion.txt"));
            EXPECT_TRUE(ReadFile(m_pluginPath) == m_installedLibrary);
        }
        EXPECT_THAT(FolderEntries(), ElementsAre("npvarlo.dll"));
    }
}

TEST_F(PatcherDllUpdaterTest, ANewerLibraryReportsEveryStepInOrder)
{
    Install();
    Serve("12", m_package);
    PatcherDllUpdater updater(MakeSetup());
    Run(updater);
    EXPECT_THAT(m_handler.calls, ElementsAre("CheckStarted(11)", "VersionFile(1,200,12)",
                                             "DownloadStarted(12)", "Download(1,200)", "Complete(0,11,12)"));
}

TEST_F(PatcherDllUpdaterTest, ARefusedDownloadLeavesTheInstalledFileAsItWas)
{
    Bytes tampered = m_package;
    // The exclusive or flips exactly one bit, so the byte is sure to differ while the package
    // keeps its length.
    tampered[20] = static_cast<char>(tampered[20] ^ 0x01);
    // The server announces the shortened size, so the transfer itself completes and the signature
    // check is what refuses it. In the CloseMidway row the announced size is not reached, and the
    // result is ResultDownloadFailed instead.
    Bytes cut = m_package.substr(0, m_package.size() - 10);
    // Carries a valid signature over 4000 bytes that are no LZMA data, so it gets past the
    // signature check and fails in the step after it.
    Bytes notLzma = Sign(Bytes(4000, 'x'));
    struct Case
    {
        const char* name;
        Bytes package;
        int status;
        LoopbackServer::Mode mode;
        int result;
    };
    const Case cases[] = {
        {"bad signature", tampered, 200, LoopbackServer::Mode::Full, PatcherDllUpdater::ResultBadSignature},
        {"short file", cut, 200, LoopbackServer::Mode::Full, PatcherDllUpdater::ResultBadSignature},
        {"connection closed midway", m_package, 200, LoopbackServer::Mode::CloseMidway,
         PatcherDllUpdater::ResultDownloadFailed},
        {"not found", m_package, 404, LoopbackServer::Mode::Full, PatcherDllUpdater::ResultDownloadFailed},
        {"signed but not compressed", notLzma, 200, LoopbackServer::Mode::Full,
         PatcherDllUpdater::ResultFailedToDecompress},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Install();
        Serve("12", c.package, c.status, c.mode);
        PatcherDllUpdater updater(MakeSetup());
        Run(updater);
        EXPECT_EQ(updater.GetLastResult(), c.result);
        EXPECT_TRUE(ReadFile(m_pluginPath) == m_installedLibrary);
        EXPECT_THAT(FolderEntries(), ElementsAre("npvarlo.dll"));
    }
}

TEST_F(PatcherDllUpdaterTest, WithoutAnInstalledLibraryItDownloadsAtOnceIntoANewFolder)
{
    // Neither of the two parent folders exists, so the run succeeds only if the updater creates
    // them.
    m_pluginPath = m_dir + "/new/folder/npvarlo.dll";
    Serve("12", m_package);
    PatcherDllUpdater updater(MakeSetup());
    Run(updater);
    EXPECT_EQ(updater.GetLastResult(), PatcherDllUpdater::ResultSucceeded);
    // The version file is served but not requested: with nothing installed there is no version to
    // compare, and the updater goes straight to the library.
    EXPECT_THAT(m_server.Requested(), ElementsAre("/npvarlo.dll.zs"));
    EXPECT_TRUE(ReadFile(m_pluginPath) == m_newLibrary);
    // The latest version is still 0 when the download starts, since no version file was read, and
    // is 12 once the library has been unpacked.
    EXPECT_THAT(m_handler.calls, ElementsAre("DownloadStarted(0)", "Download(1,200)", "Complete(0,0,12)"));
}

TEST_F(PatcherDllUpdaterTest, AFileThatCannotBeReplacedFailsToSave)
{
    // A folder where the file should be: the rename over it fails.
    std::filesystem::create_directories(m_pluginPath);
    // A folder has no readable plug-in version, so the updater downloads at once and gets as far
    // as the rename.
    Serve("12", m_package);
    PatcherDllUpdater updater(MakeSetup());
    Run(updater);
    EXPECT_EQ(updater.GetLastResult(), PatcherDllUpdater::ResultFailedToSave);
    EXPECT_TRUE(std::filesystem::is_directory(m_pluginPath));
    // The one entry is the folder itself, which shows that the temporary file was removed after
    // the failed rename.
    EXPECT_THAT(FolderEntries(), ElementsAre("npvarlo.dll"));
}

TEST_F(PatcherDllUpdaterTest, SilentServersRunOutOfTimeOnTheInjectedClock)
{
    Install();
    m_server.Set("/VarloVersion.txt", {200, "12", LoopbackServer::Mode::Silent});
    PatcherDllUpdater check(MakeSetup());
    int64_t start = g_nowMs;
    // At 50 ms a pump the limit of 5000 ms is passed after roughly a hundred pumps. The bounds
    // below allow up to 1000 ms more, which is 20 pumps.
    Run(check, 50);
    EXPECT_EQ(check.GetLastResult(), PatcherDllUpdater::ResultCheckTimedOut);
    EXPECT_GT(g_nowMs - start, PatcherDllUpdater::kCheckTimeoutMs);
    EXPECT_LT(g_nowMs - start, PatcherDllUpdater::kCheckTimeoutMs + 1000);

    // Also makes the version file answer again, so that this run gets past the check and only the
    // library stays silent.
    Serve("12", m_package, 200, LoopbackServer::Mode::Silent);
    PatcherDllUpdater download(MakeSetup());
    start = g_nowMs;
    // Steps of 1000 ms reach the 120000 ms limit in about 120 pumps. The check limit of 5000 ms
    // applies first, so the version file has to arrive within about five pumps; a larger step
    // would leave even fewer.
    Run(download, 1000);
    EXPECT_EQ(download.GetLastResult(), PatcherDllUpdater::ResultDownloadTimedOut);
    EXPECT_GT(g_nowMs - start, PatcherDllUpdater::kDownloadTimeoutMs);
    EXPECT_TRUE(ReadFile(m_pluginPath) == m_installedLibrary);
}

TEST_F(PatcherDllUpdaterTest, AnotherProcessHoldingTheLockIsWaitedForUpToFiveSeconds)
{
    Install();
    Serve("12", m_package);
    TarnUtil::IString<char> name;
    // Has to be built from the same kind, tag and plug-in path as the updater's own lock; with
    // another name the two would not meet and the updater would not wait.
    ASSERT_TRUE(QlUtils::System::MakeProcessObjectNameForKind(QlUtils::System::ProcessObjectKindInstalling,
                                                              PatcherDllUpdater::kLockTag,
                                                              m_pluginPath.c_str(), name));

    for (bool releaseEarly : {true, false})
    {
        SCOPED_TRACE(releaseEarly);
        std::atomic<bool> locked{false};
        std::atomic<bool> release{false};
        // The lock is taken and given back on this second thread, which plays the other process;
        // the two flags tell each side when to go on.
        std::thread other(
            [&]
            {
                TarnUtil::Mutex lock(name.c_str());
                ASSERT_TRUE(lock.TryLock());
                locked = true;
                while (!release)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                lock.Unlock();
            });
        // The updater may start only once the lock is held, or it could take the lock itself and
        // begin the update.
        while (!locked)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        PatcherDllUpdater updater(MakeSetup());
        updater.SetHandler(&m_handler);
        updater.Start("Quillon Shell", m_pluginPath.c_str(), m_server.Url("/VarloVersion.txt").c_str(),
                      m_server.Url("/npvarlo.dll.zs").c_str());
        // Moves the clock by 20 times 100 ms, which is 2000 ms and well inside the five seconds,
        // so the updater must still be waiting afterwards. Run is not used because it would pump
        // on to the end.
        for (int i = 0; i < 20; ++i)
        {
            updater.GiveTime();
            g_nowMs += 100;
        }
        EXPECT_TRUE(updater.IsWaitingForOtherProcess());
        if (releaseEarly)
        {
            release = true;
            // Joining before the next pump makes sure that the lock has really been given back and
            // not merely that its release was asked for.
            other.join();
        }
        // Up to 10000 ms more, enough to pass the five seconds when the lock stays held. No real
        // sleep is needed, since this path makes no HTTP request.
        for (int i = 0; i < 100 && updater.IsRunning(); ++i)
        {
            updater.GiveTime();
            g_nowMs += 100;
        }
        EXPECT_EQ(updater.GetLastResult(), releaseEarly ? PatcherDllUpdater::ResultSucceeded
                                                        : PatcherDllUpdater::ResultUpdateInProgress);
        // After an early release the updater takes the version of the installed file as the
        // latest, still 11 because the other thread changed nothing. When it gives up, the latest
        // version stays unread at 0.
        EXPECT_EQ(updater.GetLatestVersion().Part(3), releaseEarly ? 11 : 0);
        if (!releaseEarly)
        {
            // Freed only now, so that the lock was held for the whole wait. The join has to come
            // before the round ends, because the thread uses this round's flags and a joinable
            // std::thread must not be destroyed.
            release = true;
            other.join();
        }
        // No version file was asked for: the other process does the update.
        EXPECT_TRUE(m_server.Requested().empty());
        EXPECT_TRUE(ReadFile(m_pluginPath) == m_installedLibrary);
    }
}

TEST(PatcherDllUpdaterVersionFileTest, OnlyAPlainPositiveNumberIsAVersion)
{
    // A second value of -1 means that the text must be refused. 2147483647 is the largest int and
    // still accepted; 2147483648 is one more and must be refused, not wrapped round.
    const std::pair<const char*, int> cases[] = {
        {"42", 42},         {" 42\r\n", 42}, {"2147483647", 2147483647},
        {"2147483648", -1}, {"0", -1},       {"-3", -1},
        {"+3", -1},         {"4 2", -1},     {"", -1},
        {"\n", -1},         {"42x", -1},     {"x42", -1},
    };
    for (const auto& c : cases)
    {
        int version = 0;
        bool ok = PatcherDllUpdater::ParseVersionFile(reinterpret_cast<const unsigned char*>(c.first),
                                                      static_cast<int>(std::strlen(c.first)), version);
        EXPECT_EQ(ok ? version : -1, c.second) << c.first;
    }
    // Longer than a version file can be.
    std::string padded = "42" + std::string(300, ' ');
    int version = 0;
    // The text is 302 bytes long and white space around the number is otherwise allowed, so it is
    // the length alone that gets it refused.
    EXPECT_FALSE(PatcherDllUpdater::ParseVersionFile(reinterpret_cast<const unsigned char*>(padded.data()),
                                                     static_cast<int>(padded.size()), version));
}

} // namespace
