/*
 * Collects facts about network interfaces, the display adapter and disks by reading small text
 * files below a root folder, plus one ioctl on a device node. The queries build paths with Path(),
 * read files through Internal::ReadRawAttribute, directly or by way of ReadAttribute, and turn the
 * text into numbers with the parsers here. Interface names come from the lister passed to the
 * constructor, not from the root, so a fixture has to supply both. An optional attribute that is
 * missing leaves a default field and keeps the item. The list queries append to the caller's
 * vector and do not clear it.
 */
#include "platform/hwinfo/HardwareInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/hdreg.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace HwInfo
{

namespace
{

// Limits against trees that are not what they claim to be.
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxNameBytes = 255;
// The display class of PCI devices, in the top byte of the 24-bit class code.
constexpr uint32_t kDisplayClass = 0x03;
// SCSI peripheral type of CD and DVD drives.
constexpr const char* kOpticalType = "5";

// The number stays beside the text because strerror's wording can vary with the locale.
std::string ErrorText(int error)
{
    return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

// stat follows links, so a dangling link counts as absent, and so does a path that may not be
// searched.
bool IsPathExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The names in a directory other than "." and "..", unsorted; false when it cannot be opened.
bool ListDirectory(const std::string& path, std::vector<std::string>& out, std::string& error)
{
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
    {
        error = "cannot open " + path + ": " + ErrorText(errno);
        return false;
    }
    // The cap counts names already in out. Reaching it ends the listing but still returns true
    // with the names gathered so far.
    while (out.size() < kMaxEntries)
    {
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr)
        {
            break;
        }
        // Copied at once, because the entry belongs to the directory stream and the next readdir
        // may overwrite it.
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.size() > kMaxNameBytes)
        {
            continue;
        }
        out.push_back(name);
    }
    closedir(directory);
    return true;
}

// A failed read leaves text untouched, so a missing file and an empty one both give "". Code that
// must tell them apart calls ReadAttribute itself, as the fallbacks in GetBlockDevices do.
std::string Attribute(const std::string& path)
{
    std::string text;
    Internal::ReadAttribute(path, text);
    return text;
}

// The hardware type alone is not enough: wireless interfaces commonly report ARPHRD_ETHER as well,
// so the sysfs folders decide that case. The name goes into a path here, so the caller has to pass
// it through IsUsableName first.
int AdapterType(const std::string& netFolder, const LinkInterface& link)
{
    switch (link.hardwareType)
    {
    case ARPHRD_ETHER:
        if (IsPathExists(netFolder + "/" + link.name + "/wireless") ||
            IsPathExists(netFolder + "/" + link.name + "/phy80211"))
        {
            return InterfaceTypeWireless;
        }
        return InterfaceTypeEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return InterfaceTypeWireless;
    case ARPHRD_LOOPBACK:
        return InterfaceTypeLoopback;
    default:
        return InterfaceTypeOther;
    }
}

// Accepts only a name that stays a single component when joined to a folder; "../x" would
// otherwise lead out of it.
bool IsUsableName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

} // namespace

namespace Internal
{

bool ReadRawAttribute(const std::string& path, std::string& out, size_t maxBytes)
{
    // Non-blocking so that a FIFO planted in a tree cannot stall the reader.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    struct stat info;
    // Checking the open descriptor rather than the path means the file tested is the file read. A
    // folder can be opened read-only, so it is turned away here, as is a FIFO.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        close(fd);
        return false;
    }
    std::string bytes(maxBytes, '\0');
    size_t have = 0;
    bool ok = true;
    // read may return fewer bytes than asked for, so the loop runs to the end of the file or the
    // limit. A longer file is cut at maxBytes and still counts as success.
    while (have < maxBytes)
    {
        const ssize_t got = read(fd, &bytes[have], maxBytes - have);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            // Zero is the end of the file; a negative result is an error and discards whatever was
            // read before it.
            ok = got == 0;
            break;
        }
        have += static_cast<size_t>(got);
    }
    close(fd);
    if (!ok)
    {
        return false;
    }
    bytes.resize(have);
    // out changes only on success, which Attribute and the serial fallbacks depend on.
    out = std::move(bytes);
    return true;
}

bool ReadAttribute(const std::string& path, std::string& out, size_t maxBytes)
{
    std::string text;
    if (!ReadRawAttribute(path, text, maxBytes))
    {
        return false;
    }
    // The zero cut comes before the line end: "ab\0cd\n" becomes "ab", its newline gone with the
    // tail. Padding spaces are kept.
    const size_t zero = text.find('\0');
    if (zero != std::string::npos)
    {
        text.resize(zero);
    }
    if (!text.empty() && text.back() == '\n')
    {
        text.pop_back();
    }
    out = std::move(text);
    return true;
}

bool ParseHex(const std::string& text, uint32_t& out)
{
    size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        i = 2;
    }
    // Catches both an empty text and a bare "0x".
    if (i == text.size())
    {
        return false;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i)
    {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
        {
            digit = c - '0';
        }
        else if (c >= 'a' && c <= 'f')
        {
            digit = c - 'a' + 10;
        }
        else if (c >= 'A' && c <= 'F')
        {
            digit = c - 'A' + 10;
        }
        else
        {
            return false;
        }
        value = value * 16 + static_cast<uint64_t>(digit);
        // Testing after each digit keeps the 64-bit value from overflowing, however long the text:
        // it enters a round at no more than 32 bits and grows by four. "0x100000000" is refused at
        // its ninth digit.
        if (value > 0xFFFFFFFFull)
        {
            return false;
        }
    }
    out = static_cast<uint32_t>(value);
    return true;
}

bool ParseSerialPage(const std::string& page, std::string& out)
{
    // The header is four bytes: page code in byte 1, length in bytes 2 and 3, high byte first.
    // Without the unsigned casts a signed char holding 0x80 would compare as -128.
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80)
    {
        return false;
    }
    const size_t length =
        (static_cast<size_t>(static_cast<unsigned char>(page[2])) << 8) | static_cast<unsigned char>(page[3]);
    // The size test above keeps this subtraction from wrapping. Bytes after the stated length are
    // ignored.
    if (length > page.size() - 4)
    {
        return false;
    }
    std::string serial = page.substr(4, length);
    const size_t zero = serial.find('\0');
    // The stated length may include zero padding: length 10 over nine characters and a zero gives
    // a nine-character serial.
    if (zero != std::string::npos)
    {
        serial.resize(zero);
    }
    out = std::move(serial);
    return true;
}

bool NaturalNameLess(const std::string& a, const std::string& b)
{
    // Length first puts "sdz" before "sdaa", which plain byte order would reverse. Equal names
    // give false, as std::sort requires.
    if (a.size() != b.size())
    {
        return a.size() < b.size();
    }
    return a < b;
}

} // namespace Internal

bool ListLinkInterfaces(std::vector<LinkInterface>& out, std::string& error)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
    {
        error = "getifaddrs failed: " + ErrorText(errno);
        return false;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // An interface has one entry per address, and some have none; the packet-family entry is
        // the one carrying the hardware type and address.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            entry->ifa_name == nullptr)
        {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        LinkInterface item;
        item.name = entry->ifa_name;
        item.hardwareType = link->sll_hatype;
        // The kernel's length can exceed the array in sockaddr_ll, so a longer hardware address is
        // cut to what the array holds.
        const size_t length = std::min<size_t>(link->sll_halen, sizeof(link->sll_addr));
        item.address.assign(link->sll_addr, link->sll_addr + length);
        out.push_back(std::move(item));
    }
    freeifaddrs(list);
    return true;
}

HardwareInfo::HardwareInfo(std::string root, LinkInterfaceLister lister)
    : m_root(std::move(root)), m_lister(std::move(lister))
{
    // Path() adds its own slash, so "/" becomes "" and gives "/sys/...", the same as the default
    // root.
    while (!m_root.empty() && m_root.back() == '/')
    {
        m_root.pop_back();
    }
}

std::string HardwareInfo::Path(const std::string& relative) const
{
    return m_root + "/" + relative;
}

bool HardwareInfo::GetNetworkAdapters(std::vector<NetworkAdapter>& out, std::string& error) const
{
    std::vector<LinkInterface> links;
    // Calling an empty std::function would throw.
    if (!m_lister)
    {
        error = "no interface list";
        return false;
    }
    if (!m_lister(links, error))
    {
        return false;
    }
    const std::string netFolder = Path("sys/class/net");
    for (const LinkInterface& link : links)
    {
        NetworkAdapter adapter;
        adapter.name = link.name;
        adapter.address = link.address;
        // A link with an unusable name is still reported, with type Other and both flags false, so
        // the adapters match the links one for one.
        if (IsUsableName(link.name))
        {
            const std::string folder = netFolder + "/" + link.name;
            adapter.type = AdapterType(netFolder, link);
            adapter.hasDevice = IsPathExists(folder + "/device");
            adapter.permanentAddress = Attribute(folder + "/addr_assign_type") == "0";
        }
        out.push_back(std::move(adapter));
    }
    return true;
}

bool HardwareInfo::GetVideoAdapter(VideoAdapter& out, std::string& error) const
{
    const std::string folder = Path("sys/bus/pci/devices");
    std::vector<std::string> slots;
    if (!ListDirectory(folder, slots, error))
    {
        return false;
    }
    // readdir order is arbitrary. Slot names are zero-padded, so byte order follows the address
    // for names of equal width.
    std::sort(slots.begin(), slots.end());
    bool found = false;
    for (const std::string& slot : slots)
    {
        const std::string device = folder + "/" + slot;
        uint32_t classCode = 0;
        uint32_t vendor = 0;
        uint32_t deviceId = 0;
        // Only the top byte of the class counts: 0x030200 >> 16 is 0x03. A device whose class,
        // vendor or device number does not parse is passed over.
        if (!Internal::ParseHex(Attribute(device + "/class"), classCode) ||
            (classCode >> 16) != kDisplayClass ||
            !Internal::ParseHex(Attribute(device + "/vendor"), vendor) ||
            !Internal::ParseHex(Attribute(device + "/device"), deviceId))
        {
            continue;
        }
        const bool bootDevice = Attribute(device + "/boot_vga") == "1";
        // The first match is provisional: after it only a boot device may replace it, and that
        // ends the search.
        if (found && !bootDevice)
        {
            continue;
        }
        uint32_t subsystemVendor = 0;
        uint32_t subsystemDevice = 0;
        // A missing subsystem number becomes 0 and does not disqualify the device.
        if (!Internal::ParseHex(Attribute(device + "/subsystem_vendor"), subsystemVendor))
        {
            subsystemVendor = 0;
        }
        if (!Internal::ParseHex(Attribute(device + "/subsystem_device"), subsystemDevice))
        {
            subsystemDevice = 0;
        }
        out.vendorId = vendor;
        out.deviceId = deviceId;
        // Device 0x8694 and vendor 0x1043 give 0x86941043. The masks keep an oversized value out
        // of the other half.
        out.subsystemId = ((subsystemDevice & 0xFFFF) << 16) | (subsystemVendor & 0xFFFF);
        out.slot = slot;
        found = true;
        if (bootDevice)
        {
            break;
        }
    }
    if (!found)
    {
        error = "no display adapter under " + folder;
    }
    return found;
}

bool HardwareInfo::GetBlockDevices(std::vector<BlockDevice>& out) const
{
    const std::string folder = Path("sys/block");
    std::vector<std::string> names;
    std::string error;
    if (!ListDirectory(folder, names, error))
    {
        return false;
    }
    std::sort(names.begin(), names.end(), Internal::NaturalNameLess);
    for (const std::string& name : names)
    {
        const std::string block = folder + "/" + name;
        const std::string device = block + "/device";
        // A missing type reads as "" and keeps the drive, so drivers that publish no SCSI type are
        // not lost.
        if (!IsPathExists(device) || Attribute(device + "/type") == kOpticalType)
        {
            continue;
        }
        BlockDevice drive;
        drive.name = name;
        drive.vendor = Attribute(device + "/vendor");
        drive.model = Attribute(device + "/model");
        // The second name is tried only when the first cannot be read; a readable but empty rev
        // ends the search.
        if (!Internal::ReadAttribute(device + "/rev", drive.revision))
        {
            Internal::ReadAttribute(device + "/firmware_rev", drive.revision);
        }
        // Tried in order: the device's serial, the one beside it in the block folder, then the
        // binary page.
        if (!Internal::ReadAttribute(device + "/serial", drive.serial) &&
            !Internal::ReadAttribute(block + "/serial", drive.serial))
        {
            std::string page;
            // Has to be the raw read: the page can start with a zero byte, at which ReadAttribute
            // would cut everything.
            if (Internal::ReadRawAttribute(device + "/vpd_pg80", page, 512))
            {
                Internal::ParseSerialPage(page, drive.serial);
            }
        }
        // The size is published in 512-byte sectors whatever the drive's own sector size.
        const std::string sectors = Attribute(block + "/size");
        uint64_t count = 0;
        bool number = !sectors.empty();
        for (const char c : sectors)
        {
            // The bound ensures that both count and count * 512 fit in 64 bits. The limit is
            // 36028797018963967 sectors, so a run of nines is refused at its 17th digit.
            if (c < '0' || c > '9' || count > (UINT64_MAX / 512 - static_cast<uint64_t>(c - '0')) / 10)
            {
                number = false;
                break;
            }
            count = count * 10 + static_cast<uint64_t>(c - '0');
        }
        if (number)
        {
            // The flag separates an unknown size from a drive that reports 0 sectors.
            drive.hasSize = true;
            drive.sizeBytes = count * 512;
        }
        drive.removable = Attribute(block + "/removable") == "1";
        out.push_back(std::move(drive));
    }
    return true;
}

IdentifyResult HardwareInfo::ReadAtaIdentify(const std::string& deviceName, bool writeAccess,
                                             uint16_t words[256], std::string& error) const
{
    if (!IsUsableName(deviceName))
    {
        error = "bad device name";
        return IdentifyResult::OpenFailed;
    }
    const std::string path = Path("dev/" + deviceName);
    const int fd = open(path.c_str(), (writeAccess ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        error = ErrorText(errno);
        return IdentifyResult::OpenFailed;
    }
    struct stat info;
    // Opening worked, so this is RequestFailed rather than OpenFailed. The ioctl is sent to block
    // devices only.
    if (fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode))
    {
        close(fd);
        error = "not a block device";
        return IdentifyResult::RequestFailed;
    }
    uint16_t answer[256] = {};
    const int result = ioctl(fd, HDIO_GET_IDENTITY, answer);
    // Saved before close, which may overwrite errno.
    const int savedError = errno;
    close(fd);
    if (result != 0)
    {
        error = ErrorText(savedError);
        return IdentifyResult::RequestFailed;
    }
    // The caller's array is written only on success. sizeof must be taken of answer (512 bytes),
    // since words is a pointer here.
    std::memcpy(words, answer, sizeof(answer));
    return IdentifyResult::Ok;
}

} // namespace HwInfo
