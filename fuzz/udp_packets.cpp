// The reliable-UDP packet codecs: every decoder and sub-packet reader on any bytes (never reading or
// handing out bytes beyond the datagram), and every packet, multi and group packet, variable-length
// value, XOR pass and CRC written by the encoders read back the same.

#include "fuzz/FuzzSupport.h"
#include "netlog/udp/UdpPackets.h"
#include "netlog/udp/UdpUtility.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

using namespace UdpLibrary;

namespace
{

// Tests the packet codecs in two ways, both handed to Fuzz::RunMode with the input. Decoders gives
// one block of arbitrary bytes to the readers in turn, as if it were a datagram, and uses Inside
// to check that what they hand out lies within it; a range of zero bytes at the very end passes.
// RoundTrip goes the other way: it fills packets with drawn values, encodes them, decodes the
// result and compares, with Reencoded doing this for the packets of fixed size. The tests share no
// state, and each depends on the order of its draws.
bool Inside(const uint8_t* begin, int length, const uint8_t* p, int n)
{
    return n >= 0 && p >= begin && p + n <= begin + length;
}

void Decoders(FuzzedDataProvider& input)
{
    // These two are drawn first because the next draw takes all bytes that are left.
    const uint32_t code = input.ConsumeIntegral<uint32_t>();
    const int crcBytes = input.ConsumeIntegralInRange<int>(0, 5);
    const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
    // For an empty input d may be null with n at 0, and the readers have to cope with that.
    const uint8_t* d = bytes.data();
    const int n = static_cast<int>(bytes.size());

    PacketView view = ClassifyPacket(d, n);
    if (view.kind != PacketView::cEmpty)
        FUZZ_CHECK(Inside(d, n, view.data, view.length));
    (void)NeedsEscape(d, n);
    (void)IsConnectionLevelPacket(d, n);
    (void)IsPortAlivePacket(d, n);

    ConnectRequestPacket connect;
    // strlen would run on past the array if Decode left the name without its NUL, so this checks
    // the terminator as well as the length.
    if (ConnectRequestPacket::Decode(d, n, &connect))
        FUZZ_CHECK(std::strlen(connect.protocolName) <= cProtocolNameMax);
    ConfirmPacket confirm;
    // There is no pointer or length to check in this packet, so the call itself is the test; the
    // same holds for the other decoders below whose result is dropped.
    ConfirmPacket::Decode(d, n, &confirm);
    TerminatePacket terminate;
    if (TerminatePacket::Decode(d, n, &terminate))
    {
        char text[64];
        FormatDisconnectReason(cDisconnectReasonOtherSideTerminated, terminate.reason, text, sizeof(text));
        (void)DisconnectReasonText(terminate.reason);
    }
    ClockSyncPacket sync;
    ClockSyncPacket::Decode(d, n, &sync);
    ClockReflectPacket reflect;
    ClockReflectPacket::Decode(d, n, &reflect);
    RemapRequestPacket remap;
    RemapRequestPacket::Decode(d, n, &remap);
    ExpectIncomingPacket expect;
    ExpectIncomingPacket::Decode(d, n, &expect);
    AckPacket ack;
    if (AckPacket::Decode(d, n, &ack))
        FUZZ_CHECK(ack.channel >= 0 && ack.channel < cReliableChannelCount);
    ReliablePacketHeader reliable;
    if (ReliablePacketHeader::Decode(d, n, &reliable))
    {
        FUZZ_CHECK(reliable.channel >= 0 && reliable.channel < cReliableChannelCount);
        // A reliable packet with nothing after its header must be refused by Decode, unlike an
        // ordered one, which may be empty.
        FUZZ_CHECK(reliable.payloadLength > 0 && Inside(d, n, reliable.payload, reliable.payloadLength));
        uint32_t total = 0;
        // Below 0x80000000 the total still fits a signed 32-bit length.
        if (ReadFragmentTotal(reliable.payload, reliable.payloadLength, &total))
            FUZZ_CHECK(total > 0 && total < 0x80000000u);
    }
    OrderedPacket ordered;
    if (OrderedPacket::Decode(d, n, &ordered))
        FUZZ_CHECK(Inside(d, n, ordered.data, ordered.dataLength));

    const uint8_t* item = nullptr;
    int itemLength = 0;
    MultiPacketReader multi(d, n);
    // The cap of n + 1 items bounds the loop by the datagram's size, whatever the reader returns.
    for (int i = 0; i < n + 1 && multi.Next(&item, &itemLength) == MultiPacketReader::cItem; ++i)
        FUZZ_CHECK(Inside(d, n, item, itemLength));
    GroupPacketReader group(d, n);
    for (int i = 0; i < n + 1 && group.Next(&item, &itemLength) == GroupPacketReader::cItem; ++i)
        FUZZ_CHECK(Inside(d, n, item, itemLength));

    uint32_t value = 0;
    int used = GetVariableValue(d, n, &value);
    FUZZ_CHECK(used <= n);

    int stripped = CheckCrc(d, n, crcBytes, code);
    // -2 means a wrong CRC, as RoundTrip shows; results from 0 up are the length left once the CRC
    // is taken off.
    FUZZ_CHECK(stripped >= -2 && stripped <= n);
    FUZZ_CHECK(ClearByteCount(d, n) <= n);

    // One byte more than needed, here and for out, keeps both vectors non-empty when n is 0.
    std::vector<uint8_t> key(XorKeyBufferSize(n) + 1);
    BuildXorKeyBuffer(key.data(), static_cast<int>(key.size()), code);
    std::vector<uint8_t> out(n + 1);
    XorDecrypt(out.data(), d, n, code, key.data(), static_cast<int>(key.size()));
    XorDecrypt(out.data(), d, n, code, nullptr, 0);
}

template <typename Packet> Packet Reencoded(const Packet& packet, int size)
{
    std::vector<uint8_t> buffer(size);
    // One byte too little room must give 0, and exactly enough must give size. The buffer has no
    // spare bytes, so with AddressSanitizer a write beyond size is caught.
    FUZZ_CHECK(packet.Encode(buffer.data(), size - 1) == 0);
    int written = packet.Encode(buffer.data(), size);
    FUZZ_CHECK(written == size);
    // Starts from the type's defaults, so a field that Decode leaves unset shows up in the
    // caller's comparison unless the drawn value equals the default.
    Packet back;
    FUZZ_CHECK(Packet::Decode(buffer.data(), written, &back));
    return back;
}

void RoundTrip(FuzzedDataProvider& input)
{
    ConnectRequestPacket connect;
    connect.protocolVersion = input.ConsumeIntegral<uint32_t>();
    connect.connectCode = input.ConsumeIntegral<uint32_t>();
    connect.maxRawPacketSize = input.ConsumeIntegral<uint32_t>();
    std::string name = input.ConsumeRandomLengthString(40);
    // CopyText may cut the name to the array, and c_str() ends it at the first NUL, so the later
    // checks use connect.protocolName and not name.
    CopyText(connect.protocolName, name.c_str(), sizeof(connect.protocolName));
    {
        uint8_t buffer[64];
        int written = connect.Encode(buffer, sizeof(buffer));
        // The length depends on the name, which is why this packet does not go through Reencoded:
        // five characters take cHeaderSize + 5 + 1 bytes, the last for the NUL.
        FUZZ_CHECK(written == ConnectRequestPacket::cHeaderSize + static_cast<int>(std::strlen(connect.protocolName)) + 1);
        ConnectRequestPacket back;
        FUZZ_CHECK(ConnectRequestPacket::Decode(buffer, written, &back));
        FUZZ_CHECK(back.protocolVersion == connect.protocolVersion && back.connectCode == connect.connectCode &&
                   back.maxRawPacketSize == connect.maxRawPacketSize);
        // Up to version 2 the name is not compared after decoding, although it was counted in the
        // written length above.
        if (connect.protocolVersion > 2)
            FUZZ_CHECK(std::strcmp(back.protocolName, connect.protocolName) == 0);
    }

    ConfirmPacket confirm;
    confirm.connectCode = input.ConsumeIntegral<uint32_t>();
    confirm.encryptCode = input.ConsumeIntegral<uint32_t>();
    // The full byte range is used: the codec has to carry a CRC length or method unchanged even if
    // a connection would not use it.
    confirm.crcBytes = input.ConsumeIntegral<uint8_t>();
    confirm.encryptMethod1 = input.ConsumeIntegral<uint8_t>();
    confirm.encryptMethod2 = input.ConsumeIntegral<uint8_t>();
    confirm.maxRawPacketSize = input.ConsumeIntegral<uint32_t>();
    confirm.protocolVersion = input.ConsumeIntegral<uint32_t>();
    ConfirmPacket c = Reencoded(confirm, ConfirmPacket::cSize);
    FUZZ_CHECK(c.connectCode == confirm.connectCode && c.encryptCode == confirm.encryptCode &&
               c.crcBytes == confirm.crcBytes && c.encryptMethod1 == confirm.encryptMethod1 &&
               c.encryptMethod2 == confirm.encryptMethod2 && c.maxRawPacketSize == confirm.maxRawPacketSize &&
               c.protocolVersion == confirm.protocolVersion);

    TerminatePacket terminate;
    terminate.connectCode = input.ConsumeIntegral<uint32_t>();
    terminate.reason = input.ConsumeIntegral<uint16_t>();
    TerminatePacket t = Reencoded(terminate, TerminatePacket::cSize);
    FUZZ_CHECK(t.connectCode == terminate.connectCode && t.reason == terminate.reason);

    ClockSyncPacket sync;
    sync.timeStamp = input.ConsumeIntegral<uint16_t>();
    sync.masterPingTime = input.ConsumeIntegral<uint32_t>();
    sync.averagePingTime = input.ConsumeIntegral<uint32_t>();
    sync.lowPingTime = input.ConsumeIntegral<uint32_t>();
    sync.highPingTime = input.ConsumeIntegral<uint32_t>();
    sync.lastPingTime = input.ConsumeIntegral<uint32_t>();
    sync.ourSent = input.ConsumeIntegral<uint64_t>();
    sync.ourReceived = input.ConsumeIntegral<uint64_t>();
    ClockSyncPacket s = Reencoded(sync, ClockSyncPacket::cSize);
    // Every field is drawn separately, so a mix-up of two fields between Encode and Decode shows
    // as long as their values differ.
    FUZZ_CHECK(s.timeStamp == sync.timeStamp && s.masterPingTime == sync.masterPingTime &&
               s.averagePingTime == sync.averagePingTime && s.lowPingTime == sync.lowPingTime &&
               s.highPingTime == sync.highPingTime && s.lastPingTime == sync.lastPingTime &&
               s.ourSent == sync.ourSent && s.ourReceived == sync.ourReceived);

    ClockReflectPacket reflect;
    reflect.timeStamp = input.ConsumeIntegral<uint16_t>();
    reflect.serverSyncStampLong = input.ConsumeIntegral<uint32_t>();
    reflect.yourSent = input.ConsumeIntegral<uint64_t>();
    reflect.yourReceived = input.ConsumeIntegral<uint64_t>();
    reflect.ourSent = input.ConsumeIntegral<uint64_t>();
    reflect.ourReceived = input.ConsumeIntegral<uint64_t>();
    ClockReflectPacket r = Reencoded(reflect, ClockReflectPacket::cSize);
    FUZZ_CHECK(r.timeStamp == reflect.timeStamp && r.serverSyncStampLong == reflect.serverSyncStampLong &&
               r.yourSent == reflect.yourSent && r.yourReceived == reflect.yourReceived &&
               r.ourSent == reflect.ourSent && r.ourReceived == reflect.ourReceived);

    AckPacket ack;
    ack.channel = input.ConsumeIntegralInRange<int>(0, cReliableChannelCount - 1);
    ack.all = input.ConsumeBool();
    ack.reliableId = input.ConsumeIntegral<uint16_t>();
    AckPacket a = Reencoded(ack, AckPacket::cSize);
    FUZZ_CHECK(a.channel == ack.channel && a.all == ack.all && a.reliableId == ack.reliableId);

    RemapRequestPacket remap;
    remap.connectCode = input.ConsumeIntegral<uint32_t>();
    remap.encryptCode = input.ConsumeIntegral<uint32_t>();
    RemapRequestPacket m = Reencoded(remap, RemapRequestPacket::cSize);
    FUZZ_CHECK(m.connectCode == remap.connectCode && m.encryptCode == remap.encryptCode);

    ExpectIncomingPacket expect;
    expect.connectCode = input.ConsumeIntegral<uint32_t>();
    FUZZ_CHECK(Reencoded(expect, ExpectIncomingPacket::cSize).connectCode == expect.connectCode);

    // Reliable and fragment headers with a payload.
    {
        int channel = input.ConsumeIntegralInRange<int>(0, cReliableChannelCount - 1);
        bool fragment = input.ConsumeBool();
        uint16_t id = input.ConsumeIntegral<uint16_t>();
        uint32_t total = input.ConsumeIntegralInRange<uint32_t>(1, 0x7fffffff);
        // Only a fragment can be the first of a message, and just that one carries the total.
        bool first = fragment && input.ConsumeBool();
        std::vector<uint8_t> payload = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<int>(1, 64));
        // Near the end of the input ConsumeBytes can return less than asked, even nothing, and
        // Decode refuses an empty payload.
        if (payload.empty())
            payload.push_back(1);
        uint8_t buffer[128];
        int header = ReliablePacketHeader::EncodeHeader(buffer, sizeof(buffer), channel, fragment, id,
                                                        first ? &total : nullptr);
        FUZZ_CHECK(header == ReliablePacketHeader::cHeaderSize + (first ? 4 : 0));
        std::memcpy(buffer + header, payload.data(), payload.size());
        ReliablePacketHeader back;
        FUZZ_CHECK(ReliablePacketHeader::Decode(buffer, header + static_cast<int>(payload.size()), &back));
        FUZZ_CHECK(back.channel == channel && back.fragment == fragment && back.reliableId == id);
        int skip = first ? 4 : 0;
        // The four bytes of the total count as payload after decoding: 10 bytes sent as a first
        // fragment come back as 14, with the data at payload + 4.
        FUZZ_CHECK(back.payloadLength == static_cast<int>(payload.size()) + skip);
        FUZZ_CHECK(std::memcmp(back.payload + skip, payload.data(), payload.size()) == 0);
        if (first)
        {
            uint32_t read = 0;
            FUZZ_CHECK(ReadFragmentTotal(back.payload, back.payloadLength, &read) && read == total);
        }
    }

    // Ordered packets.
    {
        uint16_t stamp = input.ConsumeIntegral<uint16_t>();
        uint8_t type = input.ConsumeBool() ? cUdpPacketOrdered : cUdpPacketOrdered2;
        std::vector<uint8_t> data = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<int>(0, 64));
        uint8_t buffer[128];
        int header = OrderedPacket::EncodeHeader(buffer, sizeof(buffer), type, stamp);
        FUZZ_CHECK(header == OrderedPacket::cHeaderSize);
        // memcpy and memcmp must not get a null pointer, which data() may return for an empty
        // vector, even for a length of 0.
        if (!data.empty())
            std::memcpy(buffer + header, data.data(), data.size());
        OrderedPacket back;
        FUZZ_CHECK(OrderedPacket::Decode(buffer, header + static_cast<int>(data.size()), &back));
        FUZZ_CHECK(back.stamp == stamp && back.dataLength == static_cast<int>(data.size()));
        FUZZ_CHECK(data.empty() || std::memcmp(back.data, data.data(), data.size()) == 0);
    }

    // Multi and group packets of several items.
    for (bool isGroup : {false, true})
    {
        std::vector<std::vector<uint8_t>> items;
        uint8_t buffer[cHardMaxRawPacketSize];
        buffer[0] = 0;
        buffer[1] = isGroup ? cUdpPacketGroup : cUdpPacketMulti;
        int length = 2;
        int count = input.ConsumeIntegralInRange<int>(0, 8);
        for (int i = 0; i < count; ++i)
        {
            std::vector<uint8_t> item = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<int>(0, 300));
            int next = isGroup ? AppendGroupMember(buffer, length, sizeof(buffer), item.data(), static_cast<int>(item.size()))
                               : AppendMultiSubPacket(buffer, length, sizeof(buffer), item.data(), static_cast<int>(item.size()));
            if (next < 0)
            {
                // Refusal has one accepted cause, an item over 255 bytes in a multi packet. The
                // buffer must therefore have room for all eight items, 8 * 300 = 2400 bytes and
                // their length fields. A refused item leaves length as it was, so the next one is
                // written in its place.
                FUZZ_CHECK(!isGroup && item.size() > 255);
                continue;
            }
            length = next;
            items.push_back(item);
        }
        const uint8_t* data = nullptr;
        int dataLength = 0;
        size_t read = 0;
        if (isGroup)
        {
            GroupPacketReader reader(buffer, length);
            while (reader.Next(&data, &dataLength) == GroupPacketReader::cItem)
            {
                // The bound is tested before items[read], so a reader that yields too many items
                // fails here instead of reading past the vector.
                FUZZ_CHECK(read < items.size() && dataLength == static_cast<int>(items[read].size()));
                FUZZ_CHECK(dataLength == 0 || std::memcmp(data, items[read].data(), dataLength) == 0);
                ++read;
            }
        }
        else
        {
            MultiPacketReader reader(buffer, length);
            while (reader.Next(&data, &dataLength) == MultiPacketReader::cItem)
            {
                FUZZ_CHECK(read < items.size() && dataLength == static_cast<int>(items[read].size()));
                FUZZ_CHECK(dataLength == 0 || std::memcmp(data, items[read].data(), dataLength) == 0);
                ++read;
            }
        }
        // Finds a reader that stops early, which the loops above cannot notice.
        FUZZ_CHECK(read == items.size());
    }

    // Variable-length values.
    {
        uint32_t value = input.ConsumeIntegral<uint32_t>();
        uint8_t buffer[8];
        int written = PutVariableValue(buffer, sizeof(buffer), value);
        FUZZ_CHECK(written == VariableValueSize(value));
        // Starting from ~value makes sure that a match comes from GetVariableValue having stored
        // its result.
        uint32_t back = ~value;
        FUZZ_CHECK(GetVariableValue(buffer, written, &back) == written && back == value);
    }

    // XOR passes and the CRC.
    {
        uint32_t code = input.ConsumeIntegral<uint32_t>();
        int crcBytes = input.ConsumeIntegralInRange<int>(0, 4);
        // Takes everything left, so this block has to stay the last one that draws.
        std::vector<uint8_t> data = input.ConsumeRemainingBytes<uint8_t>();
        const int n = static_cast<int>(data.size());
        std::vector<uint8_t> key(XorKeyBufferSize(n));
        BuildXorKeyBuffer(key.data(), static_cast<int>(key.size()), code);
        for (bool withKey : {false, true})
        {
            std::vector<uint8_t> sealed(n + 1), opened(n + 1);
            const uint8_t* k = withKey ? key.data() : nullptr;
            int keySize = withKey ? static_cast<int>(key.size()) : 0;
            FUZZ_CHECK(XorEncrypt(sealed.data(), data.data(), n, code, k, keySize));
            FUZZ_CHECK(XorDecrypt(opened.data(), sealed.data(), n, code, k, keySize));
            FUZZ_CHECK(n == 0 || std::memcmp(opened.data(), data.data(), n) == 0);
        }
        std::vector<uint8_t> packet(data);
        packet.resize(n + 4);
        // With n = 10 and crcBytes = 2 the packet grows to 12 and CheckCrc gives back 10; the four
        // extra bytes make room for the longest CRC.
        int withCrc = AppendCrc(packet.data(), n, n + 4, crcBytes, code);
        FUZZ_CHECK(withCrc == n + crcBytes);
        FUZZ_CHECK(CheckCrc(packet.data(), withCrc, crcBytes, code) == n);
        if (crcBytes > 0)
        {
            // The last byte belongs to the CRC itself, so a single flipped bit there is bound to
            // disagree with the one computed over the data. With crcBytes at 0 there is nothing to
            // compare, hence the condition.
            packet[withCrc - 1] ^= 1;
            FUZZ_CHECK(CheckCrc(packet.data(), withCrc, crcBytes, code) == -2);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Fuzz::RunMode(data, size, {&Decoders, &RoundTrip});
}
