#pragma once

#include "foundation/Clock.h"
#include "foundation/RateTracker.h"
#include "netlog/clientserver/BaseUdpManager.h"
#include "netlog/clientserver/RpcManager.h"
#include "netlog/clientserver/UdpCompressionHandler.h"
#include "netlog/udp/LogicalPacket.h"
#include "netlog/udp/UdpConnection.h"

#include <string>

namespace ClientServerCore
{

// A named client connection over UDP: connects to "host" or "host:port", reconnects automatically at most
// once per connect time-out while auto-reconnect is on, sends packets reliably (reliable channel 0) or not
// (the buffered unreliable channel), and hands received packets to OnApplicationPacket. Its manager and
// socket (and, when threaded, the manager's thread) exist only while a connection or attempt exists.
//
// Every method runs on the owner's thread; connection events reach OnConnected, OnDisconnected,
// OnConnectFailed and OnApplicationPacket only from inside GiveTime (or the waits).
class BaseApi : public UdpCompressionHandler,
                public UdpLibrary::UdpConnectionHandler,
                public RpcManagerHandler
{
public:
    // logChannel null: the default channel. clock null: the monotonic clock; it times the reconnects and
    // the waits and drives the manager.
    BaseApi(const char* protocolName, bool threading, bool compression, bool clientMode, int defaultPort,
            const char* logChannel, int rpcByteOrderMode, TarnUtil::MillisecondClock clock = nullptr);
    ~BaseApi() override;

    BaseApi(const BaseApi&) = delete;
    BaseApi& operator=(const BaseApi&) = delete;

    virtual void Connect(const char* address, int connectTimeout, bool autoReconnect);
    virtual void Reconnect(bool autoReconnect);
    virtual void Disconnect();
    virtual void GiveTime(int milliseconds);
    virtual bool IsConnected() const { return m_connected; }
    virtual bool IsAttempting() const { return m_attempting; }
    // Time-outs in milliseconds; -1 waits without end.
    virtual void WaitWhileConnected(int timeout, bool disconnectAfterwards);
    virtual bool WaitForConnect(int timeout, bool pumpLightly);
    virtual void WaitForFlush(int timeout);

    virtual void OnConnectFailed() = 0;
    virtual void OnConnected() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnApplicationPacket(const uint8_t* data, int length) = 0;

    // False without a connection or when the connection refuses the packet.
    virtual bool SendPacket(const UdpLibrary::LogicalPacket* packet, bool reliable);
    virtual bool Send(const void* data, int length, bool reliable);

    // UdpConnectionHandler
    void OnRoutePacket(UdpLibrary::UdpConnection* connection, const uint8_t* data, int length) override;
    void OnConnectComplete(UdpLibrary::UdpConnection* connection) override;
    void OnTerminated(UdpLibrary::UdpConnection* connection) override;

    // RpcManagerHandler: sends reliably.
    bool SendRpc(const void* data, int length) override { return Send(data, length, true); }

    const char* GetLastDisconnectReason() const { return m_lastReason; }
    int GetLastDisconnectReasonCode() const { return m_lastReasonCode; }
    int GetLastOtherSideDisconnectReasonCode() const { return m_lastOtherReasonCode; }
    const std::string& GetAddress() const { return m_address; }
    int GetDefaultPort() const { return m_defaultPort; }
    // Null while there is no connection.
    UdpLibrary::UdpConnection* GetConnection() const { return m_connection; }
    BaseUdpManager& GetUdpManager() { return *m_udpManager; }
    RpcManager& GetRpcManager() { return m_rpc; }
    TarnGems::IRateTracker& GetReceiveRate() { return m_receiveRate; }
    TarnGems::IRateTracker& GetSendRate() { return m_sendRate; }

protected:
    void EstablishConnection();

private:
    // What a connection's end leaves behind: reasons kept, the callback, the connection released, the
    // manager stopped.
    void EndConnection(UdpLibrary::UdpConnection* connection);
    // Stops the manager of a connection that has ended, outside the report of its end.
    void FinishPendingStop();
    int64_t Now() const;
    int Elapsed(int64_t start) const;
    void PumpForWait();

    RpcManager m_rpc;
    UdpLibrary::UdpConnection* m_connection = nullptr;
    BaseUdpManager* m_udpManager;
    bool m_ownsUdpManager = true;
    bool m_started = false;
    bool m_stopPending = false;
    int m_defaultPort;
    bool m_attempting = false;
    bool m_connected = false;
    int64_t m_attemptTime = 0;
    std::string m_address;
    int m_connectTimeout = 0;
    bool m_autoReconnect = false;
    char m_lastReason[512] = {};
    int m_lastReasonCode = 0;
    int m_lastOtherReasonCode = 0;
    TarnUtil::MillisecondClock m_clock;
    TarnGems::TRateTracker<10> m_receiveRate;
    TarnGems::TRateTracker<10> m_sendRate;
    int m_destroyFlushTime = 5000;
};

} // namespace ClientServerCore
