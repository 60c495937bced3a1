/*
 * Connects two endpoints and checks, often byte for byte, which datagrams leave one side and which
 * packets the other side's handler receives. A test takes one of two paths: it sends through
 * pair.a and advances the link's clock with RunFor, or it hands a crafted datagram to pair.b with
 * ToB and looks at the result at once. Sent datagrams gather in link.a.sent and link.b.sent, so
 * indexes into them count from the start of the test unless it clears them.
 */
#include "netlog/udp/UdpConnection.h"

#include "netlog/udp/UdpTestHarness.h"

#include <gtest/gtest.h>

#include <string>

using namespace UdpLibrary;
using namespace UdpTest;

namespace
{

// A connected pair; the datagrams sent before the test starts are forgotten.
struct Pair
{
    // Without serverParams both sides run on params. The scripted codes have to be in place before
    // ConnectAndSettle, because the handshake draws the connect code from side a and the encrypt
    // code from side b, and the CRC bytes spelled out in CrcIsCheckedAndStripped depend on the
    // encrypt code.
    explicit Pair(const UdpParams& params = UdpParams(), const UdpParams* serverParams = nullptr)
        : link(params, serverParams != nullptr ? *serverParams : params)
    {
        link.a.scriptedRandom = {0x11223344};
        link.b.scriptedRandom = {0x55667788};
        EXPECT_TRUE(link.ConnectAndSettle());
        a = link.connectionA;
        b = link.AcceptedB();
    }

    // Feeds a datagram to the accepting side as if it came from the connecting side.
    void ToB(const Bytes& datagram)
    {
        // Runs synchronously and bypasses the link, so nothing is added on the way: with CRC or
        // encryption in force, the caller passes the bytes as they would be on the wire.
        b->ProcessRawPacket(datagram.data(), static_cast<int>(datagram.size()));
    }

    TestLink link;
    UdpConnection* a = nullptr;
    UdpConnection* b = nullptr;
};

Bytes Text(const std::string& text)
{
    return ToBytes(text);
}

// Method 1 and 2 of the tests: a marker byte, then the bytes reversed. Decrypting anything without the
// marker fails.
class ReversingCrypt : public UdpManagerHandler
{
public:
    // Writes one byte more than it reads: "abc" becomes 0xEE 'c' 'b' 'a'. The output must not
    // overlap the input, because the marker is stored before the first input byte is read.
    int OnUserSuppliedEncrypt(UdpConnection*, uint8_t* output, const uint8_t* input, int length) override
    {
        output[0] = 0xEE;
        for (int i = 0; i < length; ++i)
        {
            output[1 + i] = input[length - 1 - i];
        }
        return length + 1;
    }
    // Reads from the end and stops before the marker: 0xEE 'c' 'b' 'a' has length 4, gives "abc"
    // and returns 3. A lone marker gives length 0, while -1 reports a failure, which the
    // connection treats as corruption.
    int OnUserSuppliedDecrypt(UdpConnection*, uint8_t* output, const uint8_t* input, int length) override
    {
        if (length < 1 || input[0] != 0xEE)
        {
            return -1;
        }
        for (int i = 0; i < length - 1; ++i)
        {
            output[i] = input[length - 1 - i];
        }
        return length - 1;
    }
};

} // namespace

TEST(UdpConnectionDataPathTest, SmallUnreliablePacketsShareOneMultiPacket)
{
    Pair pair;
    // The text starts with the character '0' (0x30), not with a zero byte, so it needs no escape.
    std::string ten = "0123456789";
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(pair.a->Send(0, ten.data(), 10));
    }
    EXPECT_TRUE(pair.link.a.sent.empty()); // waiting for the flush delay
    pair.link.RunFor(60);
    ASSERT_EQ(1u, pair.link.a.sent.size());
    Bytes expected = {0, 3};
    for (int i = 0; i < 3; ++i)
    {
        expected = expected + Bytes{10} + Text(ten);
    }
    EXPECT_EQ(expected, pair.link.a.sent[0].bytes);

    // One alone leaves as itself.
    ASSERT_TRUE(pair.a->Send(0, ten.data(), 10));
    pair.link.RunFor(60);
    ASSERT_EQ(2u, pair.link.a.sent.size());
    EXPECT_EQ(Text(ten), pair.link.a.sent[1].bytes);
    ASSERT_EQ(4u, pair.link.handlerB.packets.size());
    EXPECT_EQ(Text(ten), pair.link.handlerB.packets[3]);
}

TEST(UdpConnectionDataPathTest, LargePacketsBypassTheMultiBufferOrGoReliable)
{
    Pair pair;
    std::string medium(300, 'm');
    ASSERT_TRUE(pair.a->Send(0, medium.data(), 300));
    ASSERT_EQ(1u, pair.link.a.sent.size()); // at once, as itself
    EXPECT_EQ(Text(medium), pair.link.a.sent[0].bytes);

    // Larger than a datagram of 512 bytes can carry: reliable channel 0, in fragments.
    std::string large(600, 'L');
    ASSERT_TRUE(pair.a->Send(0, large.data(), 600));
    pair.link.RunFor(100); // the short last piece waits in the multi buffer for its flush
    ASSERT_GE(pair.link.a.sent.size(), 3u);
    EXPECT_EQ(0, pair.link.a.sent[1].bytes[0]);
    EXPECT_EQ(cUdpPacketFragment1, pair.link.a.sent[1].bytes[1]);
    ASSERT_EQ(2u, pair.link.handlerB.packets.size());
    EXPECT_EQ(Text(large), pair.link.handlerB.packets[1]);
    // The calls number reliable channel 0 as channel 4. Its two pieces used ids 0 and 1, so the
    // next id is 2.
    UdpConnection::ChannelStatus status;
    pair.a->GetChannelStatus(4, &status);
    EXPECT_EQ(2, status.nextOutgoingReliableId);
}

TEST(UdpConnectionDataPathTest, DatagramsOfOneTimeSliceGoToTheSocketTogether)
{
    UdpParams params;
    params.multiBufferFlushDelay = 0;
    Pair pair(params);
    // Five pieces of a 2400-byte packet (payload 508): four of 512 bytes and one of 376.
    Bytes large(2400, 'x');
    ASSERT_TRUE(pair.a->Send(4, large.data(), 2400));
    pair.link.RunFor(5);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{5, 512}}), pair.link.a.batches);
    ASSERT_EQ(5u, pair.link.a.sent.size());
    // Each datagram has 4 header bytes before at most 508 bytes of payload. Together the pieces
    // carry 4 * 508 + 372 = 2404 bytes, four more than the packet itself, so the last one measures
    // 376 and not 372.
    EXPECT_EQ(376u, pair.link.a.sent[4].bytes.size());
    ASSERT_EQ(1u, pair.link.handlerB.packets.size());
    EXPECT_EQ(large, pair.link.handlerB.packets[0]);

    // A datagram longer than the ones before starts a batch of its own, and one sent outside a time slice
    // (the answer to a datagram as it arrives) leaves alone at once.
    pair.link.a.batches.clear();
    pair.link.a.sent.clear();
    // The 8-byte datagram for this packet cannot share a batch with the 512-byte one after it. It
    // goes out singly, and the batch list shows just the two pieces of the 1000-byte packet.
    ASSERT_TRUE(pair.a->Send(4, "tiny", 4));
    ASSERT_TRUE(pair.a->Send(5, large.data(), 1000));
    pair.link.RunFor(5);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 512}}), pair.link.a.batches);
    ASSERT_EQ(3u, pair.link.a.sent.size());
    // The five pieces before used ids 0 to 4 on this channel, so this packet has id 5, high byte
    // first.
    EXPECT_EQ((Bytes{0, cUdpPacketReliable1, 0, 5} + Text("tiny")), pair.link.a.sent[0].bytes);
    pair.link.b.batches.clear();
    pair.link.b.sent.clear();
    pair.ToB(Bytes{0, cUdpPacketClockSync} + Bytes(38, 0));
    EXPECT_EQ(1u, pair.link.b.sent.size());
    EXPECT_TRUE(pair.link.b.batches.empty());
}

TEST(UdpConnectionDataPathTest, PacketsStartingWithZeroTravelEscaped)
{
    Pair pair;
    const uint8_t packet[2] = {0, 7};
    ASSERT_TRUE(pair.a->Send(1, packet, 2));
    ASSERT_TRUE(pair.a->Send(3, packet, 2));
    ASSERT_EQ(2u, pair.link.a.sent.size());
    // A leading zero byte marks the library's own packets, so a bare 0, 7 would be taken for one
    // of type 7. The extra zero prevents that, and the receiver strips it. On channel 3 the same
    // escaped bytes follow a type byte and the 16-bit stamp 1.
    EXPECT_EQ((Bytes{0, 0, 7}), pair.link.a.sent[0].bytes);
    EXPECT_EQ((Bytes{0, 27, 0, 1, 0, 0, 7}), pair.link.a.sent[1].bytes);
    pair.link.RunFor(5);
    ASSERT_EQ(2u, pair.link.handlerB.packets.size());
    EXPECT_EQ((Bytes{0, 7}), pair.link.handlerB.packets[0]);
    EXPECT_EQ((Bytes{0, 7}), pair.link.handlerB.packets[1]);
    EXPECT_FALSE(pair.a->Send(1, packet, 0));
    EXPECT_FALSE(pair.a->Send(8, packet, 2));
}

TEST(UdpConnectionDataPathTest, MalformedPacketsEndTheConnection)
{
    struct Case
    {
        Bytes datagram;
        int reason;
        std::vector<Bytes> delivered;
    };
    // In the first row the length 2 takes 'a' and 'b', then the length 5 finds one byte left. The
    // reliable row has just one byte of its two-byte id.
    const Case cases[] = {
        // The complete sub-packets before an overrun are processed.
        {Bytes{0, 3, 2, 'a', 'b', 5, 'x'}, cCorruptReasonMultiPacket, {Bytes{'a', 'b'}}},
        {Bytes{0, 25, 1, 'a', 5, 'x'}, cCorruptReasonGroupPacket, {Bytes{'a'}}},
        {Bytes{0, 9, 0}, cCorruptReasonReliableTooShort, {}},
        {Bytes{0, 17, 0}, cCorruptReasonAckTooShort, {}},
    };
    for (const Case& c : cases)
    {
        Pair pair;
        // An acknowledge reaches only a channel that exists.
        pair.b->Send(4, "r", 1);
        pair.ToB(c.datagram);
        EXPECT_EQ(c.delivered, pair.link.handlerB.packets);
        EXPECT_EQ(std::vector<int>{c.reason}, pair.link.handlerB.corruptReasons);
        EXPECT_EQ(cDisconnectReasonCorruptPacket, pair.b->GetDisconnectReason());
        pair.link.RunFor(5);
        EXPECT_EQ(cDisconnectReasonOtherSideTerminated, pair.a->GetDisconnectReason());
        EXPECT_EQ(cDisconnectReasonCorruptPacket, pair.a->GetOtherSideDisconnectReason());
    }
}

TEST(UdpConnectionDataPathTest, OrderedPacketsDropStaleStamps)
{
    Pair pair;
    struct Step
    {
        uint16_t stamp;
        bool accepted;
    };
    // A stamp is taken if it is less than 30000 ahead of the last accepted one. After 1, the stamp
    // 30001 is 30000 ahead and dropped, while 30000 is 29999 ahead and accepted; 29999 is then
    // behind, and 30001 is 1 ahead. A dropped stamp does not move the reference, or 30000 would
    // have failed.
    const Step steps[] = {{1, true},     {1, false},     {30001, false},
                          {30000, true}, {29999, false}, {30001, true}};
    size_t expectedCount = 0;
    for (const Step& step : steps)
    {
        Bytes packet = {0, cUdpPacketOrdered, static_cast<uint8_t>(step.stamp >> 8),
                        static_cast<uint8_t>(step.stamp), 'o'};
        pair.ToB(packet);
        expectedCount += step.accepted ? 1 : 0;
        EXPECT_EQ(expectedCount, pair.link.handlerB.packets.size()) << step.stamp;
    }
    EXPECT_EQ(3, pair.b->GetStatistics().orderedStale);
    EXPECT_TRUE(Connected(pair.b));
}

TEST(UdpConnectionDataPathTest, OnlyKeepAlivesArriveWithoutAskingForATimeSlice)
{
    Pair pair;
    pair.link.RunFor(10);
    int64_t before = pair.link.b.WakeTime(pair.b);
    // The wake time has to lie ahead, or the check after the data packet would pass without that
    // packet having changed anything.
    ASSERT_GT(before, pair.link.now);
    pair.ToB(Bytes{0, cUdpPacketKeepAlive});
    EXPECT_EQ(before, pair.link.b.WakeTime(pair.b));
    pair.ToB(Bytes{'x'});
    EXPECT_EQ(pair.link.now, pair.link.b.WakeTime(pair.b));
}

TEST(UdpConnectionDataPathTest, CrcIsCheckedAndStripped)
{
    UdpParams server;
    server.crcBytes = 2;
    Pair pair(UdpParams(), &server);
    ASSERT_TRUE(pair.a->Send(1, "hello", 5));
    ASSERT_EQ(1u, pair.link.a.sent.size());
    EXPECT_EQ((Bytes{'h', 'e', 'l', 'l', 'o', 0x9f, 0x70}), pair.link.a.sent[0].bytes);

    // A wrong bit costs the packet, not the connection. The datagram from Send is still under way,
    // because the clock has not moved, so the handler's list is empty here.
    pair.ToB(Bytes{'h', 'e', 'l', 'l', 'o', 0x9f, 0x71});
    EXPECT_EQ(1, pair.link.handlerB.crcRejects);
    EXPECT_TRUE(pair.link.handlerB.packets.empty());
    EXPECT_TRUE(Connected(pair.b));
    pair.ToB(Bytes{'h', 'e', 'l', 'l', 'o', 0x9f, 0x70});
    ASSERT_EQ(1u, pair.link.handlerB.packets.size());
    EXPECT_EQ(Text("hello"), pair.link.handlerB.packets[0]);

    // One byte cannot hold the two CRC bytes. That counts as corruption, unlike a CRC that does
    // not match.
    pair.ToB(Bytes{'h'});
    EXPECT_EQ(std::vector<int>{cCorruptReasonCrcTooShort}, pair.link.handlerB.corruptReasons);
}

TEST(UdpConnectionDataPathTest, EveryEncryptionCombinationCarriesAllChannels)
{
    struct Case
    {
        int method1;
        int method2;
        int crc;
    };
    const Case cases[] = {{3, 0, 2}, {4, 0, 0}, {1, 0, 2}, {1, 3, 4}, {4, 4, 1}, {2, 1, 3}};
    for (const Case& c : cases)
    {
        // Declared before pair and so destroyed after it, because both owners are given a pointer
        // to it.
        ReversingCrypt crypt;
        UdpParams server;
        server.encryptMethod1 = c.method1;
        server.encryptMethod2 = c.method2;
        server.crcBytes = c.crc;
        server.encryptExpansion1 = 1;
        server.encryptExpansion2 = 1;
        UdpParams client;
        client.encryptExpansion1 = 1;
        client.encryptExpansion2 = 1;
        Pair pair(client, &server);
        pair.link.a.handler = &crypt;
        pair.link.b.handler = &crypt;
        std::string secret = "secret-payload-0123456789";
        std::string big(5000, 'B');
        ASSERT_TRUE(pair.a->Send(0, secret.data(), static_cast<int>(secret.size())));
        ASSERT_TRUE(pair.a->Send(2, secret.data(), static_cast<int>(secret.size())));
        ASSERT_TRUE(pair.a->Send(4, big.data(), static_cast<int>(big.size())));
        ASSERT_TRUE(pair.b->Send(5, secret.data(), static_cast<int>(secret.size())));
        pair.link.RunFor(200);
        // The first two entries are equal, so the check holds whichever of channels 0 and 2
        // arrives first. The big packet is complete last, being spread over at least ten
        // datagrams.
        std::vector<Bytes> expected = {Text(secret), Text(secret), Text(big)};
        EXPECT_EQ(expected, pair.link.handlerB.packets) << c.method1 << "/" << c.method2;
        EXPECT_EQ(std::vector<Bytes>{Text(secret)}, pair.link.handlerA.packets);
        for (const TestOwner::Datagram& datagram : pair.link.a.sent)
        {
            std::string wire(datagram.bytes.begin(), datagram.bytes.end());
            EXPECT_EQ(std::string::npos, wire.find("secret-payload")) << c.method1 << "/" << c.method2;
            EXPECT_LE(static_cast<int>(datagram.bytes.size()), 512);
        }
        EXPECT_TRUE(pair.link.handlerB.corruptReasons.empty());
    }
}

TEST(UdpConnectionDataPathTest, FailedDecryptionIsCorrupt)
{
    ReversingCrypt crypt;
    UdpParams server;
    server.encryptMethod1 = cEncryptMethodUserSupplied;
    Pair pair(UdpParams(), &server);
    pair.link.b.handler = &crypt;
    pair.ToB(Bytes{'x', 'y', 'z'}); // the marker is missing
    EXPECT_EQ(std::vector<int>{cCorruptReasonDecryptFailed}, pair.link.handlerB.corruptReasons);
    EXPECT_EQ(cDisconnectReasonCorruptPacket, pair.b->GetDisconnectReason());
}

TEST(UdpConnectionDataPathTest, ByteWindowsCoverTheLastSecond)
{
    Pair pair;
    pair.link.RunFor(1100); // the handshake leaves the window
    // Channel 1 sends the 100 bytes bare and at once, so the counts contain no headers. With the
    // first send at 0 and the second at 500, both count at 505; at 1105 the first is older than
    // 1000 ms and 100 remain; at 3105 both are gone.
    std::string chunk(100, 'c');
    ASSERT_TRUE(pair.a->Send(1, chunk.data(), 100));
    pair.link.RunFor(500);
    ASSERT_TRUE(pair.a->Send(1, chunk.data(), 100));
    pair.link.RunFor(5);
    EXPECT_EQ(200, pair.a->GetOutgoingBytesLastSecond());
    EXPECT_EQ(200, pair.b->GetIncomingBytesLastSecond());
    pair.link.RunFor(600);
    EXPECT_EQ(100, pair.a->GetOutgoingBytesLastSecond());
    pair.link.RunFor(2000);
    EXPECT_EQ(0, pair.a->GetOutgoingBytesLastSecond());
}

TEST(UdpConnectionDataPathTest, DeeplyNestedPacketsAreIgnored)
{
    Pair pair;
    // A multi packet inside a multi packet ... 40 deep, holding an application packet.
    Bytes packet = Text("deep");
    for (int i = 0; i < 40; ++i)
    {
        // Each layer adds three bytes, so the 4-byte text grows to 124. The largest length
        // written, 121 in the outermost layer, still fits the one-byte field.
        packet = Bytes{0, cUdpPacketMulti, static_cast<uint8_t>(packet.size())} + packet;
    }
    pair.ToB(packet);
    EXPECT_TRUE(pair.link.handlerB.packets.empty());
    EXPECT_TRUE(Connected(pair.b));
    // Four deep, as our own senders nest, still arrives.
    Bytes shallow = Text("ok");
    for (int i = 0; i < 4; ++i)
    {
        shallow = Bytes{0, cUdpPacketMulti, static_cast<uint8_t>(shallow.size())} + shallow;
    }
    pair.ToB(shallow);
    EXPECT_EQ(std::vector<Bytes>{Text("ok")}, pair.link.handlerB.packets);
}
