#include "crashreport/CrashReport.h"
#include "crashreport/CrashReportSignals.h"
#include "crashreport/session/SafeText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

// Everything from the signal handler down runs in a signal handler, possibly while another thread holds
// the allocator's or stdio's locks: plain system calls, fixed buffers and the safe printer only.

namespace
{

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Seconds east of UTC, read while the process was healthy (the time-zone database is not safe here).
std::atomic<long> g_utcOffsetSeconds{0};

void SleepMilliseconds(long milliseconds)
{
    struct timespec rest = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR)
    {
    }
}

// "%m%d%Y_%H%M%S" of the local time now.
void FormatLocalDate(char* out, size_t size)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + g_utcOffsetSeconds.load();
    long long days = local / 86400;
    long long seconds = local % 86400;
    if (seconds < 0)
    {
        seconds += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    zelSafeFormat(out, size, "%02d%02d%04d_%02d%02d%02d", static_cast<int>(month), static_cast<int>(day),
                  static_cast<int>(year), static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

void RunQueuedHandler(void* data)
{
    WriteMinidumpAPC(static_cast<zelCrashReportExceptionPointers*>(data));
}

void SetOutcome(zelCrashReport* report, zelCrashReportExceptionPointers* pointers, int outcome)
{
    if (report != nullptr)
    {
        report->handlerResult.store(outcome);
    }
    if (pointers != nullptr && pointers->outcome != nullptr)
    {
        pointers->outcome->store(outcome);
    }
}

void RaiseWithDefaultAction(int signal)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    // A fault that raise did not end the process with comes back when the handler returns, now with the
    // default action.
}

[[noreturn]] void WaitUntilTheProcessEnds()
{
    for (;;)
    {
        pause();
    }
}

// Claims the report for the calling thread. Returns when the thread is to go on into the filter: it is
// the first to fault, or it faulted while handling its own crash (the handler refuses that as nested).
// A thread that faults while another one's crash is being reported waits here until that report ends the
// process; one that faults during a dump on request waits until the dump is written and then claims.
void ClaimReport(zelCrashReport* report, uint32_t self)
{
    const uint32_t helper = static_cast<uint32_t>(zel::Platform::ThreadGetId(&report->helperThread));
    for (;;)
    {
        uint32_t owner = 0;
        if (report->reportOwner.compare_exchange_strong(owner, self))
        {
            return;
        }
        if ((owner & ~kZelReportOwnerContinues) == self || (helper != 0 && self == helper))
        {
            return; // inside the handling: the helper thread only ever runs the crash handler
        }
        if ((owner & kZelReportOwnerContinues) == 0)
        {
            WaitUntilTheProcessEnds();
        }
        SleepMilliseconds(10);
    }
}

void OnFatalSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const ucontext_t* registers = static_cast<const ucontext_t*>(context);
    const bool overflow =
        signal == SIGSEGV && info != nullptr && registers != nullptr &&
        Minidump::LooksLikeStackOverflow(reinterpret_cast<uint64_t>(info->si_addr),
                                         static_cast<uint64_t>(registers->uc_mcontext.gregs[REG_RSP]));
    zelCrashReportExceptionPointers pointers;
    Minidump::FillFromSignal(&pointers.exception, signal, info, registers, overflow);
    if (zelCrashReport* report = zelCrashReportGetCreated())
    {
        ClaimReport(report, pointers.exception.threadId);
    }
    zelCrashReportExceptionFilter(&pointers);
    errno = savedErrno;
    RaiseWithDefaultAction(signal);
}

} // namespace

void zelCrashReportPrepareCrashPath()
{
    Minidump::Prepare();
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
    {
        g_utcOffsetSeconds.store(local.tm_gmtoff);
    }
}

void zelCrashReportFlushStandardStreams()
{
    for (FILE* stream : {stdout, stderr})
    {
        // A stream that some thread is writing to at the moment of the crash is left alone.
        if (ftrylockfile(stream) == 0)
        {
            fflush_unlocked(stream);
            funlockfile(stream);
        }
    }
}

void zelCrashReportInstallFilter(zelCrashReport* report)
{
    if (report->filterInstalled)
    {
        return;
    }
    report->signalStack.Install();
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnFatalSignal;
    // SA_NODEFER: a crash inside the handler comes back to it, which refuses it as a nested exception.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i)
    {
        sigaction(kFatalSignals[i], &action, &report->previousActions[i]);
    }
    report->filterInstalled = true;
}

void zelCrashReportRemoveFilter(zelCrashReport* report)
{
    if (!report->filterInstalled)
    {
        return;
    }
    for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i)
    {
        sigaction(kFatalSignals[i], &report->previousActions[i], nullptr);
    }
    report->filterInstalled = false;
    report->signalStack.Remove();
}

int zelCrashReportExceptionFilter(zelCrashReportExceptionPointers* pointers)
{
    zelCrashReport* report = zelCrashReportGetCreated();
    if (report == nullptr || pointers == nullptr || pointers->exception.code == kZelExceptionBreakpoint)
    {
        return 0;
    }
    std::atomic<int> outcome{kZelOutcomePending};
    pointers->outcome = &outcome;
    report->handlerResult.store(kZelOutcomePending);
    if (pointers->exception.code == kZelExceptionStackOverflow)
    {
        // The overflowing thread has no stack to spare; the helper thread writes the dump while this one
        // waits. Without a helper the handler runs here, on the alternate stack.
        if (!zelCrashReportQueueOnHelper(report, RunQueuedHandler, pointers))
        {
            WriteMinidumpAPC(pointers);
        }
    }
    else
    {
        WriteMinidumpAPC(pointers);
    }
    while (outcome.load() == kZelOutcomePending)
    {
        SleepMilliseconds(100);
    }
    pointers->outcome = nullptr;
    return outcome.load() == kZelOutcomeHandled && report->continueAfterCrash == 0 ? -1 : 0;
}

void WriteMinidumpAPC(zelCrashReportExceptionPointers* pointers)
{
    zelCrashReport* report = zelCrashReportGetCreated();
    if (report == nullptr || pointers == nullptr)
    {
        zelSafePrint(2, "WriteMinidumpAPC: no crash report object\n");
        SetOutcome(report, pointers, kZelOutcomeNotHandled);
        return;
    }
    const long level = ++report->exceptionLevel;
    if (level != 1)
    {
        zelSafePrint(2,
                     "WriteMinidumpAPC: Nested exceptions are not supported.  The current exception level is "
                     "%ld\n",
                     level);
        SetOutcome(report, pointers, kZelOutcomeNotHandled);
        return;
    }
    // A failure before any dump gives the level back, so that a later crash is still reported.
    auto fail = [&](const char* message)
    {
        zelSafePrint(2, "%s", message);
        --report->exceptionLevel;
        SetOutcome(report, pointers, kZelOutcomeNotHandled);
    };
    const bool continuing = report->writeCoreAndContinue.load() != 0;
    if (!continuing && report->reserve != nullptr)
    {
        munmap(report->reserve, report->reserveSize);
        report->reserve = nullptr;
        report->reserveSize = 0;
    }
    if (pointers->exception.code != kZelExceptionSingleStep)
    {
        zelSafePrint(2, "\n**************************************\n*       Detected a fatal error       "
                        "*\n**************************************\n");
    }

    const char* base = zelCrashReportGetBaseName(report->argv[0]);
    CrashSessionPath folder;
    if (report->sessionId.IsSet())
    {
        if (!report->sessionId.BuildPath(base, &folder))
        {
            fail("Cound not locate session folder. Skipping core dump\n");
            return;
        }
    }
    else if (!report->sessionId.Create(base, &folder, &report->sessionLock))
    {
        fail("Cound not create session folder. Skipping core dump\n");
        return;
    }
    folder.WriteConf(report->applicationName, report->sessionName, report->productVersion);

    if (!continuing && report->userCallback != nullptr)
    {
        // A cookie left behind tells the uploader that the callback never returned.
        char root[kCrashSessionPathSize];
        char cookie[kCrashSessionPathSize + 8];
        bool haveCookie = false;
        if (zelCrashReportGetRootFolder(kCrashRootTemp, root, sizeof(root)) &&
            zelSafeFormat(cookie, sizeof(cookie), "%scookie", root) < sizeof(cookie))
        {
            const int fd = open(cookie, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
            {
                close(fd);
                haveCookie = true;
            }
        }
        char user[kCrashSessionPathSize];
        if (folder.UserPath(user, sizeof(user)))
        {
            report->userCallback(user);
        }
        if (haveCookie)
        {
            unlink(cookie);
        }
    }

    const pid_t self = getpid();
    if (report->fullMemoryDump != 0)
    {
        char root[kCrashSessionPathSize];
        if (zelCrashReportGetRootFolder(kCrashRootFixed, root, sizeof(root)) &&
            zelCrashReportWriteMinidump(self, root, base, &pointers->exception,
                                        report->minidumpType |
                                            static_cast<int>(Minidump::kTypeWithFullMemory)))
        {
            zelSafePrint(1, "Full Memory Dump Crash data saved:\n%s\n", root);
        }
    }
    if (zelCrashReportWriteMinidump(self, folder.Get(), base, &pointers->exception, report->minidumpType))
    {
        folder.MarkHasCore();
        zelSafePrint(1, "Crash data saved:\n%s\n", folder.Get());
    }
    report->dumpRequested.store(0);

    if (!continuing)
    {
        zelCrashReportFlushStandardStreams();
        // The uploader runs while this process waits; the process ends here afterwards, once the run's
        // lock has been given back (a lock file left behind would keep the folder from later starts).
        zelCrashReportLaunchUploaderIfNeeded(report, &folder, false, true, false);
        if (report->continueAfterCrash == 0)
        {
            report->sessionLock.Close();
            zelCrashReportFlushStandardStreams();
            _exit(-1);
        }
    }
    --report->exceptionLevel;
    SetOutcome(report, pointers, kZelOutcomeHandled);
}

bool zelCrashReportWriteMinidump(pid_t process, const char* folder, const char* base,
                                 const Minidump::ExceptionInfo* exception, int dumpType)
{
    if (process != getpid())
    {
        // The writer reads this process's own memory; no other process can be dumped.
        zelSafePrint(2, "Error, cannot save minidump: MiniDumpWriteDump write failed with error: 0x%X\n",
                     static_cast<unsigned>(ESRCH));
        return false;
    }
    if (folder == nullptr || base == nullptr)
    {
        return false;
    }
    char date[32];
    FormatLocalDate(date, sizeof(date));
    const size_t folderLength = std::strlen(folder);
    const bool slash = folderLength > 0 && folder[folderLength - 1] == '/';
    // A base name too long for the path is cut, so that the name still ends in "_<date>_<time>.dmp"
    // and the uploader finds it.
    const size_t fixed = folderLength + (slash ? 0 : 1) + 1 + std::strlen(date) + 4;
    if (fixed >= kCrashSessionPathSize)
    {
        zelSafePrint(2, "Error, cannot save minidump: failed to open %s\n", folder);
        return false;
    }
    char cutBase[kCrashSessionPathSize];
    const size_t baseRoom = kCrashSessionPathSize - 1 - fixed;
    const size_t baseLength = std::strlen(base) < baseRoom ? std::strlen(base) : baseRoom;
    std::memcpy(cutBase, base, baseLength);
    cutBase[baseLength] = '\0';
    char path[kCrashSessionPathSize];
    zelSafeFormat(path, sizeof(path), "%s%s%s_%s.dmp", folder, slash ? "" : "/", cutBase, date);
    // A dump of the same second is replaced: removed first (a link in its place is removed, never
    // followed), then the new file is created afresh for this user alone.
    unlink(path);
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        zelSafePrint(2, "Error, cannot save minidump: failed to open %s\n", path);
        return false;
    }
    bool written = Minidump::Write(fd, exception, static_cast<uint32_t>(dumpType));
    int error = errno;
    if (close(fd) != 0 && written)
    {
        written = false;
        error = errno;
    }
    if (!written)
    {
        zelSafePrint(2, "Error, cannot save minidump: MiniDumpWriteDump write failed with error: 0x%X\n",
                     static_cast<unsigned>(error));
        // A cut-off dump is worth nothing to the uploader.
        unlink(path);
    }
    return written;
}

bool zelCrashReportWriteCoreFileAndContinue(char* out, size_t size)
{
    zelCrashReport* report = zelCrashReportGetCreated();
    if (report == nullptr)
    {
        zelSafePrint(2, "zelCrashReportWriteCoreFileAndContinue: no crash report object\n");
        return false;
    }
    zel::Platform::MutexLock(&report->mutex);
    // A crash being reported ends the process, so the dump waits for it (and never returns); a thread that
    // crashes while this dump is written waits until it is done and then reports its crash.
    const uint32_t self = Minidump::CurrentThreadId();
    bool claimed = false;
    for (;;)
    {
        uint32_t owner = 0;
        if (report->reportOwner.compare_exchange_strong(owner, self | kZelReportOwnerContinues))
        {
            claimed = true;
            break;
        }
        if ((owner & ~kZelReportOwnerContinues) == self)
        {
            break; // called from inside this thread's own crash handling
        }
        SleepMilliseconds(10);
    }
    report->writeCoreAndContinue.store(1);
    report->dumpRequested.store(1);
    zelCrashReportExceptionPointers pointers;
    pointers.exception.threadId = Minidump::CurrentThreadId();
    pointers.exception.code = kZelExceptionSingleStep; // no signal: the file names it a dump on request
    pointers.exception.address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    // The filter runs the handler on this thread and returns when it is done; a handler that failed
    // never clears the request, so it is not waited for.
    zelCrashReportExceptionFilter(&pointers);
    report->dumpRequested.store(0);
    bool found = false;
    CrashSessionPath folder;
    if (report->sessionId.IsSet() &&
        report->sessionId.BuildPath(zelCrashReportGetBaseName(report->argv[0]), &folder))
    {
        if (out != nullptr && size > 0)
        {
            out[0] = '\0';
        }
        found = folder.FindCoreFile(out, size);
    }
    else
    {
        zelSafePrint(2, "zelCrashReportWriteCoreFileAndContinue: couldn't find session folder\n");
    }
    report->writeCoreAndContinue.store(0);
    if (claimed)
    {
        report->reportOwner.store(0);
    }
    zel::Platform::MutexUnlock(&report->mutex);
    return found;
}
