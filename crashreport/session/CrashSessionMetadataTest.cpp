/*
 * Checks the small metadata file that records a time beside a named file, and the upload decision
 * made from it. Each test writes through the save calls or puts raw bytes in place, then reads the
 * result back as file bytes, return values and captured stderr text. The tests take m_wall from
 * the fixture as the current time and change it to move the clock, so no test has to wait.
 */
#include "crashreport/session/CrashSessionTestSupport.h"

#include <climits>
#include <string>

namespace
{

using CrashSessionMetadataTest = CrashSessionFixture;

// One hour in nanoseconds, the unit of m_wall and of the stored times.
constexpr int64_t kHour = 3600000000000LL;

TEST_F(CrashSessionMetadataTest, SavedFileIsTwelveLittleEndianBytes)
{
    const std::string name = m_work + "/.upload";
    ASSERT_TRUE(SaveMetadata(name.c_str(), 0x0102030405060708LL));
    // Four bytes of version 2 come first, then the eight bytes of the time, lowest byte first. The
    // length 12 is passed because the text contains NUL bytes that would otherwise end it early.
    EXPECT_EQ(std::string("\x02\x00\x00\x00\x08\x07\x06\x05\x04\x03\x02\x01", 12),
              ReadFile(name + ".metadata"));
    int64_t time = 0;
    ASSERT_TRUE(LoadMetadata(name.c_str(), &time));
    EXPECT_EQ(0x0102030405060708LL, time);

    // A negative time must survive as two's complement: -2 is stored as fe followed by seven ff
    // bytes.
    m_wall = -2;
    ASSERT_TRUE(zelCrashReportSaveMetadataNow(name.c_str()));
    EXPECT_EQ(std::string("\x02\x00\x00\x00\xfe\xff\xff\xff\xff\xff\xff\xff", 12),
              ReadFile(name + ".metadata"));

    char out[kCrashSessionPathSize];
    ASSERT_TRUE(zelCrashReportMetadataPath("a/b", out, sizeof(out)));
    EXPECT_STREQ("a/b.metadata", out);
    // The text "a/b.metadata" has 12 characters and needs 13 bytes with its NUL, so a size of 12
    // is one too small.
    EXPECT_FALSE(zelCrashReportMetadataPath("a/b", out, 12));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(SaveMetadata((m_work + "/missing/.upload").c_str(), 1));
    EXPECT_EQ("SaveMetadata: Unable to create metadata file " + m_work + "/missing/.upload.metadata\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(CrashSessionMetadataTest, UploadIsDueWithoutValidMetadataOrAfterMoreThanAnHour)
{
    const std::string name = m_work + "/.upload";
    const std::string file = name + ".metadata";
    const std::string version2("\x02\x00\x00\x00", 4);
    // The version 3 row has the full 12 bytes, so only its version can be the reason for the
    // message. A missing or empty file is due without any message.
    const struct
    {
        const char* label;
        std::string content; // null: no file
        bool exists;
        bool due;
        const char* message;
    } cases[] = {
        {"no file", "", false, true, ""},
        {"empty file", "", true, true, ""},
        {"version 3", std::string("\x03\x00\x00\x00", 4) + std::string(8, '\0'), true, true,
         "LoadMetadata: Metadata version for %s is corrupt or out-of-date, ignoring\n"},
        {"two bytes", std::string("\x02\x00", 2), true, true,
         "LoadMetadata: Metadata version for %s is corrupt or out-of-date, ignoring\n"},
        {"short time", version2 + "\x01\x02", true, true,
         "LoadMetadata: Unable to read date from %s, ignoring\n"},
    };
    for (const auto& c : cases)
    {
        unlink(file.c_str());
        if (c.exists)
        {
            WriteFile(file, c.content);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.due, zelCrashReportIsUploadDue(name.c_str())) << c.label;
        std::string expected = c.message;
        const size_t at = expected.find("%s");
        if (at != std::string::npos)
        {
            expected.replace(at, 2, file);
        }
        EXPECT_EQ(expected, testing::internal::GetCapturedStderr()) << c.label;
    }

    // The limit is strict: a difference of exactly kHour is not due, one nanosecond more is. The
    // LLONG_MIN row matters because subtracting it from a non-negative clock value overflows
    // int64_t.
    const struct
    {
        int64_t stored;
        bool due;
    } times[] = {
        {m_wall - 59 * 60 * 1000000000LL, false},
        {m_wall - kHour, false}, // exactly an hour later: not yet
        {m_wall - kHour - 1, true},
        {m_wall + kHour, false}, // in the future
        {LLONG_MAX, false},
        {LLONG_MIN, true},
    };
    for (const auto& t : times)
    {
        ASSERT_TRUE(SaveMetadata(name.c_str(), t.stored));
        EXPECT_EQ(t.due, zelCrashReportIsUploadDue(name.c_str())) << t.stored;
    }

    // The folder methods use the same .upload name as above. The last row left LLONG_MIN there,
    // which is due, so the false answer shows that SaveUploadTime replaced it.
    CrashSessionPath folder;
    ASSERT_TRUE(folder.Assign(m_work.c_str()));
    ASSERT_TRUE(folder.SaveUploadTime());
    EXPECT_FALSE(folder.IsUploadDue());
    m_wall += kHour + 1;
    EXPECT_TRUE(folder.IsUploadDue());
}

TEST_F(CrashSessionMetadataTest, RemovingMissingMetadataCountsAsRemoved)
{
    const std::string name = m_work + "/x.dmp";
    EXPECT_TRUE(zelCrashReportMetadataRemove(name.c_str()));
    ASSERT_TRUE(SaveMetadata(name.c_str(), 5));
    EXPECT_TRUE(zelCrashReportMetadataRemove(name.c_str()));
    EXPECT_FALSE(Exists(name + ".metadata"));

    // A directory with a file in it cannot be removed as a file or as an empty folder, which
    // forces the error path even for root.
    ASSERT_EQ(0, mkdir((name + ".metadata").c_str(), 0700));
    WriteFile(name + ".metadata/inside", "x");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(zelCrashReportMetadataRemove(name.c_str()));
    EXPECT_EQ("zelCrashReportMetadataRemove: Error removing metadata file " + name + ".metadata",
              testing::internal::GetCapturedStderr());
}

} // namespace
