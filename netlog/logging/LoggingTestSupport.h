/*
 * Gives logging tests repeatable surroundings: time moves only when a test moves it, files land in
 * a folder deleted with its owner, and log output is kept in memory for counting. FakeClock is
 * handed to the code under test as its clock, while RecordingHandler installs itself process-wide
 * on construction, so a second one displaces the first. ReadAll and ReadLines return empty results
 * for a file that cannot be opened.
 */
#pragma once

// Helpers of the logging tests: an injected clock, a scratch folder and a recording log handler.

#include "foundation/Log.h"
#include "netlog/logging/LoggingFileManager.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace LoggingTest
{

// 2024-03-05 17:30:00 UTC.
constexpr int64_t kMarchFifth1730 = 1709659800;

// Monotonic and wall clocks that move only when told; the calendar is UTC so that names do not depend on
// the machine's time zone.
class FakeClock : public Logging::LoggingClock
{
public:
    int64_t MonotonicMilliseconds() const override { return m_ms.load(); }
    int64_t WallSeconds() const override { return m_seconds.load(); }
    TarnUtil::CalendarTime LocalTime(int64_t seconds) const override
    {
        TarnUtil::CalendarTime time;
        TarnUtil::GetCalendarTime(seconds, &time, false);
        return time;
    }
    // Moves both clocks, carrying the milliseconds short of a full second: 1500 and then 600 add
    // one second each and leave 100 in m_remainder. The lock covers writers only, so a reader on
    // another thread can see the new milliseconds before the new seconds.
    void AdvanceMs(int64_t ms)
    {
        std::lock_guard<std::mutex> lock(m_advanceMutex);
        m_remainder += ms;
        m_ms.fetch_add(ms);
        m_seconds.fetch_add(m_remainder / 1000);
        m_remainder %= 1000;
    }
    void SetSeconds(int64_t seconds) { m_seconds.store(seconds); }

private:
    // Starts at 4294967296, so code that cuts the time to 32 bits gives a visibly wrong value.
    std::atomic<int64_t> m_ms{int64_t(1) << 32};
    std::atomic<int64_t> m_seconds{kMarchFifth1730};
    std::mutex m_advanceMutex;
    int64_t m_remainder = 0;
};

class ScratchDir
{
public:
    ScratchDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrix-logging-XXXXXX";
        // mkdtemp overwrites the six X in place, so it needs a writable, zero-terminated copy. If
        // it fails, m_path stays empty and the destructor deletes nothing.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
            m_path = name.data();
    }
    ~ScratchDir()
    {
        if (!m_path.empty())
            DirectoryDelete(m_path.c_str(), true);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Lines of a log file without their CR LF.
inline std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = ReadAll(path);
    size_t start = 0;
    // Text after the last CR LF is dropped, so an unfinished last line is not returned; a lone LF
    // stays inside its line.
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start))
    {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Records the formatted lines that reach the process's log hook while it is installed.
class RecordingHandler : public TarnUtil::LogHandler
{
public:
    RecordingHandler() { TarnUtil::SetLogHandler(this); }
    ~RecordingHandler() override
    {
        // A handler installed later stays in place; the one from before this object is not brought
        // back.
        if (TarnUtil::GetLogHandler() == this)
            TarnUtil::SetLogHandler(nullptr);
    }
    void OnLog(int level, const char*, const char* format, va_list args) override
    {
        char text[4096];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::to_string(level) + " " + text);
    }
    // Counts lines, not occurrences. Each line begins with its level, so the part can include it.
    int Count(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (const std::string& line : m_lines)
            count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace LoggingTest
