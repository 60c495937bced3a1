/*
 * Drives the updater interface from request building through command-line quoting to a child
 * process started from a file named Hollerin.exe, and checks what comes back through the handler,
 * the log and a journal file. The interface's time comes from a fake millisecond counter that the
 * tests advance by hand, while the child processes run in real time; the helpers that wait for
 * them are therefore bounded by the steady clock. The fixture gives each test a temporary folder
 * of its own and points the environment into it. Nothing happens in the background on the
 * interface's side: requests move on when a test calls GiveTime.
 */
#include "launcher/updates/ApplicationUpdaterApi.h"

#include "foundation/Array.h"
#include "foundation/Log.h"
#include "foundation/System.h"
#include "launcher/identity/KernelObjectNames.h"
#include "launcher/updates/SignatureCheck.h"
#include "platform/kobj/NamedMutex.h"
#include "platform/kobj/ObjectFolderTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using ApplicationUpdater::ApplicationUpdaterApi;
using ApplicationUpdater::UpdaterRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{

constexpr const char* kLauncherGuid = "{805ACF13-47BC-4cc3-878F-771D53BD2C59}";
constexpr const char* kOtherGuid = "{11111111-2222-3333-4444-555555555555}";

// Milliseconds. SetUp puts it back to 1000000, so time advanced in one test does not carry over
// into the next.
std::atomic<int64_t> g_nowMs{1000000};
int64_t FakeClock()
{
    return g_nowMs.load();
}

// Takes the place of the process's log handler for its own lifetime and then puts the previous one
// back, so captures have to nest like scopes. The tests declare it before the interface object,
// which keeps it installed until that object has been destroyed.
class LogCapture : public TarnUtil::LogHandler
{
public:
    LogCapture() : m_previous(TarnUtil::GetLogHandler()) { TarnUtil::SetLogHandler(this); }
    ~LogCapture() override { TarnUtil::SetLogHandler(m_previous); }
    void OnLog(int level, const char* channel, const char* format, va_list args) override
    {
        // Text beyond 4095 characters is cut off here, and Count cannot match anything in the lost
        // part.
        char text[4096];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m_lock);
        // The level and channel are kept in front of the text so that a test can check all three
        // in one search, as in "WARNING #ApplicationUpdaterApi.log Application updater failed to
        // validate".
        m_lines.push_back(std::string(TarnUtil::LogLevelNames[level]) + " " + (channel ? channel : "") + " " +
                          text);
    }
    // Counts lines rather than occurrences: a line that holds the part twice still adds one.
    int Count(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        int count = 0;
        for (const std::string& line : m_lines)
        {
            count += line.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }

private:
    TarnUtil::LogHandler* m_previous;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Flattens the callbacks into one list of texts, so that a single ElementsAre checks their order,
// their number and their arguments together.
class RecordingHandler : public ApplicationUpdater::ApplicationUpdaterApiHandler
{
public:
    void OnRequestSent(int trackingId) override { events.push_back("sent " + std::to_string(trackingId)); }
    void OnRequestComplete(int trackingId, int result, const char* guid, const char* a,
                           const char* b) override
    {
        // The last two strings are run together between brackets: "complete 1 0 {guid} []" means
        // tracking id 1, result 0 and both strings empty.
        events.push_back("complete " + std::to_string(trackingId) + " " + std::to_string(result) + " " +
                         guid + " [" + a + b + "]");
    }
    std::vector<std::string> events;
};

// Sets an environment variable for a scope. The name is kept as a bare pointer and must outlive
// the object, which string literals do.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name)
    {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name))
        {
            m_old = old;
        }
        setenv(name, value.c_str(), 1);
    }
    // A variable that was set but empty comes back as empty; one that did not exist is removed
    // again.
    ~ScopedVariable() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Holds a named mutex on a thread of its own (the named lock is recursive for the thread that holds it,
// so a holder on the test's thread would not keep the interface out).
class LockHolder
{
public:
    // Returns only after the thread has tried the lock, so Locked() already has its final answer
    // when the constructor is done.
    explicit LockHolder(const std::string& name)
        : m_thread(
              [this, name]
              {
                  Kobj::NamedMutex mutex(name);
                  std::unique_lock<std::mutex> lock(m_lock);
                  // TryLock does not wait: if someone else has the mutex, Locked() turns false and
                  // the test can check that, where a blocking lock would hang it.
                  m_locked = mutex.TryLock();
                  m_ready = true;
                  m_changed.notify_all();
                  // Waiting gives m_lock back, which lets the constructor see m_ready. The thread
                  // then stays here, still owning the named mutex, until the destructor sets
                  // m_release.
                  m_changed.wait(lock, [this] { return m_release; });
                  if (m_locked)
                  {
                      // Released by the thread that took it, as ownership belongs to the thread.
                      mutex.Unlock();
                  }
              })
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_ready; });
    }
    ~LockHolder()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Set under m_lock, so the thread cannot test the flag, miss the change and then sleep
            // through the notification.
            m_release = true;
        }
        m_changed.notify_all();
        // After the join the named mutex is free again, and tests rely on that right after the
        // holder's scope ends.
        m_thread.join();
    }
    // Reads without m_lock: the value was written before m_ready, and the constructor has waited
    // for m_ready under the lock.
    bool Locked() const { return m_locked; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_release = false;
    bool m_locked = false;
    // Has to stay the last member. Members are built in order of declaration, and the thread uses
    // the mutex, the condition variable and the flags as soon as it starts.
    std::thread m_thread;
};

// A file that does not exist gives an empty string, which lets WaitForJournal start polling before
// the journal has been created.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ApplicationUpdaterApiTest : public ::testing::Test
{
protected:
    // The environment is redirected before a test creates its interface object, so paths derived
    // from HOME or XDG_DATA_HOME end up below m_root.
    void SetUp() override
    {
        // A writable array is needed, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/updater-api-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_home.emplace("HOME", m_root + "/home");
        m_data.emplace("XDG_DATA_HOME", m_root + "/data");
        m_journalVariable.emplace("HOLLERIN_JOURNAL", m_root + "/journal.txt");
        m_waitVariable.emplace("HOLLERIN_WAIT_SECONDS", "0");
        std::filesystem::create_directories(m_root + "/data/Velmorine/Digests");
        std::ofstream(m_root + "/data/Velmorine/Digests/id") << "uid-1";
        m_folder = m_root + "/updater";
        std::filesystem::create_directories(m_folder);
        g_nowMs = 1000000;
    }

    // Runs before the fixture's members are destroyed, so the environment still points into m_root
    // while the tree is removed. A child still writing there would get in the way, which is why
    // tests wait for theirs.
    void TearDown() override { std::filesystem::remove_all(m_root); }

    // The stand-in updater program built beside this test program.
    void InstallStandIn()
    {
        TarnUtil::StringFixed<512> module;
        ASSERT_TRUE(TarnUtil::GetModulePath(module));
        const std::string built = std::filesystem::path(module.c_str()).parent_path() / "Hollerin.exe";
        // The copy gets a path inside this test's folder, and lock names are made from that path.
        // copy_file fails on an existing target, so this can be called once per test unless the
        // file is removed.
        std::filesystem::copy_file(built, m_folder + "/Hollerin.exe");
    }

    void InstallScript(const std::string& body)
    {
        const std::string path = m_folder + "/Hollerin.exe";
        // The temporary stream closes at the end of this statement. That matters, because a file
        // still open for writing cannot be executed.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }

    // Builds the same name as the interface does for its ready lock or its run lock, so that a
    // LockHolder really competes with it. The two locks differ in their tag and in the function
    // that makes the name, and both depend on the updater's full path.
    std::string LockName(bool ready) const
    {
        TarnUtil::StringFixed<256> name;
        const std::string path = m_folder + "/Hollerin.exe";
        if (ready)
        {
            QlUtils::System::MakeProcessObjectName(ApplicationUpdater::kReadyLockTag, path.c_str(), name);
        }
        else
        {
            QlUtils::System::MakeProcessObjectNameForKind(0, ApplicationUpdater::kRunLockTag, path.c_str(),
                                                          name);
        }
        return std::string("Global\\") + name.c_str();
    }

    // Fills in fixed values and leaves open those that the tests vary. Gives back the tracking id,
    // or 0 when no request was created. The repeated blanks in the command line are deliberate:
    // they come out as "Quillon.exe -a 1".
    int Request(ApplicationUpdaterApi& api, const char* guid, bool restart, const char* digestUrl = "")
    {
        return api.RequestApplicationUpdate(
            "Quillon Shell", guid, "live", "5.2.5.22", "5.2.6.0", "srv.example", "77", "uid-1", "c3lz",
            restart, "Quillon.exe  -a   1", false, digestUrl, (m_root + "/install").c_str(), "");
    }

    // Pumps until the handler has seen n events; bounded in real time for the child process's sake.
    void PumpUntil(ApplicationUpdaterApi& api, RecordingHandler& handler, size_t n)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (handler.events.size() < n && std::chrono::steady_clock::now() < end)
        {
            api.GiveTime();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits until the stand-in's journal holds count lines "done".
    std::string WaitForJournal(int count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string text;
        for (;;)
        {
            text = ReadFile(m_root + "/journal.txt");
            int done = 0;
            // Neighbouring entries share a newline, so the search goes on one character after the
            // match and not after its end: "x\ndone\ndone\n" counts as 2. A "done" on the very
            // first line would not count, having no newline before it.
            for (size_t at = text.find("\ndone\n"); at != std::string::npos;
                 at = text.find("\ndone\n", at + 1))
            {
                ++done;
            }
            if (done >= count || std::chrono::steady_clock::now() >= end)
            {
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string m_root;
    std::string m_folder;
    // The kernel objects stay in the user's own folder, which the stand-in updater program finds by the
    // same rule, whatever its environment.
    std::optional<ScopedVariable> m_home, m_data, m_journalVariable, m_waitVariable;
};

} // namespace

TEST_F(ApplicationUpdaterApiTest, SerializesTheRecordWithoutLineBreaksAndEscapesValues)
{
    ApplicationUpdater::UpdaterRequestRecord record;
    record.RequestId.Assign("3");
    record.RequestorAppGuid.Assign("{G}");
    record.UpdateSource.Assign("AppRequest");
    record.SessionId.Assign("77");
    record.Uf.Assign("u");
    record.Sf.Assign("s");
    record.Applications.emplace_back();
    ApplicationUpdater::UpdaterApplication& application = record.Applications.back();
    application.Guid.Assign("{G}");
    // Holds the characters that need care in an attribute: angle brackets, an ampersand and double
    // quotes.
    application.Name.Assign("A<b>&\"c\"");
    application.Environment.Assign("live");
    application.DigestUrl.Assign("");
    application.InstallFolder.Assign("/i");
    application.CurrentVersion.Assign("1");
    application.TargetVersion.Assign("2");
    application.UseOnlineUpdateServer = true;
    auto wait = std::make_unique<ApplicationUpdater::WaitForProcessAction>("PreInstall");
    // The largest unsigned 64-bit number; a signed conversion on the way would print -1, and a
    // narrower one would lose digits.
    wait->ProcessId = 18446744073709551615ull;
    application.Actions.push_back(std::move(wait));
    auto run = std::make_unique<ApplicationUpdater::RunProcessAction>("PostInstall");
    run->Filepath.Assign("/p/Quillon.exe");
    run->WorkingDirectory.Assign("/p");
    run->Commandline.Assign("-x 'y'");
    application.Actions.push_back(std::move(run));
    auto signal = std::make_unique<ApplicationUpdater::SignalEventAction>("PreInstall");
    signal->SignalEventName.Assign("e");
    application.Actions.push_back(std::move(signal));

    // The text written is several times longer than 64 characters, so this also checks that the
    // output can grow past its fixed part.
    TarnUtil::StringFixed<64> out;
    ApplicationUpdaterApi::SerializeRequest(record, out);
    // A value holding a double quote is written between single quotes; markup characters are escaped.
    EXPECT_EQ(
        std::string(out.c_str()),
        "<RequestApplicationUpdate RequestId=\"3\" RequestorAppGuid=\"{G}\" UpdateSource=\"AppRequest\" "
        "SessionId=\"77\" Uf=\"u\" Sf=\"s\"><Applications IsList=\"1\"><Application Guid=\"{G}\" "
        "Name='A&lt;b&gt;&amp;\"c\"' Environment=\"live\" UseOnlineUpdateServer=\"1\" DigestUrl=\"\" "
        "InstallFolder=\"/i\" CurrentVersion=\"1\" TargetVersion=\"2\"><Actions>"
        "<Action Name=\"WaitForProcess\" Event=\"PreInstall\" ProcessId=\"18446744073709551615\"/>"
        "<Action Name=\"RunProcess\" Event=\"PostInstall\" Filepath=\"/p/Quillon.exe\" "
        "WorkingDirectory=\"/p\" Commandline=\"-x 'y'\"/>"
        "<Action Name=\"SignalEvent\" Event=\"PreInstall\" SignalEventName=\"e\"/>"
        "</Actions></Application></Applications></RequestApplicationUpdate>");
}

TEST_F(ApplicationUpdaterApiTest, CommandLineItemsInOrderWithTheBaseFirstAndQuotesKeptInsideTheirValues)
{
    ApplicationUpdaterApi api(FakeClock);
    api.Initialize(kLauncherGuid, "de_DE", m_folder.c_str(), false);
    UpdaterRequest request;
    request.requestText.Assign("<R a=\"1\" b='x\"y'/>");
    request.server.Assign("srv");
    request.enablePatcherUpdates = true;
    // One item without a section, one in a section the interface does not set itself, and one that
    // collides with a value from the request.
    request.commandLineBase.Assign("Extra=x Custom:Key=\"v w\" Settings:Server=old");

    TarnUtil::StringFixed<64> out;
    api.BuildCommandLine(request, out);
    // Items without a section come before those with one, and within each group the base's items
    // lead. Settings:Server=old does not survive next to the request's value: the item appears
    // once, with "srv". The event item is empty because this request was filled in by hand and has
    // no event.
    EXPECT_EQ(std::string(out.c_str()),
              "Extra=\"x\" Request=\"<R a=&quot;1&quot; b='x&quot;y'/>\" EventRequestComplete=\"\" "
              "Custom:Key=\"v w\" Settings:Server=\"srv\" Settings:Locale=\"de_DE\" "
              "Updates:EnablePatcherUpdates=\"1\" ");

    // A quote in a value cannot end the value's quoted run and add an argument of its own.
    request.commandLineBase.Assign("");
    request.server.Assign("a\" Updates:EnablePatcherUpdates=\"1");
    request.enablePatcherUpdates = false;
    api.BuildCommandLine(request, out);
    // Splitting the line again shows what a receiving program would see: five arguments, with the
    // server text, quotes included, still inside one of them.
    TarnUtil::Array<TarnUtil::StringFixed<64>> arguments;
    TarnUtil::SplitCommandLine(out.c_str(), arguments);
    std::vector<std::string> split;
    for (const auto& argument : arguments)
    {
        split.push_back(argument.c_str());
    }
    EXPECT_THAT(split, ElementsAre("Request=<R a=&quot;1&quot; b='x&quot;y'/>", "EventRequestComplete=",
                                   "Settings:Server=a\" Updates:EnablePatcherUpdates=\"1",
                                   "Settings:Locale=de_DE", "Updates:EnablePatcherUpdates=0"));
}

TEST_F(ApplicationUpdaterApiTest, ActionsFollowTheKindOfRequest)
{
    ApplicationUpdaterApi api(FakeClock);
    api.Initialize(kLauncherGuid, "en", m_folder.c_str(), false);

    // The first request names the same guid that Initialize was given and asks for a restart; the
    // second is for another application, without a restart but with a digest address.
    const int self = Request(api, kLauncherGuid, true);
    const int other = Request(api, kOtherGuid, false, "http://digest.example/d");
    ASSERT_EQ(self, 1);
    ASSERT_EQ(other, 2);
    const std::string selfText = api.FindRequest(self)->requestText.c_str();
    const std::string otherText = api.FindRequest(other)->requestText.c_str();

    const size_t wait = selfText.find("Name=\"WaitForProcess\" Event=\"PreInstall\" ProcessId=\"" +
                                      std::to_string(getpid()) + "\"");
    const size_t run = selfText.find("Name=\"RunProcess\" Event=\"PostInstall\"");
    const size_t signal = selfText.find("Name=\"SignalEvent\" Event=\"PreInstall\" SignalEventName=\"");
    // These have to be assertions ahead of the comparisons: npos is the largest possible position,
    // so a missing RunProcess action would otherwise satisfy wait < run.
    ASSERT_NE(wait, std::string::npos);
    ASSERT_NE(run, std::string::npos);
    ASSERT_NE(signal, std::string::npos);
    EXPECT_LT(wait, run);
    EXPECT_LT(run, signal);
    EXPECT_THAT(selfText, HasSubstr("Commandline=\"Quillon.exe -a 1\""));
    // Without a digest address the online server is used, flag 1; the second request passes an
    // address and gets flag 0.
    EXPECT_THAT(selfText, HasSubstr("UseOnlineUpdateServer=\"1\""));
    EXPECT_THAT(selfText,
                HasSubstr("RequestId=\"1\" RequestorAppGuid=\"" + std::string(kLauncherGuid) +
                          "\" UpdateSource=\"AppRequest\" SessionId=\"77\" Uf=\"uid-1\" Sf=\"c3lz\""));

    EXPECT_EQ(otherText.find("WaitForProcess"), std::string::npos);
    EXPECT_EQ(otherText.find("RunProcess"), std::string::npos);
    EXPECT_THAT(otherText, HasSubstr("UseOnlineUpdateServer=\"0\" DigestUrl=\"http://digest.example/d\" "
                                     "InstallFolder=\"" +
                                     m_root + "/install\""));
    // GiveTime has not been called, so nothing was sent and the request is still waiting. Id 3 has
    // not been handed out yet.
    EXPECT_TRUE(api.IsRequestPending(self));
    EXPECT_FALSE(api.IsRequestPending(3));
}

TEST_F(ApplicationUpdaterApiTest, HandsRequestsOneAfterTheOtherToTheUpdaterProgram)
{
    InstallStandIn();
    LogCapture log;
    RecordingHandler handler;
    ApplicationUpdaterApi api(FakeClock);
    api.SetHandler(&handler);
    api.Initialize(kLauncherGuid, "de_DE", m_folder.c_str(), false);
    EXPECT_EQ(log.Count("failed to validate"), 0);

    const int self = Request(api, kLauncherGuid, true);
    const int other = Request(api, kOtherGuid, false);
    api.GiveTime();
    // Only the oldest request is under way.
    EXPECT_THAT(handler.events, ElementsAre("sent 1"));
    EXPECT_EQ(api.FindRequest(other)->state, UpdaterRequest::StateQueued);

    // Two events for each request. The expected order shows that the second is not sent before the
    // first is complete.
    PumpUntil(api, handler, 4);
    EXPECT_THAT(handler.events, ElementsAre("sent 1", std::string("complete 1 0 ") + kLauncherGuid + " []",
                                            "sent 2", std::string("complete 2 0 ") + kOtherGuid + " []"));
    EXPECT_FALSE(api.IsRequestPending(self));
    EXPECT_FALSE(api.IsRequestPending(other));
    EXPECT_EQ(log.Count("Launched application updater successfully, pid="), 2);

    const std::string journal = WaitForJournal(2);
    EXPECT_THAT(journal, HasSubstr("started " + m_folder + "/Hollerin.exe\n"));
    EXPECT_THAT(journal, HasSubstr("item Settings:Server=srv.example\nitem Settings:Locale=de_DE\n"
                                   "item Updates:EnablePatcherUpdates=0\n"));
    EXPECT_THAT(journal, HasSubstr("request RequestId=1 RequestorAppGuid=" + std::string(kLauncherGuid) +
                                   " UpdateSource=AppRequest SessionId=77 Uf=uid-1 Sf=c3lz\n"));
    EXPECT_THAT(journal,
                HasSubstr("action WaitForProcess Event=PreInstall ProcessId=" + std::to_string(getpid())));
    EXPECT_THAT(journal, HasSubstr("process still running " + std::to_string(getpid())));
    TarnUtil::StringFixed<512> self_path;
    TarnUtil::GetModulePath(self_path);
    EXPECT_THAT(journal, HasSubstr(std::string("not started ") + self_path.c_str() + "\n"));
    size_t acknowledged = 0;
    for (size_t at = journal.find("\nacknowledged "); at != std::string::npos;
         at = journal.find("\nacknowledged ", at + 1))
    {
        ++acknowledged;
    }
    EXPECT_EQ(acknowledged, 2u);
}

TEST_F(ApplicationUpdaterApiTest, AnUpdaterThatExitsOrStaysSilentFailsTheRequest)
{
    LogCapture log;
    RecordingHandler handler;
    ApplicationUpdaterApi api(FakeClock);
    api.SetHandler(&handler);

    // The script ends without signalling the request's event. The request was sent, so "sent 1"
    // comes first and the failure follows as result 2.
    InstallScript("exit 3");
    api.Initialize(kLauncherGuid, "en", m_folder.c_str(), false);
    ASSERT_EQ(Request(api, kOtherGuid, false), 1);
    PumpUntil(api, handler, 2);
    EXPECT_THAT(handler.events, ElementsAre("sent 1", std::string("complete 1 2 ") + kOtherGuid + " []"));
    EXPECT_EQ(
        log.Count("Updater process exited while waiting waiting for request received signal, trackingId=1."),
        1);

    // Runs until the file "keep" goes away (or for at most 20 seconds) without ever signalling.
    std::filesystem::remove(m_folder + "/Hollerin.exe");
    InstallScript("i=0; while [ -e keep ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done");
    // Has to exist before the launch, or the script would exit at once and the test would see the
    // exit case again. The script looks for "keep" by relative name, so it depends on being
    // started in m_folder.
    std::ofstream(m_folder + "/keep") << "";
    ASSERT_EQ(Request(api, kOtherGuid, false), 2);
    api.GiveTime();
    // Two events from the first request plus "sent 2".
    ASSERT_EQ(handler.events.size(), 3u);
    // Checks the limit from both sides: after 5999 ms the request is still pending, and one more
    // millisecond, 6000 in all, makes it fail.
    g_nowMs += 5999;
    api.GiveTime();
    EXPECT_EQ(handler.events.size(), 3u);
    EXPECT_TRUE(api.IsRequestPending(2));
    g_nowMs += 1;
    api.GiveTime();
    EXPECT_EQ(handler.events.back(), std::string("complete 2 2 ") + kOtherGuid + " []");
    EXPECT_EQ(log.Count("Timed out while waiting for request received signal, trackingId=2."), 1);
    // Lets the script end now instead of running out its own limit.
    std::filesystem::remove(m_folder + "/keep");
}

TEST_F(ApplicationUpdaterApiTest, AMissingUpdaterFailsItsRequestAtOnce)
{
    LogCapture log;
    RecordingHandler handler;
    ApplicationUpdaterApi api(FakeClock);
    api.SetHandler(&handler);
    // A missing program does not make Initialize fail; it shows in the log alone, once as an error
    // and once as a warning.
    EXPECT_TRUE(api.Initialize(kLauncherGuid, "en", m_folder.c_str(), false));
    EXPECT_EQ(log.Count("ERROR #ApplicationUpdaterApi.log Application updater file not found, filepath=" +
                        m_folder + "/Hollerin.exe."),
              1);
    EXPECT_EQ(log.Count("WARNING #ApplicationUpdaterApi.log Application updater failed to validate"), 1);

    // The request is still accepted and numbered. It fails at the next GiveTime, and as no process
    // was started there is no "sent" event before the result.
    ASSERT_EQ(Request(api, kOtherGuid, false), 1);
    api.GiveTime();
    EXPECT_THAT(handler.events, ElementsAre(std::string("complete 1 2 ") + kOtherGuid + " []"));
    EXPECT_EQ(log.Count("Failed to send request, trackingId=1."), 1);
    EXPECT_FALSE(api.IsRequestPending(1));
}

TEST_F(ApplicationUpdaterApiTest, ValidationChecksTheSignatureOnlyWhenAsked)
{
    InstallScript("exit 0");
    // The key is set through a free function and does not belong to the fixture, so the test
    // resets it before and after.
    SetSignatureKey(nullptr);
    {
        LogCapture log;
        ApplicationUpdaterApi api;
        api.Initialize(kLauncherGuid, "en", m_folder.c_str(), false);
        EXPECT_TRUE(api.ValidateUpdater());
    }
    {
        LogCapture log;
        ApplicationUpdaterApi api;
        api.Initialize(kLauncherGuid, "en", m_folder.c_str(), true);
        EXPECT_FALSE(api.ValidateUpdater());
        // Two lines, because Initialize runs the validation as well as the explicit call above.
        EXPECT_EQ(log.Count("Application updater failed validation, filepath=" + m_folder + "/Hollerin.exe."),
                  2);
    }
    SetSignatureKey(nullptr);
}

TEST_F(ApplicationUpdaterApiTest, AHeldReadyLockKeepsTheRequestQueued)
{
    InstallStandIn();
    LogCapture log;
    RecordingHandler handler;
    ApplicationUpdaterApi api(FakeClock);
    api.SetHandler(&handler);
    // Before Initialize there is no updater path, and so no lock to try.
    EXPECT_FALSE(api.IsReady());
    api.Initialize(kLauncherGuid, "en", m_folder.c_str(), false);
    EXPECT_TRUE(api.IsReady());
    ASSERT_EQ(Request(api, kOtherGuid, false), 1);
    {
        LockHolder busy(LockName(true));
        ASSERT_TRUE(busy.Locked());
        // A frame every 10 s for a minute: the warning when the wait begins, then once per 30 s.
        for (int frame = 0; frame <= 6; ++frame)
        {
            api.GiveTime();
            g_nowMs += 10000;
        }
        EXPECT_TRUE(handler.events.empty());
        EXPECT_TRUE(api.IsRequestPending(1));
        EXPECT_EQ(log.Count("Ready lock could not be obtained, name=Quillon_uid-1_"), 3);
    }
    // With the lock free again the same request goes out under its old id: waiting has neither
    // dropped nor failed it.
    PumpUntil(api, handler, 2);
    EXPECT_THAT(handler.events, ElementsAre("sent 1", std::string("complete 1 0 ") + kOtherGuid + " []"));
    WaitForJournal(1);
}

// Without a folder for the updater program (no user data folder for the default, or a folder with no
// absolute form) there is no updater path: requests fail at once, and no lock is named at the root.
TEST_F(ApplicationUpdaterApiTest, WithoutAnUpdaterFolderRequestsFailClearly)
{
    TarnUtil::StringFixed<64> folder;
    EXPECT_STREQ(ApplicationUpdater::GetDefaultUpdaterFolder(folder, ""), "");
    EXPECT_STREQ(ApplicationUpdater::GetDefaultUpdaterFolder(folder, nullptr), "");
    EXPECT_STREQ(ApplicationUpdater::GetDefaultUpdaterFolder(folder, "/d/Velmorine"),
                 "/d/Velmorine/ApplicationUpdater");

    LogCapture log;
    RecordingHandler handler;
    ApplicationUpdaterApi api(FakeClock);
    api.SetHandler(&handler);
    // The byte 0xff cannot occur in UTF-8 text, so this folder has no absolute form.
    EXPECT_TRUE(api.Initialize(kLauncherGuid, "en", "\xff", false));
    EXPECT_STREQ(api.GetUpdaterPath(), "");
    EXPECT_EQ(log.Count("ERROR #ApplicationUpdaterApi.log Application updater folder unknown"), 1);
    EXPECT_FALSE(api.IsReady());
    EXPECT_FALSE(api.TryLockRun());
    // Refused on the spot with 0. The log shows that id 1 was used for it, and the handler hears
    // nothing because the return value already told the caller.
    EXPECT_EQ(Request(api, kOtherGuid, false), 0);
    EXPECT_EQ(
        log.Count("Failed to create the request, the application updater path is unknown, trackingId=1."), 1);
    EXPECT_FALSE(api.IsRequestPending(1));
    api.GiveTime();
    EXPECT_TRUE(handler.events.empty());
}

TEST_F(ApplicationUpdaterApiTest, RunLockIsTakenOnceAndKeepsTheUpdaterProgramFromRunning)
{
    InstallStandIn();
    RecordingHandler handler;
    ApplicationUpdaterApi api(FakeClock);
    api.SetHandler(&handler);
    EXPECT_FALSE(api.TryLockRun());
    api.Initialize(kLauncherGuid, "en", m_folder.c_str(), false);
    // Releasing a lock that is not held has to do nothing; the attempts below would show a
    // disturbed state.
    api.ReleaseRunLock();
    {
        LockHolder other(LockName(false));
        ASSERT_TRUE(other.Locked());
        EXPECT_FALSE(api.TryLockRun());
    }
    EXPECT_TRUE(api.TryLockRun());
    // Asking again while holding the lock succeeds without locking a second time. The named lock
    // is recursive for its thread, so a second real lock would need two releases, yet the single
    // one further down frees it.
    EXPECT_TRUE(api.TryLockRun());
    {
        // Tried from another thread, since on this thread the recursive lock would be granted.
        LockHolder other(LockName(false));
        EXPECT_FALSE(other.Locked());
    }

    // Started while the launcher rewrites its files, the updater program leaves without taking the request.
    ASSERT_EQ(Request(api, kOtherGuid, false), 1);
    PumpUntil(api, handler, 2);
    EXPECT_THAT(handler.events, ElementsAre("sent 1", std::string("complete 1 2 ") + kOtherGuid + " []"));
    EXPECT_THAT(ReadFile(m_root + "/journal.txt"), HasSubstr("run lock busy\n"));

    api.ReleaseRunLock();
    EXPECT_FALSE(api.IsRunLockHeld());
    LockHolder other(LockName(false));
    EXPECT_TRUE(other.Locked());
}

TEST_F(ApplicationUpdaterApiTest, AFailedEventCreationUsesUpTheTrackingId)
{
    LogCapture log;
    ApplicationUpdaterApi api(FakeClock);
    api.Initialize(kLauncherGuid, "en", m_folder.c_str(), false);
    {
        // The kernel-object folder cannot be made below a regular file.
        std::ofstream(m_root + "/blocked") << "";
        // Redirects the kernel objects for this scope only, so the request after it can create its
        // event again.
        Kobj::ScopedObjectFolder runtime(m_root + "/blocked");
        EXPECT_EQ(Request(api, kOtherGuid, false), 0);
    }
    EXPECT_FALSE(api.IsRequestPending(1));
    EXPECT_EQ(log.Count("Failed to create event for request received notification, request cancelled."), 1);
    // The failed attempt used up id 1, so the next request gets 2 and an id is not given out
    // twice.
    EXPECT_EQ(Request(api, kOtherGuid, false), 2);
}
