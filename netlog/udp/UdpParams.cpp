/*
 * Fills the UDP settings from a preset and brings records into the ranges the library works with.
 * Both adjusting functions change and return a copy, so the caller's record keeps the values it
 * was given. Reliable channel settings are not touched by the manager-level adjustment; they have
 * their own function.
 */
#include "netlog/udp/UdpParams.h"

#include "netlog/udp/UdpUtility.h"

namespace UdpLibrary
{

UdpReliableConfig AdjustedReliableConfig(const UdpReliableConfig& config)
{
    UdpReliableConfig adjusted = config;
    if (adjusted.maxOutstandingPackets > cMaxOutstandingPacketsCap)
    {
        adjusted.maxOutstandingPackets = cMaxOutstandingPacketsCap;
    }
    if (adjusted.maxOutstandingPackets < 1)
    {
        adjusted.maxOutstandingPackets = 1;
    }
    if (adjusted.earlyArrivalSlots < 1)
    {
        adjusted.earlyArrivalSlots = 1;
    }
    return adjusted;
}

// Preset 4 keeps the default packet size, buffers and reliable settings, where preset 2 raises
// them.
UdpParams::UdpParams(int preset)
{
    // The member initializers are preset 0.
    if (preset == 2)
    {
        maxConnections = 2;
        outgoingBufferSize = 1048576;
        incomingBufferSize = 1048576;
        icmpErrorGrace = 500;
        hashTableSize = 10;
        packetPoolMax = 2000;
        packetPoolInitial = 100;
        allowRemap = false;
        maxRawPacketSize = 1460;
        crcBytes = 2;
        keepAliveDelay = 30000;
        noDataTimeout = 90000;
        reliable[0].maxOutstandingBytes = 1048576;
        reliable[0].maxOutstandingPackets = 1000;
        reliable[0].earlyArrivalSlots = 1000;
        reliable[0].resendDelayBase = 150;
        reliable[0].minCongestionWindow = 4096;
        reliable[0].initialCongestionWindow = 16384;
    }
    else if (preset == 4)
    {
        maxConnections = 2;
        icmpErrorGrace = 2500;
        hashTableSize = 10;
        packetPoolMax = 2000;
        packetPoolInitial = 10;
        crcBytes = 2;
        keepAliveDelay = 30000;
        noDataTimeout = 90000;
    }
    // Has to follow the preset branches so that the other channels receive the preset's values. It
    // copies once: a later change to channel 0 does not reach them.
    for (int i = 1; i < cReliableChannelCount; ++i)
    {
        reliable[i] = reliable[0];
    }
}

void UdpParams::SetBindAddress(const char* address)
{
    CopyText(bindAddress, address, static_cast<int>(sizeof(bindAddress)));
}

void UdpParams::SetProtocolName(const char* name)
{
    CopyText(protocolName, name, static_cast<int>(sizeof(protocolName)));
}

UdpParams AdjustedParams(const UdpParams& params)
{
    UdpParams adjusted = params;
    // Must come first, because the next two steps take over this value: 9000 with a multi-buffer
    // limit of -1 gives 8192 for both.
    if (adjusted.maxRawPacketSize > cHardMaxRawPacketSize)
    {
        adjusted.maxRawPacketSize = cHardMaxRawPacketSize;
    }
    if (adjusted.multiBufferLimit < 0 || adjusted.multiBufferLimit > adjusted.maxRawPacketSize)
    {
        adjusted.multiBufferLimit = adjusted.maxRawPacketSize;
    }
    // Just a negative size is replaced; one above the maximum raw packet size is kept, unlike the
    // multi-buffer limit.
    if (adjusted.pooledPacketSize < 0)
    {
        adjusted.pooledPacketSize = adjusted.maxRawPacketSize;
    }
    if (adjusted.receiveBufferCount < 1)
    {
        adjusted.receiveBufferCount = 1;
    }
    if (adjusted.packetPoolInitial > adjusted.packetPoolMax)
    {
        adjusted.packetPoolInitial = adjusted.packetPoolMax;
    }
    if (adjusted.crcBytes < 0)
    {
        adjusted.crcBytes = 0;
    }
    if (adjusted.crcBytes > 4)
    {
        adjusted.crcBytes = 4;
    }
    // The arrays are public and can be filled without the setters, so the last byte is forced to
    // NUL.
    adjusted.bindAddress[sizeof(adjusted.bindAddress) - 1] = '\0';
    adjusted.protocolName[sizeof(adjusted.protocolName) - 1] = '\0';
    return adjusted;
}

} // namespace UdpLibrary
