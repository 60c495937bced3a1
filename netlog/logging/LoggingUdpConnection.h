#pragma once

#include "netlog/clientserver/BaseApi.h"
#include "netlog/logging/LoggingApi.h"

namespace Logging
{

// The logging service's connection to a logging server: a BaseApi client ("LOGAPI_100" by default) whose
// UDP manager is set up from LoggingConnectionSettings. Its events reach the handler from inside GiveTime,
// on the owner's thread; the service calls it only under its own lock.
class LoggingUdpConnection : public ClientServerCore::BaseApi, public LoggingConnection
{
public:
    // clock null: the monotonic clock; it times the reconnects and drives the UDP manager.
    explicit LoggingUdpConnection(const LoggingConnectionSettings& settings,
                                  TarnUtil::MillisecondClock clock = nullptr);
    ~LoggingUdpConnection() override;

    using ClientServerCore::BaseApi::Send;

    // LoggingConnection.
    void SetHandler(LoggingConnectionHandler* handler) override { m_handler = handler; }
    void GiveTime(int ms) override { ClientServerCore::BaseApi::GiveTime(ms); }
    // Connected only while the UDP connection itself still is: one that has ended but whose end has not
    // been delivered yet no longer counts.
    State GetState() const override;
    bool Send(const unsigned char* data, int length, bool reliable) override;
    int64_t GetUnacknowledgedReliableBytes() const override;
    void Disconnect() override { ClientServerCore::BaseApi::Disconnect(); }

    // BaseApi.
    void OnConnectFailed() override;
    void OnConnected() override;
    void OnDisconnected() override;
    void OnApplicationPacket(const uint8_t* data, int length) override;

private:
    LoggingConnectionHandler* m_handler = nullptr;
};

} // namespace Logging
