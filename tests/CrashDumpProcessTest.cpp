// Crashes of a real process, read back the way a developer reads them: every dump opens in lldb, which
// shows the signal and the faulting function as the first frame.

#include "tests/TestProcess.h"

#include "platform/minidump/MinidumpTestReader.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// Runs crash_probe in a fresh temporary directory for each crash mode and checks what the crash
// reporter leaves there. RunProbe starts the child, waits for it and collects the exit status, the
// session folder and its dump names in a ProbeRun, which the tests check before they index into
// it. The parameterised test then reads the dump twice, once with MinidumpTest::ReadDump and once
// through lldb, whose text Backtrace, FirstFrame and ShowsFunction narrow down to one function
// name. The race test repeats the run and relies on the dump reader alone.
struct ProbeRun
{
    int status = 0;
    std::string folder; // the one session folder, empty when there is not exactly one
    std::vector<std::string> dumps;
};

ProbeRun RunProbe(const E2e::TempDir& dir, const std::string& mode)
{
    ProbeRun run;
    const std::string fixed = dir.Path() + "/Crash";
    // Handed to the probe as CRASH_PROBE_FIXED_ROOT in every mode, though the test looks for a
    // dump here only in mode "full".
    mkdir(fixed.c_str(), 0700);
    {
        E2e::Child child(E2e::BinDir() + "/crash_probe", {mode}, dir.Path(),
                         {E2e::kCrashAsanOptions, "CRASH_PROBE_FIXED_ROOT=" + fixed});
        EXPECT_TRUE(child.Started());
        EXPECT_TRUE(child.Wait(60000, run.status)) << mode << " did not end";
    }
    const std::string root =
        dir.Path() + "/tmp/kestrix-" + std::to_string(geteuid()) + "/Brask/zel_crashreport/";
    const std::vector<std::string> folders = E2e::FileNames(root, ".session");
    // With no session folder, or with several, folder and dumps stay empty, so the callers'
    // ASSERTs stop the test before dumps[0] is read.
    if (folders.size() == 1)
    {
        run.folder = root + folders[0];
        run.dumps = E2e::FileNames(run.folder, ".dmp");
    }
    return run;
}

// lldb's answer to a backtrace of the dump's crashing thread.
std::string Backtrace(const std::string& dump)
{
    // The path stands in single quotes for the shell, so it must not contain a single quote
    // itself.
    const std::string command =
        "lldb --batch --no-lldbinit -c '" + dump + "' -o 'thread backtrace -c 8' 2>/dev/null";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char chunk[4096];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        {
            // The chunk has no terminating zero, so the length comes from fread.
            output.append(chunk, got);
        }
        pclose(pipe);
    }
    return output;
}

// The first frame lldb shows.
std::string FirstFrame(const std::string& backtrace)
{
    const size_t at = backtrace.find("frame #0:");
    // When no newline follows, find returns npos and the count is still huge after subtracting at;
    // substr cuts it to the end of the text.
    return at == std::string::npos ? std::string() : backtrace.substr(at, backtrace.find('\n', at) - at);
}

// True when the frame is the probe's function of that name (its namespace may precede the name).
bool ShowsFunction(const std::string& frame, const std::string& function)
{
    const size_t module = frame.find("crash_probe`");
    // The opening parenthesis marks the end of the name, so a longer name that merely starts with
    // it does not match.
    const size_t name = frame.find(function + "(");
    return module != std::string::npos && name != std::string::npos && module < name;
}

// One row of the test table. The signal appears twice because lldb's text is searched for its
// name, while the dump reader gives its number as decimal text.
struct CrashKind
{
    const char* mode;
    const char* signalName;
    const char* signalNumber;
    const char* faultingFunction;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CrashKind.
void PrintTo(const CrashKind& kind, std::ostream* out)
{
    *out << kind.mode;
}

class CrashDumpProcessTest : public ::testing::TestWithParam<CrashKind>
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, std::system("command -v lldb >/dev/null"))
            << "lldb is missing: scripts/setup installs it";
    }
};

TEST_P(CrashDumpProcessTest, LldbShowsTheSignalAndTheFaultingFunction)
{
    const CrashKind& kind = GetParam();
    E2e::TempDir dir;
    const ProbeRun run = RunProbe(dir, kind.mode);
    // WEXITSTATUS has a meaning only after a normal exit, so a probe killed by its signal stops
    // here.
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    // An exit status keeps only the low 8 bits, so -1 arrives as 255. This also differs from the
    // probe's own codes 2, 3 and 4.
    EXPECT_EQ(255, WEXITSTATUS(run.status)); // exit code -1 after the report
    ASSERT_FALSE(run.folder.empty());
    ASSERT_EQ(1u, run.dumps.size());
    const std::string dump = run.folder + "/" + run.dumps[0];

    auto read = MinidumpTest::ReadDump(dump);
    EXPECT_EQ(0u, read.count("error")) << read["error"];
    EXPECT_EQ(kind.signalNumber, read["exception.code"]);
    EXPECT_EQ("", read["module.buildids_mismatched"]);

    const std::string backtrace = Backtrace(dump);
    EXPECT_NE(std::string::npos, backtrace.find("stop reason = signal " + std::string(kind.signalName)))
        << backtrace;
    EXPECT_TRUE(ShowsFunction(FirstFrame(backtrace), kind.faultingFunction)) << backtrace;

    // The conversion to std::string makes this compare characters; two const char pointers would
    // compare addresses.
    if (std::string(kind.mode) == "full")
    {
        const std::vector<std::string> full = E2e::FileNames(dir.Path() + "/Crash", ".dmp");
        ASSERT_EQ(1u, full.size());
        const std::string fullDump = dir.Path() + "/Crash/" + full[0];
        // The commas on both sides keep 9 from matching inside a longer number such as 19.
        EXPECT_NE(std::string::npos, MinidumpTest::ReadDump(fullDump)["streams"].find(",9,"));
        const std::string fullBacktrace = Backtrace(fullDump);
        EXPECT_TRUE(ShowsFunction(FirstFrame(fullBacktrace), "CrashFaults::WriteThroughNull"))
            << fullBacktrace;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashDumpProcessTest,
    ::testing::Values(CrashKind{"segv", "SIGSEGV", "11", "CrashFaults::WriteThroughNull"},
                      CrashKind{"segv-thread", "SIGSEGV", "11", "CrashFaults::WriteThroughNull"},
                      CrashKind{"overflow-thread", "SIGSEGV", "11",
                                "CrashFaults::RecurseUntilTheStackOverflows"},
                      CrashKind{"fpe", "SIGFPE", "8", "DivideByZeroInProbe"},
                      CrashKind{"full", "SIGSEGV", "11", "CrashFaults::WriteThroughNull"}),
    [](const ::testing::TestParamInfo<CrashKind>& info)
    {
        std::string name;
        for (const char* c = info.param.mode; *c != '\0'; ++c)
        {
            // GoogleTest does not allow hyphens in test names, so "segv-thread" becomes
            // "segvthread". Modes must still differ once their hyphens are gone.
            if (*c != '-')
            {
                name += *c;
            }
        }
        return name;
    });

// Two threads that fault at the same moment: the first claims the report, the other waits until the
// process ends, and every run leaves exactly one complete report.
TEST(CrashRaceProcessTest, TwoThreadsFaultingAtOnceAlwaysLeaveExactlyOneDump)
{
    for (int run = 0; run < 20; ++run)
    {
        // A new directory for each run keeps earlier session folders out of the count.
        E2e::TempDir dir;
        const ProbeRun probe = RunProbe(dir, "race");
        ASSERT_TRUE(WIFEXITED(probe.status)) << "run " << run << ": status " << probe.status;
        EXPECT_EQ(255, WEXITSTATUS(probe.status)) << "run " << run;
        ASSERT_FALSE(probe.folder.empty()) << "run " << run;
        ASSERT_EQ(1u, probe.dumps.size()) << "run " << run;
        auto read = MinidumpTest::ReadDump(probe.folder + "/" + probe.dumps[0]);
        EXPECT_EQ(0u, read.count("error")) << "run " << run << ": " << read["error"];
        EXPECT_EQ("11", read["exception.code"]) << "run " << run;
        // Ties the exception to the first thread listed in the dump, whichever of the two racing
        // threads won.
        EXPECT_EQ(read["thread0.id"], read["exception.thread"]) << "run " << run;
        EXPECT_EQ(0, access((probe.folder + "/.has_core").c_str(), F_OK)) << "run " << run;
    }
}

} // namespace
