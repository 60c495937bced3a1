/*
 * Tests the process-wide log hook and the prefixing LoggingHeader. Handlers defined here record
 * lines, count calls or remove themselves; a test installs one with SetLogHandler, logs through
 * the shortcuts or a header object, and then looks at what arrived. Since handler and default
 * channel are global, the fixture resets them after each test. Two tests log from other threads
 * while the main thread swaps the handler or the default channel.
 */
#include "foundation/Log.h"
#include "foundation/LoggingHeader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace TarnUtil;

namespace
{

struct Line
{
    int level;
    std::string channel;
    std::string format;
    std::string text;
    std::string first; // the two string arguments of a "%s%s" line
    std::string second;
};

// Copies each call into a Line, because the channel, format and arguments belong to the caller.
// Formatting happens before the lock, so the mutex guards m_lines alone.
class RecordingHandler : public LogHandler
{
public:
    void OnLog(int level, const char* channel, const char* format, va_list args) override
    {
        Line line{level, channel, format, {}, {}, {}};
        va_list copy;
        // vsnprintf uses up the list it is given, so it works on a copy and args stays at the
        // first argument for the va_arg reads below.
        va_copy(copy, args);
        // A longer text is cut to 39999 characters here; first and second are read whole, which is
        // what the long-text check relies on.
        char buffer[40000];
        std::vsnprintf(buffer, sizeof(buffer), format, copy);
        va_end(copy);
        line.text = buffer;
        // With this format both arguments are known to be strings; va_arg with a wrong type would
        // be undefined behaviour.
        if (line.format == "%s%s")
        {
            line.first = va_arg(args, const char*);
            line.second = va_arg(args, const char*);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }

    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override { SetDefaultLogChannel(nullptr); }
    void TearDown() override
    {
        // Must come before m_handler is destroyed with the fixture, or the hook would keep a
        // dangling pointer.
        SetLogHandler(nullptr);
        SetDefaultLogChannel(nullptr);
    }

    RecordingHandler m_handler;
};

class Header : public TarnGems::LoggingHeader
{
public:
    explicit Header(const char* name) { m_header.Format("[%s] ", name); }
    void Mute(bool muted) { m_muted = muted; }
};

__attribute__((format(printf, 2, 3))) void CallLogV(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(level, "a", format, args);
    va_end(args);
}

// An address that crashes when a format reads it as text.
const char* const kUnreadable = reinterpret_cast<const char*>(16);

} // namespace

TEST_F(LogTest, LevelNames)
{
    EXPECT_STREQ(LogLevelNames[LogLevelNone], "NONE");
    EXPECT_STREQ(LogLevelNames[LogLevelWarning], "WARNING");
    EXPECT_STREQ(LogLevelNames[LogLevelAll], "ALL");
}

// With no handler LogV returns before touching the arguments, so the unreadable pointer does no
// harm; formatting it would crash.
TEST_F(LogTest, WithoutAHandlerNothingIsFormatted)
{
    ASSERT_EQ(GetLogHandler(), nullptr);
    LogFatal("c", "%s", kUnreadable);
    LogError("c", "%s", kUnreadable);
    LogWarning("c", "%s", kUnreadable);
    LogInfo("c", "%s", kUnreadable);
    LogDebug(nullptr, "%s", kUnreadable);
}

TEST_F(LogTest, ShortcutsPassTheirLevelAndTheCallUnformatted)
{
    EXPECT_EQ(SetLogHandler(&m_handler), &m_handler);
    EXPECT_EQ(GetLogHandler(), &m_handler);
    LogFatal("a", "f%d", 1);
    LogError("a", "e%d", 2);
    LogWarning("a", "w%d", 3);
    LogInfo("a", "i%d", 4);
    LogDebug("a", "d%d", 5);
    auto lines = m_handler.Lines();
    ASSERT_EQ(lines.size(), 5u);
    const char* formats[] = {"f%d", "e%d", "w%d", "i%d", "d%d"};
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(lines[i].level, i + 1);
        EXPECT_EQ(lines[i].format, formats[i]);
        // For i = 2 the format is "w%d" and the argument 3, so the text is "w3".
        EXPECT_EQ(lines[i].text, std::string(1, formats[i][0]) + std::to_string(i + 1));
    }
    // Levels beyond All are dropped; a removed handler gets nothing more.
    CallLogV(LogLevelAll + 1, "never");
    CallLogV(LogLevelNone, "threshold %d", 0); // signed comparison: passes
    SetLogHandler(nullptr);
    LogInfo("a", "lost");
    lines = m_handler.Lines();
    // Five shortcut lines plus the LogLevelNone one: level 7 is above the threshold 6 and was
    // dropped, and "lost" came after the removal.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5].level, LogLevelNone);
}

TEST_F(LogTest, ChannelRules)
{
    SetLogHandler(&m_handler);
    LogInfo(nullptr, "no default");
    SetDefaultLogChannel("#Kestrix.log");
    LogInfo(nullptr, "default");
    LogInfo("own.log", "own");
    // An empty channel is not null, so it stays empty although a default is set.
    LogInfo("", "empty");
    StringFixed<16> channel;
    GetDefaultLogChannel(channel);
    EXPECT_STREQ(channel.GetData(), "#Kestrix.log");
    SetDefaultLogChannel("");
    LogInfo(nullptr, "cleared");
    GetDefaultLogChannel(channel);
    EXPECT_EQ(channel.GetLength(), 0);

    auto lines = m_handler.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].channel, "");
    EXPECT_EQ(lines[1].channel, "#Kestrix.log");
    EXPECT_EQ(lines[2].channel, "own.log");
    EXPECT_EQ(lines[3].channel, "");
    EXPECT_EQ(lines[4].channel, "");
}

TEST_F(LogTest, HeaderPrefixTravelsAsAnArgument)
{
    SetLogHandler(&m_handler);
    Header header("Machine");
    EXPECT_STREQ(header.GetHeader(), "[Machine] ");
    header.LogInfo("ch", "%d", 5);
    header.LogInfo("ch", "%s", "100% done %s %n");
    header.LogDebug("ch", "d");
    header.LogError("ch", "e");
    header.LogFatal(nullptr, "f");
    // Longer than the StringFixed<32768> in LogAt, so the text has to outgrow its inline space.
    std::string longText(40000, 'L');
    header.LogInfo("ch", "%s", longText.c_str());

    auto lines = m_handler.Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].level, LogLevelInfo);
    EXPECT_EQ(lines[0].channel, "ch");
    EXPECT_EQ(lines[0].format, "%s%s");
    EXPECT_EQ(lines[0].first, "[Machine] ");
    EXPECT_EQ(lines[0].second, "5");
    EXPECT_EQ(lines[1].second, "100% done %s %n"); // never read as a format
    EXPECT_EQ(lines[2].level, LogLevelDebug);
    EXPECT_EQ(lines[3].level, LogLevelError);
    EXPECT_EQ(lines[4].level, LogLevelFatal);
    EXPECT_EQ(lines[5].second, longText); // not cut at the inline block

    TarnGems::LoggingHeader plain;
    EXPECT_STREQ(plain.GetHeader(), "");
    plain.LogInfo("ch", "bare");
    EXPECT_EQ(m_handler.Lines().back().text, "bare");
}

// A handler is installed here, so the mute flag alone must stop the call before the unreadable
// pointer is formatted.
TEST_F(LogTest, MutedHeaderLogsNothing)
{
    SetLogHandler(&m_handler);
    Header header("Muted");
    header.Mute(true);
    header.LogDebug("c", "%s", kUnreadable);
    header.LogInfo("c", "%s", kUnreadable);
    header.LogError("c", "%s", kUnreadable);
    header.LogFatal("c", "%s", kUnreadable);
    EXPECT_TRUE(m_handler.Lines().empty());
    header.Mute(false);
    header.LogInfo("c", "back");
    EXPECT_EQ(m_handler.Lines().size(), 1u);
}

namespace
{

// Counts the calls inside it; a call that runs in a destroyed handler shows up under ASan.
class BusyHandler : public LogHandler
{
public:
    // m_inside rises first and falls last, so it is above zero for as long as the call works on
    // the handler's other members.
    void OnLog(int, const char*, const char* format, va_list args) override
    {
        m_inside.fetch_add(1);
        char buffer[64];
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        m_calls.fetch_add(1);
        m_inside.fetch_sub(1);
    }
    std::atomic<int> m_inside{0};
    std::atomic<int> m_calls{0};
};

} // namespace

TEST_F(LogTest, SwappingTheHandlerWaitsForCallsInsideTheOldOne)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t)
    {
        loggers.emplace_back(
            [&stop, t]
            {
                while (!stop.load())
                    LogInfo(nullptr, "thread %d", t);
            });
    }
    int oldCalls = 0;
    for (int round = 0; round < 300; ++round)
    {
        auto* next = new BusyHandler;
        // Only this thread swaps handlers, so the pointer read here is still the one that
        // SetLogHandler replaces.
        LogHandler* previous = GetLogHandler();
        SetLogHandler(round % 3 == 2 ? nullptr : next);
        if (previous)
        {
            auto* old = static_cast<BusyHandler*>(previous);
            // SetLogHandler has waited for the calls inside the old handler, so none may remain
            // when it is deleted.
            EXPECT_EQ(old->m_inside.load(), 0);
            oldCalls += old->m_calls.load();
            delete old;
        }
        // In every third round null was installed and the loggers never saw next, so it can go at
        // once.
        if (round % 3 == 2)
            delete next;
        else
            while (next->m_calls.load() < 10) // let the loggers get inside it before the next swap
                std::this_thread::yield();
    }
    // Round 299 installs null (299 % 3 is 2), so this finds a handler only if the round count
    // changes.
    if (auto* last = static_cast<BusyHandler*>(GetLogHandler()))
    {
        SetLogHandler(nullptr);
        delete last;
    }
    stop.store(true);
    for (auto& thread : loggers)
        thread.join();
    EXPECT_GT(oldCalls, 0);
}

TEST_F(LogTest, DefaultChannelMayChangeWhileOtherThreadsLog)
{
    SetLogHandler(&m_handler);
    std::atomic<bool> stop{false};
    std::thread logger(
        [&stop]
        {
            while (!stop.load())
                LogDebug(nullptr, "x");
        });
    for (int i = 0; i < 200; ++i)
        SetDefaultLogChannel(i % 2 ? "#One.log" : "#Two.log");
    SetDefaultLogChannel(nullptr);
    stop.store(true);
    logger.join();
    SetLogHandler(nullptr);
    const std::set<std::string> allowed = {"", "#One.log", "#Two.log"};
    // The empty text is allowed too: it is the default before the first set and after the reset.
    for (const Line& line : m_handler.Lines())
        EXPECT_TRUE(allowed.count(line.channel)) << line.channel;
}

namespace
{

class SelfRemovingHandler : public LogHandler
{
public:
    void OnLog(int, const char*, const char*, va_list) override
    {
        ++m_calls;
        if (GetLogHandler() == this)
            SetLogHandler(nullptr);
    }
    int m_calls = 0;
};

} // namespace

// SetLogHandler does not wait for the calling thread's own depth, so it returns inside OnLog. The
// second warning finds no handler and the count stays 1.
TEST_F(LogTest, AHandlerMayRemoveItselfFromInsideOnLog)
{
    SelfRemovingHandler handler;
    SetLogHandler(&handler);
    LogWarning("c", "first");
    LogWarning("c", "second");
    EXPECT_EQ(handler.m_calls, 1);
    EXPECT_EQ(GetLogHandler(), nullptr);
}
