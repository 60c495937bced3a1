#include "crashreport/CrashReport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

constexpr size_t kCommandLineWarningLength = 4096;

bool NeedsQuotes(const char* argument)
{
    const char* blank = std::strchr(argument, ' ');
    const char* quote = std::strchr(argument, '"');
    return blank != nullptr && (quote == nullptr || blank < quote);
}

} // namespace

std::vector<const char*> zelCrashReportBuildUploaderArguments(const zelCrashReport* report,
                                                              const zelCrashReportLaunchRequest& request)
{
    std::vector<const char*> arguments;
    arguments.push_back(request.uploaderPath != nullptr ? request.uploaderPath : "");
    arguments.push_back("-s");
    arguments.push_back(request.sessionFolder != nullptr ? request.sessionFolder : "");
    arguments.push_back("-h");
    arguments.push_back(report->host);
    if (report->noUI != 0)
    {
        arguments.push_back("-x");
    }
    if (report->transport == 1 || report->transport == 2)
    {
        arguments.push_back("-t");
        arguments.push_back(report->transport == 1 ? "https" : "https-no-certs");
    }
    if (report->requestCallstack != 0)
    {
        arguments.push_back("-k");
    }
    if (report->promptMode == 1 || report->promptMode == 2)
    {
        arguments.push_back("-p");
        arguments.push_back(report->promptMode == 1 ? "prompt" : "promptNoCancel");
    }
    if (report->pastCrash != 0)
    {
        arguments.push_back("-i");
    }
    if (request.appendArguments && report->argv != nullptr)
    {
        for (int i = 0; i < report->argc; ++i)
        {
            arguments.push_back(report->argv[i] != nullptr ? report->argv[i] : "");
        }
    }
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
    std::vector<const char*> arguments = zelCrashReportBuildUploaderArguments(report, request);
    const std::string line = zelCrashReportBuildCommandLine(arguments);
    if (line.size() > kCommandLineWarningLength)
    {
        std::fprintf(stderr,
                     "zelCrashReportPlatformLaunchUploader: not enough stack space to launch uploader, "
                     "unpredictable results");
    }
    std::vector<char*> argv;
    for (const char* argument : arguments)
    {
        argv.push_back(const_cast<char*>(argument));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = -1;
    const int error = posix_spawn(&child, request.uploaderPath, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
    {
        std::fprintf(stderr, "zelCrashReportPlatformLaunchUploader: CreateProcess error - 0x%X\n",
                     static_cast<unsigned>(error));
        return;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!request.continueAfter)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(-1);
    }
}
