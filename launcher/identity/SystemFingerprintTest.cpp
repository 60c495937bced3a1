/*
 * Checks the fingerprint against a made-up machine: a temporary folder stands in for the file
 * system root with its sys tree, and a function supplies the list of network interfaces. One test
 * compares the bytes composed for each fact with fixed texts, and those texts with fixed digests,
 * so a failure shows which of the two stages changed. The others compare the finished XML, for a
 * full machine and for one whose facts are missing. WriteMachine, Hardware and the constants
 * describe the same machine and must be changed together.
 */
#include "launcher/identity/SystemFingerprint.h"

#include "platform/hwinfo/HardwareInfo.h"

#include <gtest/gtest.h>

#include <linux/if_arp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;
namespace Internal = QlUtils::System::Internal;

// Digests computed with Python: base64.b64encode(hashlib.sha256(text).digest()) over the texts below.
constexpr const char* kVideoDigest = "k1BammmYOcTeHHjNgVQfRe0gSAAZ/tRUBqTtudYiqc8=";
// The digest of the video salt followed by twelve zero bytes, the fallback for an unread card.
constexpr const char* kZeroVideoDigest = "Yd+ghJGin4S00Nz+jknl7DToYgTihlH6UV0Ozu1eRzo=";
constexpr const char* kNetworkDigest = "JLBVk/HtVXox3pokZPJu97/BQKoptzV6hhLjsL6alc4=";
constexpr const char* kDriveDigest = "AgmkbHUeD6NUe7F//pvp1czVzV9N6f3Uhyh1m6XudWk=";
constexpr const char* kNameDigest = "iFhys3wRoEeHlxjEHXtt+hTKvHL8nnjwX4nbQWg3jgQ=";

// The hashed texts: salt, then the facts.
const std::string kVideoText = std::string("{E7B9D2F5-6A1B-4C7E-93D6-2F8E0B5A7C91}") +
                               std::string("\xde\x10\0\0\x80\x1b\0\0\x62\x14\x62\x33", 12);
// The address of eth0, the first qualifying adapter; wlan0 qualifies too but is not hashed.
const std::string kNetworkText = "{A4E2F7B1-9C3D-4E8A-B6F0-5D1C7A2E9B34}00-1B-21-3C-4D-5E";
// Two drives, each as salt, serial, model, revision, vendor and size, with no separators; the
// second has no vendor. The sizes are bytes in little-endian order: 1953525168 sectors of 512
// bytes are 1000204886016, or 0xE8E0DB6000, written 00 60 DB E0 E8 00 00 00. The explicit length 8
// keeps the zero bytes, which would otherwise end the literal.
const std::string kDriveText =
    std::string("{D9F1A6C3-2E7B-4A5D-8C1F-6B3E9D0A4F72}3S9ZBNK01Samsung SSD 8604B6QATA") +
    std::string("\x00\x60\xdb\xe0\xe8\x00\x00\x00", 8) +
    "{D9F1A6C3-2E7B-4A5D-8C1F-6B3E9D0A4F72}0203A1082143WDC PC SN73011170012" +
    std::string("\x00\x60\x25\x3c\x77\x00\x00\x00", 8);
const std::string kNameText = "{B2C7E9A4-5F1D-4B6E-A7C3-9E2D4F8B1A56}kestrix-test-host";

class SystemFingerprintTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart. Tests within one
        // process share the path, so it is cleared before and after each.
        m_root = (fs::temp_directory_path() / ("fingerprint-" + std::to_string(getpid()))).string();
        fs::remove_all(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Creates the parent folders as well, so a test can write any path below the root directly.
    void Write(const std::string& relative, const std::string& bytes) const
    {
        const fs::path path = fs::path(m_root) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // A machine with a display adapter, two fixed drives, a removable one and one without a size, and
    // two network adapters behind two virtual interfaces, a loopback and a tunnel.
    void WriteMachine() const
    {
        const std::string gpu = "sys/bus/pci/devices/0000:01:00.0/";
        Write(gpu + "class", "0x030000\n");
        Write(gpu + "vendor", "0x10de\n");
        Write(gpu + "device", "0x1b80\n");
        Write(gpu + "subsystem_vendor", "0x1462\n");
        // Subsystem device and vendor are expected as one number with the device in the upper
        // half: 0x3362 and 0x1462 give 0x33621462, bytes 62 14 62 33 in kVideoText.
        Write(gpu + "subsystem_device", "0x3362\n");
        Write(gpu + "boot_vga", "1\n");

        Write("sys/block/sda/device/vendor", "ATA     \n");
        Write("sys/block/sda/device/model", "Samsung SSD 860 \n");
        Write("sys/block/sda/device/rev", "4B6Q\n");
        // Four header bytes, the last being the length 10, then the serial. The expected text has
        // the characters of each pair swapped and the zero byte dropped: "S3Z9NB0K1" becomes
        // "3S9ZBNK01". The explicit length 14 is needed because the literal contains zeros.
        Write("sys/block/sda/device/vpd_pg80", std::string("\0\x80\0\x0aS3Z9NB0K1\0", 14));
        Write("sys/block/sda/size", "1953525168\n");
        Write("sys/block/sda/removable", "0\n");
        Write("sys/block/sdb/device/model", "Flash Disk\n");
        Write("sys/block/sdb/size", "60063744\n");
        // Marks the drive as removable, so it must not appear in kDriveText although it has a
        // model and a size.
        Write("sys/block/sdb/removable", "1\n");
        // This drive has a serial but no size file, and it is absent from kDriveText as well.
        Write("sys/block/vda/serial", "virt-disk-1\n");
        fs::create_directories(m_root + "/sys/block/vda/device");
        Write("sys/block/nvme0n1/device/model", "WDC PC SN730\n");
        // The pair swap applies here too, and the padding is dropped: "20301A801234" is expected
        // as "0203A1082143".
        Write("sys/block/nvme0n1/device/serial", "20301A801234        \n");
        Write("sys/block/nvme0n1/device/firmware_rev", "11170012\n");
        Write("sys/block/nvme0n1/size", "1000215216\n");
        Write("sys/block/nvme0n1/removable", "0\n");
        // The interface list gives wlan0 the Ethernet type; in sysfs this folder is what marks an
        // interface as wireless.
        fs::create_directories(m_root + "/sys/class/net/wlan0/wireless");
        // The two adapters are devices with their own addresses; the virtual ones listed before them are not.
        for (const char* adapter : {"eth0", "wlan0"})
        {
            fs::create_directories(m_root + "/sys/class/net/" + adapter + "/device");
            // In the kernel's numbering 0 is a permanent address; the values 1 and 3 below stand
            // for a random address and one set by software.
            Write(std::string("sys/class/net/") + adapter + "/addr_assign_type", "0\n");
        }
        Write("sys/class/net/ifb0/addr_assign_type", "1\n");
        Write("sys/class/net/br0/addr_assign_type", "3\n");
    }

    // With listOk false the function still fills the list but reports failure, so the test also
    // shows that entries from a failed listing are not used.
    HwInfo::HardwareInfo Hardware(bool listOk = true) const
    {
        return HwInfo::HardwareInfo(m_root,
                                    [listOk](std::vector<HwInfo::LinkInterface>& out, std::string&)
                                    {
                                        out = {
                                            {"ifb0", ARPHRD_ETHER, {0x9A, 0x3C, 0x11, 0x02, 0x7E, 0x01}},
                                            {"br0", ARPHRD_ETHER, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x01}},
                                            {"lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}},
                                            {"tun0", ARPHRD_NONE, {}},
                                            {"eth0", ARPHRD_ETHER, {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E}},
                                            {"wlan0", ARPHRD_ETHER, {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23}},
                                        };
                                        return listOk;
                                    });
    }

    std::string m_root;
};

TEST_F(SystemFingerprintTest, DigestsAreTakenOverSaltAndFacts)
{
    WriteMachine();
    const HwInfo::HardwareInfo hardware = Hardware();

    QlUtils::System::VideoCardIdentifiers video;
    ASSERT_TRUE(QlUtils::System::GetVideoCardIdentifiers(video, hardware));
    EXPECT_EQ(Internal::ComposeVideoCardText(video), kVideoText);

    QlUtils::System::NetworkCardAddresses addresses;
    ASSERT_TRUE(QlUtils::System::GetNetworkCardAddresses(addresses, hardware));
    // Two of six interfaces remain: ifb0 and br0 have the Ethernet type but no device behind them,
    // and lo and tun0 are of other types.
    ASSERT_EQ(addresses.GetCount(), 2);
    EXPECT_STREQ(addresses[0].c_str(), "00-1B-21-3C-4D-5E");
    EXPECT_STREQ(addresses[1].c_str(), "02-AB-CD-EF-01-23");
    EXPECT_EQ(Internal::ComposeNetworkCardText(addresses[0].c_str()), kNetworkText);

    QlUtils::System::HardDriveArray drives;
    ASSERT_TRUE(QlUtils::System::GetHardDriveDescriptions(drives, false, hardware));
    EXPECT_EQ(Internal::ComposeHardDriveText(drives), kDriveText);

    EXPECT_EQ(Internal::ComposeComputerNameText("kestrix-test-host"), kNameText);

    // Hashes the fixed texts, not the composed ones, so a fault in composing a text cannot hide or
    // cause a digest failure here.
    const std::pair<std::string, const char*> digests[] = {
        {kVideoText, kVideoDigest},
        {kNetworkText, kNetworkDigest},
        {kDriveText, kDriveDigest},
        {kNameText, kNameDigest},
    };
    for (const auto& [text, digest] : digests)
    {
        TarnUtil::StringFixed<64> out;
        Internal::DigestText(text, out);
        EXPECT_STREQ(out.c_str(), digest);
    }
}

TEST_F(SystemFingerprintTest, RecordOfAMachine)
{
    WriteMachine();
    TarnUtil::StringFixed<512> xml;
    // The name is passed in because the real host name would make the digest differ between
    // machines.
    QlUtils::System::ComputeSystemFingerprint(xml, Hardware(), "kestrix-test-host");
    EXPECT_EQ(std::string(xml.c_str()), std::string("<SystemFingerprint VideoCardId=\"") + kVideoDigest +
                                            "\" NetworkCardId=\"" + kNetworkDigest + "\" HardriveId=\"" +
                                            kDriveDigest + "\" ComputerName=\"" + kNameDigest + "\"/>");
}

TEST_F(SystemFingerprintTest, MissingFactsLeaveTheirFallbacks)
{
    // Nothing under the root and no adapter list: the video digest is over zeros, network and drives empty.
    TarnUtil::StringFixed<512> xml("old");
    // WriteMachine has not run, so the root does not even exist. The text "old" must be gone from
    // the result, which is compared as a whole.
    QlUtils::System::ComputeSystemFingerprint(xml, Hardware(false), "kestrix-test-host");
    EXPECT_EQ(std::string(xml.c_str()), std::string("<SystemFingerprint VideoCardId=\"") + kZeroVideoDigest +
                                            "\" NetworkCardId=\"\" HardriveId=\"\" ComputerName=\"" +
                                            kNameDigest + "\"/>");

    // Only removable drives and no qualifying adapter: still empty.
    Write("sys/block/sdb/device/model", "Flash Disk\n");
    Write("sys/block/sdb/size", "60063744\n");
    Write("sys/block/sdb/removable", "1\n");
    // The listing succeeds this time, but lo is a loopback and eth0 has no address, so the address
    // list is empty without an error.
    HwInfo::HardwareInfo loopbackOnly(
        m_root,
        [](std::vector<HwInfo::LinkInterface>& out, std::string&)
        {
            out = {{"lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}}, {"eth0", ARPHRD_ETHER, {}}};
            return true;
        });
    QlUtils::System::ComputeSystemFingerprint(xml, loopbackOnly, "kestrix-test-host");
    // The two attributes are neighbours in the record, so one search shows that both are empty.
    EXPECT_NE(std::string(xml.c_str()).find("NetworkCardId=\"\" HardriveId=\"\""), std::string::npos);
}

} // namespace
