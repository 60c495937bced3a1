#pragma once

#include "netlog/udp/UdpConnection.h"
#include "netlog/udp/UdpParams.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace UdpLibrary
{

class LogicalPacket;

// An ordered, acknowledged, flow-controlled stream of packets inside one connection (reliable channel
// 0-3, reached through send channels 4-7). Small packets are grouped, large ones cut into fragments; pieces
// are numbered, sent within a congestion window, resent on time-out or on a hole in the acknowledgements,
// and released when acknowledged. Incoming pieces are acknowledged, put back in order, reassembled and
// handed to the connection. Owned by its connection and used under the connection's lock.
class UdpReliableChannel
{
public:
    UdpReliableChannel(int number, UdpConnection* connection, const UdpReliableConfig& config);
    ~UdpReliableChannel();

    UdpReliableChannel(const UdpReliableChannel&) = delete;
    UdpReliableChannel& operator=(const UdpReliableChannel&) = delete;

    // Queues one packet made of two parts (either may be empty).
    void Send(const uint8_t* data, int length, const uint8_t* data2, int length2);
    // A reliable or fragment packet (types 9-16) of this channel; depth is its nesting inside the datagram.
    void ProcessIncoming(const uint8_t* data, int length, int depth);
    // An acknowledge (17-20) or acknowledge-all (21-24) of this channel.
    void ProcessAck(const uint8_t* data, int length);
    void ProcessAckAll(const uint8_t* data, int length);
    // Sends and resends what is due; returns the milliseconds until the channel wants its next slice.
    int GiveTime();

    void GetStatus(UdpConnection::ChannelStatus* status) const;
    int64_t QueuedBytes() const { return m_queuedBytes; }
    int64_t BytesInRing() const { return m_ringBytes; }
    // Bytes in the ring, queued and in the group being built.
    int64_t TotalPendingBytes() const;
    // The connection's multi buffer was flushed: the acknowledge this channel put there is gone.
    void ForgetPendingAck() { m_pendingAck = nullptr; }

    int GetPayloadSize() const { return m_payloadSize; }

private:
    struct OutgoingEntry
    {
        int64_t firstSend = 0;
        int64_t lastSend = 0;
        // Places in the channel's send order of the first and the last send (0: never sent).
        int64_t firstSerial = 0;
        int64_t lastSerial = 0;
        int sendCount = 0;
        LogicalPacket* packet = nullptr;
        const uint8_t* data = nullptr; // null: free
        int length = 0;
        bool fragment = false;
        bool firstFragment = false;
        bool probed = false; // its last send was a probe of a quiet path
    };

    struct EarlyEntry
    {
        enum State
        {
            cEmpty,
            cHeld,
            cDeliveredEarly,
        };
        State state = cEmpty;
        int64_t id = 0;
        bool fragment = false;
        LogicalPacket* packet = nullptr;
    };

    // Makes room for a member of this many bytes (size and data) in the group being built, starting or
    // growing it; false when no packet could be made.
    bool MakeGroupRoom(int member);
    void CloseGroup();
    bool TakeFromQueue(int64_t budget);
    // Sends the entry (again), counting the send and stamping it with now.
    void SendEntry(int64_t id, OutgoingEntry& entry, int64_t now, bool probe = false);
    // named: the acknowledgement names this id (not one below it covered by an acknowledge-all).
    void Acknowledge(int64_t id, bool named);
    // Sends the oldest unacknowledged entry again when nothing was heard for a while, counted as a time-out
    // resend but without a window reduction; returns the delay until it wants to look again.
    int64_t ProbeWhenQuiet(int64_t now, int64_t resendDelay);
    void CountTimeoutResend();
    int64_t ExpandAckId(uint16_t id16) const;
    void Deliver(const uint8_t* data, int length, bool fragment, int depth);
    void SendAck(bool all, int64_t id);
    void FreeReassembly();
    int ResendCap() const;

    int m_number;
    UdpConnection* m_connection;
    UdpReliableConfig m_config;
    int m_payloadSize;
    int m_groupSpan; // most bytes of one group; 0: nothing is grouped

    std::deque<LogicalPacket*> m_queue;
    int64_t m_queuedBytes = 0;
    int m_headOffset = 0;

    LogicalPacket* m_group = nullptr;
    int m_groupPosition = 0;
    int m_groupCapacity = 0;
    int m_groupCount = 0;

    int64_t m_nextId = 0;
    int64_t m_oldestUnacked = 0;
    std::vector<OutgoingEntry> m_ring;
    int64_t m_ringBytes = 0;

    int m_pingEstimate = 800;
    int64_t m_congestionWindow = 0;
    int64_t m_initialWindow = 0;
    int64_t m_slowStartThreshold = 0;
    int64_t m_minimumWindow = 0;
    int64_t m_windowCap = 0; // the most the congestion window grows to: what the peer can buffer
    bool m_windowFull = false;

    // The latest send, in send order, known to have arrived: the first send of an entry acknowledged so
    // far, or the probe an acknowledgement answered. An entry last sent before it fell into a hole.
    int64_t m_sendSerial = 0;
    int64_t m_lastAckedFirstSerial = 0;
    int64_t m_lastAckTime = 0;
    int64_t m_lastPassTime = 0;
    int64_t m_lastReductionTime = 0;
    int64_t m_nextProcessTime = 0;
    std::vector<int64_t> m_dueList;

    int64_t m_nextExpected = 0;
    std::vector<EarlyEntry> m_early;
    uint8_t* m_reassembly = nullptr;
    int m_reassemblyTotal = 0;
    int m_reassemblyReceived = 0;

    uint8_t* m_pendingAck = nullptr;
    bool m_pendingAckIsAll = false;

    int64_t m_earlyArrivals = 0;
    int64_t m_duplicates = 0;
    int64_t m_holeResends = 0;
    int64_t m_timeoutResends = 0;
};

} // namespace UdpLibrary
