/*
 * Crashes a child process in several ways and checks what the crash handler leaves behind. A
 * parent test starts this binary again at CrashChild.Run with a mode in the environment; the child
 * creates the crash-report object and then faults. The parent judges the run by exit status,
 * captured output, the session folder, the dump read back from disk and the argument file written
 * next to the uploader. The last test instead creates the object in the test process, because a
 * dump on request lets the process go on.
 */
#include "crashreport/CrashReport.h"

#include "crashreport/CrashFaultTestSupport.h"
#include "crashreport/CrashReportTestSupport.h"
#include "platform/minidump/MinidumpTestReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// ---- the crashing child: this test binary started again with KESTRIX_CRASH_MODE set ----------------

using CrashFaults::RecurseUntilTheStackOverflows;
using CrashFaults::WriteThroughNull;

// Runs in the crash handler: no allocation.
void MarkCalled(const char* userPath)
{
    // The 8 spare bytes hold the 7 characters of "-called" and leave room for the terminator, so
    // even a path that fills kCrashSessionPathSize is not cut.
    char path[kCrashSessionPathSize + 8];
    std::snprintf(path, sizeof(path), "%s-called", userPath);
    // Only the file's existence matters, so it is closed empty. If the open fails, close merely
    // rejects -1 and the parent notices the missing file.
    close(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
}

// Faults while the handler is at exception level 1. SA_NODEFER lets the second SIGSEGV in,
// ClaimReport lets it pass because this thread already owns the report, and WriteMinidumpAPC
// refuses it at level 2.
void CrashInCallback(const char*)
{
    WriteThroughNull();
}

// The body shared by all crash modes. In an ordinary run of the test binary the two variables are
// unset and it skips itself, since going further would kill the whole run.
TEST(CrashChild, Run)
{
    const char* mode = std::getenv("KESTRIX_CRASH_MODE");
    const char* top = std::getenv("KESTRIX_CRASH_TOP");
    if (mode == nullptr || top == nullptr)
    {
        GTEST_SKIP() << "runs only as the crashing child of the crash tests";
    }
    const std::string crashMode = mode;
    // The handler reads report->argv[0] at crash time to name the folder and the dump, so the
    // array and the string behind it are static and stay valid until the process ends.
    static const std::string program = std::string(top) + "/app/Kestrix";
    static const std::string bin = std::string(top) + "/bin";
    static const std::string fixed = std::string(top) + "/Crash";
    static const char* argv[1] = {program.c_str()};
    // The full memory dump goes to the fixed root; this moves that root below the test's own top
    // folder, where the parent looks for it.
    zelCrashReportSetFixedRootForTesting(fixed.c_str());
    zelCrashReportParams params;
    params.argv = argv;
    params.argc = 1;
    params.applicationName = "Kestrix";
    params.productVersion = "1.0.0.1";
    params.uploaderPath = bin.c_str();
    params.connectType = kZelConnectHost;
    params.host = "127.0.0.1:4000";
    params.requestCallstack = 1;
    params.noUI = 1;
    // Zero would mean 32 megabytes. The handler unmaps this reserve before it makes the session
    // folder.
    params.reserveMegabytes = 1;
    params.fullMemoryDump = crashMode == "segv-full" ? 1 : 0;
    params.userCallback = crashMode == "callback" ? CrashInCallback : MarkCalled;
    // Whole max_align_t units give the alignment the object needs. The division rounds down and
    // the extra unit covers the remainder: 1000 bytes in units of 32 give 31 + 1 units, or 1024
    // bytes.
    static std::vector<std::max_align_t> memory(zelCrashReportGetObjectSize() / sizeof(std::max_align_t) + 1);
    ASSERT_EQ(kZelCrashReportOk, zelCrashReportCreate(memory.data(), &params));
    if (crashMode == "abort")
    {
        std::abort();
    }
    if (crashMode == "overflow")
    {
        // This mode takes the filter's other route: the handler is queued on the helper thread
        // while the overflowing thread waits.
        RecurseUntilTheStackOverflows(0);
    }
    if (crashMode == "thread")
    {
        // The main thread sits in join while the other one faults; the handler's _exit ends both,
        // so join does not return.
        std::thread([] { WriteThroughNull(); }).join();
    }
    WriteThroughNull();
    // Status 3 keeps a child that survived its fault apart from the 255 of a reported crash.
    _exit(3);
}

// ---- the tests ------------------------------------------------------------------------------------

class CrashReportCrashTest : public CrashChildFixture
{
protected:
    ChildResult RunChild(const std::string& mode)
    {
        // The name must stay equal to the suite and test name of the child above.
        return CrashChildFixture::RunChild("CrashChild.Run", mode);
    }
};

struct CrashCase
{
    const char* mode;
    const char* signal;    // the exception code of the dump
    const char* ripModule; // a part of the path of the module holding the faulting instruction
    // True when the faulting thread is the child's first one, whose thread id equals the process
    // id.
    bool mainThread;
};

class CrashReportCrashCases : public CrashReportCrashTest, public ::testing::WithParamInterface<CrashCase>
{
};

TEST_P(CrashReportCrashCases, CrashLeavesASessionFolderWithAValidDumpAndStartsTheUploader)
{
    const CrashCase& c = GetParam();
    const ChildResult child = RunChild(c.mode);
    ASSERT_TRUE(WIFEXITED(child.status)) << child.err;
    // An exit status keeps only the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(255, WEXITSTATUS(child.status)); // exit code -1
    EXPECT_NE(std::string::npos, child.err.find("*       Detected a fatal error       *")) << child.err;

    const std::vector<std::string> folders = Entries(Root0(), ".session");
    ASSERT_EQ(1u, folders.size());
    // The root already ends in a slash, as the handler's "%scookie" also relies on.
    const std::string folder = Root0() + folders[0];
    EXPECT_TRUE(std::regex_match(folders[0], std::regex("Kestrix-[0-9a-f]{16}\\.session")));
    // No session name was set, so only the application name and the version appear.
    EXPECT_EQ("-r\nKestrix\n-v\n1.0.0.1\n", ReadFile(folder + "/.conf"));
    EXPECT_TRUE(Exists(folder + "/.has_core"));
    EXPECT_TRUE(Exists(folder + "/.user-called"));
    // The handler removes the cookie once the callback has returned.
    EXPECT_FALSE(Exists(Root0() + "cookie"));
    EXPECT_FALSE(Exists(folder + ".lock")); // given back before the process ended
    EXPECT_NE(std::string::npos, child.out.find("Crash data saved:\n" + folder + "\n")) << child.out;
    // Nothing follows "--" because the handler launches the uploader without asking for the
    // library's argv to be appended.
    EXPECT_EQ(m_uploader + "\n-s\n" + folder + "\n-h\n127.0.0.1:4000\n-x\n-k\n--\n",
              ReadFile(m_uploader + ".calls"));

    const std::vector<std::string> dumps = Entries(folder, ".dmp");
    ASSERT_EQ(1u, dumps.size());
    EXPECT_TRUE(std::regex_match(dumps[0], std::regex("Kestrix_[0-9]{8}_[0-9]{6}\\.dmp"))) << dumps[0];
    auto dump = MinidumpTest::ReadDump(folder + "/" + dumps[0]);
    EXPECT_EQ(0u, dump.count("error")) << dump["error"];
    EXPECT_EQ("504d444d", dump["signature"]);
    EXPECT_EQ("3,4,5,6,7,f,47670004,47670006,47670008,47670009,4767000a", dump["streams"]);
    EXPECT_EQ(c.signal, dump["exception.code"]);
    // The crashing thread has to come first in the thread list, even when the helper thread wrote
    // the dump.
    EXPECT_EQ(dump["thread0.id"], dump["exception.thread"]);
    EXPECT_EQ(c.mainThread, dump["exception.thread"] == std::to_string(m_child));
    // The thread's registers must be those at the fault, not those inside the signal handler, or
    // its stack would be shown from the wrong place.
    EXPECT_EQ(dump["exception.context.rsp"], dump["thread0.context.rsp"]);
    EXPECT_EQ("1", dump["thread0.stack.holds_rsp"]);
    const std::string ripModule = dump["exception.context.rip.module"];
    bool expectedModule = ripModule.find(c.ripModule) != std::string::npos;
#if defined(__SANITIZE_THREAD__)
    // Under the thread checker every frame of the recursion calls into its run-time library, so the
    // overflow may also fault there.
    expectedModule = expectedModule ||
                     (std::string(c.mode) == "overflow" && ripModule.find("libtsan") != std::string::npos);
#endif
    EXPECT_TRUE(expectedModule) << ripModule;
    EXPECT_NE(std::string::npos, dump["module.names"].find("crashreport_tests"));
    EXPECT_EQ(std::to_string(m_child), dump["misc.pid"]);
    EXPECT_EQ("", dump["module.buildids_mismatched"]);
    if (std::string(c.mode) == "segv" || std::string(c.mode) == "thread")
    {
        EXPECT_EQ("1", dump["exception.flags"]);   // SEGV_MAPERR
        EXPECT_EQ("0", dump["exception.address"]); // the write to address 0
    }
    if (std::string(c.mode) == "abort")
    {
        EXPECT_EQ(dump["exception.context.rip"], dump["exception.address"]); // sent, not a fault
    }
    if (std::string(c.mode) == "segv-full")
    {
        // The full dump lies in the fixed root, which is why the session folder above still holds
        // exactly one dump. Its stream list differs from the ordinary one by the added 9.
        const std::vector<std::string> full = Entries(m_top + "/Crash", ".dmp");
        ASSERT_EQ(1u, full.size());
        EXPECT_EQ("3,4,5,6,7,9,f,47670004,47670006,47670008,47670009,4767000a",
                  MinidumpTest::ReadDump(m_top + "/Crash/" + full[0])["streams"]);
        EXPECT_NE(std::string::npos, child.out.find("Full Memory Dump Crash data saved:\n"));
    }
}

// The codes are signal numbers, 11 for SIGSEGV and 6 for SIGABRT. An overflow has its own code
// inside the filter but is still recorded as 11, and abort raises its signal from within the C
// library.
INSTANTIATE_TEST_SUITE_P(Signals, CrashReportCrashCases,
                         ::testing::Values(CrashCase{"segv", "11", "crashreport_tests", true},
                                           CrashCase{"abort", "6", "libc.so", true},
                                           CrashCase{"overflow", "11", "crashreport_tests", true},
                                           CrashCase{"thread", "11", "crashreport_tests", false},
                                           CrashCase{"segv-full", "11", "crashreport_tests", true}),
                         [](const ::testing::TestParamInfo<CrashCase>& info)
                         {
                             std::string name = info.param.mode;
                             // Test names may not contain a dash, so "segv-full" becomes
                             // "segvfull".
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_F(CrashReportCrashTest, CrashInsideTheUserCallbackIsRefusedAsNestedAndEndsTheProcess)
{
    const ChildResult child = RunChild("callback");
    // The refused nested fault makes the filter return, and the signal is then raised again with
    // its default action, so the child dies by signal rather than through the handler's _exit.
    ASSERT_TRUE(WIFSIGNALED(child.status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(child.status));
#if !defined(__SANITIZE_THREAD__) // the thread checker's own signal handling blocks the nested fault
    EXPECT_NE(std::string::npos,
              child.err.find("WriteMinidumpAPC: Nested exceptions are not supported.  The current exception "
                             "level is 2\n"))
        << child.err;
#endif
    EXPECT_TRUE(Exists(Root0() + "cookie")); // tells the uploader that the callback never returned
    const std::vector<std::string> folders = Entries(Root0(), ".session");
    ASSERT_EQ(1u, folders.size());
    // The folder is made before the callback runs, the dump and the uploader come after it; a
    // crash in between leaves the folder without either.
    EXPECT_FALSE(Exists(Root0() + folders[0] + "/.has_core"));
    EXPECT_FALSE(Exists(m_uploader + ".calls"));
}

TEST_F(CrashReportCrashTest, WithoutAnyWritableRootTheCrashIsPassedOn)
{
    // Roots 0 and 1 below a plain file, root 2 a working folder of the kernel's: nothing can be made there,
    // whatever the user's rights.
    const std::string file = m_top + "/file";
    WriteFile(file, "");
    // Set before the child starts, so that it inherits both variables and the working folder.
    setenv("TMPDIR", file.c_str(), 1);
    setenv("XDG_DATA_HOME", file.c_str(), 1);
    ASSERT_EQ(0, chdir("/proc"));
    const ChildResult child = RunChild("segv");
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.err;
    EXPECT_EQ(SIGSEGV, WTERMSIG(child.status));
    EXPECT_NE(std::string::npos, child.err.find("Cound not create session folder. Skipping core dump\n"))
        << child.err;
    EXPECT_FALSE(Exists(m_uploader + ".calls"));
}

class CrashReportContinueTest : public CrashReportCrashTest
{
protected:
    void TearDown() override
    {
        zelCrashReportDestroy(zelCrashReportGetCreated());
        CrashReportCrashTest::TearDown();
    }
};

// The first request creates the session folder and the second finds the session id set and reuses
// it. While writeCoreAndContinue is set, the handler skips the callback, the uploader and the
// exit.
TEST_F(CrashReportContinueTest, DumpAndContinueWritesIntoOneFolderWithoutCallbackOrUploader)
{
    const std::string program = m_top + "/app/Kestrix";
    const std::string bin = m_top + "/bin";
    const char* argv[1] = {program.c_str()};
    zelCrashReportParams params;
    params.argv = argv;
    params.argc = 1;
    params.applicationName = "Kestrix";
    params.uploaderPath = bin.c_str();
    params.connectType = kZelConnectHost;
    params.host = "127.0.0.1:4000";
    // A dump on request calls the filter directly and does not depend on signal handlers.
    params.noExceptionFilter = 1;
    // Set only so that the missing ".user-called" below proves the callback was skipped.
    params.userCallback = MarkCalled;
    std::vector<std::max_align_t> memory(zelCrashReportGetObjectSize() / sizeof(std::max_align_t) + 1);
    ASSERT_EQ(kZelCrashReportOk, zelCrashReportCreate(memory.data(), &params));

    char first[kCrashSessionPathSize] = {};
    char second[kCrashSessionPathSize] = {};
    ASSERT_TRUE(zelCrashReportWriteCoreFileAndContinue(first, sizeof(first)));
    ASSERT_TRUE(zelCrashReportWriteCoreFileAndContinue(second, sizeof(second)));
    const std::string firstPath = first;
    const std::string folder = firstPath.substr(0, firstPath.rfind('/'));
    // Only the folders are compared: two dumps within one second get the same name, and the later
    // replaces the earlier.
    EXPECT_EQ(folder, std::string(second).substr(0, std::string(second).rfind('/')));
    EXPECT_EQ(1u, Entries(Root0(), ".session").size());
    EXPECT_EQ("-r\nKestrix\n", ReadFile(folder + "/.conf"));
    EXPECT_TRUE(Exists(folder + "/.has_core"));
    EXPECT_FALSE(Exists(folder + "/.user-called"));
    EXPECT_FALSE(Exists(m_uploader + ".calls"));
    auto dump = MinidumpTest::ReadDump(second);
    EXPECT_EQ(0u, dump.count("error")) << dump["error"];
    EXPECT_EQ("4294967295", dump["exception.code"]); // a dump on request, without a signal
    EXPECT_EQ(std::to_string(Minidump::CurrentThreadId()), dump["exception.thread"]);
    // The handler must give its level back; left at 1, the next crash would count as level 2 and
    // be refused as nested.
    EXPECT_EQ(0, zelCrashReportGetCreated()->exceptionLevel.load());

    // The run's folder goes with the teardown.
    zelCrashReportDestroy(zelCrashReportGetCreated());
    EXPECT_FALSE(Exists(folder));
}

} // namespace
