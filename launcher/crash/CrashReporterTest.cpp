/*
 * Tests the crash reporter from set-up to the files that a crash leaves behind. Most tests stay in
 * the test process: they read the settings back from the library's own object, compare the signal
 * state before and after, and call the user callback directly without a crash. The last test runs
 * CrashReporterChild.Run in a child process that really crashes, and judges it by its exit status,
 * its session folder and its dump. CrashChildFixture supplies the temporary folder, the uploader
 * path and the helpers for files and children.
 */
#include "launcher/crash/CrashReporter.h"

#include "crashreport/CrashReportTestSupport.h"
#include "foundation/InfiniteLoopMonitor.h"
#include "foundation/System.h"
#include "launcher/crash/CrashReporterComponent.h"
#include "platform/minidump/MinidumpTestReader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <thread>

namespace
{

// Records a crash notice in two ways: the counter serves tests in the same process, and the marker
// file lets a parent see that a child's handler ran. An empty marker name leaves only the counter.
class MarkingHandler : public DunroSharedUtil::CrashReporterHandler
{
public:
    explicit MarkingHandler(std::string marker) : m_marker(std::move(marker)) {}
    void OnCrash(DunroSharedUtil::CrashReporter&) override
    {
        ++calls;
        if (!m_marker.empty())
        {
            // Creates an empty file with plain system calls, which suits a handler that runs while
            // other threads may hold locks.
            close(open(m_marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        }
    }
    int calls = 0;

private:
    std::string m_marker;
};

// The child for the loop-monitor test: the crash reporter as the program sets it up, and a loop monitor
// whose trigger file is already there, so that its first check crashes the process from its own thread.
TEST(CrashReporterChild, Run)
{
    // In an ordinary run of all the tests these variables are absent and the test skips itself;
    // otherwise it would crash the whole run. The mode only has to be present, its value is not
    // used.
    const char* mode = std::getenv("KESTRIX_CRASH_MODE");
    const char* top = std::getenv("KESTRIX_CRASH_TOP");
    if (mode == nullptr || top == nullptr)
    {
        GTEST_SKIP() << "runs only as the crashing child of the crash reporter tests";
    }
    static MarkingHandler handler(std::string(top) + "/on-crash");
    static DunroSharedUtil::CrashReporter reporter;
    const std::string uploader = std::string(top) + "/bin/zel_crashreport_uploader";
    // A failed set-up leaves the test here, before the endless loop, so the parent sees a child
    // that ended without a crash.
    ASSERT_TRUE(
        reporter.Initialize("Quillon Shell", "127.0.0.1:4000", "1.2.3.4", false, false, uploader.c_str()));
    reporter.SetHandler(&handler);
    const std::string trigger = std::string(top) + "/Quillon.crash.txt";
    // The trigger has to exist before the monitor starts, because its first check is meant to find
    // it. The parent later checks that the file is gone.
    close(open(trigger.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    // Never released: the process ends in the crash.
    auto* monitor = new TarnGems::InfiniteLoopMonitor(60000, trigger.c_str(), 10);
    monitor->Start();
    for (;;)
    {
        TarnUtil::SleepMilliseconds(1000); // the main loop hangs here
    }
}

class CrashReporterTest : public CrashChildFixture
{
protected:
    // fullMemoryDump is switched on here so that the second set-up below can switch it off and
    // show that the new value arrived.
    CrashReporterSetup Setup() const
    {
        CrashReporterSetup setup;
        setup.name = "Quillon Shell";
        setup.address = "127.0.0.1:4000";
        setup.version = "1.2.3.4";
        setup.fullMemoryDump = true;
        setup.uploaderPath = m_uploader;
        return setup;
    }

    static void (*SegvHandler())(int)
    {
        struct sigaction current;
        // With a null new action sigaction only reads the current one. On Linux sa_handler shares
        // its storage with the three-argument form, so the value also changes when a handler of
        // that kind is installed.
        sigaction(SIGSEGV, nullptr, &current);
        return current.sa_handler;
    }
};

TEST_F(CrashReporterTest, SettingsReachTheLibraryAndTeardownRemovesIt)
{
    // The signal handler and the alternate signal stack are recorded before any set-up; the end of
    // the test compares against them.
    void (*before)(int) = SegvHandler();
    stack_t stackBefore;
    ASSERT_EQ(0, sigaltstack(nullptr, &stackBefore));
    {
        // The inner block ends the component's life, so its teardown has finished before the
        // checks that follow the block.
        CrashReporterComponent component;
        ASSERT_TRUE(component.Initialize(Setup()));
        // The object is taken from the library and not from the component, which proves that the
        // settings went the whole way.
        const zelCrashReport* report = zelCrashReportGetCreated();
        ASSERT_NE(nullptr, report);
        EXPECT_STREQ("Quillon Shell", report->applicationName);
        EXPECT_STREQ("127.0.0.1:4000", report->host);
        EXPECT_STREQ("1.2.3.4", report->productVersion);
        EXPECT_STREQ(m_uploader.c_str(), report->uploaderPath);
        EXPECT_EQ(1, report->fullMemoryDump);
        EXPECT_EQ(0, report->continueAfterCrash);
        EXPECT_EQ(1, report->noUI);
        EXPECT_EQ(1, report->requestCallstack);
        EXPECT_EQ(0, report->transport);
        EXPECT_EQ(0, report->noExceptionFilter);
        ASSERT_EQ(2, report->argc);
        TarnUtil::IString<char> program;
        ASSERT_TRUE(TarnUtil::GetModulePath(program));
        EXPECT_STREQ(program.c_str(), report->argv[0]);
        EXPECT_NE(before, SegvHandler()); // the crash handler is in place

        // A second set-up replaces the first: a fresh wrapper (the first one's crash log is gone) and a
        // library object that holds the new settings. (Addresses prove nothing here: the allocator may
        // hand the freed memory out again.)
        component.GetHolder()->GetWrapper()->GetCrashLog().Assign("left on the first wrapper");
        CrashReporterSetup second = Setup();
        second.name = "Quillon Shell Two";
        second.version = "5.6.7.8";
        second.fullMemoryDump = false;
        ASSERT_TRUE(component.Initialize(second));
        ASSERT_NE(nullptr, component.GetHolder()->GetWrapper());
        EXPECT_EQ(0, component.GetHolder()->GetWrapper()->GetCrashLog().GetLength());
        // Fetched again, because the second set-up has destroyed the object that the old pointer
        // named.
        report = zelCrashReportGetCreated();
        ASSERT_NE(nullptr, report);
        EXPECT_STREQ("Quillon Shell Two", report->applicationName);
        EXPECT_STREQ("5.6.7.8", report->productVersion);
        EXPECT_EQ(0, report->fullMemoryDump);
        // The teardown of the first object took its handler away, so this shows that the second
        // object installed one again.
        EXPECT_NE(before, SegvHandler());
    }
    EXPECT_EQ(nullptr, zelCrashReportGetCreated());
    EXPECT_EQ(before, SegvHandler());
    stack_t stackAfter;
    ASSERT_EQ(0, sigaltstack(nullptr, &stackAfter));
    // The alternate stack must be the earlier one again, or the process would keep a pointer to a
    // stack that belonged to the reporter.
    EXPECT_EQ(stackBefore.ss_sp, stackAfter.ss_sp);
    EXPECT_EQ(stackBefore.ss_flags, stackAfter.ss_flags);
}

TEST_F(CrashReporterTest, MissingUploaderFailsButKeepsTheWrapperUntilTeardown)
{
    void (*before)(int) = SegvHandler();
    CrashReporterSetup setup = Setup();
    // Names a path in a folder that does not exist, so the library has to refuse the creation.
    setup.uploaderPath = m_top + "/nowhere/zel_crashreport_uploader";
    CrashReporterComponent component;
    EXPECT_FALSE(component.Initialize(setup));
    EXPECT_EQ(nullptr, zelCrashReportGetCreated());
    // Initialize stores the wrapper before it calls Init and does not undo this on failure.
    // Callers may therefore still get a wrapper, and must use the returned value to learn whether
    // crashes are caught.
    EXPECT_NE(nullptr, component.GetHolder()->GetWrapper());
    EXPECT_EQ(before, SegvHandler());
}

TEST_F(CrashReporterTest, UserLogsAreWrittenOnlyWhenThereIsSomethingToWrite)
{
    auto holder = std::make_unique<DunroSharedUtil::CrashReporter>();
    MarkingHandler handler("");
    ASSERT_TRUE(holder->Initialize("Quillon Shell", "127.0.0.1:4000", "", false, false, m_uploader.c_str()));
    holder->SetHandler(&handler);
    DunroSharedUtil::InternalCrashReporterWrapper* wrapper = holder->GetWrapper();
    const std::string folder = m_top + "/x.session";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // The path serves only as a base for the names of the two files; no file called .user has to
    // exist.
    const std::string user = folder + "/.user";

    // With an empty log and an empty list the handler is still told, but neither file is created.
    DunroSharedUtil::InternalCrashReporterWrapper::CrashCallback(user.c_str());
    EXPECT_EQ(1, handler.calls);
    EXPECT_FALSE(Exists(user + ".crash.log"));
    EXPECT_FALSE(Exists(folder + "/crashuserlog.xml"));

    wrapper->GetCrashLog().Assign("first line\nsecond line\n");
    wrapper->GetLogs().Emplace(DunroSharedUtil::InternalCrashReporterWrapper::LogEntry{"state", "Starting"});
    wrapper->GetLogs().Emplace(DunroSharedUtil::InternalCrashReporterWrapper::LogEntry{"view", "Main"});
    DunroSharedUtil::InternalCrashReporterWrapper::CrashCallback(user.c_str());
    EXPECT_EQ(2, handler.calls);
    // Each LF becomes CR LF, so the 23 characters of the log text are 25 bytes in the file.
    EXPECT_EQ("first line\r\nsecond line\r\n", ReadFile(user + ".crash.log"));
    const std::string xml = ReadFile(folder + "/crashuserlog.xml");
    EXPECT_TRUE(std::regex_search(xml, std::regex("^<logs>\r\n\\s*<IsList>1</IsList>\r\n"))) << xml;
    // The two entries must appear in the order in which they were added, each with its name before
    // its value.
    EXPECT_TRUE(
        std::regex_search(xml, std::regex("<log>\r\n\\s*<name>state</name>\r\n\\s*<value>Starting</value>"
                                          "\r\n\\s*</log>\r\n\\s*<log>\r\n\\s*<name>view</name>")))
        << xml;
    // Two LFs in a row can occur only where the second has no CR before it, so this finds line
    // ends that were not converted.
    EXPECT_EQ(std::string::npos, xml.find("\n\n"));

    // After the holder's teardown the callback reaches no wrapper.
    holder.reset();
    DunroSharedUtil::InternalCrashReporterWrapper::CrashCallback(user.c_str());
    EXPECT_EQ(2, handler.calls);
}

TEST_F(CrashReporterTest, LoopMonitorsForcedCrashLeavesADumpAndStartsTheUploader)
{
    const ChildResult child = RunChild("CrashReporterChild.Run", "monitor");
    // The child must end by an ordinary exit with status 255; a death by the signal itself would
    // make WIFEXITED false.
    ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
    EXPECT_EQ(255, WEXITSTATUS(child.status)) << child.err;
    EXPECT_TRUE(Exists(m_top + "/on-crash"));
    EXPECT_FALSE(Exists(m_top + "/Quillon.crash.txt")); // deleted before the crash

    const std::vector<std::string> folders = Entries(Root0(), ".session");
    ASSERT_EQ(1u, folders.size());
    EXPECT_TRUE(std::regex_match(folders[0], std::regex("launcher_crash_tests-[0-9a-f]{16}\\.session")));
    const std::string folder = Root0() + folders[0];
    EXPECT_EQ("-r\nQuillon Shell\n-v\n1.2.3.4\n", ReadFile(folder + "/.conf"));
    EXPECT_TRUE(Exists(folder + "/.has_core"));
    // The child fills neither the crash log nor the list, so WriteUserLogs skips both files even
    // in a real crash.
    EXPECT_FALSE(Exists(folder + "/.user.crash.log"));
    EXPECT_FALSE(Exists(folder + "/crashuserlog.xml"));
    // The uploader's .calls file holds the arguments it was started with, one on each line: the
    // session folder follows -s and the server address follows -h.
    EXPECT_EQ(m_uploader + "\n-s\n" + folder + "\n-h\n127.0.0.1:4000\n-x\n-k\n--\n",
              ReadFile(m_uploader + ".calls"));

    const std::vector<std::string> dumps = Entries(folder, ".dmp");
    ASSERT_EQ(1u, dumps.size());
    auto dump = MinidumpTest::ReadDump(folder + "/" + dumps[0]);
    EXPECT_EQ(0u, dump.count("error")) << dump["error"];
    EXPECT_EQ("11", dump["exception.code"]);                      // SIGSEGV
    EXPECT_EQ("0", dump["exception.address"]);                    // the monitor's write to address 0
    // On Linux the main thread's id equals the process id, so a different id means that the crash
    // did not come from the sleeping main loop.
    EXPECT_NE(std::to_string(m_child), dump["exception.thread"]); // the monitor's own thread
    // The crashing thread has to be the first one in the dump's thread list.
    EXPECT_EQ(dump["thread0.id"], dump["exception.thread"]);
    // The instruction pointer must lie in the test program itself, where the monitor's write is,
    // and not in a system library.
    EXPECT_NE(std::string::npos, dump["exception.context.rip.module"].find("launcher_crash_tests"));
}

} // namespace
