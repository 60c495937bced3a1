/*
 * Turns the protocol's packets into bytes and back, and holds the helpers that work on raw
 * datagrams. Internal packets start with a zero byte and a type byte; other data belongs to the
 * application, and ClassifyPacket tells the two apart. Decoders check the length before they read
 * and return false without touching the result, and encoders return 0 when the buffer is too
 * small. Combined packets are built by the append functions and taken apart by matching readers.
 * The last part masks data with a chained XOR and adds or checks a CRC, both of which depend on
 * the encrypt code, so the two sides must use the same one.
 */
#include "netlog/udp/UdpPackets.h"

#include "netlog/udp/UdpUtility.h"

#include <cstdio>
#include <cstring>

namespace UdpLibrary
{

namespace
{

// Indexed by the reason's number, so the order must follow the enum. A missing entry would be a
// null pointer, which DisconnectReasonText would hand out.
const char* const kDisconnectReasonNames[cDisconnectReasonCount] = {
    "DisconnectReasonNone",
    "DisconnectReasonIcmpError",
    "DisconnectReasonTimeout",
    "DisconnectReasonOtherSideTerminated",
    "DisconnectReasonManagerDeleted",
    "DisconnectReasonConnectFail",
    "DisconnectReasonApplication",
    "DisconnectReasonUnreachableConnection",
    "DisconnectReasonUnacknowledgedTimeout",
    "DisconnectReasonNewConnectionAttempt",
    "DisconnectReasonConnectionRefused",
    "DisconnectReasonConnectError",
    "DisconnectReasonConnectingToSelf",
    "DisconnectReasonReliableOverflow",
    "DisconnectReasonApplicationReleased",
    "DisconnectReasonCorruptPacket",
    "DisconnectReasonProtocolMismatch",
};

// True for the types from firstType up to, but not including, firstType + count. The length is
// checked before either byte is read.
bool HasType(const uint8_t* data, int length, int firstType, int count)
{
    return data != nullptr && length >= 2 && data[0] == 0 && data[1] >= firstType &&
           data[1] < firstType + count;
}

void PutTypeBytes(uint8_t* out, uint8_t type)
{
    out[0] = 0;
    out[1] = type;
}

} // namespace

// The number may come from the other side's terminate packet, where it can be any 16-bit value, so
// numbers outside the table are expected here.
const char* DisconnectReasonText(int reason)
{
    if (reason < 0 || reason >= cDisconnectReasonCount)
    {
        return "DisconnectReasonUnknown";
    }
    return kDisconnectReasonNames[reason];
}

// Gives both reasons only if the other side ended the connection, as in
// "DisconnectReasonOtherSideTerminated,DisconnectReasonApplication"; otherwise the other side's
// reason says nothing of use. Text that does not fit is cut. Returns the buffer, so that the call
// can be used as an expression.
char* FormatDisconnectReason(int ownReason, int otherSideReason, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
    {
        return buffer;
    }
    if (ownReason == cDisconnectReasonOtherSideTerminated)
    {
        std::snprintf(buffer, static_cast<size_t>(size), "%s,%s", DisconnectReasonText(ownReason),
                      DisconnectReasonText(otherSideReason));
    }
    else
    {
        CopyText(buffer, DisconnectReasonText(ownReason), size);
    }
    return buffer;
}

// The view points into the caller's datagram and copies nothing, so it is valid only as long as
// that buffer is.
PacketView ClassifyPacket(const uint8_t* data, int length)
{
    PacketView view;
    if (data == nullptr || length <= 0)
    {
        return view;
    }
    // A single zero byte has no type and therefore counts as application data. NeedsEscape relies
    // on this.
    if (data[0] != 0 || length == 1)
    {
        view.kind = PacketView::cApplication;
        view.data = data;
        view.length = length;
        return view;
    }
    // Only the first byte is dropped. The second one stays, as the first byte of the application's
    // own data, so three bytes received give two bytes of data.
    if (data[1] == cUdpPacketZeroEscape)
    {
        view.kind = PacketView::cApplication;
        view.data = data + 1;
        view.length = length - 1;
        return view;
    }
    view.kind = PacketView::cInternal;
    view.type = data[1];
    view.data = data;
    view.length = length;
    return view;
}

// Data that starts with zero would be taken for an internal packet by ClassifyPacket. One byte
// alone cannot be, so it needs no escape.
bool NeedsEscape(const uint8_t* data, int length)
{
    return data != nullptr && length > 1 && data[0] == 0;
}

// Terminate, clock sync and port alive are not in this group, although they are internal packets
// too.
bool IsConnectionLevelType(uint8_t type)
{
    return type == cUdpPacketConnect || type == cUdpPacketConfirm ||
           type == cUdpPacketUnreachableConnection || type == cUdpPacketRequestRemap ||
           type == cUdpPacketExpectIncoming;
}

bool IsConnectionLevelPacket(const uint8_t* data, int length)
{
    return data != nullptr && length >= 2 && data[0] == 0 && IsConnectionLevelType(data[1]);
}

// The length must be exactly 2; a longer packet of this type does not count.
bool IsPortAlivePacket(const uint8_t* data, int length)
{
    return data != nullptr && length == 2 && data[0] == 0 && data[1] == cUdpPacketPortAlive;
}

// Like the other fixed layouts here, this does not check the type, so the caller must have looked
// at it first. The version is at byte 2, the connect code at 6, the packet size at 10, and the
// name follows the header.
bool ConnectRequestPacket::Decode(const uint8_t* data, int length, ConnectRequestPacket* out)
{
    if (data == nullptr || out == nullptr || length < cHeaderSize)
    {
        return false;
    }
    out->protocolVersion = GetValue32(data + 2);
    out->connectCode = GetValue32(data + 6);
    out->maxRawPacketSize = GetValue32(data + 10);
    // Clears the whole array first, so that the name ends with a NUL however many characters are
    // copied, and is empty for versions up to 2.
    std::memset(out->protocolName, 0, sizeof(out->protocolName));
    if (out->protocolVersion > 2 && length > cHeaderSize)
    {
        // The name ends at its NUL, at the end of the datagram, or after 31 characters, whichever is first.
        int available = length - cHeaderSize;
        int n = 0;
        while (n < available && n < cProtocolNameMax && data[cHeaderSize + n] != 0)
        {
            out->protocolName[n] = static_cast<char>(data[cHeaderSize + n]);
            ++n;
        }
    }
    return true;
}

// Writes the name with its NUL whatever the version is. The size therefore varies: a name of 4
// characters adds 5 bytes to the header.
int ConnectRequestPacket::Encode(uint8_t* out, int capacity) const
{
    int nameLength = static_cast<int>(strnlen(protocolName, cProtocolNameMax));
    // The whole size is known before the first byte is written, so a buffer that is too small
    // stays unchanged.
    int size = cHeaderSize + nameLength + 1;
    if (out == nullptr || capacity < size)
    {
        return 0;
    }
    PutTypeBytes(out, cUdpPacketConnect);
    PutValue32(out + 2, protocolVersion);
    PutValue32(out + 6, connectCode);
    PutValue32(out + 10, maxRawPacketSize);
    std::memcpy(out + cHeaderSize, protocolName, static_cast<size_t>(nameLength));
    out[cHeaderSize + nameLength] = 0;
    return size;
}

// Accepts two lengths: the full packet, and a shorter one that ends before the protocol version at
// byte 17.
bool ConfirmPacket::Decode(const uint8_t* data, int length, ConfirmPacket* out)
{
    if (data == nullptr || out == nullptr || length < cSizeWithoutVersion)
    {
        return false;
    }
    out->connectCode = GetValue32(data + 2);
    out->encryptCode = GetValue32(data + 6);
    out->crcBytes = data[10];
    out->encryptMethod1 = data[11];
    out->encryptMethod2 = data[12];
    out->maxRawPacketSize = GetValue32(data + 13);
    // Version 0 stands for a sender that did not give one.
    out->protocolVersion = length >= cSize ? GetValue32(data + 17) : 0;
    return true;
}

int ConfirmPacket::Encode(uint8_t* out, int capacity) const
{
    if (out == nullptr || capacity < cSize)
    {
        return 0;
    }
    PutTypeBytes(out, cUdpPacketConfirm);
    PutValue32(out + 2, connectCode);
    PutValue32(out + 6, encryptCode);
    out[10] = crcBytes;
    out[11] = encryptMethod1;
    out[12] = encryptMethod2;
    PutValue32(out + 13, maxRawPacketSize);
    PutValue32(out + 17, protocolVersion);
    return cSize;
}

// Six bytes, the type and the connect code, are enough; the reason is optional.
bool TerminatePacket::Decode(const uint8_t* data, int length, TerminatePacket* out)
{
    if (data == nullptr || out == nullptr || length < 6)
    {
        return false;
    }
    out->connectCode = GetValue32(data + 2);
    // The reason takes bytes 6 and 7, so it needs a length of at least 8. With 7 bytes only half
    // of it is there, and it is read as 0.
    out->reason = length > 7 ? GetValue16(data + 6) : 0;
    return true;
}

int TerminatePacket::Encode(uint8_t* out, int capacity) const
{
    if (out == nullptr || capacity < cSize)
    {
        return 0;
    }
    PutTypeBytes(out, cUdpPacketTerminate);
    PutValue32(out + 2, connectCode);
    PutValue16(out + 6, reason);
    return cSize;
}

// The 16-bit stamp at byte 2 is followed by five 32-bit times from byte 4 and two 64-bit counters
// from byte 24. Encode uses the same offsets, and a change to one needs the same change in the
// other.
bool ClockSyncPacket::Decode(const uint8_t* data, int length, ClockSyncPacket* out)
{
    if (data == nullptr || out == nullptr || length < cSize)
    {
        return false;
    }
    out->timeStamp = GetValue16(data + 2);
    out->masterPingTime = GetValue32(data + 4);
    out->averagePingTime = GetValue32(data + 8);
    out->lowPingTime = GetValue32(data + 12);
    out->highPingTime = GetValue32(data + 16);
    out->lastPingTime = GetValue32(data + 20);
    out->ourSent = GetValue64(data + 24);
    out->ourReceived = GetValue64(data + 32);
    return true;
}

int ClockSyncPacket::Encode(uint8_t* out, int capacity) const
{
    if (out == nullptr || capacity < cSize)
    {
        return 0;
    }
    PutTypeBytes(out, cUdpPacketClockSync);
    PutValue16(out + 2, timeStamp);
    PutValue32(out + 4, masterPingTime);
    PutValue32(out + 8, averagePingTime);
    PutValue32(out + 12, lowPingTime);
    PutValue32(out + 16, highPingTime);
    PutValue32(out + 20, lastPingTime);
    PutValue64(out + 24, ourSent);
    PutValue64(out + 32, ourReceived);
    return cSize;
}

// The "your" counters come before the "our" counters, at bytes 8 and 24. Swapping the pairs would
// still decode, but with each side's numbers taken for the other's.
bool ClockReflectPacket::Decode(const uint8_t* data, int length, ClockReflectPacket* out)
{
    if (data == nullptr || out == nullptr || length < cSize)
    {
        return false;
    }
    out->timeStamp = GetValue16(data + 2);
    out->serverSyncStampLong = GetValue32(data + 4);
    out->yourSent = GetValue64(data + 8);
    out->yourReceived = GetValue64(data + 16);
    out->ourSent = GetValue64(data + 24);
    out->ourReceived = GetValue64(data + 32);
    return true;
}

int ClockReflectPacket::Encode(uint8_t* out, int capacity) const
{
    if (out == nullptr || capacity < cSize)
    {
        return 0;
    }
    PutTypeBytes(out, cUdpPacketClockReflect);
    PutValue16(out + 2, timeStamp);
    PutValue32(out + 4, serverSyncStampLong);
    PutValue64(out + 8, yourSent);
    PutValue64(out + 16, yourReceived);
    PutValue64(out + 24, ourSent);
    PutValue64(out + 32, ourReceived);
    return cSize;
}

// Requires at least one byte of payload behind the header. The payload pointer refers to the
// caller's data.
bool ReliablePacketHeader::Decode(const uint8_t* data, int length, ReliablePacketHeader* out)
{
    if (out == nullptr || length < cHeaderSize + 1 ||
        !HasType(data, length, cUdpPacketReliable1, 2 * cReliableChannelCount))
    {
        return false;
    }
    // The types run through all channels for whole packets and then through all channels again for
    // fragments. With 4 channels, for example, an offset of 5 would be a fragment on channel 1.
    int offset = data[1] - cUdpPacketReliable1;
    out->channel = offset % cReliableChannelCount;
    out->fragment = offset >= cReliableChannelCount;
    out->reliableId = GetValue16(data + 2);
    out->payload = data + cHeaderSize;
    out->payloadLength = length - cHeaderSize;
    return true;
}

// Writes only the header; the caller puts the payload at the returned offset. The first fragment
// of a larger packet passes the total size, which takes 4 more bytes, and other packets pass null.
int ReliablePacketHeader::EncodeHeader(uint8_t* out, int capacity, int channel, bool fragment,
                                       uint16_t reliableId, const uint32_t* firstFragmentTotal)
{
    int size = cHeaderSize + (firstFragmentTotal != nullptr ? 4 : 0);
    if (out == nullptr || capacity < size || channel < 0 || channel >= cReliableChannelCount)
    {
        return 0;
    }
    PutTypeBytes(out, static_cast<uint8_t>((fragment ? cUdpPacketFragment1 : cUdpPacketReliable1) + channel));
    PutValue16(out + 2, reliableId);
    if (firstFragmentTotal != nullptr)
    {
        PutValue32(out + 4, *firstFragmentTotal);
    }
    return size;
}

// Reads the total that EncodeHeader puts in front of the first fragment's data.
bool ReadFragmentTotal(const uint8_t* payload, int payloadLength, uint32_t* total)
{
    if (payload == nullptr || payloadLength < 4)
    {
        return false;
    }
    uint32_t value = GetValue32(payload);
    // Zero makes no sense as a total, and a set top bit would turn negative in an int. The largest
    // value accepted is 0x7FFFFFFF.
    if (value == 0 || (value & 0x80000000u) != 0)
    {
        return false;
    }
    *total = value;
    return true;
}

// The types are laid out as for reliable packets: one run of channels for a single
// acknowledgement, then one for those that have all set.
bool AckPacket::Decode(const uint8_t* data, int length, AckPacket* out)
{
    if (out == nullptr || length < cSize || !HasType(data, length, cUdpPacketAck1, 2 * cReliableChannelCount))
    {
        return false;
    }
    int offset = data[1] - cUdpPacketAck1;
    out->channel = offset % cReliableChannelCount;
    out->all = offset >= cReliableChannelCount;
    out->reliableId = GetValue16(data + 2);
    return true;
}

int AckPacket::Encode(uint8_t* out, int capacity) const
{
    // A channel out of range has to be refused here, because adding it to the base would give the
    // type byte of a different packet.
    if (out == nullptr || capacity < cSize || channel < 0 || channel >= cReliableChannelCount)
    {
        return 0;
    }
    PutTypeBytes(out, static_cast<uint8_t>((all ? cUdpPacketAckAll1 : cUdpPacketAck1) + channel));
    PutValue16(out + 2, reliableId);
    return cSize;
}

bool RemapRequestPacket::Decode(const uint8_t* data, int length, RemapRequestPacket* out)
{
    if (data == nullptr || out == nullptr || length < cSize)
    {
        return false;
    }
    out->connectCode = GetValue32(data + 2);
    out->encryptCode = GetValue32(data + 6);
    return true;
}

int RemapRequestPacket::Encode(uint8_t* out, int capacity) const
{
    if (out == nullptr || capacity < cSize)
    {
        return 0;
    }
    PutTypeBytes(out, cUdpPacketRequestRemap);
    PutValue32(out + 2, connectCode);
    PutValue32(out + 6, encryptCode);
    return cSize;
}

bool ExpectIncomingPacket::Decode(const uint8_t* data, int length, ExpectIncomingPacket* out)
{
    if (data == nullptr || out == nullptr || length < cSize)
    {
        return false;
    }
    out->connectCode = GetValue32(data + 2);
    return true;
}

int ExpectIncomingPacket::Encode(uint8_t* out, int capacity) const
{
    if (out == nullptr || capacity < cSize)
    {
        return 0;
    }
    PutTypeBytes(out, cUdpPacketExpectIncoming);
    PutValue32(out + 2, connectCode);
    return cSize;
}

// Covers the two ordered types, which are adjacent in number. Unlike a reliable packet, an ordered
// one may have no data at all.
bool OrderedPacket::Decode(const uint8_t* data, int length, OrderedPacket* out)
{
    if (out == nullptr || length < cHeaderSize || !HasType(data, length, cUdpPacketOrdered, 2))
    {
        return false;
    }
    out->stamp = GetValue16(data + 2);
    out->data = data + cHeaderSize;
    out->dataLength = length - cHeaderSize;
    return true;
}

int OrderedPacket::EncodeHeader(uint8_t* out, int capacity, uint8_t type, uint16_t stamp)
{
    // Any other type is refused, since Decode would not recognise the packet.
    if (out == nullptr || capacity < cHeaderSize || (type != cUdpPacketOrdered && type != cUdpPacketOrdered2))
    {
        return 0;
    }
    PutTypeBytes(out, type);
    PutValue16(out + 2, stamp);
    return cHeaderSize;
}

// The difference is taken modulo 65536, so the stamps may wrap: 2 after 65534 is 4 ahead and
// accepted. A repeated stamp gives 0, and one that is a step late gives 65535; both are rejected,
// as is a jump of 30000 or more.
bool OrderedStampAccepted(uint16_t stamp, uint16_t lastAccepted)
{
    int ahead = static_cast<uint16_t>(stamp - lastAccepted);
    return ahead >= 1 && ahead <= 29999;
}

int PingTimeFromStamp(uint16_t echoedStamp, uint16_t localStamp)
{
    // d is how far the echoed stamp lies ahead of now; a stamp from the past gives d above 0x7FFF, and the
    // elapsed time is then 65536 - d.
    int d = static_cast<uint16_t>(echoedStamp - localStamp);
    // An echoed stamp of 65530 at local time 10 gives d = 65520 and 16 elapsed. A stamp slightly
    // ahead, 15 at time 10, gives 5 and not a huge time.
    return d > 0x7FFF ? 0x10000 - d : d;
}

// Skips the two type bytes. A null or too short packet leaves both pointers null, so that the
// first Next reports the end.
MultiPacketReader::MultiPacketReader(const uint8_t* packet, int length)
    : m_position(packet != nullptr && length >= 2 ? packet + 2 : nullptr),
      m_end(packet != nullptr && length >= 2 ? packet + length : nullptr)
{
}

// Each item is one size byte followed by that many bytes. After the type, 2 'a' 'b' 0 gives the
// item "ab", then an empty item, then the end. The items point into the packet.
MultiPacketReader::Result MultiPacketReader::Next(const uint8_t** data, int* length)
{
    if (m_position == m_end)
    {
        return cEnd;
    }
    int size = *m_position;
    if (m_end - (m_position + 1) < size)
    {
        // Moving to the end makes the next call return cEnd, so a loop cannot get stuck on a
        // damaged packet.
        m_position = m_end;
        return cOverrun;
    }
    *data = m_position + 1;
    *length = size;
    m_position += 1 + size;
    return cItem;
}

GroupPacketReader::GroupPacketReader(const uint8_t* packet, int length)
    : m_position(packet != nullptr && length >= 2 ? packet + 2 : nullptr),
      m_end(packet != nullptr && length >= 2 ? packet + length : nullptr)
{
}

// Works as MultiPacketReader::Next does, except that the size in front of each item has a variable
// length, so items can exceed 255 bytes.
GroupPacketReader::Result GroupPacketReader::Next(const uint8_t** data, int* length)
{
    if (m_position == m_end)
    {
        return cEnd;
    }
    uint32_t size = 0;
    int remaining = static_cast<int>(m_end - m_position);
    int used = GetVariableValue(m_position, remaining, &size);
    // A used of 0 means that no size could be read. The comparison is unsigned because the size
    // comes from the packet and may be above the int range; once it has passed, it fits in an int.
    if (used == 0 || static_cast<uint32_t>(remaining - used) < size)
    {
        m_position = m_end;
        return cOverrun;
    }
    *data = m_position + used;
    *length = static_cast<int>(size);
    m_position += used + static_cast<int>(size);
    return cItem;
}

// Returns the new length, to be passed in with the next item: at length 2, an item of 3 bytes
// gives 6. On -1 the buffer is unchanged, so the caller can send what it has and start again.
int AppendMultiSubPacket(uint8_t* buffer, int length, int capacity, const uint8_t* data, int dataLength)
{
    // The size is stored in one byte, hence the limit of 255. The sum is made in 64 bits so that
    // large lengths cannot overflow and slip under the capacity.
    if (buffer == nullptr || dataLength < 0 || dataLength > 255 || length < 0 ||
        static_cast<int64_t>(length) + 1 + dataLength > capacity || (data == nullptr && dataLength > 0))
    {
        return -1;
    }
    buffer[length] = static_cast<uint8_t>(dataLength);
    if (dataLength > 0)
    {
        std::memcpy(buffer + length + 1, data, static_cast<size_t>(dataLength));
    }
    return length + 1 + dataLength;
}

int AppendGroupMember(uint8_t* buffer, int length, int capacity, const uint8_t* data, int dataLength)
{
    if (buffer == nullptr || dataLength < 0 || length < 0 || (data == nullptr && dataLength > 0))
    {
        return -1;
    }
    // The number of size bytes depends on the data's length, so it has to be known before the room
    // is checked.
    int sizeBytes = VariableValueSize(static_cast<uint32_t>(dataLength));
    if (static_cast<int64_t>(length) + sizeBytes + dataLength > capacity)
    {
        return -1;
    }
    PutVariableValue(buffer + length, sizeBytes, static_cast<uint32_t>(dataLength));
    if (dataLength > 0)
    {
        std::memcpy(buffer + length + sizeBytes, data, static_cast<size_t>(dataLength));
    }
    return length + sizeBytes + dataLength;
}

// Gives the length of the leading part: 2 for a zero byte followed by a type, 1 for other data and
// for a single zero byte, 0 for none.
int ClearByteCount(const uint8_t* data, int length)
{
    if (data == nullptr || length <= 0)
    {
        return 0;
    }
    if (data[0] == 0 && length >= 2)
    {
        return 2;
    }
    return 1;
}

// Rounds up to whole 32-bit words, so 510 becomes 512 and 512 stays. Clamping comes first, which
// also keeps the + 3 from overflowing.
int XorKeyBufferSize(int maxRawPacketSize)
{
    if (maxRawPacketSize < 0)
    {
        maxRawPacketSize = 0;
    }
    if (maxRawPacketSize > cHardMaxRawPacketSize)
    {
        maxRawPacketSize = cHardMaxRawPacketSize;
    }
    return ((maxRawPacketSize + 3) / 4) * 4;
}

// Takes one random step for each key byte and keeps its low 8 bits. The sequence starts from the
// encrypt code, so both sides must build their key from the same one.
void BuildXorKeyBuffer(uint8_t* key, int keySize, uint32_t encryptCode)
{
    uint32_t state = encryptCode;
    for (int i = 0; i < keySize; ++i)
    {
        key[i] = static_cast<uint8_t>(Random(&state));
    }
}

namespace
{

// Put together byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of the pointer.
uint32_t GetWordLe(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

void PutWordLe(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

// Each whole word is combined with the key word, if there is a key, and with the encrypted word
// before it; the first uses the encrypt code. With code 5 and no key, the words 1 and 2 encrypt to
// 4 and 6. Decrypting gives 4 ^ 5 = 1 and 6 ^ 4 = 2.
bool XorChain(uint8_t* out, const uint8_t* in, int length, uint32_t encryptCode, const uint8_t* key,
              int keySize, bool encrypt)
{
    // Nothing to do counts as success, even with null pointers; a negative length is a failure.
    if (length <= 0)
    {
        return length == 0;
    }
    // The key is not repeated, so it must be at least as long as the data.
    if (out == nullptr || in == nullptr || (key != nullptr && keySize < length))
    {
        return false;
    }
    uint32_t running = encryptCode;
    int words = length / 4;
    for (int i = 0; i < words; ++i)
    {
        // The input word is read before the output word is written, so out and in may be the same
        // buffer.
        uint32_t word = GetWordLe(in + 4 * i);
        uint32_t k = key != nullptr ? GetWordLe(key + 4 * i) : 0;
        if (encrypt)
        {
            running ^= word ^ k;
            PutWordLe(out + 4 * i, running);
        }
        else
        {
            PutWordLe(out + 4 * i, word ^ k ^ running);
            // The chain runs over encrypted words in both directions, so decrypting carries on
            // with the word it read and not with the one it wrote.
            running = word;
        }
    }
    // The last 1 to 3 bytes do not extend the chain. Without a key they all use the low byte of
    // the last encrypted word, or of the encrypt code if the data is shorter than 4 bytes. Both
    // directions hold the same value here, so the same step undoes itself.
    for (int i = words * 4; i < length; ++i)
    {
        uint8_t mask = key != nullptr ? key[i] : static_cast<uint8_t>(running);
        out[i] = static_cast<uint8_t>(in[i] ^ mask);
    }
    return true;
}

} // namespace

bool XorEncrypt(uint8_t* out, const uint8_t* in, int length, uint32_t encryptCode, const uint8_t* key,
                int keySize)
{
    return XorChain(out, in, length, encryptCode, key, keySize, true);
}

bool XorDecrypt(uint8_t* out, const uint8_t* in, int length, uint32_t encryptCode, const uint8_t* key,
                int keySize)
{
    return XorChain(out, in, length, encryptCode, key, keySize, false);
}

// Returns the length including the CRC, or -1 if it does not fit. With crcBytes of 0 or less the
// packet goes out as it is.
int AppendCrc(uint8_t* packet, int length, int capacity, int crcBytes, uint32_t encryptCode)
{
    if (crcBytes <= 0)
    {
        return length;
    }
    if (crcBytes > 4)
    {
        crcBytes = 4;
    }
    if (packet == nullptr || length < 0 || static_cast<int64_t>(length) + crcBytes > capacity)
    {
        return -1;
    }
    uint32_t crc = Crc32(packet, length, encryptCode);
    for (int i = 0; i < crcBytes; ++i)
    {
        // Keeps the low bytes of the CRC, highest first: for 0x11223344 and 2 bytes, 0x33 and then
        // 0x44 are written.
        packet[length + i] = static_cast<uint8_t>(crc >> (8 * (crcBytes - 1 - i)));
    }
    return length + crcBytes;
}

// Returns the length without the CRC, which can be 0. A result of -1 means too short to hold one,
// and -2 means that it does not match.
int CheckCrc(const uint8_t* datagram, int length, int crcBytes, uint32_t encryptCode)
{
    if (crcBytes <= 0)
    {
        return length;
    }
    // Must limit the count just as AppendCrc does, or the two would disagree on where the body
    // ends.
    if (crcBytes > 4)
    {
        crcBytes = 4;
    }
    if (datagram == nullptr || length < crcBytes)
    {
        return -1;
    }
    int body = length - crcBytes;
    uint32_t crc = Crc32(datagram, body, encryptCode);
    for (int i = 0; i < crcBytes; ++i)
    {
        if (datagram[body + i] != static_cast<uint8_t>(crc >> (8 * (crcBytes - 1 - i))))
        {
            return -2;
        }
    }
    return body;
}

} // namespace UdpLibrary
