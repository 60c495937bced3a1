#pragma once

#include "foundation/String.h"

#include <cstdarg>

namespace TarnGems
{

// A base class that puts a per-object prefix (the header text, formatted by the derived class) in front
// of the object's own log lines. While muted, its log methods log nothing.
class LoggingHeader
{
public:
    LoggingHeader() = default;
    virtual ~LoggingHeader() = default;

    // The header text's characters (the empty text when no header is set).
    virtual const char* GetHeader() const;

    // Format the text, then log "%s%s" with the header and the text through the shortcut of the level:
    // the text travels as an argument, so a '%' in it reaches the handler unchanged.
    __attribute__((format(printf, 3, 4))) void LogDebug(const char* channel, const char* format, ...) const;
    __attribute__((format(printf, 3, 4))) void LogInfo(const char* channel, const char* format, ...) const;
    __attribute__((format(printf, 3, 4))) void LogError(const char* channel, const char* format, ...) const;
    __attribute__((format(printf, 3, 4))) void LogFatal(const char* channel, const char* format, ...) const;

    bool IsMuted() const { return m_muted; }
    void SetMuted(bool muted) { m_muted = muted; }

protected:
    TarnUtil::IString<char> m_header;
    bool m_muted = false;

private:
    __attribute__((format(printf, 4, 0))) void LogAt(int level, const char* channel, const char* format,
                                                     va_list args) const;
};

} // namespace TarnGems
