/*
 * Runs the file functions against a real temporary folder and checks results, log lines and the
 * bytes left on disk. The program's own read and write stand in front of the C library's. Before
 * passing a call on, they ask IsFaultFile whether the descriptor belongs to the current fault
 * target, and then shorten, record or fail the call. The functions in TestFileFaults set that
 * target through shared globals, each starting from Clear so that one fault is in force at a time.
 * The fixture gives each test a fresh folder and clears the fault before deleting it.
 */
#include "foundation/File.h"

#include "foundation/Log.h"
#include "foundation/TestFileFaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// ---- Fault injection: this program's read and write pass through here ----

namespace
{

// Inode and device together name the target file. An inode of 0 means that no single file is
// targeted.
std::atomic<ino_t> g_faultInode{0};
std::atomic<dev_t> g_faultDevice{0};
// The most bytes one call may transfer; 0 sets no limit.
std::atomic<int> g_chunk{0};
std::atomic<bool> g_failReads{false};
std::mutex g_sizesMutex;
// Borrowed from the test that asked for the sizes, and null when nothing is recorded. Access goes
// through g_sizesMutex.
std::vector<int>* g_writeSizes = nullptr;

std::atomic<bool> g_failWrites{false};
// The folder of a folder-wide fault (canonical, ending in '/'); set while no file call runs.
char g_faultFolder[4096];
// While this is set, the folder decides alone and the inode is not looked at.
std::atomic<bool> g_folderFault{false};

// Decides from the descriptor alone, since read and write get no path. A folder fault compares the
// path the descriptor leads to, so it also catches files created after the fault was set, under
// whatever name.
bool IsFaultFile(int fd)
{
    if (g_folderFault.load())
    {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        // readlink adds no terminator, so the length has to be checked before the comparison. With
        // the folder "/tmp/k/" (7 characters), "/tmp/k/f" matches, "/tmp/kx/f" differs at the
        // slash, and "/tmp/k", the folder itself, is too short.
        ssize_t length = readlink(link, target, sizeof(target) - 1);
        size_t prefix = std::strlen(g_faultFolder);
        return length > 0 && static_cast<size_t>(length) > prefix &&
               std::strncmp(target, g_faultFolder, prefix) == 0;
    }
    ino_t inode = g_faultInode.load();
    if (inode == 0)
    {
        return false;
    }
    struct stat status;
    // Inode numbers are unique only within one device, so both must agree.
    return fstat(fd, &status) == 0 && status.st_ino == inode && status.st_dev == g_faultDevice.load();
}

using ReadCall = ssize_t (*)(int, void*, size_t);
using WriteCall = ssize_t (*)(int, const void*, size_t);

} // namespace

// The next definitions along the library chain (the sanitizer's, then the C library's) do the work.
extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    // Looked up once, on the first call. RTLD_NEXT skips this definition; an ordinary lookup could
    // find this function again and recurse without end.
    static ReadCall next = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
    if (IsFaultFile(fd))
    {
        if (g_failReads.load())
        {
            errno = EIO;
            return -1;
        }
        // A short count is a legal result of read, so the caller has to loop until it has
        // everything. With a chunk of 7, a request for 16 bytes becomes 7, while one for 5 passes
        // unchanged.
        if (g_chunk.load() > 0 && count > static_cast<size_t>(g_chunk.load()))
        {
            count = static_cast<size_t>(g_chunk.load());
        }
    }
    return next(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    static WriteCall next = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
    if (IsFaultFile(fd))
    {
        {
            // The size is recorded before any failure or shortening, so the list shows what the
            // caller asked for, not what was transferred. The inner block releases the lock before
            // the real write.
            std::lock_guard<std::mutex> lock(g_sizesMutex);
            if (g_writeSizes)
            {
                g_writeSizes->push_back(static_cast<int>(count));
            }
        }
        if (g_failWrites.load())
        {
            errno = ENOSPC;
            return -1;
        }
        if (g_chunk.load() > 0 && count > static_cast<size_t>(g_chunk.load()))
        {
            count = static_cast<size_t>(g_chunk.load());
        }
    }
    return next(fd, buffer, count);
}

namespace TarnUtil::TestFileFaults
{

namespace
{

// Stores the identity of an existing file, following links. A file later put in its place under
// the same name has another inode and is not affected. A missing target aborts the program,
// because the test would otherwise run without its fault.
void Target(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
    {
        std::fprintf(stderr, "fault target missing: %s\n", path.c_str());
        std::abort();
    }
    // The device goes first, because a nonzero inode is what switches the matching on.
    g_faultDevice = status.st_dev;
    g_faultInode = status.st_ino;
}

} // namespace

// A chunk of 0 limits nothing and leaves just the recording of sizes. writeSizes may be null;
// otherwise it must stay alive until Clear. The target is set last, so the settings are complete
// before any call matches.
void LimitTransfers(const std::string& path, int chunk, std::vector<int>* writeSizes)
{
    Clear();
    {
        std::lock_guard<std::mutex> lock(g_sizesMutex);
        g_writeSizes = writeSizes;
    }
    g_chunk = chunk;
    Target(path);
}

void FailReads(const std::string& path)
{
    Clear();
    g_failReads = true;
    Target(path);
}

// The links under /proc/self/fd hold resolved paths, so the folder must be made canonical or a
// temporary folder reached through a link would never match. The flag is raised after the text is
// in place, since IsFaultFile reads the text without a lock.
void TargetFolder(const std::string& folder)
{
    std::string canonical = std::filesystem::canonical(folder).string() + "/";
    std::snprintf(g_faultFolder, sizeof(g_faultFolder), "%s", canonical.c_str());
    g_folderFault = true;
}

// Suits functions that write to another file in the folder before it takes the final name, which a
// fault on one inode would miss.
void LimitTransfersIn(const std::string& folder, int chunk)
{
    Clear();
    g_chunk = chunk;
    TargetFolder(folder);
}

void FailWritesIn(const std::string& folder)
{
    Clear();
    g_failWrites = true;
    TargetFolder(folder);
}

// Drops both kinds of target along with the settings. The folder text stays but is ignored while
// its flag is off. Resetting the pointer keeps later writes from reaching a vector that has gone
// out of scope.
void Clear()
{
    g_folderFault = false;
    g_failWrites = false;
    g_faultInode = 0;
    g_chunk = 0;
    g_failReads = false;
    std::lock_guard<std::mutex> lock(g_sizesMutex);
    g_writeSizes = nullptr;
}

} // namespace TarnUtil::TestFileFaults

// ---- Tests ----

namespace
{

namespace Faults = TarnUtil::TestFileFaults;

// Receives log lines for as long as it lives. The destructor sets the handler to null instead of
// restoring an earlier one, so two collectors must not overlap.
class LineCollector : public TarnUtil::LogHandler
{
public:
    LineCollector() { TarnUtil::SetLogHandler(this); }
    ~LineCollector() override { TarnUtil::SetLogHandler(nullptr); }
    void OnLog(int level, const char*, const char* format, va_list args) override
    {
        char buffer[4096];
        // The arguments are valid only during the call, so the text is formatted at once; anything
        // past 4095 characters is cut.
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        lines.push_back({level, buffer});
    }
    struct Line
    {
        int level;
        std::string text;
    };
    std::vector<Line> lines;
};

// A missing file reads as an empty string, so a test that must tell the two apart also has to
// check that the file exists.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Each test works below its own root, so tests running side by side do not meet.
class FileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kestrix-file-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, which is why root is taken from pattern
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override
    {
        // The fault ends first, also when a failed assertion left the test early. The calls below
        // take an error code, so trouble while cleaning up does not throw.
        Faults::Clear();
        std::error_code ignored;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }
    std::string Path(const std::string& name) const { return root + "/" + name; }

    std::string root;
};

// Each mode meets a file holding "old" and a missing one. The modes 5 and -1 must be refused
// without touching either.
TEST_F(FileTest, OpenModesOnExistingAndMissingFiles)
{
    struct Case
    {
        int mode;
        bool opensExisting;
        const char* contentAfter; // of an existing "old" file
        bool createsMissing;
    };
    const Case cases[] = {
        {FileModeRead, true, "old", false},
        {FileModeReadWrite, true, "old", false},
        {FileModeOpenOrCreate, true, "old", true},
        {FileModeCreateOrTruncate, true, "", true},
        {FileModeAppend, true, "old", true},
        {5, false, "old", false},
        {-1, false, "old", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        std::string existing = Path("existing");
        std::string missing = Path("missing");
        WriteAll(existing, "old");
        // Earlier rows may have created this file, so it is removed again for each mode.
        fs::remove(missing);

        File file;
        EXPECT_EQ(file.Open(existing.c_str(), c.mode, FileShareRead), c.opensExisting);
        EXPECT_EQ(file.IsOpen(), c.opensExisting);
        // Close also runs after a refused open, and the same object is then opened again.
        file.Close();
        EXPECT_EQ(ReadAll(existing), c.contentAfter);

        EXPECT_EQ(file.Open(missing.c_str(), c.mode, FileShareRead), c.createsMissing);
        file.Close();
        EXPECT_EQ(fs::exists(missing), c.createsMissing);
    }
}

TEST_F(FileTest, FailedOpenWarnsWithForwardSlashesAndLeavesFileClosed)
{
    fs::create_directory(Path("sub"));
    std::string given = root + "\\sub\\missing.txt";
    LineCollector log;
    File file;
    EXPECT_FALSE(file.Open(given.c_str(), FileModeRead, FileShareRead));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, TarnUtil::LogLevelWarning);
    // 2 is ENOENT. The comparison stops after the comma, so the wording of the system's message
    // does not matter.
    std::string expected = "File::Open failure: " + root + "/sub/missing.txt (errno=2, ";
    EXPECT_EQ(log.lines[0].text.substr(0, expected.size()), expected);
    EXPECT_STREQ(file.GetPath(), given.c_str()) << "the path is kept as given";

    char byte;
    // Starts at 7 so that the 0 below shows that a failed Read sets the count.
    int count = 7;
    EXPECT_FALSE(file.Read(&byte, 1, &count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(file.Write("x", 1, nullptr));
    EXPECT_EQ(file.GetSize(), -1);
    EXPECT_EQ(file.Tell(), -1);

    // Backslashes reach the right file when it exists; a directory is not a file.
    WriteAll(Path("sub/present.txt"), "p");
    EXPECT_TRUE(file.Open((root + "\\sub\\present.txt").c_str(), FileModeRead, FileShareRead));
    file.Close();
    EXPECT_STREQ(file.GetPath(), "");
    EXPECT_FALSE(file.Open(Path("sub").c_str(), FileModeRead, FileShareRead));
}

TEST_F(FileTest, WritesLandAtThePositionOrInModeFourAtTheEnd)
{
    std::string path = Path("f");
    WriteAll(path, "xyz");
    File file;
    ASSERT_TRUE(file.Open(path.c_str(), FileModeOpenOrCreate, FileShareRead));
    // A fresh open starts at position 0, so two bytes overwrite "xy" and leave the "z".
    EXPECT_TRUE(file.Write("ab", 2, nullptr));
    EXPECT_EQ(file.Tell(), 2);
    file.Close();
    EXPECT_EQ(ReadAll(path), "abz");

    ASSERT_TRUE(file.Open(path.c_str(), FileModeAppend, FileShareRead));
    char byte;
    int count = 0;
    ASSERT_TRUE(file.Read(&byte, 1, &count)); // the position is now 1
    int written = 0;
    EXPECT_TRUE(file.Write("Q", 1, &written));
    EXPECT_EQ(written, 1);
    // The file holds 3 bytes and the position was 1. The write lands at the end and moves the
    // position to 3 + 1 = 4, instead of overwriting the "b" at position 1.
    EXPECT_EQ(file.Tell(), 4);
    file.Close();
    ASSERT_TRUE(file.Open(path.c_str(), FileModeAppend, FileShareRead));
    EXPECT_TRUE(file.Write("R", 1, nullptr));
    EXPECT_EQ(file.GetSize(), 5);
    file.Close();
    EXPECT_EQ(ReadAll(path), "abzQR");
}

TEST_F(FileTest, ReadCountsAndEndOfFile)
{
    std::string path = Path("f");
    WriteAll(path, "hello");
    LineCollector log;
    File file;
    ASSERT_TRUE(file.Open(path.c_str(), FileModeRead, FileShareRead));
    char buffer[16];
    int count = 9;
    // Asking for 0 bytes succeeds with a count of 0. Asking for more at the end of the file also
    // counts 0 but returns false, which is how a read loop knows to stop.
    EXPECT_TRUE(file.Read(buffer, 0, &count));
    EXPECT_EQ(count, 0);
    // Fewer bytes than asked for is still a success: 5 of 16.
    EXPECT_TRUE(file.Read(buffer, sizeof(buffer), &count));
    EXPECT_EQ(std::string(buffer, count), "hello");
    EXPECT_FALSE(file.Read(buffer, sizeof(buffer), &count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(log.lines.empty()) << "the end of the file is no failure";
    file.SeekEnd();
    EXPECT_EQ(file.Tell(), 5);
}

// One pair of opens on the same file. The check goes both ways: the first open's share must allow
// what the second wants to do, and the second's share must allow what the first is already doing.
struct ShareCase
{
    int firstMode, firstShare, secondMode, secondShare;
    bool secondOpens;
};

// In the third row the reader does not share writing, so the writer already there blocks it; in
// the fourth it does, and both stay open. In the sixth the first open shares writing alone and an
// append is still let in, so appending counts as writing and not as reading here.
const ShareCase kShareCases[] = {
    {FileModeRead, FileShareRead, FileModeRead, FileShareRead, true},
    {FileModeRead, FileShareRead, FileModeReadWrite, FileShareRead, false},
    {FileModeReadWrite, FileShareRead, FileModeRead, FileShareRead, false},
    {FileModeReadWrite, FileShareRead, FileModeRead, FileShareReadWrite, true},
    {FileModeOpenOrCreate, FileShareNone, FileModeAppend, FileShareNone, false},
    {FileModeAppend, FileShareWrite, FileModeAppend, FileShareReadWrite, true},
    {FileModeRead, FileShareReadWrite, FileModeReadWrite, FileShareRead, true},
};

TEST_F(FileTest, ShareModesBetweenTwoOpensInOneProcess)
{
    std::string path = Path("shared");
    for (const ShareCase& c : kShareCases)
    {
        SCOPED_TRACE(testing::Message() << c.firstMode << "/" << c.firstShare << " then " << c.secondMode
                                        << "/" << c.secondShare);
        WriteAll(path, "data");
        File first, second;
        ASSERT_TRUE(first.Open(path.c_str(), c.firstMode, c.firstShare));
        EXPECT_EQ(second.Open(path.c_str(), c.secondMode, c.secondShare), c.secondOpens);
        second.Close();
        first.Close();
        // Opening the second file again after both were closed shows that the refusal came from
        // the first open and ended with it.
        EXPECT_TRUE(second.Open(path.c_str(), c.secondMode, c.secondShare)) << "free again once closed";
    }
}

// Repeats the same table with the second open in a child process, so a list kept in one process's
// memory would not be enough to pass.
TEST_F(FileTest, ShareModesBindOtherProcesses)
{
    std::string path = Path("shared");
    for (const ShareCase& c : kShareCases)
    {
        SCOPED_TRACE(testing::Message() << c.firstMode << "/" << c.firstShare << " then " << c.secondMode
                                        << "/" << c.secondShare);
        WriteAll(path, "data");
        File first;
        ASSERT_TRUE(first.Open(path.c_str(), c.firstMode, c.firstShare));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            File second;
            // _exit ends the child without running destructors or the rest of the test program.
            // The exit code carries the result: 0 for opened, 1 for refused.
            _exit(second.Open(path.c_str(), c.secondMode, c.secondShare) ? 0 : 1);
        }
        int status = 0;
        // The parent keeps its file open until the child has ended, so the child meets it for
        // certain.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status) == 0, c.secondOpens);
    }
}

// The share check has to come before the truncation. A file emptied while being opened would
// already have lost its 7 bytes when the refusal came.
TEST_F(FileTest, RefusedTruncatingOpenLeavesTheFileAlone)
{
    std::string path = Path("kept");
    WriteAll(path, "keep me");
    File holder, truncating;
    ASSERT_TRUE(holder.Open(path.c_str(), FileModeRead, FileShareRead));
    EXPECT_FALSE(truncating.Open(path.c_str(), FileModeCreateOrTruncate, FileShareRead));
    EXPECT_FALSE(TarnUtil::WriteBinaryFile(path.c_str(), "x", 1));
    EXPECT_EQ(ReadAll(path), "keep me");
}

TEST_F(FileTest, ShortReadsAndWritesAreRepeated)
{
    std::string path = Path("chunked");
    WriteAll(path, "");
    std::string pattern;
    // The letters repeat every 26 bytes, which 7 does not divide, so neighbouring chunks differ
    // and a chunk that is lost, doubled or swapped shows up.
    for (int i = 0; i < 1000; ++i)
        pattern += static_cast<char>('a' + i % 26);

    Faults::Scope scope;
    // 1000 bytes at 7 a call take at least 143 calls, the last one for 6 bytes. The whole folder
    // is limited because the write may go to a file other than path.
    Faults::LimitTransfersIn(root, 7);
    ASSERT_TRUE(TarnUtil::WriteBinaryFile(path.c_str(), pattern.data(), static_cast<int>(pattern.size())));
    EXPECT_EQ(ReadAll(path), pattern);

    TarnUtil::Array<unsigned char> bytes;
    ASSERT_TRUE(TarnUtil::ReadBinaryFile(path.c_str(), bytes));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetCount()), pattern);

    // Room for 32 characters is given and 1000 arrive, so the string has to grow as well.
    TarnUtil::StringFixed<32> text;
    ASSERT_TRUE(TarnUtil::ReadTextFile(path.c_str(), text, false));
    EXPECT_EQ(std::string(text.GetData()), pattern);
}

TEST_F(FileTest, WholeFileWritesReplaceTheFileOrLeaveItWhole)
{
    std::string path = Path("kept");
    WriteAll(path, "old contents");
    // Group read without any access for others gives the replacement a recognisable set of
    // permissions to carry over.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // This descriptor stays with the old file even after the name points to a new one.
    int before = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    {
        Faults::Scope scope;
        Faults::FailWritesIn(root);
        // Every write in the folder fails from here on, so neither call can put new contents in
        // place.
        EXPECT_FALSE(TarnUtil::WriteTextFile(path.c_str(), "new\n", true));
        EXPECT_FALSE(TarnUtil::WriteBinaryFile(path.c_str(), "new", 3));
    }
    EXPECT_EQ(ReadAll(path), "old contents") << "a failed write leaves the old file whole";

    ASSERT_TRUE(TarnUtil::WriteTextFile(path.c_str(), "new\n", true));
    EXPECT_EQ(ReadAll(path), "new\r\n");
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    char old[32] = {};
    // "old contents" is 12 bytes. Had the file been rewritten in place, the descriptor would now
    // see the 5 bytes of "new\r\n".
    EXPECT_EQ(pread(before, old, sizeof(old) - 1, 0), 12) << "the old file was replaced, not rewritten";
    close(before);

    // A link is written through and stays a link.
    fs::create_symlink(path, Path("link"));
    ASSERT_TRUE(TarnUtil::WriteBinaryFile(Path("link").c_str(), "via link", 8));
    EXPECT_TRUE(fs::is_symlink(Path("link")));
    EXPECT_EQ(ReadAll(path), "via link");

    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(root))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before comparing. A
    // leftover working file from the failed or the successful writes would appear here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "link"})) << "nothing left behind";
}

TEST_F(FileTest, FailedReadsAreReportedAsFailures)
{
    std::string path = Path("unreadable");
    WriteAll(path, "content");
    Faults::Scope scope;
    // Only read fails. Opening still works, so the errors below come from reading.
    Faults::FailReads(path);
    LineCollector log;

    TarnUtil::StringFixed<32> text("before");
    EXPECT_FALSE(TarnUtil::ReadTextFile(path.c_str(), text, true));
    // A failed text read keeps the string's former value, so a caller's default survives.
    EXPECT_STREQ(text.GetData(), "before");

    TarnUtil::Array<unsigned char> bytes;
    EXPECT_FALSE(TarnUtil::ReadBinaryFile(path.c_str(), bytes));
    EXPECT_EQ(bytes.GetCount(), 0);

    File file;
    ASSERT_TRUE(file.Open(path.c_str(), FileModeRead, FileShareRead));
    char buffer[8];
    int count = 3;
    EXPECT_FALSE(file.Read(buffer, sizeof(buffer), &count));
    EXPECT_EQ(count, 0);
    ASSERT_FALSE(log.lines.empty());
    // The last line is taken because the helpers above may have logged too. 5 is EIO, and rfind
    // with position 0 tests whether the text starts this way.
    EXPECT_EQ(log.lines.back().text.rfind("File::Read failure: (errno=5, ", 0), 0u) << log.lines.back().text;
}

TEST_F(FileTest, TextLineEndsInBothDirections)
{
    struct Case
    {
        std::string text;  // as the program holds it
        std::string bytes; // as the file holds it, with conversion
    };
    // Writing puts a CR before each line feed without looking at what precedes it, so "a\r\nb"
    // becomes "a\r\r\nb". Reading joins each CR LF pair into one line feed and keeps a lone CR,
    // which gives "a\r\nb" back. That makes the round trip exact for every row.
    const Case cases[] = {
        {"a\nb", "a\r\nb"}, {"a\rb", "a\rb"}, {"a\r\nb", "a\r\r\nb"}, {"\n\n", "\r\n\r\n"}, {"", ""},
    };
    std::string path = Path("text");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        ASSERT_TRUE(TarnUtil::WriteTextFile(path.c_str(), c.text.c_str(), true));
        EXPECT_EQ(ReadAll(path), c.bytes);
        TarnUtil::StringFixed<16> back("old");
        ASSERT_TRUE(TarnUtil::ReadTextFile(path.c_str(), back, true));
        EXPECT_EQ(std::string(back.GetData()), c.text);
        ASSERT_TRUE(TarnUtil::ReadTextFile(path.c_str(), back, false));
        EXPECT_EQ(std::string(back.GetData()), c.bytes);
    }
    // A NUL byte ends the text.
    WriteAll(path, std::string("ab\0cd", 5));
    TarnUtil::StringFixed<16> back;
    ASSERT_TRUE(TarnUtil::ReadTextFile(path.c_str(), back, true));
    EXPECT_STREQ(back.GetData(), "ab");
}

TEST_F(FileTest, ConvertedTextIsWrittenInChunks)
{
    std::string path = Path("chunks");
    WriteAll(path, "");
    std::vector<int> sizes;
    Faults::Scope scope;
    // The file has to exist before this call, and opening it below must keep its inode for the
    // sizes to be recorded.
    Faults::LimitTransfers(path, 0, &sizes);

    File file;
    ASSERT_TRUE(file.Open(path.c_str(), FileModeCreateOrTruncate, FileShareRead));
    int written = 0;
    ASSERT_TRUE(file.WriteText(std::string(20000, 'x').c_str(), &written, true));
    EXPECT_EQ(written, 20000);
    // 16383 + 3617 = 20000. Plain text breaks one byte below the largest chunk seen further down,
    // which leaves room for a CR LF pair.
    EXPECT_EQ(sizes, (std::vector<int>{16383, 3617}));

    // A line feed at the chunk's edge still gets its CR in the same chunk.
    sizes.clear();
    std::string text = std::string(16382, 'x') + "\ny";
    ASSERT_TRUE(file.WriteText(text.c_str(), &written, true));
    // The count is in bytes written, not characters given: 16382 + CR + LF + "y" = 16385, from a
    // text of 16384 characters.
    EXPECT_EQ(written, 16385);
    EXPECT_EQ(sizes, (std::vector<int>{16384, 1}));
    file.Close();
    EXPECT_EQ(ReadAll(path), std::string(20000, 'x') + std::string(16382, 'x') + "\r\ny");
}

TEST_F(FileTest, EmptyFiles)
{
    std::string path = Path("empty");
    WriteAll(path, "");
    TarnUtil::Array<unsigned char> bytes;
    bytes.Add(1);
    // An empty file counts as a failure for binary reading but as a success for text, so callers
    // cannot treat the two alike. In both cases the old contents of the result are gone.
    EXPECT_FALSE(TarnUtil::ReadBinaryFile(path.c_str(), bytes));
    EXPECT_EQ(bytes.GetCount(), 0);
    TarnUtil::StringFixed<16> text("old");
    EXPECT_TRUE(TarnUtil::ReadTextFile(path.c_str(), text, true));
    EXPECT_STREQ(text.GetData(), "");
    EXPECT_FALSE(TarnUtil::ReadTextFile(Path("missing").c_str(), text, true));
}

TEST_F(FileTest, CreateDirectoryRecursively)
{
    // Both kinds of slash separate folders here.
    std::string deep = root + "/one\\two/three";
    EXPECT_FALSE(TarnUtil::CreateDirectory(deep.c_str(), false)) << "parents missing";
    EXPECT_TRUE(TarnUtil::CreateDirectory(deep.c_str(), true));
    EXPECT_TRUE(fs::is_directory(Path("one/two/three")));
    EXPECT_TRUE(TarnUtil::CreateDirectory(deep.c_str(), true)) << "an existing directory is fine";
    EXPECT_TRUE(TarnUtil::CreateDirectory((Path("one/two") + "/").c_str(), false));
    EXPECT_TRUE(TarnUtil::FileExists(Path("one/two").c_str()));

    // A file in the way is no directory.
    WriteAll(Path("plain"), "x");
    EXPECT_FALSE(TarnUtil::CreateDirectory(Path("plain").c_str(), true));
    // A parent that is a plain file must stop the recursion, even though something by that name
    // exists.
    EXPECT_FALSE(TarnUtil::CreateDirectory(Path("plain/below").c_str(), true));
}

TEST_F(FileTest, RecursiveDeleteRemovesLinksNotTheirTargets)
{
    fs::create_directories(Path("outside/inner"));
    WriteAll(Path("outside/keep.txt"), "keep");
    WriteAll(Path("outside/inner/keep2.txt"), "keep");
    fs::create_directories(Path("tree/a/b"));
    WriteAll(Path("tree/a/b/file"), "x");
    WriteAll(Path("tree/top"), "x");
    fs::create_directory_symlink(Path("outside"), Path("tree/a/dirlink"));
    fs::create_symlink(Path("outside/keep.txt"), Path("tree/a/b/filelink"));
    // A link to nothing must be removed too; a check that follows links would take it for missing
    // and leave the tree undeletable.
    fs::create_symlink(Path("nowhere"), Path("tree/dangling"));

    EXPECT_FALSE(DirectoryDelete(Path("tree").c_str(), false)) << "not empty";
    EXPECT_TRUE(DirectoryDelete(Path("tree").c_str(), true));
    // exists on a path follows links, so symlink_status is used to ask about the entry itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));
    EXPECT_EQ(ReadAll(Path("outside/keep.txt")), "keep");
    EXPECT_EQ(ReadAll(Path("outside/inner/keep2.txt")), "keep");

    // A link given as the path, even with a trailing slash, is removed itself.
    fs::create_directory_symlink(Path("outside"), Path("toplink"));
    // With the slash kept, the system would resolve the link and the folder behind it would be
    // emptied.
    EXPECT_TRUE(DirectoryDelete((Path("toplink") + "/").c_str(), true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("toplink"))));
    EXPECT_TRUE(fs::exists(Path("outside/inner/keep2.txt")));

    fs::create_directory(Path("empty"));
    EXPECT_TRUE(DirectoryDelete(Path("empty").c_str(), false));
    EXPECT_FALSE(fs::exists(Path("empty")));

    LineCollector log;
    EXPECT_FALSE(DirectoryDelete(Path("missing").c_str(), true));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, TarnUtil::LogLevelError);
    // The result is the errno value, 2 for ENOENT.
    EXPECT_EQ(log.lines[0].text, "DirectoryDelete - Failed to delete directory, path=" + Path("missing") +
                                     ", result=2, userAborted=0.");
}

TEST_F(FileTest, PathsThatAreNotUtf8FailWithoutActingOnAShorterPath)
{
    fs::create_directories(Path("sub"));
    WriteAll(Path("sub/f"), "x");
    // The byte 0xff occurs nowhere in UTF-8, and 0xc3 needs a second byte after it. A conversion
    // that stopped there would turn "sub/f" plus the byte into "sub/f" and act on a file that
    // exists; for the deletes it would leave "sub/".
    const std::string bad = "\xff";
    const std::string cut = "\xc3"; // a sequence cut short

    LineCollector log;
    File file;
    EXPECT_FALSE(file.Open(Path("sub/f" + bad).c_str(), FileModeOpenOrCreate, FileShareRead));
    EXPECT_FALSE(file.Open(Path("sub/f" + cut).c_str(), FileModeRead, FileShareRead));
    EXPECT_FALSE(TarnUtil::WriteBinaryFile(Path("sub/f" + bad).c_str(), "y", 1));
    EXPECT_FALSE(TarnUtil::DeleteFile(Path("sub/f" + bad).c_str()));
    EXPECT_FALSE(TarnUtil::FileExists(Path("sub/f" + cut).c_str()));
    EXPECT_FALSE(TarnUtil::SetFileAttributes(Path("sub/f" + bad).c_str(), true, false));
    EXPECT_FALSE(TarnUtil::CreateDirectory(Path("new" + bad + "/deeper").c_str(), true));
    EXPECT_FALSE(DirectoryDelete(Path("sub/" + bad).c_str(), true));
    EXPECT_FALSE(DirectoryDelete(Path("sub/" + cut).c_str(), false));

    EXPECT_EQ(ReadAll(Path("sub/f")), "x");
    EXPECT_TRUE(fs::exists(Path("sub")));
    // The one entry is "sub". Creating "new" before noticing the bad byte in its name would make
    // it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1) << "nothing created";
    EXPECT_EQ(std::distance(fs::directory_iterator(Path("sub")), fs::directory_iterator()), 1);
    EXPECT_TRUE(access(Path("sub/f").c_str(), W_OK) == 0);
    EXPECT_FALSE(log.lines.empty());

    // Well-formed UTF-8 is passed on as it is.
    std::string utf8 = Path("sub/gr\xc3\xbc\xc3\x9f");
    EXPECT_TRUE(TarnUtil::WriteBinaryFile(utf8.c_str(), "z", 1));
    EXPECT_EQ(ReadAll(utf8), "z");
}

TEST_F(FileTest, FileInformation)
{
    std::string path = Path("info");
    WriteAll(path, "12345");
    struct Case
    {
        timespec when;
        int64_t seconds;
    };
    // The nanoseconds count forward from the seconds, so {-2, 500000000} is -1.5. The expected -1
    // shows that the fraction is dropped towards zero, not downwards; 10.999999999 likewise gives
    // 10.
    const Case cases[] = {
        {{10, 0}, 10},
        {{10, 999999999}, 10},
        {{-2, 500000000}, -1},
        {{-5, 0}, -5},
    };
    for (const Case& c : cases)
    {
        timespec times[2] = {c.when, c.when};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        TarnUtil::FileInfo info;
        ASSERT_TRUE(TarnUtil::GetFileInfo(path.c_str(), &info));
        EXPECT_EQ(info.modified, c.seconds) << c.when.tv_sec << "." << c.when.tv_nsec;
        EXPECT_EQ(info.size, 5u);
        EXPECT_FALSE(info.directory);
        EXPECT_FALSE(info.hidden);
        EXPECT_FALSE(info.readOnly);
    }

    ASSERT_TRUE(TarnUtil::SetFileAttributes(path.c_str(), true, false));
    TarnUtil::FileInfo info;
    ASSERT_TRUE(TarnUtil::GetFileInfo(path.c_str(), &info));
    EXPECT_TRUE(info.readOnly);
    ASSERT_TRUE(TarnUtil::SetFileAttributes(path.c_str(), false, false));
    File file;
    ASSERT_TRUE(file.Open(path.c_str(), FileModeReadWrite, FileShareRead)) << "writable again";
    // The same information is taken from an open file here instead of a path.
    ASSERT_TRUE(TarnUtil::GetFileInfo(file, &info));
    EXPECT_FALSE(info.readOnly);
    EXPECT_EQ(info.size, 5u);

    fs::create_directory(Path(".hidden"));
    // The leading dot makes it hidden, and the trailing slash must not hide the name from that
    // check.
    ASSERT_TRUE(TarnUtil::GetFileInfo((Path(".hidden") + "/").c_str(), &info));
    EXPECT_TRUE(info.directory);
    EXPECT_TRUE(info.hidden);
    EXPECT_TRUE(TarnUtil::FileExists(root.c_str()));
    EXPECT_FALSE(TarnUtil::GetFileInfo(Path("missing").c_str(), &info));

    EXPECT_TRUE(TarnUtil::DeleteFile(path.c_str()));
    EXPECT_FALSE(TarnUtil::FileExists(path.c_str()));
    EXPECT_FALSE(TarnUtil::DeleteFile(Path(".hidden").c_str())) << "directories are not files";
}

TEST(FileSlashes, Conversions)
{
    TarnUtil::StringFixed<32> out;
    TarnUtil::ToBackslashes("a/b\\c/", out);
    EXPECT_STREQ(out.GetData(), "a\\b\\c\\");
    TarnUtil::ToForwardSlashes("\\a/b\\", out);
    EXPECT_STREQ(out.GetData(), "/a/b/");
    const unsigned short wide[] = {'x', '\\', 'y', 0};
    TarnUtil::WideStringFixed<8> wideOut;
    TarnUtil::ToForwardSlashes(wide, wideOut);
    const unsigned short expected[] = {'x', '/', 'y', 0};
    // The comparison covers all 4 units, so the terminating zero is checked too.
    EXPECT_EQ(std::memcmp(wideOut.GetData(), expected, sizeof(expected)), 0);
}

} // namespace
