/*
 * Writes log lines as TAB-separated records into files whose names may hold date tokens.
 * LoggingFileManager finds or creates one LoggingFile per pattern and keeps the date texts, the
 * batch state and the limits they share. A LoggingFile builds the record, then holds it in its
 * buffer or passes it to WriteRaw, the one place that opens and writes the file and keeps lines
 * while it cannot be opened. Tick must be called regularly: it refreshes the time text, moves
 * files to new names when the hour or date changes, flushes and retries, and removes idle files.
 * There is no locking here, so callers must take turns.
 */
#include "netlog/logging/LoggingFileManager.h"

#include "foundation/Log.h"

#include <algorithm>
#include <charconv>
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
    // Built on first use, so it can serve as a default argument whatever the order in which other
    // static objects are set up.
    static const LoggingClock clock;
    return clock;
}

namespace
{

// The text as it goes into a line: without a CR that ends it (the line ending follows anyway).
std::string_view LineText(std::string_view text)
{
    // Just one CR is taken off: "b\r" gives "b", while "b\r\r" gives "b\r", whose remaining CR
    // then becomes '?'.
    if (!text.empty() && text.back() == '\r')
    {
        text.remove_suffix(1);
    }
    return text;
}

// A control character but TAB becomes '?'.
char Printable(char c)
{
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative, fall below 0x20 and turn into '?'.
    auto unit = static_cast<unsigned char>(c);
    return (unit < 0x20 && unit != '\t') || unit == 0x7f ? '?' : c;
}

// Copies text to out with every control character but TAB turned into '?'; returns the end. Eight bytes at
// a time are checked for a byte below 0x20 or equal to 0x7f; only words that hold one are looked at byte
// by byte.
char* CopyLineText(char* out, std::string_view text)
{
    const size_t size = text.size();
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (size > 0)
    {
        std::memcpy(out, text.data(), size);
    }
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= size; i += 8)
    {
        uint64_t word;
        // memcpy reads the word at any alignment; the text starts wherever the prefix ended.
        std::memcpy(&word, out + i, 8);
        uint64_t delete7f = word ^ (0x7f * kOnes);
        // A byte below 0x20 sets its high bit when 0x20 is subtracted: 0x0A gives 0xEA, while 'A'
        // (0x41) gives 0x21. A 0x7f turns into 0 by the XOR, and subtracting 1 gives 0xFF. The ~
        // terms rule out bytes that had the high bit already. A borrow can mark the byte above a
        // real hit too, which only costs a look in the loop below. TAB is marked as well and kept
        // by Printable.
        uint64_t suspect =
            ((word - 0x20 * kOnes) & ~word & kHighs) | ((delete7f - kOnes) & ~delete7f & kHighs);
        if (suspect == 0)
        {
            continue;
        }
        for (size_t k = i; k < i + 8; ++k)
        {
            out[k] = Printable(out[k]);
        }
    }
    for (; i < size; ++i)
    {
        out[i] = Printable(out[i]);
    }
    return out + size;
}

// Puts a whole line at out: the prefix, the text as CopyLineText copies it, and CR LF; returns the end.
char* PutLine(char* out, std::string_view prefix, std::string_view text)
{
    // out needs room for prefix, text and two more bytes; nothing is checked here.
    std::memcpy(out, prefix.data(), prefix.size());
    out = CopyLineText(out + prefix.size(), text);
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

// Puts bytes into a fixed area, cutting what does not fit.
class PrefixWriter
{
public:
    PrefixWriter(char* out, size_t capacity) : m_out(out), m_capacity(capacity) {}
    void Put(std::string_view text)
    {
        // m_used never passes m_capacity, so the subtraction cannot wrap; once the area is full,
        // Put copies nothing.
        size_t count = std::min(text.size(), m_capacity - m_used);
        std::memcpy(m_out + m_used, text.data(), count);
        m_used += count;
    }
    void Number(long long value)
    {
        char digits[24];
        // to_chars writes no terminating zero, so the length comes from the returned pointer. A
        // 64-bit number takes at most 20 characters.
        auto result = std::to_chars(digits, digits + sizeof(digits), value);
        Put(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
    }
    size_t Used() const { return m_used; }

private:
    char* m_out;
    size_t m_capacity;
    size_t m_used = 0;
};

// Puts the prefix of a line, "%s\t%s\t%s\t%d\t%d\t%d\t%lld\t" of date, time, application name, start
// stamp, id, level and the line's time, into out, cut to the 2047 bytes of the prefix area. head holds
// the first four fields with their TABs.
size_t FormatLinePrefix(char* out, std::string_view head, int id, int level, int64_t lineTime)
{
    // A very long application name pushes out the fields after it. With a head of 2040 bytes, id
    // 12345 and its TAB reach 2046, the level's digit fills byte 2047, and the time is lost. The
    // result has no terminating zero, so callers must use the returned length.
    PrefixWriter writer(out, LoggingFileManager::kPrefixBytes - 1);
    writer.Put(head);
    writer.Number(id);
    writer.Put("\t");
    writer.Number(level);
    writer.Put("\t");
    writer.Number(static_cast<long long>(lineTime));
    writer.Put("\t");
    return writer.Used();
}

// Whether path, its '\\' read as '/', is the pattern.
bool IsPatternOf(const std::string& pattern, const char* path)
{
    size_t length = std::strlen(path);
    if (length != pattern.size())
    {
        return false;
    }
    // Paths written with '/' are settled by this one comparison; the loop below is for those that
    // hold a '\\' or differ. The length check above keeps both within bounds.
    if (std::memcmp(pattern.data(), path, length) == 0)
    {
        return true;
    }
    for (size_t i = 0; i < length; ++i)
    {
        char c = path[i] == '\\' ? '/' : path[i];
        if (pattern[i] != c)
        {
            return false;
        }
    }
    return true;
}

} // namespace

void AppendLineText(std::string& out, std::string_view text)
{
    text = LineText(text);
    size_t start = out.size();
    // Growing the string can move its memory, so text must not point into out.
    out.resize(start + text.size());
    CopyLineText(out.data() + start, text);
}

// ---------------------------------------------------------------------------------------------------------
// LoggingFile

LoggingFile::LoggingFile(LoggingFileManager& manager, std::string pattern)
    : m_manager(manager), m_pattern(std::move(pattern)),
      m_buffer(static_cast<size_t>(LoggingFileManager::kInitialBufferBytes))
{
    // Both times start at the present, so a new file is neither idle nor due for a flush at the
    // first tick.
    int64_t now = m_manager.GetClock().MonotonicMilliseconds();
    m_lastLineMs = now;
    m_lastFlushMs = now;
}

LoggingFile::~LoggingFile()
{
    // Flush comes first because it may open the file again to write what is held. It also uses the
    // manager, which must therefore outlive its files.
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
    m_lastLineMs = m_manager.Now();

    char prefix[LoggingFileManager::kPrefixBytes];
    size_t prefixLength =
        FormatLinePrefix(prefix, m_manager.PrefixHead(applicationName, startStamp), id, level, time);
    text = LineText(text);
    // The room a line takes in a buffer: prefix, text, CR LF and one spare byte.
    const size_t needed = prefixLength + text.size() + 3;

    // A buffered manager holds lines until the buffer is full or a flush is due. An unbuffered one
    // holds them only inside a batch, and otherwise writes each line at once.
    bool hold = m_manager.m_buffered;
    if (hold && m_buffer.size() - m_bufferUsed < needed)
    {
        Flush(true);
    }
    else if (!hold && m_manager.m_batchDepth > 0)
    {
        // Inside a batch the line waits in the buffer until the batch ends, so that the lines of one batch
        // go out together; a line that does not fit goes out at once, after what is held.
        hold = true;
        // Taking the larger of the two keeps a buffer that already exceeds the limit from
        // shrinking.
        size_t maxBytes = std::max(m_buffer.size(), static_cast<size_t>(m_manager.m_maxBufferBytes));
        if (m_buffer.size() - m_bufferUsed < needed && m_bufferUsed + needed <= maxBytes)
        {
            size_t size = m_buffer.size();
            // Ends because the line is known to fit into maxBytes. With a size of 1000, 900 used
            // and 300 needed, one doubling to 2000 is enough. resize keeps the lines already held.
            while (size - m_bufferUsed < needed)
            {
                size = std::min(size * 2, maxBytes);
            }
            m_buffer.resize(size);
        }
    }
    if (hold && m_buffer.size() - m_bufferUsed >= needed)
    {
        char* end = PutLine(m_buffer.data() + m_bufferUsed, {prefix, prefixLength}, text);
        m_bufferUsed = static_cast<size_t>(end - m_buffer.data());
        return;
    }

    // Held lines are older and must reach the file first. In buffered mode the Flush above has
    // already emptied the buffer if the line did not fit.
    if (!m_manager.m_buffered)
    {
        WriteHeld();
    }
    // The whole line goes out in one piece.
    std::string& line = m_manager.m_lineScratch;
    // The spare byte counted in needed is not part of the line, so the string ends exactly after
    // the LF.
    line.resize(needed - 1);
    PutLine(line.data(), {prefix, prefixLength}, text);
    WriteRaw({line});
}

void LoggingFile::Flush(bool grow)
{
    // Set even when nothing is held, so the flush interval starts anew with each call.
    m_lastFlushMs = m_manager.GetClock().MonotonicMilliseconds();
    // Lines pending from a failed open count too: WriteRaw then gets an empty piece and simply
    // tries the file again.
    if (HasBufferedBytes() || !m_pending.empty())
    {
        std::string_view held(m_buffer.data(), m_bufferUsed);
        WriteRaw({held});
        m_bufferUsed = 0;
    }
    if (grow && m_buffer.size() < static_cast<size_t>(m_manager.m_maxBufferBytes))
    {
        size_t size = std::min(m_buffer.size() * 2, static_cast<size_t>(m_manager.m_maxBufferBytes));
        // assign overwrites the contents, which is fine only because the buffer was emptied just
        // before.
        m_buffer.assign(size, 0);
        m_bufferUsed = 0;
    }
}

void LoggingFile::WriteHeld()
{
    if (HasBufferedBytes())
    {
        m_lastFlushMs = m_manager.Now();
        std::string_view held(m_buffer.data(), m_bufferUsed);
        // The view keeps its own length, so the count can be reset before the write.
        m_bufferUsed = 0;
        WriteRaw({held});
    }
}

void LoggingFile::OnDateChanged()
{
    // The order matters: held lines were logged under the old date and go to the old path, which
    // is still cached. Clearing the path then makes the next WriteRaw close the file and work out
    // the new name.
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
    // For "/a.log" the slash is at 0 and there is no folder to create; "logs/2024/a.log" needs
    // "logs/2024".
    if (slash != std::string::npos && slash > 0)
    {
        // A folder that cannot be created is not reported here: the open then fails.
        TarnUtil::CreateDirectory(m_resolvedPath.substr(0, slash).c_str(), true);
    }
}

bool LoggingFile::OpenFile(const std::string& path)
{
    // Append mode: the system moves to the end of the file before every write.
    return m_file.Open(path.c_str(), FileModeAppend, FileShareRead);
}

void LoggingFile::WriteRaw(std::initializer_list<std::string_view> pieces)
{
    const LoggingClock& clock = m_manager.GetClock();
    // An empty path means that this is the first write or that the date has changed. The old
    // handle must be closed, or lines would go on into the old file.
    if (m_resolvedPath.empty())
    {
        Close();
        ResolvePath();
    }
    if (!m_file.IsOpen())
    {
        int64_t now = clock.MonotonicMilliseconds();
        m_lastOpenAttemptMs = now;
        // At the first failure the start time is still 0, so the lines are only held below. Later
        // failures measure how long the file has been failing and go on to the alternate name or
        // to giving up.
        if (!OpenFile(m_resolvedPath) && m_openFailureStartMs != 0)
        {
            int64_t failingMs = now - m_openFailureStartMs;
            if (failingMs > static_cast<int64_t>(m_manager.m_giveUpSeconds) * 1000)
            {
                TarnUtil::LogError(
                    nullptr,
                    "Write failure, giving up trying to write to file (and alternate-files), logs lost: %s\n",
                    m_resolvedPath.c_str());
                // Drops the pending lines and, by returning, the pieces of this call. The failure
                // start is left as it is, so further failed opens drop their lines as well until
                // an open succeeds.
                m_pending.clear();
                m_pendingBytes = 0;
                return;
            }
            if (failingMs > static_cast<int64_t>(m_manager.m_alternateNameSeconds) * 1000)
            {
                // The wall time in seconds is appended, so "a.log" may become "a.log1700000000".
                // m_resolvedPath keeps the real name, which the next open tries first.
                std::string alternate = m_resolvedPath + std::to_string(clock.WallSeconds());
                TarnUtil::LogWarning(nullptr, "Write failure, trying alternate name: %s\n",
                                     alternate.c_str());
                OpenFile(alternate);
            }
        }
    }

    if (m_file.IsOpen())
    {
        // Only an empty file gets the mark; in an existing file it would land in the middle of the
        // text.
        if (m_manager.m_writeByteOrderMark && m_file.GetSize() == 0)
        {
            static const unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};
            m_file.Write(kByteOrderMark, 3, nullptr);
        }
        // Pending lines are older than the new pieces, so they are written first.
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
    // A flush that only retries brings no bytes and must not add an empty entry to the pending
    // lines.
    if (total == 0)
    {
        return;
    }
    // The failure clock starts with the first line held, not with the last one.
    if (m_pending.empty())
    {
        m_openFailureStartMs = clock.MonotonicMilliseconds();
    }
    // Held lines are bounded: beyond the limit, new lines are dropped until the file opens again.
    if (m_pendingBytes + total > m_manager.m_maxPendingBytes)
    {
        return;
    }
    // The pieces point into the line buffer or the shared scratch string, both of which are
    // reused, so a copy has to be kept.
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
    // True tells Tick to remove this file. Pending lines prevent that, so a file that cannot be
    // opened is kept along with its lines.
    if (!HasBufferedBytes() && m_pending.empty() && now - m_lastLineMs > LoggingFileManager::kIdleRemoveMs)
    {
        return true;
    }
    // Measured from the last open, not the last write, so a busy file is closed as well and opened
    // again by its next write. Zero means that there is nothing to close until then.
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
    // Sets the date and time texts before the first line or path needs them.
    RefreshDate();
}

LoggingFileManager::~LoggingFileManager()
{
    // The files are cleared here rather than left to the member destructors, because each one
    // flushes through the manager and needs its other members alive. The table goes first, as it
    // holds iterators into m_files.
    m_lastFile = nullptr;
    m_byPattern.clear();
    m_files.clear();
}

void LoggingFileManager::RefreshDate()
{
    TarnUtil::CalendarTime now = m_clock.LocalTime(m_clock.WallSeconds());
    char text[64];
    std::snprintf(text, sizeof(text), "%02d:%02d:%02d", now.hour, now.minute, now.second);
    m_time = text;
    // The cached prefix head contains the time text and has to be rebuilt. The time shown in a
    // line is thus that of the last refresh.
    m_headValid = false;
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
    // Files whose pattern has no date token go through this every hour too; they resolve to the
    // same name and are opened again by their next write.
    for (auto& file : m_files)
    {
        file->OnDateChanged();
    }
}

// On 2024-03-05, "logs/#Y/#M/a$.log" becomes "logs/2024/03/a2024-03-05.log". "##" gives one '#',
// while an unknown token or a '#' at the very end is left out.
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
    // The loop checks the length before each step, but a token can add several characters at once,
    // so the last one may overshoot.
    if (out.size() > limit)
    {
        out.resize(limit);
    }
    return out;
}

void LoggingFileManager::Write(uint32_t startStamp, int id, const char* applicationName, const char* path,
                               int level, int64_t time, const char* text)
{
    // A string_view must not be built from a null pointer, so null becomes an empty text.
    Write(startStamp, id, applicationName, path, level, time, std::string_view(text ? text : ""));
}

void LoggingFileManager::Write(uint32_t startStamp, int id, const char* applicationName, const char* path,
                               int level, int64_t time, std::string_view text)
{
    const char* given = path ? path : "";
    // Lines mostly come in runs to one file: the last file found is tried before the table.
    LoggingFile* file = m_lastFile;
    if (!file || !IsPatternOf(file->GetPattern(), given))
    {
        std::string& pattern = m_patternScratch;
        // Patterns are stored with '/' only, so "sub\\x.log" and "sub/x.log" share one file object
        // instead of opening the same file twice.
        pattern.assign(given);
        for (char& c : pattern)
        {
            if (c == '\\')
            {
                c = '/';
            }
        }
        auto found = m_byPattern.find(pattern);
        if (found == m_byPattern.end())
        {
            m_files.push_back(std::make_unique<LoggingFile>(*this, pattern));
            auto last = std::prev(m_files.end());
            // The table keeps an iterator into m_files, so m_files has to be a container whose
            // iterators survive adding and removing other elements.
            m_byPattern.emplace(pattern, last);
            file = last->get();
        }
        else
        {
            file = found->second->get();
        }
        m_lastFile = file;
    }
    file->WriteLine(startStamp, id, applicationName, level, time, text);
}

void LoggingFileManager::Tick()
{
    Tick(m_clock.MonotonicMilliseconds());
}

void LoggingFileManager::Tick(int64_t now)
{
    // m_ticking stops a nested call: a flush can log a failure, and if that led back here, the
    // inner loop could remove the file the outer one is working on.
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
            // Write trusts m_lastFile without asking the table, so it must not outlive its file.
            // The table entry goes next, while the file can still supply its pattern as the key.
            if (it->get() == m_lastFile)
            {
                m_lastFile = nullptr;
            }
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

void LoggingFileManager::BeginBatch()
{
    BeginBatch(m_clock.MonotonicMilliseconds());
}

void LoggingFileManager::BeginBatch(int64_t nowMs)
{
    // Only the outermost batch sets the time; nested ones share it, and its lines need no further
    // clock reads.
    if (m_batchDepth++ == 0)
    {
        m_batchNowMs = nowMs;
    }
}

std::string_view LoggingFileManager::PrefixHead(const char* applicationName, uint32_t startStamp)
{
    const char* name = applicationName ? applicationName : "";
    // Rebuilt only when the time text, stamp or name has changed. The returned view points into
    // m_head and is valid until the next rebuild.
    if (!m_headValid || m_headStamp != startStamp || m_headName != name)
    {
        m_headName = name;
        m_headStamp = startStamp;
        m_head = m_date + "\t" + m_time + "\t" + m_headName + "\t" +
                 std::to_string(static_cast<int>(startStamp)) + "\t";
        m_headValid = true;
    }
    return m_head;
}

int64_t LoggingFileManager::Now() const
{
    return m_batchDepth > 0 ? m_batchNowMs : m_clock.MonotonicMilliseconds();
}

void LoggingFileManager::EndBatch()
{
    // An EndBatch without a batch is ignored, and an inner one only lowers the depth. A buffered
    // manager writes nothing here; its lines wait for a full buffer or a flush.
    if (m_batchDepth == 0 || --m_batchDepth > 0 || m_buffered)
    {
        return;
    }
    for (auto& file : m_files)
    {
        file->WriteHeld();
    }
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
    // The pattern is looked up as given, so it must use '/'. The result is valid only until Tick
    // removes the file.
    auto found = m_byPattern.find(pattern);
    return found == m_byPattern.end() ? nullptr : found->second->get();
}

} // namespace Logging
