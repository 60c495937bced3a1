/*
 * Checks the launch count file from path to stored bytes, with real files in temporary folders.
 * One test takes two games through path, save and load, one pins the exact text that a save leaves
 * on disk, and a table feeds the loader good and bad files and compares result, count and logged
 * line. The expected messages repeat the loader's and saver's wording, so the two must change
 * together.
 */
#include "launcher/identity/UserAttributes.h"

#include "launcher/identity/StartupTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

namespace
{

using StartupTest::LogCapture;
using StartupTest::ReadFileBytes;
using StartupTest::WriteFileBytes;

TEST(UserAttributesTest, EachGameHasItsOwnFileInTheAttributesFolder)
{
    StartupTest::TemporaryFolder root;
    const std::string data = root.Path() + "/LocalLow/Velmorine";
    TarnUtil::IString<char> first;
    TarnUtil::IString<char> second;
    ASSERT_TRUE(GetUserAttributesPath("QLA", first, data));
    ASSERT_TRUE(GetUserAttributesPath("QLB", second, data));
    EXPECT_STREQ(first.c_str(), (data + "/UserAttributes/QLA.xml").c_str());
    EXPECT_STREQ(second.c_str(), (data + "/UserAttributes/QLB.xml").c_str());
    EXPECT_TRUE(std::filesystem::is_directory(data + "/UserAttributes"));

    ASSERT_TRUE(SaveUserAttributesFile(first.c_str(), 7));
    ASSERT_TRUE(SaveUserAttributesFile(second.c_str(), 2));
    // One variable serves both loads: it holds 7 when the second begins, so the 2 afterwards shows
    // that a load overwrites an older value.
    int count = 0;
    ASSERT_TRUE(LoadUserAttributesFile(first.c_str(), count));
    EXPECT_EQ(count, 7);
    ASSERT_TRUE(LoadUserAttributesFile(second.c_str(), count));
    EXPECT_EQ(count, 2);
}

TEST(UserAttributesTest, SaveWritesTheCountAsAnAttribute)
{
    StartupTest::TemporaryFolder root;
    const std::string path = root.Path() + "/G.xml";
    WriteFileBytes(path, "old text that is longer than the new document, to be replaced as a whole");
    ASSERT_TRUE(SaveUserAttributesFile(path.c_str(), 42));
    // The comparison covers the whole file, including the two CRLF pairs at the end, so a
    // remainder of the longer old text would show.
    EXPECT_EQ(ReadFileBytes(path), "<KestrixUserAttributes LaunchCount=\"42\"/>\r\n\r\n");
    // A single entry in the folder means that replacing the file left no temporary one beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.Path()), {}), 1);

    LogCapture log;
    // Saving does not create folders; that is left to GetUserAttributesPath, so a path below a
    // missing folder has to fail.
    EXPECT_FALSE(SaveUserAttributesFile((root.Path() + "/missing/G.xml").c_str(), 1));
    EXPECT_TRUE(log.Has(2, "SaveKestrixUserAttributes - failed to save user attributes file, filepath=" +
                               root.Path() + "/missing/G.xml."));
}

TEST(UserAttributesTest, LoadTakesOnlyAUsableCount)
{
    struct Case
    {
        const char* name;
        const char* bytes; // null: no file
        bool result;
        int count; // after loading into a count of 0
        int level; // of the logged line, 0 for none
        const char* message;
    };
    // One byte above the limit, 65537 spaces. The size check refuses it before parsing, which is
    // why its case expects the "failed to load" message and not the "failed to parse" one.
    const std::string large(kMaxUserAttributesBytes + 1, ' ');
    const Case cases[] = {
        {"no file", nullptr, false, 0, 0, nullptr},
        {"count", "<KestrixUserAttributes LaunchCount=\"41\"/>\r\n", true, 41, 0, nullptr},
        {"no count", "<KestrixUserAttributes/>", true, 0, 3,
         "LoadKestrixUserAttributes - some fields were not present in the user attributes file, "
         "filepath=%s."},
        {"other root", "<Other LaunchCount=\"9\"/>", true, 0, 3,
         "LoadKestrixUserAttributes - some fields were not present in the user attributes file, "
         "filepath=%s."},
        {"not xml", "LaunchCount=9", false, 0, 2,
         "LoadKestrixUserAttributes - failed to parse user attributes file, filepath=%s."},
        {"negative", "<KestrixUserAttributes LaunchCount=\"-3\"/>", true, 0, 3,
         "LoadKestrixUserAttributes - launch count out of range, count=-3, filepath=%s."},
        {"at the limit", "<KestrixUserAttributes LaunchCount=\"2147483647\"/>", true, 0, 3,
         "LoadKestrixUserAttributes - launch count out of range, count=2147483647, filepath=%s."},
        {"too large", large.c_str(), false, 0, 2,
         "LoadKestrixUserAttributes - failed to load existing user attributes file, filepath=%s."},
    };
    StartupTest::TemporaryFolder root;
    const std::string path = root.Path() + "/G.xml";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, without which "no file" would depend on its place in
        // the table; removing a file that is not there is no error.
        std::filesystem::remove(path);
        if (c.bytes != nullptr)
        {
            WriteFileBytes(path, c.bytes);
        }
        LogCapture log;
        // Starting from 0 makes an expected count of 0 mean "left unchanged" in the refused cases.
        int count = 0;
        EXPECT_EQ(LoadUserAttributesFile(path.c_str(), count), c.result);
        EXPECT_EQ(count, c.count);
        if (c.message != nullptr)
        {
            std::string message = c.message;
            // Puts the path where the loader's format has it. A message in the table must contain
            // "%s", because replace throws when find returns npos.
            message.replace(message.find("%s"), 2, path);
            EXPECT_TRUE(log.Has(c.level, message)) << log.All();
        }
    }
}

} // namespace
