/*
 * Tests the crash report's creation and teardown, its clean-up of folders left by earlier runs,
 * and the uploader launch. The fixture puts a shell script in the uploader's place; it logs its
 * arguments, so a test can compare the exact starts with the expected text. Most tests lay out
 * session folders, call Create and then look at the disk, the log and the one process-wide report.
 * That report must be destroyed before another can be created. Two tests without the fixture check
 * path and command-line building on report objects filled in by hand.
 */
#include "crashreport/CrashReport.h"

#include "crashreport/session/CrashSessionTestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace
{

// One minute in nanoseconds, the unit in which the tests move m_wall. The LL suffix matters:
// 60,000,000,000 does not fit in a 32-bit int.
constexpr int64_t kMinute = 60LL * 1000000000;

// Holds valid parameters that a test changes before it calls Create, and the memory in which the
// report is created.
class CrashReportTest : public CrashSessionFixture
{
protected:
    void SetUp() override
    {
        CrashSessionFixture::SetUp();
        m_bin = m_top + "/bin";
        ASSERT_EQ(0, mkdir(m_bin.c_str(), 0700));
        // A stand-in uploader that records each start's arguments, one per line, then "--".
        m_uploader = m_bin + "/zel_crashreport_uploader";
        // The script derives its log's name from $0, which is why Calls() reads the uploader's
        // path plus ".calls".
        WriteFile(m_uploader,
                  "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.calls\"\n"
                  "echo -- >> \"$0.calls\"\n");
        ASSERT_EQ(0, chmod(m_uploader.c_str(), 0755));
        m_program = m_top + "/app/Kestrix";
        m_argv[0] = m_program.c_str();
        // Lies beyond argc, which is 1, so it is not one of the program's arguments. The "-x" in
        // the expected starts comes from noUI.
        m_argv[1] = "-x";
        m_params.argv = m_argv;
        m_params.argc = 1;
        m_params.applicationName = "Kestrix";
        m_params.productVersion = "1.0.0.1";
        m_params.uploaderPath = m_bin.c_str();
        m_params.connectType = kZelConnectHost;
        m_params.host = "127.0.0.1:4000";
        m_params.requestCallstack = 1;
        m_params.noUI = 1;
        m_params.reserveMegabytes = 1;
        // The division rounds down, so one more element covers the rest: 100 bytes in 32-byte
        // elements give 3 + 1 = 4. The element type gives the buffer an alignment fit for any
        // ordinary object.
        m_memory.resize(zelCrashReportGetObjectSize() / sizeof(std::max_align_t) + 1);
    }

    void TearDown() override
    {
        // Runs before the base class cleans up. The created report is null here when the test has
        // already destroyed it or never made one.
        zelCrashReportDestroy(zelCrashReportGetCreated());
        CrashSessionFixture::TearDown();
    }

    std::string Folder(uint64_t id) const
    {
        char name[64];
        // The id is padded to 16 hex digits, so 9 gives Kestrix-0000000000000009.session. The name
        // follows Root0() with no separator in between.
        std::snprintf(name, sizeof(name), "Kestrix-%016llx.session", static_cast<unsigned long long>(id));
        return Root0() + name;
    }

    // Writes a dump in either case; core only decides whether the .has_core marker is there too.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string MakeFolder(uint64_t id, bool core)
    {
        char root[kCrashSessionPathSize];
        EXPECT_TRUE(zelCrashReportGetRootFolder(kCrashRootTemp, root, sizeof(root)));
        const std::string folder = Folder(id);
        EXPECT_EQ(0, mkdir(folder.c_str(), 0700));
        WriteFile(folder + "/Kestrix_01022024_101112.dmp", "MDMP");
        if (core)
        {
            WriteFile(folder + "/.has_core", "");
        }
        return folder;
    }

    std::string Calls() const { return ReadFile(m_uploader + ".calls"); }

    // The text the script logs for one start, in the order in which the launch code adds its
    // options. The closing "--" makes a second start show up as a mismatch.
    std::string StartFor(const std::string& folder, const char* extra = "-i\n") const
    {
        return m_uploader + "\n-s\n" + folder + "\n-h\n127.0.0.1:4000\n-x\n-k\n" + extra + "--\n";
    }

    int Create() { return zelCrashReportCreate(m_memory.data(), &m_params); }

    // m_params keeps raw pointers into m_bin, m_program and m_argv, so these must stay unchanged
    // after SetUp.
    std::string m_bin;
    std::string m_uploader;
    std::string m_program;
    const char* m_argv[2] = {};
    zelCrashReportParams m_params;
    std::vector<std::max_align_t> m_memory;
};

TEST_F(CrashReportTest, KeepsTheNewestFolderWithADumpAndUploadsIt)
{
    const std::string a = MakeFolder(1, false);
    const std::string b = MakeFolder(5, true);
    const std::string c = MakeFolder(9, true);
    ASSERT_EQ(kZelCrashReportOk, Create());
    // Folder 1 holds a .dmp file but no marker, so the marker is what counts. Folder 5 has one and
    // still goes, because folder 9 is kept.
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
    EXPECT_FALSE(Exists(a + ".lock"));
    EXPECT_FALSE(Exists(b + ".lock"));
    EXPECT_TRUE(Exists(c));
    EXPECT_EQ(StartFor(c), Calls());
    int64_t saved = 0;
    ASSERT_TRUE(LoadMetadata((c + "/.upload").c_str(), &saved));
    EXPECT_EQ(m_wall, saved);
    // The start above carried "-i", which needs pastCrash set, so the flag is set for that launch
    // only and is clear again afterwards.
    EXPECT_EQ(0, zelCrashReportGetCreated()->pastCrash);

    // Another launcher meanwhile leaves the kept folder alone.
    EXPECT_TRUE(Exists(c + ".lock"));
    CrashSessionLock other;
    // Fails because the live report still holds the lock of the folder it kept.
    EXPECT_FALSE(other.Create(c.c_str()));
    zelCrashReportDestroy(zelCrashReportGetCreated());
    EXPECT_EQ(nullptr, zelCrashReportGetCreated());
    EXPECT_TRUE(Exists(c)); // the uploader (here a stand-in) deletes it, not the teardown
    EXPECT_FALSE(Exists(c + ".lock"));
}

TEST_F(CrashReportTest, FoldersLockedByAnotherProcessAreLeftAlone)
{
    const std::string a = MakeFolder(1, false);
    const std::string b = MakeFolder(5, true);
    const std::string c = MakeFolder(9, true);
    // Takes the lock of folder 9, so folder 5 becomes the newest one that can be handled. It is
    // the one uploaded, while folder 9 keeps its marker.
    Holder uploader(c, false);
    ASSERT_TRUE(uploader.Took());
    ASSERT_EQ(kZelCrashReportOk, Create());
    EXPECT_FALSE(Exists(a));
    EXPECT_TRUE(Exists(b));
    EXPECT_TRUE(Exists(c + "/.has_core"));
    EXPECT_EQ(StartFor(b), Calls());
}

TEST_F(CrashReportTest, UploadForAFolderStartsAtMostOnceAnHour)
{
    const std::string c = MakeFolder(9, true);
    // Pretends that an upload started 10 minutes ago, which is within the hour, so the first
    // Create must not start another.
    ASSERT_TRUE(SaveMetadata((c + "/.upload").c_str(), m_wall - 10 * kMinute));
    ASSERT_EQ(kZelCrashReportOk, Create());
    // The script creates its log when it first runs, so an empty result means that no uploader was
    // started.
    EXPECT_EQ("", Calls());
    zelCrashReportDestroy(zelCrashReportGetCreated());

    // 10 + 51 makes 61 minutes since the saved time, just past the hour. The start then saves the
    // new time.
    m_wall += 51 * kMinute;
    ASSERT_EQ(kZelCrashReportOk, Create());
    EXPECT_EQ(StartFor(c), Calls());
    int64_t saved = 0;
    ASSERT_TRUE(LoadMetadata((c + "/.upload").c_str(), &saved));
    EXPECT_EQ(m_wall, saved);
    zelCrashReportDestroy(zelCrashReportGetCreated());

    // Without a start-up launch the folder is kept but nothing starts.
    m_wall += 2 * 60 * kMinute;
    m_params.noStartupLaunch = 1;
    ASSERT_EQ(kZelCrashReportOk, Create());
    EXPECT_EQ(StartFor(c), Calls());
    EXPECT_TRUE(Exists(c));
}

TEST_F(CrashReportTest, WithoutAServerNoUploaderIsNeededButLeftoversGo)
{
    const std::string a = MakeFolder(1, false);
    const std::string c = MakeFolder(9, true);
    const std::string nowhere = m_top + "/nowhere";
    m_params.connectType = kZelConnectNone;
    // The same kind of missing path makes Create fail when a server is set, as CreationFailures
    // checks. Here it is accepted.
    m_params.uploaderPath = nowhere.c_str();
    ASSERT_EQ(kZelCrashReportOk, Create());
    EXPECT_FALSE(Exists(a));
    EXPECT_TRUE(Exists(c));
    EXPECT_EQ("", Calls());
    // m_params.host is still set, but this connect type leaves the report's host empty.
    EXPECT_STREQ("", zelCrashReportGetCreated()->host);
}

TEST_F(CrashReportTest, CreationFailures)
{
    const std::string a = MakeFolder(1, false);
    // An argv that is not null itself but whose first entry is, for the "no program path" case.
    const char* none[1] = {nullptr};
    const struct
    {
        const char* label;
        // A lambda without captures converts to this plain function pointer, so the null argv has
        // to come in as a parameter.
        void (*change)(zelCrashReportParams&, const char* const* none);
    } invalid[] = {
        {"host type without host", [](zelCrashReportParams& p, const char* const*) { p.host = nullptr; }},
        {"argc 0", [](zelCrashReportParams& p, const char* const*) { p.argc = 0; }},
        {"no argv", [](zelCrashReportParams& p, const char* const*) { p.argv = nullptr; }},
        {"no program path", [](zelCrashReportParams& p, const char* const* n) { p.argv = n; }},
        {"no application", [](zelCrashReportParams& p, const char* const*) { p.applicationName = nullptr; }},
    };
    for (const auto& c : invalid)
    {
        // Each case changes a fresh copy, so every failure comes from that one change.
        zelCrashReportParams params = m_params;
        c.change(params, none);
        testing::internal::CaptureStderr();
        EXPECT_EQ(kZelCrashReportInvalidParameter, zelCrashReportCreate(m_memory.data(), &params)) << c.label;
        EXPECT_EQ("zelCrashReportCreate: invalid parameter\n", testing::internal::GetCapturedStderr());
        EXPECT_EQ(nullptr, zelCrashReportGetCreated());
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(kZelCrashReportInvalidParameter, zelCrashReportCreate(nullptr, &m_params));
    // The text is not checked, but the capture must end here: googletest allows only one stderr
    // capture at a time.
    testing::internal::GetCapturedStderr();
    // A successful Create would have deleted this folder, as it has no marker. Its survival shows
    // that the parameters are checked before any clean-up; the missing uploader below is caught
    // before it as well.
    EXPECT_TRUE(Exists(a)); // nothing else happened

    const std::string missing = m_top + "/nowhere";
    m_params.uploaderPath = missing.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kZelCrashReportUploaderNotFound, Create());
    EXPECT_EQ("zelCrashReportCreate: could not find uploader\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(nullptr, zelCrashReportGetCreated());
    EXPECT_TRUE(Exists(a));

    m_params.uploaderPath = m_bin.c_str();
    ASSERT_EQ(kZelCrashReportOk, Create());
    // Separate memory and valid parameters leave the existing report as the only reason for the
    // refusal.
    std::vector<std::max_align_t> second(m_memory.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(kZelCrashReportAlreadyCreated, zelCrashReportCreate(second.data(), &m_params));
    EXPECT_EQ("zelCrashReportCreate: crash report was already created\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(CrashReportTest, ParametersAreCopiedWithTheirLimits)
{
    const std::string longName(70, 'n');
    // One character over the limit: 256 is refused with a message and leaves the name empty, while
    // 255 is kept whole below. The 70-character names are cut to 64 without a message.
    const std::string session(256, 's');
    m_params.applicationName = longName.c_str();
    m_params.productVersion = longName.c_str();
    m_params.sessionName = session.c_str();
    // An unknown type is reported, yet creation succeeds with an empty host.
    m_params.connectType = 7;
    testing::internal::CaptureStderr();
    ASSERT_EQ(kZelCrashReportOk, Create());
    EXPECT_EQ("zelCrashReportCreate: invalid paramameter kivraSessionName: too long.\n"
              "zelCrashReportCreate: invalid params->connectType\n",
              testing::internal::GetCapturedStderr());
    const zelCrashReport* report = zelCrashReportGetCreated();
    EXPECT_EQ(std::string(64, 'n'), report->applicationName);
    EXPECT_EQ(std::string(64, 'n'), report->productVersion);
    EXPECT_STREQ("", report->sessionName);
    EXPECT_STREQ("", report->host);
    zelCrashReportDestroy(zelCrashReportGetCreated());

    const std::string longest(255, 's');
    // Both types put their own word in the report's host, although m_params.host still holds an
    // address.
    for (const auto& [type, host] :
         {std::pair{kZelConnectPublic, "public"}, std::pair{kZelConnectAuto, "auto"}})
    {
        m_params.connectType = type;
        m_params.sessionName = longest.c_str();
        ASSERT_EQ(kZelCrashReportOk, Create());
        EXPECT_STREQ(host, zelCrashReportGetCreated()->host);
        EXPECT_EQ(255u, std::strlen(zelCrashReportGetCreated()->sessionName));
        zelCrashReportDestroy(zelCrashReportGetCreated());
    }
}

// Programs carry no ".exe" here: a configured "<name>.exe" that is missing is looked for as "<name>",
// which lets the launcher's default uploader path find the built program.
TEST_F(CrashReportTest, AMissingExeIsLookedForWithoutItsExtension)
{
    ASSERT_EQ(0, mkdir("Quillon.libs", 0700));
    WriteFile("Quillon.libs/zel_crashreport_uploader", "#!/bin/sh\n");
    WriteFile("both", "");
    WriteFile("both.exe", "");
    // When both files exist, the configured .exe wins. When neither does, the result is false and
    // the configured path comes back unchanged. For a bare ".exe", removing the extension would
    // leave just the folder, which must not count as a find.
    const struct
    {
        const char* configured;
        bool found;
        const char* expected;
    } cases[] = {
        {"./Quillon.libs/zel_crashreport_uploader.exe", true, "./Quillon.libs/zel_crashreport_uploader"},
        {"./both.exe", true, "./both.exe"},
        {"./none.exe", false, "./none.exe"},
        {"./Quillon.libs/.exe", false, "./Quillon.libs/.exe"},
    };
    for (const auto& c : cases)
    {
        zelCrashReport report;
        std::snprintf(report.uploaderPath, sizeof(report.uploaderPath), "%s", c.configured);
        char out[300];
        EXPECT_EQ(c.found, zelCrashReportCheckForUploader(&report, out, sizeof(out))) << c.configured;
        EXPECT_STREQ(c.expected, out) << c.configured;
    }
    m_params.uploaderPath = cases[0].configured;
    EXPECT_EQ(kZelCrashReportOk, Create());
}

TEST(CrashReportUploaderPathTest, FolderOrProgram)
{
    // A path that ends in a named .exe or in the uploader's own name is taken as the program;
    // anything else is a folder, to which the name is added without doubling a final slash. An
    // empty path means the folder of argv[0], or the bare name if that has no slash. Just ".exe"
    // counts as a folder.
    const struct
    {
        const char* configured;
        const char* program;
        const char* expected;
    } cases[] = {
        {"D:\\tools", "/x/Kestrix", "D:\\tools/zel_crashreport_uploader"},
        {"D:\\tools\\up.exe", "/x/Kestrix", "D:\\tools\\up.exe"},
        {"/opt/kestrix/", "/x/Kestrix", "/opt/kestrix/zel_crashreport_uploader"},
        {"/opt/zel_crashreport_uploader", "/x/Kestrix", "/opt/zel_crashreport_uploader"},
        {"", "/usr/lib/kestrix/Kestrix", "/usr/lib/kestrix/zel_crashreport_uploader"},
        {"", "Kestrix", "zel_crashreport_uploader"},
        {".exe", "/x/Kestrix", ".exe/zel_crashreport_uploader"},
    };
    for (const auto& c : cases)
    {
        zelCrashReport report;
        const char* argv[1] = {c.program};
        report.argv = argv;
        report.argc = 1;
        std::snprintf(report.uploaderPath, sizeof(report.uploaderPath), "%s", c.configured);
        char out[300];
        // The result is ignored because only the path that gets built matters here, not whether
        // such a file exists.
        zelCrashReportCheckForUploader(&report, out, sizeof(out));
        EXPECT_STREQ(c.expected, out) << c.configured << " " << c.program;
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zelCrashReportCheckForUploader(nullptr, nullptr, 0));
    zelCrashReportLaunchUploaderIfNeeded(nullptr, nullptr, false, true, false);
    EXPECT_EQ("zelCrashReportCheckForUploader: no crash report object\n"
              "zelCrashReportLaunchUploaderIfNeeded: no crash report object\n",
              testing::internal::GetCapturedStderr());
}

TEST(CrashReportCommandLineTest, QuotesArgumentsWithABlankBeforeAnyQuote)
{
    // The blank in the folder's path brings quotes, and a quote inside a quoted argument is not
    // escaped. The final empty argument adds only its separator, hence the two blanks at the end
    // of the expected text.
    const std::vector<const char*> arguments = {
        "/opt/zel_crashreport_uploader",
        "-s",
        "/home/A B/.local/share/Brask/zel_crashreport/x.exe-00000000000004d2.session",
        "a\"b c",
        "a b\"c",
        "",
    };
    EXPECT_EQ(
        "/opt/zel_crashreport_uploader -s "
        "\"/home/A B/.local/share/Brask/zel_crashreport/x.exe-00000000000004d2.session\" a\"b c \"a b\"c\"  ",
        zelCrashReportBuildCommandLine(arguments));

    zelCrashReport report;
    const char* argv[2] = {"/x/Kestrix", "--flag"};
    report.argv = argv;
    report.argc = 2;
    std::snprintf(report.host, sizeof(report.host), "auto");
    // This round covers "-i" and the second values of transport and promptMode; the next covers
    // "-x", "-k" and the first values. The program's arguments come after the options, and only
    // when the request asks for them.
    report.transport = 2;
    report.promptMode = 2;
    report.pastCrash = 1;
    zelCrashReportLaunchRequest request;
    request.uploaderPath = "up";
    request.sessionFolder = "f";
    request.appendArguments = true;
    EXPECT_EQ("up -s f -h auto -t https-no-certs -p promptNoCancel -i /x/Kestrix --flag ",
              zelCrashReportBuildCommandLine(zelCrashReportBuildUploaderArguments(&report, request)));
    report.transport = 1;
    report.promptMode = 1;
    report.noUI = 1;
    report.requestCallstack = 1;
    report.pastCrash = 0;
    request.appendArguments = false;
    EXPECT_EQ("up -s f -h auto -x -t https -k -p prompt ",
              zelCrashReportBuildCommandLine(zelCrashReportBuildUploaderArguments(&report, request)));
}

TEST_F(CrashReportTest, HelperRunsQueuedWorkAndTeardownRemovesTheRunsFolder)
{
    ASSERT_EQ(kZelCrashReportOk, Create());
    zelCrashReport* report = zelCrashReportGetCreated();
    EXPECT_NE(nullptr, report->reserve);
    // Zero stands for "not run yet". It is atomic because the helper thread writes it while this
    // thread polls.
    std::atomic<zel::Platform::ThreadId> ranOn{0};
    ASSERT_TRUE(zelCrashReportQueueOnHelper(
        report,
        [](void* data) {
            static_cast<std::atomic<zel::Platform::ThreadId>*>(data)->store(
                zel::Platform::GetCurrentThreadId());
        },
        &ranOn));
    // There is no time limit, so the test hangs if the helper never runs the work.
    while (ranOn.load() == 0)
    {
        sched_yield();
    }
    EXPECT_EQ(zel::Platform::ThreadGetId(&report->helperThread), ranOn.load());

    CrashSessionPath folder;
    // Gives this run a session folder and lock of its own, as opposed to one left by an earlier
    // run. Teardown deletes this kind but leaves a kept older folder in place.
    ASSERT_TRUE(report->sessionId.Create("Kestrix", &folder, &report->sessionLock));
    ASSERT_TRUE(folder.WriteConf(report->applicationName, report->sessionName, report->productVersion));
    EXPECT_EQ("-r\nKestrix\n-v\n1.0.0.1\n", ReadFile(std::string(folder.Get()) + "/.conf"));
    zelCrashReportDestroy(report);
    EXPECT_FALSE(Exists(folder.Get()));
    EXPECT_FALSE(Exists(std::string(folder.Get()) + ".lock"));
    EXPECT_EQ(nullptr, zelCrashReportGetCreated());
}

// The dump's name keeps its date, time and extension (so that the uploader finds it) when the program's
// name is too long for the path; a folder that leaves no room for them gets no dump.
TEST_F(CrashReportTest, ADumpNameTooLongForThePathIsCutInItsBaseName)
{
    const std::string folder = m_work + "/f";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // Longer than the path has room for, so the result must fill the buffer to its last character
    // before the terminator, and the pattern wants at least one b left.
    const std::string base(300, 'b');
    ASSERT_TRUE(zelCrashReportWriteMinidump(getpid(), folder.c_str(), base.c_str(), nullptr, 0));
    char found[kCrashSessionPathSize];
    ASSERT_TRUE(zelCrashReportFindCoreFile("", folder.c_str(), found, sizeof(found)));
    const std::string path = found;
    EXPECT_EQ(kCrashSessionPathSize - 1, path.size());
    EXPECT_TRUE(std::regex_match(path.substr(folder.size() + 1), std::regex("b+_[0-9]{8}_[0-9]{6}\\.dmp")))
        << path;

    // The fixed ending, such as _20240102_101112.dmp, takes 20 characters, which this folder's
    // path leaves no room for. At 245 characters the name itself is still under the usual limit of
    // 255, so mkdir succeeds.
    const std::string deep = m_work + "/" + std::string(245, 'd');
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zelCrashReportWriteMinidump(getpid(), deep.c_str(), "Kestrix", nullptr, 0));
    EXPECT_EQ("Error, cannot save minidump: failed to open " + deep + "\n",
              testing::internal::GetCapturedStderr());
    // Also shows that the failed attempt left no dump behind.
    EXPECT_FALSE(zelCrashReportFindCoreFile("", deep.c_str(), nullptr, 0));
}

} // namespace
