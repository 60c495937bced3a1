#pragma once

#include <cstdint>

namespace UdpLibrary
{

// The second byte of an internal packet (a datagram of two or more bytes whose first byte is 0).
enum UdpPacketType : uint8_t
{
    cUdpPacketZeroEscape = 0,
    cUdpPacketConnect = 1,
    cUdpPacketConfirm = 2,
    cUdpPacketMulti = 3,
    cUdpPacketUnused4 = 4,
    cUdpPacketTerminate = 5,
    cUdpPacketKeepAlive = 6,
    cUdpPacketClockSync = 7,
    cUdpPacketClockReflect = 8,
    cUdpPacketReliable1 = 9, // 9 + channel
    cUdpPacketReliable2 = 10,
    cUdpPacketReliable3 = 11,
    cUdpPacketReliable4 = 12,
    cUdpPacketFragment1 = 13, // 13 + channel
    cUdpPacketFragment2 = 14,
    cUdpPacketFragment3 = 15,
    cUdpPacketFragment4 = 16,
    cUdpPacketAck1 = 17, // 17 + channel
    cUdpPacketAck2 = 18,
    cUdpPacketAck3 = 19,
    cUdpPacketAck4 = 20,
    cUdpPacketAckAll1 = 21, // 21 + channel
    cUdpPacketAckAll2 = 22,
    cUdpPacketAckAll3 = 23,
    cUdpPacketAckAll4 = 24,
    cUdpPacketGroup = 25,
    cUdpPacketOrdered = 26,
    cUdpPacketOrdered2 = 27,
    cUdpPacketPortAlive = 28,
    cUdpPacketUnreachableConnection = 29,
    cUdpPacketRequestRemap = 30,
    cUdpPacketExpectIncoming = 31,
};

constexpr int cReliableChannelCount = 4;
constexpr uint32_t cProtocolVersion = 3;
// Longest protocol name carried in a connect request (the field holds one more byte for the NUL).
constexpr int cProtocolNameMax = 31;
// The largest datagram any manager uses; larger configured sizes are lowered to it.
constexpr int cHardMaxRawPacketSize = 8192;

// Reasons a connection ends, sent in terminate packets and recorded by every connection.
enum DisconnectReason : uint16_t
{
    cDisconnectReasonNone = 0,
    cDisconnectReasonIcmpError = 1,
    cDisconnectReasonTimeout = 2,
    cDisconnectReasonOtherSideTerminated = 3,
    cDisconnectReasonManagerDeleted = 4,
    cDisconnectReasonConnectFail = 5,
    cDisconnectReasonApplication = 6,
    cDisconnectReasonUnreachableConnection = 7,
    cDisconnectReasonUnacknowledgedTimeout = 8,
    cDisconnectReasonNewConnectionAttempt = 9,
    cDisconnectReasonConnectionRefused = 10,
    cDisconnectReasonConnectError = 11,
    cDisconnectReasonConnectingToSelf = 12,
    cDisconnectReasonReliableOverflow = 13,
    cDisconnectReasonApplicationReleased = 14,
    cDisconnectReasonCorruptPacket = 15,
    cDisconnectReasonProtocolMismatch = 16,
    cDisconnectReasonCount = 17,
};

// The name of a reason code, "DisconnectReasonUnknown" for a code outside the table (another side may
// send any 16-bit value).
const char* DisconnectReasonText(int reason);

// The text of a connection's end into buffer (cut to size, always terminated): its own reason's text, and
// for reason 3 (the other side terminated) a comma and the text of the reason the other side sent.
// Returns buffer.
char* FormatDisconnectReason(int ownReason, int otherSideReason, char* buffer, int size);

// Why a received packet was malformed (passed to the connection handler's corrupt-packet report).
enum CorruptReason
{
    cCorruptReasonNone = 0,
    cCorruptReasonMultiPacket = 1,       // a multi sub-packet runs past the end of the datagram
    cCorruptReasonReliableTooShort = 2,  // a reliable or fragment packet shorter than 5 bytes
    cCorruptReasonDecryptTooShort = 3,   // too short for a decryption pass to keep its clear bytes
    cCorruptReasonDecryptFailed = 4,     // a decryption routine reported failure
    cCorruptReasonCrcTooShort = 6,       // shorter than its CRC bytes
    cCorruptReasonGroupPacket = 7,       // a group member runs past the end of the group
    cCorruptReasonFragmentTooLarge = 8,  // a first fragment announces more than the largest reassembly
    cCorruptReasonFragmentBadLength = 9, // a first fragment without a valid total length
    cCorruptReasonReliableDuringReassembly = 10, // a whole reliable packet while reassembling
    cCorruptReasonAckTooShort = 11,              // an acknowledge or acknowledge-all shorter than 4 bytes
};

// Encryption methods of the two passes, as carried in the confirm.
enum EncryptMethod : uint8_t
{
    cEncryptMethodNone = 0,
    cEncryptMethodUserSupplied = 1,
    cEncryptMethodUserSupplied2 = 2,
    cEncryptMethodXorBuffer = 3,
    cEncryptMethodXor = 4,
    cEncryptMethodCount = 5,
};

// What a received packet (a whole datagram after CRC and decryption, or a payload inside one) is.
struct PacketView
{
    enum Kind
    {
        cEmpty,       // zero length: nothing to process
        cApplication, // deliver data/length to the application
        cInternal,    // an internal packet of the given type; data/length is the whole packet
    };
    Kind kind = cEmpty;
    uint8_t type = 0;
    const uint8_t* data = nullptr;
    int length = 0;
};

// Sorts a packet: a first byte other than 0, or a single byte, is an application packet; 0, 0 is an
// escaped application packet (delivered without its first byte); 0, type is internal.
PacketView ClassifyPacket(const uint8_t* data, int length);

// True when an application packet must travel behind one more 0 byte: it starts with 0 and is longer than
// one byte.
bool NeedsEscape(const uint8_t* data, int length);

// Types 1, 2, 29, 30 and 31: never CRC-checked nor encrypted.
bool IsConnectionLevelType(uint8_t type);
// True for a datagram whose CRC and decryption are skipped: 0 followed by a connection-level type.
bool IsConnectionLevelPacket(const uint8_t* data, int length);
// The two bytes 0, 28.
bool IsPortAlivePacket(const uint8_t* data, int length);

// Each packet below encodes into a buffer (returning the bytes written, or 0 when capacity is too small)
// and decodes from received bytes (false when the bytes cannot hold it; the type bytes are not checked).

struct ConnectRequestPacket
{
    uint32_t protocolVersion = cProtocolVersion;
    uint32_t connectCode = 0;
    uint32_t maxRawPacketSize = 0;
    char protocolName[cProtocolNameMax + 1] = {};

    static constexpr int cHeaderSize = 14;
    // Needs 14 bytes; the name is read only for a version above 2 in a longer datagram, up to its NUL or
    // the end of the datagram, and cut to 31 characters.
    static bool Decode(const uint8_t* data, int length, ConnectRequestPacket* out);
    // The name (cut to 31 characters) is always written with its NUL.
    int Encode(uint8_t* out, int capacity) const;
};

struct ConfirmPacket
{
    uint32_t connectCode = 0;
    uint32_t encryptCode = 0;
    uint8_t crcBytes = 0;
    uint8_t encryptMethod1 = 0;
    uint8_t encryptMethod2 = 0;
    uint32_t maxRawPacketSize = 0;
    uint32_t protocolVersion = cProtocolVersion;

    static constexpr int cSize = 21;
    static constexpr int cSizeWithoutVersion = 17;
    // Needs 17 bytes; the version is read only when all 21 are there (else it stays 0).
    static bool Decode(const uint8_t* data, int length, ConfirmPacket* out);
    int Encode(uint8_t* out, int capacity) const;
};

struct TerminatePacket
{
    uint32_t connectCode = 0;
    uint16_t reason = 0;

    static constexpr int cSize = 8;
    // Needs 6 bytes; the reason is read only from a datagram longer than 7 bytes (else it stays 0).
    static bool Decode(const uint8_t* data, int length, TerminatePacket* out);
    int Encode(uint8_t* out, int capacity) const;
};

struct ClockSyncPacket
{
    uint16_t timeStamp = 0;
    uint32_t masterPingTime = 0;
    uint32_t averagePingTime = 0;
    uint32_t lowPingTime = 0;
    uint32_t highPingTime = 0;
    uint32_t lastPingTime = 0;
    uint64_t ourSent = 0;
    uint64_t ourReceived = 0;

    static constexpr int cSize = 40;
    static bool Decode(const uint8_t* data, int length, ClockSyncPacket* out);
    int Encode(uint8_t* out, int capacity) const;
};

struct ClockReflectPacket
{
    uint16_t timeStamp = 0;
    uint32_t serverSyncStampLong = 0; // the responder's clock, low 32 bits
    uint64_t yourSent = 0;
    uint64_t yourReceived = 0;
    uint64_t ourSent = 0;
    uint64_t ourReceived = 0;

    static constexpr int cSize = 40;
    static bool Decode(const uint8_t* data, int length, ClockReflectPacket* out);
    int Encode(uint8_t* out, int capacity) const;
};

// Reliable (9 + n) and fragment (13 + n) packets: the header, then the payload. The total length of a
// fragmented packet leads the payload of its first fragment only; see ReadFragmentTotal.
struct ReliablePacketHeader
{
    int channel = 0;       // 0-3
    bool fragment = false; // type 13-16
    uint16_t reliableId = 0;
    const uint8_t* payload = nullptr;
    int payloadLength = 0;

    static constexpr int cHeaderSize = 4;
    // Needs a reliable or fragment type and at least 5 bytes (a payload of one byte or more).
    static bool Decode(const uint8_t* data, int length, ReliablePacketHeader* out);
    // Writes the 4-byte header (and the total length when firstFragmentTotal is not null); the caller
    // appends the payload. Returns the header bytes.
    static int EncodeHeader(uint8_t* out, int capacity, int channel, bool fragment, uint16_t reliableId,
                            const uint32_t* firstFragmentTotal);
};

// Reads the total length at the start of a first fragment's payload. False when the payload is shorter than
// 4 bytes, the total has its top bit set or is 0 (corrupt reason 9); the caller compares the total against
// its largest reassembly (reason 8).
bool ReadFragmentTotal(const uint8_t* payload, int payloadLength, uint32_t* total);

// Acknowledge (17 + n) and acknowledge-all (21 + n).
struct AckPacket
{
    int channel = 0;
    bool all = false;
    uint16_t reliableId = 0;

    static constexpr int cSize = 4;
    static bool Decode(const uint8_t* data, int length, AckPacket* out);
    int Encode(uint8_t* out, int capacity) const;
};

struct RemapRequestPacket
{
    uint32_t connectCode = 0;
    uint32_t encryptCode = 0;

    static constexpr int cSize = 10;
    static bool Decode(const uint8_t* data, int length, RemapRequestPacket* out);
    int Encode(uint8_t* out, int capacity) const;
};

struct ExpectIncomingPacket
{
    uint32_t connectCode = 0;

    static constexpr int cSize = 6;
    static bool Decode(const uint8_t* data, int length, ExpectIncomingPacket* out);
    int Encode(uint8_t* out, int capacity) const;
};

// Ordered packets (26, 27): a 16-bit stamp after the type bytes, then the application data.
struct OrderedPacket
{
    uint16_t stamp = 0;
    const uint8_t* data = nullptr;
    int dataLength = 0;

    static constexpr int cHeaderSize = 4;
    static bool Decode(const uint8_t* data, int length, OrderedPacket* out);
    static int EncodeHeader(uint8_t* out, int capacity, uint8_t type, uint16_t stamp);
};

// An ordered packet is accepted when (stamp - last accepted) modulo 65536 lies in 1..29999.
bool OrderedStampAccepted(uint16_t stamp, uint16_t lastAccepted);

// The ping time from the stamp echoed in a clock reflect and the low 16 bits of the local clock.
int PingTimeFromStamp(uint16_t echoedStamp, uint16_t localStamp);

// Walks the sub-packets of a multi packet (0, 3, then length byte and bytes, repeated).
class MultiPacketReader
{
public:
    enum Result
    {
        cItem,
        cEnd,
        cOverrun, // the last length byte claims more bytes than remain (corrupt reason 1)
    };
    MultiPacketReader(const uint8_t* packet, int length);
    Result Next(const uint8_t** data, int* length);

private:
    const uint8_t* m_position;
    const uint8_t* m_end;
};

// Walks the members of a group packet (0, 25, then variable-length size and bytes, repeated).
class GroupPacketReader
{
public:
    enum Result
    {
        cItem,
        cEnd,
        cOverrun, // a size runs past the end, or a member does (corrupt reason 7)
    };
    GroupPacketReader(const uint8_t* packet, int length);
    Result Next(const uint8_t** data, int* length);

private:
    const uint8_t* m_position;
    const uint8_t* m_end;
};

// Appends one sub-packet to a multi packet being built in buffer (which starts with 0, 3). Returns the new
// length, or -1 when the sub-packet is longer than 255 bytes or does not fit in capacity.
int AppendMultiSubPacket(uint8_t* buffer, int length, int capacity, const uint8_t* data, int dataLength);
// The same for a group member with its variable-length size.
int AppendGroupMember(uint8_t* buffer, int length, int capacity, const uint8_t* data, int dataLength);

// Bytes a pass leaves in clear at the front of a packet: the first, and the second (the type) as well when
// the first is 0. Never more than the length.
int ClearByteCount(const uint8_t* data, int length);

// The XOR key buffer of method 3 for a connection: the low bytes of successive Random values started from
// the encrypt code. XorKeyBufferSize gives its size for a manager's maximum raw packet size, rounded up to
// whole words so that it covers every byte a datagram of that size can hold.
int XorKeyBufferSize(int maxRawPacketSize);
void BuildXorKeyBuffer(uint8_t* key, int keySize, uint32_t encryptCode);

// The XOR chains of methods 3 (with key) and 4 (key null) over the part of a packet after its clear
// bytes: out receives length bytes. False (nothing written) when a key is given but shorter than the part.
// out may equal in.
bool XorEncrypt(uint8_t* out, const uint8_t* in, int length, uint32_t encryptCode, const uint8_t* key,
                int keySize);
bool XorDecrypt(uint8_t* out, const uint8_t* in, int length, uint32_t encryptCode, const uint8_t* key,
                int keySize);

// Appends the low crcBytes (1-4) bytes of Crc32(packet, length, encryptCode), most significant first.
// Returns the new length, or -1 when they do not fit in capacity. crcBytes of 0 appends nothing; a count
// above 4 is taken as 4 here and in CheckCrc, so that both ends agree.
int AppendCrc(uint8_t* packet, int length, int capacity, int crcBytes, uint32_t encryptCode);
// Checks and strips the trailing CRC bytes: the length without them, -1 when the datagram is shorter than
// its CRC bytes (corrupt reason 6), -2 when they do not match (a CRC reject).
int CheckCrc(const uint8_t* datagram, int length, int crcBytes, uint32_t encryptCode);

} // namespace UdpLibrary
