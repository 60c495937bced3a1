#pragma once

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "netlog/logging/LoggingFileManager.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Logging
{

// What a logging service's connection reports; called inside LoggingConnection::GiveTime on the owner's
// thread.
class LoggingConnectionHandler
{
public:
    virtual ~LoggingConnectionHandler() = default;
    virtual void OnConnectFailed() = 0;
    virtual void OnConnected() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnApplicationPacket(const unsigned char* data, int length) = 0;
};

// The client connection that carries the service's "LOGAPI_100" packets to a logging server.
class LoggingConnection
{
public:
    enum class State
    {
        None,        // no connection
        Negotiating, // an attempt is running
        Connected,
    };

    virtual ~LoggingConnection() = default;
    virtual void SetHandler(LoggingConnectionHandler* handler) = 0;
    // Pumps the connection for up to ms and delivers its events to the handler.
    virtual void GiveTime(int ms) = 0;
    virtual State GetState() const = 0;
    // Sends one packet, on the reliable channel when reliable; false when it was not taken.
    virtual bool Send(const unsigned char* data, int length, bool reliable) = 0;
    // Reliable bytes sent but not yet acknowledged by the server.
    virtual int64_t GetUnacknowledgedReliableBytes() const = 0;
    virtual void Disconnect() = 0;
};

// How the service's connection is set up.
struct LoggingConnectionSettings
{
    const char* protocolName = "LOGAPI_100";
    int defaultPort = 9679;
    bool threading = true;
    bool compression = false;
    bool clientMode = true;
    int rpcByteOrderMode = 1;
    int threadSleepMs = 20;
    int outgoingSocketBufferBytes = 0x40000;
    int incomingSocketBufferBytes = 0x20000;
    // Further changes with big UDP buffers; -1 keeps the connection's own value.
    int multiBufferFlushDelayMs = -1;
    int reliable0MaxOutstandingBytes = -1;
    int reliable0MaxOutstandingPackets = -1;
    int reliable0MinCongestionWindow = -1;
    int reliable0InitialCongestionWindow = -1;

    static LoggingConnectionSettings For(bool threading, bool bigUdpBuffers);
};

// The local logging service. It takes log lines (level, channel, printf-style text), filters them by
// three thresholds and sends each accepted line to the log files (one per channel, in the log folder),
// the console and a delivery queue for a logging server. Callable from any thread: one recursive lock
// serialises every caller.
class LoggingApi : public TarnUtil::LogHandler, public LoggingConnectionHandler
{
public:
    // The longest formatted message; longer ones are cut.
    static constexpr int kMaxMessageBytes = 0x40000;
    static constexpr int kFlushIntervalSeconds = 1;

    struct QueueEntry
    {
        int64_t time = 0; // monotonic milliseconds
        int level = 0;
        std::string file;
        std::string line;
        int size = 0; // bytes of its entry packet
        int id = 0;
    };

    LoggingApi(int maxQueueEntries, bool threading, bool bigUdpBuffers,
               const LoggingClock& clock = LoggingClock::System());
    // Removes itself as the process's log handler when it is installed, writes out and closes its files,
    // writes entries still queued to the failure files and disconnects.
    ~LoggingApi() override;
    LoggingApi(const LoggingApi&) = delete;
    LoggingApi& operator=(const LoggingApi&) = delete;

    // Thresholds: the highest level passed on (1 FATAL to 5 DEBUG; 0 nothing).
    void SetConsoleLevel(int level) { m_consoleLevel.store(level); }
    void SetQueueLevel(int level) { m_queueLevel.store(level); }
    void SetFileLevel(int level) { m_fileLevel.store(level); }

    // The file of lines without a channel; null or empty clears it.
    void SetDefaultLogFile(const char* file);
    // Closes the files of the current folder; a non-empty folder gets a new set of files (write-through,
    // written out every second).
    void SetLogDirectory(const char* directory);

    __attribute__((format(printf, 4, 0))) void Log(int level, const char* channel, const char* format,
                                                   va_list args);
    void OnLog(int level, const char* channel, const char* format, va_list args) override;

    // Pumps the connection, runs the file timers, refreshes the time text and drops delivered entries.
    void GiveTime(int ms);
    // 0 no connection, 2 negotiating, 1 connected and logged in, 3 connected but not logged in.
    int GetStatus();
    // While logged in: pumps until the queue is delivered or ms have passed.
    void FlushAndWait(int ms);

    // The connection to a logging server; none (the default) keeps every line local.
    void SetConnection(std::unique_ptr<LoggingConnection> connection);
    // Connects to the logging server at "host" or "host:port" (the default port otherwise) over a UDP
    // connection made from the connection settings, in place of any earlier connection; with auto-reconnect
    // a failed or lost connection is tried again once per connect time-out. clock null: the monotonic clock.
    void Connect(const char* address, int connectTimeoutMs, bool autoReconnect,
                 TarnUtil::MillisecondClock clock = nullptr);
    const LoggingConnectionSettings& GetConnectionSettings() const { return m_connectionSettings; }

    // Where entries still queued at destruction are written; the owner sets it before lines arrive.
    std::string m_failureDirectory;

    // The queue, for inspection.
    size_t GetQueuedEntryCount();
    int64_t GetQueuedBytes();
    std::vector<QueueEntry> GetQueue();
    uint32_t GetStartStamp() const { return m_startStamp; }

    // LoggingConnectionHandler.
    void OnConnectFailed() override;
    void OnConnected() override;
    void OnDisconnected() override;
    void OnApplicationPacket(const unsigned char* data, int length) override;

    // The packets of the "LOGAPI_100" protocol (big-endian integers).
    static std::vector<unsigned char> BuildEntryPacket(const QueueEntry& entry);
    static std::vector<unsigned char> BuildLoginPacket(const std::string& a, const std::string& b,
                                                       const std::string& c, uint32_t startStamp);

private:
    // How long a thread that finds the lock taken spins (waiting for its line to be written, or for the lock)
    // before it sleeps on the lock.
    static constexpr int kSpinCount = 4000;
    static constexpr int kWaitingRounds = 4;

    // A line that waits, on its caller's stack, for the thread that holds the lock to write it.
    struct WaitingLine
    {
        int level;
        const char* channel;
        std::string_view text;
        bool queue;
        bool console;
        bool file;
        WaitingLine* next = nullptr;
        std::atomic<bool> done{false};
    };

    // Under the lock: writes own (when given) and the lines that wait, then marks those written.
    void WriteLines(WaitingLine* own);
    void LogLines(const char* channel, int level, std::string_view text, bool queue, bool console, bool file);
    // One line to the resolved channel.
    void LogLine(int level, std::string_view line, bool queue, bool console, bool file);
    // Makes the channel's file name and path current, unless they already are the given channel's.
    void ResolveChannel(const char* channel);
    void SendEntry(QueueEntry& entry);
    void DumpUnsent();
    bool IsConnected() const;

    const LoggingClock& m_clock;
    TarnUtil::Mutex m_mutex{4000};
    std::atomic<int> m_queueLevel{6};
    std::atomic<int> m_consoleLevel{0};
    std::atomic<int> m_fileLevel{0};
    std::string m_logDirectory;
    std::unique_ptr<LoggingFileManager> m_fileManager;
    std::string m_defaultLogFile;
    std::string m_machineName;
    uint32_t m_startStamp = 0;
    uint32_t m_nextId = 1;
    std::string m_identity[3];
    std::deque<QueueEntry> m_queue;
    size_t m_maxQueueEntries;
    int64_t m_queuedBytes = 0;
    bool m_loggedIn = false;
    // Set while the service works on its files or dispatches a line: a line that this work logs on the
    // same thread is dropped instead of reaching the files in the middle of a change.
    bool m_busy = false;
    // Lines left by threads that found the lock taken, newest first; and those one WriteLines serves.
    std::atomic<WaitingLine*> m_waiting{nullptr};
    std::vector<WaitingLine*> m_served;
    // The monotonic time of the lines that WriteLines is writing.
    int64_t m_batchNowMs = 0;
    // The channel of the last line as given, its file name (after "%machine%" and the fallback to the
    // default file) and its path in the log folder; valid until the default file or the folder change.
    bool m_channelResolved = false;
    std::string m_channelGiven;
    std::string m_channelName;
    std::string m_channelPath;
    LoggingConnectionSettings m_connectionSettings;
    std::unique_ptr<LoggingConnection> m_connection;
};

} // namespace Logging
