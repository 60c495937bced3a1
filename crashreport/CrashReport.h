#pragma once

// The launcher's crash-report library: one caller-allocated object, created once per process, that
// remembers how to start the uploader and, at creation, hands the newest crash folder of an earlier run
// to the uploader and deletes the other leftovers. Messages go to the standard error stream.

#include "crashreport/session/CrashSession.h"
#include "platform/minidump/MinidumpWriter.h"
#include "platform/minidump/SignalStack.h"
#include "uploader/platform/Mutex.h"
#include "uploader/platform/Thread.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <semaphore.h>
#include <string>
#include <sys/types.h>
#include <vector>

using zelCrashReportUserCallback = void (*)(const char* userPath);

enum zelCrashReportConnectType
{
    kZelConnectPublic = 0,
    kZelConnectAuto = 1,
    kZelConnectHost = 2,
    kZelConnectNone = 3,
};

enum zelCrashReportResult
{
    kZelCrashReportOk = 0,
    kZelCrashReportInvalidParameter = 1,
    kZelCrashReportAlreadyCreated = 2,
    kZelCrashReportUploaderNotFound = 3,
};

struct zelCrashReportParams
{
    const char* const* argv = nullptr; // argv[0]: the program path (base name, default uploader folder)
    int argc = 0;
    const char* applicationName = nullptr; // required
    const char* productVersion = nullptr;
    const char* uploaderPath = nullptr; // folder of the uploader, or the program itself
    int connectType = kZelConnectPublic;
    const char* host = nullptr; // host[:port], required for kZelConnectHost
    const char* sessionName = nullptr;
    int requestCallstack = 0;
    zelCrashReportUserCallback userCallback = nullptr;
    int noExceptionFilter = 0;
    int minidumpType = 0;
    int reserveMegabytes = 0; // 0: 32
    int promptMode = 0;       // 0 none, 1 prompt, 2 prompt without cancel
    uint8_t noUI = 0;
    uint8_t noStartupLaunch = 0;
    uint8_t fullMemoryDump = 0;
    uint8_t continueAfterCrash = 0;
    int transport = 0; // 0 binary XML, 1 "https", 2 "https-no-certs"
};

constexpr size_t kZelAppNameSize = 65;
constexpr size_t kZelVersionSize = 65;
constexpr size_t kZelUploaderPathSize = 261;
constexpr size_t kZelHostSize = 263;
constexpr size_t kZelSessionNameSize = 256;

// Work queued to the helper thread (the crash handler when the crashing thread has no stack left).
using zelCrashReportHelperWork = void (*)(void* data);

struct zelCrashReport
{
    // Copied parameters.
    const char* const* argv = nullptr;
    int argc = 0;
    zelCrashReportUserCallback userCallback = nullptr;
    int noExceptionFilter = 0;
    int minidumpType = 0;
    int reserveMegabytes = 0;
    int promptMode = 0;
    int requestCallstack = 0;
    uint8_t noUI = 0;
    uint8_t noStartupLaunch = 0;
    uint8_t fullMemoryDump = 0;
    uint8_t continueAfterCrash = 0;
    int transport = 0;
    char applicationName[kZelAppNameSize] = {};
    char productVersion[kZelVersionSize] = {};
    char uploaderPath[kZelUploaderPathSize] = {};
    char host[kZelHostSize] = {};
    char sessionName[kZelSessionNameSize] = {};

    // Run-time state.
    std::atomic<long> exceptionLevel{0};
    void* reserve = nullptr;
    zel::Platform::ThreadRecord helperThread;
    sem_t helperWake;
    std::atomic<bool> helperStop{false};
    std::atomic<zelCrashReportHelperWork> helperWork{nullptr};
    std::atomic<void*> helperData{nullptr};
    std::atomic<int> handlerResult{0};
    int pastCrash = 0;
    std::atomic<int> writeCoreAndContinue{0};
    std::atomic<int> dumpRequested{0};
    zel::Platform::Mutex mutex;
    CrashSessionId sessionId;     // the folder of this run, empty until a crash
    CrashSessionLock sessionLock; // its lock
    CrashSessionLock keptLock;    // the lock of the earlier run's folder kept at creation

    // The crash handler's platform state.
    // The thread whose crash is being reported, 0 when none; kZelReportOwnerContinues is added while a
    // dump on request is written, after which the process goes on. The first faulting thread claims it.
    std::atomic<uint32_t> reportOwner{0};
    bool filterInstalled = false;
    struct sigaction previousActions[6];
    Minidump::SignalStack signalStack; // the creating thread's alternate signal stack
    size_t reserveSize = 0;
};

// Marks the report owner as a dump on request (thread ids stay below 2^22).
constexpr uint32_t kZelReportOwnerContinues = 0x80000000u;

// Exception codes with a meaning to the filter.
constexpr uint32_t kZelExceptionBreakpoint = Minidump::kBreakpoint;
constexpr uint32_t kZelExceptionSingleStep = Minidump::kSingleStep;
constexpr uint32_t kZelExceptionStackOverflow = Minidump::kStackOverflow;

// The crash handler's outcome, as the filter waits for it.
enum zelCrashReportOutcome
{
    kZelOutcomePending = 1,
    kZelOutcomeHandled = 2,
    kZelOutcomeNotHandled = 3,
};

// What the filter hands to the crash handler: the exception (code, address, parameters, the thread that
// raised it and its registers) and the word in which the handler reports its outcome.
struct zelCrashReportExceptionPointers
{
    Minidump::ExceptionInfo exception;
    std::atomic<int>* outcome = nullptr;
};

// The process-wide filter: 0 to pass the exception on to the system, -1 to continue execution. A stack
// overflow is handled on the helper thread while the crashing thread waits here. Async-signal-safe.
int zelCrashReportExceptionFilter(zelCrashReportExceptionPointers* pointers);
// The crash handler: makes this run's session folder, writes ".conf", runs the user callback, writes the
// dump, marks the folder, starts the uploader and ends the process (exit code -1). Async-signal-safe.
void WriteMinidumpAPC(zelCrashReportExceptionPointers* pointers);
// Writes <folder>/<base>_<MMDDYYYY>_<HHMMSS>.dmp (local time) of this process; only this process can be
// dumped. True when the dump is complete; a dump that fails is deleted. Async-signal-safe.
bool zelCrashReportWriteMinidump(pid_t process, const char* folder, const char* base,
                                 const Minidump::ExceptionInfo* exception, int dumpType);
// Dumps the running process into this run's folder and goes on; out gets the dump's path. False without
// an object or when no dump is found afterwards.
bool zelCrashReportWriteCoreFileAndContinue(char* out, size_t size);
// Reads, while the process is healthy, what the crash path needs later (time zone, system facts).
void zelCrashReportPrepareCrashPath();
// Flushes the standard streams unless another thread is inside them at the moment.
void zelCrashReportFlushStandardStreams();

size_t zelCrashReportGetObjectSize();
// memory: zelCrashReportGetObjectSize() bytes, suitably aligned for any object. Blocks while an uploader
// it starts runs.
int zelCrashReportCreate(void* memory, const zelCrashReportParams* params);
void zelCrashReportDestroy(zelCrashReport* report);
// The created object, or null.
zelCrashReport* zelCrashReportGetCreated();

bool zelCrashReportCheckForUploader(const zelCrashReport* report, char* out, size_t size);
void zelCrashReportLaunchUploaderIfNeeded(zelCrashReport* report, const CrashSessionPath* folder,
                                          bool appendArguments, bool continueAfter, bool checkMetadata);

int zelCrashReportPlatformInit(zelCrashReport* report);
void zelCrashReportPlatformShutdown(zelCrashReport* report);
// Runs work(data) on the helper thread; async-signal-safe. False when the helper is not running or busy.
bool zelCrashReportQueueOnHelper(zelCrashReport* report, zelCrashReportHelperWork work, void* data);

// Starting the uploader.
struct zelCrashReportLaunchRequest
{
    const char* uploaderPath = nullptr;
    bool appendArguments = false;
    bool continueAfter = false;
    const char* sessionFolder = nullptr;
};
// The uploader's arguments, the uploader path first, then -s, -h and the options of the object, then the
// library's argv when asked. The array form allocates nothing: it returns the count, or 0 when the
// arguments need more than capacity entries.
size_t zelCrashReportFillUploaderArguments(const zelCrashReport* report,
                                           const zelCrashReportLaunchRequest& request, const char** out,
                                           size_t capacity);
std::vector<const char*> zelCrashReportBuildUploaderArguments(const zelCrashReport* report,
                                                              const zelCrashReportLaunchRequest& request);
// The command-line text of arguments: each followed by one blank, wrapped in double quotes when it holds a
// blank before its first double quote (inner quotes are not escaped).
std::string zelCrashReportBuildCommandLine(const std::vector<const char*>& arguments);
// Starts the uploader (argv array, no shell, no inherited descriptors but 0 to 2), waits for it and, unless
// the request continues, ends this process with exit code -1. Async-signal-safe, so the crash handler
// can use it: the child is forked by a plain system call and runs nothing but system calls until exec.
void zelCrashReportPlatformLaunchUploader(zelCrashReport* report, const zelCrashReportLaunchRequest& request);
