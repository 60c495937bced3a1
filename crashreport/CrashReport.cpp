/*
 * Keeps the one crash report object of the process, in memory the caller provides, and finds and
 * starts the uploader for its dumps. Creation copies the settings, sets up the reserve, the helper
 * thread and the crash filter, then clears out folders of earlier runs and offers the newest dump
 * among them to the uploader. g_report marks the object as live: it blocks a second creation and
 * is cleared again on failure and on destruction. The helper thread sleeps on a semaphore and runs
 * work queued through a single slot, and shutdown stops it before the semaphore goes.
 */
#include "crashreport/CrashReport.h"

#include "crashreport/CrashReportSignals.h"
#include "crashreport/session/SafeText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>

namespace
{

constexpr size_t kMegabyte = 1048576;
// 32 * 1048576, used when the settings ask for no size of their own.
constexpr size_t kDefaultReserve = 33554432;
constexpr size_t kHelperStackSize = 4096;
const char* const kUploaderName = "zel_crashreport_uploader";

std::atomic<zelCrashReport*> g_report{nullptr};

// Copies at most limit characters and always ends the text, so size must be at least 1. With size
// 8 and limit 64, "crashreport" becomes "crashre". A null text gives an empty string.
void CopyCut(char* out, size_t size, const char* text, size_t limit)
{
    out[0] = '\0';
    if (text == nullptr)
    {
        return;
    }
    size_t length = std::strlen(text);
    length = length < limit ? length : limit;
    length = length < size - 1 ? length : size - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

bool EndsWith(const char* text, const char* tail)
{
    const size_t length = std::strlen(text);
    const size_t tailLength = std::strlen(tail);
    return length >= tailLength && std::strcmp(text + length - tailLength, tail) == 0;
}

// Texts are copied into the object, but argv is kept as a pointer. It must stay valid until
// zelCrashReportDestroy, which still reads argv[0] to find the session folder.
void CopyParams(zelCrashReport* report, const zelCrashReportParams* params)
{
    report->argv = params->argv;
    report->argc = params->argc;
    report->userCallback = params->userCallback;
    report->noExceptionFilter = params->noExceptionFilter;
    report->minidumpType = params->minidumpType;
    report->reserveMegabytes = params->reserveMegabytes;
    report->promptMode = params->promptMode;
    report->requestCallstack = params->requestCallstack;
    report->noUI = params->noUI;
    report->noStartupLaunch = params->noStartupLaunch;
    report->fullMemoryDump = params->fullMemoryDump;
    report->continueAfterCrash = params->continueAfterCrash;
    report->transport = params->transport;
    CopyCut(report->applicationName, sizeof(report->applicationName), params->applicationName, 64);
    CopyCut(report->productVersion, sizeof(report->productVersion), params->productVersion, 64);
    // A name that is too long is refused whole rather than cut: 255 characters pass, 256 leave the
    // field as it was. Creation goes on either way.
    if (params->sessionName != nullptr && std::strlen(params->sessionName) >= 256)
    {
        std::fprintf(stderr, "zelCrashReportCreate: invalid paramameter kivraSessionName: too long.\n");
    }
    else
    {
        CopyCut(report->sessionName, sizeof(report->sessionName), params->sessionName, 255);
    }
    if (params->uploaderPath != nullptr && std::strlen(params->uploaderPath) <= 260)
    {
        CopyCut(report->uploaderPath, sizeof(report->uploaderPath), params->uploaderPath, 260);
    }
    // The host field doubles as the switch for uploading: while it is empty, creation does not
    // look for an uploader and no launch takes place. An unknown type is only reported and does
    // not make creation fail.
    switch (params->connectType)
    {
    case kZelConnectPublic:
        CopyCut(report->host, sizeof(report->host), "public", 262);
        break;
    case kZelConnectAuto:
        CopyCut(report->host, sizeof(report->host), "auto", 262);
        break;
    case kZelConnectHost:
        CopyCut(report->host, sizeof(report->host), params->host, 262);
        break;
    case kZelConnectNone:
        break;
    default:
        std::fprintf(stderr, "zelCrashReportCreate: invalid params->connectType\n");
        break;
    }
}

// Releases what the object holds; the memory stays the caller's.
void DestroyObject(zelCrashReport* report)
{
    // The object was built with placement new, so its destructor is called directly and nothing is
    // freed.
    report->~zelCrashReport();
}

void* HelperBody(void* data)
{
    zelCrashReport* report = static_cast<zelCrashReport*>(data);
    for (;;)
    {
        // A signal can interrupt the wait with EINTR; that is no wake-up, so the wait starts
        // again.
        while (sem_wait(&report->helperWake) != 0 && errno == EINTR)
        {
        }
        // Tested before the slot, so work still queued at shutdown is dropped.
        if (report->helperStop.load())
        {
            return nullptr;
        }
        // Taking the work also empties the slot, so the next request can be queued while this one
        // runs.
        const zelCrashReportHelperWork work = report->helperWork.exchange(nullptr);
        if (work != nullptr)
        {
            work(report->helperData.load());
        }
    }
}

void HelperEntry(void* data)
{
    HelperBody(data);
}

// Locks of folders that could not be deleted: held until the process ends, so that no other launcher
// takes a folder this one has looked at.
void HoldUntilExit(CrashSessionLock& lock)
{
    static std::deque<CrashSessionLock> held;
    held.emplace_back();
    // The swap leaves the caller with the new, unused lock, so closing that one later does not
    // give up the folder.
    held.back().Swap(lock);
}

// The newest earlier folder with a dump is kept (locked); every other folder of this program that no one
// else holds is deleted, and the lock of a deleted folder is given back at once.
void ScanEarlierRuns(zelCrashReport* report, CrashSessionPath* kept)
{
    const char* base = zelCrashReportGetBaseName(report->argv[0]);
    CrashSessionScanner scanner;
    CrashSessionPath found;
    while (scanner.Next(base, &found))
    {
        // The kept folder is already locked through keptLock. If the scanner returned it again, it
        // would not be newer than itself and could fall through to the deletion below.
        if (kept->IsSet() && std::strcmp(found.Get(), kept->Get()) == 0)
        {
            continue;
        }
        CrashSessionLock lock;
        if (!lock.Create(found.Get()))
        {
            continue; // another launcher or an uploader works on it
        }
        // With dumps found in the order old, newest, middle, the first is kept, the second
        // replaces it and the first is deleted, then the third is deleted. Folders without a dump
        // go straight to deletion.
        if (found.HasCore() && found.IsNewerThan(*kept))
        {
            // The former choice is deleted while its lock is still held. If that fails, the lock
            // moves to the held list, and the Close below then has nothing of that folder to
            // release.
            if (kept->IsSet() && !kept->RemoveTree())
            {
                HoldUntilExit(report->keptLock);
            }
            report->keptLock.Close();
            report->keptLock.Swap(lock);
            kept->Assign(found.Get());
        }
        else if (!found.RemoveTree())
        {
            HoldUntilExit(lock);
        }
    }
    scanner.Close();
}

} // namespace

// The caller must give zelCrashReportCreate at least this many bytes, aligned for the object.
size_t zelCrashReportGetObjectSize()
{
    return sizeof(zelCrashReport);
}

zelCrashReport* zelCrashReportGetCreated()
{
    return g_report.load();
}

// Returns kZelCrashReportOk or an error code. After an error that follows construction the object
// has been destroyed again, and the caller may reuse the memory.
int zelCrashReportCreate(void* memory, const zelCrashReportParams* params)
{
    if (memory == nullptr || params == nullptr || params->argv == nullptr || params->argc == 0 ||
        params->argv[0] == nullptr || params->applicationName == nullptr ||
        (params->connectType == kZelConnectHost && params->host == nullptr))
    {
        std::fprintf(stderr, "zelCrashReportCreate: invalid parameter\n");
        return kZelCrashReportInvalidParameter;
    }
    if (g_report.load() != nullptr)
    {
        std::fprintf(stderr, "zelCrashReportCreate: crash report was already created\n");
        return kZelCrashReportAlreadyCreated;
    }
    zelCrashReport* report = new (memory) zelCrashReport;
    g_report.store(report);
    CopyParams(report, params);
    const int init = zelCrashReportPlatformInit(report);
    if (init != 0)
    {
        std::fprintf(stderr, "zelCrashReportCreate: platform-specific initialization failed\n");
        // Cleared before the destructor runs, so that zelCrashReportGetCreated stops returning the
        // object first.
        g_report.store(nullptr);
        DestroyObject(report);
        return init;
    }
    // Passing no buffer only asks whether the uploader exists. With an empty host none is needed,
    // so a missing one is no error.
    if (report->host[0] != '\0' && !zelCrashReportCheckForUploader(report, nullptr, 0))
    {
        std::fprintf(stderr, "zelCrashReportCreate: could not find uploader\n");
        g_report.store(nullptr);
        zelCrashReportPlatformShutdown(report);
        DestroyObject(report);
        return kZelCrashReportUploaderNotFound;
    }
    zel::Platform::MutexCreate(&report->mutex, 0);

    CrashSessionPath kept;
    // Runs even when the launch at startup is turned off, so old folders are still cleared away.
    ScanEarlierRuns(report, &kept);
    if (kept.IsSet() && report->noStartupLaunch == 0)
    {
        // Set only around this launch, to mark it as concerning an earlier run's crash and not one
        // of this process.
        report->pastCrash = 1;
        zelCrashReportLaunchUploaderIfNeeded(report, &kept, false, true, true);
        report->pastCrash = 0;
    }
    return kZelCrashReportOk;
}

// Does nothing for null or for an object that is not the current one, so a second call has no
// effect.
void zelCrashReportDestroy(zelCrashReport* report)
{
    if (report == nullptr || g_report.load() != report)
    {
        return;
    }
    // An orderly end removes this run's own folder, so the next start does not find it. That
    // happens while sessionLock is still held, which keeps other launchers out of a half-deleted
    // folder.
    if (report->sessionId.IsSet())
    {
        CrashSessionPath folder;
        if (report->sessionId.BuildPath(zelCrashReportGetBaseName(report->argv[0]), &folder))
        {
            folder.RemoveTree();
        }
    }
    report->sessionLock.Close();
    report->keptLock.Close();
    zel::Platform::MutexDestroy(&report->mutex);
    zelCrashReportPlatformShutdown(report);
    g_report.store(nullptr);
    DestroyObject(report);
}

bool zelCrashReportCheckForUploader(const zelCrashReport* report, char* out, size_t size)
{
    if (report == nullptr)
    {
        zelSafePrint(2, "zelCrashReportCheckForUploader: no crash report object\n");
        return false;
    }
    // A fixed buffer: the crash handler comes here from a signal handler.
    char path[kZelUploaderPathSize + 32];
    path[0] = '\0';
    if (report->uploaderPath[0] != '\0')
    {
        CopyCut(path, sizeof(path), report->uploaderPath, kZelUploaderPathSize - 1);
    }
    else if (report->argv != nullptr && report->argv[0] != nullptr)
    {
        const char* program = report->argv[0];
        // Keeps the part before the base name: "/opt/app/game" gives the nine characters
        // "/opt/app/". A bare "game" gives an empty path, and the uploader is then looked for in
        // the current directory.
        CopyCut(path, sizeof(path), program,
                static_cast<size_t>(zelCrashReportGetBaseName(program) - program));
    }
    // A path that names the program itself is used as it is; anything else is its folder.
    size_t length = std::strlen(path);
    const bool names = (length >= 5 && EndsWith(path, ".exe")) ||
                       std::strcmp(zelCrashReportGetBaseName(path), kUploaderName) == 0;
    if (!names)
    {
        // An empty path gets no slash, which would turn it into the root folder.
        if (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/')
        {
            path[length++] = '/';
            path[length] = '\0';
        }
        // The 32 spare bytes of the buffer cover this: the longest folder, a slash, the 24
        // characters of the name and the terminator need kZelUploaderPathSize + 25.
        CopyCut(path + length, sizeof(path) - length, kUploaderName, sizeof(path));
    }
    struct stat info;
    bool exists = stat(path, &info) == 0;
    if (!exists && names && length >= 5 && EndsWith(path, ".exe"))
    {
        // Programs here carry no extension: a configured "x.exe" that is not there is looked for as the
        // file "x".
        path[length - 4] = '\0';
        exists = stat(path, &info) == 0 && S_ISREG(info.st_mode);
        if (!exists)
        {
            // Puts the dot back, so that out receives the configured name when neither file
            // exists.
            path[length - 4] = '.';
        }
    }
    if (out != nullptr && size > 0)
    {
        // Filled whether or not the file was found; only the return value tells which.
        CopyCut(out, size, path, size - 1);
    }
    return exists;
}

void zelCrashReportLaunchUploaderIfNeeded(zelCrashReport* report, const CrashSessionPath* folder,
                                          bool appendArguments, bool continueAfter, bool checkMetadata)
{
    if (report == nullptr)
    {
        zelSafePrint(2, "zelCrashReportLaunchUploaderIfNeeded: no crash report object\n");
        return;
    }
    if (report->host[0] == '\0')
    {
        return;
    }
    char uploader[kZelUploaderPathSize + 32];
    if (!zelCrashReportCheckForUploader(report, uploader, sizeof(uploader)))
    {
        zelSafePrint(2, "zelCrashReportLaunchUploaderIfNeeded: no uploader found\n");
        return;
    }
    // With checkMetadata set, the uploader starts only if an upload is due and its time could be
    // saved. A folder that cannot be written to therefore stops the launch.
    if (checkMetadata && folder != nullptr && (!folder->IsUploadDue() || !folder->SaveUploadTime()))
    {
        return;
    }
    zelCrashReportLaunchRequest request;
    request.uploaderPath = uploader;
    request.appendArguments = appendArguments;
    request.continueAfter = continueAfter;
    request.sessionFolder = folder != nullptr ? folder->Get() : "";
    zelCrashReportPlatformLaunchUploader(report, request);
}

int zelCrashReportPlatformInit(zelCrashReport* report)
{
    const size_t reserve = report->reserveMegabytes > 0
                               ? static_cast<size_t>(report->reserveMegabytes) * kMegabyte
                               : kDefaultReserve;
    // Mapped rather than allocated: the crash handler gives it back from a signal handler.
    void* block = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping is not an error: the report carries on without a reserve, and shutdown
    // skips the unmapping.
    report->reserve = block != MAP_FAILED ? block : nullptr;
    report->reserveSize = report->reserve != nullptr ? reserve : 0;
    // The semaphore must exist before the thread starts, since waiting on it is the first thing
    // the thread does.
    sem_init(&report->helperWake, 0, 0);
    report->helperStop.store(false);
    zel::Platform::ThreadParams params;
    params.stackSize = kHelperStackSize;
    params.name = "zelCrashReportHelper";
    zel::Platform::ThreadCreate(&report->helperThread, &params, HelperEntry, report);
    zelCrashReportPrepareCrashPath();
    // Installed last, so that a crash caught by the filter finds the reserve and the helper thread
    // already set up.
    if (report->noExceptionFilter == 0)
    {
        zelCrashReportInstallFilter(report);
    }
    return 0;
}

void zelCrashReportPlatformShutdown(zelCrashReport* report)
{
    // Removed first, so that no crash is handled with an object that is being taken apart.
    zelCrashReportRemoveFilter(report);
    if (report->reserve != nullptr)
    {
        munmap(report->reserve, report->reserveSize);
    }
    report->reserve = nullptr;
    report->reserveSize = 0;
    if (report->helperThread.created && !report->helperThread.joined)
    {
        // Set before the post, so the woken thread sees it and returns instead of waiting again.
        report->helperStop.store(true);
        sem_post(&report->helperWake);
        zel::Platform::ThreadJoin(&report->helperThread);
    }
    // Only after the join, because a semaphore must not be destroyed while a thread waits on it.
    sem_destroy(&report->helperWake);
}

// Hands work to the helper thread and returns without waiting for it, so data must stay valid
// until the work has run. False means that nothing was queued or that the wake-up failed.
bool zelCrashReportQueueOnHelper(zelCrashReport* report, zelCrashReportHelperWork work, void* data)
{
    if (report == nullptr || !report->helperThread.created || report->helperThread.joined || work == nullptr)
    {
        return false;
    }
    report->helperData.store(data);
    zelCrashReportHelperWork expected = nullptr;
    // The slot holds one request. A second one is refused until the helper has taken the first.
    if (!report->helperWork.compare_exchange_strong(expected, work))
    {
        return false;
    }
    return sem_post(&report->helperWake) == 0;
}
