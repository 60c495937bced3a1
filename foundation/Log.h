#pragma once

#include "foundation/String.h"

#include <cstdarg>

namespace TarnUtil
{

// Log levels: a lower value is more severe. None and All serve only as thresholds in configuration.
using LogLevel = int;
constexpr LogLevel LogLevelNone = 0;
constexpr LogLevel LogLevelFatal = 1;
constexpr LogLevel LogLevelError = 2;
constexpr LogLevel LogLevelWarning = 3;
constexpr LogLevel LogLevelInfo = 4;
constexpr LogLevel LogLevelDebug = 5;
constexpr LogLevel LogLevelAll = 6;

// "NONE", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "ALL", indexed by level.
extern const char* const LogLevelNames[7];

// Receives every log call that passes the hook, unformatted. Calls arrive on whichever thread logs, so
// an implementation must accept concurrent calls and serialise its own output. The channel is never null.
class LogHandler
{
public:
    virtual ~LogHandler() = default;
    virtual void OnLog(int level, const char* channel, const char* format, va_list args) = 0;
};

// Installs the process-wide handler (null removes it) and returns it. The previous handler is neither
// told nor deleted, but it is no longer in use when this returns: calls that already entered it on
// other threads are waited for, and later calls go to the new handler. So a handler may be destroyed
// right after it was replaced or removed.
//
// The wait means: do not call this while holding a lock that the old handler's OnLog takes (a thread
// inside OnLog waiting for that lock would never return). A handler may call this from inside its own
// OnLog; that thread's own calls are not waited for.
LogHandler* SetLogHandler(LogHandler* handler);
LogHandler* GetLogHandler();

// The hook: drops levels above the global level (All, so none), returns when no handler is installed,
// replaces a null channel by the default channel (the empty text until one is set) and hands the call to
// the handler with the caller's argument list. It formats nothing and takes no lock.
__attribute__((format(printf, 3, 0))) void LogV(int level, const char* channel, const char* format,
                                                va_list args);

__attribute__((format(printf, 2, 3))) void LogFatal(const char* channel, const char* format, ...);
__attribute__((format(printf, 2, 3))) void LogError(const char* channel, const char* format, ...);
__attribute__((format(printf, 2, 3))) void LogWarning(const char* channel, const char* format, ...);
__attribute__((format(printf, 2, 3))) void LogInfo(const char* channel, const char* format, ...);
__attribute__((format(printf, 2, 3))) void LogDebug(const char* channel, const char* format, ...);

// The channel used for calls with a null channel. Null or the empty text makes it empty. Each text set
// is kept for the life of the process, so a channel handed to a handler stays valid while other
// threads change the default.
void SetDefaultLogChannel(const char* text);
void GetDefaultLogChannel(IString<char>& out);

} // namespace TarnUtil
