/*
 * Tests BaseApi against a real UdpManager on loopback, in one process. TestApi counts the
 * callbacks and TestServer keeps the connections and packets it gets, so a test can pump both ends
 * until the counts it wants appear. Except in the threaded test, both ends read g_now, which moves
 * only when a test moves it, so time-outs of many seconds pass quickly and at exact times.
 * LogCapture lets tests count reconnects and failures by their log lines.
 */
#include "netlog/clientserver/BaseApi.h"

#include "foundation/Log.h"
#include "netlog/udp/UdpManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ClientServerCore;
using namespace UdpLibrary;

namespace
{

using Bytes = std::vector<uint8_t>;

// Starts at 4294967296, beyond 32 bits, so a time cut to 32 bits somewhere would lose its upper
// part. It isn't reset between tests, which therefore rely on differences only.
std::atomic<int64_t> g_now{int64_t(1) << 32};
int64_t TestClock()
{
    return g_now.load();
}

// Keeps the formatted log lines of the test and puts the previous handler back afterwards.
class LogCapture : public TarnUtil::LogHandler
{
public:
    // Has to outlive the objects whose lines it collects, so tests declare it before the TestApi;
    // the API is then destroyed first and the previous handler returns last.
    LogCapture() : m_previous(TarnUtil::GetLogHandler()) { TarnUtil::SetLogHandler(this); }
    ~LogCapture() override { TarnUtil::SetLogHandler(m_previous); }
    void OnLog(int, const char*, const char* format, va_list args) override
    {
        char buffer[2048];
        vsnprintf(buffer, sizeof(buffer), format, args);
        // Lines may come from a manager's thread while the test counts them.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(buffer);
    }
    // Matching only the start lets a test leave out the variable end of a line, such as the
    // address.
    int Count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int count = 0;
        for (const std::string& line : m_lines)
        {
            count += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return count;
    }

private:
    TarnUtil::LogHandler* m_previous = nullptr;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Records what the callbacks report. The members have no lock, because the callbacks are expected
// on the thread that pumps, which connectedThread lets a test check.
class TestApi : public BaseApi
{
public:
    explicit TestApi(bool threading, TarnUtil::MillisecondClock clock = TestClock)
        : BaseApi("TestProtocol_1", threading, false, true, 9999, "ClientServerTest", 1, clock)
    {
    }
    void OnConnectFailed() override { ++failed; }
    void OnConnected() override
    {
        ++connected;
        connectedThread = std::this_thread::get_id();
    }
    void OnDisconnected() override { ++disconnected; }
    void OnApplicationPacket(const uint8_t* data, int length) override
    {
        packets.emplace_back(data, data + length);
    }

    int failed = 0;
    int connected = 0;
    int disconnected = 0;
    std::thread::id connectedThread;
    std::vector<Bytes> packets;
};

// The far end: a manager on loopback that accepts every connection, compressing as method 1 when asked.
class TestServer : public UdpCompressionHandler, public UdpConnectionHandler
{
public:
    // Port 0 lets the system choose a free port, which Address reads back; a fixed port lets a new
    // server take the place of a deleted one.
    explicit TestServer(bool compression, int port = 0, bool threaded = false,
                        TarnUtil::MillisecondClock clock = TestClock)
    {
        UdpParams params;
        params.handler = this;
        params.port = port;
        params.SetBindAddress("127.0.0.1");
        params.SetProtocolName("TestProtocol_1");
        // The reconnect test deletes a server and binds its port again straight away, which a
        // socket kept open for longer would prevent.
        params.socketCloseDelay = 0;
        params.multiBufferFlushDelay = 0;
        params.crcBytes = 2;
        if (compression)
        {
            params.encryptMethod1 = cEncryptMethodUserSupplied;
            params.encryptExpansion1 = 1;
        }
        manager = new UdpManager(params, clock);
        if (threaded)
        {
            manager->StartThread();
        }
    }
    // The thread stops before anything is released. The references taken in OnConnectRequest go
    // last, as they keep the connections usable after the manager has let go of them.
    ~TestServer() override
    {
        manager->StopThread();
        manager->Release();
        for (UdpConnection* connection : accepted)
        {
            connection->Release();
        }
    }
    void OnConnectRequest(UdpConnection* connection) override
    {
        connection->SetHandler(this);
        // The pointer is kept beyond this callback: tests still ask a connection for its
        // disconnect reason after it has terminated.
        connection->AddRef();
        accepted.push_back(connection);
    }
    void OnRoutePacket(UdpConnection*, const uint8_t* data, int length) override
    {
        packets.emplace_back(data, data + length);
    }
    void OnTerminated(UdpConnection*) override { ++terminations; }
    // Without a thread, this does the socket work as well. With one, it only delivers the queued
    // events, so the plain containers are filled on the test's own thread.
    void Pump()
    {
        if (!manager->IsThreadRunning())
        {
            manager->GiveTime(5, true);
        }
        manager->DeliverEvents(5);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(manager->GetLocalPort()); }

    UdpManager* manager;
    std::vector<UdpConnection*> accepted;
    std::vector<Bytes> packets;
    int terminations = 0;
};

// Pumps both ends, the injected clock moving 1 ms a round, until done holds (bounded).
bool PumpUntil(TestApi& api, TestServer* server, const std::function<bool()>& done, int rounds = 4000)
{
    // The condition is checked before each round, so one that already holds moves no time. The
    // default 4000 rounds are 4000 ms on the injected clock and at least 2 s of real time.
    for (int i = 0; i < rounds; ++i)
    {
        if (done())
        {
            return true;
        }
        api.GiveTime(5);
        if (server != nullptr)
        {
            server->Pump();
        }
        g_now += 1;
        usleep(500);
    }
    // Catches a condition fulfilled by the very last round.
    return done();
}

} // namespace

// Covers a whole connection: a refused early send, reliable, unreliable and typed packets, data
// from the server, then a disconnect seen at both ends. TestApi passes compression as false, yet
// the compression counters must move with this server.
TEST(BaseApiTest, ConnectsSendsCompressedPacketsBothWaysAndDisconnects)
{
    TestServer server(true);
    TestApi api(false);
    EXPECT_FALSE(api.Send("early", 5, true)) << "nothing is queued before a connection";
    api.Connect(server.Address().c_str(), 5000, false);
    EXPECT_TRUE(api.IsAttempting());
    ASSERT_TRUE(PumpUntil(api, &server, [&] { return api.connected == 1; }));
    EXPECT_TRUE(api.IsConnected());
    EXPECT_FALSE(api.IsAttempting());
    ASSERT_EQ(server.accepted.size(), 1u);

    std::string text;
    for (int i = 0; i < 40; ++i)
    {
        text += "a line that repeats itself ";
    }
    EXPECT_TRUE(api.Send(text.data(), static_cast<int>(text.size()), true));
    EXPECT_TRUE(api.Send("hello", 5, false));
    LogicalPacket* packet = CreateLogicalPacket("typed", 5);
    EXPECT_TRUE(api.SendPacket(packet, true));
    packet->Release();
    Bytes zeros(1000, 0);
    EXPECT_TRUE(server.accepted[0]->Send(4, zeros.data(), 1000));
    ASSERT_TRUE(
        PumpUntil(api, &server, [&] { return server.packets.size() == 3 && api.packets.size() == 1; }));
    // Searched for rather than compared by position, since reliable and unreliable packets may
    // arrive in either order.
    EXPECT_NE(std::find(server.packets.begin(), server.packets.end(), Bytes(text.begin(), text.end())),
              server.packets.end());
    EXPECT_NE(std::find(server.packets.begin(), server.packets.end(), Bytes{'h', 'e', 'l', 'l', 'o'}),
              server.packets.end());
    EXPECT_NE(std::find(server.packets.begin(), server.packets.end(), Bytes{'t', 'y', 'p', 'e', 'd'}),
              server.packets.end());
    EXPECT_EQ(api.packets[0], zeros);
    EXPECT_GT(api.GetUdpManager().GetCompressionCounters().compressIn, 0)
        << "the long packet went compressed";
    EXPECT_GT(api.GetUdpManager().GetCompressionCounters().decompressOut, 0);
    // The text is 40 times 27 characters, so 1080 + 5 + 5 = 1090 bytes: lengths before
    // compression, without the refused "early".
    EXPECT_EQ(api.GetSendRate().GetValueRate(5000), static_cast<int64_t>(text.size() + 10));
    EXPECT_EQ(api.GetReceiveRate().GetValueRate(5000), 1000);

    api.Disconnect();
    // No pumping comes in between: without a thread, Disconnect reports the end before it returns.
    EXPECT_EQ(api.disconnected, 1);
    EXPECT_FALSE(api.IsConnected());
    EXPECT_EQ(api.GetLastDisconnectReasonCode(), cDisconnectReasonApplication);
    EXPECT_STREQ(api.GetLastDisconnectReason(), "DisconnectReasonApplication");
    EXPECT_EQ(api.GetUdpManager().GetManager(), nullptr) << "the manager ends with the connection";
    EXPECT_FALSE(api.Send("late", 4, true));
    // The client's manager is gone by now, so only the server's pumping can bring the termination.
    ASSERT_TRUE(PumpUntil(api, &server, [&] { return server.terminations == 1; }));
    EXPECT_EQ(server.accepted[0]->GetOtherSideDisconnectReason(), cDisconnectReasonApplication);
    // No reconnect after a Disconnect.
    g_now += 100000;
    // The clock has moved 100000 ms, far past the 5000 ms time-out, so a retry would show here.
    api.GiveTime(5);
    EXPECT_FALSE(api.IsAttempting());
}

// The address is refused before any packet is sent, so each failure arrives inside the call that
// made the attempt, and the count of failures equals the count of attempts.
TEST(BaseApiTest, UnresolvableAddressFailsAtOnceAndIsRetriedOncePerTimeOut)
{
    LogCapture log;
    TestApi api(false);
    api.Connect("0.0.0.0:4000", 10000, true);
    EXPECT_EQ(api.failed, 1);
    EXPECT_EQ(log.Count("BaseApi EstablishConnection failed (TestProtocol_1) most likely unable to resolve "
                        "address (0.0.0.0:4000) to IP"),
              1);
    EXPECT_EQ(api.GetUdpManager().GetManager(), nullptr);
    // Each step gives the clock's advance and the total failures expected after it. At 9999 ms
    // nothing happens, and 1 ms more reaches 10000 and makes the second attempt. The count then
    // starts anew: 5000 is too early, and another 5000 brings the third.
    const struct
    {
        int advance;
        int failures;
    } steps[] = {{0, 1}, {9999, 1}, {1, 2}, {5000, 2}, {5000, 3}};
    for (const auto& step : steps)
    {
        g_now += step.advance;
        // Repeated calls at the same time must not retry more than once.
        for (int i = 0; i < 5; ++i)
        {
            api.GiveTime(0);
        }
        EXPECT_EQ(api.failed, step.failures) << step.advance;
    }
    // Three failures, but the first came from Connect itself.
    EXPECT_EQ(log.Count("BaseApi auto-reconnect initiated (TestProtocol_1) address=0.0.0.0:4000"), 2);
}

TEST(BaseApiTest, ReconnectsAfterTheServerGoesAwayAndComesBack)
{
    LogCapture log;
    TestServer* server = new TestServer(false);
    // Read now, since the server is deleted before its port is needed again.
    int port = server->manager->GetLocalPort();
    TestApi api(false);
    api.Connect(("127.0.0.1:" + std::to_string(port)).c_str(), 10000, true);
    ASSERT_TRUE(PumpUntil(api, server, [&] { return api.connected == 1; }));

    delete server; // its manager ends the connection with reason 4
    // Null, because the server no longer exists; the client learns of the end from what the server
    // sent while going away.
    ASSERT_TRUE(PumpUntil(api, nullptr, [&] { return api.disconnected == 1; }));
    EXPECT_EQ(api.GetLastDisconnectReasonCode(), cDisconnectReasonOtherSideTerminated);
    EXPECT_EQ(api.GetLastOtherSideDisconnectReasonCode(), cDisconnectReasonManagerDeleted);
    EXPECT_STREQ(api.GetLastDisconnectReason(),
                 "DisconnectReasonOtherSideTerminated,DisconnectReasonManagerDeleted");
    EXPECT_EQ(api.GetUdpManager().GetManager(), nullptr);

    // The server comes back on its port; the next attempt waits for the connect time-out since the last one.
    server = new TestServer(false, port);
    // A server that failed to get the port back would make the rest of the test meaningless.
    ASSERT_EQ(server->manager->GetSocketResult(), 0);
    // The clock stands still in this loop. The two waits above took at most 4000 ms each, so at
    // most 8000 ms of the 10000 have passed and no attempt may begin.
    for (int i = 0; i < 20; ++i)
    {
        api.GiveTime(5);
    }
    EXPECT_EQ(log.Count("BaseApi auto-reconnect initiated"), 0);
    g_now += 10000;
    api.GiveTime(5);
    EXPECT_EQ(log.Count("BaseApi auto-reconnect initiated"), 1);
    EXPECT_TRUE(api.IsAttempting());
    ASSERT_TRUE(PumpUntil(api, server, [&] { return api.connected == 2; }));
    // Losing an established connection counts as a disconnect, not as a failed attempt.
    EXPECT_EQ(api.failed, 0);
    EXPECT_TRUE(api.Send("again", 5, true));
    ASSERT_TRUE(PumpUntil(api, server, [&] { return server->packets.size() == 1; }));
    api.Disconnect();
    delete server;
}

// Binding and deleting a server gives a port number on which nobody answers, so the attempt has to
// run into its own time-out.
TEST(BaseApiTest, AttemptThatTimesOutFailsAndIsRetried)
{
    TestServer* server = new TestServer(false);
    int port = server->manager->GetLocalPort();
    delete server; // nothing listens on the port
    TestApi api(false);
    api.Connect(("127.0.0.1:" + std::to_string(port)).c_str(), 3000, true);
    EXPECT_TRUE(api.IsAttempting());
    // At 1 ms a round, 3500 rounds leave 500 to spare beyond the 3000 ms time-out.
    ASSERT_TRUE(PumpUntil(
        api, nullptr, [&] { return api.failed == 1; }, 3500));
    EXPECT_EQ(api.GetLastDisconnectReasonCode(), cDisconnectReasonConnectFail);
    // PumpUntil returns as soon as the failure is counted, before another GiveTime could start the
    // retry.
    EXPECT_FALSE(api.IsAttempting());
    api.GiveTime(5);
    EXPECT_TRUE(api.IsAttempting()) << "the time-out has passed since the attempt began";
}

// Both ends run threads on the real clock, so this test waits with bounded sleeps instead of
// PumpUntil.
TEST(BaseApiTest, ThreadedEventsReachTheApiOnlyInsideGiveTimeAndDestructionFlushes)
{
    TestServer server(true, 0, true, nullptr);
    Bytes big(60000);
    for (size_t i = 0; i < big.size(); ++i)
    {
        // The pattern repeats every 251 bytes, which doesn't line up with blocks of a power of
        // two, so a swapped or doubled piece would show in the comparison.
        big[i] = static_cast<uint8_t>(i % 251);
    }
    {
        TestApi api(true, nullptr);
        api.Connect(server.Address().c_str(), 5000, false);
        // The server (threaded too) confirms at once; the client's thread takes the confirm, but the API
        // hears of it only when pumped.
        for (int i = 0; i < 2000 && server.manager->GetConnectionCount() == 0; ++i)
        {
            usleep(1000);
        }
        ASSERT_EQ(server.manager->GetConnectionCount(), 1);
        // Waits until the client's thread has queued an event; otherwise connected could be 0
        // simply because nothing had arrived yet.
        for (int i = 0; i < 2000 && api.GetUdpManager().GetManager()->GetQueuedEventCount() == 0; ++i)
        {
            usleep(1000);
        }
        EXPECT_EQ(api.connected, 0);
        EXPECT_TRUE(api.IsAttempting());
        EXPECT_TRUE(api.WaitForConnect(5000, true));
        EXPECT_EQ(api.connected, 1);
        // The callback ran on the thread that called WaitForConnect, not on the manager's.
        EXPECT_EQ(api.connectedThread, std::this_thread::get_id());
        server.Pump(); // the server's owner accepts

        EXPECT_TRUE(api.Send(big.data(), static_cast<int>(big.size()), true));
        // Proves that data is still unacknowledged when the scope closes, so the destructor really
        // has something to wait for.
        EXPECT_GT(api.GetConnection()->TotalPendingBytes(), 0);
    } // the destructor waits for the data to be acknowledged, then ends the connection
    // While the destructor waited, only the server's thread was at work, acknowledging the data;
    // the packet and the termination reach the server's handler through these Pump calls.
    for (int i = 0; i < 4000 && server.terminations == 0; ++i)
    {
        server.Pump();
        usleep(1000);
    }
    ASSERT_EQ(server.packets.size(), 1u);
    EXPECT_EQ(server.packets[0], big);
    EXPECT_EQ(server.terminations, 1);
    EXPECT_EQ(server.accepted[0]->GetOtherSideDisconnectReason(), cDisconnectReasonApplication);
}
