// Datagrams into live reliable-UDP connections, through the connection's whole receive path (CRC,
// decryption, internal packets, multi and group packets, reliable channels, fragments, ordering); and
// messages sent over a lossy, duplicating, reordering link arriving exactly once, in order and intact.

#include "fuzz/FuzzSupport.h"
#include "netlog/udp/UdpTestHarness.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <map>
#include <vector>

using namespace UdpLibrary;
using namespace UdpTest;

namespace
{

// Connects two endpoints over a simulated link, with parameters drawn from the fuzz input, and
// then runs one of two tests on the pair. An even first byte leads to Hostile, which mixes raw
// datagrams, sends and time steps and asserts nothing about the outcome. An odd one leads to
// Delivery, which records what it sends and compares that with what the handlers of both sides
// collected. All draws come from one FuzzedDataProvider, so adding or reordering a draw changes
// what existing corpus inputs do.
UdpParams Params(FuzzedDataProvider& input, bool server, bool hostile)
{
    UdpParams params;
    const int rawSizes[] = {64, 128, 512, 1460, 8192};
    params.maxRawPacketSize = rawSizes[input.ConsumeIntegralInRange<int>(0, 4)];
    // Entry n of reliable belongs to send channel n + 4, so each of these four settings varies on
    // a channel of its own, 4 to 7.
    params.reliable[0].groupSmallPackets = input.ConsumeBool();
    params.reliable[1].deliverEarlyPackets = input.ConsumeBool();
    // Delivery has to finish within a time limit, so its window and its slots start at 16; Hostile
    // waits for no delivery and goes down to 1.
    params.reliable[2].maxOutstandingPackets = input.ConsumeIntegralInRange<int>(hostile ? 1 : 16, 400);
    params.reliable[3].earlyArrivalSlots = input.ConsumeIntegralInRange<int>(hostile ? 1 : 16, 400);
    // A smaller limit on reassembly only where no message of ours has to pass it.
    if (hostile)
        params.maxReassembledSize = input.ConsumeIntegralInRange<int>(1, 1 << 16);
    params.clockSyncDelay = input.ConsumeBool() ? 100 : 0;
    params.keepAliveDelay = input.ConsumeBool() ? 50 : 0;
    if (server)
    {
        // The accepting side announces CRC and encryption in its confirm.
        const int methods[] = {cEncryptMethodNone, cEncryptMethodXorBuffer, cEncryptMethodXor};
        params.crcBytes = input.ConsumeIntegralInRange<int>(0, 4);
        params.encryptMethod1 = methods[input.ConsumeIntegralInRange<int>(0, 2)];
        params.encryptMethod2 = methods[input.ConsumeIntegralInRange<int>(0, 2)];
    }
    return params;
}

void Hostile(FuzzedDataProvider& input, TestLink& link)
{
    UdpConnection* a = link.connectionA;
    UdpConnection* b = link.AcceptedB();
    // An exhausted provider returns the lowest value of a range, so without the check on remaining
    // bytes the steps left over would all be case 0 with an empty datagram.
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step)
    {
        switch (input.ConsumeIntegralInRange<int>(0, 5))
        {
        case 0:
        case 1:
        {
            // A datagram of the peer's address into the accepting side (mostly) or the connecting side.
            std::vector<uint8_t> datagram = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<int>(0, 9000));
            UdpConnection* to = input.ConsumeIntegralInRange<int>(0, 3) == 0 ? a : b;
            if (to->GetStatus() != UdpConnection::cStatusDisconnected)
                to->ProcessRawPacket(datagram.data(), static_cast<int>(datagram.size()));
            break;
        }
        case 2:
        {
            // A connect request from a stranger.
            std::vector<uint8_t> datagram = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<int>(0, 64));
            if (datagram.size() >= 2)
            {
                datagram[0] = 0;
                datagram[1] = cUdpPacketConnect;
            }
            link.b.Receive(datagram.data(), static_cast<int>(datagram.size()), 0x0300000A, 3000);
            break;
        }
        case 3:
        {
            std::vector<uint8_t> message = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<int>(0, 5000));
            UdpConnection* from = input.ConsumeBool() ? a : b;
            // Sending on a connection that has already ended is exercised too, so neither the
            // status nor the result is checked.
            from->Send(input.ConsumeIntegralInRange<int>(0, 7), message.data(), static_cast<int>(message.size()));
            break;
        }
        case 4:
            link.RunFor(input.ConsumeIntegralInRange<int>(1, 400));
            break;
        default:
        {
            // A fresh connecting side that receives the datagram while it negotiates.
            std::vector<uint8_t> datagram = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<int>(0, 64));
            // The connection lives for this one step: Release gives up the reference from
            // CreateOutgoing, so pending must not be used after it.
            UdpConnection* pending = UdpConnection::CreateOutgoing(&link.a, 0x0400000A, 4000, 0);
            pending->ProcessRawPacket(datagram.data(), static_cast<int>(datagram.size()));
            pending->Disconnect(cDisconnectReasonApplication);
            pending->Release();
            break;
        }
        }
    }
    link.RunFor(50);
}

void Delivery(FuzzedDataProvider& input, TestLink& link)
{
    UdpConnection* a = link.connectionA;
    UdpConnection* b = link.AcceptedB();
    link.lossPercent = input.ConsumeIntegralInRange<int>(0, 20);
    link.duplicatePercent = input.ConsumeIntegralInRange<int>(0, 20);
    link.delay = input.ConsumeIntegralInRange<int>(1, 20);
    link.jitter = input.ConsumeIntegralInRange<int>(0, 40);

    // Each message ends with its channel (4-7) and direction, so that the receiver can sort them.
    std::map<int, std::vector<Bytes>> sent[2];
    int count = input.ConsumeIntegralInRange<int>(1, 16);
    int total = 0;
    // total is tested before a message is added, so it can overshoot: eight messages of the full
    // 2001 bytes give 16008 and end the loop, though count may be 16.
    for (int i = 0; i < count && total < 16000; ++i)
    {
        int direction = input.ConsumeBool() ? 1 : 0;
        int channel = input.ConsumeIntegralInRange<int>(4, 7);
        Bytes message = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<int>(0, 2000));
        // Channel 5 in direction 1 gives 5 | 16 = 0x15, split again by received(). The extra byte
        // also means that a message of no drawn bytes is still sent as one byte.
        message.push_back(static_cast<uint8_t>(channel | (direction << 4)));
        total += static_cast<int>(message.size());
        UdpConnection* from = direction == 0 ? a : b;
        FUZZ_CHECK(from->Send(channel, message.data(), static_cast<int>(message.size())));
        sent[direction][channel].push_back(message);
        link.RunFor(input.ConsumeIntegralInRange<int>(0, 20));
    }
    // Direction 0 runs from a to b and is therefore read from b's handler. The checks inside run
    // on each poll of RunUntil, so a packet with a foreign direction stops the test at once and
    // not at the time limit.
    auto received = [&](int direction) {
        std::map<int, std::vector<Bytes>> byChannel;
        const std::vector<Bytes>& packets = direction == 0 ? link.handlerB.packets : link.handlerA.packets;
        for (const Bytes& packet : packets)
        {
            FUZZ_CHECK(!packet.empty());
            FUZZ_CHECK((packet.back() >> 4) == direction);
            byChannel[packet.back() & 0x0f].push_back(packet);
        }
        return byChannel;
    };
    // Reliable channel 1 may hand over packets that arrive ahead of order: there only the set must match.
    const bool early[2] = {link.b.GetParams().reliable[1].deliverEarlyPackets,
                           link.a.GetParams().reliable[1].deliverEarlyPackets};
    auto complete = [&](int direction) {
        auto got = received(direction);
        if (early[direction])
        {
            // Sorting drops the order but keeps duplicates, so a message delivered twice still
            // makes the lists differ.
            std::sort(got[5].begin(), got[5].end());
            auto want = sent[direction][5];
            std::sort(want.begin(), want.end());
            if (got[5] != want)
                return false;
            // The [5] lookups above create that key even where nothing was sent, and map equality
            // compares keys too, so it has to leave both sides.
            got.erase(5);
            auto rest = sent[direction];
            rest.erase(5);
            return got == rest;
        }
        return got == sent[direction];
    };
    bool done = link.RunUntil([&] { return complete(0) && complete(1); }, 60000);
    if (!done)
    {
        std::fprintf(stderr, "not delivered: status a %d b %d, reasons a %d b %d\n", a->GetStatus(), b->GetStatus(),
                     a->GetDisconnectReason(), b->GetDisconnectReason());
        for (int reason : link.handlerA.corruptReasons)
            std::fprintf(stderr, "  a found a corrupt packet, reason %d\n", reason);
        for (int reason : link.handlerB.corruptReasons)
            std::fprintf(stderr, "  b found a corrupt packet, reason %d\n", reason);
        for (int direction = 0; direction < 2; ++direction)
        {
            auto got = received(direction);
            for (int channel = 4; channel < 8; ++channel)
            {
                const auto& want = sent[direction][channel];
                const auto& have = got[channel];
                // Counts the equal messages from the front: with three sent and the second one
                // different, same is 1. Order counts here even on channel 5, so a channel that
                // complete() accepts with early delivery may be listed too.
                size_t same = 0;
                while (same < want.size() && same < have.size() && want[same] == have[same])
                    ++same;
                if (want.size() != have.size() || same != want.size())
                {
                    UdpConnection::ChannelStatus status;
                    (direction == 0 ? a : b)->GetChannelStatus(channel - 4, &status);
                    std::fprintf(stderr, "  direction %d channel %d: sent %zu, received %zu, first %zu equal\n",
                                 direction, channel, want.size(), have.size(), same);
                    for (size_t i = 0; i < want.size(); ++i)
                        std::fprintf(stderr, "    sent %zu: %zu bytes\n", i, want[i].size());
                    for (size_t i = 0; i < have.size(); ++i)
                        std::fprintf(stderr, "    received %zu: %zu bytes\n", i, have[i].size());
                }
            }
        }
        FUZZ_CHECK(done);
    }
    // Recovery by resending could hide a packet found corrupt, so full delivery alone is not
    // enough to pass.
    FUZZ_CHECK(link.handlerA.corruptReasons.empty() && link.handlerB.corruptReasons.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzedDataProvider input(data + 1, size - 1);
    const bool hostile = data[0] % 2 == 0;
    UdpParams client = Params(input, false, hostile);
    UdpParams server = Params(input, true, hostile);
    TestLink link(client, server, input.ConsumeIntegral<uint32_t>());
    link.a.scriptedRandom = {0x11223344};
    link.b.scriptedRandom = {0x55667788};
    // A parameter pair that does not connect ends the run without counting as a failure.
    if (!link.ConnectAndSettle())
        return 0;
    if (hostile)
        Hostile(input, link);
    else
        Delivery(input, link);
    return 0;
}
