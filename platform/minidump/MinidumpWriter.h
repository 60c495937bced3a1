#pragma once

// A writer of minidump files for x86-64 Linux processes, in the form that Linux minidump readers (lldb and
// the stack walkers of the common crash-reporting tools) expect: header "MDMP", the stream directory,
// system information (platform id Linux), misc information, the exception stream (code = signal number,
// flags = si_code, address = the signal's fault address), the thread list with the faulting thread's
// AMD64 context and stack, the memory list, the modules mapped from ELF files with their build ids
// (CodeView records "BpEL"), and the Linux streams /proc/self/status, /proc/self/cmdline,
// /proc/self/auxv, /proc/self/maps and the dynamic linker's shared-library list. A full-memory dump adds
// every readable mapping as a 64-bit memory list.
//
// Write is async-signal-safe: it allocates nothing, uses no stdio and no locks, and reads memory only
// through system calls, so an unreadable range becomes zeros instead of a second fault. Its buffers are
// static, so only one dump is written at a time.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ucontext.h>

namespace Minidump
{

// Dump types (flags), as the header's flags carry them.
constexpr uint32_t kTypeNormal = 0;
constexpr uint32_t kTypeWithFullMemory = 2;

// The program's own names of faults, used in texts and by the crash filter's decisions. The file carries
// the signal instead (see ExceptionInfo).
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kDatatypeMisalignment = 0x80000002;
constexpr uint32_t kBreakpoint = 0x80000003;
constexpr uint32_t kSingleStep = 0x80000004;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kIntegerOverflow = 0xC0000095;
constexpr uint32_t kFloatDenormalOperand = 0xC000008D;
constexpr uint32_t kFloatDivideByZero = 0xC000008E;
constexpr uint32_t kFloatInexactResult = 0xC000008F;
constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kFloatOverflow = 0xC0000091;
constexpr uint32_t kFloatUnderflow = 0xC0000093;
constexpr uint32_t kStackOverflow = 0xC00000FD;
constexpr uint32_t kFatalAppExit = 0x40000015; // abort()

// The exception code of a dump taken on request, without a signal.
constexpr uint32_t kDumpRequested = 0xFFFFFFFF;

// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMemory64ListStream = 9;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxProcStatusStream = 0x47670004;
constexpr uint32_t kLinuxCmdLineStream = 0x47670006;
constexpr uint32_t kLinuxAuxvStream = 0x47670008;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
constexpr uint32_t kLinuxDsoDebugStream = 0x4767000A;

// Value of the system information's platform id for Linux.
constexpr uint32_t kPlatformLinux = 0x8201;
// Signature of a module's CodeView record that holds its ELF build id.
constexpr uint32_t kCodeViewElfBuildId = 0x4270454C; // "BpEL"

struct ExceptionInfo
{
    uint32_t threadId = 0; // the thread that raised the exception (its kernel thread id)
    uint32_t code = 0;     // the program's name of the fault
    int signal = 0;        // the signal; 0 for a dump on request
    int signalCode = 0;    // its si_code
    // The fault address of the signal (si_addr) for a fault the kernel reported; otherwise (a signal sent
    // by a process, a dump on request) the instruction pointer.
    uint64_t address = 0;
    // That thread's registers; null: the calling thread's registers at the time of the call.
    const ucontext_t* context = nullptr;
};

// Fills the exception for a fatal signal. A stack overflow is told by the caller.
void FillFromSignal(ExceptionInfo* info, int signal, const siginfo_t* si, const ucontext_t* context,
                    bool stackOverflow);

// True when a SIGSEGV at faultAddress looks like a stack overflow of the thread whose stack pointer was
// stackPointer: the fault lies just below (or at) the stack pointer.
bool LooksLikeStackOverflow(uint64_t faultAddress, uint64_t stackPointer);

// Reads what every dump needs (system version, processors, processor identification, process start
// time) while the process is healthy. Write calls it when it was never called.
void Prepare();

// Writes a dump of this process to fd, from its start. Without info there is no exception stream and the
// thread list holds the calling thread. True when every byte was written.
bool Write(int fd, const ExceptionInfo* info, uint32_t type);

// The kernel thread id of the calling thread.
uint32_t CurrentThreadId();

} // namespace Minidump
