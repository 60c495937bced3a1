#include "netlog/logging/LoggingUdpConnection.h"

#include "netlog/logging/LoggingTestSupport.h"
#include "netlog/udp/UdpConnection.h"
#include "netlog/udp/UdpManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace LoggingTest;
using Logging::LoggingApi;
using Logging::LoggingConnectionSettings;
using Logging::LoggingUdpConnection;
using testing::ElementsAre;

namespace
{

using Bytes = std::vector<unsigned char>;

std::atomic<int64_t> g_now{int64_t(1) << 32};
int64_t TestClock()
{
    return g_now.load();
}

void Log(LoggingApi& api, int level, const char* channel, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Log(LoggingApi& api, int level, const char* channel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    api.Log(level, channel, format, args);
    va_end(args);
}

// A logging server on loopback: it accepts "LOGAPI_100" connections, answers a login packet with the
// given packets in order and records every packet it receives. Its own thread pumps its manager.
class LoginServer : public UdpLibrary::UdpManagerHandler, public UdpLibrary::UdpConnectionHandler
{
public:
    explicit LoginServer(std::vector<Bytes> replies, int port = 0) : m_replies(std::move(replies))
    {
        UdpLibrary::UdpParams params;
        params.handler = this;
        params.port = port;
        params.SetBindAddress("127.0.0.1");
        params.SetProtocolName("LOGAPI_100");
        params.socketCloseDelay = 0;
        params.multiBufferFlushDelay = 0;
        m_manager = new UdpLibrary::UdpManager(params);
        m_pump = std::thread(
            [this]
            {
                while (!m_stop.load())
                {
                    m_manager->GiveTime(5, true);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
    }
    ~LoginServer() override
    {
        m_stop = true;
        m_pump.join();
        m_manager->Release(); // ends the connections as the manager's deletion
        for (UdpLibrary::UdpConnection* connection : m_accepted)
            connection->Release();
    }
    LoginServer(const LoginServer&) = delete;
    LoginServer& operator=(const LoginServer&) = delete;

    int Port() const { return m_manager->GetLocalPort(); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

    std::vector<Bytes> Packets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    std::vector<Bytes> Entries()
    {
        std::vector<Bytes> entries;
        for (Bytes& packet : Packets())
            if (packet[0] == 2)
                entries.push_back(std::move(packet));
        return entries;
    }
    // The replies went out and the client has acknowledged them.
    bool RepliesTaken()
    {
        UdpLibrary::UdpConnection* connection = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_replied)
                return false;
            connection = m_accepted.back();
        }
        // Outside the lock: the manager's thread holds the connection's lock when it takes this one.
        return connection->TotalPendingBytes() == 0;
    }

    void OnConnectRequest(UdpLibrary::UdpConnection* connection) override
    {
        connection->SetHandler(this);
        connection->AddRef();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted.push_back(connection);
    }
    void OnRoutePacket(UdpLibrary::UdpConnection* connection, const uint8_t* data, int length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packets.emplace_back(data, data + length);
        if (data[0] == 1)
        {
            for (const Bytes& reply : m_replies)
                connection->Send(4, reply.data(), static_cast<int>(reply.size()));
            m_replied = true;
        }
    }

private:
    std::vector<Bytes> m_replies;
    UdpLibrary::UdpManager* m_manager = nullptr;
    std::thread m_pump;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<UdpLibrary::UdpConnection*> m_accepted;
    std::vector<Bytes> m_packets;
    bool m_replied = false;
};

// Pumps the service, the injected clock moving 1 ms a round, until done holds (bounded).
bool PumpUntil(LoggingApi& api, const std::function<bool()>& done, int rounds = 4000)
{
    for (int i = 0; i < rounds; ++i)
    {
        if (done())
            return true;
        api.GiveTime(5);
        g_now += 1;
        usleep(500);
    }
    return done();
}

// The login packet of the service's empty identity at the fake clock's start: type 1, three empty texts,
// 1709659800 big-endian.
const Bytes kLogin = {1, 0, 0, 0, 0x65, 0xe7, 0x56, 0x98};

} // namespace

TEST(LoggingUdpConnectionTest, SettingsReachTheUdpManager)
{
    struct Case
    {
        bool threading;
        bool big;
        int threadSleep, outgoing, incoming, flushDelay, outstandingBytes, outstandingPackets, minWindow,
            initialWindow;
    } cases[] = {
        // Without big buffers reliable channel 0 and the flush delay keep the client preset's values.
        {true, false, 20, 0x40000, 0x20000, 0, 4194304, 4000, 16384, 65536},
        {false, true, 1, 0xf00000, 0x20000, 50, 0xf00000, 102400, 500000, 500000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.big);
        LoggingUdpConnection connection(LoggingConnectionSettings::For(c.threading, c.big));
        ClientServerCore::BaseUdpManager& manager = connection.GetUdpManager();
        EXPECT_STREQ(manager.GetProtocolName(), "LOGAPI_100");
        EXPECT_EQ(manager.IsThreading(), c.threading);
        EXPECT_FALSE(manager.IsCompressing());
        EXPECT_EQ(connection.GetDefaultPort(), 9679);
        const UdpLibrary::UdpManager::Params& params = manager.GetParams();
        EXPECT_EQ(params.threadSleep, c.threadSleep);
        EXPECT_EQ(params.outgoingBufferSize, c.outgoing);
        EXPECT_EQ(params.incomingBufferSize, c.incoming);
        EXPECT_EQ(params.multiBufferFlushDelay, c.flushDelay);
        EXPECT_EQ(params.reliable[0].maxOutstandingBytes, c.outstandingBytes);
        EXPECT_EQ(params.reliable[0].maxOutstandingPackets, c.outstandingPackets);
        EXPECT_EQ(params.reliable[0].minCongestionWindow, c.minWindow);
        EXPECT_EQ(params.reliable[0].initialCongestionWindow, c.initialWindow);
        EXPECT_EQ(connection.GetState(), Logging::LoggingConnection::State::None);
    }
}

TEST(LoggingUdpConnectionTest, ThreadedServiceLogsInAndDeliversEntriesInTheirLayout)
{
    FakeClock clock;
    LoginServer server({{1, 1}});
    {
        ScratchDir failures; // entries still queued at the end are dumped here, not into the working folder
        LoggingApi api(16, true, false, clock);
        api.m_failureDirectory = failures.Path();
        Log(api, 4, "Chan", "early");
        api.Connect(server.Address().c_str(), 5000, false);
        EXPECT_EQ(api.GetStatus(), 2);
        // Real time bounds the waits: the client's manager runs on its own thread here.
        auto waitFor = [&](const std::function<bool()>& done)
        {
            for (int i = 0; i < 5000 && !done(); ++i)
            {
                api.GiveTime(5);
                usleep(1000);
            }
            return done();
        };
        ASSERT_TRUE(waitFor([&] { return api.GetStatus() == 1; }));
        clock.AdvanceMs(0x0102);
        Log(api, 2, "Chan", "now");
        ASSERT_TRUE(waitFor([&] { return api.GetQueuedEntryCount() == 0; }));
        EXPECT_EQ(api.GetQueuedBytes(), 0);

        std::vector<Bytes> packets = server.Packets();
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(packets[0], kLogin);
        // Type 2, level, monotonic time, channel and line each ended by a zero byte, id; big-endian.
        EXPECT_THAT(packets[1], ElementsAre(2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'C', 'h', 'a', 'n', 0, 'e',
                                            'a', 'r', 'l', 'y', 0, 0, 0, 0, 1));
        EXPECT_THAT(packets[2], ElementsAre(2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 1, 2, 'C', 'h', 'a', 'n', 0, 'n',
                                            'o', 'w', 0, 0, 0, 0, 2));
    }
}

TEST(LoggingUdpConnectionTest, LoginRepliesFromTheServer)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> replies;
        int status;
        size_t entries; // how often the one queued entry reaches the server
    } cases[] = {
        {"refused", {{1, 0}}, 3, 0},
        {"not a reply, then one without its outcome", {{7, 1}, {1}}, 3, 0},
        {"accepted with bytes beyond the outcome", {{1, 1, 9, 9}}, 1, 1},
        {"accepted twice: the queue goes out once", {{1, 1}, {1, 1}}, 1, 1},
        {"refused, then accepted", {{1, 0}, {1, 1}}, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        LoginServer server(c.replies);
        ScratchDir failures; // entries still queued at the end are dumped here, not into the working folder
        LoggingApi api(16, false, false, clock);
        api.m_failureDirectory = failures.Path();
        Log(api, 3, "Chan", "queued");
        std::vector<LoggingApi::QueueEntry> queue = api.GetQueue();
        ASSERT_EQ(queue.size(), 1u);
        api.Connect(server.Address().c_str(), 5000, false, TestClock);
        // Once the server sees the replies acknowledged the unthreaded client has handled them.
        ASSERT_TRUE(PumpUntil(api, [&] { return server.RepliesTaken(); }));
        api.GiveTime(5);
        EXPECT_EQ(api.GetStatus(), c.status);
        if (c.entries > 0)
        {
            // Pruning needs every byte sent acknowledged, so the server has seen all the client sent.
            ASSERT_TRUE(PumpUntil(api, [&] { return api.GetQueuedEntryCount() == 0; }));
        }
        else
        {
            EXPECT_EQ(api.GetQueuedEntryCount(), 1u);
        }
        EXPECT_EQ(server.Packets()[0], kLogin);
        EXPECT_EQ(server.Entries(), std::vector<Bytes>(c.entries, LoggingApi::BuildEntryPacket(queue[0])));
    }
}

TEST(LoggingUdpConnectionTest, EntriesLoggedWhileTheServerIsAwayGoOutAfterTheNextLogin)
{
    FakeClock clock;
    auto server = std::make_unique<LoginServer>(std::vector<Bytes>{{1, 1}});
    int port = server->Port();
    ScratchDir failures; // entries still queued at the end are dumped here, not into the working folder
    LoggingApi api(2, false, false, clock);
    api.m_failureDirectory = failures.Path();
    api.Connect(server->Address().c_str(), 3000, true, TestClock);
    Log(api, 4, "Chan", "one");
    ASSERT_TRUE(PumpUntil(api, [&] { return api.GetStatus() == 1 && api.GetQueuedEntryCount() == 0; }));
    ASSERT_EQ(server->Entries().size(), 1u);

    server.reset();
    ASSERT_TRUE(PumpUntil(api, [&] { return api.GetStatus() != 1; }));
    Log(api, 4, "Chan", "two");
    Log(api, 4, "Chan", "three");
    Log(api, 4, "Chan", "four");
    for (int i = 0; i < 20; ++i)
        api.GiveTime(5);
    // The queue keeps its newest entries, within its bound, while nothing acknowledges them.
    std::vector<LoggingApi::QueueEntry> kept = api.GetQueue();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].line, "three");
    EXPECT_EQ(kept[1].line, "four");
    EXPECT_EQ(api.GetQueuedBytes(), kept[0].size + kept[1].size);

    server = std::make_unique<LoginServer>(std::vector<Bytes>{{1, 1}}, port);
    ASSERT_EQ(server->Port(), port);
    g_now += 3000; // the next attempt is due
    ASSERT_TRUE(PumpUntil(api, [&] { return api.GetStatus() == 1 && api.GetQueuedEntryCount() == 0; }));
    std::vector<Bytes> packets = server->Packets();
    EXPECT_THAT(packets, ElementsAre(kLogin, LoggingApi::BuildEntryPacket(kept[0]),
                                     LoggingApi::BuildEntryPacket(kept[1])));
}
