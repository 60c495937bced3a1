#pragma once

// The launcher's crash-report library: one caller-allocated object, created once per process, that
// remembers how to start the uploader and, at creation, hands the newest crash folder of an earlier run
// to the uploader and deletes the other leftovers. Messages go to the standard error stream.

#include "crashreport/session/CrashSession.h"
#include "uploader/platform/Mutex.h"
#include "uploader/platform/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <semaphore.h>
#include <string>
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
};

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
// library's argv when asked.
std::vector<const char*> zelCrashReportBuildUploaderArguments(const zelCrashReport* report,
                                                              const zelCrashReportLaunchRequest& request);
// The command-line text of arguments: each followed by one blank, wrapped in double quotes when it holds a
// blank before its first double quote (inner quotes are not escaped).
std::string zelCrashReportBuildCommandLine(const std::vector<const char*>& arguments);
// Starts the uploader (argv array, no shell, no inherited descriptors but 0 to 2), waits for it and, unless
// the request continues, ends this process with exit code -1.
void zelCrashReportPlatformLaunchUploader(zelCrashReport* report, const zelCrashReportLaunchRequest& request);
