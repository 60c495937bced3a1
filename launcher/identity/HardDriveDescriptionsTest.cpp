/*
 * Tests the hard drive reader at three levels: raw IDENTIFY words, single serial and descriptor
 * texts, and a whole sysfs-like tree laid out in a temporary folder. The small helpers at the top
 * build a 256-word block in the byte order the reader expects, so each case sets only the words it
 * is about. Expected sizes are sector counts times 512, and expected texts are trimmed.
 */
#include "launcher/identity/HardDriveDescriptions.h"

#include "platform/hwinfo/HardwareInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

using QlUtils::System::HardDriveArray;
using QlUtils::System::HardDriveDescription;
namespace Internal = QlUtils::System::Internal;

// Puts ASCII text into IDENTIFY words first..last, high byte first, padded with spaces.
void PutText(uint16_t words[256], int first, int last, const std::string& text)
{
    for (int i = first; i <= last; ++i)
    {
        // Word i carries characters at and at + 1: with first = 27, word 28 gets characters 2 and
        // 3. Text beyond the last word is dropped.
        const size_t at = static_cast<size_t>(i - first) * 2;
        // Held as unsigned char, a byte of 0x80 or above cannot spread its sign bit into the other
        // half of the word.
        const unsigned char high = at < text.size() ? static_cast<unsigned char>(text[at]) : ' ';
        const unsigned char low = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : ' ';
        words[i] = static_cast<uint16_t>((high << 8) | low);
    }
}

struct Identify
{
    // Zeroed, so that a word a test does not set reads as 0; the cases without type bits or a
    // 48-bit count rely on this.
    uint16_t words[256] = {};
    Identify(const std::string& serial, const std::string& model, const std::string& revision)
    {
        // The ranges give 20 characters for the serial, 40 for the model and 8 for the revision.
        PutText(words, 10, 19, serial);
        PutText(words, 27, 46, model);
        PutText(words, 23, 26, revision);
    }
};

TEST(HardDriveDescriptionsTest, IdentifyWordsFillAnEntry)
{
    Identify lba48("    S3Z9NB0K123456", "Samsung SSD 860 EVO 500GB", "RVT01B6Q");
    lba48.words[0] = 0x0040; // fixed
    lba48.words[21] = 0x0100;
    lba48.words[83] = 0x4400; // 48-bit sector count present
    // Words 100 to 102 are joined lowest first: 0x6030, 0x3A38 and 0x0001 make 0x13A386030
    // sectors. The count needs more than 32 bits, so a reader that cut it to 32 would fail here.
    lba48.words[100] = 0x6030;
    lba48.words[101] = 0x3A38;
    lba48.words[102] = 0x0001;
    lba48.words[61] = 0xFFFF; // the 28-bit count is ignored then
    HardDriveArray drives;
    // 3 is the drive number and 2 the entry to fill. The expected controller texts fit number / 2
    // for the controller and number % 2 for master or slave: 3 gives secondary and slave, 9 gives
    // unknown and slave, 0 gives primary and master.
    Internal::ReadIdentifyWords(lba48.words, 3, 2, drives);

    ASSERT_EQ(drives.GetCount(), 3);
    EXPECT_EQ(drives[0].type, HardDriveDescription::TypeOther); // the gap holds empty descriptions
    EXPECT_TRUE(drives[0].serial.IsEmpty());
    // The reference stays in use over the later readings, which address entries 2 and 0; both
    // exist by now, so the array has no need to grow.
    const HardDriveDescription& drive = drives[2];
    EXPECT_STREQ(drive.serial.c_str(), "S3Z9NB0K123456");
    EXPECT_STREQ(drive.model.c_str(), "Samsung SSD 860 EVO 500GB");
    EXPECT_STREQ(drive.revision.c_str(), "RVT01B6Q");
    EXPECT_STREQ(drive.vendor.c_str(), "");
    EXPECT_STREQ(drive.controller.c_str(), "Secondary Controller - Slave drive");
    EXPECT_EQ(drive.bufferSize, 0x100u * 512);
    EXPECT_EQ(drive.size, 0x000000013A386030ull * 512);
    EXPECT_EQ(drive.type, HardDriveDescription::TypeFixed);
    EXPECT_TRUE(drive.validated);

    // A second reading into the same entry is added to its texts.
    Identify lba28(std::string("AB\0\0CD", 6), "Disk", "1");
    lba28.words[0] = 0x00C0; // removable wins over fixed
    // Word 83 stays 0 here, so the size comes from words 61 (high) and 60 (low): 0x00125678
    // sectors. The explicit length 6 above keeps the zero bytes in the serial, and only the AB
    // before them is appended.
    lba28.words[60] = 0x5678;
    lba28.words[61] = 0x0012;
    Internal::ReadIdentifyWords(lba28.words, 9, 2, drives);
    EXPECT_STREQ(drive.serial.c_str(), "S3Z9NB0K123456AB");
    EXPECT_STREQ(drive.model.c_str(), "Samsung SSD 860 EVO 500GBDisk");
    EXPECT_STREQ(drive.controller.c_str(), "Unknown Controller - Slave drive");
    EXPECT_EQ(drive.size, 0x00125678ull * 512);
    EXPECT_EQ(drive.type, HardDriveDescription::TypeRemovable);

    // Word 0 has neither type bit set. The reading goes into entry 0, until now an empty gap.
    Identify neither("X", "Y", "Z");
    Internal::ReadIdentifyWords(neither.words, 0, 0, drives);
    EXPECT_EQ(drives[0].type, HardDriveDescription::TypeOther);
    EXPECT_STREQ(drives[0].controller.c_str(), "Primary Controller - Master drive");
    EXPECT_FALSE(drives[0].validated); // one character
}

// AB and -B differ only in the first character, so that one decides for a short serial, and 9
// shows that a lone character is not enough. Failing that, a letter or digit at the twentieth
// place is accepted.
TEST(HardDriveDescriptionsTest, SerialRule)
{
    struct Case
    {
        const char* serial;
        bool validated;
    } cases[] = {
        {"", false},
        {"9", false},
        {"AB", true},
        {"-B", false},
        {"-------------------9", true},    // 20 characters, the twentieth a digit
        {"------------------9", false},    // 19 characters
        {"--------------------", false},   // 20 characters, no letter or digit at either place
        {"-------------------X---", true}, // longer, the twentieth a letter
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Internal::IsValidSerial(c.serial), c.validated) << c.serial;
    }
}

// Decoding comes before swapping: 57 58 44 31 32 reads as WXD12, whose pairs WX and D1 turn into
// XW and 1D while the 2 stays. In the last case 1A decodes to a control character, so the original
// text is kept and swapped instead. The literal with \x01 is split so that the c and d after it
// are not read as part of the escape.
TEST(HardDriveDescriptionsTest, DescriptorTexts)
{
    struct Case
    {
        const char* text;
        bool swap;
        const char* decoded;
    } cases[] = {
        {"", false, ""},
        {"  ATA     ", false, "ATA"},   // not hexadecimal: the text itself, trimmed
        {"5758443132", false, "WXD12"}, // pairs of hexadecimal digits
        {"5758443132", true, "XW1D2"},  // the decoded text swapped pair by pair
        {"4142004344", false, "AB"},    // a zero byte ends the text
        {"414 ", false, "A@"},          // a space counts as '0'
        {"ff41", false, "ff41"},        // 0xff is not text
        {"ab\x01"
         "cd",
         false, ""},          // a control character in the text gives nothing
        {"abc", true, "bac"}, // the odd last character has no partner
        {"20301A801234        ", true, "0203A1082143"},
    };
    for (const Case& c : cases)
    {
        // Starts filled, so the cases that expect an empty text also prove that the old content is
        // replaced.
        TarnUtil::StringFixed<64> out("old");
        Internal::DecodeDescriptorText(c.text, c.swap, out);
        EXPECT_STREQ(out.c_str(), c.decoded) << c.text;
    }
}

TEST(HardDriveDescriptionsTest, WithoutDeviceAccessTheDescriptorTextsAreUsed)
{
    // The process id keeps test runs that overlap from sharing a folder.
    const std::string root =
        (std::filesystem::temp_directory_path() / ("hdd-" + std::to_string(getpid()))).string();
    auto write = [&root](const std::string& relative, const std::string& text)
    {
        // An ofstream does not create folders, so they have to exist before the file is opened.
        // The unnamed stream closes at the end of its statement, which puts the text in the file
        // before anything reads it.
        std::filesystem::create_directories(std::filesystem::path(root + "/" + relative).parent_path());
        std::ofstream(root + "/" + relative) << text;
    };
    write("sys/block/sda/device/vendor", "ATA     \n");
    write("sys/block/sda/device/model", "ST1000DM003-1CH1\n");
    write("sys/block/sda/device/serial", "    Z1D5ABCD\n");
    write("sys/block/sda/size", "1953525168\n");
    write("sys/block/sda/removable", "0\n");
    write("sys/block/sdb/device/model", "Cruzer\n");
    write("sys/block/sdb/size", "60063744\n");
    write("sys/block/sdb/removable", "1\n");
    write("sys/block/sdc/device/model", "No size\n");
    write("dev/sda", "regular file, no IDENTIFY");

    HardDriveArray drives;
    EXPECT_TRUE(QlUtils::System::GetHardDriveDescriptions(drives, false, HwInfo::HardwareInfo(root)));
    ASSERT_EQ(drives.GetCount(), 3);
    EXPECT_STREQ(drives[0].vendor.c_str(), "ATA");
    EXPECT_STREQ(drives[0].model.c_str(), "ST1000DM003-1CH1");
    // The serial is trimmed and its pairs swapped: Z1 D5 AB CD becomes 1Z 5D BA DC. Vendor and
    // model are trimmed but not swapped.
    EXPECT_STREQ(drives[0].serial.c_str(), "1Z5DBADC");
    EXPECT_TRUE(drives[0].validated);
    EXPECT_EQ(drives[0].size, 1953525168ull * 512);
    EXPECT_EQ(drives[0].type, HardDriveDescription::TypeFixed);
    EXPECT_EQ(drives[1].type, HardDriveDescription::TypeRemovable);
    // sdc has neither a size nor a removable file; it is still listed, with size 0 and no definite
    // type.
    EXPECT_EQ(drives[2].type, HardDriveDescription::TypeOther);
    EXPECT_EQ(drives[2].size, 0u);

    HardDriveArray none;
    EXPECT_FALSE(
        QlUtils::System::GetHardDriveDescriptions(none, false, HwInfo::HardwareInfo(root + "/missing")));
    EXPECT_TRUE(none.IsEmpty());
    std::filesystem::remove_all(root);
}

} // namespace
