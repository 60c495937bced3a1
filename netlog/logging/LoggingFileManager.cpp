#include "netlog/logging/LoggingFileManager.h"

#include "foundation/Log.h"

#include <cstdio>
#include <cstring>

namespace Logging
{

int64_t LoggingClock::MonotonicMilliseconds() const
{
    return TarnUtil::GetTimeMilliseconds();
}

int64_t LoggingClock::WallSeconds() const
{
    return TarnUtil::GetTimeSeconds();
}

TarnUtil::CalendarTime LoggingClock::LocalTime(int64_t seconds) const
{
    TarnUtil::CalendarTime time;
    TarnUtil::GetCalendarTime(seconds, &time, true);
    return time;
}

const LoggingClock& LoggingClock::System()
{
    static const LoggingClock clock;
    return clock;
}

void AppendLineText(std::string& out, std::string_view text)
{
    if (!text.empty() && text.back() == '\r')
    {
        text.remove_suffix(1);
    }
    out.reserve(out.size() + text.size());
    for (char c : text)
    {
        auto unit = static_cast<unsigned char>(c);
        out.push_back((unit < 0x20 && unit != '\t') || unit == 0x7f ? '?' : c);
    }
}

// ---------------------------------------------------------------------------------------------------------
// LoggingFile

LoggingFile::LoggingFile(LoggingFileManager& manager, std::string pattern)
    : m_manager(manager), m_pattern(std::move(pattern)),
      m_buffer(static_cast<size_t>(LoggingFileManager::kInitialBufferBytes))
{
    int64_t now = m_manager.GetClock().MonotonicMilliseconds();
    m_lastLineMs = now;
    m_lastFlushMs = now;
}

LoggingFile::~LoggingFile()
{
    Flush(false);
    Close();
}

void LoggingFile::Close()
{
    if (m_file.IsOpen())
    {
        m_file.Close();
    }
}

void LoggingFile::WriteLine(uint32_t startStamp, int id, const char* applicationName, int level, int64_t time,
                            std::string_view text)
{
    m_lastLineMs = m_manager.GetClock().MonotonicMilliseconds();

    char prefix[LoggingFileManager::kPrefixBytes];
    int length = std::snprintf(prefix, sizeof(prefix), "%s\t%s\t%s\t%d\t%d\t%d\t%lld\t",
                               m_manager.GetDateText().c_str(), m_manager.GetTimeText().c_str(),
                               applicationName ? applicationName : "", static_cast<int>(startStamp), id,
                               level, static_cast<long long>(time));
    size_t prefixLength = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof(prefix) - 1);
    std::string_view head(prefix, prefixLength);

    if (m_manager.m_buffered)
    {
        size_t needed = head.size() + text.size() + 3;
        if (m_buffer.size() - m_bufferUsed < needed)
        {
            Flush(true);
        }
        if (m_buffer.size() - m_bufferUsed < needed)
        {
            WriteRaw({head, text, "\r\n"});
            return;
        }
        std::memcpy(m_buffer.data() + m_bufferUsed, head.data(), head.size());
        m_bufferUsed += head.size();
        std::memcpy(m_buffer.data() + m_bufferUsed, text.data(), text.size());
        m_bufferUsed += text.size();
        m_buffer[m_bufferUsed++] = '\r';
        m_buffer[m_bufferUsed++] = '\n';
        return;
    }

    if (HasBufferedBytes())
    {
        m_lastFlushMs = m_manager.GetClock().MonotonicMilliseconds();
        std::string_view held(m_buffer.data(), m_bufferUsed);
        m_bufferUsed = 0;
        WriteRaw({held});
    }
    WriteRaw({head, text, "\r\n"});
}

void LoggingFile::Flush(bool grow)
{
    m_lastFlushMs = m_manager.GetClock().MonotonicMilliseconds();
    if (HasBufferedBytes() || !m_pending.empty())
    {
        std::string_view held(m_buffer.data(), m_bufferUsed);
        WriteRaw({held});
        m_bufferUsed = 0;
    }
    if (grow && m_buffer.size() < static_cast<size_t>(m_manager.m_maxBufferBytes))
    {
        size_t size = std::min(m_buffer.size() * 2, static_cast<size_t>(m_manager.m_maxBufferBytes));
        m_buffer.assign(size, 0);
        m_bufferUsed = 0;
    }
}

void LoggingFile::OnDateChanged()
{
    Flush(false);
    m_resolvedPath.clear();
}

void LoggingFile::ResolvePath()
{
    std::string resolved = m_manager.ResolvePattern(m_pattern);
    if (resolved == m_resolvedPath)
    {
        return;
    }
    m_resolvedPath = resolved;
    size_t slash = m_resolvedPath.rfind('/');
    if (slash != std::string::npos && slash > 0)
    {
        // A folder that cannot be created is not reported here: the open then fails.
        TarnUtil::CreateDirectory(m_resolvedPath.substr(0, slash).c_str(), true);
    }
}

bool LoggingFile::OpenFile(const std::string& path)
{
    return m_file.Open(path.c_str(), FileModeOpenOrCreate, FileShareRead);
}

void LoggingFile::WriteRaw(std::initializer_list<std::string_view> pieces)
{
    const LoggingClock& clock = m_manager.GetClock();
    if (m_resolvedPath.empty())
    {
        Close();
        ResolvePath();
    }
    if (!m_file.IsOpen())
    {
        int64_t now = clock.MonotonicMilliseconds();
        m_lastOpenAttemptMs = now;
        if (!OpenFile(m_resolvedPath) && m_openFailureStartMs != 0)
        {
            int64_t failingMs = now - m_openFailureStartMs;
            if (failingMs > static_cast<int64_t>(m_manager.m_giveUpSeconds) * 1000)
            {
                TarnUtil::LogError(
                    nullptr,
                    "Write failure, giving up trying to write to file (and alternate-files), logs lost: %s\n",
                    m_resolvedPath.c_str());
                m_pending.clear();
                m_pendingBytes = 0;
                return;
            }
            if (failingMs > static_cast<int64_t>(m_manager.m_alternateNameSeconds) * 1000)
            {
                std::string alternate = m_resolvedPath + std::to_string(clock.WallSeconds());
                TarnUtil::LogWarning(nullptr, "Write failure, trying alternate name: %s\n",
                                     alternate.c_str());
                OpenFile(alternate);
            }
        }
    }

    if (m_file.IsOpen())
    {
        m_file.SeekEnd();
        if (m_manager.m_writeByteOrderMark && m_file.GetSize() == 0)
        {
            static const unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};
            m_file.Write(kByteOrderMark, 3, nullptr);
        }
        for (const std::string& piece : m_pending)
        {
            m_file.Write(piece.data(), static_cast<int>(piece.size()), nullptr);
        }
        m_pending.clear();
        m_pendingBytes = 0;
        m_openFailureStartMs = 0;
        for (std::string_view piece : pieces)
        {
            m_file.Write(piece.data(), static_cast<int>(piece.size()), nullptr);
        }
        if (m_manager.m_buffered && m_manager.m_keepOpenSeconds == 0)
        {
            Close();
        }
        return;
    }

    size_t total = 0;
    for (std::string_view piece : pieces)
    {
        total += piece.size();
    }
    if (total == 0)
    {
        return;
    }
    if (m_pending.empty())
    {
        m_openFailureStartMs = clock.MonotonicMilliseconds();
    }
    // Held lines are bounded: beyond the limit, new lines are dropped until the file opens again.
    if (m_pendingBytes + total > m_manager.m_maxPendingBytes)
    {
        return;
    }
    std::string joined;
    joined.reserve(total);
    for (std::string_view piece : pieces)
    {
        joined.append(piece);
    }
    m_pending.push_back(std::move(joined));
    m_pendingBytes += total;
}

bool LoggingFile::PeriodicCheck()
{
    int64_t now = m_manager.GetClock().MonotonicMilliseconds();
    if (now - m_lastFlushMs > static_cast<int64_t>(m_manager.m_flushIntervalSeconds) * 1000)
    {
        Flush(false);
    }
    if (!HasBufferedBytes() && m_pending.empty() && now - m_lastLineMs > LoggingFileManager::kIdleRemoveMs)
    {
        return true;
    }
    if (m_lastOpenAttemptMs != 0 &&
        now - m_lastOpenAttemptMs > static_cast<int64_t>(m_manager.m_keepOpenSeconds) * 1000)
    {
        Close();
        m_lastOpenAttemptMs = 0;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// LoggingFileManager

LoggingFileManager::LoggingFileManager(const LoggingClock& clock) : m_clock(clock)
{
    RefreshDate();
}

LoggingFileManager::~LoggingFileManager()
{
    m_byPattern.clear();
    m_files.clear();
}

void LoggingFileManager::RefreshDate()
{
    TarnUtil::CalendarTime now = m_clock.LocalTime(m_clock.WallSeconds());
    char text[64];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", now.hour, now.minute, now.second);
    m_time = text;
    std::snprintf(text, sizeof(text), "%02d", now.hour);
    std::string hour = text;
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d", now.year, now.month, now.day);
    std::string date = text;
    // The date is compared too, so that a day that passes without a tick still starts new files.
    if (hour == m_hour && date == m_date)
    {
        return;
    }
    m_date = date;
    std::snprintf(text, sizeof(text), "%04d", now.year);
    m_year = text;
    std::snprintf(text, sizeof(text), "%02d", now.month);
    m_month = text;
    std::snprintf(text, sizeof(text), "%02d", now.day);
    m_day = text;
    m_hour = hour;
    for (auto& file : m_files)
    {
        file->OnDateChanged();
    }
}

std::string LoggingFileManager::ResolvePattern(const std::string& pattern) const
{
    std::string out;
    const size_t limit = kPathChars - 1;
    for (size_t i = 0; i < pattern.size() && out.size() < limit; ++i)
    {
        char c = pattern[i];
        if (c == '#')
        {
            if (i + 1 >= pattern.size())
            {
                break;
            }
            char token = pattern[++i];
            switch (token)
            {
            case 'Y':
            case 'y':
                out += m_year;
                break;
            case 'M':
            case 'm':
                out += m_month;
                break;
            case 'D':
            case 'd':
                out += m_day;
                break;
            case 'H':
            case 'h':
                out += m_hour;
                break;
            case '#':
                out += '#';
                break;
            default:
                break;
            }
        }
        else if (c == '$')
        {
            out += m_date;
        }
        else if (c == '\\')
        {
            out += '/';
        }
        else
        {
            out += c;
        }
    }
    if (out.size() > limit)
    {
        out.resize(limit);
    }
    return out;
}

void LoggingFileManager::Write(uint32_t startStamp, int id, const char* applicationName, const char* path,
                               int level, int64_t time, const char* text)
{
    std::string pattern = path ? path : "";
    for (char& c : pattern)
    {
        if (c == '\\')
        {
            c = '/';
        }
    }
    auto found = m_byPattern.find(pattern);
    LoggingFile* file = nullptr;
    if (found == m_byPattern.end())
    {
        m_files.push_back(std::make_unique<LoggingFile>(*this, pattern));
        auto last = std::prev(m_files.end());
        m_byPattern.emplace(pattern, last);
        file = last->get();
    }
    else
    {
        file = found->second->get();
    }
    std::string line;
    AppendLineText(line, text ? text : "");
    file->WriteLine(startStamp, id, applicationName, level, time, line);
}

void LoggingFileManager::Tick()
{
    int64_t now = m_clock.MonotonicMilliseconds();
    if (m_ticking || now - m_lastTickMs <= kTickIntervalMs)
    {
        return;
    }
    m_lastTickMs = now;
    m_ticking = true;
    RefreshDate();
    for (auto it = m_files.begin(); it != m_files.end();)
    {
        if ((*it)->PeriodicCheck())
        {
            m_byPattern.erase((*it)->GetPattern());
            it = m_files.erase(it);
        }
        else
        {
            ++it;
        }
    }
    m_ticking = false;
}

void LoggingFileManager::FlushAll()
{
    for (auto& file : m_files)
    {
        file->Flush(false);
    }
}

const LoggingFile* LoggingFileManager::FindFile(const std::string& pattern) const
{
    auto found = m_byPattern.find(pattern);
    return found == m_byPattern.end() ? nullptr : found->second->get();
}

} // namespace Logging
