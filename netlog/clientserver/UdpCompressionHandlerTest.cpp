/*
 * Checks the compression hooks against fixed zlib streams, and the packet dispatch against a table
 * of packets and byte-order modes. The compression tests call the hooks directly with a null
 * connection, which the handler does not use, and then read the counters to see that each part was
 * booked under the right form. The dispatch test builds a fresh manager for each case and records
 * what its handlers receive.
 */
#include "netlog/clientserver/UdpCompressionHandler.h"

#include "netlog/clientserver/RpcManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ClientServerCore;

namespace
{

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "789c" gives 0x78, 0x9c; an odd last digit is ignored.
Bytes Hex(const std::string& text)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
    {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// zlib.compress(bytes(n), 6) from Python's standard library.
const char* const kZeros200 = "789c6360181e000000c80001";
// Inflates to exactly cMaxUncompressedSize, the largest result that is still accepted.
const char* const kZeros8190 = "789cedc1010d000000c2a0f74f6d0e37a000000000000000806f031ffe0001";
const char* const kZeros9000 = "789cedc1010d000000c2a0f74f6d0f07140000000000000000fc1b23280001";

} // namespace

TEST(UdpCompressionHandlerTest, ShortPartsTravelAsTheyAreAndLongOnesCompressed)
{
    UdpCompressionHandler handler;
    Bytes out(300);

    // 20 bytes are below the threshold of 23, so the part is copied behind a 0 flag and 21 bytes
    // come back.
    Bytes twenty(20);
    for (size_t i = 0; i < twenty.size(); ++i)
    {
        twenty[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(handler.OnUserSuppliedEncrypt(nullptr, out.data(), twenty.data(), 20), 21);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 21), twenty);

    Bytes zeros(200, 0);
    Bytes expected = Hex(kZeros200);
    // The handler puts flag 1 before the stream, so the 12-byte stream becomes 13 bytes. Comparing
    // them exactly ties the test to zlib's level 6 output.
    expected.insert(expected.begin(), 1);
    int length = handler.OnUserSuppliedEncrypt(nullptr, out.data(), zeros.data(), 200);
    ASSERT_EQ(length, static_cast<int>(expected.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), expected);

    // Incompressible data longer than the threshold stays as it is.
    Bytes noise(100);
    // A fixed seed gives the same noise on every run, so the outcome cannot vary.
    uint32_t state = 12345;
    for (uint8_t& b : noise)
    {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    ASSERT_EQ(handler.OnUserSuppliedEncrypt(nullptr, out.data(), noise.data(), 100), 101);
    EXPECT_EQ(out[0], 0);

    UdpCompressionHandler::Counters counters = handler.GetCompressionCounters();
    EXPECT_EQ(counters.compressIn, 200);
    // One less than the expected output, because compressOut leaves out the flag byte.
    EXPECT_EQ(counters.compressOut, static_cast<int64_t>(expected.size()) - 1);
    // The 20 short bytes and the 100 bytes of noise, again without their flags.
    EXPECT_EQ(counters.sentUncompressed, 120);
}

TEST(UdpCompressionHandlerTest, DecryptReadsBothFormsAndRefusesTheRest)
{
    struct Case
    {
        Bytes input;
        int result;
    };
    Bytes z200 = Hex(kZeros200);
    z200.insert(z200.begin(), 1);
    Bytes z8190 = Hex(kZeros8190);
    z8190.insert(z8190.begin(), 1);
    Bytes z9000 = Hex(kZeros9000);
    z9000.insert(z9000.begin(), 1);
    Bytes broken = z200;
    // Index 3 lies behind the flag and the two-byte zlib header, so the damage hits the compressed
    // data and not the header.
    broken[3] ^= 0xFF;
    const Case cases[] = {
        {z200, 200},  {z8190, 8190},           {z9000, -1}, // inflates beyond 8190 bytes
        {broken, -1}, {{0, 'a', 'b', 'c'}, 3}, {{0}, 0},    {{2, 'a'}, -1}, {{}, -1},
    };
    // One handler serves all cases, so the counters checked at the end are sums over the whole
    // table.
    UdpCompressionHandler handler;
    for (const Case& c : cases)
    {
        // The 0xEE filling shows up in the comparison with zeros if the handler reports bytes it
        // did not write.
        Bytes out(8196, 0xEE);
        int result = handler.OnUserSuppliedDecrypt(nullptr, out.data(), c.input.data(),
                                                   static_cast<int>(c.input.size()));
        EXPECT_EQ(result, c.result) << c.input.size();
        if (result > 0 && c.input[0] == 1)
        {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + result), Bytes(static_cast<size_t>(result), 0));
        }
        if (result > 0 && c.input[0] == 0)
        {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + result), Bytes(c.input.begin() + 1, c.input.end()));
        }
    }
    UdpCompressionHandler::Counters counters = handler.GetCompressionCounters();
    // The two streams that fail add nothing, since the counters change after a successful inflate.
    EXPECT_EQ(counters.decompressOut, 200 + 8190);
    // Comes from the part with three letters; the lone 0 flag is valid but adds 0.
    EXPECT_EQ(counters.receivedUncompressed, 3);
}

namespace
{

// Copies each payload, so that a test can check both the number of calls and the bytes.
class RecordingPacket : public BasePacket
{
public:
    void Handle(const uint8_t* payload, int length) override
    {
        payloads.emplace_back(payload, payload + length);
    }
    std::vector<Bytes> payloads;
};

} // namespace

TEST(RpcManagerTest, DispatchesByPacketIdInTheModesByteOrder)
{
    // The payload expected by the handler starts at byte 4. Mode 3 lies outside the accepted range
    // of 0 to 2, so its packet is refused although its id would match in mode 1.
    struct Case
    {
        int mode;
        Bytes packet;
        bool handled;
        Bytes payload;
    };
    // Registered ids: 0x0102 and 0 (which packets shorter than 2 bytes read as).
    const Case cases[] = {
        {1, {0x02, 0x01, 9, 9, 'x', 'y'}, true, {'x', 'y'}},
        {2, {0x02, 0x01, 9, 9, 'x'}, true, {'x'}},
        {0, {0x01, 0x02, 9, 9, 'z'}, true, {'z'}},
        {0, {0x02, 0x01, 9, 9, 'z'}, false, {}},
        {1, {0x03, 0x01, 9, 9}, false, {}},
        {1, {7}, true, {}},
        {3, {0x02, 0x01, 9, 9}, false, {}},
    };
    for (const Case& c : cases)
    {
        RecordingPacket packet;
        RecordingPacket zero;
        RpcManager rpc(c.mode, nullptr);
        EXPECT_FALSE(rpc.ProcessPacket(c.packet.data(), static_cast<int>(c.packet.size())))
            << "nothing registered";
        rpc.RegisterPacket(0x0102, &packet);
        rpc.RegisterPacket(0, &zero);
        EXPECT_EQ(rpc.ProcessPacket(c.packet.data(), static_cast<int>(c.packet.size())), c.handled) << c.mode;
        if (c.handled)
        {
            // The one-byte packet reads as id 0, so its empty payload has to arrive at the other
            // handler.
            const std::vector<Bytes>& got = c.packet.size() < 2 ? zero.payloads : packet.payloads;
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.payload);
        }
        // Null removes the entry, which leaves the handler for id 0 as the one counted.
        rpc.RegisterPacket(0x0102, nullptr);
        EXPECT_EQ(rpc.GetPacketCount(), 1);
    }
}
