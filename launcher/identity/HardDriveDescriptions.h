#pragma once

#include "foundation/Array.h"
#include "foundation/String.h"

#include <cstdint>

namespace HwInfo
{
class HardwareInfo;
}

namespace QlUtils
{
namespace System
{

// One disk drive as the reading methods found it.
struct HardDriveDescription
{
    enum Type
    {
        TypeFixed = 0,
        TypeRemovable = 1, // removable or not fixed
        TypeOther = 2,
    };

    TarnUtil::StringFixed<256> vendor; // only the descriptor method fills it
    TarnUtil::StringFixed<256> model;
    TarnUtil::StringFixed<256> serial;
    TarnUtil::StringFixed<256> revision;
    TarnUtil::StringFixed<256> controller; // e.g. "Primary Controller - Master drive"
    uint64_t size = 0;                     // bytes
    uint64_t bufferSize = 0;               // bytes
    int type = TypeOther;
    bool validated = false; // the serial looks like a serial
};

// Indexed by drive position; entries between read ones are empty descriptions.
using HardDriveArray = TarnUtil::Array<HardDriveDescription, 0, 1>;

// Tries the reading methods in order and stops at the first that reports success. True when the array
// holds at least one entry. verbose only asks for diagnostics, which this build does not produce.
bool GetHardDriveDescriptions(HardDriveArray& drives, bool verbose);
bool GetHardDriveDescriptions(HardDriveArray& drives, bool verbose, const HwInfo::HardwareInfo& hardware);

// The reading methods. Drive positions are the drives' places in the hardware layer's drive list.
// IDENTIFY through each drive's device node, opened for reading and writing.
bool ReadPhysicalDriveInNTWithAdminRights(HardDriveArray& drives, const HwInfo::HardwareInfo& hardware);
// There is no SCSI miniport back door here: the drives it would reach answer IDENTIFY through their
// device nodes. Always false, reading nothing.
bool ReadDriveInfoScsiBackDoor(HardDriveArray& drives, const HwInfo::HardwareInfo& hardware);
// The texts and size the drive's driver publishes, readable without rights. Always false, even when it
// filled entries, so that the next method still runs.
bool ReadPhysicalDriveInNTWithZeroRights(HardDriveArray& drives, const HwInfo::HardwareInfo& hardware);
// IDENTIFY again, added to what the entries hold.
bool ReadPhysicalDriveInNTUsingSmart(HardDriveArray& drives, const HwInfo::HardwareInfo& hardware);

// Pieces of the methods, exposed for tests.
namespace Internal
{
// Reads a 256-word ATA IDENTIFY answer into the entry at index, for the drive at position.
void ReadIdentifyWords(const uint16_t words[256], int position, int index, HardDriveArray& drives);
// Longer than one character and starting with a letter or digit, or at least 20 characters with a
// letter or digit as the twentieth.
bool IsValidSerial(const char* serial);
// A published text: pairs of hexadecimal digits (spaces counting as '0') decoded to bytes when they give
// printable text, else the text itself while it is printable; with swapPairs the characters of each pair
// are exchanged; white space at both ends is cut.
void DecodeDescriptorText(const char* text, bool swapPairs, TarnUtil::IString<char>& out);
} // namespace Internal

} // namespace System
} // namespace QlUtils
