#include "platform/minidump/MinidumpWriter.h"

#include "platform/minidump/MinidumpTestReader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// "KXSTAK01" and "KXHEAP01" as the reader searches for them.
const char kStackMarker[] = "KXSTAK01";
const char kStackMarkerHex[] = "4b585354414b3031";
const char kHeapMarker[] = "KXHEAP01";
const char kHeapMarkerHex[] = "4b584845415030310000";

class MinidumpWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/minidump-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        m_path = m_folder + "/test.dmp";
    }
    void TearDown() override
    {
        unlink(m_path.c_str());
        rmdir(m_folder.c_str());
    }

    int OpenDump() { return open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

    std::string m_folder;
    std::string m_path;
};

std::string ExecutablePath()
{
    char path[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string KernelVersion()
{
    utsname name;
    uname(&name);
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

TEST_F(MinidumpWriterTest, DumpOfTheCallingThreadHoldsItsStackModulesAndSystem)
{
    volatile char marker[sizeof(kStackMarker)];
    for (size_t i = 0; i < sizeof(kStackMarker); ++i)
    {
        marker[i] = kStackMarker[i];
    }
    const int fd = OpenDump();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Minidump::Write(fd, nullptr, Minidump::kTypeNormal));
    close(fd);
    (void)marker[0];

    auto dump = MinidumpTest::ReadDump(m_path, kStackMarkerHex);
    EXPECT_EQ(dump.count("error"), 0u) << dump["error"];
    EXPECT_EQ(dump["signature"], "504d444d");
    EXPECT_EQ(dump["version"], "a793");
    EXPECT_EQ(dump["streams"], "3,4,5,7,15"); // no exception stream without an exception
    EXPECT_EQ(dump["thread.count"], "1");
    EXPECT_EQ(dump["thread0.id"], std::to_string(Minidump::CurrentThreadId()));
    EXPECT_EQ(dump["thread0.context.flags"], "10000f");
    EXPECT_EQ(dump["thread0.stack.holds_rsp"], "1");
    EXPECT_EQ(dump["thread0.stack.listed"], "1");
    EXPECT_EQ(dump["thread0.stack.has_marker"], "1");
    EXPECT_EQ(dump["thread0.context.rip.module"], ExecutablePath());
    EXPECT_NE(dump["module.names"].find(ExecutablePath()), std::string::npos);
    EXPECT_NE(dump["module.names"].find("libc.so"), std::string::npos);
    EXPECT_EQ(dump["system.arch"], "9");
    EXPECT_EQ(dump["system.platform"], "8201");
    EXPECT_EQ(dump["system.version"], KernelVersion());
    EXPECT_EQ(dump["system.csd"].rfind("Linux ", 0), 0u);
    EXPECT_NE(dump["system.processors"], "0");
    EXPECT_EQ(dump["misc.pid"], std::to_string(getpid()));
    EXPECT_EQ(dump["misc.flags"], "3");
}

TEST_F(MinidumpWriterTest, FullMemoryDumpAddsTheReadableMappings)
{
    char* heap = static_cast<char*>(std::malloc(64));
    std::memset(heap, 0, 64);
    std::memcpy(heap, kHeapMarker, sizeof(kHeapMarker));
    const int fd = OpenDump();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Minidump::Write(fd, nullptr, Minidump::kTypeWithFullMemory));
    close(fd);
    std::free(heap);

    auto dump = MinidumpTest::ReadDump(m_path, kHeapMarkerHex);
    EXPECT_EQ(dump.count("error"), 0u) << dump["error"];
    EXPECT_EQ(dump["streams"], "3,4,5,7,9,15");
    EXPECT_EQ(dump["flags"], "2");
    EXPECT_EQ(dump["memory64.has_marker"], "1");
}

TEST_F(MinidumpWriterTest, UnwritableFileIsAFailure)
{
    const int fd = OpenDump();
    close(fd);
    const int readOnly = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(Minidump::Write(readOnly, nullptr, Minidump::kTypeNormal));
    close(readOnly);
    EXPECT_FALSE(Minidump::Write(-1, nullptr, Minidump::kTypeNormal));
}

// The child's handler writes the dump from the signal's registers on an alternate stack.
std::string g_childDump;

void WriteDumpOnSignal(int signal, siginfo_t* si, void* context)
{
    Minidump::ExceptionInfo info;
    Minidump::FillFromSignal(&info, signal, si, static_cast<const ucontext_t*>(context), false);
    const int fd = open(g_childDump.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    _exit(Minidump::Write(fd, &info, Minidump::kTypeNormal) ? 0 : 1);
}

__attribute__((noinline)) void ExecuteIllegalInstruction()
{
    __builtin_trap();
}

TEST_F(MinidumpWriterTest, DumpFromASignalCarriesTheFaultingThreadAndItsRegisters)
{
    g_childDump = m_path;
    Minidump::Prepare();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        static char altStack[256 * 1024];
        stack_t stack = {};
        stack.ss_sp = altStack;
        stack.ss_size = sizeof(altStack);
        sigaltstack(&stack, nullptr);
        struct sigaction action = {};
        action.sa_sigaction = WriteDumpOnSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigaction(SIGILL, &action, nullptr);
        ExecuteIllegalInstruction();
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto dump = MinidumpTest::ReadDump(m_path);
    EXPECT_EQ(dump.count("error"), 0u) << dump["error"];
    EXPECT_EQ(dump["streams"], "3,4,5,6,7,15");
    EXPECT_EQ(dump["exception.code"], "c000001d");
    EXPECT_EQ(dump["exception.thread"], std::to_string(child));
    EXPECT_EQ(dump["thread0.id"], std::to_string(child));
    EXPECT_EQ(dump["exception.address"], dump["exception.context.rip"]);
    EXPECT_EQ(dump["thread0.context.rip"], dump["exception.context.rip"]);
    EXPECT_EQ(dump["thread0.context.rsp"], dump["exception.context.rsp"]);
    EXPECT_EQ(dump["exception.context.rip.module"], ExecutablePath());
    EXPECT_EQ(dump["exception.context.cs"], "33"); // the 64-bit user code segment
    EXPECT_EQ(dump["thread0.stack.holds_rsp"], "1");
    EXPECT_EQ(dump["memory.count"], "2"); // the stack and the code around the fault
    EXPECT_EQ(dump["misc.pid"], std::to_string(child));
}

} // namespace
