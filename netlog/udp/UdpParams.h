#pragma once

#include "netlog/udp/UdpPackets.h"

namespace UdpLibrary
{

class UdpDriver;
class UdpManagerHandler;

// Settings of one reliable channel.
struct UdpReliableConfig
{
    int maxOutstandingBytes = 204800;   // sent and not yet acknowledged
    int maxOutstandingPackets = 400;    // ring of unacknowledged packets; capped at 30000
    int earlyArrivalSlots = 400;        // ids ahead of the next expected one that are kept
    int channelPacketSize = 0;          // 0 (or above the connection's maximum): the connection's maximum
    int sendCap = 0;                    // above 0: caps one packet's payload and one resend pass
    int minPassInterval = 0;            // least time between two send passes
    int resendDelayBase = 300;          // constant part of the resend delay
    int resendDelayPercent = 125;       // percentage of the ping estimate added to it
    int resendDelayCap = 8000;          // bound of the resend delay and of the ping estimate's growth
    int minCongestionWindow = 0;        // the window never shrinks below this (nor below one payload)
    int initialCongestionWindow = 8192; // lower bound of the starting window
    int holeResendTolerance = 0;        // hole resends in one pass beyond which the window shrinks
    bool deliverEarlyPackets = false;   // hand whole packets that arrive ahead of order over at once
    bool groupSmallPackets = true;      // pack small reliable packets into group packets
    bool replacePendingAckAll = true;   // a newer acknowledge-all overwrites one waiting in the multi buffer
};

constexpr int cMaxOutstandingPacketsCap = 30000;

// The record a reliable channel works from: the ring size (maximum outstanding packets) lowered to 30000,
// and it and the early-arrival slots raised to at least 1, since the channel takes ids modulo both.
UdpReliableConfig AdjustedReliableConfig(const UdpReliableConfig& config);

// Every setting of a UDP manager (the manager's Params). Times are milliseconds, sizes bytes; a time of 0
// switches its timer off unless noted. The constructor fills the record for a preset: 0 is the defaults,
// 2 and 4 the two that the client layer starts from; any other number gives the defaults.
struct UdpParams
{
    explicit UdpParams(int preset = 0);

    UdpManagerHandler* handler = nullptr; // connect requests and user-supplied encryption; not owned
    int maxConnections = 10;              // also the capacity of the wake-up queue
    int port = 0;                         // 0 lets the system choose
    int portRange = 0;                    // above 0: the first free port of port .. port + range - 1
    int outgoingBufferSize = 65536;       // socket send buffer
    int incomingBufferSize = 65536;       // socket receive buffer
    int receiveBufferCount = 4;           // ring of receive buffers; at least 1
    int keepAliveDelay = 0;               // idle sending time before a keep-alive
    int portAliveDelay = 0;               // idle sending time before a port-alive
    bool replyUnreachable = true;         // answer strangers' datagrams with the unreachable packet
    bool allowRemap = true;               // accept and send remap requests
    bool remapFromAnyAddress = false;     // accept a remap from another IP address, not only another port
    int icmpErrorGrace = 5000;            // how long ICMP errors may last (0: the first one ends it)
    int noDataTimeout = 0;                // receiving nothing this long ends with reason 2
    int unacknowledgedTimeout = 120000;   // a reliable packet unacknowledged this long ends with reason 8
    int reliableOverflowSize = 0;         // above 0: this many pending reliable bytes end with reason 13
    int multiBufferFlushDelay = 50;       // wait of small unreliable packets; 0 flushes every slice
    int multiBufferLimit = -1;            // flush size; -1: the maximum raw packet size
    int maxRawPacketSize = 512;           // largest datagram; above 8192 becomes 8192
    int hashTableSize = 100;              // sizes the connection tables
    bool noWakeupQueue = false;           // give every connection a slice at every pass
    int clockSyncDelay = 0;               // interval of clock-sync requests
    int socketCloseDelay = 10;            // pause before closing the socket at destruction
    int packetPoolMax = 1000;             // pooled logical packets kept for reuse
    int packetPoolInitial = 0;            // pooled packets made at construction (at most the maximum)
    int pooledPacketSize = -1;            // data size of a pooled packet; -1: the maximum raw packet size
    int eventPoolMax = 5000;              // finished event records kept for reuse
    bool handleIcmpErrors = true;
    bool handleIcmpErrorsWhileNegotiating = false;
    int connectRetryInterval = 1000;             // connect requests while negotiating
    int threadSleep = 20;                        // pause of the manager thread between passes
    char bindAddress[cProtocolNameMax + 1] = {}; // dotted IPv4 address; empty or invalid: every address
    UdpReliableConfig reliable[cReliableChannelCount];
    int encryptExpansion1 = 0;                    // most bytes encryption method 1 may add
    int encryptExpansion2 = 0;                    // the same for method 2
    UdpDriver* driver = nullptr;                  // null: the manager makes and owns a UdpPlatformDriver
    bool eventQueuing = false;                    // queue handler events for DeliverEvents
    int maxReassembledSize = 20971520;            // largest total a first fragment may announce
    bool expectedConnectionsOnly = false;         // ignore incoming connect requests (none is ever expected)
    char protocolName[cProtocolNameMax + 1] = {}; // sent in connect requests; checked when accepting
    int crcBytes = 0;                             // 0-4, announced in the confirm
    int encryptMethod1 = cEncryptMethodNone;      // 0-4, announced in the confirm
    int encryptMethod2 = cEncryptMethodNone;

    // Copy at most 31 characters; null clears.
    void SetBindAddress(const char* address);
    void SetProtocolName(const char* name);
};

// The copy a manager keeps: the maximum raw packet size capped at 8192; a negative multi-buffer limit or
// pooled packet size replaced by the maximum raw packet size; the multi-buffer limit lowered to the maximum
// raw packet size; a receive buffer count below 1 raised to 1; the packet pool initial at most the maximum;
// CRC bytes within 0-4; the texts terminated.
UdpParams AdjustedParams(const UdpParams& params);

} // namespace UdpLibrary
