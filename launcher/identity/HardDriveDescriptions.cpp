/*
 * Collects model, serial, revision, size and type of the machine's disks from several sources.
 * GetHardDriveDescriptions runs the reading methods in order until one returns true, handing all
 * of them the same array, so entries filled by one are still there for the next. The IDENTIFY
 * methods share one loop that passes raw words to ReadIdentifyWords, while the descriptor method
 * sends published texts through DecodeDescriptorText. Both routes use the place in the drive list
 * as the array index, which keeps one drive's data in one entry.
 */
#include "launcher/identity/HardDriveDescriptions.h"

#include "foundation/Log.h"
#include "platform/hwinfo/HardwareInfo.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace QlUtils
{
namespace System
{

namespace
{

// Every method looks at no more than this many drive positions.
constexpr int kMaxPositions = 16;

// Fixed ASCII ranges keep the answer independent of the locale, unlike std::isalnum.
bool IsLetterOrDigit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsWhiteSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A letter, digit, punctuation or white space (printable ASCII or a control white space).
bool IsTextCharacter(unsigned char c)
{
    return (c >= 0x20 && c <= 0x7E) || IsWhiteSpace(c);
}

// Knows lower-case digits only, so callers lower the character first; -1 marks anything else.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    return -1;
}

// Appends words first..last, high byte first, up to the first zero byte, then collapses white space.
void AppendWordText(const uint16_t words[256], int first, int last, TarnUtil::IString<char>& text)
{
    std::string bytes;
    for (int i = first; i <= last; ++i)
    {
        // Shifting the value gives the same order on any host: 0x5744 yields 'W' (0x57), then 'D'
        // (0x44).
        bytes += static_cast<char>(words[i] >> 8);
        bytes += static_cast<char>(words[i] & 0xFF);
    }
    const size_t zero = bytes.find('\0');
    if (zero != std::string::npos)
    {
        bytes.resize(zero);
    }
    // Text already in the entry stays in front, and the white space collapse then covers the old
    // and new parts together.
    text.Append(bytes.c_str());
    text.CollapseWhitespace();
}

std::vector<HwInfo::BlockDevice> ListDrives(const HwInfo::HardwareInfo& hardware)
{
    std::vector<HwInfo::BlockDevice> drives;
    hardware.GetBlockDevices(drives);
    // Cutting the tail leaves the positions of the first 16 drives unchanged.
    if (drives.size() > static_cast<size_t>(kMaxPositions))
    {
        drives.resize(kMaxPositions);
    }
    return drives;
}

// IDENTIFY for every listed drive; logOpenFailures names the method whose open failures are logged.
bool ReadIdentifyOfEveryDrive(HardDriveArray& out, const HwInfo::HardwareInfo& hardware,
                              const char* logOpenFailures)
{
    const std::vector<HwInfo::BlockDevice> drives = ListDrives(hardware);
    bool any = false;
    for (size_t position = 0; position < drives.size(); ++position)
    {
        uint16_t words[256];
        std::string error;
        const HwInfo::IdentifyResult result =
            hardware.ReadAtaIdentify(drives[position].name, true, words, error);
        // A null method name keeps open failures quiet; other failures are not logged here in
        // either case.
        if (result == HwInfo::IdentifyResult::OpenFailed && logOpenFailures != nullptr)
        {
            const std::string path = hardware.GetRoot() + "/dev/" + drives[position].name;
            TarnUtil::LogDebug(nullptr, "%s - Error, CreateFile(%s) returned INVALID_HANDLE_VALUE, error=%s",
                               logOpenFailures, path.c_str(), error.c_str());
        }
        if (result == HwInfo::IdentifyResult::Ok)
        {
            // Position and index are the same number, so a drive that failed leaves its own slot
            // alone and later drives do not move up.
            Internal::ReadIdentifyWords(words, static_cast<int>(position), static_cast<int>(position), out);
            any = true;
        }
    }
    // One answering drive is enough for success, which stops the caller from trying further
    // methods for the drives that failed.
    return any;
}

} // namespace

namespace Internal
{

void ReadIdentifyWords(const uint16_t words[256], int position, int index, HardDriveArray& drives)
{
    HardDriveDescription& entry = drives.GetAt(index);
    // The word ranges give at most 20 characters of serial, 40 of model and 8 of revision.
    AppendWordText(words, 10, 19, entry.serial);
    AppendWordText(words, 27, 46, entry.model);
    AppendWordText(words, 23, 26, entry.revision);
    // Word 21 counts 512-byte units: 16384 gives 8388608 bytes.
    entry.bufferSize = static_cast<uint64_t>(words[21]) * 512;
    entry.validated = IsValidSerial(entry.serial.c_str());

    static const char* const kControllers[] = {"Primary Controller - ", "Secondary Controller - ",
                                               "Tertiary Controller - ", "Quaternary Controller - "};
    // Two drives per controller: position 3 gives 3 / 2 = 1 and an odd remainder, so "Secondary
    // Controller - Slave drive". From position 8 on the controller is "Unknown Controller - ".
    const int controller = position / 2;
    entry.controller.Assign(controller >= 0 && controller < 4 ? kControllers[controller]
                                                              : "Unknown Controller - ");
    entry.controller.Append(position % 2 == 0 ? "Master drive" : "Slave drive");

    uint64_t sectors;
    // Bit 10 of word 83 announces 48-bit addressing, whose sector count lies in words 100 to 103,
    // lowest word first. Without it the count comes from words 60 and 61: 1 in word 61 and 0 in
    // word 60 mean 65536 sectors, or 33554432 bytes. The words are widened before shifting, as a
    // shift by 32 or 48 is undefined on int.
    if (words[83] & 0x400)
    {
        sectors = (static_cast<uint64_t>(words[103]) << 48) | (static_cast<uint64_t>(words[102]) << 32) |
                  (static_cast<uint64_t>(words[101]) << 16) | words[100];
    }
    else
    {
        sectors = (static_cast<uint64_t>(words[61]) << 16) | words[60];
    }
    entry.size = sectors * 512;

    // The removable bit is tested first and wins when both bits are set.
    if (words[0] & 0x80)
    {
        entry.type = HardDriveDescription::TypeRemovable;
    }
    else if (words[0] & 0x40)
    {
        entry.type = HardDriveDescription::TypeFixed;
    }
    else
    {
        entry.type = HardDriveDescription::TypeOther;
    }
}

bool IsValidSerial(const char* serial)
{
    const int length = TarnUtil::StringLength(serial);
    const auto* text = reinterpret_cast<const unsigned char*>(serial);
    // Each length test guards the index after it, so text[19] is read only when it exists. "A"
    // fails as too short, while "-A" fails on its first character.
    return (length > 1 && IsLetterOrDigit(text[0])) || (length >= 20 && IsLetterOrDigit(text[19]));
}

void DecodeDescriptorText(const char* text, bool swapPairs, TarnUtil::IString<char>& out)
{
    std::string result;
    // Null is treated like empty text; both skip the hex decoding and end as an empty result.
    const std::string raw = text ? text : "";
    bool hex = !raw.empty();
    bool ended = false; // a zero byte ends the decoded text
    for (size_t i = 0; hex && i + 1 < raw.size(); i += 2)
    {
        // A space stands for '0' here, so "4 " decodes as 0x40, an '@'.
        const char high =
            raw[i] == ' ' ? '0' : static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i])));
        const char low =
            raw[i + 1] == ' ' ? '0' : static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i + 1])));
        const int h = HexDigit(high);
        const int l = HexDigit(low);
        const unsigned char byte = static_cast<unsigned char>(h * 16 + l);
        // One bad pair rejects the hex reading of the whole text, not just that pair. "5744"
        // decodes to "WD", but "12345678" fails at once because 0x12 is no text character, and is
        // then taken as plain text.
        if (h < 0 || l < 0 || (byte != 0 && !IsTextCharacter(byte)))
        {
            hex = false;
            break;
        }
        // Pairs after a zero byte are dropped but still checked, so "5744005A" gives "WD", while
        // an invalid pair at the end would still turn the whole text back to plain.
        ended = ended || byte == 0;
        if (!ended)
        {
            result += static_cast<char>(byte);
        }
    }
    // A lone last digit completes no byte, but it must still be a digit for the text to count as hex.
    if (hex && raw.size() % 2 == 1 && HexDigit(raw.back() == ' ' ? '0' : std::tolower(raw.back())) < 0)
    {
        hex = false;
    }
    if (!hex)
    {
        // Bytes decoded before the failure must go, or they would precede the plain text. A single
        // unprintable character then empties the result altogether.
        result.clear();
        for (const char c : raw)
        {
            if (!IsTextCharacter(static_cast<unsigned char>(c)))
            {
                result.clear();
                break;
            }
            result += c;
        }
    }
    // Swapping comes before trimming, because cutting a leading space would shift every pair: "
    // 1A2" becomes "1 2A" this way, but would become "A12" if trimmed first. An odd last character
    // stays in place, and plain text is swapped just like decoded text.
    if (swapPairs)
    {
        for (size_t i = 0; i + 1 < result.size(); i += 2)
        {
            std::swap(result[i], result[i + 1]);
        }
    }
    size_t first = 0;
    while (first < result.size() && IsWhiteSpace(static_cast<unsigned char>(result[first])))
    {
        ++first;
    }
    size_t end = result.size();
    // Stopping at first makes text of nothing but white space end with length zero instead of a
    // negative one.
    while (end > first && IsWhiteSpace(static_cast<unsigned char>(result[end - 1])))
    {
        --end;
    }
    out.Assign(result.c_str() + first, static_cast<int>(end - first));
}

} // namespace Internal

bool ReadPhysicalDriveInNTWithAdminRights(HardDriveArray& drives, const HwInfo::HardwareInfo& hardware)
{
    return ReadIdentifyOfEveryDrive(drives, hardware, "ReadPhysicalDriveInNTWithAdminRights");
}

bool ReadDriveInfoScsiBackDoor(HardDriveArray& /*drives*/, const HwInfo::HardwareInfo& /*hardware*/)
{
    return false;
}

bool ReadPhysicalDriveInNTWithZeroRights(HardDriveArray& drives, const HwInfo::HardwareInfo& hardware)
{
    const std::vector<HwInfo::BlockDevice> devices = ListDrives(hardware);
    for (size_t index = 0; index < devices.size(); ++index)
    {
        const HwInfo::BlockDevice& device = devices[index];
        HardDriveDescription& entry = drives.GetAt(static_cast<int>(index));
        Internal::DecodeDescriptorText(device.vendor.c_str(), false, entry.vendor);
        Internal::DecodeDescriptorText(device.model.c_str(), false, entry.model);
        Internal::DecodeDescriptorText(device.revision.c_str(), false, entry.revision);
        // Only the serial has its pairs exchanged: "2057" decodes to " W", is swapped to "W " and
        // trimmed to "W". The decoder assigns, so these four texts replace earlier ones, unlike
        // the IDENTIFY route, which appends.
        Internal::DecodeDescriptorText(device.serial.c_str(), true, entry.serial);
        entry.validated = Internal::IsValidSerial(entry.serial.c_str());
        // Without a published size, both size and type keep what the entry already held.
        if (device.hasSize)
        {
            entry.size = device.sizeBytes;
            entry.type =
                device.removable ? HardDriveDescription::TypeRemovable : HardDriveDescription::TypeFixed;
        }
    }
    return false;
}

bool ReadPhysicalDriveInNTUsingSmart(HardDriveArray& drives, const HwInfo::HardwareInfo& hardware)
{
    return ReadIdentifyOfEveryDrive(drives, hardware, nullptr);
}

bool GetHardDriveDescriptions(HardDriveArray& drives, bool verbose)
{
    // The temporary lives until the full expression ends, so the reference stays valid for the
    // whole call.
    return GetHardDriveDescriptions(drives, verbose, HwInfo::HardwareInfo());
}

bool GetHardDriveDescriptions(HardDriveArray& drives, bool /*verbose*/, const HwInfo::HardwareInfo& hardware)
{
    // The array is not emptied first, so entries passed in remain, receive appended IDENTIFY texts
    // and count towards the result.
    if (ReadPhysicalDriveInNTWithAdminRights(drives, hardware))
    {
        TarnUtil::LogDebug(
            nullptr, "GetHardDriveDescriptions - Read the drive IDs using physical access with admin rights");
    }
    else if (ReadDriveInfoScsiBackDoor(drives, hardware))
    {
        TarnUtil::LogDebug(nullptr, "GetHardDriveDescriptions - Read the drive IDs using the SCSI back door");
    }
    else if (ReadPhysicalDriveInNTWithZeroRights(drives, hardware))
    {
        TarnUtil::LogDebug(
            nullptr, "GetHardDriveDescriptions - Read the drive IDs using physical access with zero rights");
    }
    else if (ReadPhysicalDriveInNTUsingSmart(drives, hardware))
    {
        TarnUtil::LogDebug(nullptr, "GetHardDriveDescriptions - Read the drive IDs using Smart");
    }
    // The answer rests on the array and not on which method succeeded, since the descriptor method
    // returns false even after filling entries.
    return !drives.IsEmpty();
}

} // namespace System
} // namespace QlUtils
