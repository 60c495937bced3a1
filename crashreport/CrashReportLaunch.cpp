/*
 * Turns a crash report and a launch request into the uploader's argument list and starts the
 * uploader as a child process. One filler serves both the launch, which passes a stack array, and
 * a vector builder whose result can be joined into one line of text. The launch learns through a
 * pipe whether the exec worked and waits for the uploader to exit. It then ends the calling
 * process unless the request says to continue; after a failure it prints the error and returns.
 */
#include "crashreport/CrashReport.h"

#include "crashreport/session/SafeText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

constexpr size_t kCommandLineWarningLength = 4096;
// The uploader path, "-s" and the folder, "-h" and the host, and at most six options.
constexpr size_t kFixedArguments = 11;
constexpr size_t kMaxArguments = 256;

// True only when a blank comes before any double quote: a b"c gets quotes, a"b c does not, and
// neither does an empty argument.
bool NeedsQuotes(const char* argument)
{
    const char* blank = std::strchr(argument, ' ');
    const char* quote = std::strchr(argument, '"');
    return blank != nullptr && (quote == nullptr || blank < quote);
}

} // namespace

// Stores borrowed pointers, so report and request must outlive the list. Returns 0 when anything
// did not fit, so that callers never use a list cut short; it adds no null terminator.
size_t zelCrashReportFillUploaderArguments(const zelCrashReport* report,
                                           const zelCrashReportLaunchRequest& request, const char** out,
                                           size_t capacity)
{
    size_t count = 0;
    bool fits = true;
    auto add = [&](const char* argument)
    {
        if (count < capacity)
        {
            out[count++] = argument;
        }
        else
        {
            fits = false;
        }
    };
    add(request.uploaderPath != nullptr ? request.uploaderPath : "");
    add("-s");
    add(request.sessionFolder != nullptr ? request.sessionFolder : "");
    add("-h");
    add(report->host);
    if (report->noUI != 0)
    {
        add("-x");
    }
    if (report->transport == 1 || report->transport == 2)
    {
        add("-t");
        add(report->transport == 1 ? "https" : "https-no-certs");
    }
    if (report->requestCallstack != 0)
    {
        add("-k");
    }
    if (report->promptMode == 1 || report->promptMode == 2)
    {
        add("-p");
        add(report->promptMode == 1 ? "prompt" : "promptNoCancel");
    }
    if (report->pastCrash != 0)
    {
        add("-i");
    }
    // The program's own argv is passed on from index 0, so its path is included.
    if (request.appendArguments && report->argv != nullptr)
    {
        for (int i = 0; i < report->argc; ++i)
        {
            add(report->argv[i] != nullptr ? report->argv[i] : "");
        }
    }
    return fits ? count : 0;
}

std::vector<const char*> zelCrashReportBuildUploaderArguments(const zelCrashReport* report,
                                                              const zelCrashReportLaunchRequest& request)
{
    std::vector<const char*> arguments(kFixedArguments +
                                       static_cast<size_t>(report->argc > 0 ? report->argc : 0));
    arguments.resize(
        zelCrashReportFillUploaderArguments(report, request, arguments.data(), arguments.size()));
    return arguments;
}

std::string zelCrashReportBuildCommandLine(const std::vector<const char*>& arguments)
{
    std::string line;
    for (const char* argument : arguments)
    {
        const bool quoted = NeedsQuotes(argument);
        if (quoted)
        {
            line += '"';
        }
        line += argument;
        if (quoted)
        {
            line += '"';
        }
        line += ' ';
    }
    return line;
}

void zelCrashReportPlatformLaunchUploader(zelCrashReport* report, const zelCrashReportLaunchRequest& request)
{
    const char* arguments[kMaxArguments + 1];
    const size_t count = zelCrashReportFillUploaderArguments(report, request, arguments, kMaxArguments);
    if (count == 0)
    {
        zelSafePrint(2, "zelCrashReportPlatformLaunchUploader: CreateProcess error - 0x%X\n",
                     static_cast<unsigned>(E2BIG));
        return;
    }
    // execve needs a null after the last argument; the array's extra element leaves room for it
    // even with 256 arguments.
    arguments[count] = nullptr;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i)
    {
        // Adds up the length of the joined command line without building it on the heap: a b takes
        // 3 characters, 1 blank and 2 quotes, so 6.
        length += std::strlen(arguments[i]) + 1 + (NeedsQuotes(arguments[i]) ? 2 : 0);
    }
    if (length > kCommandLineWarningLength)
    {
        zelSafePrint(2, "zelCrashReportPlatformLaunchUploader: not enough stack space to launch uploader, "
                        "unpredictable results");
    }

    // The child reports a failed exec through a pipe that the exec closes.
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0)
    {
        zelSafePrint(2, "zelCrashReportPlatformLaunchUploader: CreateProcess error - 0x%X\n",
                     static_cast<unsigned>(errno));
        return;
    }
    // A plain fork system call: no fork handlers run, so a crash that left a library lock held cannot
    // hang the child, which runs nothing but system calls until exec.
    const long child = syscall(SYS_fork);
    if (child == 0)
    {
        // The signal mask survives exec, so signals blocked in the crashing thread would otherwise
        // stay blocked in the uploader.
        sigset_t none;
        sigemptyset(&none);
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(long));
        const unsigned keep = static_cast<unsigned>(report_pipe[1]);
        // With the pipe's write end at 7, this closes 3 to 6 and the next call closes 8 upwards,
        // which leaves the standard streams and the pipe.
        if (keep > 3)
        {
            syscall(SYS_close_range, 3u, keep - 1, 0u);
        }
        syscall(SYS_close_range, keep + 1, ~0u, 0u);
        if (keep < 3)
        {
            syscall(SYS_close_range, 3u, ~0u, 0u);
        }
        syscall(SYS_execve, request.uploaderPath, arguments, environ);
        const int error = errno;
        syscall(SYS_write, report_pipe[1], &error, sizeof(error));
        syscall(SYS_exit_group, 127);
    }
    // Saved at once because close may change errno.
    const int forkError = errno;
    // The parent's copy of the write end must go before the read, which would otherwise never
    // reach end of file after a successful exec.
    close(report_pipe[1]);
    if (child < 0)
    {
        close(report_pipe[0]);
        zelSafePrint(2, "zelCrashReportPlatformLaunchUploader: CreateProcess error - 0x%X\n",
                     static_cast<unsigned>(forkError));
        return;
    }
    int execError = 0;
    ssize_t got = 0;
    while ((got = read(report_pipe[0], &execError, sizeof(execError))) < 0 && errno == EINTR)
    {
    }
    close(report_pipe[0]);
    int status = 0;
    while (waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR)
    {
    }
    // A whole int means that the exec failed; a successful exec closes the pipe and the read gives
    // 0.
    if (got == static_cast<ssize_t>(sizeof(execError)))
    {
        zelSafePrint(2, "zelCrashReportPlatformLaunchUploader: CreateProcess error - 0x%X\n",
                     static_cast<unsigned>(execError));
        return;
    }
    if (!request.continueAfter)
    {
        // _exit does not flush stdio buffers, so they are written out first. A waiting parent sees
        // status 255.
        zelCrashReportFlushStandardStreams();
        _exit(-1);
    }
}
