// The telemetry client's connection (threaded manager, the external-logging client's settings) against a
// logging-server stand-in, both on real sockets, through a relay on loopback that loses a fifth of the
// datagrams each way, doubles and holds back others: thousands of reliable messages of mixed sizes each way
// arrive exactly once, in order and intact.

#include "netlog/clientserver/BaseApi.h"
#include "netlog/udp/UdpLossyProxy.h"
#include "netlog/udp/UdpManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ClientServerCore;
using namespace UdpLibrary;

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr const char* kProtocol = "ExternalLoggingUdp_1";

// Mostly short messages, some a few datagrams long and a few of several kilobytes; some begin with the
// escape byte 0, one is that byte alone.
std::vector<Bytes> MakeMessages(int count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<Bytes> messages;
    for (int i = 0; i < count; ++i)
    {
        uint32_t kind = random() % 100;
        size_t size = kind < 70 ? 1 + random() % 500
                                : (kind < 90 ? 500 + random() % 700
                                             : (kind < 98 ? 1200 + random() % 1800 : 3000 + random() % 5000));
        Bytes message(size);
        for (uint8_t& byte : message)
        {
            byte = static_cast<uint8_t>(random());
        }
        if (i % 13 == 0)
        {
            message[0] = 0;
        }
        messages.push_back(std::move(message));
    }
    messages[messages.size() / 2] = Bytes{0};
    return messages;
}

// The launcher's telemetry client: a threaded connection without compression outside client mode, with
// the timers the external-logging client sets.
class TelemetryClient : public BaseApi
{
public:
    TelemetryClient() : BaseApi(kProtocol, true, false, false, 0, "LossTest", 1)
    {
        UdpParams& params = GetUdpManager().GetParams();
        params.keepAliveDelay = 120000;
        params.noDataTimeout = 500000;
        params.unacknowledgedTimeout = 500000;
        params.SetBindAddress("127.0.0.1");
    }
    void OnConnectFailed() override { ++failed; }
    void OnConnected() override { ++connected; }
    void OnDisconnected() override { ++disconnected; }
    void OnApplicationPacket(const uint8_t* data, int length) override
    {
        received.emplace_back(data, data + length);
    }

    int failed = 0;
    int connected = 0;
    int disconnected = 0;
    std::vector<Bytes> received;
};

// A logging server stand-in on its own thread: accepts one connection, sends its messages on it once, and
// keeps what arrives.
class Server : public UdpManagerHandler, public UdpConnectionHandler
{
public:
    explicit Server(const std::vector<Bytes>& toSend) : m_toSend(toSend)
    {
        UdpParams params;
        params.handler = this;
        params.SetBindAddress("127.0.0.1");
        params.SetProtocolName(kProtocol);
        params.socketCloseDelay = 0;
        params.multiBufferFlushDelay = 0;
        params.crcBytes = 2;
        m_manager = new UdpManager(params);
        m_thread = std::thread(
            [this]
            {
                while (!m_stop.load())
                {
                    m_manager->GiveTime(5, true);
                    if (m_connection != nullptr && !m_sent)
                    {
                        m_sent = true;
                        for (const Bytes& message : m_toSend)
                        {
                            m_connection->Send(4, message.data(), static_cast<int>(message.size()));
                        }
                    }
                    if (m_connection != nullptr)
                    {
                        m_pending = m_connection->TotalPendingBytes();
                        m_ended = m_connection->GetStatus() == UdpConnection::cStatusDisconnected;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
    }

    ~Server() override
    {
        m_stop = true;
        m_thread.join();
        m_manager->Release();
        if (m_connection != nullptr)
        {
            m_connection->Release();
        }
    }

    int Port() const { return m_manager->GetLocalPort(); }
    size_t ReceivedCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    std::vector<Bytes> Received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    int Pending() const { return m_pending.load(); }
    bool Ended() const { return m_ended.load(); }

    void OnConnectRequest(UdpConnection* connection) override
    {
        if (m_connection == nullptr)
        {
            connection->SetHandler(this);
            connection->AddRef();
            m_connection = connection;
        }
    }
    void OnRoutePacket(UdpConnection*, const uint8_t* data, int length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.emplace_back(data, data + length);
    }

private:
    const std::vector<Bytes>& m_toSend;
    UdpManager* m_manager = nullptr;
    UdpConnection* m_connection = nullptr; // used on the server's thread only
    bool m_sent = false;
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_received;
    std::atomic<int> m_pending{0};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

TEST(BaseApiLossTest, TelemetryConnectionDeliversEverythingOnceInOrderAtATwentyPercentLoss)
{
    const std::vector<Bytes> toServer = MakeMessages(2500, 1);
    const std::vector<Bytes> toClient = MakeMessages(2500, 2);
    Server server(toClient);
    UdpTest::LossyProxy::Path path;
    path.lossPercent = 20;
    path.duplicatePercent = 5;
    path.reorderPercent = 10;
    path.reorderDelay = 20;
    UdpTest::LossyProxy proxy(server.Port(), {path, path, 7});

    TelemetryClient client;
    client.Connect(("127.0.0.1:" + std::to_string(proxy.GetPort())).c_str(), 10000, false);
    // Pumped as the launcher pumps it, once a frame at 60 frames a second, until everything has arrived
    // and been acknowledged at both ends.
    bool sent = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && client.failed == 0 && client.disconnected == 0)
    {
        client.GiveTime(1000);
        if (client.connected == 1 && !sent)
        {
            sent = true;
            for (const Bytes& message : toServer)
            {
                ASSERT_TRUE(client.Send(message.data(), static_cast<int>(message.size()), true));
            }
        }
        if (sent && client.received.size() >= toClient.size() && server.ReceivedCount() >= toServer.size() &&
            client.GetConnection()->TotalPendingBytes() == 0 && server.Pending() == 0)
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    ASSERT_EQ(client.connected, 1);
    EXPECT_EQ(client.failed + client.disconnected, 0) << client.GetLastDisconnectReason();
    EXPECT_TRUE(client.received == toClient)
        << "client got " << client.received.size() << " of " << toClient.size();
    EXPECT_TRUE(server.Received() == toServer)
        << "server got " << server.ReceivedCount() << " of " << toServer.size();
    EXPECT_EQ(client.GetConnection()->TotalPendingBytes(), 0);
    EXPECT_EQ(server.Pending(), 0);
    EXPECT_FALSE(server.Ended());
    EXPECT_GT(proxy.GetCounts(0).dropped, 0);
    EXPECT_GT(proxy.GetCounts(1).duplicated, 0);
    client.Disconnect();
}
