/*
 * Tests the session path type on real folders: its length limits, the order of ids, the files it
 * writes, the removal of a folder and the search for dump files. Each test assigns a path, calls
 * one or more methods and then looks at the disk or at captured stderr. Links and subfolders are
 * planted to show what the code refuses to follow or delete. The last test leaves the path type
 * and works on the dumps of an application in the temporary root.
 */
#include "crashreport/session/CrashSessionTestSupport.h"

#include "uploader/platform/FileFind.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using CrashSessionPathTest = CrashSessionFixture;

// Assign takes at most 259 characters, which with the NUL fill the 260 bytes. The refused
// 260-character path must leave the earlier one readable.
TEST(CrashSessionPathBasicsTest, AssignJoinAndLimits)
{
    CrashSessionPath path;
    EXPECT_FALSE(path.IsSet());
    EXPECT_TRUE(path.Assign(std::string(259, 'f').c_str()));
    EXPECT_FALSE(path.Assign(std::string(260, 'g').c_str()));
    EXPECT_EQ(std::string(259, 'f'), path.Get());
    path.Clear();
    EXPECT_FALSE(path.IsSet());

    ASSERT_TRUE(path.Assign("/r/x.exe-00000000000004d2.session"));
    char out[kCrashSessionPathSize];
    ASSERT_TRUE(path.ConfPath(out, sizeof(out)));
    EXPECT_STREQ("/r/x.exe-00000000000004d2.session/.conf", out);
    ASSERT_TRUE(path.UserPath(out, sizeof(out)));
    EXPECT_STREQ("/r/x.exe-00000000000004d2.session/.user", out);
    EXPECT_TRUE(path.Join("abc", out, 38)); // 33 + 1 + 3 + NUL
    // The four-letter name needs 39 bytes and is refused at 38. The capture only keeps the
    // expected message out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(path.Join("abcd", out, 38));
    testing::internal::GetCapturedStderr();

    // 250 characters, a slash, 9 more and the NUL make 261 bytes, one more than the buffer holds.
    const std::string folder(250, 'd');
    ASSERT_TRUE(path.Assign(folder.c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(path.Join("123456789", out, sizeof(out)));
    EXPECT_EQ("Error: filename too long: " + folder + "/123456789\n", testing::internal::GetCapturedStderr());
}

TEST(CrashSessionPathBasicsTest, NewerComparesTheIdText)
{
    // In the first row the ids differ first at the digit 2 against 1, so the longer run of f
    // digits does not count. The folder and application text before the last dash plays no part,
    // as the row with r/x shows. A missing id loses to any id, and two missing ids give false.
    const struct
    {
        const char* mine;
        const char* other;
        bool newer;
    } cases[] = {
        {"r/a-0000000200000000.session", "r/a-00000001ffffffff.session", true},
        {"r/a-00000001ffffffff.session", "r/a-0000000200000000.session", false},
        {"r/a-0000000000000005.session", "r/a-0000000000000005.session", false},
        {"r/a-b-0000000000000001.session", "r/x-0000000000000000.session", true},
        {"r/a-0000000000000001.session", "", true},
        {"r/nodash", "r/a-0000000000000001.session", false},
        {"", "", false},
    };
    for (const auto& c : cases)
    {
        CrashSessionPath mine;
        CrashSessionPath other;
        ASSERT_TRUE(mine.Assign(c.mine));
        ASSERT_TRUE(other.Assign(c.other));
        EXPECT_EQ(c.newer, mine.IsNewerThan(other)) << c.mine << " vs " << c.other;
    }
}

TEST_F(CrashSessionPathTest, ConfHasOnlyTheNonEmptyValuesEachOnItsOwnLine)
{
    CrashSessionPath path;
    ASSERT_TRUE(path.Assign(m_work.c_str()));
    // In the last row each value is cut at its first line break: "Kes" and "s" remain, the planted
    // -r line is gone, and "\n9" leaves nothing, so -v is not written at all.
    const struct
    {
        const char* app;
        const char* session;
        const char* version;
        const char* expected;
    } cases[] = {
        {"Kestrix", "nightly", "1.2.3", "-r\nKestrix\n-n\nnightly\n-v\n1.2.3\n"},
        {"Kestrix", "", "1.2.3", "-r\nKestrix\n-v\n1.2.3\n"},
        {"Kestrix", nullptr, nullptr, "-r\nKestrix\n"},
        {"", "", "", ""},
        {"Kes\ntrix", "s\r\n-r\nOther", "\n9", "-r\nKes\n-n\ns\n"},
    };
    // The rows share one .conf file, so each pass also shows that WriteConf empties the file
    // first; without that, the row of empty values would still find old text.
    for (const auto& c : cases)
    {
        ASSERT_TRUE(path.WriteConf(c.app, c.session, c.version));
        EXPECT_EQ(c.expected, ReadFile(m_work + "/.conf"));
    }

    // The link points to a file that does not exist. An open that followed it would create that
    // file, which is why its absence is checked too.
    ASSERT_EQ(0, symlink((m_top + "/elsewhere").c_str(), (m_work + "/.has_core").c_str()));
    EXPECT_FALSE(path.MarkHasCore()); // never written through a link
    EXPECT_FALSE(Exists(m_top + "/elsewhere"));
    // With the link gone HasCore must be false, so the later true can only come from MarkHasCore.
    ASSERT_EQ(0, unlink((m_work + "/.has_core").c_str()));
    EXPECT_FALSE(path.HasCore());
    EXPECT_TRUE(path.MarkHasCore());
    EXPECT_TRUE(path.HasCore());
    EXPECT_EQ("", ReadFile(m_work + "/.has_core"));
}

TEST_F(CrashSessionPathTest, RemoveTreeDeletesFilesAndLinksButNotWhatLinksPointTo)
{
    const std::string folder = m_work + "/a-0000000000000001.session";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    WriteFile(folder + "/.conf", "-r\nx\n");
    WriteFile(folder + "/x_1.dmp", "MDMP");
    WriteFile(m_top + "/precious", "keep");
    // Removing the link must delete only the link itself; the file it names is read back below.
    ASSERT_EQ(0, symlink((m_top + "/precious").c_str(), (folder + "/.user.log").c_str()));
    CrashSessionPath path;
    ASSERT_TRUE(path.Assign(folder.c_str()));
    EXPECT_TRUE(path.RemoveTree());
    EXPECT_FALSE(Exists(folder));
    EXPECT_EQ("keep", ReadFile(m_top + "/precious"));

    // A session path that is itself a link is not followed.
    ASSERT_EQ(0, mkdir((m_top + "/target").c_str(), 0700));
    WriteFile(m_top + "/target/file", "keep");
    // The folder name is free again after the first removal, and path still holds it, so the same
    // object now meets a link.
    ASSERT_EQ(0, symlink((m_top + "/target").c_str(), folder.c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(path.RemoveTree());
    // The refused open prints nothing, so only the rmdir message appears. That message shows errno
    // in hexadecimal: ENOTDIR is 20, printed as 14.
    EXPECT_EQ("Unable to remove folder " + folder + ": 14\n",
              testing::internal::GetCapturedStderr()); // ENOTDIR
    EXPECT_EQ("keep", ReadFile(m_top + "/target/file"));

    CrashSessionPath empty;
    EXPECT_FALSE(empty.RemoveTree());
}

// Deletion goes one level deep and ends at the first entry it cannot remove, so files listed after
// the subfolder must survive.
TEST_F(CrashSessionPathTest, RemoveTreeStopsAtASubFolder)
{
    const std::string folder = m_work + "/a-0000000000000002.session";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    for (const char* name : {"f1", "f2", "f3", "f4", "f5"})
    {
        WriteFile(folder + "/" + name, "x");
    }
    ASSERT_EQ(0, mkdir((folder + "/sub").c_str(), 0700));
    // The search order decides which files go before the stop.
    std::vector<std::string> order;
    zel::Platform::FileFind find;
    zel::Platform::FileFindEntry entry;
    // The listing has to be taken before RemoveTree runs, while all entries still exist. The check
    // relies on both reading the folder in the same order.
    for (bool more = find.First(folder.c_str(), &entry); more; more = find.Next(&entry))
    {
        order.push_back(entry.name);
    }
    find.Close();

    CrashSessionPath path;
    ASSERT_TRUE(path.Assign(folder.c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(path.RemoveTree());
    const std::string messages = testing::internal::GetCapturedStderr();
    // The two messages use different bases: errno 21 is decimal, while 27 is hexadecimal for 39.
    EXPECT_EQ("Unable to remove " + folder + "/sub. errno = 21\nUnable to remove folder " + folder + ": 27\n",
              messages); // EISDIR, then ENOTEMPTY
    bool beforeStop = true;
    for (const std::string& name : order)
    {
        if (name == "sub")
        {
            beforeStop = false;
            EXPECT_TRUE(Exists(folder + "/sub"));
            continue;
        }
        // Names listed before the subfolder must be gone, and names after it must still be there.
        // With the order f2, sub, f1, only f2 is deleted.
        EXPECT_EQ(!beforeStop, Exists(folder + "/" + name)) << name;
    }
}

TEST_F(CrashSessionPathTest, CoreFileSearchTakesRegularDumpsOnly)
{
    const std::string folder = m_work + "/a-0000000000000003.session";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    CrashSessionPath path;
    ASSERT_TRUE(path.Assign(folder.c_str()));
    char out[kCrashSessionPathSize] = "untouched";
    EXPECT_FALSE(path.FindCoreFile(out, sizeof(out)));

    // Each of these three entries fails for its own reason: a folder, a link, and a name that does
    // not end in .dmp.
    ASSERT_EQ(0, mkdir((folder + "/dir.dmp").c_str(), 0700));
    ASSERT_EQ(0, symlink("/etc/passwd", (folder + "/link.dmp").c_str()));
    WriteFile(folder + "/a.dmp.txt", "x");
    EXPECT_FALSE(path.FindCoreFile(out, sizeof(out)));
    // A failed search empties the buffer, so a caller cannot mistake old text for a result.
    EXPECT_STREQ("", out);

    WriteFile(folder + "/Kestrix_01022024_101112.dmp", "MDMP");
    // A null buffer with size 0 asks only whether a dump exists.
    EXPECT_TRUE(path.FindCoreFile(nullptr, 0));
    // No room for the NUL: the path does not fit, so nothing is found and nothing handed out.
    std::strcpy(out, "stale");
    testing::internal::CaptureStderr();
    // The file name has 27 characters and the slash makes 28, so this size leaves out just the
    // NUL.
    EXPECT_FALSE(path.FindCoreFile(out, folder.size() + 28));
    EXPECT_EQ("Error: filename too long: " + folder + "/Kestrix_01022024_101112.dmp\n",
              testing::internal::GetCapturedStderr());
    EXPECT_STREQ("", out);
    ASSERT_TRUE(path.FindCoreFile(out, sizeof(out)));
    EXPECT_EQ(folder + "/Kestrix_01022024_101112.dmp", out);

    // The first argument must match the start of the file name.
    EXPECT_TRUE(zelCrashReportFindCoreFile("Kestrix_", folder.c_str(), nullptr, 0));
    EXPECT_FALSE(zelCrashReportFindCoreFile("Other", folder.c_str(), nullptr, 0));
}

TEST_F(CrashSessionPathTest, CoreFilesOfAnApplicationInTheTemporaryRoot)
{
    // An empty and a null name are both refused. The removal call reports under the name of the
    // find function, so the same line is expected twice.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zelCrashReportCoreFileFind("", nullptr, 0));
    EXPECT_FALSE(zelCrashReportCoreFileRemoveAll(nullptr));
    EXPECT_EQ("zelCrashReportCoreFileFind: no app name\nzelCrashReportCoreFileFind: no app name\n",
              testing::internal::GetCapturedStderr());

    char root[kCrashSessionPathSize];
    ASSERT_TRUE(zelCrashReportGetRootFolder(kCrashRootTemp, root, sizeof(root)));
    // The root text already ends in a slash, so file names are added directly.
    WriteFile(std::string(root) + "App_1.dmp", "MDMP");
    WriteFile(std::string(root) + "App_1.dmp.metadata", "meta");
    WriteFile(std::string(root) + "Other_1.dmp", "MDMP");
    char out[kCrashSessionPathSize];
    ASSERT_TRUE(zelCrashReportCoreFileFind("App", out, sizeof(out)));
    EXPECT_EQ(std::string(root) + "App_1.dmp", out);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(zelCrashReportCoreFileRemoveAll("App"));
    // The metadata file goes together with its dump, but only the dump is reported.
    EXPECT_EQ("zelCrashReportCoreFileRemoveAll: removing " + std::string(root) + "App_1.dmp\n",
              testing::internal::GetCapturedStderr());
    EXPECT_FALSE(Exists(std::string(root) + "App_1.dmp"));
    EXPECT_FALSE(Exists(std::string(root) + "App_1.dmp.metadata"));
    EXPECT_TRUE(Exists(std::string(root) + "Other_1.dmp"));
}

} // namespace
