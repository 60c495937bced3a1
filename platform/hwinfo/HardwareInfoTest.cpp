/*
 * Runs HardwareInfo and its parsing helpers against small sysfs look-alikes built in temporary
 * folders. A test fills a FixtureTree, hands its root to HardwareInfo, with a FixedList of links
 * where interfaces matter, and compares the results. One test queries the running system instead
 * and asserts only that the call succeeds. The order of writes to a tree does not matter as long
 * as they come before the query, because attributes are read on each call.
 */
#include "platform/hwinfo/HardwareInfo.h"

#include <gtest/gtest.h>

#include <linux/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using HwInfo::HardwareInfo;

// A fixture tree in a fresh temporary folder, removed afterwards.
class FixtureTree
{
public:
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and creates
    // the folder under the resulting unique name.
    FixtureTree()
    {
        std::string pattern = (fs::temp_directory_path() / "hwinfo-XXXXXX").string();
        m_root = mkdtemp(pattern.data());
    }
    // remove_all deletes symbolic links without following them, so the device links some tests
    // create are harmless to clean up.
    ~FixtureTree() { fs::remove_all(m_root); }

    const std::string& Root() const { return m_root; }

    // Creates missing parent folders first, so tests can name a deep file directly. Binary mode
    // and the std::string length keep embedded zero bytes, which the serial pages need. The
    // temporary stream closes at the end of the statement, so the bytes are in the file before any
    // query runs.
    void Write(const std::string& relative, const std::string& bytes) const
    {
        const fs::path path = fs::path(m_root) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    void Folder(const std::string& relative) const { fs::create_directories(fs::path(m_root) / relative); }

private:
    std::string m_root;
};

// The lambda holds its own copy of the links, so the lister stays valid after the argument is gone
// and can be called repeatedly. It replaces out rather than appending.
HwInfo::LinkInterfaceLister FixedList(std::vector<HwInfo::LinkInterface> links)
{
    return [links](std::vector<HwInfo::LinkInterface>& out, std::string&)
    {
        out = links;
        return true;
    };
}

// Every entry but lo and tun0 has the Ethernet hardware type, so the wireless results can come
// only from the folders: wlan0 has "wireless" and wlp2s0 has "phy80211", and either is enough.
TEST(HardwareInfoTest, NetworkAdaptersKeepTheListOrderAndTellWirelessFromEthernet)
{
    FixtureTree tree;
    tree.Folder("sys/class/net/wlan0/wireless");
    tree.Folder("sys/class/net/wlp2s0/phy80211");
    tree.Folder("sys/class/net/eth0");
    HardwareInfo info(tree.Root(), FixedList({
                                       {"lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}},
                                       {"wlan0", ARPHRD_ETHER, {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23}},
                                       {"eth0", ARPHRD_ETHER, {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E}},
                                       {"tun0", ARPHRD_NONE, {}},
                                       {"wlp2s0", ARPHRD_ETHER, {1, 2, 3, 4, 5, 6}},
                                       {"../x", ARPHRD_ETHER, {9}},
                                   }));
    std::vector<HwInfo::NetworkAdapter> adapters;
    std::string error;
    ASSERT_TRUE(info.GetNetworkAdapters(adapters, error));
    ASSERT_EQ(adapters.size(), 6u);
    // In list order. tun0 falls to Other through its hardware type; "../x" does so despite
    // ARPHRD_ETHER, because its name is not usable in a path and its type is never looked up.
    const int expected[] = {HwInfo::InterfaceTypeLoopback, HwInfo::InterfaceTypeWireless,
                            HwInfo::InterfaceTypeEthernet, HwInfo::InterfaceTypeOther,
                            HwInfo::InterfaceTypeWireless, HwInfo::InterfaceTypeOther};
    for (size_t i = 0; i < adapters.size(); ++i)
    {
        EXPECT_EQ(adapters[i].type, expected[i]) << adapters[i].name;
    }
    EXPECT_EQ(adapters[2].name, "eth0");
    EXPECT_EQ(adapters[2].address, (std::vector<uint8_t>{0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E}));
}

// Virtual interfaces (listed first here, as the kernel may) and addresses that software chose are told
// from the devices' own addresses.
TEST(HardwareInfoTest, NetworkAdaptersTellDevicesWithTheirOwnAddress)
{
    FixtureTree tree;
    tree.Write("sys/class/net/ifb0/addr_assign_type", "1\n");  // virtual, random address
    tree.Write("sys/class/net/br0/addr_assign_type", "3\n");   // virtual, set by software
    tree.Write("sys/class/net/veth1/addr_assign_type", "0\n"); // virtual, fixed address
    // These folders are the link targets. They must exist, because the device check follows links
    // and a dangling one would count as no device.
    tree.Folder("sys/devices/pci0000:00/0000:00:19.0");
    tree.Folder("sys/devices/usb1/1-1");
    for (const char* name : {"eth0", "wlan0", "usb0", "eth9"})
    {
        tree.Folder(std::string("sys/class/net/") + name);
    }
    // eth0 and wlan0 may share a target: only the existence of the link's target is examined, not
    // what it is.
    fs::create_directory_symlink(fs::path(tree.Root()) / "sys/devices/pci0000:00/0000:00:19.0",
                                 fs::path(tree.Root()) / "sys/class/net/eth0/device");
    fs::create_directory_symlink(fs::path(tree.Root()) / "sys/devices/pci0000:00/0000:00:19.0",
                                 fs::path(tree.Root()) / "sys/class/net/wlan0/device");
    fs::create_directory_symlink(fs::path(tree.Root()) / "sys/devices/usb1/1-1",
                                 fs::path(tree.Root()) / "sys/class/net/usb0/device");
    tree.Write("sys/class/net/eth0/addr_assign_type", "0\n");
    tree.Write("sys/class/net/wlan0/addr_assign_type", "0\n");
    tree.Folder("sys/class/net/wlan0/wireless");
    tree.Write("sys/class/net/usb0/addr_assign_type", "3\n"); // a device whose address was changed
    // eth9: a device folder without a device link or an assign type, as a broken tree may have.
    const std::vector<uint8_t> mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // All entries share one address and hardware type, so only the tree can tell them apart. gone0
    // is listed but has no folder at all, like an interface that vanished between listing and
    // reading.
    HardwareInfo info(tree.Root(), FixedList({{"ifb0", ARPHRD_ETHER, mac},
                                              {"br0", ARPHRD_ETHER, mac},
                                              {"veth1", ARPHRD_ETHER, mac},
                                              {"eth0", ARPHRD_ETHER, mac},
                                              {"usb0", ARPHRD_ETHER, mac},
                                              {"wlan0", ARPHRD_ETHER, mac},
                                              {"eth9", ARPHRD_ETHER, mac},
                                              {"gone0", ARPHRD_ETHER, mac}}));
    std::vector<HwInfo::NetworkAdapter> adapters;
    std::string error;
    ASSERT_TRUE(info.GetNetworkAdapters(adapters, error));
    std::vector<std::string> physical;
    for (const HwInfo::NetworkAdapter& adapter : adapters)
    {
        if (adapter.IsPhysical())
        {
            physical.push_back(adapter.name);
        }
    }
    // Both conditions are needed: veth1 has assign type 0 but no device, usb0 has a device but
    // type 3, and eth9 and gone0 have neither. The order is that of the list, not of the names'
    // creation.
    EXPECT_EQ(physical, (std::vector<std::string>{"eth0", "wlan0"}));
    ASSERT_EQ(adapters.size(), 8u);
    EXPECT_EQ(adapters[0].type, HwInfo::InterfaceTypeEthernet); // still listed with its type
    EXPECT_FALSE(adapters[0].hasDevice);
    // Index 4 is usb0: the device is seen, and only the assign type keeps it from being physical.
    EXPECT_TRUE(adapters[4].hasDevice);
    EXPECT_FALSE(adapters[4].permanentAddress);
}

// The lister's own text must reach the caller unchanged, and its false must end the query before
// any path is read.
TEST(HardwareInfoTest, NetworkAdapterListFailureIsReported)
{
    HardwareInfo info("",
                      [](std::vector<HwInfo::LinkInterface>&, std::string& error)
                      {
                          error = "no list";
                          return false;
                      });
    std::vector<HwInfo::NetworkAdapter> adapters;
    std::string error;
    EXPECT_FALSE(info.GetNetworkAdapters(adapters, error));
    EXPECT_EQ(error, "no list");
}

// Uses the default root and the getifaddrs lister. Which interfaces exist depends on the machine,
// so the list itself is not checked.
TEST(HardwareInfoTest, RunningSystemListsItsInterfaces)
{
    std::vector<HwInfo::NetworkAdapter> adapters;
    std::string error;
    EXPECT_TRUE(HardwareInfo().GetNetworkAdapters(adapters, error)) << error;
}

// Ends each value with a newline as sysfs does, so the tests also cover its removal before
// ParseHex. No boot_vga is written; a test that wants a boot device adds it.
void WritePciDevice(const FixtureTree& tree, const std::string& slot, const std::string& classCode,
                    const std::string& vendor, const std::string& device, const std::string& subVendor,
                    const std::string& subDevice)
{
    const std::string base = "sys/bus/pci/devices/" + slot + "/";
    tree.Write(base + "class", classCode + "\n");
    tree.Write(base + "vendor", vendor + "\n");
    tree.Write(base + "device", device + "\n");
    tree.Write(base + "subsystem_vendor", subVendor + "\n");
    tree.Write(base + "subsystem_device", subDevice + "\n");
}

// Two of the four devices qualify: 00:02.0 and 01:00.0, whose class 0x030200 is a different
// subclass under the same top byte. The network card at the lowest address and the device with the
// bad class must both be passed over.
TEST(HardwareInfoTest, VideoAdapterIsTheBootDisplayDeviceElseTheLowestAddress)
{
    FixtureTree tree;
    WritePciDevice(tree, "0000:00:01.0", "0x020000", "0x8086", "0x100e", "0x8086", "0x0001"); // network
    WritePciDevice(tree, "0000:00:02.0", "0x030000", "0x8086", "0x3e92", "0x1043", "0x8694");
    WritePciDevice(tree, "0000:00:03.0", "0xzz0000", "0x1234", "0x1111", "0x0", "0x0"); // unreadable class
    WritePciDevice(tree, "0000:01:00.0", "0x030200", "0x10de", "0x1b80", "0x1462", "0x3362");

    HwInfo::VideoAdapter adapter;
    std::string error;
    // No boot flag exists yet, so the lower of the two display addresses wins.
    ASSERT_TRUE(HardwareInfo(tree.Root()).GetVideoAdapter(adapter, error));
    EXPECT_EQ(adapter.slot, "0000:00:02.0");
    EXPECT_EQ(adapter.vendorId, 0x8086u);
    EXPECT_EQ(adapter.deviceId, 0x3e92u);
    // Subsystem device 0x8694 in the high half, subsystem vendor 0x1043 in the low half.
    EXPECT_EQ(adapter.subsystemId, 0x86941043u);

    // The flag goes to the higher address, so the result changes only if it overrides address
    // order. The same adapter object is reused, which also shows that each of its fields is
    // overwritten.
    tree.Write("sys/bus/pci/devices/0000:01:00.0/boot_vga", "1\n");
    ASSERT_TRUE(HardwareInfo(tree.Root()).GetVideoAdapter(adapter, error));
    EXPECT_EQ(adapter.slot, "0000:01:00.0");
    EXPECT_EQ(adapter.vendorId, 0x10deu);
    EXPECT_EQ(adapter.deviceId, 0x1b80u);
    EXPECT_EQ(adapter.subsystemId, 0x33621462u);
}

// Covers two ways to fail: a PCI folder holding only a network card, and a tree with no PCI folder
// at all.
TEST(HardwareInfoTest, NoVideoAdapterWithoutADisplayDevice)
{
    FixtureTree tree;
    WritePciDevice(tree, "0000:00:01.0", "0x020000", "0x8086", "0x100e", "0x8086", "0x0001");
    HwInfo::VideoAdapter adapter;
    std::string error;
    EXPECT_FALSE(HardwareInfo(tree.Root()).GetVideoAdapter(adapter, error));
    EXPECT_FALSE(error.empty());
    FixtureTree empty;
    // error still holds the earlier text at this point, so only the return value is checked.
    EXPECT_FALSE(HardwareInfo(empty.Root()).GetVideoAdapter(adapter, error));
}

// Each drive takes a different route through the fallbacks: sda uses rev and the serial page,
// nvme0n1 uses firmware_rev and the device's serial, and vda uses the serial beside its device
// folder. loop0 and sr0 must be left out.
TEST(HardwareInfoTest, BlockDevicesAreThePhysicalDrivesInNaturalOrder)
{
    FixtureTree tree;
    // An ATA disk behind the SCSI layer: its serial is only in the unit-serial-number page.
    tree.Write("sys/block/sda/device/vendor", "ATA     \n");
    tree.Write("sys/block/sda/device/model", "Samsung SSD 860 \n");
    tree.Write("sys/block/sda/device/rev", "4B6Q\n");
    tree.Write("sys/block/sda/device/type", "0\n");
    // The explicit length is needed because the literal contains zeros. The 14 bytes are a 4-byte
    // header, nine characters and a final zero; the header's length 0x0a covers the last ten, so
    // the zero has to be cut from the serial.
    tree.Write("sys/block/sda/device/vpd_pg80", std::string("\0\x80\0\x0aS3Z9NB0K1\0", 14));
    tree.Write("sys/block/sda/size", "1953525168\n");
    tree.Write("sys/block/sda/removable", "0\n");
    // sdb has no type file, which must not exclude it.
    tree.Write("sys/block/sdb/device/model", "Flash Disk\n");
    tree.Write("sys/block/sdb/size", "not a number\n");
    tree.Write("sys/block/sdb/removable", "1\n");
    tree.Write("sys/block/nvme0n1/device/model", "WDC PC SN730\n");
    tree.Write("sys/block/nvme0n1/device/serial", "20301A801234        \n");
    tree.Write("sys/block/nvme0n1/device/firmware_rev", "11170012\n");
    tree.Write("sys/block/nvme0n1/size", "1000215216\n");
    tree.Write("sys/block/vda/serial", "virt-disk-1\n");
    // An empty device folder is enough for the drive to be listed.
    tree.Folder("sys/block/vda/device");
    tree.Write("sys/block/sdaa/device/model", "Last\n");
    tree.Write("sys/block/sdaa/size", "99999999999999999999\n"); // more bytes than 64 bits hold
    tree.Write("sys/block/loop0/size", "8\n");                   // no device behind it
    tree.Write("sys/block/sr0/device/type", "5\n");              // optical drive
    tree.Write("sys/block/sr0/device/model", "DVD-ROM\n");

    std::vector<HwInfo::BlockDevice> drives;
    ASSERT_TRUE(HardwareInfo(tree.Root()).GetBlockDevices(drives));
    std::vector<std::string> names;
    for (const auto& drive : drives)
    {
        names.push_back(drive.name);
    }
    // Names of three letters come first, in byte order, then sdaa with four and nvme0n1 with
    // seven. Plain byte order would put nvme0n1 first and sdaa between sda and sdb.
    EXPECT_EQ(names, (std::vector<std::string>{"sda", "sdb", "vda", "sdaa", "nvme0n1"}));

    // The padding spaces are kept; only the line end is removed.
    EXPECT_EQ(drives[0].vendor, "ATA     ");
    EXPECT_EQ(drives[0].model, "Samsung SSD 860 ");
    EXPECT_EQ(drives[0].revision, "4B6Q");
    EXPECT_EQ(drives[0].serial, "S3Z9NB0K1");
    EXPECT_TRUE(drives[0].hasSize);
    EXPECT_EQ(drives[0].sizeBytes, 1953525168ull * 512);
    EXPECT_FALSE(drives[0].removable);

    EXPECT_TRUE(drives[1].removable);
    // A size that is not a number leaves the drive listed, with its size marked unknown.
    EXPECT_FALSE(drives[1].hasSize);
    EXPECT_EQ(drives[2].serial, "virt-disk-1");
    // sdaa's digits are all valid, so it is the overflow bound that refuses them.
    EXPECT_FALSE(drives[3].hasSize);
    EXPECT_EQ(drives[4].serial, "20301A801234        ");
    EXPECT_EQ(drives[4].revision, "11170012");
    // A text the driver does not publish stays empty and is no error.
    EXPECT_EQ(drives[4].vendor, "");

    // Without sys/block the query fails, unlike a folder that exists but holds no drives.
    FixtureTree empty;
    EXPECT_FALSE(HardwareInfo(empty.Root()).GetBlockDevices(drives));
}

// Goes through the cases where a plain read would give too much, the wrong bytes, or never return.
TEST(HardwareInfoTest, AttributesAreReadDefensively)
{
    FixtureTree tree;
    std::string text;
    tree.Write("long", std::string(10000, 'a'));
    // The file is a hundred times longer than the limit: it is cut, and the read still succeeds.
    ASSERT_TRUE(HwInfo::Internal::ReadAttribute(tree.Root() + "/long", text, 100));
    EXPECT_EQ(text.size(), 100u);
    // Six bytes with a zero in the middle. The text ends at the zero, so the newline after it
    // plays no part.
    tree.Write("zero", std::string("ab\0cd\n", 6));
    ASSERT_TRUE(HwInfo::Internal::ReadAttribute(tree.Root() + "/zero", text));
    EXPECT_EQ(text, "ab");
    tree.Folder("folder");
    // A folder can be opened for reading, so this depends on the regular-file check, not on a
    // failing open.
    EXPECT_FALSE(HwInfo::Internal::ReadAttribute(tree.Root() + "/folder", text));
    EXPECT_FALSE(HwInfo::Internal::ReadAttribute(tree.Root() + "/missing", text));
    // A FIFO would block an ordinary reader until a writer comes.
    const std::string fifo = tree.Root() + "/fifo";
    // If the non-blocking open were dropped, the next call would hang here instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(HwInfo::Internal::ReadAttribute(fifo, text));
}

// The accepted cases cover a missing prefix, upper case, leading zeros and the largest 32-bit
// value. The refused ones cover one above that value, no digits with and without the prefix, a
// trailing space and a sign.
TEST(HardwareInfoTest, HexNumbers)
{
    struct Case
    {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0x10de", true, 0x10de},
        {"10DE", true, 0x10de},
        {"0x030000", true, 0x030000},
        {"0xffffffff", true, 0xffffffffu},
        {"0x100000000", false, 0},
        {"", false, 0},
        {"0x", false, 0},
        {"0x10de ", false, 0},
        {"-1", false, 0},
    };
    for (const Case& c : cases)
    {
        uint32_t value = 0;
        EXPECT_EQ(HwInfo::Internal::ParseHex(c.text, value), c.ok) << c.text;
        // The number is compared only after success, since ParseHex leaves its output alone on
        // failure.
        if (c.ok)
        {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(HardwareInfoTest, SerialPages)
{
    std::string serial;
    // The literal is split after \x03 because A, B and C are hex digits and would otherwise be
    // taken into the escape. The page states three bytes, so "xyz" must be ignored.
    EXPECT_TRUE(HwInfo::Internal::ParseSerialPage(std::string("\0\x80\0\x03"
                                                              "ABCxyz",
                                                              10),
                                                  serial));
    EXPECT_EQ(serial, "ABC");
    // A length of zero is a well-formed page with an empty serial. It also shows that the earlier
    // "ABC" is overwritten.
    EXPECT_TRUE(HwInfo::Internal::ParseSerialPage(std::string("\0\x80\0\0", 4), serial));
    EXPECT_EQ(serial, "");
    // The header promises nine bytes but only three follow.
    EXPECT_FALSE(HwInfo::Internal::ParseSerialPage(std::string("\0\x80\0\x09"
                                                               "ABC",
                                                               7),
                                                   serial)); // too short
    EXPECT_FALSE(HwInfo::Internal::ParseSerialPage(std::string("\0\x83\0\x03"
                                                               "ABC",
                                                               7),
                                                   serial)); // other page
    // The page code is right, but the page ends before its length field.
    EXPECT_FALSE(HwInfo::Internal::ParseSerialPage(std::string("\0\x80", 2), serial));
}

// Separates the two failures without needing a real drive, so the successful request is not
// covered here.
TEST(HardwareInfoTest, IdentifyNeedsABlockDevice)
{
    FixtureTree tree;
    tree.Write("dev/sda", "not a device");
    HardwareInfo info(tree.Root());
    uint16_t words[256];
    std::string error;
    // A regular file opens normally and is then refused for not being a block device.
    EXPECT_EQ(info.ReadAtaIdentify("sda", false, words, error), HwInfo::IdentifyResult::RequestFailed);
    // dev/sdb does not exist, so the open itself fails.
    EXPECT_EQ(info.ReadAtaIdentify("sdb", false, words, error), HwInfo::IdentifyResult::OpenFailed);
    // The path would resolve to the existing file and give RequestFailed. OpenFailed therefore
    // shows that the name was refused before any open.
    EXPECT_EQ(info.ReadAtaIdentify("../dev/sda", false, words, error), HwInfo::IdentifyResult::OpenFailed);
}

} // namespace
