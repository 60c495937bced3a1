/*
 * Drives the log file manager against real files in a scratch folder and reads them back from
 * disk, while a fake clock supplies both the timer milliseconds and the calendar date. Time passes
 * in steps given by the test, and timer effects such as flushing, closing, removal and new date
 * texts show up once Tick is called after such a step. Tests that set m_buffered to false can read
 * a line as soon as Write returns; with buffering left on, lines reach the disk through the flush
 * interval, a buffer that is too small, or the manager's destruction.
 */
#include "netlog/logging/LoggingFileManager.h"

#include "netlog/logging/LoggingTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace LoggingTest;
using Logging::LoggingFileManager;
using testing::ElementsAre;

namespace
{

// Whether this process holds a descriptor on the file.
bool IsOpenHere(const std::string& path)
{
    // The descriptor links read below hold resolved absolute paths, so the wanted path has to be
    // resolved too before the two can be compared. realpath needs room for PATH_MAX bytes, 4096 on
    // Linux, and fails for a file that does not exist, which then counts as not open.
    char wanted[4096];
    if (!realpath(path.c_str(), wanted))
        return false;
    DIR* fds = opendir("/proc/self/fd");
    bool open = false;
    // If the folder could not be opened, entry is null at once and the answer stays false. The
    // loop runs to the end of the listing instead of returning at a match, so that closedir is
    // reached.
    while (dirent* entry = fds ? readdir(fds) : nullptr)
    {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminating NUL, so the comparison builds its string from the returned
        // length. The entries "." and ".." are no links; they give -1 and are skipped.
        ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == wanted)
            open = true;
    }
    if (fds)
        closedir(fds);
    return open;
}

// A fresh clock and folder exist for each test. Both are members, so they outlive a manager
// declared in a test body; this matters because the manager keeps a reference to the clock and its
// destructor still writes buffered lines into the folder.
class LoggingFileManagerTest : public testing::Test
{
protected:
    FakeClock clock;
    ScratchDir dir;
};

TEST_F(LoggingFileManagerTest, PatternsResolveTheirTokensAtTheCurrentHour)
{
    LoggingFileManager manager(clock);
    struct Case
    {
        const char* pattern;
        const char* resolved;
    };
    // With the clock at 2024-03-05 17:30, the cases cover tokens in either case, ## as one '#',
    // and $ as the whole date. An unknown token vanishes together with its letter, so "x#qy.log"
    // gives "xy.log", and a '#' at the very end is dropped.
    const Case cases[] = {
        {"logs/#Y/#M-#D/app#H.log", "logs/2024/03-05/app17.log"},
        {"#y#m#d#h", "2024030517"},
        {"a##b$c.log", "a#b2024-03-05c.log"},
        {"x#qy.log", "xy.log"},
        {"end#", "end"},
        {"a\\b/c.log", "a/b/c.log"},
        {"plain.log", "plain.log"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager.ResolvePattern(c.pattern), c.resolved) << c.pattern;

    // The result is limited to 2047 characters.
    EXPECT_EQ(manager.ResolvePattern(std::string(3000, 'a')).size(), 2047u);
}

TEST_F(LoggingFileManagerTest, HourTokensStartANewFileInCreatedFoldersWhenTheHourChanges)
{
    LoggingFileManager manager(clock);
    manager.m_buffered = false;
    // The clock jumps after the manager was built, so a tick has to refresh the date texts before
    // the first write. The extra 300 ms exceed the 200 ms tick spacing yet stay within second
    // 17:59:59.
    clock.SetSeconds(kMarchFifth1730 + 29 * 60 + 59); // 17:59:59
    clock.AdvanceMs(300);
    manager.Tick();
    // The backslash here and the slash in the second write must lead to the same pattern once '\'
    // is read as '/'; otherwise the file count at the end would be 2.
    manager.Write(1, 1, "", (dir.Path() + "\\logs/#Y/#M-#D/app#H.log").c_str(), 4, 10, "before");
    clock.AdvanceMs(1000); // 18:00:00
    manager.Tick();
    manager.Write(1, 2, "", (dir.Path() + "/logs/#Y/#M-#D/app#H.log").c_str(), 4, 20, "after");

    std::vector<std::string> first = ReadLines(dir / "logs/2024/03-05/app17.log");
    std::vector<std::string> second = ReadLines(dir / "logs/2024/03-05/app18.log");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0], "2024-03-05\t17:59:59\t\t1\t1\t4\t10\tbefore");
    EXPECT_EQ(second[0], "2024-03-05\t18:00:00\t\t1\t2\t4\t20\tafter");
    // One pattern, one file object, whatever it resolves to.
    EXPECT_EQ(manager.GetFileCount(), 1u);
}

TEST_F(LoggingFileManagerTest, LinesAreTabSeparatedWithTheirPrefixAndCannotForgeFurtherLines)
{
    LoggingFileManager manager(clock);
    manager.m_buffered = false;
    std::string path = dir / "a.log";
    manager.Write(7, 3, "", path.c_str(), 4, 1234, "T");
    // The start stamp is printed as a signed 32-bit number: 4000000000 - 4294967296 = -294967296.
    // The time needs 64 bits. In the text, the inner CR, the escape byte and 0x7f each become '?',
    // the TAB stays, and the CR at the end disappears without a '?'.
    manager.Write(4000000000u, -1, "app", path.c_str(), 1, 9000000000LL, "a\rb\x1b[31m\tc\x7f\r");
    manager.Write(7, 4, "", path.c_str(), 2, 1, "");

    // A later tick brings the new time into the prefix.
    clock.AdvanceMs(1000);
    manager.Tick();
    manager.Write(7, 5, "", path.c_str(), 3, 2, "U");

    EXPECT_EQ(ReadAll(path), "2024-03-05\t17:30:00\t\t7\t3\t4\t1234\tT\r\n"
                             "2024-03-05\t17:30:00\tapp\t-294967296\t-1\t1\t9000000000\ta?b?[31m\tc?\r\n"
                             "2024-03-05\t17:30:00\t\t7\t4\t2\t1\t\r\n"
                             "2024-03-05\t17:30:01\t\t7\t5\t3\t2\tU\r\n");
}

TEST_F(LoggingFileManagerTest, EveryControlByteButTabBecomesAQuestionMarkWhereverItStands)
{
    LoggingFileManager manager(clock);
    manager.m_buffered = false;
    std::string path = dir / "bytes.log";
    // Every byte value, behind 0 to 7 leading letters, so that each one is met at every place of a word.
    std::string all;
    for (int value = 0; value < 256; ++value)
        all.push_back(static_cast<char>(value));
    std::string expected;
    for (int lead = 0; lead < 8; ++lead)
    {
        std::string text = std::string(static_cast<size_t>(lead), 'x') + all;
        // The string_view overload is required because the text contains a zero byte, at which a
        // plain C string would end. The text ends in 0xff, not CR, so the rule that drops a final
        // CR does not apply and the expected line keeps its full length.
        manager.Write(1, lead, "", path.c_str(), 4, 0, std::string_view(text));
        std::string line = "2024-03-05\t17:30:00\t\t1\t" + std::to_string(lead) + "\t4\t0\t";
        for (unsigned char unit : text)
            line.push_back((unit < 0x20 && unit != '\t') || unit == 0x7f ? '?' : static_cast<char>(unit));
        expected += line + "\r\n";
    }
    EXPECT_EQ(ReadAll(path), expected);
}

TEST_F(LoggingFileManagerTest, ByteOrderMarkStartsOnlyAnEmptyFile)
{
    std::string path = dir / "bom.log";
    // Each run's manager is destroyed at the end of the loop body, which writes its buffered line.
    // The second run therefore meets a file that already has content: it must append its line and
    // add no second mark.
    for (int run = 0; run < 2; ++run)
    {
        LoggingFileManager manager(clock);
        manager.m_writeByteOrderMark = true;
        manager.Write(1, run, "", path.c_str(), 4, 0, "x");
    }
    std::string text = ReadAll(path);
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(text.find("\xEF\xBB\xBF", 3), std::string::npos);
    EXPECT_EQ(ReadLines(path).size(), 2u);
}

TEST_F(LoggingFileManagerTest, BufferedLinesWaitForTheFlushIntervalOrTheirDestruction)
{
    std::string path = dir / "b.log";
    {
        LoggingFileManager manager(clock);
        manager.m_flushIntervalSeconds = 60;
        manager.Write(1, 1, "", path.c_str(), 4, 0, "one");
        manager.Write(1, 2, "", path.c_str(), 4, 0, "two");
        clock.AdvanceMs(59900);
        manager.Tick();
        EXPECT_FALSE(Exists(path)) << "written before the interval passed";

        // 59900 + 201 = 60101 ms passes the 60 second interval, and 201 ms is just more than the
        // 200 ms that must lie between two ticks.
        clock.AdvanceMs(201);
        manager.Tick();
        EXPECT_EQ(ReadLines(path).size(), 2u);
        // A buffered write closes the file again at once.
        EXPECT_FALSE(IsOpenHere(path));

        manager.Write(1, 3, "", path.c_str(), 4, 0, "three");
        EXPECT_EQ(ReadLines(path).size(), 2u);
    }
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], testing::EndsWith("\tthree"));
}

TEST_F(LoggingFileManagerTest, ALineLargerThanTheLargestBufferIsWrittenDirectlyAfterTheBuffer)
{
    std::string path = dir / "big.log";
    LoggingFileManager manager(clock);
    // One doubling takes the initial 4096 bytes to this limit. The 10000 byte line fits neither
    // size, so it forces out "small" first, which keeps the order, and then bypasses the buffer.
    // The last line, 6000 bytes plus prefix, would not fit 4096 but fits 8192, so the fact that it
    // waits proves the growth.
    manager.m_maxBufferBytes = 8192;
    manager.Write(1, 1, "", path.c_str(), 4, 0, "small");
    std::string big(10000, 'x');
    manager.Write(1, 2, "", path.c_str(), 4, 0, big.c_str());

    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::EndsWith("\tsmall"));
    EXPECT_THAT(lines[1], testing::EndsWith("\t" + big));

    // The buffer grew on the way: lines that fit it wait again.
    manager.Write(1, 3, "", path.c_str(), 4, 0, std::string(6000, 'y').c_str());
    EXPECT_EQ(ReadLines(path).size(), 2u);
}

TEST_F(LoggingFileManagerTest, WriteThroughLinesOfABatchGoOutTogetherWhenTheBatchEnds)
{
    LoggingFileManager manager(clock);
    manager.m_buffered = false;
    manager.m_maxBufferBytes = 8192;
    std::string a = dir / "a.log";
    std::string b = dir / "b.log";
    manager.BeginBatch();
    manager.Write(1, 1, "", a.c_str(), 4, 0, "one");
    manager.Write(1, 2, "", b.c_str(), 4, 0, "two");
    manager.BeginBatch();
    manager.Write(1, 3, "", a.c_str(), 4, 0, "three");
    // This ends the inner batch only; the depth is still one, so nothing may reach the disk yet.
    manager.EndBatch();
    EXPECT_FALSE(Exists(a)) << "written before the outermost batch ended";
    EXPECT_FALSE(Exists(b));
    manager.EndBatch();
    EXPECT_EQ(ReadLines(a).size(), 2u);
    EXPECT_EQ(ReadLines(b).size(), 1u);

    // A line that the buffer cannot take goes out at once, after the lines held before it.
    manager.BeginBatch();
    manager.Write(1, 4, "", a.c_str(), 4, 0, "four");
    std::string big(10000, 'x');
    manager.Write(1, 5, "", a.c_str(), 4, 0, big.c_str());
    std::vector<std::string> lines = ReadLines(a);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[1], testing::EndsWith("\tthree"));
    EXPECT_THAT(lines[2], testing::EndsWith("\tfour"));
    EXPECT_THAT(lines[3], testing::EndsWith("\t" + big));
    // Both lines are already on disk, so ending the batch must not write them a second time.
    manager.EndBatch();
    EXPECT_EQ(ReadLines(a).size(), 4u);
}

TEST_F(LoggingFileManagerTest, WriteThroughFilesCloseAtTheNextTickAndIdleFilesAreRemoved)
{
    std::string path = dir / "w.log";
    LoggingFileManager manager(clock);
    manager.m_buffered = false;
    manager.Write(1, 1, "", path.c_str(), 4, 0, "one");
    EXPECT_EQ(ReadLines(path).size(), 1u);
    EXPECT_TRUE(IsOpenHere(path));

    clock.AdvanceMs(200);
    manager.Tick(); // first tick since construction runs at once
    clock.AdvanceMs(200);
    manager.Tick(); // 200 ms or less since the last one: nothing
    EXPECT_FALSE(IsOpenHere(path));
    EXPECT_EQ(manager.GetFileCount(), 1u);

    // Removal needs 300000 ms without a line. The count drops to 0, but only the manager's object
    // goes; the file on disk keeps its line.
    clock.AdvanceMs(300000);
    manager.Tick();
    EXPECT_EQ(manager.GetFileCount(), 0u);
    EXPECT_EQ(ReadLines(path).size(), 1u);
}

TEST_F(LoggingFileManagerTest, KeepOpenTimeClosesTheFileAfterItsSeconds)
{
    std::string path = dir / "k.log";
    LoggingFileManager manager(clock);
    manager.m_buffered = false;
    // The limit is 5000 ms from opening: at 4000 ms the tick leaves the descriptor open, at 5001
    // ms it closes it.
    manager.m_keepOpenSeconds = 5;
    manager.Write(1, 1, "", path.c_str(), 4, 0, "one");
    clock.AdvanceMs(4000);
    manager.Tick();
    EXPECT_TRUE(IsOpenHere(path));
    clock.AdvanceMs(1001);
    manager.Tick();
    EXPECT_FALSE(IsOpenHere(path));
}

TEST_F(LoggingFileManagerTest, AFileThatCannotOpenHoldsItsLinesThenTriesAnAlternateName)
{
    RecordingHandler log;
    // The path names a folder, so it cannot be opened as a file; its alternate name can.
    std::string path = dir / "taken.log";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    LoggingFileManager manager(clock);
    manager.m_buffered = false;
    manager.m_alternateNameSeconds = 10;
    manager.Write(1, 1, "", path.c_str(), 4, 0, "held one");
    manager.Write(1, 2, "", path.c_str(), 4, 0, "held two");
    // The pointer stays usable for the rest of the test because the manager owns the file and
    // removes idle ones only in Tick, which is not called here.
    const Logging::LoggingFile* file = manager.FindFile(path);
    ASSERT_NE(file, nullptr);
    EXPECT_GT(file->GetPendingBytes(), 0u);

    clock.AdvanceMs(10001);
    manager.Write(1, 3, "", path.c_str(), 4, 0, "third");
    // The alternate name is the path with the wall-clock seconds appended. The clock has not moved
    // since the write, so the same seconds can be read here.
    std::string alternate = path + std::to_string(clock.WallSeconds());
    EXPECT_EQ(log.Count("Write failure, trying alternate name: " + alternate), 1);
    std::vector<std::string> lines = ReadLines(alternate);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::EndsWith("\theld one"));
    EXPECT_THAT(lines[1], testing::EndsWith("\theld two"));
    EXPECT_THAT(lines[2], testing::EndsWith("\tthird"));
    EXPECT_EQ(file->GetPendingBytes(), 0u);
}

TEST_F(LoggingFileManagerTest, HeldLinesAreWrittenFirstOnceTheFileOpensAgain)
{
    // A plain file where the folder should be: the folder cannot be created until it is gone.
    std::string blocker = dir / "blocker";
    ASSERT_TRUE(TarnUtil::WriteTextFile(blocker.c_str(), "", false));
    std::string path = blocker + "/x.log";
    LoggingFileManager manager(clock);
    manager.m_buffered = false;
    manager.Write(1, 1, "", path.c_str(), 4, 0, "early");
    ASSERT_TRUE(TarnUtil::DeleteFile(blocker.c_str()));
    ASSERT_TRUE(TarnUtil::CreateDirectory(blocker.c_str(), false));
    // No time passes between the two writes, so this one must retry the open at once. The held
    // line goes out ahead of the new one, which keeps the file in writing order.
    manager.Write(1, 2, "", path.c_str(), 4, 0, "late");
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::EndsWith("\tearly"));
    EXPECT_THAT(lines[1], testing::EndsWith("\tlate"));
}

TEST_F(LoggingFileManagerTest, AfterTheGiveUpTimeHeldLinesAreDroppedAndEveryFailingWriteSaysSo)
{
    RecordingHandler log;
    std::string blocker = dir / "blocker";
    ASSERT_TRUE(TarnUtil::WriteTextFile(blocker.c_str(), "", false));
    std::string path = blocker + "/x.log";
    LoggingFileManager manager(clock);
    manager.m_buffered = false;
    manager.m_alternateNameSeconds = 10;
    manager.m_giveUpSeconds = 20;
    // Each line below takes 74 bytes: 29 of prefix, 43 of text and 2 for CR LF. Two make 148 and
    // fit; a third would make 222, so later ones are dropped.
    manager.m_maxPendingBytes = 200;
    for (int i = 0; i < 10; ++i)
        manager.Write(1, i, "", path.c_str(), 4, 0, "a line of about fifty bytes with its prefix");
    const Logging::LoggingFile* file = manager.FindFile(path);
    ASSERT_NE(file, nullptr);
    // Held lines are bounded.
    EXPECT_GT(file->GetPendingBytes(), 0u);
    EXPECT_LE(file->GetPendingBytes(), 200u);

    // 15 seconds lie past the alternate time of 10 but before the give-up time of 20. The
    // alternate name sits in the same blocked folder and fails as well, so the lines stay held.
    clock.AdvanceMs(15000);
    manager.Write(1, 11, "", path.c_str(), 4, 0, "after the alternate time");
    EXPECT_EQ(log.Count("Write failure, trying alternate name: " + path), 1);
    EXPECT_GT(file->GetPendingBytes(), 0u);

    // 15000 + 6000 = 21000 ms passes the 20 second limit, so the next failing write drops the held
    // lines along with its own.
    clock.AdvanceMs(6000);
    const std::string givingUp =
        "2 Write failure, giving up trying to write to file (and alternate-files), logs lost: " + path;
    manager.Write(1, 12, "", path.c_str(), 4, 0, "lost");
    EXPECT_EQ(log.Count(givingUp), 1);
    EXPECT_EQ(file->GetPendingBytes(), 0u);
    // Giving up is no final state: a further write fails again, is reported again and leaves
    // nothing held.
    manager.Write(1, 13, "", path.c_str(), 4, 0, "lost too");
    EXPECT_EQ(log.Count(givingUp), 2);
    EXPECT_EQ(file->GetPendingBytes(), 0u);
}

} // namespace
