/*
 * Tests the folder search on real entries in a temporary folder that the fixture creates before
 * each test and deletes afterwards. The tests fill it with files, a folder, a link and a pipe,
 * then compare what the search reports, including kinds, times and failures. The helper All runs a
 * whole search from First to the last Next and sorts the result.
 */
#include "uploader/platform/FileFind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zel::Platform
{
namespace
{

class ZelFileFindTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        // A relative or missing TMPDIR is replaced by /tmp, so the folder's path is absolute.
        // mkdtemp writes the unique name over the X characters, so it needs this writable string,
        // and the final path is read back from it.
        std::string pattern =
            std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/zelfind-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        m_folder = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + m_folder + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
    void MakeFile(const std::string& name)
    {
        const int fd = open((m_folder + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // readdir promises no order, so the result is sorted to make it comparable with a fixed list.
    // The search is left open, and the next call through the same object closes it in First.
    std::vector<std::pair<std::string, int>> All(FileFind& find)
    {
        std::vector<std::pair<std::string, int>> found;
        FileFindEntry entry;
        for (bool more = find.First(m_folder.c_str(), &entry); more; more = find.Next(&entry))
        {
            found.emplace_back(entry.name, entry.kind);
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    std::string m_folder;
};

TEST_F(ZelFileFindTest, ReportsMatchingEntriesWithTheirOwnKind)
{
    MakeFile("app_1.dmp");
    MakeFile("app.dmp.txt");
    MakeFile("other.dmp");
    ASSERT_EQ(0, mkdir((m_folder + "/app_dir.dmp").c_str(), 0700));
    // The link's target is a regular file, so reporting kFileKindOther shows that the link was not
    // followed.
    ASSERT_EQ(0, symlink("/etc/passwd", (m_folder + "/app_link.dmp").c_str()));
    ASSERT_EQ(0, mkfifo((m_folder + "/app_pipe.dmp").c_str(), 0600));

    FileFind find;
    const std::vector<std::pair<std::string, int>> everything = All(find);
    // Three files, the folder, the link and the pipe; with prefix and suffix still empty, every
    // name matches.
    EXPECT_EQ(6u, everything.size()); // no "." or ".."

    ASSERT_TRUE(find.SetPrefix("app"));
    ASSERT_TRUE(find.SetSuffix(".dmp"));
    // app.dmp.txt is dropped for its ending and other.dmp for its beginning.
    const std::vector<std::pair<std::string, int>> expected = {{"app_1.dmp", kFileKindFile},
                                                               {"app_dir.dmp", kFileKindDirectory},
                                                               {"app_link.dmp", kFileKindOther},
                                                               {"app_pipe.dmp", kFileKindOther}};
    EXPECT_EQ(expected, All(find));
    EXPECT_TRUE(find.IsOpen()); // until Close, as after the last entry

    // Prefix and suffix may not overlap inside a short name.
    ASSERT_TRUE(find.SetPrefix("app_1.d"));
    ASSERT_TRUE(find.SetSuffix(".dmp"));
    EXPECT_TRUE(All(find).empty());
}

TEST_F(ZelFileFindTest, LastWriteTimeIsAFileTime)
{
    MakeFile("stamp");
    // The first time is the last access and the second the last modification, which is the one the
    // search reports. Both are 2020-01-01 00:00:00 UTC.
    const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (m_folder + "/stamp").c_str(), times, 0));
    FileFind find;
    FileFindEntry entry;
    ASSERT_TRUE(find.First(m_folder.c_str(), &entry));
    // 1577836800 seconds are 15778368000000000 units of 100 ns; adding 116444736000000000 for 1970
    // gives this value.
    EXPECT_EQ(132223104000000000ULL, entry.lastWriteTime);
    EXPECT_TRUE(find.IsOpen());
    // The folder holds only stamp, so the search is exhausted, yet it remains open until Close.
    EXPECT_FALSE(find.Next(&entry));
    find.Close();
    EXPECT_FALSE(find.IsOpen());
}

TEST_F(ZelFileFindTest, FailsForMissingFoldersAndOverlongSearches)
{
    FileFind find;
    FileFindEntry entry;
    EXPECT_FALSE(find.First((m_folder + "/missing").c_str(), &entry));
    // The folder can be opened, but with no entry to deliver First closes it again and fails, just
    // as for a missing folder.
    EXPECT_FALSE(find.First(m_folder.c_str(), &entry)); // empty folder

    MakeFile("x");
    const std::string prefix(259 - 3 - m_folder.size(), 'p');
    ASSERT_TRUE(find.SetPrefix(prefix.c_str()));
    EXPECT_FALSE(find.First(m_folder.c_str(), &entry));
    ASSERT_TRUE(find.SetPrefix(prefix.substr(1).c_str()));
    EXPECT_FALSE(find.First(m_folder.c_str(), &entry)); // fits, but nothing matches
    // kMaxPath is 260, and 260 characters would leave no room for the terminating zero.
    EXPECT_FALSE(find.SetPrefix(std::string(260, 'p').c_str()));
}

} // namespace
} // namespace zel::Platform
