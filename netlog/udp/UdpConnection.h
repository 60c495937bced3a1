#pragma once

#include "netlog/udp/UdpConnectionOwner.h"
#include "netlog/udp/UdpPackets.h"
#include "netlog/udp/UdpParams.h"
#include "netlog/udp/UdpRefCount.h"

#include <cstdint>
#include <vector>

namespace UdpLibrary
{

class LogicalPacket;
class UdpConnection;
class UdpReliableChannel;

// Receives what happens on a connection. Only OnRoutePacket must be implemented.
class UdpConnectionHandler
{
public:
    virtual ~UdpConnectionHandler() = default;
    // An application packet arrived.
    virtual void OnRoutePacket(UdpConnection* connection, const uint8_t* data, int length) = 0;
    // The peer confirmed the connection.
    virtual void OnConnectComplete(UdpConnection* connection) { (void)connection; }
    // The connection ended (its reasons tell why).
    virtual void OnTerminated(UdpConnection* connection) { (void)connection; }
    // A datagram failed its CRC.
    virtual void OnCrcReject(UdpConnection* connection, const uint8_t* data, int length)
    {
        (void)connection;
        (void)data;
        (void)length;
    }
    // A packet was malformed (reason: CorruptReason).
    virtual void OnPacketCorrupt(UdpConnection* connection, const uint8_t* data, int length, int reason)
    {
        (void)connection;
        (void)data;
        (void)length;
        (void)reason;
    }
};

// One end of a conversation with one peer address. A manager creates it (CreateOutgoing, CreateIncoming),
// hands it the datagrams from its peer (ProcessRawPacket) and gives it time (ManagerGiveTime) when it asks
// to be woken; the application holds the other reference and sends through it.
class UdpConnection : public UdpGuardedRefCount
{
public:
    enum Status
    {
        cStatusNegotiating = 0,
        cStatusConnected = 1,
        cStatusDisconnected = 2,
    };

    // The status of one reliable channel (GetChannelStatus).
    struct ChannelStatus
    {
        int totalPendingBytes = 0;
        int queuedPackets = 0;
        int queuedBytes = 0;
        int incomingLargeTotal = 0;
        int incomingLargeSoFar = 0;
        int oldestUnacknowledgedAge = 0;
        int earlyArrivals = 0;
        int duplicates = 0;
        int holeResends = 0;
        int timeoutResends = 0;
        int slowStartThreshold = 0;
        int congestionWindowSize = 0;
        int ackAveragePing = 0;
        int oldestUnacknowledgedLastSend = 0;
        int oldestUnacknowledgedSendCount = 0;
        int64_t nextIncomingReliableId = 0;
        int64_t nextOutgoingReliableId = 0;
        int64_t oldestUnacknowledgedId = 0;
    };

    // The connection's own counters.
    struct Statistics
    {
        int64_t packetsSent = 0;
        int64_t bytesSent = 0;
        int64_t packetsReceived = 0;
        int64_t bytesReceived = 0;
        int64_t crcRejects = 0;
        int64_t orderedStale = 0;
        int64_t timeSlices = 0;
        int64_t sends = 0;
        int64_t applicationPackets = 0;
        int64_t corruptPackets = 0;
        int64_t earlyArrivals = 0;
        int64_t duplicates = 0;
        int64_t holeResends = 0;
        int64_t timeoutResends = 0;
    };

    // Ping and clock figures from the clock-sync exchanges.
    struct PingStatistics
    {
        int reflectCount = 0;
        int masterPing = 0;
        int averagePing = 0;
        int lowPing = 0;
        int highPing = 0;
        int lastPing = 0;
        int32_t clockOffset = 0;
        // The figures the other side reported in its last clock sync, or our own after a reflect.
        int reportedMaster = 0;
        int reportedAverage = 0;
        int reportedLow = 0;
        int reportedHigh = 0;
        int reportedLast = 0;
        // Packet counts of the last exchange: ours and the other side's, sent and received.
        int64_t syncOurSent = 0;
        int64_t syncOurReceived = 0;
        int64_t syncTheirSent = 0;
        int64_t syncTheirReceived = 0;
    };

    // The outgoing form: negotiates with address:port, giving up after connectTimeout ms (0: never). The
    // connection joins the owner and gets its first time slice, which sends the first connect request.
    // The caller receives the creation reference.
    static UdpConnection* CreateOutgoing(UdpConnectionOwner* owner, uint32_t address, int port,
                                         int connectTimeout);
    // The incoming form, from a received connect request: connected from the start; the request is
    // processed (answered with a confirm, or ended for a protocol mismatch) and the connection gets one
    // time slice. The caller receives the creation reference and checks GetStatus afterwards.
    static UdpConnection* CreateIncoming(UdpConnectionOwner* owner, uint32_t address, int port,
                                         const uint8_t* request, int requestLength);

    // Sends on channel 0 (buffered unreliable), 1 (unreliable at once), 2 and 3 (ordered, buffered and at
    // once) or 4-7 (reliable channels 0-3). False unless connected and length is above 0.
    bool Send(int channel, const void* data, int length);
    // The same for a packet object; its data is read, not consumed.
    bool SendPacket(int channel, const LogicalPacket* packet);

    // Ends the connection at once with this reason (kept only when none was set before). Nothing happens
    // on a connection that has no manager any more.
    void Disconnect(int reason = cDisconnectReasonApplication);
    // The handler to report to (not owned); null detaches. Safe while callbacks are possible.
    void SetHandler(UdpConnectionHandler* handler);
    bool HasHandler() const;

    Status GetStatus() const;
    int GetDisconnectReason() const;
    int GetOtherSideDisconnectReason() const;
    // The text of the end: own reason, and for reason 3 a comma and the other side's. Returns buffer.
    char* GetDisconnectReasonText(char* buffer, int size) const;

    // Milliseconds since the last datagram sent, received, and since creation (at most 2147483647).
    int LastSendAge() const;
    int LastReceiveAge() const;
    int GetConnectionAge() const;
    int GetOutgoingBytesLastSecond();
    int GetIncomingBytesLastSecond();
    // Queued (including a group being built) and unacknowledged bytes over the four reliable channels.
    int TotalPendingBytes() const;
    // The status of reliable channel (send channel 4-7); all zero when it does not exist.
    void GetChannelStatus(int channel, ChannelStatus* status) const;
    Statistics GetStatistics() const;
    PingStatistics GetPingStatistics() const;

    uint32_t GetAddress() const;
    int GetPort() const;
    uint32_t GetConnectCode() const { return m_connectCode; }
    uint32_t GetEncryptCode() const;
    int GetMaxRawPacketSize() const;
    const char* GetOtherSideProtocolName() const { return m_otherProtocolName; }

    // --- Called by the manager ---

    // One datagram from this connection's address (a zero-length one is an ICMP error report).
    void ProcessRawPacket(const uint8_t* data, int length);
    // A time slice. A connection that only the manager's list and this slice still hold has been released
    // by the application and ends with reason 14 instead.
    void ManagerGiveTime();
    // The time slice itself, without the release check.
    void GiveTime();
    // The peer's new address after an accepted remap request (the manager re-keys its table).
    void SetAddress(uint32_t address, int port);

    // Handler calls, made by the manager at once or when it delivers a queued event. An application packet
    // with no handler to take it ends the connection with reason 14.
    void DeliverRoutePacket(const uint8_t* data, int length);
    void DeliverConnectComplete();
    void DeliverTerminated();
    void DeliverCrcReject(const uint8_t* data, int length);
    void DeliverPacketCorrupt(const uint8_t* data, int length, int reason);

    // Bookkeeping the manager keeps inside each connection, under its own connection lock.
    struct ManagerLinks
    {
        UdpListLink<UdpConnection> list;
        UdpConnection* nextByAddress = nullptr;
        UdpConnection* nextByConnectCode = nullptr;
        int queuePosition = -1;
        int64_t wakeTime = 0;
    };
    ManagerLinks m_managerLinks;

protected:
    ~UdpConnection() override;

private:
    friend class UdpReliableChannel;

    // Holds a reference to the connection for a scope, so that it survives a Release made inside it.
    class RefHolder
    {
    public:
        explicit RefHolder(UdpRefCount* object) : m_object(object) { m_object->AddRef(); }
        ~RefHolder() { m_object->Release(); }
        RefHolder(const RefHolder&) = delete;
        RefHolder& operator=(const RefHolder&) = delete;

    private:
        UdpRefCount* m_object;
    };

    // The same for the manager (null holds nothing).
    class OwnerHolder
    {
    public:
        explicit OwnerHolder(UdpConnectionOwner* owner) : m_owner(owner)
        {
            if (m_owner != nullptr)
            {
                m_owner->OwnerAddRef();
            }
        }
        ~OwnerHolder()
        {
            if (m_owner != nullptr)
            {
                m_owner->OwnerRelease();
            }
        }
        OwnerHolder(const OwnerHolder&) = delete;
        OwnerHolder& operator=(const OwnerHolder&) = delete;

    private:
        UdpConnectionOwner* m_owner;
    };

    UdpConnection(UdpConnectionOwner* owner, uint32_t address, int port);

    // Handshake and timers.
    void SendConnectRequest();
    void SendConfirm();
    void ProcessConnectRequest(const uint8_t* data, int length);
    void ProcessConfirm(const uint8_t* data, int length);
    void ProcessTerminate(const uint8_t* data, int length);
    void ProcessClockSync(const uint8_t* data, int length);
    void ProcessClockReflect(const uint8_t* data, int length);
    void ProcessUnreachable();
    void ProcessIcmpError();
    void SendClockSync();
    void SetupEncryptModel();
    int ClampPeerPacketSize(uint32_t peerSize) const;

    // Data path.
    bool InternalSend(int channel, const uint8_t* data, int length, const uint8_t* data2, int length2);
    uint8_t* BufferedSend(const uint8_t* data, int length, const uint8_t* data2 = nullptr, int length2 = 0);
    void FlushMultiBuffer();
    void PhysicalSend(const uint8_t* data, int length, const uint8_t* data2 = nullptr, int length2 = 0);
    void RawSend(const uint8_t* data, int length);
    // During a time slice datagrams collect in the send batch, which leaves at the end of the slice (or
    // before a datagram that cannot join it), in one call to the socket.
    void AppendToSendBatch(const uint8_t* data, int length);
    void FlushSendBatch();
    void ProcessCookedPacket(const uint8_t* data, int length, int depth = 0);
    void ProcessOrdered(const uint8_t* data, int length, int depth);
    void PacketCorrupt(const uint8_t* data, int length, int reason);
    // Runs one encryption or decryption pass (method 1-4) from in to out; the output length, or -1 when it
    // fails.
    int CryptPass(int method, bool decrypt, uint8_t* out, int capacity, const uint8_t* in, int length);
    UdpReliableChannel* GetReliableChannel(int number);

    // Helpers for the reliable channels.
    int64_t Now() const;
    void RequestImmediateTimeSlice();
    LogicalPacket* NewPacket(const void* data, int length, const void* data2 = nullptr, int length2 = 0);
    void Count(UdpManagerCounter counter);
    int ReliableRoom() const;

    // The bytes of the last second in 40 slots of 25 ms.
    struct ByteWindow
    {
        int64_t slots[40] = {};
        int64_t total = 0;
        int64_t lastSlot = 0;
        void Expire(int64_t now);
        void Add(int64_t now, int bytes);
        int Get(int64_t now);
    };

    mutable UdpLock m_lock;
    mutable UdpLock m_handlerLock;
    UdpConnectionOwner* m_manager;
    UdpParams m_params; // a copy, so that a connection outlives its manager safely
    UdpConnectionHandler* m_handler = nullptr;

    uint32_t m_address;
    int m_port;
    uint32_t m_connectCode = 0;
    uint32_t m_encryptCode = 0;
    int m_crcBytes = 0;
    int m_encryptMethod[2] = {0, 0};
    int m_encryptExpansion = 0;
    std::vector<uint8_t> m_xorKey;
    int m_maxRawPacketSize;
    uint32_t m_otherProtocolVersion = 0;
    char m_otherProtocolName[cProtocolNameMax + 1] = {};

    Status m_status = cStatusNegotiating;
    int m_connectTimeout = 0;
    int m_disconnectReason = 0;
    int m_otherSideDisconnectReason = 0;
    bool m_otherSideTerminated = false;
    bool m_inTimeSlice = false;

    int64_t m_lastClock;
    int64_t m_creationTime;
    int64_t m_lastSendTime = 0;
    int64_t m_lastReceiveTime = 0;
    int64_t m_lastClockSyncTime = 0;
    int64_t m_lastPortAliveTime = 0;
    int64_t m_icmpErrorStart = 0;
    int64_t m_unreachableStart = 0;
    int m_keepAliveDelay = 0;
    int m_noDataTimeout = 0;

    std::vector<uint8_t> m_multiBuffer;
    int m_multiPosition = 0;
    int m_multiCount = 0;
    int64_t m_multiStartTime = 0;
    // Reliable data or an acknowledgement waits in the multi buffer: it leaves at the end of the time
    // slice instead of after the flush delay, which is for small unreliable packets.
    bool m_multiHoldsReliable = false;
    int m_datagramsSinceFlush = 0; // received datagrams answered in the multi buffer since it was sent
    // When a reliable channel last received a packet ahead of order or one it already had (0: never).
    int64_t m_lastDisorderTime = 0;

    // The send batch: datagrams of m_batchSegment bytes back to back; closed once a shorter one ends it.
    static constexpr int cBatchMaxDatagrams = 64;
    static constexpr int cBatchMaxBytes = 65000;
    std::vector<uint8_t> m_batch;
    int m_batchLength = 0;
    int m_batchCount = 0;
    int m_batchSegment = 0;
    bool m_batchClosed = false;

    uint16_t m_orderedStampSend[2] = {0, 0};
    uint16_t m_orderedStampLast[2] = {0, 0};

    UdpReliableChannel* m_channel[cReliableChannelCount] = {};

    // Two scratch buffers for the passes of outgoing datagrams and two for incoming ones, so that sends
    // made while a received packet is processed never overwrite it; one more assembles ordered packets.
    static constexpr int cScratchSize = 8196;
    std::vector<uint8_t> m_sendScratch[2];
    std::vector<uint8_t> m_receiveScratch[2];
    std::vector<uint8_t> m_orderedScratch;

    PingStatistics m_ping;
    int64_t m_pingSum = 0;
    int64_t m_clockOffsetTime = 0;

    Statistics m_stats;
    ByteWindow m_outgoingWindow;
    ByteWindow m_incomingWindow;
};

} // namespace UdpLibrary
