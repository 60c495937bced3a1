/*
 * Runs the uploader on real folders with a fake transport and a fake interface, then compares the
 * recorded calls and what is left on disk. Both fakes append to one list owned by FakeFactory,
 * which shows the order of calls across the two and outlives them. The factory copies its switches
 * into the fakes when the run creates them, so a test must set them before Run. The fixture makes
 * an empty session folder, and most tests fill it with FillFolder.
 */
#include "uploader/upload/ZelUploaderRun.h"

#include "crashreport/session/CrashSessionTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadWhole(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Records every call in one list shared with the interface, so the order of both can be checked.
class FakeTransport : public ZelUploaderTransport
{
public:
    explicit FakeTransport(std::vector<std::string>* calls) : m_calls(calls) {}
    // Proves that the run deleted its transport. It writes to the list, so the list has to outlive
    // the transport.
    ~FakeTransport() override { m_calls->push_back("deleted"); }

    void SetUI(ZelUploaderUI* ui) override { m_ui = ui; }
    bool Connect(const zelUploaderOptions&, int timeoutMs) override
    {
        m_calls->push_back("connect " + std::to_string(timeoutMs));
        return connects;
    }
    bool UploadFile(int eventType, const char* path) override
    {
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is kept.
        const std::string base = std::string(path).substr(std::string(path).rfind('/') + 1);
        // The content is read during the call because the run deletes the file once this returns
        // true.
        m_calls->push_back(std::string("file ") + zelUploaderEventTypeName(eventType) + " " + base + " " +
                           ReadWhole(path));
        // Only a file sent as a crash can fail; user files go out as log events and succeed
        // whatever dumpSucceeds says.
        return eventType != ZEL_EVENT_CRASH || dumpSucceeds;
    }
    bool SendMessage(int eventType, const char* text) override
    {
        m_calls->push_back(std::string("message ") + zelUploaderEventTypeName(eventType) + " " + text);
        return true;
    }
    void RequestCallstack() override { m_calls->push_back("callstack"); }
    void Wait(int milliseconds) override { m_calls->push_back("wait " + std::to_string(milliseconds)); }
    void Disconnect() override { m_calls->push_back("disconnect"); }

    bool connects = true;
    bool dumpSucceeds = true;

private:
    std::vector<std::string>* m_calls;
    ZelUploaderUI* m_ui = nullptr;
};

class FakeUI : public ZelUploaderUI
{
public:
    explicit FakeUI(std::vector<std::string>* calls) : m_calls(calls) {}

    bool Prompt(const char* applicationName) override
    {
        m_calls->push_back(std::string("prompt ") + applicationName);
        // Stands in for the user's typing: the run reads this process-wide text later. It is
        // overwritten even when empty, so each prompt replaces what an earlier one left.
        zelUploaderReproSteps() = reproSteps;
        return answer;
    }
    // Not recorded, and neither is Progress: the run itself calls neither of them.
    void Connecting(const char*) override {}
    void Uploading(const char* fileName) override
    {
        m_calls->push_back(std::string("uploading ") + fileName);
    }
    void UploadComplete(const char* fileName) override
    {
        m_calls->push_back(std::string("complete ") + fileName);
    }
    void Progress(uint32_t, uint32_t) override {}
    void Success() override { m_calls->push_back("success"); }
    void Error(const char* text) override { m_calls->push_back(std::string("error ") + text); }
    bool CallstackStatus(int, bool, const char*) override { return false; }
    void Finish() override { m_calls->push_back("finish"); }

    // False plays the user who cancels.
    bool answer = true;
    std::string reproSteps;

private:
    std::vector<std::string>* m_calls;
};

class FakeFactory : public ZelUploaderFactory
{
public:
    // The run takes ownership of the fake and deletes it, so a test cannot look at it afterwards;
    // what it did is read from calls.
    ZelUploaderTransport* CreateTransport(const zelUploaderOptions&, void*, size_t) override
    {
        auto* transport = new FakeTransport(&calls);
        transport->connects = connects;
        transport->dumpSucceeds = dumpSucceeds;
        return transport;
    }
    ZelUploaderUI* CreateUI(const zelUploaderOptions&) override
    {
        auto* ui = new FakeUI(&calls);
        ui->answer = answer;
        ui->reproSteps = reproSteps;
        return ui;
    }

    // Kept here rather than in the fakes, because the transport still writes to it from its
    // destructor.
    std::vector<std::string> calls;
    bool connects = true;
    bool dumpSucceeds = true;
    bool answer = true;
    std::string reproSteps;
};

class UploaderRunTest : public CrashSessionFixture
{
protected:
    void SetUp() override
    {
        CrashSessionFixture::SetUp();
        char root[kCrashSessionPathSize];
        ASSERT_TRUE(zelCrashReportGetRootFolder(kCrashRootTemp, root, sizeof(root)));
        // Directly inside a root and ending in ".session", as zelUploaderIsSessionFolder demands;
        // otherwise each run would stop in its set-up.
        m_folder = Root0() + "Kestrix-00000000000004d2.session";
        ASSERT_EQ(0, mkdir(m_folder.c_str(), 0700));
        m_options.applicationName = "Quillon";
        // Points into m_folder, so that string must not change while the options are in use.
        m_options.sessionPath = m_folder.c_str();
    }

    void TearDown() override
    {
        // The text is process-wide and would otherwise reach a later test that sends without
        // prompting first.
        zelUploaderReproSteps().clear();
        CrashSessionFixture::TearDown();
    }

    // A folder with two user files and a dump.
    void FillFolder()
    {
        WriteFile(m_folder + "/.user", "first");
        WriteFile(m_folder + "/.user_log2", "second");
        // Neither a user file nor a dump: it is not sent, and it disappears only with the folder.
        WriteFile(m_folder + "/.conf", "-r\nQuillon\n");
        WriteFile(m_folder + "/Kestrix_20261218_231500.dmp", "MDMP");
        // The mark of a finished dump. Without it the run refuses the folder even though the dump
        // is there.
        WriteFile(m_folder + "/.has_core", "");
    }

    void Run() { zelUploaderRun(m_options, nullptr, 0, m_factory); }

    std::string m_folder;
    zelUploaderOptions m_options;
    FakeFactory m_factory;
};

// The user files in search order, then the dump.
std::vector<std::string> SentFiles(const std::vector<std::string>& calls)
{
    std::vector<std::string> files;
    for (const std::string& call : calls)
    {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; "uploading ..." and "complete ..." entries are passed over.
        if (call.rfind("file ", 0) == 0)
        {
            files.push_back(call);
        }
    }
    return files;
}

TEST_F(UploaderRunTest, SendsUserFilesThenTheDumpThenRemovesTheFolder)
{
    FillFolder();
    m_options.callstack = 1;
    Run();

    const std::vector<std::string>& calls = m_factory.calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ("prompt Quillon", calls[0]);
    EXPECT_EQ("connect 30000", calls[1]);
    std::vector<std::string> files = SentFiles(calls);
    ASSERT_EQ(3u, files.size());
    // Only the first two are sorted. The dump stays where it was recorded, so the check on
    // files[2] still proves that it went last.
    std::sort(files.begin(), files.begin() + 2); // the directory decides the order of the user files
    EXPECT_EQ("file Log .user first", files[0]);
    EXPECT_EQ("file Log .user_log2 second", files[1]);
    EXPECT_EQ("file Crash Kestrix_20261218_231500.dmp MDMP", files[2]);
    // The last nine calls do not depend on the directory order. The full list has 17: prompt,
    // connect, three for each of the two user files, and these nine.
    const std::vector<std::string> tail(calls.end() - 9, calls.end());
    EXPECT_EQ((std::vector<std::string>{"uploading Kestrix_20261218_231500.dmp", files[2],
                                        "complete Kestrix_20261218_231500.dmp", "callstack", "success",
                                        "finish", "wait 5000", "disconnect", "deleted"}),
              tail);
    // The lock file lies beside the folder, not in it, so removing the folder does not account for
    // it and it is checked separately.
    EXPECT_FALSE(Exists(m_folder));
    EXPECT_FALSE(Exists(m_folder + ".lock"));
}

// User files are deleted as each one is sent, so they are gone although the run failed. The failed
// dump makes zelUploaderUploadAll return before RemoveTree, which keeps the dump and ".conf" for
// another run; the callstack request comes before that return and is still made.
TEST_F(UploaderRunTest, FailedDumpKeepsItAndTheFolderButNotTheSentUserFiles)
{
    FillFolder();
    m_options.callstack = 1;
    m_factory.dumpSucceeds = false;
    Run();

    EXPECT_FALSE(Exists(m_folder + "/.user"));
    EXPECT_FALSE(Exists(m_folder + "/.user_log2"));
    EXPECT_TRUE(Exists(m_folder + "/Kestrix_20261218_231500.dmp"));
    EXPECT_TRUE(Exists(m_folder + "/.conf"));
    const std::vector<std::string>& calls = m_factory.calls;
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "callstack"));
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "success"));
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), "complete Kestrix_20261218_231500.dmp"));
}

// A failed Connect skips the sending part, yet the closing calls still follow in their usual
// order.
TEST_F(UploaderRunTest, ConnectionFailureSendsNothingAndKeepsTheFolder)
{
    FillFolder();
    m_factory.connects = false;
    Run();

    EXPECT_TRUE(SentFiles(m_factory.calls).empty());
    EXPECT_TRUE(Exists(m_folder + "/.user"));
    EXPECT_EQ((std::vector<std::string>{"prompt Quillon", "connect 30000", "finish", "wait 5000",
                                        "disconnect", "deleted"}),
              m_factory.calls);
}

// Declining skips Connect altogether and removes the folder, but the interface and the transport
// are still shut down in order.
TEST_F(UploaderRunTest, CancelledPromptRemovesTheFolderWithoutSending)
{
    FillFolder();
    m_factory.answer = false;
    Run();

    EXPECT_FALSE(Exists(m_folder));
    EXPECT_EQ((std::vector<std::string>{"prompt Quillon", "finish", "wait 5000", "disconnect", "deleted"}),
              m_factory.calls);
}

// Without a complete dump nothing is sent: no dump at all, or one that the crash handler never marked
// finished (it died while writing it).
TEST_F(UploaderRunTest, FolderWithoutACompleteDumpIsLeftAlone)
{
    // The first pass has no dump, the second has one without ".has_core". The folder from SetUp
    // serves both, since a refused run leaves it in place.
    for (const bool unfinishedDump : {false, true})
    {
        WriteFile(m_folder + "/.user", "first");
        if (unfinishedDump)
        {
            WriteFile(m_folder + "/Kestrix_20261218_231500.dmp", "MD");
        }
        // The factory is shared by both passes, so the first one's entries have to go before the
        // second is compared.
        m_factory.calls.clear();
        testing::internal::CaptureStderr();
        Run();
        const std::string errors = testing::internal::GetCapturedStderr();

        EXPECT_NE(std::string::npos, errors.find("Error uploading crash report:  No core files found.\n"));
        // The set-up fails before the prompt, so even finish, wait and disconnect are missing; the
        // transport was created earlier and is still deleted.
        EXPECT_EQ((std::vector<std::string>{"deleted"}), m_factory.calls);
        EXPECT_TRUE(Exists(m_folder + "/.user"));
        EXPECT_EQ(unfinishedDump, Exists(m_folder + "/Kestrix_20261218_231500.dmp"));
    }
}

// A dump whose path does not fit the path buffer is never sent, and no other file is sent in its place:
// the run's set-up refuses the folder, and the sending part keeps the folder with its dump.
TEST_F(UploaderRunTest, ADumpWhosePathDoesNotFitIsNeitherSentNorReplaced)
{
    // The filler evens out the root's length: root and filler make 200 characters, and "Kestrix-"
    // and ".session" bring the folder to 216. The dump adds 73 more, 289 in all. A root longer
    // than 200 would make the subtraction wrap.
    const std::string folder = Root0() + "Kestrix-" + std::string(200 - Root0().size(), 'f') + ".session";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string dump = folder + "/Kestrix_" + std::string(60, 'd') + ".dmp";
    // Guards the premise: if the path buffer grew enough to hold this dump, the test would no
    // longer cover the case.
    ASSERT_GT(dump.size(), kCrashSessionPathSize - 1);
    WriteFile(folder + "/.user", "first");
    WriteFile(folder + "/.has_core", "");
    WriteFile(dump, "MDMP");
    m_options.sessionPath = folder.c_str();
    testing::internal::CaptureStderr();
    Run();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, errors.find("Error: filename too long: " + folder + "/Kestrix_")) << errors;
    EXPECT_NE(std::string::npos, errors.find("No core files found.")) << errors;
    EXPECT_EQ((std::vector<std::string>{"deleted"}), m_factory.calls);

    // The second half calls the sending part directly, which gets past the set-up that refused the
    // folder above. The list is declared before the transport because the transport's destructor
    // writes to it.
    std::vector<std::string> calls;
    FakeTransport transport(&calls);
    FakeUI ui(&calls);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zelUploaderUploadAll(m_options, folder.c_str(), transport, ui));
    testing::internal::GetCapturedStderr();
    // The user file's path fits, so it is sent and deleted. Nothing is recorded for the dump, and
    // no "deleted" yet, as the transport is still alive.
    EXPECT_EQ((std::vector<std::string>{"uploading .user", "file Log .user first", "complete .user"}), calls);
    EXPECT_EQ("MDMP", ReadFile(dump));
    EXPECT_TRUE(Exists(folder + "/.has_core"));
}

TEST_F(UploaderRunTest, CookieIsReportedBeforeTheUserFilesAndRemoved)
{
    FillFolder();
    WriteFile(Root0() + "cookie", "");
    Run();

    const std::vector<std::string>& calls = m_factory.calls;
    ASSERT_GE(calls.size(), 3u);
    // Index 2 is the first call after the prompt and the connection, so the report comes ahead of
    // the user files.
    EXPECT_EQ("message Log User supplied crash callback failed", calls[2]);
    // Fifteen characters are exactly "uploading .user", which matches either user file, whichever
    // the directory lists first.
    EXPECT_EQ("uploading .user", calls[3].substr(0, 15));
    EXPECT_FALSE(Exists(Root0() + "cookie"));
}

TEST_F(UploaderRunTest, ReproStepsGoAfterTheUserFilesAndBeforeTheDump)
{
    FillFolder();
    // The line break and the percent sign must arrive unchanged, which would fail if the text were
    // ever used as a format string.
    m_factory.reproSteps = "clicked Play twice\n100% reproducible";
    testing::internal::CaptureStdout();
    Run();
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_NE(std::string::npos, output.find("WorkerFunc - uploading user-entered repro steps\n"));
    const std::vector<std::string>& calls = m_factory.calls;
    const auto steps =
        std::find(calls.begin(), calls.end(),
                  "message Log User-provided repro steps:\nclicked Play twice\n100% reproducible");
    ASSERT_NE(calls.end(), steps);
    const auto dump = std::find(calls.begin(), calls.end(), "uploading Kestrix_20261218_231500.dmp");
    const auto user = std::find(calls.begin(), calls.end(), "uploading .user_log2");
    // If ".user_log2" had not been sent, user would be the end of the list and this comparison
    // would fail.
    EXPECT_LT(user, steps);
    EXPECT_LT(steps, dump);
}

TEST_F(UploaderRunTest, LinksInTheFolderAreNeitherSentNorFollowed)
{
    FillFolder();
    const std::string outside = m_top + "/secret";
    WriteFile(outside, "do not send");
    // One link is named like a user file and the other like a dump, so both searches meet one.
    ASSERT_EQ(0, symlink(outside.c_str(), (m_folder + "/.user_link").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (m_folder + "/link.dmp").c_str()));
    Run();

    for (const std::string& call : m_factory.calls)
    {
        EXPECT_EQ(std::string::npos, call.find("do not send")) << call;
    }
    // The two user files and the real dump; a link that was sent would make it four.
    EXPECT_EQ(3u, SentFiles(m_factory.calls).size());
    // Removing the folder must delete the links themselves and leave their target alone.
    EXPECT_EQ("do not send", ReadFile(outside));
    EXPECT_FALSE(Exists(m_folder));
}

// Folders that the run must refuse before it touches anything in them.
TEST_F(UploaderRunTest, RefusesPathsThatAreNotSessionFoldersOfARoot)
{
    // Each path breaks one rule: elsewhere has a valid name but lies outside the roots, plain
    // lacks the suffix, link is not a real directory, and escaping begins with the root's text but
    // resolves to a parent above it.
    const std::string elsewhere = m_top + "/Kestrix-00000000000004d3.session";
    const std::string plain = Root0() + "Documents";
    const std::string link = Root0() + "Kestrix-00000000000004d4.session";
    const std::string escaping = Root0() + "../Kestrix-00000000000004d5.session";
    for (const std::string& folder : {elsewhere, plain, escaping})
    {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700)) << folder;
    }
    ASSERT_EQ(0, symlink(elsewhere.c_str(), link.c_str()));

    struct Case
    {
        std::string path;
        const char* message;
    };
    // 260 characters on top of the root are too many for the path buffer however short the root
    // is.
    const std::string tooLong = Root0() + std::string(260, 'x');
    const Case cases[] = {
        {elsewhere, "is not a crash session folder"},
        {plain, "is not a crash session folder"},
        {link, "is not a crash session folder"},
        {escaping, "is not a crash session folder"},
        {"", "zelUploaderPerformUpload:  Error: No session folder\n"},
        {tooLong, "zelUploaderPerformUpload:  Invalid session folder name (too long)"},
    };
    for (const Case& c : cases)
    {
        // The empty and the overlong path name no folder that could be filled, so elsewhere takes
        // the files and shows that nothing was touched. For link the files land in elsewhere too,
        // through the link.
        const std::string folder = c.path == tooLong || c.path.empty() ? elsewhere : c.path;
        WriteFile(folder + "/.user", "keep");
        WriteFile(folder + "/Kestrix_1.dmp", "MDMP");
        WriteFile(folder + "/.has_core", "");
        m_factory.calls.clear();
        m_options.sessionPath = c.path.c_str();
        testing::internal::CaptureStderr();
        Run();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, errors.find(c.message)) << c.path << ": " << errors;
        // Refusal comes before the prompt, so the user is not asked about a folder that will not
        // be sent.
        EXPECT_EQ((std::vector<std::string>{"deleted"}), m_factory.calls) << c.path;
        EXPECT_EQ("keep", ReadFile(folder + "/.user")) << c.path;
        EXPECT_TRUE(Exists(folder + "/Kestrix_1.dmp")) << c.path;
    }
}

// With the slash kept, the name after the last separator would be empty and the folder refused.
// The set-up strips it, so the run goes through and leaves neither the folder nor a lock file
// beside it.
TEST_F(UploaderRunTest, AcceptsAFolderGivenWithATrailingSlash)
{
    FillFolder();
    const std::string withSlash = m_folder + "/";
    m_options.sessionPath = withSlash.c_str();
    Run();
    EXPECT_FALSE(Exists(m_folder));
    EXPECT_FALSE(Exists(m_folder + ".lock"));
}

// Checks the places where a shifted table would show: 13 and 14 around the first TTY, 29 and 30
// where the names jump from 15 to 128, and 32 as the last entry. The callstack request has no name
// in the table and gives null, as does -1.
TEST(UploaderEventTypeTest, NamesFollowTheKivraTypes)
{
    EXPECT_STREQ("Init", zelUploaderEventTypeName(0));
    EXPECT_STREQ("Log", zelUploaderEventTypeName(ZEL_EVENT_LOG));
    EXPECT_STREQ("Crash", zelUploaderEventTypeName(ZEL_EVENT_CRASH));
    EXPECT_STREQ("DCMPMessage", zelUploaderEventTypeName(13));
    EXPECT_STREQ("TTY0", zelUploaderEventTypeName(14));
    EXPECT_STREQ("TTY15", zelUploaderEventTypeName(29));
    EXPECT_STREQ("TTY128", zelUploaderEventTypeName(30));
    EXPECT_STREQ("Execute", zelUploaderEventTypeName(32));
    EXPECT_EQ(nullptr, zelUploaderEventTypeName(ZEL_EVENT_CALLSTACK_REQUEST));
    EXPECT_EQ(nullptr, zelUploaderEventTypeName(-1));
}

} // namespace
