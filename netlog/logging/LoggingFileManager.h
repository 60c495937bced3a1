#pragma once

#include "foundation/Clock.h"
#include "foundation/File.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Logging
{

// The clocks the log files read: monotonic milliseconds for their timers, wall-clock seconds and the local
// calendar for the dates in names and lines. Tests replace it.
class LoggingClock
{
public:
    virtual ~LoggingClock() = default;
    virtual int64_t MonotonicMilliseconds() const;
    virtual int64_t WallSeconds() const;
    // seconds as local calendar time.
    virtual TarnUtil::CalendarTime LocalTime(int64_t seconds) const;

    // The system's clocks.
    static const LoggingClock& System();
};

// Appends text to out so that it cannot end or forge a line of a log file: a CR that ends the text is
// dropped (the line ending follows anyway), every other control character but TAB becomes '?'.
void AppendLineText(std::string& out, std::string_view text);

class LoggingFileManager;

// One file-name pattern and the disk file it currently resolves to.
class LoggingFile
{
public:
    LoggingFile(LoggingFileManager& manager, std::string pattern);
    // Writes out what it holds and closes the file.
    ~LoggingFile();
    LoggingFile(const LoggingFile&) = delete;
    LoggingFile& operator=(const LoggingFile&) = delete;

    const std::string& GetPattern() const { return m_pattern; }
    const std::string& GetResolvedPath() const { return m_resolvedPath; }

    void WriteLine(uint32_t startStamp, int id, const char* applicationName, int level, int64_t time,
                   std::string_view text);
    // Writes the buffer and what is pending; with grow, the buffer then doubles up to the largest size.
    void Flush(bool grow);
    // The timers of one Tick; true when the file has been idle long enough to be removed.
    bool PeriodicCheck();
    // Write-through: writes out the lines of a batch that ended.
    void WriteHeld();
    // A new hour began: writes out what it holds and resolves the pattern again at the next write.
    void OnDateChanged();
    // Bytes held in memory while the file could not be opened.
    size_t GetPendingBytes() const { return m_pendingBytes; }

private:
    // Writes the pieces in order, opening the file as needed; held in memory when it cannot be opened.
    void WriteRaw(std::initializer_list<std::string_view> pieces);
    void ResolvePath();
    bool OpenFile(const std::string& path);
    void Close();
    bool HasBufferedBytes() const { return m_bufferUsed > 0; }

    LoggingFileManager& m_manager;
    std::string m_pattern;
    std::string m_resolvedPath;
    File m_file;
    std::vector<char> m_buffer;
    size_t m_bufferUsed = 0;
    std::list<std::string> m_pending;
    size_t m_pendingBytes = 0;
    int64_t m_lastLineMs = 0;
    int64_t m_lastFlushMs = 0;
    int64_t m_lastOpenAttemptMs = 0;
    int64_t m_openFailureStartMs = 0;
};

// Writes log lines into files, one LoggingFile per file-name pattern. A pattern may hold the tokens #Y, #M,
// #D and #H (year, month, day, hour of the local time; either case), ## for one '#' and $ for the date, so
// files roll over by hour or day. Lines are TAB-separated with a fixed prefix and end in CR LF. It has no
// thread and no lock of its own: its owner calls it under the owner's lock.
class LoggingFileManager
{
public:
    static constexpr int kTickIntervalMs = 200;
    static constexpr int kIdleRemoveMs = 300000;
    static constexpr int kInitialBufferBytes = 4096;
    static constexpr int kPrefixBytes = 2048;
    static constexpr int kPathChars = 2048;

    explicit LoggingFileManager(const LoggingClock& clock = LoggingClock::System());
    // Destroys every file: each writes out its buffer and closes.
    ~LoggingFileManager();
    LoggingFileManager(const LoggingFileManager&) = delete;
    LoggingFileManager& operator=(const LoggingFileManager&) = delete;

    // Writes the byte order mark EF BB BF at the start of an empty file.
    bool m_writeByteOrderMark = false;
    // Collects lines in a buffer per file; else every line is written at once.
    bool m_buffered = true;
    // A file's buffer is written at least this often.
    int m_flushIntervalSeconds = 60;
    // After a file has failed to open for longer than this, an alternate name is tried.
    int m_alternateNameSeconds = 3600;
    // After a file has failed to open for longer than this, its held lines are dropped.
    int m_giveUpSeconds = 86400;
    // A file is closed this long after it was opened.
    int m_keepOpenSeconds = 0;
    // The largest buffer of one file.
    int m_maxBufferBytes = 0x40000;
    // The most bytes one file holds in memory while it cannot be opened; later lines are dropped.
    size_t m_maxPendingBytes = 0x400000;

    // Writes one line to the file of path (its '\' read as '/'), created on first use.
    void Write(uint32_t startStamp, int id, const char* applicationName, const char* path, int level,
               int64_t time, const char* text);
    void Write(uint32_t startStamp, int id, const char* applicationName, const char* path, int level,
               int64_t time, std::string_view text);
    // At most once per 200 ms: refreshes the date texts and runs every file's timers, removing idle files.
    void Tick();
    // The same with the monotonic time the caller has just read.
    void Tick(int64_t nowMs);
    // Writes every file's buffer and held lines.
    void FlushAll();
    // Write-through files keep the lines written between these two calls and write them out together when
    // the outermost batch ends, one write per file; a caller that holds its callers until EndBatch has
    // returned keeps the promise that a line is written when its call returns. Buffered files ignore
    // batches.
    void BeginBatch();
    // The same with the monotonic time the caller has just read, which the batch's files use for their
    // stamps.
    void BeginBatch(int64_t nowMs);
    void EndBatch();

    // The current file of a pattern, or none.
    const LoggingFile* FindFile(const std::string& pattern) const;
    size_t GetFileCount() const { return m_files.size(); }

    // The pattern with its tokens replaced by the current date texts and every '\' turned into '/'; at most
    // 2047 characters.
    std::string ResolvePattern(const std::string& pattern) const;

    const std::string& GetDateText() const { return m_date; }
    const std::string& GetTimeText() const { return m_time; }
    const LoggingClock& GetClock() const { return m_clock; }

private:
    friend class LoggingFile;

    void RefreshDate();
    // The monotonic time for the files' stamps: read once per batch, else at each call.
    int64_t Now() const;
    // Date, time, application name and start stamp of a line's prefix, each with its TAB.
    std::string_view PrefixHead(const char* applicationName, uint32_t startStamp);

    const LoggingClock& m_clock;
    std::string m_date;
    std::string m_year;
    std::string m_month;
    std::string m_day;
    std::string m_hour;
    std::string m_time;
    // Files in creation order, and by pattern.
    std::list<std::unique_ptr<LoggingFile>> m_files;
    std::unordered_map<std::string, std::list<std::unique_ptr<LoggingFile>>::iterator> m_byPattern;
    // The file of the last write, tried first by the next one.
    LoggingFile* m_lastFile = nullptr;
    int64_t m_lastTickMs = 0;
    bool m_ticking = false;
    int m_batchDepth = 0;
    int64_t m_batchNowMs = 0;
    // Reused from line to line, so that writing a line allocates nothing once they have grown.
    std::string m_patternScratch;
    std::string m_lineScratch;
    // The head of the prefix as PrefixHead built it last, valid until the time text changes.
    bool m_headValid = false;
    std::string m_head;
    std::string m_headName;
    uint32_t m_headStamp = 0;
};

} // namespace Logging
