/*
 * Builds an XML record that identifies the machine by digests of its video card, network card,
 * fixed drives and computer name. The Get functions read the facts through HardwareInfo, the
 * Compose functions lay each fact out as bytes behind its salt, DigestText hashes and encodes
 * them, and SerializeXml writes the result. Facts that cannot be read are logged as warnings and
 * do not stop the record. The same machine gives the same text only while salts, field order, byte
 * order and attribute names stay unchanged, so a change to any of them changes existing
 * fingerprints.
 */
#include "launcher/identity/SystemFingerprint.h"

#include "foundation/Log.h"
#include "foundation/SerializeBufferXml.h"
#include "foundation/Sha256Hasher.h"
#include "foundation/System.h"
#include "foundation/Text.h"
#include "platform/hwinfo/HardwareInfo.h"

#include <vector>

namespace
{

// One fixed salt per digest, hashed as its characters without a terminator.
constexpr const char* kVideoCardSalt = "{E7B9D2F5-6A1B-4C7E-93D6-2F8E0B5A7C91}";
constexpr const char* kNetworkCardSalt = "{A4E2F7B1-9C3D-4E8A-B6F0-5D1C7A2E9B34}";
constexpr const char* kHardDriveSalt = "{D9F1A6C3-2E7B-4A5D-8C1F-6B3E9D0A4F72}";
constexpr const char* kComputerNameSalt = "{B2C7E9A4-5F1D-4B6E-A7C3-9E2D4F8B1A56}";

// Writes the low byte first whatever the host's byte order: 0x10DE with count 4 becomes DE 10 00
// 00. The count must not exceed 8, the width of the value.
void AppendLittleEndian(std::string& bytes, uint64_t value, int count)
{
    for (int i = 0; i < count; ++i)
    {
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

} // namespace

void SystemFingerprint::SerializeXml(SerializeBufferXml& writer) const
{
    writer.BeginElement("SystemFingerprint");
    writer.AddStringAttribute("VideoCardId", VideoCardId);
    writer.AddStringAttribute("NetworkCardId", NetworkCardId);
    writer.AddStringAttribute("HardriveId", HardriveId);
    writer.AddStringAttribute("ComputerName", ComputerName);
    writer.EndElement();
}

namespace QlUtils
{
namespace System
{

namespace Internal
{

// The order is vendor, device, subsystem, which is not the order of the struct's members. The
// result has 50 bytes: 38 of salt and three numbers of 4.
std::string ComposeVideoCardText(const VideoCardIdentifiers& video)
{
    std::string bytes = kVideoCardSalt;
    AppendLittleEndian(bytes, video.vendorId, 4);
    AppendLittleEndian(bytes, video.deviceId, 4);
    AppendLittleEndian(bytes, video.subsystemId, 4);
    return bytes;
}

// A null address is treated as empty, which leaves the salt alone.
std::string ComposeNetworkCardText(const char* address)
{
    return std::string(kNetworkCardSalt) + (address ? address : "");
}

// Joins all fixed drives into one text, so adding, removing or reordering one changes the single
// drive digest. The salt is repeated in front of each drive.
std::string ComposeHardDriveText(const HardDriveArray& drives)
{
    std::string bytes;
    for (int i = 0; i < drives.GetCount(); ++i)
    {
        const HardDriveDescription& drive = drives[i];
        if (drive.type != HardDriveDescription::TypeFixed)
        {
            TarnUtil::LogDebug(nullptr, "SF - Skipped non-fixed hd index=%d, validated=%d, type=%d.", i,
                               drive.validated ? 1 : 0, drive.type);
            // A skipped drive adds nothing, not even its salt, so an empty result means that there
            // was no fixed drive; ComputeSystemFingerprint relies on this.
            continue;
        }
        bytes += kHardDriveSalt;
        bytes.append(drive.serial.c_str(), static_cast<size_t>(drive.serial.GetLength()));
        bytes.append(drive.model.c_str(), static_cast<size_t>(drive.model.GetLength()));
        bytes.append(drive.revision.c_str(), static_cast<size_t>(drive.revision.GetLength()));
        bytes.append(drive.vendor.c_str(), static_cast<size_t>(drive.vendor.GetLength()));
        AppendLittleEndian(bytes, drive.size, 8);
    }
    return bytes;
}

std::string ComposeComputerNameText(const char* name)
{
    return std::string(kComputerNameSalt) + (name ? name : "");
}

// The bytes can contain zeros, from the numbers, so the length is passed and not found by a
// terminator. The 32-byte digest becomes 44 Base64 characters, which fit the record's 64-character
// fields.
void DigestText(const std::string& bytes, TarnUtil::IString<char>& out)
{
    ::Sha256Hasher hasher;
    hasher.Update(bytes.data(), static_cast<int>(bytes.size()));
    const ::Sha256Hasher::Digest& digest = hasher.Finalize();
    TarnUtil::Base64Encode(digest.GetData(), digest.GetCount(), out);
}

} // namespace Internal

bool GetVideoCardIdentifiers(VideoCardIdentifiers& out)
{
    return GetVideoCardIdentifiers(out, HwInfo::HardwareInfo());
}

// On failure out is left untouched, so the caller decides on the fallback.
bool GetVideoCardIdentifiers(VideoCardIdentifiers& out, const HwInfo::HardwareInfo& hardware)
{
    HwInfo::VideoAdapter adapter;
    std::string error;
    if (!hardware.GetVideoAdapter(adapter, error))
    {
        TarnUtil::LogError(nullptr, "GetVideoCardIdentifiers - Failed find create dx sdk, error=%s",
                           error.c_str());
        return false;
    }
    out.deviceId = adapter.deviceId;
    out.vendorId = adapter.vendorId;
    out.subsystemId = adapter.subsystemId;
    return true;
}

bool GetNetworkCardAddresses(NetworkCardAddresses& out)
{
    return GetNetworkCardAddresses(out, HwInfo::HardwareInfo());
}

// Qualifying addresses are added behind whatever out already holds. False means that the adapters
// could not be listed; a list without a qualifying adapter still gives true.
bool GetNetworkCardAddresses(NetworkCardAddresses& out, const HwInfo::HardwareInfo& hardware)
{
    std::vector<HwInfo::NetworkAdapter> adapters;
    std::string error;
    if (!hardware.GetNetworkAdapters(adapters, error))
    {
        return false;
    }
    for (const HwInfo::NetworkAdapter& adapter : adapters)
    {
        // Only a device's own address identifies the machine: virtual interfaces (bridges, veth, tap, ifb)
        // and addresses set by software may change at every boot.
        if (adapter.address.empty() ||
            (adapter.type != HwInfo::InterfaceTypeEthernet &&
             adapter.type != HwInfo::InterfaceTypeWireless) ||
            !adapter.IsPhysical())
        {
            continue;
        }
        // The empty string is added first and then filled in place through the returned reference.
        TarnUtil::IString<char>& text = out.Add(TarnUtil::IString<char>());
        for (size_t i = 0; i < adapter.address.size(); ++i)
        {
            // A dash follows each byte except the last, so six bytes give 17 characters, such as
            // "00-1B-21-3C-4D-5E".
            text.AppendFormat(i + 1 < adapter.address.size() ? "%.2X-" : "%.2X", adapter.address[i]);
        }
    }
    return true;
}

void ComputeSystemFingerprint(TarnUtil::IString<char>& out)
{
    ComputeSystemFingerprint(out, HwInfo::HardwareInfo(), nullptr);
}

// Gathers the four facts, then digests them. Video card and computer name get a digest in every
// case, while the network and drive fields stay empty when there is nothing to hash.
void ComputeSystemFingerprint(TarnUtil::IString<char>& out, const HwInfo::HardwareInfo& hardware,
                              const char* computerName)
{
    VideoCardIdentifiers video;
    if (!GetVideoCardIdentifiers(video, hardware))
    {
        TarnUtil::LogWarning(nullptr, "SF - Failed to retrieve the video card details.");
        // Zeros are the fallback, so an unread card yields the digest of the salt and twelve zero
        // bytes, not an empty field.
        video = VideoCardIdentifiers();
    }
    NetworkCardAddresses addresses;
    if (!GetNetworkCardAddresses(addresses, hardware))
    {
        TarnUtil::LogWarning(nullptr, "SF - Failed to retrieve the nic details.");
    }
    HardDriveArray drives;
    if (!GetHardDriveDescriptions(drives, false, hardware))
    {
        TarnUtil::LogWarning(nullptr, "SF - Failed to retrieve the hd descriptions .");
    }
    TarnUtil::StringFixed<256> name;
    if (computerName != nullptr)
    {
        name.Assign(computerName);
    }
    else
    {
        TarnUtil::GetComputerName(name);
    }

    SystemFingerprint record;
    Internal::DigestText(Internal::ComposeVideoCardText(video), record.VideoCardId);
    if (!addresses.IsEmpty())
    {
        // Only the first qualifying address counts; further adapters do not affect the record, but
        // a change in the system's order can.
        Internal::DigestText(Internal::ComposeNetworkCardText(addresses[0].c_str()), record.NetworkCardId);
    }
    const std::string driveText = Internal::ComposeHardDriveText(drives);
    // Without this check a machine with no fixed drive would get the digest of an empty text in
    // place of an empty field.
    if (!driveText.empty())
    {
        Internal::DigestText(driveText, record.HardriveId);
    }
    Internal::DigestText(Internal::ComposeComputerNameText(name.c_str()), record.ComputerName);

    SerializeBufferXml writer(true);
    record.SerializeXml(writer);
    // Drops the caller's earlier text, so out holds the new record alone.
    out.Clear();
    writer.Print(out, false);
}

} // namespace System
} // namespace QlUtils
