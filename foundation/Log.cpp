#include "foundation/Log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace TarnUtil
{

const char* const LogLevelNames[7] = {"NONE", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "ALL"};

namespace
{

// Nothing changes the global level, so the hook drops no level of the program.
constexpr int kGlobalLevel = LogLevelAll;

// The installed handler and the calls inside it. A call counts itself in the counter of the current
// phase before it reads the handler; a swap stores the new handler, flips the phase and waits until the
// old phase's counter drains. Calls that start after the flip count in the other phase and see the new
// handler, so the wait ends however busy the other threads are.
std::atomic<LogHandler*> g_handler{nullptr};
std::atomic<unsigned> g_phase{0};
std::atomic<int> g_inFlight[2];
thread_local int t_depth[2];
std::mutex g_swapMutex;

class InFlight
{
public:
    InFlight()
    {
        for (;;)
        {
            m_phase = g_phase.load();
            g_inFlight[m_phase].fetch_add(1);
            if (g_phase.load() == m_phase)
                break;
            g_inFlight[m_phase].fetch_sub(1);
        }
        ++t_depth[m_phase];
    }
    ~InFlight()
    {
        --t_depth[m_phase];
        g_inFlight[m_phase].fetch_sub(1, std::memory_order_release);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    unsigned m_phase;
};

// The default channel. Every text set stays allocated until the process ends (reachable from here), so a
// pointer read by one thread stays valid while another sets a new default.
struct KeptChannel
{
    KeptChannel* next;
    char text[1];
};

const char g_noChannel[1] = "";
std::atomic<const char*> g_defaultChannel{g_noChannel};
std::mutex g_channelMutex;
KeptChannel* g_keptChannels = nullptr;

const char* KeepChannel(const char* text)
{
    for (KeptChannel* kept = g_keptChannels; kept; kept = kept->next)
    {
        if (std::strcmp(kept->text, text) == 0)
            return kept->text;
    }
    size_t length = std::strlen(text);
    // Plain heap, not the allocation hooks: the text outlives any allocator a thread installs.
    auto* kept = static_cast<KeptChannel*>(std::malloc(sizeof(KeptChannel) + length));
    kept->next = g_keptChannels;
    std::memcpy(kept->text, text, length + 1);
    g_keptChannels = kept;
    return kept->text;
}

} // namespace

LogHandler* SetLogHandler(LogHandler* handler)
{
    std::lock_guard<std::mutex> lock(g_swapMutex);
    g_handler.store(handler);
    unsigned old = g_phase.load();
    g_phase.store(old ^ 1u);
    // The calling thread's own calls (a handler replacing itself from inside OnLog) are not waited for.
    while (g_inFlight[old].load(std::memory_order_acquire) > t_depth[old])
        std::this_thread::yield();
    return handler;
}

LogHandler* GetLogHandler()
{
    return g_handler.load(std::memory_order_acquire);
}

void LogV(int level, const char* channel, const char* format, va_list args)
{
    if (level > kGlobalLevel)
        return;
    if (!g_handler.load(std::memory_order_relaxed))
        return;
    InFlight inFlight;
    LogHandler* handler = g_handler.load();
    if (!handler)
        return;
    if (!channel)
        channel = g_defaultChannel.load(std::memory_order_acquire);
    handler->OnLog(level, channel, format, args);
}

#define KESTRIX_LOG_SHORTCUT(name, level)                                                                    \
    void name(const char* channel, const char* format, ...)                                                  \
    {                                                                                                        \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        LogV(level, channel, format, args);                                                                  \
        va_end(args);                                                                                        \
    }

KESTRIX_LOG_SHORTCUT(LogFatal, LogLevelFatal)
KESTRIX_LOG_SHORTCUT(LogError, LogLevelError)
KESTRIX_LOG_SHORTCUT(LogWarning, LogLevelWarning)
KESTRIX_LOG_SHORTCUT(LogInfo, LogLevelInfo)
KESTRIX_LOG_SHORTCUT(LogDebug, LogLevelDebug)

#undef KESTRIX_LOG_SHORTCUT

void SetDefaultLogChannel(const char* text)
{
    std::lock_guard<std::mutex> lock(g_channelMutex);
    if (!text || !*text)
    {
        g_defaultChannel.store(g_noChannel, std::memory_order_release);
        return;
    }
    g_defaultChannel.store(KeepChannel(text), std::memory_order_release);
}

void GetDefaultLogChannel(IString<char>& out)
{
    out.Assign(g_defaultChannel.load(std::memory_order_acquire));
}

} // namespace TarnUtil
