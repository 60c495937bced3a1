/*
 * Follows connections from the first request to their end and checks the bytes sent, the settings
 * agreed on and the reasons each side records. In most tests ClientParams and ServerParams feed a
 * TestLink, RunUntil advances its clock until the handshake is done, and a fault is then provoked
 * by dropping datagrams through link.drop or by passing crafted bytes to ProcessRawPacket. The
 * server asks for a two-byte CRC, so crafted keep-alives and terminates get theirs from AppendCrc
 * with the receiver's encrypt code. The last test repeats an exchange over real sockets and in
 * real time.
 */
#include "netlog/udp/UdpConnection.h"

#include "netlog/udp/UdpPlatformDriver.h"
#include "netlog/udp/UdpTestHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

using namespace UdpLibrary;
using namespace UdpTest;

namespace
{

// Reads two digits per byte and skips spaces, which may stand only between whole pairs: "0005 00"
// gives 0, 5, 0. A single digit left at the end is dropped, since the loop needs two characters.
Bytes Hex(const std::string& text)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size();)
    {
        if (text[i] == ' ')
        {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

std::string ReasonText(UdpConnection* connection)
{
    char buffer[128];
    return connection->GetDisconnectReasonText(buffer, sizeof(buffer));
}

// Datagrams an owner sent that start with 0 and the given type.
std::vector<Bytes> SentOfType(const TestOwner& owner, uint8_t type)
{
    std::vector<Bytes> result;
    for (const TestOwner::Datagram& datagram : owner.sent)
    {
        // The size check has to come first, since the two bytes after it are indexed. Port-alives
        // share the list but are left out, because they go out with a short time-to-live and are
        // counted separately.
        if (datagram.bytes.size() >= 2 && datagram.bytes[0] == 0 && datagram.bytes[1] == type &&
            !datagram.portAlive)
        {
            result.push_back(datagram.bytes);
        }
    }
    return result;
}

UdpParams ClientParams()
{
    UdpParams params;
    params.SetProtocolName("ExternalLoggingUdp_1");
    return params;
}

// The packet size and the CRC differ from the client's, which shows whose value wins: the smaller
// size, 512, and the accepting side's CRC. The protocol name must match the client's, or the
// connection is refused.
UdpParams ServerParams()
{
    UdpParams params;
    params.SetProtocolName("ExternalLoggingUdp_1");
    params.maxRawPacketSize = 1460;
    params.crcBytes = 2;
    return params;
}

} // namespace

TEST(UdpConnectionTest, HandshakeBytesAndAdoptedSettings)
{
    TestLink link(ClientParams(), ServerParams());
    link.a.scriptedRandom = {0x11223344};
    link.b.scriptedRandom = {0x55667788};
    UdpConnection* a = link.Connect();
    ASSERT_EQ(1u, link.a.sent.size());
    // Sent within Connect itself, before any time passes: type 1, version 3, the connect code from
    // the client's generator, 0x200 = 512 as the packet size and the name with its terminating
    // zero.
    EXPECT_EQ(Hex("0001 00000003 11223344 00000200") + ToBytes("ExternalLoggingUdp_1") + Bytes{0},
              link.a.sent[0].bytes);
    EXPECT_EQ(UdpConnection::cStatusNegotiating, a->GetStatus());

    ASSERT_TRUE(link.RunUntil([&] { return Connected(a); }, 100));
    // The confirm: codes, 2 CRC bytes, no encryption, the smaller packet size, version 3.
    std::vector<Bytes> confirms = SentOfType(link.b, cUdpPacketConfirm);
    ASSERT_EQ(1u, confirms.size());
    EXPECT_EQ(Hex("0002 11223344 55667788 02 00 00 00000200 00000003"), confirms[0]);
    EXPECT_EQ(1, link.handlerA.connectCompletes);
    EXPECT_EQ(512, a->GetMaxRawPacketSize());
    EXPECT_EQ(512, link.AcceptedB()->GetMaxRawPacketSize());
    EXPECT_EQ(0x55667788u, a->GetEncryptCode());
    EXPECT_STREQ("ExternalLoggingUdp_1", link.AcceptedB()->GetOtherSideProtocolName());

    // From now on datagrams carry the CRC seeded with the encrypt code.
    a->Disconnect(cDisconnectReasonApplication);
    std::vector<Bytes> terminates = SentOfType(link.a, cUdpPacketTerminate);
    ASSERT_EQ(1u, terminates.size());
    // Type 5, the connect code, reason 6 and two CRC bytes over the eight before them. The request
    // and the confirm carried no CRC, because the client learns of it from the confirm.
    EXPECT_EQ(Hex("0005 11223344 0006 bd94"), terminates[0]);
}

TEST(UdpConnectionTest, LostConfirmsAreAnsweredAgainUntilOneArrives)
{
    TestLink link(ClientParams(), ServerParams());
    int confirmsDropped = 0;
    link.drop = [&](int toSide, const Bytes& datagram)
    {
        // Side 0 is the connecting one. Two confirms are lost, so the requests at 0 and about 1000
        // ms fail and the one at about 2000 ms succeeds.
        if (toSide == 0 && datagram[1] == cUdpPacketConfirm && confirmsDropped < 2)
        {
            ++confirmsDropped;
            return true;
        }
        return false;
    };
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a); }, 5000));
    EXPECT_EQ(3u, SentOfType(link.a, cUdpPacketConnect).size());
    std::vector<Bytes> confirms = SentOfType(link.b, cUdpPacketConfirm);
    ASSERT_EQ(3u, confirms.size());
    // A repeated request with the same connect code gets the same confirm again and makes no
    // second connection.
    EXPECT_EQ(confirms[0], confirms[2]);
    // Connected about 2000 ms in: requests go out once per retry interval.
    EXPECT_GE(a->GetConnectionAge(), 2000);
    EXPECT_LT(a->GetConnectionAge(), 2100);
    EXPECT_EQ(1, link.b.ConnectionCount());
}

TEST(UdpConnectionTest, ConnectingToItselfTimesOut)
{
    // A start above the 32-bit range, so that a time squeezed into 32 bits would be noticed.
    int64_t now = int64_t(1) << 32;
    UdpParams params = ClientParams();
    TestOwner owner(params, [&] { return now; });
    // Whatever the connection sends comes straight back to its owner, within the send call. It
    // meets its own connect requests, which must neither complete the handshake nor leave an
    // accepted connection behind.
    owner.transport = [&](const uint8_t* data, int length, uint32_t address, int port)
    { owner.Receive(data, length, address, port); };
    RecordingHandler handler;
    // The limit is 3500 ms, but with a retry slice every 1000 ms the end comes at about 4000,
    // which the 4100 steps of 1 ms below leave room for.
    UdpConnection* connection = UdpConnection::CreateOutgoing(&owner, 0x0100007F, 7000, 3500);
    connection->SetHandler(&handler);
    // The time-out is noticed at the first retry slice after it.
    for (int i = 0; i < 4100 && connection->GetStatus() != UdpConnection::cStatusDisconnected; ++i)
    {
        ++now;
        owner.GiveTimeToDue();
    }
    EXPECT_EQ(cDisconnectReasonConnectFail, connection->GetDisconnectReason());
    EXPECT_EQ(4u, SentOfType(owner, cUdpPacketConnect).size()); // 0, 1000, 2000 and 3000 ms
    EXPECT_GE(connection->GetConnectionAge(), 3500);
    EXPECT_EQ(0u, SentOfType(owner, cUdpPacketTerminate).size());
    EXPECT_EQ(1, handler.terminations);
    EXPECT_EQ(0, owner.ConnectionCount());
    // The owner has let go of the connection, but the reference from CreateOutgoing is still held
    // here and has to be given back.
    connection->Release();
}

TEST(UdpConnectionTest, ProtocolMismatchEndsBothSides)
{
    UdpParams server = ServerParams();
    server.SetProtocolName("LOGAPI_100");
    TestLink link(ClientParams(), server);
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return a->GetStatus() == UdpConnection::cStatusDisconnected; }, 100));
    // The client completes the handshake before the server's terminate arrives, so its handler is
    // told of the connect first. The text below joins the client's own reason and the one the
    // server sent.
    EXPECT_EQ(1, link.handlerA.connectCompletes);
    EXPECT_EQ("DisconnectReasonOtherSideTerminated,DisconnectReasonProtocolMismatch", ReasonText(a));
    // The refused connection never reached the accepting application.
    EXPECT_EQ(nullptr, link.AcceptedB());
    EXPECT_EQ(0, link.b.ConnectionCount());
}

TEST(UdpConnectionTest, TerminateReasonsOnBothSides)
{
    TestLink link(ClientParams(), ServerParams());
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a) && link.AcceptedB() != nullptr; }, 100));
    UdpConnection* b = link.AcceptedB();

    // A terminate with another connect code is ignored.
    Bytes wrong = Hex("0005 00000000 0006");
    uint8_t buffer[16];
    std::copy(wrong.begin(), wrong.end(), buffer);
    // The CRC is valid for b, so it is the connect code of 0 alone that gets this terminate
    // refused.
    int length = AppendCrc(buffer, 8, sizeof(buffer), 2, b->GetEncryptCode());
    b->ProcessRawPacket(buffer, length);
    EXPECT_TRUE(Connected(b));

    a->Disconnect(cDisconnectReasonApplication);
    link.RunFor(10);
    EXPECT_EQ(cDisconnectReasonApplication, a->GetDisconnectReason());
    EXPECT_EQ("DisconnectReasonApplication", ReasonText(a));
    EXPECT_EQ(UdpConnection::cStatusDisconnected, b->GetStatus());
    EXPECT_EQ(cDisconnectReasonOtherSideTerminated, b->GetDisconnectReason());
    EXPECT_EQ(cDisconnectReasonApplication, b->GetOtherSideDisconnectReason());
    EXPECT_EQ("DisconnectReasonOtherSideTerminated,DisconnectReasonApplication", ReasonText(b));
    EXPECT_EQ(1, link.handlerA.terminations);
    EXPECT_EQ(1, link.handlerB.terminations);
    // The side told by the other sends no terminate back, and a second Disconnect does nothing.
    EXPECT_EQ(0u, SentOfType(link.b, cUdpPacketTerminate).size());
    b->Disconnect(cDisconnectReasonTimeout);
    EXPECT_EQ(cDisconnectReasonOtherSideTerminated, b->GetDisconnectReason());
    EXPECT_EQ(1, link.handlerB.terminations);
}

TEST(UdpConnectionTest, ReasonFromTheOtherSideOutsideTheTableHasAText)
{
    TestLink link(ClientParams(), ServerParams());
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a); }, 100));
    uint8_t buffer[16];
    Bytes terminate = Hex("0005 00000000 ffff");
    std::copy(terminate.begin(), terminate.end(), buffer);
    // The real connect code replaces the zeros at offset 2, or the terminate would be ignored as
    // in the test above. This must happen before AppendCrc, since the CRC covers these bytes.
    PutValue32(buffer + 2, a->GetConnectCode());
    int length = AppendCrc(buffer, 8, sizeof(buffer), 2, a->GetEncryptCode());
    a->ProcessRawPacket(buffer, length);
    // The number is kept as received, while the text falls back to the unknown one, because 65535
    // must not be used to index the table of reasons.
    EXPECT_EQ(0xFFFF, a->GetOtherSideDisconnectReason());
    EXPECT_EQ("DisconnectReasonOtherSideTerminated,DisconnectReasonUnknown", ReasonText(a));
}

TEST(UdpConnectionTest, NewConnectCodeFromTheSameAddressEndsTheOldConnection)
{
    TestLink link(ClientParams(), ServerParams());
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a) && link.AcceptedB() != nullptr; }, 100));
    UdpConnection* b = link.AcceptedB();
    Bytes request = Hex("0001 00000003 01020304 00000200") + ToBytes("ExternalLoggingUdp_1") + Bytes{0};
    // The request goes in without a CRC although b uses one: a peer that starts over knows nothing
    // of the old settings. A different connect code from the same address ends the old connection,
    // whereas the same code would be answered with another confirm.
    b->ProcessRawPacket(request.data(), static_cast<int>(request.size()));
    EXPECT_EQ(cDisconnectReasonNewConnectionAttempt, b->GetDisconnectReason());
}

TEST(UdpConnectionTest, KeepAliveAndNoDataTimeout)
{
    UdpParams client = ClientParams();
    client.keepAliveDelay = 1000;
    UdpParams server = ServerParams();
    server.noDataTimeout = 5000;
    TestLink link(client, server);
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a) && link.AcceptedB() != nullptr; }, 100));
    UdpConnection* b = link.AcceptedB();

    // Keep-alives every second hold the server's time-out off.
    link.RunFor(20000);
    EXPECT_TRUE(Connected(b));
    size_t keepAlives = SentOfType(link.a, cUdpPacketKeepAlive).size();
    EXPECT_GE(keepAlives, 19u);
    EXPECT_LE(keepAlives, 20u);
    EXPECT_LE(b->LastReceiveAge(), 1010);

    // Silence: the server gives up 5000 ms after the last datagram and tells the client why.
    link.drop = [](int toSide, const Bytes&) { return toSide == 1; };
    int64_t silentFrom = link.now;
    // Just the way to the server is cut, so its terminate with the time-out reason can still reach
    // the client.
    ASSERT_TRUE(link.RunUntil([&] { return b->GetStatus() == UdpConnection::cStatusDisconnected; }, 7000));
    // The last keep-alive may have arrived up to 1000 ms before the cut, so at least about 5000 -
    // 1000 = 4000 ms remain.
    EXPECT_GE(link.now - silentFrom, 4000);
    EXPECT_EQ(cDisconnectReasonTimeout, b->GetDisconnectReason());
    link.RunFor(10);
    EXPECT_EQ("DisconnectReasonOtherSideTerminated,DisconnectReasonTimeout", ReasonText(a));
}

TEST(UdpConnectionTest, PortAliveGoesOutWhenNothingElseWasSent)
{
    UdpParams client = ClientParams();
    client.portAliveDelay = 3000;
    TestLink link(client, ServerParams());
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a); }, 100));
    link.RunFor(10000);
    int portAlives = 0;
    for (const TestOwner::Datagram& datagram : link.a.sent)
    {
        if (datagram.portAlive)
        {
            EXPECT_EQ(Hex("001c"), datagram.bytes);
            ++portAlives;
        }
    }
    // Due every 3000 ms, so at about 3000, 6000 and 9000 within the 10000 ms. Each is two bare
    // bytes, without the CRC this connection otherwise appends.
    EXPECT_EQ(3, portAlives);
}

TEST(UdpConnectionTest, IcmpErrorsWithAndWithoutGrace)
{
    struct Case
    {
        int grace;
        bool negotiating;
        bool whileNegotiating;
        bool resetBetween;
        int expectedReason;
    };
    // In each row two errors are reported 600 ms apart. That exceeds the grace of 500, so the
    // second one ends the connection, unless a datagram from the peer came between them and the
    // second error starts a new series.
    const Case cases[] = {
        {0, false, false, false, cDisconnectReasonIcmpError},
        {500, false, false, false, cDisconnectReasonIcmpError},
        {500, false, false, true, cDisconnectReasonNone}, // a datagram from the peer ends the series
        {0, true, false, false, cDisconnectReasonNone},   // ignored while negotiating
        {0, true, true, false, cDisconnectReasonIcmpError},
    };
    for (const Case& c : cases)
    {
        UdpParams client = ClientParams();
        client.icmpErrorGrace = c.grace;
        client.handleIcmpErrorsWhileNegotiating = c.whileNegotiating;
        TestLink link(client, ServerParams());
        UdpConnection* a = link.Connect();
        if (c.negotiating)
        {
            link.drop = [](int, const Bytes&) { return true; };
        }
        else
        {
            ASSERT_TRUE(link.RunUntil([&] { return Connected(a); }, 100));
        }
        // A null pointer with length 0 is how an ICMP error is reported to the connection.
        a->ProcessRawPacket(nullptr, 0);
        link.RunFor(600);
        if (c.resetBetween)
        {
            uint8_t buffer[8] = {0, cUdpPacketKeepAlive};
            int length = AppendCrc(buffer, 2, sizeof(buffer), 2, a->GetEncryptCode());
            a->ProcessRawPacket(buffer, length);
        }
        a->ProcessRawPacket(nullptr, 0);
        EXPECT_EQ(c.expectedReason, a->GetDisconnectReason())
            << "grace " << c.grace << " neg " << c.negotiating;
    }
}

TEST(UdpConnectionTest, ClockSyncMeasuresPingAndOffset)
{
    UdpParams client = ClientParams();
    client.clockSyncDelay = 1000;
    TestLink link(client, ServerParams());
    link.delay = 10;
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a) && link.AcceptedB() != nullptr; }, 100));
    link.RunFor(3100);
    // With 10 ms each way, a sync sent at 0 is answered at 10 and the answer is back at 20. The
    // ping is therefore 20 and the offset 20 / 2 + 10 - 20 = 0.
    UdpConnection::PingStatistics ping = a->GetPingStatistics();
    EXPECT_GE(ping.reflectCount, 3);
    EXPECT_EQ(20, ping.masterPing);
    EXPECT_EQ(20, ping.lowPing);
    EXPECT_EQ(20, ping.averagePing);
    // Both ends share one clock: half the round trip plus the responder's clock minus ours is 0.
    EXPECT_EQ(0, ping.clockOffset);
    // The server recorded the figures the client reported with its last sync.
    EXPECT_EQ(20, link.AcceptedB()->GetPingStatistics().reportedMaster);
}

TEST(UdpConnectionTest, ClockSyncAfterABusySocketIsRecordedButNotAnswered)
{
    UdpParams client = ClientParams();
    client.clockSyncDelay = 1000;
    TestLink link(client, ServerParams());
    // A manager that last found its socket empty 1001 ms ago may be handling datagrams that waited
    // that long. An answer would put the waiting time into the client's ping, so the sync is noted
    // but gets no reflection.
    link.b.socketEmptyAge = 1001;
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a); }, 100));
    link.RunFor(2100);
    EXPECT_GE(SentOfType(link.a, cUdpPacketClockSync).size(), 2u);
    EXPECT_EQ(0u, SentOfType(link.b, cUdpPacketClockReflect).size());
    EXPECT_GT(link.AcceptedB()->GetPingStatistics().syncTheirSent, 0);
    EXPECT_EQ(0, a->GetPingStatistics().reflectCount);
}

TEST(UdpConnectionTest, ReleasedByTheApplicationOrWithoutHandler)
{
    TestLink link(ClientParams(), ServerParams());
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a) && link.AcceptedB() != nullptr; }, 100));

    // The server's application detaches: a packet for it ends the connection.
    link.AcceptedB()->SetHandler(nullptr);
    ASSERT_TRUE(a->Send(1, "hello", 5));
    link.RunFor(5);
    EXPECT_EQ(cDisconnectReasonApplicationReleased, link.AcceptedB()->GetDisconnectReason());
    EXPECT_EQ(cDisconnectReasonOtherSideTerminated, a->GetDisconnectReason());

    // A connection the application released ends at its next time slice.
    TestLink second(ClientParams(), ServerParams());
    UdpConnection* c = second.Connect();
    ASSERT_TRUE(second.RunUntil([&] { return Connected(c); }, 100));
    UdpConnection* b = second.AcceptedB();
    // The extra reference keeps b valid while the harness forgets it. The first Release gives this
    // one back and the second the application's own; after that b must not be used, so the outcome
    // is read from c.
    b->AddRef();
    second.b.accepted.clear();
    b->Release();
    b->Release(); // the application's reference
    // The next slice, here brought on by a datagram, finds it released.
    ASSERT_TRUE(c->Send(1, "x", 1));
    second.RunFor(20);
    EXPECT_EQ(cDisconnectReasonOtherSideTerminated, c->GetDisconnectReason());
    EXPECT_EQ(cDisconnectReasonApplicationReleased, c->GetOtherSideDisconnectReason());
}

TEST(UdpConnectionTest, PeerPacketSizesAreBounded)
{
    struct Case
    {
        uint32_t announced;
        int expected;
    };
    // 0 or tiny would leave no reliable payload; a huge one would overrun our own buffers.
    const Case cases[] = {{0, 64}, {5, 64}, {300, 300}, {1000000, 512}};
    for (const Case& c : cases)
    {
        TestLink link(ClientParams(), ServerParams());
        // The server's own confirm is kept away, so the crafted one below decides the packet size.
        link.drop = [](int toSide, const Bytes& datagram)
        { return toSide == 0 && datagram[1] == cUdpPacketConfirm; };
        link.a.scriptedRandom = {0x11223344};
        UdpConnection* a = link.Connect();
        Bytes confirm = Hex("0002 11223344 55667788 00 00 00 00000000 00000003");
        // The size follows 2 type bytes, two 4-byte codes and 3 setting bytes: 2 + 8 + 3 = 13. The
        // connect code in front has to match the scripted one for the confirm to be accepted.
        PutValue32(confirm.data() + 13, c.announced);
        a->ProcessRawPacket(confirm.data(), static_cast<int>(confirm.size()));
        ASSERT_TRUE(Connected(a));
        EXPECT_EQ(c.expected, a->GetMaxRawPacketSize()) << c.announced;
        // A large reliable packet is still cut into pieces and numbered in finite time.
        std::string big(3000, 'x');
        // At 64 bytes a datagram, 4 of them header, 60 remain for payload, so the 3000 bytes need
        // at least 50 pieces.
        ASSERT_TRUE(a->Send(4, big.data(), static_cast<int>(big.size())));
        link.RunFor(5);
        UdpConnection::ChannelStatus status;
        a->GetChannelStatus(4, &status);
        EXPECT_GT(status.nextOutgoingReliableId, 0);
        for (const TestOwner::Datagram& datagram : link.a.sent)
        {
            EXPECT_LE(static_cast<int>(datagram.bytes.size()), c.expected);
        }
    }
}

TEST(UdpConnectionTest, ConfirmWithUnknownEncryptionIsIgnored)
{
    TestLink link(ClientParams(), ServerParams());
    link.drop = [](int, const Bytes&) { return true; };
    link.a.scriptedRandom = {0x11223344};
    UdpConnection* a = link.Connect();
    // After the codes come 0 CRC bytes and the encryption methods 9 and 0. Method 9 is unknown, so
    // the confirm changes nothing and the connection goes on negotiating, even though the connect
    // code is right.
    Bytes confirm = Hex("0002 11223344 55667788 00 09 00 00000200 00000003");
    a->ProcessRawPacket(confirm.data(), static_cast<int>(confirm.size()));
    EXPECT_EQ(UdpConnection::cStatusNegotiating, a->GetStatus());
}

TEST(UdpConnectionTest, ReliableOverflowEndsTheConnection)
{
    UdpParams client = ClientParams();
    client.reliableOverflowSize = 10000;
    TestLink link(client, ServerParams());
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a); }, 100));
    // With nothing reaching the server no acknowledge comes back, so the pending bytes cannot
    // shrink. The sends below add 12 * 1000 bytes against a limit of 10000, and those past the
    // limit are still queued.
    link.drop = [](int toSide, const Bytes&) { return toSide == 1; };
    std::string chunk(1000, 'y');
    for (int i = 0; i < 12; ++i)
    {
        a->Send(4, chunk.data(), static_cast<int>(chunk.size()));
    }
    EXPECT_GE(a->TotalPendingBytes(), 12000);
    link.RunFor(20);
    EXPECT_EQ(cDisconnectReasonReliableOverflow, a->GetDisconnectReason());
}

TEST(UdpConnectionTest, UnreachableAsksForRemapThenGivesUp)
{
    // With remapping the first notice is answered by a request and the connection lives on; a
    // second notice 5000 ms later, with the request unanswered, ends it. Without remapping the
    // first notice is enough.
    for (bool allowRemap : {true, false})
    {
        UdpParams client = ClientParams();
        client.allowRemap = allowRemap;
        TestLink link(client, ServerParams());
        UdpConnection* a = link.Connect();
        ASSERT_TRUE(link.RunUntil([&] { return Connected(a); }, 100));
        const uint8_t unreachable[2] = {0, cUdpPacketUnreachableConnection};
        a->ProcessRawPacket(unreachable, 2);
        if (allowRemap)
        {
            std::vector<Bytes> remaps = SentOfType(link.a, cUdpPacketRequestRemap);
            ASSERT_EQ(1u, remaps.size());
            // Two type bytes and the two codes that identify the connection to the peer make 10
            // bytes. The exact comparison also shows that no CRC is added, although the connection
            // uses one.
            Bytes expected(10, 0);
            expected[1] = cUdpPacketRequestRemap;
            PutValue32(expected.data() + 2, a->GetConnectCode());
            PutValue32(expected.data() + 6, a->GetEncryptCode());
            EXPECT_EQ(expected, remaps[0]);
            EXPECT_TRUE(Connected(a));
            link.drop = [](int, const Bytes&) { return true; };
            link.RunFor(5000);
            a->ProcessRawPacket(unreachable, 2);
        }
        EXPECT_EQ(cDisconnectReasonUnreachableConnection, a->GetDisconnectReason()) << allowRemap;
    }
}

TEST(UdpConnectionTest, AgesAfterDisconnectStopAtTheEnd)
{
    TestLink link(ClientParams(), ServerParams());
    UdpConnection* a = link.Connect();
    ASSERT_TRUE(link.RunUntil([&] { return Connected(a); }, 100));
    link.RunFor(100);
    a->Disconnect();
    int age = a->GetConnectionAge();
    link.RunFor(500);
    EXPECT_EQ(age, a->GetConnectionAge());
    EXPECT_FALSE(a->Send(1, "x", 1));
}

// Two connections over real loopback sockets with the platform driver.
TEST(UdpConnectionTest, ExchangesOverLoopbackSockets)
{
    UdpPlatformDriver driverA;
    UdpPlatformDriver driverB;
    // Port 0 lets the system pick a free port, which GetLocalPort supplies to the client further
    // down.
    ASSERT_TRUE(driverA.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    ASSERT_TRUE(driverB.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    UdpParams params = ServerParams();
    params.encryptMethod1 = cEncryptMethodXorBuffer;
    RecordingHandler handlerA;
    RecordingHandler handlerB;
    TestOwner ownerA(ClientParams(), [&] { return driverA.GetClock(); });
    TestOwner ownerB(params, [&] { return driverB.GetClock(); });
    ownerA.transport = [&](const uint8_t* data, int length, uint32_t address, int port)
    { driverA.SocketSend(data, length, address, port); };
    ownerB.transport = [&](const uint8_t* data, int length, uint32_t address, int port)
    { driverB.SocketSend(data, length, address, port); };
    ownerB.acceptHandler = &handlerB;
    // One round for both sides: empty the socket, pass on each datagram, then run the time slices
    // that are due. A negative result ends the reading, whereas a length of 0 is still passed on.
    // The pause of 1 ms makes 5000 rounds last at least 5 seconds.
    auto pump = [&]
    {
        uint8_t buffer[2048];
        uint32_t address = 0;
        int port = 0;
        for (auto [driver, owner] :
             {std::pair<UdpDriver*, TestOwner*>{&driverA, &ownerA}, {&driverB, &ownerB}})
        {
            int length;
            while ((length = driver->SocketReceive(buffer, sizeof(buffer), &address, &port)) >= 0)
            {
                owner->Receive(buffer, length, address, port);
            }
            owner->GiveTimeToDue();
        }
        usleep(1000);
    };

    UdpConnection* a =
        UdpConnection::CreateOutgoing(&ownerA, htonl(INADDR_LOOPBACK), driverB.GetLocalPort(), 5000);
    a->SetHandler(&handlerA);
    std::string big(20000, 'z');
    // The loop is bounded, so a handshake that fails shows up in the assertion below instead of
    // hanging the test.
    for (int i = 0; i < 5000 && !Connected(a); ++i)
    {
        pump();
    }
    ASSERT_TRUE(Connected(a));
    ASSERT_TRUE(a->Send(4, big.data(), static_cast<int>(big.size())));
    // Sent on the same reliable channel, the short packet has to wait until the long one has been
    // delivered whole.
    ASSERT_TRUE(a->Send(4, "small", 5));
    for (int i = 0; i < 5000 && handlerB.packets.size() < 2; ++i)
    {
        pump();
    }
    ASSERT_EQ(2u, handlerB.packets.size());
    EXPECT_EQ(ToBytes(big), handlerB.packets[0]);
    EXPECT_EQ(ToBytes("small"), handlerB.packets[1]);
    a->Disconnect();
    // The terminate travels by socket too, so rounds continue until the server has seen it.
    for (int i = 0; i < 2000 && ownerB.accepted.back()->GetStatus() != UdpConnection::cStatusDisconnected;
         ++i)
    {
        pump();
    }
    EXPECT_EQ(cDisconnectReasonOtherSideTerminated, ownerB.accepted.back()->GetDisconnectReason());
    a->Release();
}
