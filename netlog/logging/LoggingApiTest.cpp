/*
 * Runs LoggingApi against a fake clock and a scratch folder and reads back what it leaves there:
 * log files, queue entries, packets and console text. The cases build a service, push lines
 * through the Log helper and compare the files field by field. For the logging server, a fake
 * connection records packets while the test plays the server by calling the service's handler
 * methods. The last cases log from several threads, one of them through the process-wide log
 * handler.
 */
#include "netlog/logging/LoggingApi.h"

#include "foundation/String.h"
#include "foundation/System.h"
#include "netlog/logging/LoggingTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <dirent.h>
#include <unistd.h>

using namespace LoggingTest;
using Logging::LoggingApi;
using Logging::LoggingConnection;
using testing::ElementsAre;
using testing::EndsWith;
using testing::UnorderedElementsAre;

namespace
{

// The attribute sits on a separate declaration because GCC does not accept it after the parameter
// list of a definition. The format is argument 4 and the values start at 5, so the compiler can
// check each call's arguments against its format text.
void Log(LoggingApi& api, int level, const char* channel, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// LoggingApi::Log takes a va_list; this wrapper lets the tests make plain printf-style calls.
void Log(LoggingApi& api, int level, const char* channel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    api.Log(level, channel, format, args);
    va_end(args);
}

// The text field of each line of a log file.
std::vector<std::string> Texts(const std::string& path)
{
    std::vector<std::string> texts;
    for (const std::string& line : ReadLines(path))
    {
        // Skips seven TABs, which end the date, time, application name, start stamp, id, level and
        // line time. What follows is the text, and TABs inside it are kept: the failure file's
        // "chan.log\tlost line" comes back whole.
        size_t at = 0;
        for (int field = 0; field < 7 && at != std::string::npos; ++field)
            at = line.find('\t', at) + 1;
        texts.push_back(line.substr(at));
    }
    return texts;
}

// Subfolders are listed along with files. readdir promises no order, so the names are sorted to
// let tests compare them with ElementsAre. A folder that cannot be opened gives an empty list.
std::vector<std::string> FileNames(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (dirent* entry = readdir(dir))
        {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class LoggingApiTest : public testing::Test
{
protected:
    // The service as the launcher configures it: files only.
    std::unique_ptr<LoggingApi> MakeFileService(int fileLevel = 5)
    {
        auto api = std::make_unique<LoggingApi>(0x10000, true, false, clock);
        // The queue threshold starts at 6, which lets levels 1 to 5 through. Without this call
        // each line would also be queued and then written to a failure file when the service is
        // destroyed.
        api->SetQueueLevel(0);
        api->SetConsoleLevel(0);
        api->SetFileLevel(fileLevel);
        api->SetLogDirectory(dir.Path().c_str());
        return api;
    }

    // A service keeps a reference to this clock. The tests hold their services in local variables,
    // so these are gone before the fixture's clock and folder are destroyed.
    FakeClock clock;
    ScratchDir dir;
};

TEST_F(LoggingApiTest, EachLineOfAMessageBecomesOneEntryWithItsOwnId)
{
    // The queue threshold is left at its default, so the same message reaches both the queue and
    // the file. The empty piece between the two line feeds makes no entry and uses up no id.
    LoggingApi api(16, true, false, clock);
    // The two entries are still queued when the service is destroyed, and its destructor writes
    // them out. This keeps that output inside the scratch folder.
    api.m_failureDirectory = dir / "fail";
    api.SetFileLevel(5);
    api.SetLogDirectory(dir.Path().c_str());
    Log(api, 4, "c.log", "%s", "a\n\nb\r\n");

    std::vector<LoggingApi::QueueEntry> queue = api.GetQueue();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].line, "a");
    EXPECT_EQ(queue[1].line, "b\r"); // a CR before the LF stays with the queued line
    EXPECT_EQ(queue[1].id, queue[0].id + 1);
    EXPECT_EQ(queue[0].file, "c.log");

    std::vector<std::string> lines = ReadLines(dir / "c.log");
    ASSERT_EQ(lines.size(), 2u);
    // The suffix covers start stamp, id, level, time and text; date, time of day and application
    // name are left unchecked. Ids start at 1.
    EXPECT_THAT(lines[0], EndsWith("\t" + std::to_string(api.GetStartStamp()) + "\t1\t4\t" +
                                   std::to_string(clock.MonotonicMilliseconds()) + "\ta"));
    EXPECT_THAT(lines[1], EndsWith("\t2\t4\t" + std::to_string(clock.MonotonicMilliseconds()) + "\tb"));
}

TEST_F(LoggingApiTest, ThresholdsPassOnlyTheirLevelsAndMoreSevere)
{
    // With a threshold of 2, the levels -1 to 7 leave just 1 and 2: a lower number is more severe,
    // but 0 and below are not levels.
    auto api = MakeFileService(2);
    for (int level = -1; level <= 7; ++level)
        Log(*api, level, "levels.log", "level %d", level);
    EXPECT_THAT(Texts(dir / "levels.log"), ElementsAre("level 1", "level 2"));

    // Level 0 switches the files off; levels outside 1 to 5 never pass, even with everything on.
    api->SetFileLevel(0);
    Log(*api, 1, "off.log", "x");
    api->SetFileLevel(6);
    Log(*api, 6, "off.log", "x");
    Log(*api, 0, "off.log", "x");
    // The file is created by the first line written to it, so its absence shows that none of the
    // three lines got through.
    EXPECT_FALSE(Exists(dir / "off.log"));
}

TEST_F(LoggingApiTest, LinesWithoutChannelGoToTheDefaultFileOrOnlyToTheConsole)
{
    auto api = MakeFileService();
    api->SetConsoleLevel(5);
    testing::internal::CaptureStdout();
    // With neither a channel nor a default file there is no file to write to, and the console
    // shows an empty name before the colon. After the default file is set, a null channel takes
    // its name in both places.
    Log(*api, 4, "", "nowhere");
    api->SetDefaultLogFile("Default.log");
    Log(*api, 4, nullptr, "somewhere");
    std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(console, ": nowhere\nDefault.log: somewhere\n");
    EXPECT_THAT(FileNames(dir.Path()), ElementsAre("Default.log"));
    EXPECT_THAT(Texts(dir / "Default.log"), ElementsAre("somewhere"));
}

TEST_F(LoggingApiTest, ChannelsThatWouldLeaveTheLogFolderFallBackToTheDefaultFile)
{
    std::string logs = dir / "logs";
    auto api = MakeFileService();
    // The log folder moves one level down, so that "../escape.log" would land in the scratch
    // folder, where the first FileNames check would see it.
    api->SetLogDirectory(logs.c_str());
    api->SetDefaultLogFile("Default.log");
    const char* channels[] = {"../escape.log", "sub/x.log",     "sub\\x.log",   "/abs.log",
                              "a..b.log",      "new\nline.log", "tab\tname.log"};
    for (const char* channel : channels)
        Log(*api, 4, channel, "from %s", channel);

    EXPECT_THAT(FileNames(dir.Path()), ElementsAre("logs"));
    EXPECT_THAT(FileNames(logs), ElementsAre("Default.log"));
    // The channel name is part of the message, so "from new\nline.log" is split into two lines: 7
    // channels give 8 lines.
    EXPECT_EQ(Texts(logs + "/Default.log").size(), std::size(channels) + 1); // one channel held a line feed
}

TEST_F(LoggingApiTest, MachineNameIsSubstitutedInChannelNames)
{
    TarnUtil::StringFixed<256> machine;
    ASSERT_TRUE(TarnUtil::GetComputerName(machine));
    auto api = MakeFileService();
    Log(*api, 4, "host-%machine%.log", "x");
    // Lines without a channel go to the default log file, whose name is substituted the same way.
    api->SetDefaultLogFile("default-%machine%-%machine%.log");
    Log(*api, 4, nullptr, "y");
    const std::string name = machine.c_str();
    EXPECT_THAT(FileNames(dir.Path()),
                UnorderedElementsAre("host-" + name + ".log", "default-" + name + "-" + name + ".log"));
}

TEST_F(LoggingApiTest, AFullQueueDropsItsOldestEntries)
{
    LoggingApi api(2, true, false, clock);
    api.m_failureDirectory = dir / "fail";
    for (const char* line : {"one", "two", "three"})
        Log(api, 4, "q.log", "%s", line);
    std::vector<LoggingApi::QueueEntry> queue = api.GetQueue();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].line, "two");
    EXPECT_EQ(queue[1].line, "three");
    // An entry's size is its channel and text plus 19 fixed bytes: 1 for the packet type, 4 for
    // the level, 8 for the time, 2 string terminators and 4 for the id. "q.log" with "two" gives
    // 27 and with "three" 29, so 56 bytes stay queued once "one" has been dropped and its bytes
    // subtracted.
    EXPECT_EQ(queue[0].size, 5 + 3 + 19);
    EXPECT_EQ(api.GetQueuedBytes(), (5 + 3 + 19) + (5 + 5 + 19));
}

TEST_F(LoggingApiTest, EntriesStillQueuedAtDestructionGoToTheFailureFolder)
{
    std::string failures = dir / "fail";
    {
        LoggingApi api(16, true, false, clock);
        // The failure folder goes through the same pattern expansion as log paths, so "#Y" becomes
        // the fake clock's year, 2024.
        api.m_failureDirectory = failures + "/#Y";
        Log(api, 2, "one.log", "first");
        Log(api, 3, "two.log", "second");
        Log(api, 4, "one.log", "third");
    }
    // The end of the block destroyed the service, which sorted its queue into one file per
    // channel. Lines of one channel keep their order even though another channel's line came
    // between them.
    EXPECT_THAT(Texts(failures + "/2024/one.log"), ElementsAre("first", "third"));
    std::vector<std::string> two = ReadLines(failures + "/2024/two.log");
    ASSERT_EQ(two.size(), 1u);
    EXPECT_THAT(two[0], EndsWith("\t2\t3\t" + std::to_string(clock.MonotonicMilliseconds()) + "\tsecond"));
}

TEST_F(LoggingApiTest, WithoutAFailureFolderEntriesGoToTheDatedFailureFileInTheWorkingFolder)
{
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // The dated failure file has a relative name, so the test moves the process into the scratch
    // folder first and goes back once the file has been read.
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    {
        LoggingApi api(16, true, false, clock);
        Log(api, 4, "chan.log", "lost line");
    }
    std::vector<std::string> texts = Texts(dir / "LoggingFailure2024-03-05.log");
    ASSERT_EQ(chdir(previous), 0);
    // All channels share this one file, so the channel name and a TAB are put before the line.
    EXPECT_THAT(texts, ElementsAre("chan.log\tlost line"));
}

TEST_F(LoggingApiTest, LongMessagesAreCut)
{
    auto api = MakeFileService();
    std::string huge(LoggingApi::kMaxMessageBytes + 100, 'z');
    // The limit falls between the two bytes of the character: 0xC3 is the last byte that fits and
    // 0xA9 the first that does not. The cut has to drop the lone 0xC3 too, which leaves one byte
    // less than the limit.
    huge[LoggingApi::kMaxMessageBytes - 1] = '\xC3'; // the first byte of a two-byte character at the cut
    huge[LoggingApi::kMaxMessageBytes] = '\xA9';
    Log(*api, 4, "long.log", "%s", huge.c_str());
    std::vector<std::string> texts = Texts(dir / "long.log");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], std::string(LoggingApi::kMaxMessageBytes - 1, 'z'));
}

// A connection the test drives: it records what is sent and reports what the test queues.
class FakeConnection : public LoggingConnection
{
public:
    void SetHandler(Logging::LoggingConnectionHandler* handler) override { m_handler = handler; }
    void GiveTime(int) override
    {
        if (onGiveTime)
            onGiveTime();
    }
    State GetState() const override { return state; }
    bool Send(const unsigned char* data, int length, bool reliable) override
    {
        sent.emplace_back(data, data + length);
        // Log entries and the login must both go out on the reliable channel, because entries
        // leave the queue by the count of unacknowledged reliable bytes.
        EXPECT_TRUE(reliable);
        return true;
    }
    // The test sets this number to play a server that has acknowledged everything sent except that
    // many bytes.
    int64_t GetUnacknowledgedReliableBytes() const override { return unacknowledged; }
    void Disconnect() override { disconnected = true; }

    Logging::LoggingConnectionHandler* Handler() { return m_handler; }

    State state = State::None;
    std::vector<std::vector<unsigned char>> sent;
    int64_t unacknowledged = 0;
    bool disconnected = false;
    std::function<void()> onGiveTime;

private:
    Logging::LoggingConnectionHandler* m_handler = nullptr;
};

TEST_F(LoggingApiTest, PacketsHaveTheirByteLayout)
{
    LoggingApi::QueueEntry entry;
    entry.level = 3;
    entry.time = 0x0102030405060708LL;
    entry.file = "f";
    entry.line = "ab";
    entry.id = 0x11223344;
    // Type 2, the level in 4 bytes, the time in 8, the file and the line each ended by a zero
    // byte, then the id in 4. With "f" and "ab" that makes 22 bytes.
    EXPECT_THAT(LoggingApi::BuildEntryPacket(entry), ElementsAre(2, 0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 'f',
                                                                 0, 'a', 'b', 0, 0x11, 0x22, 0x33, 0x44));
    // Type 1, three zero-terminated strings and the 4-byte start stamp; the empty second string is
    // just its terminator.
    EXPECT_THAT(LoggingApi::BuildLoginPacket("a", "", "bc", 0x65E7A1B8u),
                ElementsAre(1, 'a', 0, 0, 'b', 'c', 0, 0x65, 0xE7, 0xA1, 0xB8));
    // The login packet stays within 1024 bytes.
    EXPECT_EQ(LoggingApi::BuildLoginPacket(std::string(2000, 'x'), "y", "z", 0).size(), 1024u);
}

TEST_F(LoggingApiTest, LoginReplyDecidesWhetherQueuedEntriesAreSentAndDeliveredOnesLeave)
{
    LoggingApi api(16, true, false, clock);
    api.m_failureDirectory = dir / "fail";
    auto owned = std::make_unique<FakeConnection>();
    // SetConnection takes ownership, so the test keeps this reference to go on steering the fake.
    // It stays valid as long as the service holds the connection.
    FakeConnection& connection = *owned;
    api.SetConnection(std::move(owned));
    EXPECT_EQ(api.GetStatus(), 0);
    connection.state = LoggingConnection::State::Negotiating;
    EXPECT_EQ(api.GetStatus(), 2);

    // Logged while the connection is still negotiating, so the entry only waits in the queue.
    // After OnConnected the login packet is the only one sent.
    Log(api, 4, "c", "queued");
    connection.state = LoggingConnection::State::Connected;
    connection.Handler()->OnConnected();
    ASSERT_EQ(connection.sent.size(), 1u);
    EXPECT_EQ(connection.sent[0][0], 1); // login

    // A login reply is type 1 followed by a result byte. Zero leaves the service connected but not
    // logged in, status 3, and the queued entry stays unsent.
    const unsigned char refused[2] = {1, 0};
    connection.Handler()->OnApplicationPacket(refused, 2);
    EXPECT_EQ(api.GetStatus(), 3);
    EXPECT_EQ(connection.sent.size(), 1u);

    const unsigned char accepted[2] = {1, 1};
    connection.Handler()->OnApplicationPacket(accepted, 2);
    EXPECT_EQ(api.GetStatus(), 1);
    ASSERT_EQ(connection.sent.size(), 2u);
    EXPECT_EQ(connection.sent[1].size(), 1u + 19 + 6);

    // New lines go out at once; acknowledged bytes leave the queue, oldest first.
    Log(api, 4, "c", "next");
    ASSERT_EQ(connection.sent.size(), 3u);
    // The two entries take 26 and 24 bytes. With 24 of the 50 unacknowledged, 26 have arrived,
    // which is exactly the older entry, so GiveTime drops it and keeps "next".
    connection.unacknowledged = 1 + 4 + 19;
    api.GiveTime(0);
    ASSERT_EQ(api.GetQueuedEntryCount(), 1u);
    EXPECT_EQ(api.GetQueue()[0].line, "next");

    // FlushAndWait pumps while something is unacknowledged, within its time.
    connection.onGiveTime = [&] { clock.AdvanceMs(100); };
    api.FlushAndWait(300);
    EXPECT_EQ(api.GetQueuedEntryCount(), 1u);
    EXPECT_GE(clock.MonotonicMilliseconds() - (int64_t(1) << 32), 300);
    connection.unacknowledged = 0;
    api.FlushAndWait(300);
    EXPECT_EQ(api.GetQueuedEntryCount(), 0u);

    connection.Handler()->OnDisconnected();
    connection.state = LoggingConnection::State::None;
    EXPECT_EQ(api.GetStatus(), 0);
}

TEST_F(LoggingApiTest, WorkOnItsOwnFilesThatLogsIsNotWrittenIntoThem)
{
    // The service is the process's handler and its folder cannot be created: the file layer's own
    // warnings come back into the service while it works on its files, and are dropped there.
    std::string blocker = dir / "blocker";
    // A plain file takes the place of the parent folder, so "blocker/logs" cannot be created until
    // it is deleted.
    ASSERT_TRUE(TarnUtil::WriteTextFile(blocker.c_str(), "", false));
    {
        auto api = MakeFileService();
        api->SetLogDirectory((blocker + "/logs").c_str());
        // The file layer logs its warnings without a channel, so one that got through would create
        // Default.log and break the check that held.log is the only file.
        api->SetDefaultLogFile("Default.log");
        TarnUtil::SetLogHandler(api.get());
        TarnUtil::LogInfo("held.log", "a line");
        // More than the one-second flush interval, so the file timers run and try the folder
        // again.
        clock.AdvanceMs(1500);
        api->GiveTime(0);
        // Once the folder exists the held line is written before the new one.
        ASSERT_TRUE(TarnUtil::DeleteFile(blocker.c_str()));
        ASSERT_TRUE(TarnUtil::CreateDirectory((blocker + "/logs").c_str(), true));
        TarnUtil::LogInfo("held.log", "later");
    }
    EXPECT_EQ(TarnUtil::GetLogHandler(), nullptr);
    EXPECT_THAT(FileNames(blocker + "/logs"), ElementsAre("held.log"));
    EXPECT_THAT(Texts(blocker + "/logs/held.log"), ElementsAre("a line", "later"));
}

TEST_F(LoggingApiTest, ManyThreadsLogAtOnceWithoutLosingOrMixingLines)
{
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    {
        auto api = MakeFileService();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&api, t]
                {
                    std::string channel = "thread" + std::to_string(t % 2) + ".log";
                    for (int i = 0; i < kLines; ++i)
                        Log(*api, 4, channel.c_str(), "t%d line %d\nsecond half", t, i);
                });
        }
        // Pumping while the others log makes the timers and the time text change in between, 250
        // ms of fake time per round.
        for (int i = 0; i < 50; ++i)
        {
            clock.AdvanceMs(250);
            api->GiveTime(500);
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    std::set<int> ids;
    size_t total = 0;
    for (const char* name : {"thread0.log", "thread1.log"})
    {
        int last = 0;
        std::vector<std::string> lines = ReadLines(dir / name);
        // The block above destroyed the service after the threads were joined, so the files are
        // complete here. Each message holds two lines, so 6 threads with 300 messages give 3600.
        total += lines.size();
        for (const std::string& line : lines)
        {
            std::vector<std::string> fields;
            size_t start = 0;
            for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start))
            {
                fields.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            fields.push_back(line.substr(start));
            ASSERT_EQ(fields.size(), 8u) << line;
            int id = std::stoi(fields[4]);
            // Lines reach each file in the order of their ids.
            EXPECT_GT(id, last) << line;
            last = id;
            ids.insert(id);
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines * 2));
    // The set keeps an id once, so equal counts show that no id was given to two lines.
    EXPECT_EQ(ids.size(), total);
}

TEST_F(LoggingApiTest, EachLineIsInItsFileWhenItsCallReturnsWhileOtherThreadsLog)
{
    // Threads that find another one writing leave their lines to it; none may return before its line is
    // in the file.
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    auto api = MakeFileService();
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kLines; ++i)
                {
                    Log(*api, 4, "shared.log", "thread %d line %d", t, i);
                    std::string text =
                        "\tthread " + std::to_string(t) + " line " + std::to_string(i) + "\r\n";
                    if (ReadAll(dir / "shared.log").find(text) == std::string::npos)
                        missing.fetch_add(1);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(ReadLines(dir / "shared.log").size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LoggingApiTest, DestroyingTheInstalledServiceWhileThreadsLogThroughTheHookEndsCleanly)
{
    auto api = MakeFileService();
    TarnUtil::SetLogHandler(api.get());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&stop]
            {
                while (!stop.load())
                    TarnUtil::LogInfo("hook.log", "busy");
            });
    }
    // Waits until lines have reached the file, so that the destructor runs while the threads are
    // busy in the hook.
    while (Texts(dir / "hook.log").size() < 50)
        std::this_thread::yield();
    api.reset();
    EXPECT_EQ(TarnUtil::GetLogHandler(), nullptr);
    // Counted while the threads still log. A line written after the destructor returned would make
    // the final count differ.
    size_t written = Texts(dir / "hook.log").size();
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    // Nothing is written once the service has gone.
    EXPECT_EQ(Texts(dir / "hook.log").size(), written);
}

} // namespace
