#pragma once

#include "netlog/clientserver/BaseApi.h"
#include "netlog/externallogging/ExternalLoggingApi.h"

namespace ExternalLogging
{

// The external-logging client over the reliable UDP connection of BaseApi, protocol
// "ExternalLoggingUdp_1". Packets from the server are ignored.
class ExternalLoggingUdpApi : public ClientServerCore::BaseApi, public ExternalLoggingApi
{
public:
    static constexpr const char* kProtocolName = "ExternalLoggingUdp_1";

    // logFile null: "ExternalLoggingApi.log", also the connection's log channel. clock null: the monotonic
    // clock.
    ExternalLoggingUdpApi(ExternalLoggingApiHandler* handler, bool threading, int defaultPort,
                          const char* logFile, TarnUtil::MillisecondClock clock = nullptr);
    ~ExternalLoggingUdpApi() override;

    void Connect(const char* address, int timeoutMs, bool autoReconnect) override
    {
        ClientServerCore::BaseApi::Connect(address, timeoutMs, autoReconnect);
    }
    void Disconnect() override { ClientServerCore::BaseApi::Disconnect(); }
    void GiveTime(int ms) override { ExternalLoggingApi::GiveTime(ms); }
    bool IsConnected() const override { return ClientServerCore::BaseApi::IsConnected(); }
    bool IsAttempting() const override { return ClientServerCore::BaseApi::IsAttempting(); }
    void WaitForFlush(int timeoutMs) override { ClientServerCore::BaseApi::WaitForFlush(timeoutMs); }

    void OnConnectFailed() override { OnLinkConnectFailed(); }
    void OnConnected() override { OnLinkConnected(); }
    void OnDisconnected() override { OnLinkDisconnected(); }
    void OnApplicationPacket(const uint8_t* /*data*/, int /*length*/) override {}

protected:
    bool SendReliable(const unsigned char* data, int length) override
    {
        return ClientServerCore::BaseApi::Send(data, length, true);
    }
    void GiveLinkTime(int ms) override { ClientServerCore::BaseApi::GiveTime(ms); }
};

} // namespace ExternalLogging
