#pragma once

#include "foundation/Array.h"
#include "foundation/String.h"
#include "launcher/identity/HardDriveDescriptions.h"

#include <cstdint>
#include <string>

class SerializeBufferXml;

// The system fingerprint record: standard Base64 texts of four salted SHA-256 digests (44 characters
// each) or empty. The member names are the XML attribute names.
struct SystemFingerprint
{
    TarnUtil::StringFixed<64> VideoCardId;
    TarnUtil::StringFixed<64> NetworkCardId;
    TarnUtil::StringFixed<64> HardriveId;
    TarnUtil::StringFixed<64> ComputerName;

    // One element "SystemFingerprint" with the four texts as attributes, in the order above.
    void SerializeXml(SerializeBufferXml& writer) const;
};

namespace QlUtils
{
namespace System
{

// The first display adapter's numbers, 0 when not read.
struct VideoCardIdentifiers
{
    uint32_t deviceId = 0;
    uint32_t vendorId = 0;
    uint32_t subsystemId = 0;
};

// Hardware addresses as "XX-XX-...", upper-case hexadecimal, in the order the system lists the adapters.
using NetworkCardAddresses = TarnUtil::Array<TarnUtil::IString<char>>;

bool GetVideoCardIdentifiers(VideoCardIdentifiers& out);
bool GetVideoCardIdentifiers(VideoCardIdentifiers& out, const HwInfo::HardwareInfo& hardware);

// The Ethernet and wireless adapters backed by a device with its own (permanent) hardware address, in the
// system's order. True when the system listed its adapters, also when none qualified.
bool GetNetworkCardAddresses(NetworkCardAddresses& out);
bool GetNetworkCardAddresses(NetworkCardAddresses& out, const HwInfo::HardwareInfo& hardware);

// The XML text of the fingerprint record of this machine, in out (replacing it). A fact that cannot be
// read leaves its digest at its fallback; the record is always produced.
void ComputeSystemFingerprint(TarnUtil::IString<char>& out);
// The same from the given hardware and computer name (null: the host name).
void ComputeSystemFingerprint(TarnUtil::IString<char>& out, const HwInfo::HardwareInfo& hardware,
                              const char* computerName);

// The bytes each digest is taken over, exposed for tests.
namespace Internal
{
std::string ComposeVideoCardText(const VideoCardIdentifiers& video);
std::string ComposeNetworkCardText(const char* address);
// Empty when no entry is a fixed drive.
std::string ComposeHardDriveText(const HardDriveArray& drives);
std::string ComposeComputerNameText(const char* name);
// Standard Base64 of the SHA-256 of the bytes.
void DigestText(const std::string& bytes, TarnUtil::IString<char>& out);
} // namespace Internal

} // namespace System
} // namespace QlUtils
