#pragma once

#include "foundation/String.h"

#include <cstdint>

// Starts one child process and afterwards tells whether it still runs. The program is started directly
// (posix_spawn, never through a shell) with an argument list split from the argument text by
// TarnUtil::SplitCommandLine, the launcher's environment, and no open descriptors beyond 0, 1 and 2. The
// object never waits for, signals or ends the child; a child that outlives the object keeps running (it
// is reaped in the background when it ends).
class ProcessObject
{
public:
    // Modes: 0 and 1 start the child in a process group of its own, 2 (and any other value) in the
    // launcher's group. There are no console windows here: in mode 2 (no window) the child's standard
    // streams are /dev/null, in the others it shares the launcher's.
    static constexpr int ModeNewConsole = 0;
    static constexpr int ModeNewProcessGroup = 1;
    static constexpr int ModeNoWindow = 2;

    // Stores the texts (UTF-8) and the mode; nothing starts. workingDirectory may be null; null or empty
    // keeps the launcher's working directory.
    ProcessObject(const char* programPath, const char* arguments, const char* workingDirectory, int mode);
    ~ProcessObject();

    ProcessObject(const ProcessObject&) = delete;
    ProcessObject& operator=(const ProcessObject&) = delete;

    // Starts the child. The program path ('\' read as '/') is made absolute against the launcher's working
    // directory first, so a working directory for the child does not change which program starts. False,
    // after a WARNING on the default channel, when the child cannot be started; also for a second call.
    bool Execute();

    // True while the started child has not ended.
    bool IsRunning();

    // The child's process id, 0 when not started.
    uint64_t GetProcessId() const;

private:
    TarnUtil::StringFixed<2048> m_programPath;
    TarnUtil::StringFixed<2048> m_arguments;
    TarnUtil::StringFixed<2048> m_workingDirectory;
    int m_mode;
    bool m_executed = false;
    bool m_started = false;
    bool m_ended = false;
    int m_pid = 0;
};
