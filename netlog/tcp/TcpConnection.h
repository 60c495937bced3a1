#pragma once

#include "foundation/Array.h"
#include "foundation/Clock.h"
#include "foundation/Deque.h"
#include "foundation/RefCounted.h"
#include "netlog/tcp/IpAddress.h"

#include <cstdint>

namespace TcpLibrary
{

class TcpConnection;
class TcpConnectionDriver;
class TcpManager;

// Implemented by the user of a connection; every call comes from inside TcpManager::GiveTime (or from the
// user's own Send or Disconnect).
class TcpConnectionHandler
{
public:
    virtual ~TcpConnectionHandler() = default;
    // One logical packet.
    virtual void OnRoutePacket(TcpConnection* connection, const unsigned char* data, int length) = 0;
    // The connection is established.
    virtual void ConnectComplete(TcpConnection* connection) { (void)connection; }
    // The connection has ended; its reason is readable from it.
    virtual void OnTerminated(TcpConnection* connection) = 0;
};

// One TCP connection of a TcpManager. It cuts the byte stream into logical packets by the manager's framing
// mode, sends keep-alives, applies the connect and no-data time-outs, queues what the socket does not take
// at once and ends with one disconnect reason.
class TcpConnection : public TarnUtil::RefCountedImplicit
{
public:
    enum Status
    {
        StatusConnecting = 0,
        StatusConnected = 1,
        StatusDisconnected = 2,
        StatusDisconnectPending = 3,
    };

    enum DisconnectReason
    {
        DisconnectReasonNone = 0,
        DisconnectReasonConnectionRefused = 1,
        DisconnectReasonTooManyConnections = 2,
        DisconnectReasonApplication = 3,
        DisconnectReasonTimeout = 4,
        DisconnectReasonApplicationReleased = 5,
        DisconnectReasonSocketError = 6,
        DisconnectReasonSocketErrorDuringNegotiation = 7,
        DisconnectReasonOtherSideTerminated = 8,
        DisconnectReasonManagerDeleted = 9,
        DisconnectReasonConnectError = 10,
        DisconnectReasonConnectFail = 11,
        DisconnectReasonLogicalPacketTooShort = 12,
        DisconnectReasonLogicalPacketTooLong = 13,
        DisconnectReasonConnectTimeout = 14,
        DisconnectReasonConnectionReset = 15,
        DisconnectReasonConnectionAborted = 16,
        DisconnectReasonDnsFailure = 17,
        DisconnectReasonUnableToCreateSocket = 18,
        DisconnectReasonUnableToConfigureSocket = 19,
    };

    // "DisconnectReasonNone" ... "DisconnectReasonUnableToConfigureSocket"; "UnknownReason" otherwise.
    static const char* GetDisconnectReasonName(int reason);

    // A connection of manager over driver (owned from now on), in status connecting (with a connect
    // time-out in ms, 0 = none) or connected. The creator's reference is the one the manager's list takes
    // (TcpManager::AddConnection).
    TcpConnection(TcpManager* manager, TcpConnectionDriver* driver, Status status, int connectTimeoutMs);
    // A connection still attached to its manager is first disconnected with ApplicationReleased; then the
    // driver is deleted (closing the socket).
    ~TcpConnection() override;

    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Frames and writes one packet. False unless attached to a manager and connected.
    bool Send(const void* data, int length);
    // Ends the connection with reason Application. With bytes still queued and linger above 0, it first
    // flushes them for up to linger ms (status disconnect pending).
    void Disconnect(int lingerMs = 0);
    // The same with another reason; the first reason set is the one kept.
    void DisconnectWithReason(DisconnectReason reason, int lingerMs);

    // One pump: driver, time-outs, output queue, keep-alive, pending disconnect.
    void GiveTime();

    // Called by the connection driver.
    void OnReceive(const unsigned char* data, int length);
    void OnConnectComplete();

    Status GetStatus() const { return m_status; }
    DisconnectReason GetDisconnectReason() const { return m_reason; }
    TcpManager* GetManager() const { return m_manager; }
    TcpConnectionDriver* GetDriver() const { return m_driver; }

    // Milliseconds since the last receive and the last send, capped at 2^31 - 1.
    int GetTimeSinceLastReceive() const;
    int GetTimeSinceLastSend() const;

    bool GetPeerAddress(IpAddress& out) const;
    bool GetLocalAddress(IpAddress& out) const;
    int GetLocalPort() const;

    // Bytes waiting in the output queue.
    int GetQueuedBytes() const { return m_output.GetSize(); }

    int64_t GetBytesSent() const { return m_bytesSent; }
    int64_t GetBytesReceived() const { return m_bytesReceived; }
    int64_t GetPacketsSent() const { return m_packetsSent; }
    int64_t GetPacketsReceived() const { return m_packetsReceived; }

    // The handler; set by the owner, not owned.
    TcpConnectionHandler* m_handler = nullptr;

private:
    int64_t Now() const;
    // Hands bytes to the socket, or to the output queue when it already holds bytes or the socket takes
    // fewer than all of them.
    void WriteBytes(const void* data, int length);
    void WriteFramed(const unsigned char* data, int length);
    void FlushOutput();
    void Deliver(const unsigned char* data, int length);
    void DeliverCompressed(const unsigned char* data, int length);
    void ReceiveDelimited(const unsigned char* data, int length);
    void ReceiveLengthPrefixed(const unsigned char* data, int length);
    // Ends the connection now: detaches driver and manager, then tells the handler.
    void Terminate();

    TcpConnectionDriver* m_driver;
    TarnUtil::MillisecondClock m_clock;
    Status m_status;
    TcpManager* m_manager;
    int64_t m_bytesSent = 0;
    int64_t m_bytesReceived = 0;
    int64_t m_packetsSent = 0;
    int64_t m_packetsReceived = 0;
    int64_t m_connectStart;
    int m_connectTimeoutMs;
    int m_noDataTimeoutMs;
    DisconnectReason m_reason = DisconnectReasonNone;
    int64_t m_lastSend;
    int64_t m_lastReceive;
    int m_keepAliveMs;
    int m_framingMode;
    int m_maxPacketSize;
    int m_compressionLevel;
    unsigned char m_delimiter;
    // Modes 2 to 4: whether the body of a packet is being read, and how many of its bytes are missing.
    bool m_inBody = false;
    int m_missing = 0;
    TarnUtil::Array<unsigned char> m_scratch;
    TarnUtil::Array<unsigned char, 8192> m_reassembly;
    TarnUtil::Deque<unsigned char, 32768> m_output;
    int64_t m_pendingStart = 0;
    int m_lingerMs = 0;
};

} // namespace TcpLibrary
