/*
 * Pins the UDP wire format with fixed byte sequences, so a changed offset, byte order or type
 * number fails a comparison. The layout tests build a packet struct, encode it, compare the result
 * with the expected bytes and decode those same bytes, then repeat the decode with shortened
 * datagrams to find the least accepted length. The remaining tests cover classification,
 * variable-length sizes, multi and group containers, CRC, XOR encryption, key buffers and
 * disconnect texts. Tests share no mutable state, but within a test the decoded structs and
 * buffers are often reused, so the order of the steps matters there.
 */
#include "netlog/udp/UdpPackets.h"

#include "netlog/udp/UdpUtility.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace UdpLibrary;

namespace
{

using Bytes = std::vector<uint8_t>;

// Returns just the bytes the packet reported as written. An encoder that returns 0 yields an empty
// vector, which then differs from the expected bytes. The 128-byte buffer is ample: the largest
// packet passed here takes 40 bytes.
template <typename T> Bytes Encode(const T& packet)
{
    uint8_t buffer[128];
    int length = packet.Encode(buffer, sizeof(buffer));
    return Bytes(buffer, buffer + length);
}

} // namespace

// A zero first byte followed by a nonzero byte marks an internal packet. Application data that
// would look the same gets an extra zero in front, which classification strips: 00 00 07 is
// delivered as 00 07. A lone zero has no second byte to be mistaken for a type, so it travels
// unescaped.
TEST(UdpPacketClassifyTest, TellsApplicationEscapedAndInternalPacketsApart)
{
    struct Case
    {
        Bytes datagram;
        PacketView::Kind kind;
        Bytes delivered; // application data, or the whole internal packet
        uint8_t type;
    };
    const Case cases[] = {
        {{}, PacketView::cEmpty, {}, 0},
        {{0x00}, PacketView::cApplication, {0x00}, 0},
        {{0x41, 0x00, 0x05}, PacketView::cApplication, {0x41, 0x00, 0x05}, 0},
        {{0x00, 0x00}, PacketView::cApplication, {0x00}, 0},
        {{0x00, 0x00, 0x07}, PacketView::cApplication, {0x00, 0x07}, 0},
        {{0x00, 0x06}, PacketView::cInternal, {0x00, 0x06}, 6},
        {{0x00, 0xFF, 0x01}, PacketView::cInternal, {0x00, 0xFF, 0x01}, 0xFF},
    };
    for (const Case& c : cases)
    {
        // The first row passes an empty vector, whose data pointer may be null, together with
        // length 0. The view then has to describe an empty range, because the check below builds a
        // vector from its pointer and length.
        PacketView view = ClassifyPacket(c.datagram.data(), static_cast<int>(c.datagram.size()));
        EXPECT_EQ(view.kind, c.kind);
        EXPECT_EQ(Bytes(view.data, view.data + view.length), c.delivered);
        // The type is compared for internal packets alone; the 0 in the other rows is a filler and
        // promises nothing about the field.
        if (c.kind == PacketView::cInternal)
        {
            EXPECT_EQ(view.type, c.type);
        }
    }

    const uint8_t zeroSeven[] = {0x00, 0x07};
    const uint8_t zero[] = {0x00};
    const uint8_t sevenZero[] = {0x07, 0x00};
    EXPECT_TRUE(NeedsEscape(zeroSeven, 2));
    EXPECT_FALSE(NeedsEscape(zero, 1));
    EXPECT_FALSE(NeedsEscape(sevenZero, 2));
}

TEST(UdpPacketClassifyTest, ConnectionLevelAndPortAlivePackets)
{
    for (int type = 0; type < 40; ++type)
    {
        // The expected types are 0x01, 0x02, 0x1D, 0x1E and 0x1F in hex. Type 0 belongs to the
        // loop as well: it makes the datagram 00 00 00, which is escaped application data and must
        // not count.
        bool expected = type == 1 || type == 2 || type == 29 || type == 30 || type == 31;
        const uint8_t packet[] = {0x00, static_cast<uint8_t>(type), 0x00};
        EXPECT_EQ(IsConnectionLevelPacket(packet, 3), expected) << type;
    }
    // The second byte is the connect request's type, but the first byte is not zero, so this is
    // application data. A check that looked at the type byte alone would get it wrong.
    const uint8_t connectAsApplication[] = {0x01, 0x01};
    EXPECT_FALSE(IsConnectionLevelPacket(connectAsApplication, 2));

    // The length has to match exactly: the same two leading bytes followed by one more byte are no
    // longer a port-alive packet.
    const uint8_t portAlive[] = {0x00, 0x1C, 0x00};
    EXPECT_TRUE(IsPortAlivePacket(portAlive, 2));
    EXPECT_FALSE(IsPortAlivePacket(portAlive, 3));
}

TEST(UdpVariableValueTest, EncodesEachFormAtItsBoundaries)
{
    struct Case
    {
        uint32_t value;
        Bytes bytes;
    };
    // Values up to 253 take one byte, values up to 65534 take FF plus two bytes, and larger ones
    // take FF FF FF plus four bytes, high byte first. 65535 cannot use the middle form, since its
    // bytes FF FF FF are the prefix of the long form.
    const Case cases[] = {
        {0, {0x00}},
        {253, {0xFD}},
        {254, {0xFF, 0x00, 0xFE}},
        {65534, {0xFF, 0xFF, 0xFE}},
        {65535, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}},
        {0x12345678, {0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78}},
    };
    for (const Case& c : cases)
    {
        // The longest form has 7 bytes, so 8 leave room for each row. The check below passes a
        // smaller capacity to provoke the refusal.
        uint8_t buffer[8] = {};
        int written = PutVariableValue(buffer, sizeof(buffer), c.value);
        EXPECT_EQ(Bytes(buffer, buffer + written), c.bytes) << c.value;

        uint32_t read = 0;
        EXPECT_EQ(GetVariableValue(c.bytes.data(), static_cast<int>(c.bytes.size()), &read),
                  static_cast<int>(c.bytes.size()));
        EXPECT_EQ(read, c.value);

        // One byte too little room writes nothing; one byte too little input reads nothing.
        EXPECT_EQ(PutVariableValue(buffer, static_cast<int>(c.bytes.size()) - 1, c.value), 0);
        EXPECT_EQ(GetVariableValue(c.bytes.data(), static_cast<int>(c.bytes.size()) - 1, &read), 0);
    }
    // 0xFE alone is a single byte; 0xFF 0xFF 0x01 is the 16-bit form.
    const uint8_t fe[] = {0xFE};
    // The third byte decides the form here: after FF FF, anything but FF is the low byte of a
    // 16-bit value. The reader also takes a plain FE as 254, although the writer spends three
    // bytes on that value.
    const uint8_t sixteen[] = {0xFF, 0xFF, 0x01};
    uint32_t value = 0;
    EXPECT_EQ(GetVariableValue(fe, 1, &value), 1);
    EXPECT_EQ(value, 254u);
    EXPECT_EQ(GetVariableValue(sixteen, 3, &value), 3);
    EXPECT_EQ(value, 0xFF01u);
}

TEST(UdpPacketLayoutTest, ConnectRequest)
{
    // The protocol version is not set here, so the 3 in the expected bytes is the struct's own
    // default.
    ConnectRequestPacket request;
    request.connectCode = 0xCAFEBABE;
    request.maxRawPacketSize = 1460;
    std::strcpy(request.protocolName, "LOGAPI_100");
    // Offsets: type at 0, version at 2, connect code at 6, maximum raw packet size at 10, name at
    // 14. Numbers go high byte first, so 1460 is 00 00 05 B4. Ten characters and the NUL bring the
    // total to 25 bytes.
    const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x05,
                            0xB4, 'L',  'O',  'G',  'A',  'P',  'I',  '_',  '1',  '0',  '0',  0x00};
    EXPECT_EQ(Encode(request), expected);

    ConnectRequestPacket read;
    ASSERT_TRUE(ConnectRequestPacket::Decode(expected.data(), static_cast<int>(expected.size()), &read));
    EXPECT_EQ(read.protocolVersion, 3u);
    EXPECT_EQ(read.connectCode, 0xCAFEBABEu);
    EXPECT_EQ(read.maxRawPacketSize, 1460u);
    EXPECT_STREQ(read.protocolName, "LOGAPI_100");

    // The bare 14-byte header has no name; 13 bytes are not a request.
    ASSERT_TRUE(ConnectRequestPacket::Decode(expected.data(), 14, &read));
    EXPECT_STREQ(read.protocolName, "");
    EXPECT_FALSE(ConnectRequestPacket::Decode(expected.data(), 13, &read));

    // A name without its NUL ends with the datagram.
    ASSERT_TRUE(ConnectRequestPacket::Decode(expected.data(), 17, &read));
    EXPECT_STREQ(read.protocolName, "LOG");

    // Version 2 carries no name.
    Bytes version2 = expected;
    // Index 5 is the low byte of the version field. The name bytes stay in the datagram, so the
    // empty name below shows that they are ignored rather than absent.
    version2[5] = 0x02;
    ASSERT_TRUE(ConnectRequestPacket::Decode(version2.data(), static_cast<int>(version2.size()), &read));
    EXPECT_EQ(read.protocolVersion, 2u);
    EXPECT_STREQ(read.protocolName, "");

    // A long name is cut to 31 characters.
    Bytes longName(expected.begin(), expected.begin() + 14);
    longName.insert(longName.end(), 40, 'x');
    ASSERT_TRUE(ConnectRequestPacket::Decode(longName.data(), static_cast<int>(longName.size()), &read));
    EXPECT_EQ(std::string(read.protocolName), std::string(31, 'x'));

    // One byte less than the 25 needed. All ten characters would fit and just the NUL would not,
    // yet the encoder refuses with 0 instead of sending a shortened name.
    uint8_t small[24];
    EXPECT_EQ(request.Encode(small, sizeof(small)), 0);
}

TEST(UdpPacketLayoutTest, Confirm)
{
    ConfirmPacket confirm;
    confirm.connectCode = 0x01020304;
    confirm.encryptCode = 0xA0B0C0D0;
    confirm.crcBytes = 2;
    confirm.encryptMethod1 = 1;
    confirm.encryptMethod2 = 4;
    confirm.maxRawPacketSize = 512;
    // Two type bytes, two 4-byte codes and three single bytes put the maximum raw packet size at
    // offset 13 and the version at 17, 21 bytes in all.
    const Bytes expected = {0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0, 0x02,
                            0x01, 0x04, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
    EXPECT_EQ(Encode(confirm), expected);

    ConfirmPacket read;
    ASSERT_TRUE(ConfirmPacket::Decode(expected.data(), 21, &read));
    EXPECT_EQ(read.connectCode, 0x01020304u);
    EXPECT_EQ(read.encryptCode, 0xA0B0C0D0u);
    EXPECT_EQ(read.crcBytes, 2);
    EXPECT_EQ(read.encryptMethod1, 1);
    EXPECT_EQ(read.encryptMethod2, 4);
    EXPECT_EQ(read.maxRawPacketSize, 512u);
    EXPECT_EQ(read.protocolVersion, 3u);

    // The version needs all four of its bytes; without them the rest still counts.
    for (int length : {17, 18, 20})
    {
        ASSERT_TRUE(ConfirmPacket::Decode(expected.data(), length, &read)) << length;
        EXPECT_EQ(read.protocolVersion, 0u) << length;
        EXPECT_EQ(read.maxRawPacketSize, 512u) << length;
    }
    // Sixteen bytes cut into the maximum raw packet size, which is required, unlike the version.
    EXPECT_FALSE(ConfirmPacket::Decode(expected.data(), 16, &read));
}

TEST(UdpPacketLayoutTest, TerminateRemapAndExpectIncoming)
{
    TerminatePacket terminate;
    terminate.connectCode = 0x11223344;
    terminate.reason = cDisconnectReasonApplication;
    // The reason is a 16-bit field behind the connect code, high byte first, so the application
    // reason 6 ends the packet as 00 06.
    const Bytes terminateBytes = {0x00, 0x05, 0x11, 0x22, 0x33, 0x44, 0x00, 0x06};
    EXPECT_EQ(Encode(terminate), terminateBytes);
    TerminatePacket readTerminate;
    ASSERT_TRUE(TerminatePacket::Decode(terminateBytes.data(), 8, &readTerminate));
    EXPECT_EQ(readTerminate.connectCode, 0x11223344u);
    EXPECT_EQ(readTerminate.reason, 6);
    // The reason is read only from a datagram longer than 7 bytes.
    ASSERT_TRUE(TerminatePacket::Decode(terminateBytes.data(), 7, &readTerminate));
    EXPECT_EQ(readTerminate.reason, 0);
    EXPECT_FALSE(TerminatePacket::Decode(terminateBytes.data(), 5, &readTerminate));

    RemapRequestPacket remap;
    remap.connectCode = 0x0A0B0C0D;
    remap.encryptCode = 0xFFEEDDCC;
    // Both codes are required: 2 + 4 + 4 gives 10 bytes, and 9 cut the encrypt code.
    const Bytes remapBytes = {0x00, 0x1E, 0x0A, 0x0B, 0x0C, 0x0D, 0xFF, 0xEE, 0xDD, 0xCC};
    EXPECT_EQ(Encode(remap), remapBytes);
    RemapRequestPacket readRemap;
    ASSERT_TRUE(RemapRequestPacket::Decode(remapBytes.data(), 10, &readRemap));
    EXPECT_EQ(readRemap.connectCode, 0x0A0B0C0Du);
    EXPECT_EQ(readRemap.encryptCode, 0xFFEEDDCCu);
    EXPECT_FALSE(RemapRequestPacket::Decode(remapBytes.data(), 9, &readRemap));

    // The connect code is the whole payload, which makes 6 bytes the least accepted length.
    ExpectIncomingPacket expect;
    expect.connectCode = 0x99887766;
    const Bytes expectBytes = {0x00, 0x1F, 0x99, 0x88, 0x77, 0x66};
    EXPECT_EQ(Encode(expect), expectBytes);
    ExpectIncomingPacket readExpect;
    ASSERT_TRUE(ExpectIncomingPacket::Decode(expectBytes.data(), 6, &readExpect));
    EXPECT_EQ(readExpect.connectCode, 0x99887766u);
    EXPECT_FALSE(ExpectIncomingPacket::Decode(expectBytes.data(), 5, &readExpect));
}

TEST(UdpPacketLayoutTest, ClockSyncAndReflect)
{
    ClockSyncPacket sync;
    // The fields get different values so that two swapped fields would show up in the bytes. The
    // two larger patterns also reveal the byte order within 32 and 64 bits.
    sync.timeStamp = 0xABCD;
    sync.masterPingTime = 1;
    sync.averagePingTime = 2;
    sync.lowPingTime = 3;
    sync.highPingTime = 4;
    sync.lastPingTime = 0x01020304;
    sync.ourSent = 0x0102030405060708ULL;
    sync.ourReceived = 9;
    // A 16-bit stamp at offset 2, five 32-bit times from offset 4 and two 64-bit counters from
    // offset 24 add up to 40 bytes. Nothing is optional, so 39 bytes are refused below.
    const Bytes syncBytes = {0x00, 0x07, 0xAB, 0xCD, 0, 0, 0,    1,    0,    0,    0,    2,    0,    0,
                             0,    3,    0,    0,    0, 4, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04,
                             0x05, 0x06, 0x07, 0x08, 0, 0, 0,    0,    0,    0,    0,    9};
    ASSERT_EQ(syncBytes.size(), 40u);
    EXPECT_EQ(Encode(sync), syncBytes);
    ClockSyncPacket readSync;
    ASSERT_TRUE(ClockSyncPacket::Decode(syncBytes.data(), 40, &readSync));
    EXPECT_EQ(readSync.timeStamp, 0xABCD);
    EXPECT_EQ(readSync.lastPingTime, 0x01020304u);
    EXPECT_EQ(readSync.ourSent, 0x0102030405060708ULL);
    EXPECT_EQ(readSync.ourReceived, 9u);
    EXPECT_FALSE(ClockSyncPacket::Decode(syncBytes.data(), 39, &readSync));

    ClockReflectPacket reflect;
    reflect.timeStamp = 0x1234;
    reflect.serverSyncStampLong = 0xDEADBEEF;
    reflect.yourSent = 1;
    reflect.yourReceived = 2;
    reflect.ourSent = 3;
    reflect.ourReceived = 0x1122334455667788ULL;
    // The size matches the clock-sync packet but the split differs: a 16-bit stamp, one 32-bit
    // stamp at offset 4 and four 64-bit counters from offset 8. Just the type byte tells the
    // receiver which layout applies.
    const Bytes reflectBytes = {0x00, 0x08, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0,    0,    0,    0,   0, 0,
                                0,    1,    0,    0,    0,    0,    0,    0,    0,    2,    0,    0,   0, 0,
                                0,    0,    0,    3,    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_EQ(reflectBytes.size(), 40u);
    EXPECT_EQ(Encode(reflect), reflectBytes);
    ClockReflectPacket readReflect;
    ASSERT_TRUE(ClockReflectPacket::Decode(reflectBytes.data(), 40, &readReflect));
    EXPECT_EQ(readReflect.serverSyncStampLong, 0xDEADBEEFu);
    EXPECT_EQ(readReflect.yourReceived, 2u);
    EXPECT_EQ(readReflect.ourReceived, 0x1122334455667788ULL);
    EXPECT_FALSE(ClockReflectPacket::Decode(reflectBytes.data(), 39, &readReflect));
}

TEST(UdpPacketLayoutTest, ReliableFragmentAndAcknowledge)
{
    // The type byte carries the channel as well as the kind: 0A reads as channel 1 here, and 0C is
    // written for channel 3 further down. The reliable id follows high byte first, and the rest is
    // payload.
    const Bytes reliable = {0x00, 0x0A, 0x12, 0x34, 0x55};
    ReliablePacketHeader header;
    ASSERT_TRUE(ReliablePacketHeader::Decode(reliable.data(), 5, &header));
    EXPECT_EQ(header.channel, 1);
    EXPECT_FALSE(header.fragment);
    EXPECT_EQ(header.reliableId, 0x1234);
    ASSERT_EQ(header.payloadLength, 1);
    EXPECT_EQ(header.payload[0], 0x55);
    // A reliable packet needs a payload byte.
    EXPECT_FALSE(ReliablePacketHeader::Decode(reliable.data(), 4, &header));

    uint8_t buffer[16];
    const uint32_t total = 2500;
    // Passing a total adds four bytes behind the 4-byte header, so the result is 8. The total 2500
    // appears as 00 00 09 C4, and type 0F stands for a fragment on channel 2.
    ASSERT_EQ(ReliablePacketHeader::EncodeHeader(buffer, sizeof(buffer), 2, true, 0xFFFE, &total), 8);
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{0x00, 0x0F, 0xFF, 0xFE, 0x00, 0x00, 0x09, 0xC4}));
    ASSERT_TRUE(ReliablePacketHeader::Decode(buffer, 8, &header));
    EXPECT_EQ(header.channel, 2);
    EXPECT_TRUE(header.fragment);
    uint32_t readTotal = 0;
    // Decoding the header does not interpret the total: it is simply the first four payload bytes.
    // The caller has to read it separately, and just for the fragment that starts a message.
    ASSERT_TRUE(ReadFragmentTotal(header.payload, header.payloadLength, &readTotal));
    EXPECT_EQ(readTotal, 2500u);
    EXPECT_EQ(ReliablePacketHeader::EncodeHeader(buffer, sizeof(buffer), 3, false, 7, nullptr), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x00, 0x0C, 0x00, 0x07}));
    // Channels run from 0 to 3. Channel 4 is refused with 0, since its type number would run into
    // those of another packet kind.
    EXPECT_EQ(ReliablePacketHeader::EncodeHeader(buffer, sizeof(buffer), 4, false, 7, nullptr), 0);

    // Totals that cannot start a reassembly.
    const Bytes badTotals[] = {{0x00, 0x00, 0x09}, {0x00, 0x00, 0x00, 0x00}, {0x80, 0x00, 0x00, 0x01}};
    for (const Bytes& bad : badTotals)
    {
        EXPECT_FALSE(ReadFragmentTotal(bad.data(), static_cast<int>(bad.size()), &readTotal));
    }

    // Acknowledgments code their channel in the type byte too, with separate numbers for a single
    // id and for acknowledge-all: 11 is a single one on channel 0, 18 is acknowledge-all on
    // channel 3.
    AckPacket ack;
    ack.channel = 0;
    ack.reliableId = 0xABCD;
    EXPECT_EQ(Encode(ack), (Bytes{0x00, 0x11, 0xAB, 0xCD}));
    ack.channel = 3;
    ack.all = true;
    const Bytes ackAll = Encode(ack);
    EXPECT_EQ(ackAll, (Bytes{0x00, 0x18, 0xAB, 0xCD}));
    AckPacket readAck;
    ASSERT_TRUE(AckPacket::Decode(ackAll.data(), 4, &readAck));
    EXPECT_EQ(readAck.channel, 3);
    EXPECT_TRUE(readAck.all);
    EXPECT_EQ(readAck.reliableId, 0xABCD);
    EXPECT_FALSE(AckPacket::Decode(ackAll.data(), 3, &readAck));
    EXPECT_FALSE(ReliablePacketHeader::Decode(ackAll.data(), 4, &header));
}

TEST(UdpPacketLayoutTest, OrderedStampsAndPing)
{
    uint8_t buffer[8];
    // The header encoder writes type and stamp but no data. The caller puts the data directly
    // behind the returned length of 4, as the next line does.
    ASSERT_EQ(OrderedPacket::EncodeHeader(buffer, sizeof(buffer), cUdpPacketOrdered2, 1), 4);
    buffer[4] = 0x42;
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0x00, 0x1B, 0x00, 0x01, 0x42}));
    OrderedPacket ordered;
    ASSERT_TRUE(OrderedPacket::Decode(buffer, 5, &ordered));
    EXPECT_EQ(ordered.stamp, 1);
    EXPECT_EQ(ordered.dataLength, 1);
    EXPECT_FALSE(OrderedPacket::Decode(buffer, 3, &ordered));

    struct StampCase
    {
        uint16_t last;
        uint16_t stamp;
        bool accepted;
    };
    // A stamp is accepted when it lies 1 to 29999 steps ahead of the last one, counted modulo
    // 65536. From 65000 to 29463 is 29463 - 65000 + 65536 = 29999, accepted; 29464 is one step too
    // far. An equal stamp is a duplicate, and 99 after 100 counts as 65535 steps ahead.
    const StampCase stamps[] = {
        {0, 1, true},     {5, 5, false},    {0, 29999, true},     {0, 30000, false},
        {100, 99, false}, {65535, 1, true}, {65000, 29463, true}, {65000, 29464, false},
    };
    for (const StampCase& c : stamps)
    {
        EXPECT_EQ(OrderedStampAccepted(c.stamp, c.last), c.accepted) << c.last << " " << c.stamp;
    }

    // The echoed stamp is from the past; the ping is the time since.
    EXPECT_EQ(PingTimeFromStamp(1000, 1050), 50);
    // The 16-bit clock wrapped between the two readings: 20 - 65530 + 65536 = 26.
    EXPECT_EQ(PingTimeFromStamp(65530, 20), 26);
    EXPECT_EQ(PingTimeFromStamp(7, 7), 0);
    EXPECT_EQ(PingTimeFromStamp(0, 1), 1);
}

TEST(UdpPacketLayoutTest, MultiAndGroupReadersStopAtTheEnd)
{
    // Each sub-packet is preceded by one length byte. The middle one has length 0 and still counts
    // as an item, so a caller must go by the result and not take an empty item for the end.
    const Bytes multi = {0x00, 0x03, 0x02, 0xAA, 0xBB, 0x00, 0x01, 0xCC};
    MultiPacketReader reader(multi.data(), static_cast<int>(multi.size()));
    const uint8_t* data = nullptr;
    int length = 0;
    ASSERT_EQ(reader.Next(&data, &length), MultiPacketReader::cItem);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{0xAA, 0xBB}));
    ASSERT_EQ(reader.Next(&data, &length), MultiPacketReader::cItem);
    EXPECT_EQ(length, 0);
    ASSERT_EQ(reader.Next(&data, &length), MultiPacketReader::cItem);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{0xCC}));
    EXPECT_EQ(reader.Next(&data, &length), MultiPacketReader::cEnd);

    // The last length byte claims more than remains: the sub-packets before it still come out.
    const Bytes overrun = {0x00, 0x03, 0x01, 0xAA, 0x05, 0xCC};
    MultiPacketReader bad(overrun.data(), static_cast<int>(overrun.size()));
    EXPECT_EQ(bad.Next(&data, &length), MultiPacketReader::cItem);
    // The overrun is reported once and the reader then stays at the end, so a loop that runs until
    // the end result terminates on damaged input too.
    EXPECT_EQ(bad.Next(&data, &length), MultiPacketReader::cOverrun);
    EXPECT_EQ(bad.Next(&data, &length), MultiPacketReader::cEnd);

    Bytes group = {0x00, 0x19};
    uint8_t buffer[600];
    std::memcpy(buffer, group.data(), 2);
    const Bytes small = {0x01, 0x02, 0x03};
    const Bytes large(300, 0x5A);
    // Two header bytes, one size byte and three data bytes make 6. The return value is the new
    // fill level, and each following append has to be given it.
    int used = AppendGroupMember(buffer, 2, sizeof(buffer), small.data(), 3);
    ASSERT_EQ(used, 6);
    used = AppendGroupMember(buffer, used, sizeof(buffer), large.data(), 300);
    ASSERT_EQ(used, 6 + 3 + 300);
    // 300 exceeds the one-byte form of the variable-length size, so its prefix is FF 01 2C, with
    // 0x012C = 300. Multi packets have no such form; their length is a single byte.
    EXPECT_EQ(Bytes(buffer + 6, buffer + 9), (Bytes{0xFF, 0x01, 0x2C}));
    // The member needs four bytes, one for its size and three for its data, but the capacity
    // leaves three. The result -1 is not stored in the fill level, which the reader below still
    // needs.
    EXPECT_EQ(AppendGroupMember(buffer, used, used + 3, small.data(), 3), -1);

    GroupPacketReader groupReader(buffer, used);
    ASSERT_EQ(groupReader.Next(&data, &length), GroupPacketReader::cItem);
    EXPECT_EQ(Bytes(data, data + length), small);
    ASSERT_EQ(groupReader.Next(&data, &length), GroupPacketReader::cItem);
    EXPECT_EQ(Bytes(data, data + length), large);
    EXPECT_EQ(groupReader.Next(&data, &length), GroupPacketReader::cEnd);

    // A member that runs past the end, a size cut short, and a 32-bit size far beyond the packet.
    const Bytes badGroups[] = {
        {0x00, 0x19, 0x03, 0x01, 0x02},
        {0x00, 0x19, 0x01, 0x01, 0xFF, 0x00},
        {0x00, 0x19, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x01},
    };
    for (const Bytes& badGroup : badGroups)
    {
        GroupPacketReader badReader(badGroup.data(), static_cast<int>(badGroup.size()));
        GroupPacketReader::Result result;
        // Good members in front are skipped, as in the second group, so that the result left after
        // the loop is the one that ended the reading.
        while ((result = badReader.Next(&data, &length)) == GroupPacketReader::cItem)
        {
        }
        EXPECT_EQ(result, GroupPacketReader::cOverrun);
    }

    uint8_t multiBuffer[16] = {0x00, 0x03};
    const Bytes sub(255, 1);
    EXPECT_EQ(AppendMultiSubPacket(multiBuffer, 2, sizeof(multiBuffer), small.data(), 3), 6);
    EXPECT_EQ(Bytes(multiBuffer, multiBuffer + 6), (Bytes{0x00, 0x03, 0x03, 0x01, 0x02, 0x03}));
    // A length of 256 does not fit into the single length byte, and the call is refused before any
    // data is copied. The next call fails for room alone: 6 + 1 + 10 = 17 bytes against 16.
    EXPECT_EQ(AppendMultiSubPacket(multiBuffer, 6, sizeof(multiBuffer), sub.data(), 256), -1);
    EXPECT_EQ(AppendMultiSubPacket(multiBuffer, 6, sizeof(multiBuffer), sub.data(), 10), -1);
}

TEST(UdpCrcTest, AppendsTheLowBytesOfTheSeededCrcHighByteFirst)
{
    // zlib.crc32(struct.pack('<I', code) + data)
    EXPECT_EQ(Crc32(nullptr, 0, 0), 0x2144DF1Cu);
    EXPECT_EQ(Crc32("hello world", 11, 0xDEADBEEF), 0xEBA4C3F3u);

    const uint32_t code = 0x12345678; // crc of 00 06 is 0x6868A9B9
    struct Case
    {
        int crcBytes;
        Bytes datagram;
    };
    // Shorter checksums keep the low bytes of 0x6868A9B9: two bytes give A9 B9, three give 68 A9
    // B9. With 0 bytes the datagram stays as it is and checking always succeeds.
    const Case cases[] = {
        {0, {0x00, 0x06}},
        {1, {0x00, 0x06, 0xB9}},
        {2, {0x00, 0x06, 0xA9, 0xB9}},
        {3, {0x00, 0x06, 0x68, 0xA9, 0xB9}},
        {4, {0x00, 0x06, 0x68, 0x68, 0xA9, 0xB9}},
    };
    for (const Case& c : cases)
    {
        uint8_t buffer[8] = {0x00, 0x06};
        int length = AppendCrc(buffer, 2, sizeof(buffer), c.crcBytes, code);
        EXPECT_EQ(Bytes(buffer, buffer + length), c.datagram) << c.crcBytes;
        // Success returns the length without the checksum, here 2. A mismatch returns -2, and a
        // datagram shorter than its checksum returns -1, so callers have to test for negative
        // values before using the result as a length.
        EXPECT_EQ(CheckCrc(c.datagram.data(), length, c.crcBytes, code), 2);
        if (c.crcBytes > 0)
        {
            Bytes corrupted = c.datagram;
            corrupted[1] ^= 0x01;
            // A one-byte checksum can miss a change by chance, about once in 256. The inputs are
            // fixed, so these mismatches are repeatable for each checksum size.
            EXPECT_EQ(CheckCrc(corrupted.data(), length, c.crcBytes, code), -2);
            EXPECT_EQ(CheckCrc(c.datagram.data(), length, c.crcBytes, code + 1), -2);
            EXPECT_EQ(CheckCrc(c.datagram.data(), c.crcBytes - 1, c.crcBytes, code), -1);
        }
    }
    uint8_t full[3] = {0x00, 0x06};
    // Two data bytes and two checksum bytes need 4, one more than the capacity.
    EXPECT_EQ(AppendCrc(full, 2, 3, 2, code), -1);
}

TEST(UdpXorTest, ChainsMatchTheHandComputedVectors)
{
    const uint32_t code = 0xA1B2C3D4;
    Bytes plain;
    // Eleven bytes make two whole 4-byte words and a tail of three, so one input exercises both
    // the chained words and the leftover bytes.
    for (int i = 1; i <= 11; ++i)
    {
        plain.push_back(static_cast<uint8_t>(i));
    }
    Bytes key;
    for (int i = 0; i < 16; ++i)
    {
        key.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    struct Case
    {
        const uint8_t* key;
        Bytes input;
        Bytes cipher;
    };
    // Each word is XORed with the cipher word before it, the first with the encrypt code, low byte
    // first: 01 ^ D4 = D5, then 05 ^ D5 = D0. Without a key the tail uses the low byte of the last
    // cipher word: 09 ^ D0 = D9. With a key, each word is also XORed with its key bytes, 01 ^ D4 ^
    // 03 = D6, and the tail uses the key alone: 09 ^ 3B = 32.
    const Case cases[] = {
        {nullptr, plain, {0xD5, 0xC1, 0xB1, 0xA5, 0xD0, 0xC7, 0xB6, 0xAD, 0xD9, 0xDA, 0xDB}},
        {key.data(), plain, {0xD6, 0xCB, 0xA0, 0xBD, 0xCC, 0xEB, 0x8A, 0x81, 0x32, 0x48, 0x42}},
        // No whole word: the low byte of the encrypt code, or the first key bytes.
        {nullptr, {0x10, 0x20, 0x30}, {0xC4, 0xF4, 0xE4}},
        {key.data(), {0x10, 0x20, 0x30}, {0x13, 0x2A, 0x21}},
    };
    for (const Case& c : cases)
    {
        int length = static_cast<int>(c.input.size());
        Bytes out(c.input.size());
        ASSERT_TRUE(XorEncrypt(out.data(), c.input.data(), length, code, c.key, 16));
        EXPECT_EQ(out, c.cipher);
        Bytes back(c.input.size());
        ASSERT_TRUE(XorDecrypt(back.data(), out.data(), length, code, c.key, 16));
        EXPECT_EQ(back, c.input);
        // In place.
        Bytes inPlace = c.cipher;
        // Source and destination are the same buffer, so decryption must save each cipher word
        // before overwriting it, because the next word is chained to the cipher and not to the
        // plain text.
        ASSERT_TRUE(XorDecrypt(inPlace.data(), inPlace.data(), length, code, c.key, 16));
        EXPECT_EQ(inPlace, c.input);
    }
    Bytes out(plain.size());
    // The key must be at least as long as the data. Ten key bytes for eleven data bytes are
    // refused rather than reused from the start.
    EXPECT_FALSE(XorEncrypt(out.data(), plain.data(), 11, code, key.data(), 10));
}

TEST(UdpXorTest, KeyBufferCoversEveryDatagramByte)
{
    // ((max + 1) / 4) * 4 would leave the last byte of a 514-byte datagram without a key byte.
    EXPECT_EQ(XorKeyBufferSize(512), 512);
    EXPECT_EQ(XorKeyBufferSize(514), 516);
    EXPECT_EQ(XorKeyBufferSize(9000), 8192);

    uint8_t first[64];
    uint8_t again[64];
    uint8_t other[64];
    // The buffer depends on the seed alone. Both ends build their own copy, so the same seed has
    // to give the same bytes, while a seed that differs by one has to give others.
    BuildXorKeyBuffer(first, 64, 0x1234);
    BuildXorKeyBuffer(again, 64, 0x1234);
    BuildXorKeyBuffer(other, 64, 0x1235);
    EXPECT_EQ(std::memcmp(first, again, 64), 0);
    EXPECT_NE(std::memcmp(first, other, 64), 0);

    // The key bytes do not repeat with a short period.
    uint8_t long1[1024];
    BuildXorKeyBuffer(long1, 1024, 7);
    // Compares bytes 0 to 511 with bytes 256 to 767. They would be equal if the sequence repeated
    // every 256 bytes or with any period that divides 256.
    EXPECT_NE(std::memcmp(long1, long1 + 256, 512), 0);
}

TEST(UdpDisconnectReasonTest, TextsAndTheOtherSidesReason)
{
    EXPECT_STREQ(DisconnectReasonText(0), "DisconnectReasonNone");
    EXPECT_STREQ(DisconnectReasonText(10), "DisconnectReasonConnectionRefused");
    // 16 is the last reason with a text of its own. Larger and negative numbers get the unknown
    // text, so a reason taken from a datagram can be looked up without a range check first.
    EXPECT_STREQ(DisconnectReasonText(16), "DisconnectReasonProtocolMismatch");
    EXPECT_STREQ(DisconnectReasonText(17), "DisconnectReasonUnknown");
    EXPECT_STREQ(DisconnectReasonText(65535), "DisconnectReasonUnknown");
    EXPECT_STREQ(DisconnectReasonText(-1), "DisconnectReasonUnknown");

    char text[128];
    // The second reason is appended just when the first is 3, the other side's termination. With
    // reason 2 the same second argument is ignored.
    EXPECT_STREQ(FormatDisconnectReason(3, 6, text, sizeof(text)),
                 "DisconnectReasonOtherSideTerminated,DisconnectReasonApplication");
    EXPECT_STREQ(FormatDisconnectReason(2, 6, text, sizeof(text)), "DisconnectReasonTimeout");
    EXPECT_STREQ(FormatDisconnectReason(3, 999, text, sizeof(text)),
                 "DisconnectReasonOtherSideTerminated,DisconnectReasonUnknown");
    // Eleven bytes hold ten characters and the NUL, so the text is cut after "Disconnect" and
    // still terminated.
    char small[11];
    EXPECT_STREQ(FormatDisconnectReason(3, 6, small, sizeof(small)), "Disconnect");
}
