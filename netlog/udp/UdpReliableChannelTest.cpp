/*
 * Checks the reliable channel from the outside, through two connected connections on a test link
 * whose clock advances as the test runs it. A test either sends on one side and runs the link, or
 * builds datagrams by hand and feeds them straight to side b. It then compares three views of the
 * result: the raw datagrams each side sent, the packets handed to the receiving handler, and the
 * channel's status counters. The sent and packets lists keep growing during a test, so later
 * checks use higher indices or clear the lists first. The window tests add a filter that loses
 * chosen ids once, to bring about hole resends, time-outs and probes.
 */
#include "netlog/udp/UdpReliableChannel.h"

#include "netlog/udp/UdpTestHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

using namespace UdpLibrary;
using namespace UdpTest;

namespace
{

// A connected pair with the same parameters on both sides. The two pointers are borrowed from the
// link and are filled in once the connect has succeeded, so nothing here releases them.
struct Pair
{
    explicit Pair(const UdpParams& params = UdpParams(), uint32_t seed = 1) : link(params, params, seed)
    {
        // A fatal gtest assertion cannot be used in a constructor, so a failed connect is recorded
        // here and the test body still runs.
        EXPECT_TRUE(link.ConnectAndSettle());
        a = link.connectionA;
        b = link.AcceptedB();
    }

    // Hands the datagram to b directly, past the link, so no delay, loss or reordering applies and
    // its effect on b can be checked on the next line. What b answers still goes out through b's
    // own sending, often not before the next time slice.
    void ToB(const Bytes& datagram)
    {
        b->ProcessRawPacket(datagram.data(), static_cast<int>(datagram.size()));
    }

    // Channel 4 is the send channel of reliable channel 0, the one that params.reliable[0]
    // configures.
    UdpConnection::ChannelStatus Status(UdpConnection* connection, int channel = 4) const
    {
        UdpConnection::ChannelStatus status;
        connection->GetChannelStatus(channel, &status);
        return status;
    }

    TestLink link;
    UdpConnection* a = nullptr;
    UdpConnection* b = nullptr;
};

// Builds a datagram of reliable channel 0: a zero byte, the type, then the id with its high byte
// first. Id 30001 (0x7531) gives 0x75, 0x31. For the first fragment of a packet the caller must
// put the total length in front of the payload itself, with Be32.
Bytes Reliable(uint16_t id, const Bytes& payload, bool fragment = false)
{
    return Bytes{0, static_cast<uint8_t>(fragment ? cUdpPacketFragment1 : cUdpPacketReliable1),
                 static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)} +
           payload;
}

// High byte first, as the total length in a first fragment is laid out: 2500 is 0x9C4 and becomes
// 0, 0, 9, 0xC4.
Bytes Be32(uint32_t value)
{
    return Bytes{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                 static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// Looks at the outermost type only: a packet that travelled inside a multi datagram (0, 3, ...) is
// not found. The datagrams are copied, so the result outlives a later clear of owner.sent.
std::vector<Bytes> SentOfType(const TestOwner& owner, uint8_t type)
{
    std::vector<Bytes> result;
    for (const TestOwner::Datagram& datagram : owner.sent)
    {
        if (datagram.bytes.size() >= 2 && datagram.bytes[0] == 0 && datagram.bytes[1] == type)
        {
            result.push_back(datagram.bytes);
        }
    }
    return result;
}

} // namespace

TEST(UdpReliableChannelTest, LargePacketIsCutIntoNumberedFragments)
{
    UdpParams params;
    params.maxRawPacketSize = 1004; // a payload of 1000 bytes
    Pair pair(params);
    std::string message(2500, '\0');
    for (size_t i = 0; i < message.size(); ++i)
    {
        // A pattern with a period of 26 shows misplaced pieces: the fragments start at offsets 0,
        // 996 and 1996, which fall on different letters, so a swap would change the message.
        message[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(pair.a->Send(4, message.data(), 2500));
    pair.link.RunFor(100);
    std::vector<Bytes> fragments = SentOfType(pair.link.a, cUdpPacketFragment1);
    ASSERT_EQ(3u, fragments.size());
    EXPECT_EQ((Bytes{0, 13, 0, 0} + Be32(2500)), Bytes(fragments[0].begin(), fragments[0].begin() + 8));
    // The total length takes 4 of the first fragment's 1000 payload bytes, leaving 996 for data.
    // The second carries 1000 and the last 2500 - 996 - 1000 = 504.
    EXPECT_EQ(8u + 996u, fragments[0].size());
    EXPECT_EQ((Bytes{0, 13, 0, 1}), Bytes(fragments[1].begin(), fragments[1].begin() + 4));
    EXPECT_EQ(4u + 1000u, fragments[1].size());
    EXPECT_EQ((Bytes{0, 13, 0, 2}), Bytes(fragments[2].begin(), fragments[2].begin() + 4));
    EXPECT_EQ(4u + 504u, fragments[2].size());
    ASSERT_EQ(1u, pair.link.handlerB.packets.size());
    EXPECT_EQ(ToBytes(message), pair.link.handlerB.packets[0]);
    // Zero pending bytes means that the acknowledgements came back too and released the entries in
    // the ring.
    EXPECT_EQ(0, pair.a->TotalPendingBytes());
}

TEST(UdpReliableChannelTest, SmallPacketsTravelInOneGroup)
{
    Pair pair;
    std::string first(100, 'f');
    std::string second(100, 's');
    ASSERT_TRUE(pair.a->Send(4, first.data(), 100));
    ASSERT_TRUE(pair.a->Send(4, second.data(), 100));
    // The group header is 2 bytes, and each member adds one size byte and its 100 bytes.
    EXPECT_EQ(2 + 101 + 101, pair.a->TotalPendingBytes()); // both wait in the group being built
    pair.link.RunFor(100);
    std::vector<Bytes> reliable = SentOfType(pair.link.a, cUdpPacketReliable1);
    ASSERT_EQ(1u, reliable.size());
    // Reading the bytes: reliable header with id 0, group header 0, 25, then each member behind
    // its size. Literal numbers pin the wire format, so a changed type constant would fail here.
    EXPECT_EQ((Bytes{0, 9, 0, 0, 0, 25, 100} + ToBytes(first) + Bytes{100} + ToBytes(second)), reliable[0]);
    EXPECT_EQ((std::vector<Bytes>{ToBytes(first), ToBytes(second)}), pair.link.handlerB.packets);

    // One alone travels without the group header.
    ASSERT_TRUE(pair.a->Send(4, first.data(), 100));
    pair.link.RunFor(100);
    reliable = SentOfType(pair.link.a, cUdpPacketReliable1);
    // The list still holds the group from above, so the lone packet is the second entry, and it
    // takes id 1.
    ASSERT_EQ(2u, reliable.size());
    EXPECT_EQ((Bytes{0, 9, 0, 1} + ToBytes(first)), reliable[1]);
}

TEST(UdpReliableChannelTest, PacketsQueuedTogetherShareAGroupCutIntoFullPieces)
{
    UdpParams params;
    params.maxRawPacketSize = 104; // a payload of 100 bytes
    Pair pair(params);
    // 30 + 150 + 60 bytes with their size bytes (1, 1, 1) behind the group header: 245 bytes.
    const Bytes messages[] = {Bytes(30, 'a'), Bytes(150, 'b'), Bytes(60, 'c')};
    for (const Bytes& message : messages)
    {
        ASSERT_TRUE(pair.a->Send(4, message.data(), static_cast<int>(message.size())));
    }
    pair.link.RunFor(100);
    std::vector<Bytes> fragments = SentOfType(pair.link.a, cUdpPacketFragment1);
    // The group as a whole is what gets cut, so 245 bytes make pieces of 96, 100 and 49 and a
    // message may straddle two fragments. The 150-byte message is larger than a payload and is
    // still grouped.
    ASSERT_EQ(3u, fragments.size());
    EXPECT_EQ((Bytes{0, 13, 0, 0} + Be32(245) + Bytes{0, cUdpPacketGroup, 30}),
              Bytes(fragments[0].begin(), fragments[0].begin() + 11));
    EXPECT_EQ(104u, fragments[0].size());
    EXPECT_EQ(104u, fragments[1].size());
    EXPECT_EQ(4u + 245u - 96u - 100u, fragments[2].size());
    EXPECT_TRUE(SentOfType(pair.link.a, cUdpPacketReliable1).empty());
    EXPECT_EQ((std::vector<Bytes>(std::begin(messages), std::end(messages))), pair.link.handlerB.packets);

    // A group holds at most 64 payloads: a packet that does not fit travels alone, after the group.
    pair.link.handlerB.packets.clear();
    pair.link.a.sent.clear();
    const Bytes small(10, 's');
    // 6400 bytes are exactly 64 payloads, so together with the group header, the size bytes and
    // the small packet the limit would be exceeded.
    const Bytes large(64 * 100, 'L');
    ASSERT_TRUE(pair.a->Send(4, small.data(), 10));
    ASSERT_TRUE(pair.a->Send(4, large.data(), static_cast<int>(large.size())));
    pair.link.RunFor(200);
    EXPECT_EQ((std::vector<Bytes>{small, large}), pair.link.handlerB.packets);
    std::vector<Bytes> reliable = SentOfType(pair.link.a, cUdpPacketReliable1);
    ASSERT_EQ(1u, reliable.size()); // the small one, alone and without a group header
    // The three fragments above used ids 0 to 2. The group is closed with one member, which
    // therefore goes without its header as id 3, and the large packet starts at id 4.
    EXPECT_EQ((Bytes{0, 9, 0, 3} + small), reliable[0]);
    fragments = SentOfType(pair.link.a, cUdpPacketFragment1);
    ASSERT_FALSE(fragments.empty());
    EXPECT_EQ((Bytes{0, 13, 0, 4} + Be32(6400) + Bytes{'L'}),
              Bytes(fragments[0].begin(), fragments[0].begin() + 9));
}

TEST(UdpReliableChannelTest, AcknowledgeAllOfAnOldIdChangesNothing)
{
    Pair pair;
    ASSERT_TRUE(pair.a->Send(4, "one", 3));
    pair.link.RunFor(200);
    UdpConnection::ChannelStatus before = pair.Status(pair.a);
    ASSERT_EQ(1, before.oldestUnacknowledgedId);
    // The 16-bit id is read relative to the current position: near id 1, 0xFFFF means -1 and not
    // 65535. Taken as 65535 it would acknowledge entries that were never sent. It must not count
    // as a ping sample either.
    pair.a->ProcessRawPacket(Bytes{0, cUdpPacketAckAll1, 0xFF, 0xFF}.data(), 4); // id -1, a late copy
    UdpConnection::ChannelStatus after = pair.Status(pair.a);
    EXPECT_EQ(before.ackAveragePing, after.ackAveragePing);
    EXPECT_EQ(1, after.oldestUnacknowledgedId);
    EXPECT_EQ(1, after.nextOutgoingReliableId);
}

TEST(UdpReliableChannelTest, IdsFarAheadAreOldDuplicates)
{
    Pair pair;
    pair.ToB(Reliable(30001, ToBytes("x")));
    EXPECT_EQ(1, pair.Status(pair.b).duplicates);
    EXPECT_TRUE(pair.link.handlerB.packets.empty());
    pair.link.RunFor(100);
    // Nothing has arrived in order yet, so the last id received in order is -1, whose low 16 bits
    // are 0xFFFF. A duplicate is answered with that position so that the sender can catch up.
    EXPECT_EQ(std::vector<Bytes>{(Bytes{0, cUdpPacketAckAll1, 0xFF, 0xFF})},
              SentOfType(pair.link.b, cUdpPacketAckAll1));
}

TEST(UdpReliableChannelTest, EarlyArrivalIsAcknowledgedAloneAndTheGapFillerCoversBoth)
{
    Pair pair;
    pair.ToB(Reliable(1, ToBytes("second")));
    EXPECT_TRUE(pair.link.handlerB.packets.empty());
    pair.ToB(Reliable(0, ToBytes("first")));
    EXPECT_EQ((std::vector<Bytes>{ToBytes("first"), ToBytes("second")}), pair.link.handlerB.packets);
    EXPECT_EQ(1, pair.Status(pair.b).earlyArrivals);
    pair.link.RunFor(100);
    ASSERT_EQ(1u, pair.link.b.sent.size());
    // A multi datagram (0, 3) with two members, each behind its size byte 4. Id 1 is first
    // acknowledged by itself because 0 was missing; once 0 arrives, the held 1 follows it and an
    // acknowledge-all of 1 covers both.
    EXPECT_EQ((Bytes{0, 3, 4, 0, cUdpPacketAck1, 0, 1, 4, 0, cUdpPacketAckAll1, 0, 1}),
              pair.link.b.sent[0].bytes);
}

TEST(UdpReliableChannelTest, EarlyWholePacketWaitsForAReassemblyInProgress)
{
    UdpParams params;
    // With early delivery on, the whole packet would normally be handed over at once; the
    // reassembly begun by id 0 is what holds it back.
    params.reliable[0].deliverEarlyPackets = true;
    Pair pair(params);
    // Ids 0 and 1 carry a fragmented packet whose second fragment is late; id 2 is whole.
    pair.ToB(Reliable(0, Be32(6) + ToBytes("abc"), true));
    pair.ToB(Reliable(2, ToBytes("whole")));
    EXPECT_TRUE(pair.link.handlerB.packets.empty());
    pair.ToB(Reliable(1, ToBytes("def"), true));
    EXPECT_EQ((std::vector<Bytes>{ToBytes("abcdef"), ToBytes("whole")}), pair.link.handlerB.packets);
    EXPECT_TRUE(pair.link.handlerB.corruptReasons.empty());
    EXPECT_TRUE(Connected(pair.b));
    // Without a reassembly in progress a whole packet from ahead is handed over at once.
    pair.ToB(Reliable(4, ToBytes("ahead")));
    EXPECT_EQ(ToBytes("ahead"), pair.link.handlerB.packets.back());
    pair.ToB(Reliable(3, ToBytes("gap")));
    EXPECT_EQ(ToBytes("gap"), pair.link.handlerB.packets.back());
    // Id 4 was delivered ahead of 3 and must not be handed over a second time when the gap closes:
    // two packets before, then "ahead" and "gap", make four.
    EXPECT_EQ(4u, pair.link.handlerB.packets.size());
}

TEST(UdpReliableChannelTest, AcknowledgeAllsCollapseAndLeaveAfterFourDatagramsOnceAHoleWasSeen)
{
    Pair pair;
    // In order: however many datagrams came, one acknowledge-all answers them at the time slice.
    for (uint16_t id = 0; id < 6; ++id)
    {
        pair.ToB(Reliable(id, ToBytes("p")));
    }
    EXPECT_TRUE(pair.link.b.sent.empty()) << "the answers wait for the time slice";
    pair.link.RunFor(100);
    ASSERT_EQ(1u, pair.link.b.sent.size());
    EXPECT_EQ((Bytes{0, cUdpPacketAckAll1, 0, 5}), pair.link.b.sent[0].bytes);

    // A datagram ahead of order: for a while the answer to every fourth datagram leaves at once.
    pair.link.b.sent.clear();
    pair.ToB(Reliable(7, ToBytes("p")));
    // Ids 6, 8 and 9 follow the early 7, which makes four datagrams, and the answer leaves without
    // the clock moving. The acknowledge-alls of 7, 8 and 9 have collapsed into the last one, while
    // the single acknowledge of 7 stays.
    for (uint16_t id = 6; id < 10; ++id)
    {
        if (id != 7)
        {
            pair.ToB(Reliable(id, ToBytes("p")));
        }
    }
    ASSERT_EQ(1u, pair.link.b.sent.size());
    EXPECT_EQ((Bytes{0, 3, 4, 0, cUdpPacketAck1, 0, 7, 4, 0, cUdpPacketAckAll1, 0, 9}),
              pair.link.b.sent[0].bytes);
    // Three more datagrams stay below the count of four, so their answer waits for the time slice.
    for (uint16_t id = 10; id < 13; ++id)
    {
        pair.ToB(Reliable(id, ToBytes("p")));
    }
    EXPECT_EQ(1u, pair.link.b.sent.size());
    pair.link.RunFor(100);
    ASSERT_EQ(2u, pair.link.b.sent.size());
    EXPECT_EQ((Bytes{0, cUdpPacketAckAll1, 0, 12}), pair.link.b.sent[1].bytes);

    // A second later the path counts as clean again.
    pair.link.RunFor(1000);
    pair.link.b.sent.clear();
    // Six datagrams would have passed the count of four if the hole were still remembered.
    for (uint16_t id = 13; id < 19; ++id)
    {
        pair.ToB(Reliable(id, ToBytes("p")));
    }
    EXPECT_TRUE(pair.link.b.sent.empty());
}

TEST(UdpReliableChannelTest, ReliableDataAndAcknowledgementsDoNotWaitForTheFlushDelay)
{
    UdpParams params;
    params.multiBufferFlushDelay = 50;
    Pair pair(params);
    int64_t start = pair.link.now;
    ASSERT_TRUE(pair.a->Send(4, "small", 5));
    ASSERT_TRUE(pair.a->Send(0, "unreliable", 10));
    ASSERT_TRUE(pair.link.RunUntil([&] { return !pair.link.handlerB.packets.empty(); }, 100));
    EXPECT_LE(pair.link.now - start, 3) << "the reliable packet left in the first slice";
    // The wait above ends with whichever packet comes first, and the unreliable one may be among
    // them, so the reliable one is looked up explicitly.
    EXPECT_NE(
        std::find(pair.link.handlerB.packets.begin(), pair.link.handlerB.packets.end(), ToBytes("small")),
        pair.link.handlerB.packets.end());
    ASSERT_TRUE(pair.link.RunUntil([&] { return pair.Status(pair.a).oldestUnacknowledgedId == 1; }, 100));
    EXPECT_LE(pair.link.now - start, 5) << "the acknowledgement came back at once";

    // An unreliable packet alone still waits for the delay.
    pair.link.RunFor(100);
    // The run before this has let earlier traffic drain, so the next packet counted is the lone
    // unreliable one.
    size_t before = pair.link.handlerB.packets.size();
    start = pair.link.now;
    ASSERT_TRUE(pair.a->Send(0, "alone", 5));
    ASSERT_TRUE(pair.link.RunUntil([&] { return pair.link.handlerB.packets.size() == before + 1; }, 100));
    EXPECT_GE(pair.link.now - start, 50);
}

TEST(UdpReliableChannelTest, ArrivalsBeyondTheEarlyWindowAreNotKept)
{
    UdpParams params;
    params.reliable[0].earlyArrivalSlots = 10;
    Pair pair(params);
    // With 10 slots and id 0 expected, ids 0 to 9 can be taken. Id 10 is dropped without an
    // acknowledgement, since acknowledging it would make the sender release data the receiver does
    // not have.
    pair.ToB(Reliable(10, ToBytes("far")));
    pair.link.RunFor(100);
    EXPECT_TRUE(pair.link.b.sent.empty());
    EXPECT_EQ(0, pair.Status(pair.b).earlyArrivals);
    pair.ToB(Reliable(9, ToBytes("near")));
    EXPECT_EQ(1, pair.Status(pair.b).earlyArrivals);
}

namespace
{

// A pair whose reliable channel starts with a window of four payloads, groups nothing and sends full
// payloads, so that every message is one numbered entry.
struct WindowPair : Pair
{
    // An initial window of 0 comes out as the four payloads that the tests below expect. Without
    // grouping each message takes one id, so ids can be worked out from message counts.
    static UdpParams Params()
    {
        UdpParams params;
        params.multiBufferFlushDelay = 0;
        params.reliable[0].initialCongestionWindow = 0;
        params.reliable[0].groupSmallPackets = false;
        return params;
    }
    // The base is constructed first, so a is already set here, and payload is declared before
    // message, which needs it. The 4 bytes taken off are the reliable header.
    explicit WindowPair(const UdpParams& params = Params())
        : Pair(params), payload(a->GetMaxRawPacketSize() - 4), message(static_cast<size_t>(payload), 'm')
    {
    }
    // A failed assertion leaves only this helper; the test itself goes on.
    void SendMessages(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            ASSERT_TRUE(a->Send(4, message.data(), payload));
        }
    }
    // Reached when ids 0 to id - 1 are acknowledged. It tests for equality, so id must be a value
    // the channel is seen to stop at; if the oldest id jumps past it between two checks, the run
    // goes on to the limit.
    bool AckedUpTo(int64_t id, int limit = 1000)
    {
        return link.RunUntil([&] { return Status(a).oldestUnacknowledgedId == id; }, limit);
    }
    // Drops the first sends of these ids on the way to side 1.
    void DropOnce(std::vector<uint16_t> ids)
    {
        // The filter keeps a pointer to this object and its own copy of the ids. The size is
        // checked before the type and id bytes are read.
        link.drop = [this, ids](int toSide, const Bytes& datagram)
        {
            if (toSide != 1 || datagram.size() < 4 || datagram[1] != cUdpPacketReliable1)
            {
                return false;
            }
            uint16_t id = static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
            // An id already in dropped passes, which lets the resend through. The set is not
            // cleared, so a second call cannot lose the same id again.
            if (std::find(ids.begin(), ids.end(), id) == ids.end() || dropped.count(id) > 0)
            {
                return false;
            }
            dropped.insert(id);
            return true;
        };
    }

    int payload;
    std::string message;
    std::set<uint16_t> dropped;
};

} // namespace

TEST(UdpReliableChannelTest, FullWindowGrowsByOnePayloadPerAcknowledgedEntry)
{
    WindowPair pair;
    int p = pair.payload;
    pair.SendMessages(40);
    ASSERT_EQ(4 * p, pair.Status(pair.a).congestionWindowSize);
    pair.link.Step();
    EXPECT_EQ(4u, SentOfType(pair.link.a, cUdpPacketReliable1).size()) << "one window";
    // Each of the four acknowledged entries adds a payload: 4 + 4 = 8. Ids 4 to 11 then fill the
    // new window and add eight more, 16 once the oldest id is 12.
    ASSERT_TRUE(pair.AckedUpTo(4));
    EXPECT_EQ(8 * p, pair.Status(pair.a).congestionWindowSize);
    ASSERT_TRUE(pair.AckedUpTo(12));
    EXPECT_EQ(16 * p, pair.Status(pair.a).congestionWindowSize);
    // Once nothing is left to send the window returns to its start.
    ASSERT_TRUE(pair.AckedUpTo(40));
    // The window falls back in a later time slice, so the link has to run on a little.
    pair.link.RunFor(10);
    EXPECT_EQ(4 * p, pair.Status(pair.a).congestionWindowSize);
}

TEST(UdpReliableChannelTest, WindowGrowsNoFurtherThanTheSmallerSocketBuffer)
{
    struct Case
    {
        int incoming;
        int outgoing;
        int cap;      // bytes; 0: none below 80 messages
        int inFlight; // most entries in flight
    };
    const Case cases[] = {
        {10 * 508, 65536, 10 * 508, 10},
        {65536, 7000, 7000, 14}, // the fourteenth starts below the cap
        {1000, 1000, 4 * 508, 4}, // never below the initial window
        {0, 7000, 7000, 14},      // the system's receive buffer: the send buffer bounds it
        {0, 0, 0, 0},             // the system's buffers
    };
    for (const Case& c : cases)
    {
        UdpParams params = WindowPair::Params();
        params.incomingBufferSize = c.incoming;
        params.outgoingBufferSize = c.outgoing;
        WindowPair pair(params);
        // The table's caps and counts are worked out for this payload size.
        ASSERT_EQ(508, pair.payload);
        // Enough messages to reach each limit: unbounded, the window goes 4, 8, 16, 32, and the
        // first three use 28 messages, which leaves more than 20 for the last.
        pair.SendMessages(80);
        int largest = 0;
        int mostInFlight = 0;
        ASSERT_TRUE(pair.link.RunUntil(
            [&]
            {
                UdpConnection::ChannelStatus status = pair.Status(pair.a);
                // Sampled throughout the run, because the window returns to its start when nothing
                // is left to send.
                largest = std::max(largest, status.congestionWindowSize);
                mostInFlight = std::max(
                    mostInFlight, static_cast<int>(status.nextOutgoingReliableId - status.oldestUnacknowledgedId));
                return status.oldestUnacknowledgedId == 80;
            },
            1000));
        if (c.cap > 0)
        {
            EXPECT_EQ(c.cap, largest) << c.incoming << " " << c.outgoing;
            EXPECT_EQ(c.inFlight, mostInFlight) << c.incoming << " " << c.outgoing;
        }
        else
        {
            EXPECT_GT(mostInFlight, 20);
        }
    }
}

TEST(UdpReliableChannelTest, HoleResendsCutAGrownWindowByAQuarterButNotBelowTheInitialOne)
{
    struct Case
    {
        std::vector<uint16_t> lost;
        int messages;
        int threshold; // in payloads, after the resends
        int window;    // in quarter payloads
    };
    // In the first case 4 and 7 to 11 are acknowledged, six entries, so 8 + 6 = 14 payloads, cut
    // once for both holes to 10.5. In the second, three quarters of 4 would be 3, below the
    // initial window.
    const Case cases[] = {
        // 0-3 acknowledged: 8 payloads; 4-11 sent, 5 and 6 lost: 14 payloads when the holes show.
        {{5, 6}, 16, 14, 14 * 3},
        // Three sent into a window of four, which never filled: the cut stops at the initial window.
        {{0, 1}, 3, 4, 16},
    };
    for (const Case& c : cases)
    {
        WindowPair pair;
        int p = pair.payload;
        pair.DropOnce(c.lost);
        pair.SendMessages(c.messages);
        // Stops as soon as both holes were resent, before further acknowledgements can grow the
        // window again.
        ASSERT_TRUE(pair.link.RunUntil([&] { return pair.Status(pair.a).holeResends == 2; }, 1000));
        UdpConnection::ChannelStatus status = pair.Status(pair.a);
        EXPECT_EQ(c.threshold * p, status.slowStartThreshold) << c.messages;
        EXPECT_EQ(c.window * p / 4, status.congestionWindowSize) << c.messages;
        ASSERT_TRUE(pair.AckedUpTo(c.messages));
        EXPECT_EQ(0, pair.Status(pair.a).timeoutResends);
        EXPECT_TRUE(std::vector<Bytes>(static_cast<size_t>(c.messages), ToBytes(pair.message)) ==
                    pair.link.handlerB.packets);
    }
}

TEST(UdpReliableChannelTest, TimeOutResendResetsAGrownWindowAndHalvesTheThreshold)
{
    WindowPair pair;
    int p = pair.payload;
    // 0-3 are acknowledged and grow the window to 8 payloads; 4-11 then leave and are lost.
    pair.DropOnce({4, 5, 6, 7, 8, 9, 10, 11});
    pair.SendMessages(12);
    ASSERT_TRUE(pair.AckedUpTo(4));
    UdpConnection::ChannelStatus grown = pair.Status(pair.a);
    ASSERT_EQ(8 * p, grown.congestionWindowSize);
    int64_t sent = pair.link.now;
    int ping = grown.ackAveragePing; // one sample of the 800 ms start
    ASSERT_TRUE(pair.link.RunUntil([&] { return pair.Status(pair.a).timeoutResends > 0; }, 3000));
    // The delay is 125 percent of the average ping plus 300 ms; a ping of 700 would give 875 + 300
    // = 1175 ms.
    int resendDelay = 125 * ping / 100 + 300;
    EXPECT_GE(pair.link.now - sent, resendDelay);
    EXPECT_LE(pair.link.now - sent, resendDelay + 10);
    UdpConnection::ChannelStatus reset = pair.Status(pair.a);
    EXPECT_EQ(4 * p, reset.congestionWindowSize);
    // Half of the 8 payloads the window had grown to. A second reduction in the same pass would
    // show up here as a lower threshold.
    EXPECT_EQ(4 * p, reset.slowStartThreshold);
    // All eight went again in that pass, with one reduction only.
    EXPECT_EQ(8, reset.timeoutResends);
    // A time-out raises the ping estimate by 100 ms, which makes the next resend delay longer.
    EXPECT_EQ(ping + 100, reset.ackAveragePing);
    ASSERT_TRUE(pair.AckedUpTo(12, 100));
    EXPECT_EQ(4 * p, pair.Status(pair.a).slowStartThreshold);
}

TEST(UdpReliableChannelTest, QuietPathIsProbedWithTheOldestEntryLongBeforeTheResendDelay)
{
    struct Case
    {
        std::vector<uint16_t> lost; // of the burst 120-123
        int holeResends;
    };
    // In the second case 120 is acknowledged and the probe resends 121. Its acknowledgement
    // answers a send later than those of 122 and 123, so these two count as holes.
    const Case cases[] = {
        // The last message of a burst is lost: nothing after it can show the hole.
        {{123}, 0},
        // The last three: the acknowledgement of the probe shows that the two sent before it are gone.
        {{121, 122, 123}, 2},
    };
    for (const Case& c : cases)
    {
        WindowPair pair;
        // Enough round trips of 2 ms for the estimate to come down from its start.
        for (int round = 0; round < 30; ++round)
        {
            pair.SendMessages(4);
            ASSERT_TRUE(pair.AckedUpTo(4 * (round + 1)));
        }
        UdpConnection::ChannelStatus before = pair.Status(pair.a);
        ASSERT_LE(before.ackAveragePing, 5);
        pair.DropOnce(c.lost);
        pair.SendMessages(4);
        int64_t start = pair.link.now;
        ASSERT_TRUE(pair.AckedUpTo(124, 300));
        EXPECT_LE(pair.link.now - start, 30) << "the resend delay would be above 300 ms";
        UdpConnection::ChannelStatus after = pair.Status(pair.a);
        // The probe is counted as a time-out resend although the full resend delay has not passed.
        EXPECT_EQ(1, after.timeoutResends) << c.lost.size();
        EXPECT_EQ(c.holeResends, after.holeResends) << c.lost.size();
        EXPECT_EQ(static_cast<size_t>(124), pair.link.handlerB.packets.size());
        // Hole resends may cut the window, so it is compared only where the probe was the sole
        // resend.
        if (c.holeResends == 0)
        {
            EXPECT_GE(after.congestionWindowSize, before.congestionWindowSize) << "a probe reduces nothing";
        }
    }
}

TEST(UdpReliableChannelTest, UnacknowledgedTimeOutEndsTheConnection)
{
    UdpParams params;
    params.unacknowledgedTimeout = 5000;
    Pair pair(params);
    // Set after the pair has connected, since it stops nearly everything towards b. The terminate
    // packet is let through so that b can learn the reason, which the last check needs.
    pair.link.drop = [](int toSide, const Bytes& datagram)
    { return toSide == 1 && datagram[1] != cUdpPacketTerminate; };
    ASSERT_TRUE(pair.a->Send(4, "lost", 4));
    ASSERT_TRUE(pair.link.RunUntil([&] { return !Connected(pair.a); }, 20000));
    EXPECT_EQ(cDisconnectReasonUnacknowledgedTimeout, pair.a->GetDisconnectReason());
    EXPECT_GT(pair.a->GetConnectionAge(), 5000);
    pair.link.RunFor(10);
    EXPECT_EQ(cDisconnectReasonUnacknowledgedTimeout, pair.b->GetOtherSideDisconnectReason());
}

TEST(UdpReliableChannelTest, HostileFragmentsAreCorrupt)
{
    struct Case
    {
        std::vector<Bytes> datagrams;
        int reason; // 0: none
    };
    // The limit is 1000, so 1001 is too large and 1000 just fits. 0x80000010 does not fit a signed
    // 32-bit length, and two bytes are too short to hold the total. In the last case a whole
    // packet comes next in order while 97 bytes are outstanding; ahead of order it would have been
    // held instead.
    const Case cases[] = {
        {{Reliable(0, Be32(1001) + ToBytes("abc"), true)}, cCorruptReasonFragmentTooLarge},
        {{Reliable(0, Be32(1000) + ToBytes("abc"), true)}, 0},
        {{Reliable(0, Be32(0) + ToBytes("abc"), true)}, cCorruptReasonFragmentBadLength},
        {{Reliable(0, Be32(0x80000010) + ToBytes("abc"), true)}, cCorruptReasonFragmentBadLength},
        {{Reliable(0, Bytes{1, 2}, true)}, cCorruptReasonFragmentBadLength},
        {{Reliable(0, Be32(100) + ToBytes("abc"), true), Reliable(1, ToBytes("whole"))},
         cCorruptReasonReliableDuringReassembly},
    };
    for (const Case& c : cases)
    {
        UdpParams params;
        params.maxReassembledSize = 1000;
        Pair pair(params);
        for (const Bytes& datagram : c.datagrams)
        {
            pair.ToB(datagram);
        }
        if (c.reason == 0)
        {
            EXPECT_TRUE(pair.link.handlerB.corruptReasons.empty());
            // The accepted fragment opens a reassembly of the announced size with its three bytes
            // in it.
            EXPECT_EQ(1000, pair.Status(pair.b).incomingLargeTotal);
            EXPECT_EQ(3, pair.Status(pair.b).incomingLargeSoFar);
        }
        else
        {
            EXPECT_EQ(std::vector<int>{c.reason}, pair.link.handlerB.corruptReasons);
            EXPECT_EQ(cDisconnectReasonCorruptPacket, pair.b->GetDisconnectReason());
        }
    }
}

TEST(UdpReliableChannelTest, DeeplyNestedReassembledPacketDoesNotExhaustTheStack)
{
    Pair pair;
    // Groups inside groups, 100000 deep, around one application byte.
    std::vector<Bytes> headers;
    uint32_t length = 1;
    // Built from the inside out, because each header holds the size of everything within it: 1
    // byte gives a 3-byte header and a length of 4, then 4 gives 7, and so on.
    for (int i = 0; i < 100000; ++i)
    {
        uint8_t size[7];
        int used = PutVariableValue(size, sizeof(size), length);
        Bytes header = Bytes{0, cUdpPacketGroup} + Bytes(size, size + used);
        length += static_cast<uint32_t>(header.size());
        headers.push_back(header);
    }
    Bytes message;
    message.reserve(length);
    // The last header made is the outermost, so they are written in reverse.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    {
        message.insert(message.end(), it->begin(), it->end());
    }
    message.push_back('x');
    ASSERT_EQ(length, message.size());
    uint16_t id = 0;
    // A header is at most 2 + 7 bytes, so the message stays within 900001 bytes and 2251 pieces,
    // and the 16-bit id does not wrap.
    for (size_t offset = 0; offset < message.size(); offset += 400, ++id)
    {
        Bytes piece(message.begin() + static_cast<long>(offset),
                    message.begin() + static_cast<long>(std::min(message.size(), offset + 400)));
        pair.ToB(Reliable(id, offset == 0 ? Be32(length) + piece : piece, true));
    }
    EXPECT_TRUE(Connected(pair.b));
    // The reassembly completed, as the total of 0 below shows, yet the innermost byte is not
    // delivered and the connection stays up: nesting this deep is dropped, not followed.
    EXPECT_TRUE(pair.link.handlerB.packets.empty());
    EXPECT_EQ(0, pair.Status(pair.b).incomingLargeTotal);
}

// Random traffic both ways over a path that loses, doubles, delays and reorders datagrams: everything
// arrives once, whole and in order.
TEST(UdpReliableChannelTest, DeliversInOrderOverALossyPath)
{
    // The seed drives both the link and the traffic, so a failing run can be repeated from the
    // seed in its message. Odd seeds use a flush delay of 50, even ones none.
    for (uint32_t seed = 1; seed <= 6; ++seed)
    {
        UdpParams params;
        params.multiBufferFlushDelay = seed % 2 == 0 ? 0 : 50;
        Pair pair(params, seed);
        pair.link.delay = 5;
        pair.link.jitter = 30;
        pair.link.lossPercent = 10;
        pair.link.duplicatePercent = 5;
        std::mt19937 random(seed);
        std::vector<Bytes> toB;
        std::vector<Bytes> toA;
        for (int i = 0; i < 150; ++i)
        {
            // Sizes from 1 to 3000 bytes mix grouped and fragmented packets; message 75 is much
            // larger and goes from a to b, since 75 % 3 is 0.
            int size = i == 75 ? 200000 : 1 + static_cast<int>(random() % 3000);
            Bytes message(static_cast<size_t>(size));
            for (uint8_t& byte : message)
            {
                byte = static_cast<uint8_t>(random());
            }
            if (i % 3 == 2)
            {
                // Every third message goes back on channel 5, the second reliable channel, so data
                // and acknowledgements cross in both directions.
                ASSERT_TRUE(pair.b->Send(5, message.data(), size));
                toA.push_back(message);
            }
            else
            {
                ASSERT_TRUE(pair.a->Send(4, message.data(), size));
                toB.push_back(message);
            }
            if (i % 10 == 0)
            {
                pair.link.RunFor(static_cast<int>(random() % 50));
            }
        }
        bool done = pair.link.RunUntil(
            [&]
            {
                // At least as many, not exactly: a packet delivered twice still ends the wait and
                // is then caught by the comparison of the lists.
                return pair.link.handlerB.packets.size() >= toB.size() &&
                       pair.link.handlerA.packets.size() >= toA.size();
            },
            300000);
        ASSERT_TRUE(done) << "seed " << seed << " B got " << pair.link.handlerB.packets.size() << " A got "
                          << pair.link.handlerA.packets.size();
        EXPECT_TRUE(toB == pair.link.handlerB.packets) << "seed " << seed;
        EXPECT_TRUE(toA == pair.link.handlerA.packets) << "seed " << seed;
        EXPECT_TRUE(Connected(pair.a) && Connected(pair.b));
        // The last acknowledgements may be lost as well, so the senders get time to resend and be
        // answered before their rings must be empty.
        pair.link.RunFor(3000);
        EXPECT_EQ(0, pair.a->TotalPendingBytes());
        EXPECT_EQ(0, pair.b->TotalPendingBytes());
    }
}
