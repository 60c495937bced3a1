/*
 * Checks the settings records UdpParams and UdpReliableConfig with plain values, without opening a
 * socket. The presets are compared against a table of expected numbers, and the adjusting
 * functions are fed values beyond their limits to show where these end up. AdjustedParams and
 * AdjustedReliableConfig hand back a corrected copy, so each check reads the result rather than
 * the record passed in. The text setters are checked for cutting long input and for taking null.
 */
#include "netlog/udp/UdpParams.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace UdpLibrary;

TEST(UdpParamsTest, PresetsChangeOnlyTheirFields)
{
    struct Row
    {
        const char* field;
        // The getter lets one loop compare fields of different types. Bool fields are cast to int
        // in their lambdas, because a lambda returning bool would not convert to this pointer
        // type.
        int (*get)(const UdpParams&);
        int preset0;
        int preset2;
        int preset4;
    };
    // Each row holds a field's expected value under presets 0, 2 and 4. For outgoingBufferSize
    // that is 65536, 1048576 and 65536, so only preset 2 enlarges it. The rows on reliable
    // channels read a single element each, at an index from 0 to 3, so a preset has to fill more
    // than the first channel to pass.
    const Row rows[] = {
        {"maxConnections", [](const UdpParams& p) { return p.maxConnections; }, 10, 2, 2},
        {"outgoingBufferSize", [](const UdpParams& p) { return p.outgoingBufferSize; }, 65536, 1048576,
         65536},
        {"incomingBufferSize", [](const UdpParams& p) { return p.incomingBufferSize; }, 65536, 1048576,
         65536},
        {"icmpErrorGrace", [](const UdpParams& p) { return p.icmpErrorGrace; }, 5000, 500, 2500},
        {"hashTableSize", [](const UdpParams& p) { return p.hashTableSize; }, 100, 10, 10},
        {"packetPoolMax", [](const UdpParams& p) { return p.packetPoolMax; }, 1000, 2000, 2000},
        {"packetPoolInitial", [](const UdpParams& p) { return p.packetPoolInitial; }, 0, 100, 10},
        {"allowRemap", [](const UdpParams& p) { return int(p.allowRemap); }, 1, 0, 1},
        {"maxRawPacketSize", [](const UdpParams& p) { return p.maxRawPacketSize; }, 512, 1460, 512},
        {"crcBytes", [](const UdpParams& p) { return p.crcBytes; }, 0, 2, 2},
        {"keepAliveDelay", [](const UdpParams& p) { return p.keepAliveDelay; }, 0, 30000, 30000},
        {"noDataTimeout", [](const UdpParams& p) { return p.noDataTimeout; }, 0, 90000, 90000},
        {"maxOutstandingBytes", [](const UdpParams& p) { return p.reliable[3].maxOutstandingBytes; }, 204800,
         1048576, 204800},
        {"maxOutstandingPackets", [](const UdpParams& p) { return p.reliable[3].maxOutstandingPackets; }, 400,
         1000, 400},
        {"earlyArrivalSlots", [](const UdpParams& p) { return p.reliable[1].earlyArrivalSlots; }, 400, 1000,
         400},
        {"resendDelayBase", [](const UdpParams& p) { return p.reliable[2].resendDelayBase; }, 300, 150, 300},
        {"minCongestionWindow", [](const UdpParams& p) { return p.reliable[3].minCongestionWindow; }, 0, 4096,
         0},
        {"initialCongestionWindow", [](const UdpParams& p) { return p.reliable[1].initialCongestionWindow; },
         8192, 16384, 8192},
        // Unchanged by every preset.
        {"port", [](const UdpParams& p) { return p.port; }, 0, 0, 0},
        {"receiveBufferCount", [](const UdpParams& p) { return p.receiveBufferCount; }, 4, 4, 4},
        {"replyUnreachable", [](const UdpParams& p) { return int(p.replyUnreachable); }, 1, 1, 1},
        {"unacknowledgedTimeout", [](const UdpParams& p) { return p.unacknowledgedTimeout; }, 120000, 120000,
         120000},
        {"multiBufferFlushDelay", [](const UdpParams& p) { return p.multiBufferFlushDelay; }, 50, 50, 50},
        {"multiBufferLimit", [](const UdpParams& p) { return p.multiBufferLimit; }, -1, -1, -1},
        {"socketCloseDelay", [](const UdpParams& p) { return p.socketCloseDelay; }, 10, 10, 10},
        {"pooledPacketSize", [](const UdpParams& p) { return p.pooledPacketSize; }, -1, -1, -1},
        {"eventPoolMax", [](const UdpParams& p) { return p.eventPoolMax; }, 5000, 5000, 5000},
        {"handleIcmpErrors", [](const UdpParams& p) { return int(p.handleIcmpErrors); }, 1, 1, 1},
        {"connectRetryInterval", [](const UdpParams& p) { return p.connectRetryInterval; }, 1000, 1000, 1000},
        {"threadSleep", [](const UdpParams& p) { return p.threadSleep; }, 20, 20, 20},
        {"maxReassembledSize", [](const UdpParams& p) { return p.maxReassembledSize; }, 20971520, 20971520,
         20971520},
        {"resendDelayPercent", [](const UdpParams& p) { return p.reliable[0].resendDelayPercent; }, 125, 125,
         125},
        {"resendDelayCap", [](const UdpParams& p) { return p.reliable[0].resendDelayCap; }, 8000, 8000, 8000},
        {"groupSmallPackets", [](const UdpParams& p) { return int(p.reliable[0].groupSmallPackets); }, 1, 1,
         1},
        {"replacePendingAckAll", [](const UdpParams& p) { return int(p.reliable[0].replacePendingAckAll); },
         1, 1, 1},
        {"deliverEarlyPackets", [](const UdpParams& p) { return int(p.reliable[0].deliverEarlyPackets); }, 0,
         0, 0},
    };
    const UdpParams preset0(0);
    const UdpParams preset2(2);
    const UdpParams preset4(4);
    // 3 is not a known preset number. It has to give the same values as preset 0, so the loop
    // compares it with that column.
    const UdpParams unknown(3);
    for (const Row& row : rows)
    {
        // The field name is streamed into each check, since a failure inside the loop would
        // otherwise not tell which row it came from.
        EXPECT_EQ(row.get(preset0), row.preset0) << row.field;
        EXPECT_EQ(row.get(preset2), row.preset2) << row.field;
        EXPECT_EQ(row.get(preset4), row.preset4) << row.field;
        EXPECT_EQ(row.get(unknown), row.preset0) << row.field;
    }
    // Pointers and texts do not fit the int getter of the table, so they are checked on their own.
    EXPECT_EQ(preset0.handler, nullptr);
    EXPECT_EQ(preset0.driver, nullptr);
    EXPECT_STREQ(preset2.bindAddress, "");
    EXPECT_STREQ(preset2.protocolName, "");
    EXPECT_EQ(preset2.encryptMethod1, 0);
}

TEST(UdpParamsTest, ManagerCopyIsAdjusted)
{
    // Every value set here breaks a limit, apart from packetPoolMax, which is the limit for
    // packetPoolInitial.
    UdpParams params;
    params.maxRawPacketSize = 9000;
    params.receiveBufferCount = 0;
    params.packetPoolMax = 5;
    params.packetPoolInitial = 50;
    params.crcBytes = 9;
    UdpParams adjusted = AdjustedParams(params);
    EXPECT_EQ(adjusted.maxRawPacketSize, 8192);
    // multiBufferLimit and pooledPacketSize were left at -1, which stands for the packet size.
    // They become 8192 and not 9000, so the packet size has to be limited before it is copied into
    // them.
    EXPECT_EQ(adjusted.multiBufferLimit, 8192);
    EXPECT_EQ(adjusted.pooledPacketSize, 8192);
    EXPECT_EQ(adjusted.receiveBufferCount, 1);
    // The initial pool may not exceed the pool's maximum: 50 is cut to 5.
    EXPECT_EQ(adjusted.packetPoolInitial, 5);
    EXPECT_EQ(adjusted.crcBytes, 4);
    // The caller's record is untouched.
    EXPECT_EQ(params.maxRawPacketSize, 9000);

    UdpParams explicitSizes;
    explicitSizes.multiBufferLimit = 600;
    explicitSizes.pooledPacketSize = 2000;
    adjusted = AdjustedParams(explicitSizes);
    // An explicit limit is still held to the packet size, here 512, so 600 is cut. The pooled size
    // has no such cap: 2000 stays although it is larger than a packet.
    EXPECT_EQ(adjusted.multiBufferLimit, 512);
    EXPECT_EQ(adjusted.pooledPacketSize, 2000);
    explicitSizes.multiBufferLimit = 300;
    // A limit below the packet size is kept as given: 300 is less than 512.
    EXPECT_EQ(AdjustedParams(explicitSizes).multiBufferLimit, 300);
}

TEST(UdpParamsTest, TextsAreCutTo31Characters)
{
    UdpParams params;
    // These 20 characters fit and are stored whole.
    params.SetProtocolName("ExternalLoggingUdp_1");
    EXPECT_STREQ(params.protocolName, "ExternalLoggingUdp_1");
    params.SetBindAddress("0123456789012345678901234567890123456789");
    // The 40 digits given are cut to 31 characters, and strlen finding that length also shows that
    // the cut text is terminated.
    EXPECT_EQ(std::strlen(params.bindAddress), 31u);
    // Null is accepted and clears the text left by the call before.
    params.SetBindAddress(nullptr);
    EXPECT_STREQ(params.bindAddress, "");
}

TEST(UdpParamsTest, ReliableRingSizesAreBounded)
{
    struct Case
    {
        int packets;
        int slots;
        int ring;
        int early;
    };
    // Both limits are inclusive: 30000 packets and 1 slot pass unchanged, while 40000 packets drop
    // to 30000. Zero and negative counts rise to 1, so a ring has at least one place. The two
    // fields are bounded separately: the cut to 30000 leaves the 400 slots beside it alone.
    const Case cases[] = {{40000, 400, 30000, 400}, {30000, 1, 30000, 1}, {0, 0, 1, 1}, {-5, -5, 1, 1}};
    for (const Case& c : cases)
    {
        UdpReliableConfig config;
        config.maxOutstandingPackets = c.packets;
        config.earlyArrivalSlots = c.slots;
        UdpReliableConfig adjusted = AdjustedReliableConfig(config);
        // The message shows the input value, which tells the cases apart.
        EXPECT_EQ(adjusted.maxOutstandingPackets, c.ring) << c.packets;
        EXPECT_EQ(adjusted.earlyArrivalSlots, c.early) << c.slots;
    }
}
