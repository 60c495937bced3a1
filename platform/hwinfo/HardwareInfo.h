#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Hardware facts the launcher fingerprints the machine with: network adapters, the first display
// adapter's PCI numbers and the disk drives. Everything is read from the kernel's sysfs and device nodes
// below a root folder ("" for the running system), so tests can point it at a fixture tree.
namespace HwInfo
{

// Interface types of a network adapter.
enum InterfaceType
{
    InterfaceTypeOther = 1,
    InterfaceTypeEthernet = 6,
    InterfaceTypeLoopback = 24,
    InterfaceTypeWireless = 71,
};

// One link-layer interface as the kernel lists it: name, ARPHRD hardware type and hardware address.
struct LinkInterface
{
    std::string name;
    unsigned short hardwareType = 0;
    std::vector<uint8_t> address;
};

// Fills the list in the kernel's order; false when the system cannot list its interfaces.
using LinkInterfaceLister = std::function<bool(std::vector<LinkInterface>& out, std::string& error)>;

// The running system's interfaces from getifaddrs (its packet-family entries).
bool ListLinkInterfaces(std::vector<LinkInterface>& out, std::string& error);

struct NetworkAdapter
{
    std::string name;
    int type = InterfaceTypeOther;
    std::vector<uint8_t> address;
    // Backed by a device (sys/class/net/<name>/device exists), not a virtual interface such as a bridge,
    // veth, tap or ifb.
    bool hasDevice = false;
    // The address is the device's own (addr_assign_type 0), not random, stolen or set by software.
    bool permanentAddress = false;

    // Whether the address identifies the machine: a device's own address that stays the same at every boot.
    bool IsPhysical() const { return hasDevice && permanentAddress; }
};

struct VideoAdapter
{
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    // Subsystem device number in the high 16 bits, subsystem vendor number in the low 16 bits.
    uint32_t subsystemId = 0;
    std::string slot; // PCI address, e.g. "0000:01:00.0"
};

// One disk drive under sys/block, with the texts its driver publishes (empty when it publishes none).
struct BlockDevice
{
    std::string name; // e.g. "sda", "nvme0n1"
    std::string vendor;
    std::string model;
    std::string serial;
    std::string revision;
    bool hasSize = false;
    uint64_t sizeBytes = 0;
    bool removable = false;
};

enum class IdentifyResult
{
    Ok,
    OpenFailed,
    RequestFailed,
};

class HardwareInfo
{
public:
    explicit HardwareInfo(std::string root = std::string(), LinkInterfaceLister lister = ListLinkInterfaces);

    const std::string& GetRoot() const { return m_root; }

    // Every listed interface with its type (Ethernet, wireless, loopback or other); wireless is told from
    // Ethernet by sys/class/net/<name>/wireless or phy80211. Whether it is backed by a device with its own
    // address comes from sys/class/net/<name>/device and addr_assign_type. False, with the reason, when
    // the list fails.
    bool GetNetworkAdapters(std::vector<NetworkAdapter>& out, std::string& error) const;

    // The first display-class PCI device (class 0x03xxxx) under sys/bus/pci/devices: the one the firmware
    // booted with (boot_vga "1") when there is one, else the lowest PCI address. False, with the reason,
    // when there is none.
    bool GetVideoAdapter(VideoAdapter& out, std::string& error) const;

    // The disk drives under sys/block that have a device behind them (no loop, RAM, mapper or optical
    // devices), in natural name order (sda, sdb, ..., sdz, sdaa). False when sys/block cannot be read.
    bool GetBlockDevices(std::vector<BlockDevice>& out) const;

    // The drive's 256-word ATA IDENTIFY answer through its device node dev/<name> (HDIO_GET_IDENTITY),
    // opened read-only or for reading and writing.
    IdentifyResult ReadAtaIdentify(const std::string& deviceName, bool writeAccess, uint16_t words[256],
                                   std::string& error) const;

private:
    std::string Path(const std::string& relative) const;

    std::string m_root;
    LinkInterfaceLister m_lister;
};

// Helpers for the parsing, exposed for tests.
namespace Internal
{
// A sysfs attribute: at most maxBytes of a regular file, cut at the first zero byte, one trailing line
// end dropped. False when it is missing, not a regular file or unreadable.
bool ReadAttribute(const std::string& path, std::string& out, size_t maxBytes = 4096);
// The same bytes without cutting or dropping anything (for binary attributes).
bool ReadRawAttribute(const std::string& path, std::string& out, size_t maxBytes = 4096);
// "0x10de", "10de" or "0x030000\n" as a number; false for anything else or a value above 32 bits.
bool ParseHex(const std::string& text, uint32_t& out);
// The serial of a unit-serial-number VPD page (page code 0x80); false when the page is malformed.
bool ParseSerialPage(const std::string& page, std::string& out);
// True when name a sorts before name b: shorter names first, then by bytes.
bool NaturalNameLess(const std::string& a, const std::string& b);
} // namespace Internal

} // namespace HwInfo
