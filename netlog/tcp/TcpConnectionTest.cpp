/*
 * Drives a real TcpManager and TcpConnection without network or wall clock: FakeDriver stands in
 * for the platform driver, FakeConnectionDriver for the socket, and g_now for time. Open builds
 * the manager, lets it create a connection through FakeDriver and completes the connect by hand.
 * From there a test pushes peer bytes in through OnReceive, or calls Send and reads what reached
 * the fake socket. Timeouts, keep-alives and queue flushes happen only when a test moves g_now or
 * the socket limit and then calls the manager's GiveTime. RecordingHandler collects the packets
 * and disconnect reasons that come out.
 */
#include "netlog/tcp/TcpConnection.h"
#include "netlog/tcp/TcpDriver.h"
#include "netlog/tcp/TcpManager.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>
#include <zlib.h>

using namespace TcpLibrary;

namespace
{

using Bytes = std::vector<unsigned char>;

// Milliseconds, shared by all tests in the process. Open and the tests that build their own
// manager set it back to 1000 first, so the times in one test do not depend on those before it.
int64_t g_now = 1000;
int64_t FakeClock()
{
    return g_now;
}

// A socket stand-in: records what is sent and takes at most `accept` bytes per call (-1: all).
class FakeConnectionDriver : public TcpConnectionDriver
{
public:
    void SetConnection(TcpConnection* connection) override { this->connection = connection; }
    void GiveTime() override {}
    bool GetLocalAddress(IpAddress&) override { return false; }
    bool GetPeerAddress(IpAddress& out) override
    {
        out = IpAddress(10, 1, 2, 3, 80);
        return true;
    }
    int Send(const void* data, int length) override
    {
        // With accept = 2 and a 7-byte write, 2 bytes are recorded and 2 is returned, which leaves
        // the other 5 to the connection. With accept = 0 the socket takes nothing, as if it were
        // full.
        int taken = accept < 0 ? length : std::min(accept, length);
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        sent.insert(sent.end(), bytes, bytes + taken);
        return taken;
    }
    int GetLocalPort() override { return 0; }

    TcpConnection* connection = nullptr;
    Bytes sent;
    int accept = -1;
};

class FakeDriver : public TcpDriver
{
public:
    void Init(TcpManager* manager, int, int, const char*) override { this->manager = manager; }
    void GiveTime() override {}
    bool Listen(int, int) override { return true; }
    void CloseListen() override {}
    bool GetLocalAddress(IpAddress&) override { return false; }
    int GetLocalPort() override { return 0; }
    bool GetProxyServer(TarnUtil::IString<char>&) override { return false; }
    TcpConnection* Connect(const IpAddress&, int) override { return nullptr; }
    // Records the host and port as passed, without parsing a ":port" in the host, and looks
    // nothing up. The connection stays in status connecting until a test calls OnConnectComplete
    // or the connect timeout runs out.
    TcpConnection* ConnectByName(const char* host, int port, int timeoutMs) override
    {
        lastHost = host;
        lastPort = port;
        lastDriver = new FakeConnectionDriver();
        TcpConnection* connection =
            new TcpConnection(manager, lastDriver, TcpConnection::StatusConnecting, timeoutMs);
        // AddConnection takes no reference of its own: the one the connection is created with now
        // belongs to the manager's list.
        manager->AddConnection(connection);
        return connection;
    }
    bool ResolveAddress(IpAddress&, const char*, int) override { return false; }
    bool GetHostAddress(IpAddress&, bool) override { return false; }

    TcpManager* manager = nullptr;
    FakeConnectionDriver* lastDriver = nullptr;
    std::string lastHost;
    int lastPort = 0;
};

class RecordingHandler : public TcpConnectionHandler
{
public:
    void OnRoutePacket(TcpConnection*, const unsigned char* data, int length) override
    {
        // Copies the bytes, so the record does not depend on the receive buffer once the callback
        // has returned.
        packets.emplace_back(data, data + length);
    }
    void ConnectComplete(TcpConnection*) override { ++connects; }
    void OnTerminated(TcpConnection* connection) override
    {
        // One entry per callback, so comparing the whole vector checks both the reason and that
        // OnTerminated came exactly once.
        reasons.push_back(connection->GetDisconnectReason());
    }

    std::vector<Bytes> packets;
    std::vector<int> reasons;
    int connects = 0;
};

class TcpConnectionTest : public ::testing::Test
{
protected:
    // Leaves the fixture with a connected connection and an empty send record. The order matters:
    // the clock is set before anything can read it, and the handler is attached before the connect
    // completes.
    void Open(int mode, int keepAliveMs = 0, int noDataTimeoutMs = 0, int maxPacketSize = 0x3200000)
    {
        g_now = 1000;
        TcpManager::Params params;
        params.framingMode = mode;
        params.keepAliveMs = keepAliveMs;
        params.noDataTimeoutMs = noDataTimeoutMs;
        params.maxPacketSize = maxPacketSize;
        params.driver = &driver;
        params.clock = FakeClock;
        manager = new TcpManager(params);
        connection = manager->EstablishConnection("example.test:81", 80, 3000);
        connection->m_handler = &handler;
        // ConnectByName sets lastDriver while EstablishConnection runs, so it can be read only
        // after that call.
        socket = driver.lastDriver;
        connection->OnConnectComplete();
        // Starts the record afresh, so that a test sees only the bytes it causes itself.
        socket->sent.clear();
    }

    // Also called inside loops to get a fresh connection per case. On the first round both
    // pointers are null and nothing happens. They are not cleared here, so such a call must be
    // followed by Open, which replaces both.
    void TearDown() override
    {
        if (connection)
        {
            // Detached first, because DisconnectAll below would otherwise report the end of the
            // connection to a handler that may belong to a finished case.
            connection->m_handler = nullptr;
            // Gives back only the reference from EstablishConnection; if the connection is still
            // in the manager's list, that reference keeps it alive for DisconnectAll.
            connection->Release();
        }
        if (manager)
        {
            manager->DisconnectAll();
            manager->Release();
        }
    }

    void Feed(const Bytes& bytes) { connection->OnReceive(bytes.data(), static_cast<int>(bytes.size())); }

    // Feeds the bytes in pieces of the given sizes (the last size repeats).
    void FeedSplit(const Bytes& bytes, std::vector<int> sizes)
    {
        size_t at = 0;
        size_t step = 0;
        while (at < bytes.size())
        {
            // With sizes {1, 60} and 101 bytes the pieces are 1, 60 and 40: the step index stops
            // at the last size, and the final piece is cut to what is left.
            size_t n = std::min<size_t>(sizes[std::min(step, sizes.size() - 1)], bytes.size() - at);
            connection->OnReceive(bytes.data() + at, static_cast<int>(n));
            at += n;
            ++step;
        }
    }

    // The manager borrows this driver through params.driver and does not delete it, so it has to
    // outlive the manager. It does, since TearDown releases the manager before the fixture's
    // members are destroyed.
    FakeDriver driver;
    RecordingHandler handler;
    TcpManager* manager = nullptr;
    // Holds the reference that EstablishConnection added for its caller. A test that lets
    // something else release it must set this to null, or TearDown releases it a second time.
    TcpConnection* connection = nullptr;
    FakeConnectionDriver* socket = nullptr;
};

Bytes Text(const char* text)
{
    // The length stops at the terminating zero, which is not part of the packet.
    return Bytes(text, text + std::char_traits<char>::length(text));
}

} // namespace

TEST(TcpConnectionNames, ReasonNamesByNumber)
{
    EXPECT_STREQ(TcpConnection::GetDisconnectReasonName(0), "DisconnectReasonNone");
    EXPECT_STREQ(TcpConnection::GetDisconnectReasonName(8), "DisconnectReasonOtherSideTerminated");
    EXPECT_STREQ(TcpConnection::GetDisconnectReasonName(19), "DisconnectReasonUnableToConfigureSocket");
    // 19 is the last number with a name; one past it and a negative number must both give the
    // fallback rather than read outside the table.
    EXPECT_STREQ(TcpConnection::GetDisconnectReasonName(20), "UnknownReason");
    EXPECT_STREQ(TcpConnection::GetDisconnectReasonName(-1), "UnknownReason");
}

// Builds the manager itself instead of using Open, because Open already completes the connect and
// the state before that is what matters here.
TEST_F(TcpConnectionTest, EstablishPassesHostTextAndStartsConnecting)
{
    g_now = 1000;
    TcpManager::Params params;
    params.driver = &driver;
    params.clock = FakeClock;
    manager = new TcpManager(params);
    connection = manager->EstablishConnection("example.test:81", 80, 3000);
    connection->m_handler = &handler;
    EXPECT_EQ(driver.lastHost, "example.test:81");
    EXPECT_EQ(driver.lastPort, 80);
    EXPECT_EQ(connection->GetStatus(), TcpConnection::StatusConnecting);
    EXPECT_EQ(connection->GetRefCount(), 2); // the manager's list and ours
    // Nothing is queued for later either: a Send before the connect completes is refused.
    EXPECT_FALSE(connection->Send("x", 1));
    connection->OnConnectComplete();
    EXPECT_EQ(handler.connects, 1);
    EXPECT_EQ(connection->GetStatus(), TcpConnection::StatusConnected);
}

// What Send puts on the wire, per mode, written out by hand.
TEST_F(TcpConnectionTest, EncodesEachFramingMode)
{
    struct Case
    {
        int mode;
        Bytes packet;
        Bytes wire;
    };
    const Bytes abc = Text("abc");
    const Bytes tenBytes = Text("0123456789");
    // The two length modes differ in what the prefix counts: for "abc" it is 3 without itself and
    // 7 with its own 4 bytes. In compressed mode the prefix counts the size word plus the body, 4
    // + 10 = 14 for the digits, whose size word of 0 marks a plain body. The 100 letters shrink to
    // 12 bytes, so the prefix is 16 and the size word holds the inflated size, 100.
    const Case cases[] = {
        {FramingRaw, abc, abc},
        {FramingDelimited, abc, {'a', 'b', 'c', 13}},
        {FramingLength, abc, {0, 0, 0, 3, 'a', 'b', 'c'}},
        {FramingLengthWithPrefix, abc, {0, 0, 0, 7, 'a', 'b', 'c'}},
        {FramingCompressed,
         tenBytes,
         {0, 0, 0, 14, 0, 0, 0, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
        // 100 x 'A' at level 5 without the frame header: zlib.compress(b'A' * 100, 5).
        {FramingCompressed, Bytes(100, 'A'), {0,    0,    0,    16,   0,    0,    0,    100,  0x78, 0x5e,
                                              0x73, 0x74, 0xa4, 0x3d, 0x00, 0x00, 0x02, 0xe9, 0x19, 0x65}},
    };
    for (const Case& c : cases)
    {
        TearDown();
        Open(c.mode);
        ASSERT_TRUE(connection->Send(c.packet.data(), static_cast<int>(c.packet.size())));
        EXPECT_EQ(socket->sent, c.wire) << "mode " << c.mode;
    }
}

// Decoding the same hand-written forms, whole and one byte at a time.
TEST_F(TcpConnectionTest, DecodesEachFramingModeWholeAndBytewise)
{
    struct Case
    {
        int mode;
        Bytes wire;
        std::vector<Bytes> packets;
    };
    // Empty packets are treated differently per mode: two delimiters in a row deliver an empty
    // packet, and so does a compressed frame of length 4 with size word 0. In the two plain length
    // modes an empty frame (prefix 0, or 4 when it counts itself) is consumed without a callback.
    const Case cases[] = {
        {FramingDelimited, {'a', 'b', 13, 13, 'c', 13}, {Text("ab"), Bytes(), Text("c")}},
        {FramingLength, {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 1, '!'}, {Text("hi"), Text("!")}},
        {FramingLengthWithPrefix,
         {0, 0, 0, 6, 'h', 'i', 0, 0, 0, 4, 0, 0, 0, 5, '!'},
         {Text("hi"), Text("!")}},
        {FramingCompressed,
         {0,    0, 0, 16, 0, 0, 0, 100, 0x78, 0x5e, 0x73, 0x74, 0xa4, 0x3d, 0x00, 0x00, 0x02, 0xe9, 0x19,
          0x65, 0, 0, 0,  4, 0, 0, 0,   0,    0,    0,    0,    6,    0,    0,    0,    0,    'o',  'k'},
         {Bytes(100, 'A'), Bytes(), Text("ok")}},
    };
    for (const Case& c : cases)
    {
        // 1000 exceeds each of the streams, so they arrive whole; 1 stops at each possible
        // boundary; 3 cuts through the 4-byte prefixes and carries bytes of one packet into the
        // next piece.
        for (int piece : {1000, 1, 3})
        {
            TearDown();
            Open(c.mode);
            FeedSplit(c.wire, {piece});
            EXPECT_EQ(handler.packets, c.packets) << "mode " << c.mode << " piece " << piece;
            EXPECT_TRUE(handler.reasons.empty());
            // The handler belongs to the fixture and outlives the connection, so its record must
            // be emptied before the next round.
            handler.packets.clear();
        }
    }
}

namespace
{

// Most significant byte first: 301 is 0x12d and becomes 0, 0, 1, 45. The shift is signed, so the
// loop can end by going below zero.
void PutU32(Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        out.push_back(static_cast<unsigned char>(value >> shift));
    }
}

// The wire form of one packet, written here from the framing rules (zlib's own compress2 for mode 4).
Bytes Frame(int mode, const Bytes& packet, bool compress)
{
    Bytes wire;
    switch (mode)
    {
    case FramingDelimited:
        wire = packet;
        wire.push_back(13);
        break;
    case FramingLength:
        PutU32(wire, static_cast<uint32_t>(packet.size()));
        wire.insert(wire.end(), packet.begin(), packet.end());
        break;
    case FramingLengthWithPrefix:
        // This prefix counts its own 4 bytes, so the smallest valid value is 4, for an empty
        // packet.
        PutU32(wire, static_cast<uint32_t>(packet.size() + 4));
        wire.insert(wire.end(), packet.begin(), packet.end());
        break;
    case FramingCompressed:
    {
        Bytes body;
        // An empty packet stays plain, because its size word would be 0 and that value already
        // means an uncompressed body.
        if (compress && !packet.empty())
        {
            // compressBound gives the worst-case size for the buffer. compress2 then replaces size
            // with the bytes really written, and the second resize cuts the body to that.
            uLongf size = compressBound(packet.size());
            body.resize(size);
            compress2(body.data(), &size, packet.data(), packet.size(), 6);
            body.resize(size);
        }
        else
        {
            body = packet;
        }
        PutU32(wire, static_cast<uint32_t>(body.size() + 4));
        PutU32(wire, compress && !packet.empty() ? static_cast<uint32_t>(packet.size()) : 0);
        wire.insert(wire.end(), body.begin(), body.end());
        break;
    }
    }
    return wire;
}

} // namespace

// Random packets in every framed mode, cut at random points: the same packets come out, and a bad length at
// the end of the stream ends the connection after them.
TEST_F(TcpConnectionTest, RandomStreamsCutAtRandomPoints)
{
    // A fixed seed gives the same packets and cuts on each run, so a failing mode and round can be
    // repeated.
    std::mt19937 random(20240517);
    for (int mode : {FramingDelimited, FramingLength, FramingLengthWithPrefix, FramingCompressed})
    {
        for (int round = 0; round < 20; ++round)
        {
            std::vector<Bytes> packets;
            Bytes wire;
            int count = 1 + static_cast<int>(random() % 12);
            for (int i = 0; i < count; ++i)
            {
                // Sizes up to the limit of 300 (in mode 4 the limit holds the 4-byte size word as well) as
                // well as empty and tiny packets; repetitive bytes compress.
                int largest = mode == FramingCompressed ? 296 : 300;
                // About one packet in four gets a size of 0 to 2; the others are spread from 0 up
                // to and including the largest.
                int size = static_cast<int>(random() % 4 == 0 ? random() % 3 : random() % (largest + 1));
                Bytes packet(size);
                for (unsigned char& b : packet)
                {
                    b = static_cast<unsigned char>(random() % 2 ? 'a' + random() % 3 : random() % 256);
                    // A 13 inside a packet would end it early in delimited mode, which has no way
                    // to escape it, so it is swapped for another value.
                    if (mode == FramingDelimited && b == 13)
                    {
                        b = 14;
                    }
                }
                Bytes framed = Frame(mode, packet, random() % 2 == 0);
                wire.insert(wire.end(), framed.begin(), framed.end());
                // Modes 2 and 3 consume an empty packet (a keep-alive) without delivering it.
                if (!packet.empty() || mode == FramingDelimited || mode == FramingCompressed)
                {
                    packets.push_back(packet);
                }
            }
            // Every fourth round (3, 7, 11, 15, 19) ends with a packet one byte over the limit of
            // 300.
            bool badTail = round % 4 == 3;
            if (badTail)
            {
                // The delimited tail has no delimiter, so it must be refused by its count alone.
                // The other modes announce the excess in their prefix: 301, or 305 where the
                // prefix also counts itself or the size word.
                Bytes tail = mode == FramingDelimited ? Bytes(301, 'x') : Frame(mode, Bytes(301, 'y'), false);
                wire.insert(wire.end(), tail.begin(), tail.end());
            }
            TearDown();
            Open(mode, 0, 0, 300);
            // Feeding stops as soon as the tail has ended the connection, so part of the tail may
            // never be delivered to it.
            for (size_t at = 0;
                 at < wire.size() && connection->GetStatus() != TcpConnection::StatusDisconnected;)
            {
                size_t n = std::min<size_t>(1 + random() % 64, wire.size() - at);
                connection->OnReceive(wire.data() + at, static_cast<int>(n));
                at += n;
            }
            // The packets before a bad tail are expected too: ending the connection must not lose
            // what was complete. Comparing to a bool keeps a failure message down to the two
            // counts.
            EXPECT_TRUE(handler.packets == packets)
                << "mode " << mode << " round " << round << ": " << handler.packets.size() << " packets, not "
                << packets.size();
            if (badTail)
            {
                EXPECT_EQ(handler.reasons,
                          std::vector<int>{TcpConnection::DisconnectReasonLogicalPacketTooLong})
                    << "mode " << mode << " round " << round;
            }
            else
            {
                EXPECT_TRUE(handler.reasons.empty()) << "mode " << mode << " round " << round;
            }
            handler.packets.clear();
            handler.reasons.clear();
        }
    }
}

// Raw mode has no packet boundaries, so each OnReceive call becomes one packet: the pieces 2 and 3
// give "ab" and "cde".
TEST_F(TcpConnectionTest, RawModeDeliversEveryChunk)
{
    Open(FramingRaw);
    FeedSplit(Text("abcde"), {2, 3});
    EXPECT_EQ(handler.packets, (std::vector<Bytes>{Text("ab"), Text("cde")}));
}

// The first prefix, 0, is complete only halfway through the second piece, whose last two bytes
// already start the next prefix, 3. The reader must reset its prefix state after the empty packet,
// or "xyz" would be cut at the wrong place.
TEST_F(TcpConnectionTest, EmptyPacketWithSplitPrefixThenSplitPacket)
{
    Open(FramingLength);
    Feed({0, 0});
    Feed({0, 0, 0, 0});
    Feed({0, 3, 'x'});
    EXPECT_TRUE(handler.packets.empty());
    Feed({'y', 'z'});
    EXPECT_EQ(handler.packets, (std::vector<Bytes>{Text("xyz")}));
}

TEST_F(TcpConnectionTest, BadLengthsFromThePeerEndTheConnection)
{
    struct Case
    {
        int mode;
        Bytes wire;
        int reason;
    };
    // The prefix is judged as a signed number, so those with the top bit set count as too short,
    // not too long. 0x80000002 is the delicate one: taking off the 4 prefix bytes could wrap it
    // round to 0x7ffffffe, a large positive length. 101 is one over the limit of 100, and
    // 0x7fffffff must be refused before any arithmetic or allocation is based on it.
    const Case cases[] = {
        {FramingLengthWithPrefix, {0, 0, 0, 3}, TcpConnection::DisconnectReasonLogicalPacketTooShort},
        {FramingLength, {0x80, 0, 0, 0}, TcpConnection::DisconnectReasonLogicalPacketTooShort},
        {FramingLengthWithPrefix, {0x80, 0, 0, 2}, TcpConnection::DisconnectReasonLogicalPacketTooShort},
        {FramingLength, {0, 0, 0, 101}, TcpConnection::DisconnectReasonLogicalPacketTooLong},
        {FramingLength, {0x7f, 0xff, 0xff, 0xff}, TcpConnection::DisconnectReasonLogicalPacketTooLong},
        {FramingDelimited, Bytes(101, 'x'), TcpConnection::DisconnectReasonLogicalPacketTooLong},
    };
    for (const Case& c : cases)
    {
        TearDown();
        Open(c.mode, 0, 0, 100);
        // Cuts each prefix after its first byte. The 101 delimited bytes arrive as 1, 60 and 40,
        // so the limit is passed by the sum of the pieces and not by a single one.
        FeedSplit(c.wire, {1, 60});
        ASSERT_EQ(handler.reasons, std::vector<int>{c.reason}) << "mode " << c.mode;
        EXPECT_EQ(connection->GetStatus(), TcpConnection::StatusDisconnected);
        EXPECT_TRUE(handler.packets.empty());
        handler.reasons.clear();
    }
}

TEST_F(TcpConnectionTest, PacketAtTheLimitIsAccepted)
{
    // The limit of 4 counts the packet without its delimiter. After "ab" and "cd" the connection
    // holds exactly 4 bytes with no end in sight, and must wait for the delimiter instead of
    // giving up.
    Open(FramingDelimited, 0, 0, 4);
    FeedSplit(Text("abcd\r"), {2});
    EXPECT_EQ(handler.packets, (std::vector<Bytes>{Text("abcd")}));
    EXPECT_TRUE(handler.reasons.empty());
}

// A bad body costs only its own packet. The outer length is still valid, so the reader knows where
// the next frame starts and the connection can go on.
TEST_F(TcpConnectionTest, CompressedPacketsThatDoNotInflateAreDropped)
{
    Open(FramingCompressed, 0, 0, 1000);
    // Announced size 99 but the stream inflates to 100; a body of 2 bytes; a size beyond the limit.
    Feed({0, 0, 0, 16, 0, 0, 0, 99, 0x78, 0x5e, 0x73, 0x74, 0xa4, 0x3d, 0x00, 0x00, 0x02, 0xe9, 0x19, 0x65});
    // Too short to hold even the 4-byte size word.
    Feed({0, 0, 0, 2, 0, 0});
    // The frame itself is only 16 bytes long and within the limit; it is the announced inflated
    // size, 0xfffffff0, that exceeds 1000.
    Feed({0,    0,    0,    16,   0xff, 0xff, 0xff, 0xf0, 0x78, 0x5e,
          0x73, 0x74, 0xa4, 0x3d, 0x00, 0x00, 0x02, 0xe9, 0x19, 0x65});
    // A plain packet after the three dropped ones shows that the reader is still in step with the
    // stream.
    Feed({0, 0, 0, 5, 0, 0, 0, 0, 'k'});
    EXPECT_EQ(handler.packets, (std::vector<Bytes>{Text("k")}));
    EXPECT_TRUE(handler.reasons.empty());
}

TEST_F(TcpConnectionTest, PeerDataAfterADisconnectInsideTheCallbackIsNotDelivered)
{
    class Closer : public RecordingHandler
    {
    public:
        void OnRoutePacket(TcpConnection* c, const unsigned char* d, int n) override
        {
            RecordingHandler::OnRoutePacket(c, d, n);
            c->Disconnect();
        }
    } closer;
    Open(FramingDelimited);
    connection->m_handler = &closer;
    // Both packets arrive in one receive, so the second is already at hand when the first callback
    // disconnects. The reader has to check the status between packets, not just between receives.
    Feed(Text("one\rtwo\r"));
    EXPECT_EQ(closer.packets, (std::vector<Bytes>{Text("one")}));
    EXPECT_EQ(closer.reasons, std::vector<int>{TcpConnection::DisconnectReasonApplication});
    // closer is destroyed at the end of this test body while the connection lives on until
    // TearDown, so the handler must not be left pointing at it.
    connection->m_handler = &handler;
}

TEST_F(TcpConnectionTest, KeepAlivesPerMode)
{
    // Indexed by mode number: the empty packet of each framing. Raw mode has no empty form, so
    // nothing is sent there.
    const Bytes expected[] = {{}, {13}, {0, 0, 0, 0}, {0, 0, 0, 4}, {0, 0, 0, 4, 0, 0, 0, 0}};
    for (int mode = 0; mode <= 4; ++mode)
    {
        TearDown();
        Open(mode, 500);
        // Exactly 500 ms of silence is not enough; the keep-alive goes out once the interval has
        // been exceeded, at 501.
        g_now += 500;
        manager->GiveTime();
        EXPECT_TRUE(socket->sent.empty()) << "not yet, mode " << mode;
        g_now += 1;
        manager->GiveTime();
        EXPECT_EQ(socket->sent, expected[mode]) << "mode " << mode;
        socket->sent.clear();
        manager->GiveTime();
        EXPECT_TRUE(socket->sent.empty()) << "the keep-alive stamped the send time, mode " << mode;
    }
}

TEST_F(TcpConnectionTest, NoDataTimeoutCountsFromTheLastReceive)
{
    Open(FramingRaw, 0, 2000);
    g_now += 1500;
    Feed(Text("x"));
    // The clock is now 4500: 3500 ms after the connect but exactly 2000 after the byte received at
    // 2500. No timeout yet shows both that receiving restarts the count and that the limit must be
    // exceeded.
    g_now += 2000;
    manager->GiveTime();
    EXPECT_TRUE(handler.reasons.empty());
    g_now += 1;
    manager->GiveTime();
    EXPECT_EQ(handler.reasons, std::vector<int>{TcpConnection::DisconnectReasonTimeout});
    // Inert afterwards.
    EXPECT_FALSE(connection->Send("x", 1));
    g_now += 100000;
    manager->GiveTime();
    EXPECT_EQ(handler.reasons.size(), 1u);
}

TEST_F(TcpConnectionTest, ConnectTimeout)
{
    g_now = 1000;
    TcpManager::Params params;
    params.driver = &driver;
    params.clock = FakeClock;
    manager = new TcpManager(params);
    connection = manager->EstablishConnection("example.test", 80, 3000);
    connection->m_handler = &handler;
    // The connect timeout is inclusive, unlike the no-data timeout: nothing at 2999 ms, the end at
    // exactly 3000.
    g_now += 2999;
    manager->GiveTime();
    EXPECT_TRUE(handler.reasons.empty());
    g_now += 1;
    manager->GiveTime();
    EXPECT_EQ(handler.reasons, std::vector<int>{TcpConnection::DisconnectReasonConnectTimeout});
    // The manager's list has let go of the connection, while the test's own reference still keeps
    // the object alive.
    EXPECT_EQ(manager->GetConnectionCount(), 0);
}

TEST_F(TcpConnectionTest, QueuedBytesKeepTheirOrderAndFlushLater)
{
    Open(FramingLength);
    socket->accept = 2;
    ASSERT_TRUE(connection->Send("abc", 3));
    ASSERT_TRUE(connection->Send("de", 2));
    EXPECT_EQ(socket->sent, (Bytes{0, 0}));
    // The first Send gets 2 of its 7 bytes out and queues 5. The second must queue all 6 behind
    // them: trying the socket directly would put its prefix in the middle of the first packet.
    EXPECT_EQ(connection->GetQueuedBytes(), 2 + 3 + 4 + 2);
    socket->accept = -1;
    manager->GiveTime();
    EXPECT_EQ(socket->sent, (Bytes{0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 'd', 'e'}));
    EXPECT_EQ(connection->GetQueuedBytes(), 0);
}

TEST_F(TcpConnectionTest, LingeringDisconnectWaitsForTheQueueOrTheLingerTime)
{
    Open(FramingRaw);
    // The socket never takes a byte in this test, so the queue cannot drain and only the linger
    // time can end the connection.
    socket->accept = 0;
    Bytes big(1024 * 1024, 'z');
    ASSERT_TRUE(connection->Send(big.data(), static_cast<int>(big.size())));
    connection->Disconnect(5000);
    EXPECT_EQ(connection->GetStatus(), TcpConnection::StatusDisconnectPending);
    EXPECT_FALSE(connection->Send("x", 1));
    g_now += 4999;
    manager->GiveTime();
    EXPECT_TRUE(handler.reasons.empty());
    // Inclusive: the linger of 5000 ms ends at exactly 5000.
    g_now += 1;
    manager->GiveTime();
    EXPECT_EQ(handler.reasons, std::vector<int>{TcpConnection::DisconnectReasonApplication});
    EXPECT_EQ(connection->GetRefCount(), 1); // the pending and list references are gone
}

TEST_F(TcpConnectionTest, LingeringDisconnectEndsOnceTheQueueDrains)
{
    Open(FramingRaw);
    socket->accept = 0;
    Bytes big(100000, 'z');
    ASSERT_TRUE(connection->Send(big.data(), static_cast<int>(big.size())));
    connection->Disconnect(5000);
    // 100000 bytes at 40000 per call need three writes (40000, 40000, 20000), all made within the
    // one GiveTime below. The clock does not move, so it is the empty queue that ends the
    // connection.
    socket->accept = 40000;
    manager->GiveTime();
    EXPECT_EQ(socket->sent.size(), 100000u);
    EXPECT_EQ(handler.reasons, std::vector<int>{TcpConnection::DisconnectReasonApplication});
}

TEST_F(TcpConnectionTest, FirstReasonIsKept)
{
    Open(FramingRaw);
    socket->accept = 0;
    ASSERT_TRUE(connection->Send("abc", 3));
    connection->Disconnect(1000);
    // The queued bytes keep the first disconnect pending. This second one, with no linger, ends
    // the connection at once but must report the reason that was recorded first.
    connection->DisconnectWithReason(TcpConnection::DisconnectReasonConnectionReset, 0);
    EXPECT_EQ(handler.reasons, std::vector<int>{TcpConnection::DisconnectReasonApplication});
}

TEST_F(TcpConnectionTest, HandlerMayReleaseItsConnectionInsideOnTerminated)
{
    class Releaser : public RecordingHandler
    {
    public:
        void OnTerminated(TcpConnection* c) override
        {
            RecordingHandler::OnTerminated(c);
            c->m_handler = nullptr;
            // Gives up the test's reference in the middle of the connection's own callback. The
            // object survives until the callback unwinds because the manager's GiveTime holds a
            // reference to each connection in its pass.
            c->Release();
        }
    } releaser;
    Open(FramingRaw, 0, 10);
    connection->m_handler = &releaser;
    connection = nullptr; // the handler owns our reference now
    g_now += 11;
    manager->GiveTime();
    EXPECT_EQ(releaser.reasons, std::vector<int>{TcpConnection::DisconnectReasonTimeout});
    EXPECT_EQ(manager->GetConnectionCount(), 0);
}
