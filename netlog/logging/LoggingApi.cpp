/*
 * Filters log messages by level, formats them and writes their lines to a queue for the log
 * server, to the console and to files. One mutex guards the outputs: a thread that finds it taken
 * leaves its line in a lock-free list, and whoever holds the lock in WriteLines writes it too.
 * From there LogLines splits the text and LogLine serves each output. Queued entries go out once
 * the server accepts the login, and they stay queued until GiveTime sees them acknowledged. What
 * is left at destruction goes to failure files.
 */
#include "netlog/logging/LoggingApi.h"

#include "foundation/System.h"
#include "netlog/logging/LoggingUdpConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace Logging
{

namespace
{

// The entry packet writer stops here; longer texts are cut.
constexpr size_t kMaxPacketBytes = 0x10000000;
constexpr size_t kLoginPacketBytes = 1024;

// A channel names a file inside the log folder: no separators, no parent steps, no control characters.
bool IsPlainChannelName(const std::string& channel)
{
    // Two dots are refused anywhere in the name, so "a..b" fails as well as "../a".
    if (channel.find_first_of("/\\") != std::string::npos || channel.find("..") != std::string::npos)
    {
        return false;
    }
    for (char c : channel)
    {
        // Where char is signed, a UTF-8 byte from 0x80 up would be negative and count as a control
        // character without this cast.
        auto unit = static_cast<unsigned char>(c);
        if (unit < 0x20 || unit == 0x7f)
        {
            return false;
        }
    }
    return true;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not expanded again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
}

// Writes the lowest bytes of the value, highest first: 0x0102 in 4 bytes uses the shifts 24, 16, 8
// and 0 and gives 00 00 01 02.
void PutBigEndian(std::vector<unsigned char>& out, uint64_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    {
        out.push_back(static_cast<unsigned char>(value >> shift));
    }
}

// A message formatted from its printf-style text, at most kMaxMessageBytes; a cut message ends on a whole
// UTF-8 character. Short messages stay in the object's own area.
class FormattedMessage
{
public:
    FormattedMessage(const char* format, va_list args)
    {
        if (!format)
        {
            return;
        }
        // The arguments may be read twice, first to measure and then to fill the heap text. A
        // va_list is used up by vsnprintf, so the first pass works on a copy.
        va_list copy;
        va_copy(copy, args);
        int length = std::vsnprintf(m_inline, sizeof(m_inline), format, copy);
        va_end(copy);
        // A negative length is a formatting error. It leaves the text empty, just like an empty
        // message.
        if (length <= 0)
        {
            return;
        }
        // The length leaves out the terminator, so 1023 bytes still fit the inline area and 1024
        // go to the heap.
        if (static_cast<size_t>(length) < sizeof(m_inline))
        {
            m_text = std::string_view(m_inline, static_cast<size_t>(length));
            return;
        }
        size_t size =
            std::min(static_cast<size_t>(length), static_cast<size_t>(LoggingApi::kMaxMessageBytes));
        // vsnprintf needs one more byte for its terminator; the second resize takes it off again.
        m_heap.resize(size + 1);
        std::vsnprintf(m_heap.data(), m_heap.size(), format, args);
        m_heap.resize(size);
        if (static_cast<size_t>(length) > size)
        {
            CutToWholeCharacter(m_heap);
        }
        // The view is set after the last resize, since a later change of m_heap could leave it
        // pointing at old storage.
        m_text = m_heap;
    }
    // m_text points into the object's own m_inline or m_heap, so a copied view would still refer
    // to the first object.
    FormattedMessage(const FormattedMessage&) = delete;
    FormattedMessage& operator=(const FormattedMessage&) = delete;

    std::string_view Text() const { return m_text; }

private:
    // Drops a character that a cut left incomplete.
    static void CutToWholeCharacter(std::string& text)
    {
        // lead ends up one past the last byte that is not a continuation byte. For a text ending
        // in E2 82 it stops behind E2, which announces 3 bytes; only 2 are there, so both are
        // dropped. A complete character at the end stays.
        size_t lead = text.size();
        while (lead > 0 && text.size() - lead < 4 &&
               (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
        {
            --lead;
        }
        if (lead > 0)
        {
            auto unit = static_cast<unsigned char>(text[lead - 1]);
            size_t expected = unit >= 0xF0 ? 4 : unit >= 0xE0 ? 3 : unit >= 0xC0 ? 2 : 1;
            if (text.size() - (lead - 1) < expected)
            {
                text.resize(lead - 1);
            }
        }
    }

    char m_inline[1024];
    std::string m_heap;
    std::string_view m_text;
};

void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Restores the earlier value instead of clearing the flag, because scopes nest: the end of
// LogLines must not mark the service idle while WriteLines is still working. The flag is plain, so
// a scope is opened with m_mutex held.
class BusyScope
{
public:
    explicit BusyScope(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~BusyScope() { m_flag = m_was; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& m_flag;
    bool m_was;
};

} // namespace

LoggingConnectionSettings LoggingConnectionSettings::For(bool threading, bool bigUdpBuffers)
{
    LoggingConnectionSettings settings;
    settings.threading = threading;
    if (bigUdpBuffers)
    {
        settings.multiBufferFlushDelayMs = 50;
        settings.threadSleepMs = 1;
        settings.incomingSocketBufferBytes = 0x20000;
        settings.outgoingSocketBufferBytes = 0xf00000;
        settings.reliable0MaxOutstandingBytes = 0xf00000;
        settings.reliable0MaxOutstandingPackets = 102400;
        settings.reliable0MinCongestionWindow = 500000;
        settings.reliable0InitialCongestionWindow = 500000;
    }
    return settings;
}

// A limit of zero or less becomes 0. LogLine then still sends an entry when logged in, but drops
// it from the queue at once.
LoggingApi::LoggingApi(int maxQueueEntries, bool threading, bool bigUdpBuffers, const LoggingClock& clock)
    : m_clock(clock), m_maxQueueEntries(maxQueueEntries > 0 ? static_cast<size_t>(maxQueueEntries) : 0),
      m_connectionSettings(LoggingConnectionSettings::For(threading, bigUdpBuffers))
{
    TarnUtil::StringFixed<256> name;
    if (TarnUtil::GetComputerName(name))
    {
        m_machineName = name.c_str();
    }
    m_startStamp = static_cast<uint32_t>(m_clock.WallSeconds());
}

LoggingApi::~LoggingApi()
{
    // Before the lock: removing the handler waits for calls inside OnLog, which may be waiting for it.
    if (TarnUtil::GetLogHandler() == this)
    {
        TarnUtil::SetLogHandler(nullptr);
    }
    TarnUtil::ScopedLock lock(m_mutex);
    BusyScope busy(m_busy);
    m_fileManager.reset();
    // The queue may also hold entries that were sent but not yet dropped by GiveTime, so these are
    // written to the failure files as well.
    DumpUnsent();
    if (m_connection)
    {
        m_connection->Disconnect();
        m_connection->SetHandler(nullptr);
        m_connection.reset();
    }
}

void LoggingApi::SetDefaultLogFile(const char* file)
{
    TarnUtil::ScopedLock lock(m_mutex);
    m_defaultLogFile = file ? file : "";
    // The cached name may come from the old default file, and the next line on the same channel
    // would otherwise keep using it.
    m_channelResolved = false;
}

// A null or empty directory turns file output off, because LogLine writes to files only while a
// file manager exists.
void LoggingApi::SetLogDirectory(const char* directory)
{
    TarnUtil::ScopedLock lock(m_mutex);
    BusyScope busy(m_busy);
    m_fileManager.reset();
    m_logDirectory.clear();
    m_channelResolved = false;
    if (directory && *directory)
    {
        m_logDirectory = directory;
        m_fileManager = std::make_unique<LoggingFileManager>(m_clock);
        m_fileManager->m_buffered = false;
        m_fileManager->m_flushIntervalSeconds = kFlushIntervalSeconds;
    }
}

// Replaces the connection, or just removes it when given null. The queue is kept and goes out at
// the new connection's login; until then m_loggedIn is false and new lines are only queued.
void LoggingApi::SetConnection(std::unique_ptr<LoggingConnection> connection)
{
    TarnUtil::ScopedLock lock(m_mutex);
    if (m_connection)
    {
        m_connection->Disconnect();
        m_connection->SetHandler(nullptr);
    }
    m_loggedIn = false;
    m_connection = std::move(connection);
    if (m_connection)
    {
        m_connection->SetHandler(this);
    }
}

void LoggingApi::Connect(const char* address, int connectTimeoutMs, bool autoReconnect,
                         TarnUtil::MillisecondClock clock)
{
    // SetConnection locks m_mutex again below, so the lock has to be recursive.
    TarnUtil::ScopedLock lock(m_mutex);
    BusyScope busy(m_busy);
    auto owned = std::make_unique<LoggingUdpConnection>(m_connectionSettings, clock);
    // The pointer is moved away before Connect is called; the reference stays valid because the
    // object itself does not move.
    LoggingUdpConnection& connection = *owned;
    // Attached first, so that an address that fails at once is reported to the service.
    SetConnection(std::move(owned));
    connection.Connect(address, connectTimeoutMs, autoReconnect);
}

void LoggingApi::OnLog(int level, const char* channel, const char* format, va_list args)
{
    Log(level, channel, format, args);
}

void LoggingApi::Log(int level, const char* channel, const char* format, va_list args)
{
    if (level < 1 || level > 5)
    {
        return;
    }
    // A threshold lets through its own level and those below it: at 3, levels 1 to 3 pass. The
    // thresholds are read without the lock, so a line that no output wants costs neither
    // formatting nor waiting.
    bool queue = m_queueLevel.load() >= level;
    bool console = m_consoleLevel.load() >= level;
    bool file = m_fileLevel.load() >= level;
    if (!queue && !console && !file)
    {
        return;
    }
    FormattedMessage text(format, args);
    // This record and the text it views live on this thread's stack. Once it is in the list, the
    // call must not return before done is set.
    WaitingLine mine{level, channel, text.Text(), queue, console, file};
    if (m_mutex.TryLock())
    {
        // The lock was free or is this thread's own: a line the service causes itself while it works is
        // dropped.
        if (!m_busy)
        {
            WriteLines(&mine);
        }
        m_mutex.Unlock();
        return;
    }
    // Another thread holds the lock. The line waits in the list for whichever thread holds it next, which
    // writes it with its own; this thread takes the lock itself when it comes free first, and in the end
    // waits for it, so the line is written when the call returns either way.
    WaitingLine* head = m_waiting.load(std::memory_order_relaxed);
    // A failed exchange loads the current head, so next has to be set again on each try. The
    // release order makes the record's fields visible to the thread that takes the list with
    // acquire.
    do
    {
        mine.next = head;
    } while (
        !m_waiting.compare_exchange_weak(head, &mine, std::memory_order_release, std::memory_order_relaxed));
    for (int spin = 0; spin < kSpinCount; ++spin)
    {
        if (mine.done.load(std::memory_order_acquire))
        {
            return;
        }
        // The lock is tried on every 64th turn, first at spin 63, to keep the waiting threads from
        // contending for it constantly. Other holders, such as GiveTime, do not serve the list, so
        // waiting for the flag alone would not be enough.
        if (spin % 64 == 63 && m_mutex.TryLock())
        {
            WriteLines(nullptr);
            m_mutex.Unlock();
        }
        else
        {
            Pause();
        }
    }
    if (!mine.done.load(std::memory_order_acquire))
    {
        // Holding the lock settles the matter: a thread that took the line has set its flag before
        // unlocking, and otherwise the line is still in the list and the first round below takes
        // it.
        TarnUtil::ScopedLock lock(m_mutex);
        WriteLines(nullptr);
    }
}

// Writes one batch and needs m_mutex held. own is the caller's line if it never entered the list;
// it is null when the caller's line waits there with the others.
void LoggingApi::WriteLines(WaitingLine* own)
{
    BusyScope busy(m_busy);
    // One reading of the clock serves the lines of one batch: they are written within microseconds.
    m_batchNowMs = m_clock.MonotonicMilliseconds();
    if (m_fileManager)
    {
        m_fileManager->BeginBatch(m_batchNowMs);
    }
    if (own)
    {
        LogLines(own->channel, own->level, own->text, own->queue, own->console, own->file);
    }
    // The lines that other threads left meanwhile, oldest first, for a few rounds: a thread that keeps
    // finding new ones would otherwise never return to its caller.
    m_served.clear();
    for (int round = 0; round < kWaitingRounds; ++round)
    {
        WaitingLine* taken = m_waiting.exchange(nullptr, std::memory_order_acquire);
        if (!taken)
        {
            break;
        }
        size_t first = m_served.size();
        for (; taken; taken = taken->next)
        {
            m_served.push_back(taken);
        }
        // The list is a stack, so lines pushed as A, B, C are read as C, B, A. Only the part added
        // in this round is turned around; earlier rounds are already written and keep their
        // places.
        std::reverse(m_served.begin() + static_cast<std::ptrdiff_t>(first), m_served.end());
        for (size_t i = first; i < m_served.size(); ++i)
        {
            WaitingLine& line = *m_served[i];
            LogLines(line.channel, line.level, line.text, line.queue, line.console, line.file);
        }
    }
    if (m_fileManager)
    {
        m_fileManager->EndBatch();
    }
    // Only now are their lines written; a waiting thread may return (and its line leave its stack) as soon
    // as it sees its flag.
    for (WaitingLine* line : m_served)
    {
        line->done.store(true, std::memory_order_release);
    }
    // These pointers lead into other threads' stacks and mean nothing once the flags are set.
    m_served.clear();
}

// Turns a channel into a file name and a path, and keeps both until another channel comes or a
// setter clears m_channelResolved. With folder "/logs" and machine "box1", "app_%machine%.log"
// becomes "app_box1.log" and "/logs/app_box1.log".
void LoggingApi::ResolveChannel(const char* channel)
{
    const char* given = channel ? channel : "";
    if (m_channelResolved && m_channelGiven == given)
    {
        return;
    }
    m_channelGiven = given;
    m_channelResolved = true;
    std::string& name = m_channelName;
    name = m_channelGiven;
    ReplaceAll(name, "%machine%", m_machineName);
    // A channel that would leave the log folder (or forge a name) falls back to the default log file.
    if (name.empty() || !IsPlainChannelName(name))
    {
        name = m_defaultLogFile;
        ReplaceAll(name, "%machine%", m_machineName);
    }
    m_channelPath = m_logDirectory;
    if (!name.empty())
    {
        // The default file may start with a separator of its own, and then no second one is added.
        m_channelPath += name[0] == '\\' || name[0] == '/' ? "" : "/";
        m_channelPath += name;
    }
}

void LoggingApi::LogLines(const char* channel, int level, std::string_view text, bool queue, bool console,
                          bool file)
{
    BusyScope busy(m_busy);
    ResolveChannel(channel);
    // With neither a usable channel nor a default file there is no name to store the line under,
    // so only the console can still show it.
    if (m_channelName.empty())
    {
        queue = false;
        file = false;
    }
    size_t start = 0;
    // Empty pieces are skipped: "a\n\nb\n" gives the lines "a" and "b". The last piece sets start
    // to one past the size, which ends the loop.
    while (start <= text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
        {
            end = text.size();
        }
        if (end > start)
        {
            LogLine(level, text.substr(start, end - start), queue, console, file);
        }
        start = end + 1;
    }
}

void LoggingApi::LogLine(int level, std::string_view line, bool queue, bool console, bool file)
{
    const std::string& channel = m_channelName;
    const int64_t now = m_batchNowMs;
    if (queue)
    {
        QueueEntry entry;
        entry.time = now;
        entry.level = level;
        entry.file = channel;
        entry.line = line;
        entry.id = static_cast<int>(m_nextId);
        // The 19 bytes are the type (1), level (4), time (8), two terminators (2) and id (4), so
        // channel "a.log" with line "hello" counts 29. This equals the length of the packet from
        // BuildEntryPacket, so m_queuedBytes stays right when SendEntry sets the size again later.
        entry.size = static_cast<int>(std::min(channel.size() + line.size() + 19, kMaxPacketBytes));
        if (m_loggedIn)
        {
            SendEntry(entry);
        }
        m_queuedBytes += entry.size;
        m_queue.push_back(std::move(entry));
        // Over the limit the oldest entry goes, whether or not it was sent. Its size is taken off
        // the total while the entry still exists.
        if (m_queue.size() > m_maxQueueEntries)
        {
            m_queuedBytes -= m_queue.front().size;
            m_queue.pop_front();
        }
    }
    if (console)
    {
        std::string printable;
        AppendLineText(printable, line);
        std::fprintf(stdout, "%s: %s\n", channel.c_str(), printable.c_str());
        std::fflush(stdout);
    }
    if (file && m_fileManager)
    {
        m_fileManager->Tick(now);
        m_fileManager->Write(m_startStamp, static_cast<int>(m_nextId), m_identity[0].c_str(),
                             m_channelPath.c_str(), level, now, line);
    }
    // Counts each line, even one shown only on the console. A line's queue entry and its file
    // record carry the same id.
    ++m_nextId;
}

// Lays out the type byte 2, the level, the time, the two texts with a zero byte after each, and
// the id. Numbers are big-endian.
std::vector<unsigned char> LoggingApi::BuildEntryPacket(const QueueEntry& entry)
{
    std::vector<unsigned char> packet;
    packet.reserve(std::min(entry.file.size() + entry.line.size() + 19, kMaxPacketBytes));
    packet.push_back(2);
    PutBigEndian(packet, static_cast<uint32_t>(entry.level), 4);
    PutBigEndian(packet, static_cast<uint64_t>(entry.time), 8);
    // The texts are cut so that the whole packet stays within the writer's limit.
    size_t room = kMaxPacketBytes - 19;
    size_t fileBytes = std::min(entry.file.size(), room);
    packet.insert(packet.end(), entry.file.begin(),
                  entry.file.begin() + static_cast<std::ptrdiff_t>(fileBytes));
    packet.push_back(0);
    // The channel name takes its room first and the line gets the rest. fileBytes is at most room,
    // so the subtraction cannot wrap.
    size_t lineBytes = std::min(entry.line.size(), room - fileBytes);
    packet.insert(packet.end(), entry.line.begin(),
                  entry.line.begin() + static_cast<std::ptrdiff_t>(lineBytes));
    packet.push_back(0);
    PutBigEndian(packet, static_cast<uint32_t>(entry.id), 4);
    return packet;
}

std::vector<unsigned char> LoggingApi::BuildLoginPacket(const std::string& a, const std::string& b,
                                                        const std::string& c, uint32_t startStamp)
{
    std::vector<unsigned char> packet;
    packet.push_back(1);
    // Type, three terminators and the stamp: 8 bytes besides the texts.
    size_t room = kLoginPacketBytes - 8;
    for (const std::string* text : {&a, &b, &c})
    {
        size_t bytes = std::min(text->size(), room);
        // The texts share 1016 bytes in order: if the first has 1000, the second gets at most 16
        // and the third what is then left. A text without room still gets its terminator, so the
        // packet keeps three fields.
        room -= bytes;
        packet.insert(packet.end(), text->begin(), text->begin() + static_cast<std::ptrdiff_t>(bytes));
        packet.push_back(0);
    }
    PutBigEndian(packet, startStamp, 4);
    return packet;
}

// Sending does not remove the entry from the queue, so it can be sent again after a new login.
// Without a connection its size stays as it was.
void LoggingApi::SendEntry(QueueEntry& entry)
{
    if (!m_connection)
    {
        return;
    }
    std::vector<unsigned char> packet = BuildEntryPacket(entry);
    entry.size = static_cast<int>(packet.size());
    m_connection->Send(packet.data(), static_cast<int>(packet.size()), true);
}

bool LoggingApi::IsConnected() const
{
    return m_connection && m_connection->GetState() == LoggingConnection::State::Connected;
}

void LoggingApi::GiveTime(int ms)
{
    TarnUtil::ScopedLock lock(m_mutex);
    BusyScope busy(m_busy);
    if (m_connection)
    {
        m_connection->GiveTime(ms);
    }
    if (m_fileManager)
    {
        m_fileManager->Tick();
    }
    // Before the login the queued entries have not gone out on this connection, so a low
    // unacknowledged count would say nothing about them.
    if (m_loggedIn && IsConnected())
    {
        int64_t unacknowledged = m_connection->GetUnacknowledgedReliableBytes();
        // Queued bytes minus unacknowledged bytes is the part the server has confirmed, and it
        // covers the oldest entries first. With three entries of 100 bytes and 150 unacknowledged,
        // 150 are confirmed: the first entry goes, then 50 is too little for the second.
        while (!m_queue.empty() && m_queuedBytes - unacknowledged >= m_queue.front().size)
        {
            m_queuedBytes -= m_queue.front().size;
            m_queue.pop_front();
        }
    }
}

// Returns 0 without a usable connection, 2 while negotiating, 3 when connected but not logged in,
// and 1 when logged in.
int LoggingApi::GetStatus()
{
    TarnUtil::ScopedLock lock(m_mutex);
    if (!m_connection)
    {
        return 0;
    }
    switch (m_connection->GetState())
    {
    case LoggingConnection::State::Negotiating:
        return 2;
    case LoggingConnection::State::Connected:
        return m_loggedIn ? 1 : 3;
    default:
        return 0;
    }
}

// Stops when the login is lost, the queue is empty or the time is up. The time is checked between
// rounds, so the call can run somewhat past ms, and with ms at 0 it does nothing. The lock is not
// held across the sleep, so other threads can log meanwhile.
void LoggingApi::FlushAndWait(int ms)
{
    int64_t start = m_clock.MonotonicMilliseconds();
    while (GetStatus() == 1 && GetQueuedBytes() > 0 && m_clock.MonotonicMilliseconds() - start < ms)
    {
        GiveTime(500);
        TarnUtil::SleepMilliseconds(25);
    }
}

void LoggingApi::OnConnectFailed()
{
    TarnUtil::ScopedLock lock(m_mutex);
    m_loggedIn = false;
}

// The queue is left alone, so its entries go out again at the next login.
void LoggingApi::OnDisconnected()
{
    TarnUtil::ScopedLock lock(m_mutex);
    m_loggedIn = false;
}

void LoggingApi::OnConnected()
{
    TarnUtil::ScopedLock lock(m_mutex);
    // A new connection starts without a login, even when the end of an earlier one was never reported.
    m_loggedIn = false;
    if (!m_connection)
    {
        return;
    }
    // Entries are not sent here; they wait until OnApplicationPacket sees the login accepted.
    std::vector<unsigned char> packet =
        BuildLoginPacket(m_identity[0], m_identity[1], m_identity[2], m_startStamp);
    m_connection->Send(packet.data(), static_cast<int>(packet.size()), true);
}

void LoggingApi::OnApplicationPacket(const unsigned char* data, int length)
{
    TarnUtil::ScopedLock lock(m_mutex);
    if (!data || length < 1 || data[0] != 1)
    {
        return;
    }
    bool wasLoggedIn = m_loggedIn;
    // The second byte carries the answer: 01 01 logs in, while 01 00 or a lone 01 ends the login.
    m_loggedIn = length >= 2 && data[1] != 0;
    // The queue goes out again only when the login begins: a repeated reply would otherwise send every
    // queued entry once more for each copy the server sends.
    if (m_loggedIn && !wasLoggedIn)
    {
        // Entries sent earlier but never confirmed are still here and are repeated, oldest first.
        for (QueueEntry& entry : m_queue)
        {
            SendEntry(entry);
        }
    }
}

size_t LoggingApi::GetQueuedEntryCount()
{
    TarnUtil::ScopedLock lock(m_mutex);
    return m_queue.size();
}

int64_t LoggingApi::GetQueuedBytes()
{
    TarnUtil::ScopedLock lock(m_mutex);
    return m_queuedBytes;
}

// Returns a copy, so the caller can read it without the lock while logging goes on.
std::vector<LoggingApi::QueueEntry> LoggingApi::GetQueue()
{
    TarnUtil::ScopedLock lock(m_mutex);
    return std::vector<QueueEntry>(m_queue.begin(), m_queue.end());
}

// Writes the queued entries to failure files under their own ids, levels and times, then empties
// the queue. The caller holds m_mutex. It uses a file manager of its own because the destructor
// has already released the regular one.
void LoggingApi::DumpUnsent()
{
    if (m_queue.empty())
    {
        return;
    }
    LoggingFileManager failures(m_clock);
    for (const QueueEntry& entry : m_queue)
    {
        std::string path;
        std::string text;
        // With a failure folder "/f", line "x" of channel "a.log" goes to "/f/a.log". Without one,
        // all channels share a single file, so the channel and a tab are put before the text.
        if (!m_failureDirectory.empty())
        {
            path = m_failureDirectory + "/" + entry.file;
            text = entry.line;
        }
        else
        {
            path = "LoggingFailure$.log";
            text = entry.file + "\t" + entry.line;
        }
        failures.Write(m_startStamp, entry.id, m_identity[0].c_str(), path.c_str(), entry.level, entry.time,
                       text.c_str());
    }
    failures.FlushAll();
    m_queue.clear();
    m_queuedBytes = 0;
}

} // namespace Logging
