/*
 * Formats an object's log line first and then logs it through the free functions as two string
 * arguments, header and text. The four public log methods collect their variable arguments and
 * hand them to LogAt, which checks the mute flag and the handler, builds the text and picks the
 * shortcut for the level.
 */
#include "foundation/LoggingHeader.h"

#include "foundation/Log.h"

namespace TarnGems
{

// Virtual, and LogAt calls it for each line, so an override changes the prefix.
const char* LoggingHeader::GetHeader() const
{
    return m_header.GetData();
}

void LoggingHeader::LogAt(int level, const char* channel, const char* format, va_list args) const
{
    // Nothing is formatted while muted, or while no handler would receive the line.
    if (m_muted || !TarnUtil::GetLogHandler())
        return;
    // Long text moves to the heap instead of being cut.
    TarnUtil::StringFixed<32768> text;
    text.AppendFormatV(format, args);
    // The default case serves LogLevelDebug, the one remaining level that the methods below pass
    // in.
    switch (level)
    {
    case TarnUtil::LogLevelFatal:
        TarnUtil::LogFatal(channel, "%s%s", GetHeader(), text.GetData());
        break;
    case TarnUtil::LogLevelError:
        TarnUtil::LogError(channel, "%s%s", GetHeader(), text.GetData());
        break;
    case TarnUtil::LogLevelInfo:
        TarnUtil::LogInfo(channel, "%s%s", GetHeader(), text.GetData());
        break;
    default:
        TarnUtil::LogDebug(channel, "%s%s", GetHeader(), text.GetData());
        break;
    }
}

// LogAt returns before va_end runs, so it may use args directly but must not keep them.
#define KESTRIX_HEADER_LOG(name, level)                                                                      \
    void LoggingHeader::name(const char* channel, const char* format, ...) const                             \
    {                                                                                                        \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        LogAt(level, channel, format, args);                                                                 \
        va_end(args);                                                                                        \
    }

KESTRIX_HEADER_LOG(LogDebug, TarnUtil::LogLevelDebug)
KESTRIX_HEADER_LOG(LogInfo, TarnUtil::LogLevelInfo)
KESTRIX_HEADER_LOG(LogError, TarnUtil::LogLevelError)
KESTRIX_HEADER_LOG(LogFatal, TarnUtil::LogLevelFatal)

#undef KESTRIX_HEADER_LOG

} // namespace TarnGems
