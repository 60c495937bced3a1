/*
 * Tests the dump writer by producing real dumps in a temporary folder and reading them back into
 * named text values, which are compared with what the running system reports about the same
 * process. Dumps without a signal are written by the test process itself. Crash cases fork a child
 * whose signal handler writes the dump and reports through its exit status: 0 for written, 1 for a
 * failed write, 2 when the fault never arrived. The parent puts the path in a global and calls
 * Prepare before the fork, so the child inherits both, and it reads the file only after the child
 * has ended.
 */
#include "platform/minidump/MinidumpWriter.h"

#include "platform/minidump/MinidumpTestReader.h"
#include "platform/minidump/SignalStack.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// "KXSTAK01" and "KXHEAP01" as the reader searches for them.
const char kStackMarker[] = "KXSTAK01";
// The eight characters without their terminator, two lowercase hex digits per byte: "K" is 4b, "X"
// is 58, "1" is 31.
const char kStackMarkerHex[] = "4b585354414b3031";
const char kHeapMarker[] = "KXHEAP01";
// Unlike the stack pattern, this one asks for two zero bytes after the text, so the memory
// searched for must hold more than the copied string and its single terminator.
const char kHeapMarkerHex[] = "4b584845415030310000";

class MinidumpWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it picked.
        char folder[] = "/tmp/minidump-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
        m_path = m_folder + "/test.dmp";
    }
    // The file goes first, since rmdir removes only an empty folder.
    void TearDown() override
    {
        unlink(m_path.c_str());
        rmdir(m_folder.c_str());
    }

    // Truncates, so a dump never keeps bytes of an earlier one. The caller closes the descriptor.
    int OpenDump() { return open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

    std::string m_folder;
    std::string m_path;
};

std::string ExecutablePath()
{
    char path[4096] = {};
    // readlink adds no terminator, so the string is built from the returned length; a failure (-1)
    // gives an empty string.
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
    // Takes only the leading numbers: "6.8.0-45-generic" becomes 6.8.0. A number that is missing
    // keeps its 0, so "6.8" also gives 6.8.0.
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string FileHex(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    std::string hex;
    char digits[3];
    // The byte must be unsigned: a signed 0x80 would be widened to ffffff80 and cut to "ff" by the
    // three-byte buffer, where "80" is wanted.
    for (const unsigned char byte : content.str())
    {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

// Lowercase without prefix or padding, the form the address values are compared in: 4660 gives
// "1234" and 0 gives "0".
std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

// The program's dynamic section, as the dynamic linker reports the program (its first object).
int FindProgramDynamic(dl_phdr_info* info, size_t, void* data)
{
    // p_vaddr is relative to where the object was loaded, hence the added base. Without a dynamic
    // segment the caller's value stays as it was.
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
        {
            *static_cast<uint64_t*>(data) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
        }
    }
    // A nonzero result ends dl_iterate_phdr after its first object; going on would overwrite the
    // program's address with those of the libraries.
    return 1;
}

TEST_F(MinidumpWriterTest, DumpOfTheCallingThreadHoldsItsStackModulesSystemAndLinuxStreams)
{
    // Volatile, so the bytes are really stored on this stack; the read after Write is a volatile
    // access too. An ordinary array that nobody reads could be optimized away and the marker would
    // not be in the dump.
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
    // The header's bytes "MDMP" read as one little-endian 32-bit number: 4d 44 4d 50 becomes
    // 504d444d.
    EXPECT_EQ(dump["signature"], "504d444d");
    EXPECT_EQ(dump["version"], "a793");
    // No exception stream without an exception.
    EXPECT_EQ(dump["streams"], "3,4,5,7,f,47670004,47670006,47670008,47670009,4767000a");
    EXPECT_EQ(dump["thread.count"], "1");
    EXPECT_EQ(dump["thread0.id"], std::to_string(Minidump::CurrentThreadId()));
    EXPECT_EQ(dump["thread0.context.flags"], "10000f");
    EXPECT_EQ(dump["thread0.stack.holds_rsp"], "1");
    EXPECT_EQ(dump["thread0.stack.listed"], "1");
    EXPECT_EQ(dump["thread0.stack.has_marker"], "1");
    EXPECT_EQ(dump["thread0.context.rip.module"], ExecutablePath());
    EXPECT_EQ(dump["system.arch"], "9");
    EXPECT_EQ(dump["system.platform"], "8201");
    EXPECT_EQ(dump["system.version"], KernelVersion());
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(dump["system.csd"].rfind("Linux ", 0), 0u);
    EXPECT_NE(dump["system.processors"], "0");
    EXPECT_EQ(dump["misc.pid"], std::to_string(getpid()));
    EXPECT_EQ(dump["misc.flags"], "3");

    // Every module's build id is the one its file on disk carries.
    EXPECT_NE(dump["module.names"].find(ExecutablePath()), std::string::npos);
    EXPECT_NE(dump["module.names"].find("libc.so"), std::string::npos);
    // The lower bound gives the next check its meaning: if no build id had been compared, the list
    // of mismatches would be empty as well.
    EXPECT_GE(std::stoi(dump["module.buildids_checked"]), 2);
    EXPECT_EQ(dump["module.buildids_mismatched"], "");

    // The Linux streams are the system's own files.
    EXPECT_EQ(dump["linux.cmdline"], FileHex("/proc/self/cmdline"));
    EXPECT_EQ(dump["linux.auxv"], FileHex("/proc/self/auxv"));
    // The status text holds values that change between two reads, such as memory counters, so
    // single fields are compared here and not the whole file as for the command line.
    EXPECT_EQ(dump["linux.status.pid"], std::to_string(getpid()));
    // The kernel keeps at most 15 characters of a process name: "MinidumpWriterTest" is reported
    // as "MinidumpWriterT".
    EXPECT_EQ(dump["linux.status.name"], ExecutablePath().substr(ExecutablePath().rfind('/') + 1, 15));
    EXPECT_EQ(dump["linux.maps.valid"], "1");
    EXPECT_NE(dump["linux.maps.paths"].find(ExecutablePath()), std::string::npos);

    // The loader's list is the one the loader keeps.
    std::string addresses;
    std::string dynamics;
    // Joined in the list's own order with "|" between entries, so order and count are checked
    // along with the values: bases 0 and 7f00 give "0|7f00".
    for (const link_map* map = _r_debug.r_map; map != nullptr; map = map->l_next)
    {
        addresses += (addresses.empty() ? "" : "|") + Hex(map->l_addr);
        dynamics += (dynamics.empty() ? "" : "|") + Hex(reinterpret_cast<uint64_t>(map->l_ld));
    }
    uint64_t programDynamic = 0;
    dl_iterate_phdr(FindProgramDynamic, &programDynamic);
    EXPECT_EQ(dump["dso.version"], std::to_string(_r_debug.r_version));
    EXPECT_EQ(dump["dso.addresses"], addresses);
    EXPECT_EQ(dump["dso.dynamics"], dynamics);
    EXPECT_NE(dump["dso.names"].find("libc.so"), std::string::npos);
    EXPECT_EQ(dump["dso.dynamic"], Hex(programDynamic));
    EXPECT_EQ(dump["dso.dynamic_ends_with_null"], "1");
}

TEST_F(MinidumpWriterTest, FullMemoryDumpAddsTheReadableMappings)
{
    char* heap = static_cast<char*>(std::malloc(64));
    // Supplies the second zero byte of the searched pattern; the copy below brings only the
    // terminator.
    std::memset(heap, 0, 64);
    std::memcpy(heap, kHeapMarker, sizeof(kHeapMarker));
    const int fd = OpenDump();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Minidump::Write(fd, nullptr, Minidump::kTypeWithFullMemory));
    close(fd);
    // Freed only after Write, as the block must still hold the marker while memory is being read.
    std::free(heap);

    auto dump = MinidumpTest::ReadDump(m_path, kHeapMarkerHex);
    EXPECT_EQ(dump.count("error"), 0u) << dump["error"];
    // The list of a normal dump with 9, the 64-bit memory list, added.
    EXPECT_EQ(dump["streams"], "3,4,5,7,9,f,47670004,47670006,47670008,47670009,4767000a");
    EXPECT_EQ(dump["flags"], "2");
    EXPECT_EQ(dump["memory64.has_marker"], "1");
}

TEST_F(MinidumpWriterTest, UnwritableFileIsAFailure)
{
    // Opened and closed just to create the file, because the read-only open below does not create
    // one.
    const int fd = OpenDump();
    close(fd);
    const int readOnly = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(Minidump::Write(readOnly, nullptr, Minidump::kTypeNormal));
    close(readOnly);
    EXPECT_FALSE(Minidump::Write(-1, nullptr, Minidump::kTypeNormal));
}

TEST_F(MinidumpWriterTest, ADumpOnRequestIsMarkedAsSuch)
{
    Minidump::ExceptionInfo info;
    info.threadId = Minidump::CurrentThreadId();
    // The signal stays 0, which makes this a request. The code set here must not reach the file:
    // the expected 4294967295 is kDumpRequested, 0xFFFFFFFF, while the address is carried over as
    // given.
    info.code = Minidump::kSingleStep;
    info.address = 0x1234;
    const int fd = OpenDump();
    ASSERT_TRUE(Minidump::Write(fd, &info, Minidump::kTypeNormal));
    close(fd);
    auto dump = MinidumpTest::ReadDump(m_path);
    EXPECT_EQ(dump.count("error"), 0u) << dump["error"];
    EXPECT_EQ(dump["exception.code"], "4294967295");
    EXPECT_EQ(dump["exception.flags"], "0");
    EXPECT_EQ(dump["exception.address"], "1234");
}

// The child's handler writes the dump from the signal's registers on an alternate stack.
std::string g_childDump;

// Ends the process with _exit, so the child neither returns to the faulting instruction nor runs
// the exit handlers and test framework code it inherited from the parent.
void WriteDumpOnSignal(int signal, siginfo_t* si, void* context)
{
    Minidump::ExceptionInfo info;
    Minidump::FillFromSignal(&info, signal, si, static_cast<const ucontext_t*>(context), false);
    const int fd = open(g_childDump.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    _exit(Minidump::Write(fd, &info, Minidump::kTypeNormal) ? 0 : 1);
}

// Installs WriteDumpOnSignal with the system call itself, past any sanitizer's own handling of the signal.
// The handler never returns, so its return trampoline is never used (the kernel wants one all the same).
void InstallDumpHandler(int signal)
{
    constexpr unsigned long kRestorer = 0x04000000; // SA_RESTORER
    // The kernel's own layout for this call on x86-64, which differs from the C library's struct
    // sigaction; the order of the fields matters.
    struct
    {
        void (*handler)(int, siginfo_t*, void*);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } action = {WriteDumpOnSignal, SA_SIGINFO | SA_ONSTACK | kRestorer, std::abort, 0};
    // The last argument is the size of the kernel's signal mask, 8 bytes here; the kernel rejects
    // the call for another size.
    syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof(action.mask));
}

__attribute__((noinline)) void ExecuteIllegalInstruction()
{
    __builtin_trap();
}

// The volatile address keeps the compiler from seeing a constant invalid pointer and dropping or
// replacing the write. The attribute leaves out the address sanitizer's check, which would
// otherwise report the access before the processor faults.
__attribute__((noinline, no_sanitize_address)) void WriteTo0x10()
{
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile int*>(address) = 1;
}

// Expected values are text, as the reader returns them: code and flags in decimal, the address in
// hex. For the write to 0x10 that is "11", "1" and "10".
struct SignalCase
{
    const char* name;
    int signal;
    void (*fault)();
    const char* code;    // the signal number
    const char* flags;   // its si_code
    const char* address; // the fault address, or "rip" for the instruction pointer
};

// Found by GoogleTest through its name and used in messages; without it the structure would be
// printed as raw bytes.
void PrintTo(const SignalCase& c, std::ostream* out)
{
    *out << c.name;
}

class MinidumpSignalTest : public MinidumpWriterTest, public ::testing::WithParamInterface<SignalCase>
{
};

TEST_P(MinidumpSignalTest, DumpFromASignalCarriesTheSignalTheFaultingThreadAndItsRegisters)
{
    const SignalCase& c = GetParam();
    g_childDump = m_path;
    Minidump::Prepare();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // An alternate stack belongs to one thread, so it is installed in the thread that will
        // fault. It must be in place before the fault, as the handler is registered with
        // SA_ONSTACK.
        Minidump::SignalStack stack;
        stack.Install();
        InstallDumpHandler(c.signal);
        c.fault();
        // Reached only if the fault function returns, so a signal that never came cannot pass for
        // a written dump.
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Checked before the status, which has a meaning only for a normal exit; a child killed by a
    // signal, for instance by a second fault in the handler, fails here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto dump = MinidumpTest::ReadDump(m_path);
    EXPECT_EQ(dump.count("error"), 0u) << dump["error"];
    EXPECT_EQ(dump["streams"], "3,4,5,6,7,f,47670004,47670006,47670008,47670009,4767000a");
    EXPECT_EQ(dump["exception.code"], c.code);
    // si_code is signed but read back as an unsigned 32-bit number: SI_TKILL is -6, and 4294967296
    // - 6 gives the expected 4294967290.
    EXPECT_EQ(dump["exception.flags"], c.flags);
    EXPECT_EQ(dump["exception.parameter_count"], "0");
    EXPECT_EQ(dump["exception.address"],
              std::string(c.address) == "rip" ? dump["exception.context.rip"] : c.address);
    // The child faults in its main thread, whose kernel thread id equals the process id.
    EXPECT_EQ(dump["exception.thread"], std::to_string(child));
    EXPECT_EQ(dump["thread0.id"], std::to_string(child));
    // Both records must show the registers at the fault; had the thread entry taken those of the
    // running handler, the two would differ.
    EXPECT_EQ(dump["thread0.context.rip"], dump["exception.context.rip"]);
    EXPECT_EQ(dump["thread0.context.rsp"], dump["exception.context.rsp"]);
    EXPECT_EQ(dump["exception.context.cs"], "33"); // the 64-bit user code segment
    EXPECT_EQ(dump["thread0.stack.holds_rsp"], "1");
    EXPECT_EQ(dump["memory.count"], "2"); // the stack and the code around the fault
    EXPECT_EQ(dump["misc.pid"], std::to_string(child));
    EXPECT_EQ(dump["linux.status.pid"], std::to_string(child));
    // abort raises its signal from inside the C library, so there the instruction pointer is not
    // in the test program.
    if (c.signal != SIGABRT)
    {
        EXPECT_EQ(dump["exception.context.rip.module"], ExecutablePath());
    }
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Signals, MinidumpSignalTest,
    ::testing::Values(SignalCase{"IllegalInstruction", SIGILL, ExecuteIllegalInstruction, "4", "2", "rip"},
                      SignalCase{"Write", SIGSEGV, WriteTo0x10, "11", "1", "10"},
                      // Sent by the process itself (si_code SI_TKILL): no fault address.
                      SignalCase{"Abort", SIGABRT, [] { std::abort(); }, "6", "4294967290", "rip"}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// After an overflow the stack pointer lies in the guard page below the thread's stack: the dump's stack
// range starts there and reaches into the stack.
TEST_F(MinidumpWriterTest, AnOverflowedThreadsStackIsCaptured)
{
    g_childDump = m_path;
    Minidump::Prepare();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        std::thread(
            []
            {
                Minidump::SignalStack stack;
                stack.Install();
                InstallDumpHandler(SIGSEGV);
                // The stack pointer in the guard page just below the stack, as a deep recursion leaves it.
                pthread_attr_t attributes;
                // Gives the real bounds of the running thread's stack; low is its lowest address.
                pthread_getattr_np(pthread_self(), &attributes);
                char* low = nullptr;
                size_t size = 0;
                pthread_attr_getstack(&attributes, reinterpret_cast<void**>(&low), &size);
                // Moves the stack pointer 64 bytes below the stack, then pushes to force the
                // fault. With low at 0x7000000 the pointer becomes 0x6ffffc0 and the push writes
                // at 0x6ffffb8, inside the guard page. No code can use this stack afterwards; the
                // handler runs on the alternate one and ends the whole process.
                asm volatile("mov %0, %%rsp\n\tpushq $0" : : "r"(low - 64) : "memory");
            })
            .join();
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto dump = MinidumpTest::ReadDump(m_path);
    EXPECT_EQ(dump.count("error"), 0u) << dump["error"];
    EXPECT_EQ(dump["exception.code"], "11");
    EXPECT_EQ(dump["thread0.stack.holds_rsp"], "1");
    // More than one 4096-byte page: a range that held only the guard page would not be enough, so
    // it must go on into the stack proper.
    EXPECT_GT(std::stoul(dump["thread0.stack.size"]), 4096u);
}

TEST(SignalStackTest, InstallsForTheThreadAndPutsBackWhatWasThere)
{
    // A thread of its own, because the alternate stack is a per-thread setting and the test
    // runner's stays untouched. A failed ASSERT leaves only the lambda, and the join still
    // follows.
    std::thread(
        []
        {
            stack_t before;
            ASSERT_EQ(0, sigaltstack(nullptr, &before));
            {
                // The inner block ends the object's life before the final query, as its destructor
                // is what puts the earlier setting back.
                Minidump::SignalStack stack;
                ASSERT_TRUE(stack.Install());
                // A second call on an object that is already installed is refused.
                EXPECT_FALSE(stack.Install());
                stack_t now;
                ASSERT_EQ(0, sigaltstack(nullptr, &now));
                // Zero means the stack is enabled and the thread is not running on it at the
                // moment.
                EXPECT_EQ(0, now.ss_flags);
                EXPECT_EQ(Minidump::SignalStack::kSize, now.ss_size);
            }
            stack_t after;
            ASSERT_EQ(0, sigaltstack(nullptr, &after));
            EXPECT_EQ(before.ss_sp, after.ss_sp);
            EXPECT_EQ(before.ss_flags & SS_DISABLE, after.ss_flags & SS_DISABLE);
        })
        .join();
}

} // namespace
