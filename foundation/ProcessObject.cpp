#include "foundation/ProcessObject.h"

#include "foundation/Log.h"
#include "foundation/System.h"
#include "foundation/Text.h"
#include "platform/minidump/SignalStack.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

void ToForwardSlashes(std::string& text)
{
    for (char& c : text)
    {
        if (c == '\\')
        {
            c = '/';
        }
    }
}

// Starts the child; 0 or the error code.
int Spawn(const char* program, char* const* argv, const char* workingDirectory, bool ownGroup,
          bool nullStreams, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int result = ::posix_spawn_file_actions_init(&actions);
    if (result != 0)
    {
        return result;
    }
    result = ::posix_spawnattr_init(&attributes);
    if (result != 0)
    {
        ::posix_spawn_file_actions_destroy(&actions);
        return result;
    }

    // Only the standard streams reach the child, whatever the launcher or its libraries left open.
    result = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A child started without a window has no console either: its standard streams go to /dev/null.
    for (int stream = 0; nullStreams && stream <= 2 && result == 0; ++stream)
    {
        result = ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null",
                                                    stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (result == 0 && workingDirectory != nullptr)
    {
        result = ::posix_spawn_file_actions_addchdir_np(&actions, workingDirectory);
    }

    // The child starts with no blocked signals and every signal at its default action (the launcher
    // ignores some, such as SIGPIPE, and an ignored signal would stay ignored across exec).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup)
    {
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (result == 0)
    {
        result = ::posix_spawnattr_setsigmask(&attributes, &none);
    }
    if (result == 0)
    {
        result = ::posix_spawnattr_setsigdefault(&attributes, &all);
    }
    if (result == 0 && ownGroup)
    {
        result = ::posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (result == 0)
    {
        result = ::posix_spawnattr_setflags(&attributes, flags);
    }
    if (result == 0)
    {
        result = ::posix_spawn(pid, program, &actions, &attributes, argv, environ);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return result;
}

} // namespace

ProcessObject::ProcessObject(const char* programPath, const char* arguments, const char* workingDirectory,
                             int mode)
    : m_programPath(programPath != nullptr ? programPath : ""),
      m_arguments(arguments != nullptr ? arguments : ""),
      m_workingDirectory(workingDirectory != nullptr ? workingDirectory : ""), m_mode(mode)
{
}

ProcessObject::~ProcessObject()
{
    if (!m_started || m_ended || !IsRunning())
    {
        return;
    }
    // The child keeps running; a background wait collects its exit status when it ends, so that no
    // finished child stays behind as a zombie.
    pid_t pid = m_pid;
    std::thread(
        [pid]
        {
            Minidump::ScopedSignalStack signalStack; // an overflow here is reported too
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        })
        .detach();
}

bool ProcessObject::Execute()
{
    if (m_executed)
    {
        return false;
    }
    m_executed = true;

    int error = EINVAL;
    TarnUtil::StringFixed<256> program;
    if (!TarnUtil::IsValidUtf8(m_arguments.GetData()) || !TarnUtil::IsValidUtf8(m_workingDirectory.GetData()))
    {
        error = EINVAL;
    }
    else if (!TarnUtil::GetFullPath(m_programPath.GetData(), program))
    {
        error = errno != 0 ? errno : EINVAL;
    }
    else
    {
        TarnUtil::Array<TarnUtil::StringFixed<64>> arguments;
        TarnUtil::SplitCommandLine(m_arguments.GetData(), arguments);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.GetData()));
        for (TarnUtil::StringFixed<64>& argument : arguments)
        {
            argv.push_back(const_cast<char*>(argument.GetData()));
        }
        argv.push_back(nullptr);

        std::string directory(m_workingDirectory.GetData());
        ToForwardSlashes(directory);
        bool ownGroup = m_mode == ModeNewConsole || m_mode == ModeNewProcessGroup;
        pid_t pid = 0;
        error = Spawn(program.GetData(), argv.data(), directory.empty() ? nullptr : directory.c_str(),
                      ownGroup, m_mode == ModeNoWindow, &pid);
        if (error == 0)
        {
            m_pid = pid;
            m_started = true;
            return true;
        }
    }
    TarnUtil::LogWarning(nullptr, "ProcessObject::Execute failure: (Windows GetLastError=%u)",
                         static_cast<unsigned>(error));
    errno = error;
    return false;
}

bool ProcessObject::IsRunning()
{
    if (!m_started || m_ended)
    {
        return false;
    }
    for (;;)
    {
        int status = 0;
        pid_t result = ::waitpid(m_pid, &status, WNOHANG);
        if (result == 0)
        {
            return true;
        }
        if (result == m_pid)
        {
            m_ended = true;
            return false;
        }
        if (errno == EINTR)
        {
            continue;
        }
        // Someone else collected the child (or SIGCHLD is ignored, which reaps children at once): it
        // runs exactly while its id still exists.
        if (::kill(m_pid, 0) == 0)
        {
            return true;
        }
        m_ended = true;
        return false;
    }
}

uint64_t ProcessObject::GetProcessId() const
{
    return m_started ? static_cast<uint64_t>(m_pid) : 0;
}
