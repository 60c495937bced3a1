/*
 * Tests a UdpManager in two settings. Most tests hand it a fake driver, so that the test plays the
 * network: it queues datagrams, lets the manager run a pass with GiveTime, and then inspects the
 * recorded sends, while time moves only when the test moves it. The others run managers over real
 * loopback sockets and pump them until a condition holds or a limit is reached. In both settings,
 * recording handlers collect what the managers and connections report. Handlers and drivers are
 * declared before the manager that uses them, so that they are destroyed after it.
 */
#include "netlog/udp/UdpManager.h"

#include "netlog/udp/UdpPlatformDriver.h"
#include "netlog/udp/UdpTestHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <unistd.h>

using namespace UdpLibrary;
using namespace UdpTest;

namespace
{

// On a little-endian host this integer lies in memory as 0A 00 00 09, with the first octet in the
// lowest byte.
constexpr uint32_t kStranger = 0x0900000A; // 10.0.0.9 in network order

// A driver without a socket: datagrams are queued by the test, sends are recorded, the clock is the
// test's, and only dotted addresses resolve.
class FakeDriver : public UdpDriver
{
public:
    // Used in both directions: address and port are the sender's in incoming, and the
    // destination's in sent.
    struct Datagram
    {
        Bytes bytes;
        uint32_t address = 0;
        int port = 0;
    };

    // The single = is an assignment on purpose: the call marks the socket open and reports success
    // in one step.
    bool SocketOpen(int, int, int, const char*) override { return open = true; }
    void SocketClose() override { open = false; }
    // Returns the datagram's length, or -1 when nothing waits. An empty datagram gives 0, so the
    // two cases stay apart.
    int SocketReceive(void* buffer, int size, uint32_t* address, int* port) override
    {
        if (incoming.empty())
        {
            return -1;
        }
        Datagram datagram = incoming.front();
        incoming.pop_front();
        int length = static_cast<int>(datagram.bytes.size());
        // The datagram has already been taken off the queue, so one too large for the buffer is
        // dropped and does not block those behind it.
        if (length > size)
        {
            return -1;
        }
        std::copy(datagram.bytes.begin(), datagram.bytes.end(), static_cast<uint8_t*>(buffer));
        *address = datagram.address;
        *port = datagram.port;
        return length;
    }
    // Copies the bytes, because the caller's buffer may be reused before the test looks at them.
    bool SocketSend(const void* data, int length, uint32_t address, int port) override
    {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        sent.push_back({Bytes(bytes, bytes + length), address, port});
        return true;
    }
    // Recorded in the same list as ordinary sends, so a test that expects silence notices these
    // too.
    bool SocketSendPortAlive(const void* data, int length, uint32_t address, int port) override
    {
        return SocketSend(data, length, address, port);
    }
    bool GetLocalIp(uint32_t* address) override
    {
        *address = 0;
        return true;
    }
    int GetLocalPort() override { return 4000; }
    bool GetHostByName(uint32_t* address, const char* name) override
    {
        *address = 0;
        return ParseDottedAddress(name, address) && *address != 0;
    }
    bool GetSelectedIp(uint32_t*, bool) override { return false; }
    void Sleep(int) override {}
    // Time stands still between changes to now, so a timer falls due only when a test adds to it.
    int64_t GetClock() override { return now; }

    void Queue(const Bytes& bytes, uint32_t address, int port) { incoming.push_back({bytes, address, port}); }
    // Sends of the given connection-level type.
    std::vector<Datagram> SentOfType(uint8_t type) const
    {
        std::vector<Datagram> result;
        for (const Datagram& datagram : sent)
        {
            // The zero first byte is required as well, so application data whose second byte
            // happens to equal the type is not counted.
            if (datagram.bytes.size() >= 2 && datagram.bytes[0] == 0 && datagram.bytes[1] == type)
            {
                result.push_back(datagram);
            }
        }
        return result;
    }

    std::deque<Datagram> incoming;
    std::vector<Datagram> sent;
    // Starts at 4294967296, just beyond 32 bits, so a time that was cut to 32 bits anywhere would
    // differ from the full value.
    std::atomic<int64_t> now{int64_t(1) << 32};
    bool open = false;
};

// Builds the bytes of a connect request as a remote side would send them. Tests vary the connect
// code to tell requests apart and to find it again in the manager's answers.
Bytes ConnectRequest(uint32_t connectCode, const char* protocol = "")
{
    ConnectRequestPacket request;
    request.connectCode = connectCode;
    request.maxRawPacketSize = 512;
    CopyText(request.protocolName, protocol, sizeof(request.protocolName));
    uint8_t bytes[64];
    int length = request.Encode(bytes, sizeof(bytes));
    return Bytes(bytes, bytes + length);
}

// Accepts every incoming connection with one recording handler and keeps a reference to each.
class AcceptingHandler : public UdpManagerHandler
{
public:
    // With accept false the handler attaches nothing, which is how a connection gets refused.
    explicit AcceptingHandler(bool accept = true) : m_accept(accept) {}
    ~AcceptingHandler() override
    {
        // Gives back the references taken in OnConnectRequest.
        for (UdpConnection* connection : accepted)
        {
            connection->Release();
        }
    }
    void OnConnectRequest(UdpConnection* connection) override
    {
        // Counted before the decision, so refused requests show up too.
        ++requests;
        // Lets a test check on which thread the callback ran.
        threads.push_back(std::this_thread::get_id());
        if (m_accept)
        {
            connection->SetHandler(&handler);
            // The extra reference keeps the connection readable after the manager has let go of
            // it; tests look at its status and disconnect reasons then.
            connection->AddRef();
            accepted.push_back(connection);
        }
    }

    // Shared by all accepted connections, so their packets and terminations end up in one record.
    RecordingHandler handler;
    std::vector<UdpConnection*> accepted;
    std::vector<std::thread::id> threads;
    int requests = 0;

private:
    bool m_accept;
};

// A manager reference that is released at the end of the scope.
struct ManagerHolder
{
    // Takes over the reference the caller got from new and adds none of its own, so the
    // destructor's Release balances the construction.
    explicit ManagerHolder(UdpManager* manager) : m(manager) {}
    ~ManagerHolder() { m->Release(); }
    UdpManager* operator->() const { return m; }
    UdpManager* m;
};

// The parameters hold a plain pointer to the driver, so the driver has to outlive the manager.
// Without a handler the manager accepts no incoming connections.
UdpParams FakeParams(FakeDriver* driver, UdpManagerHandler* handler = nullptr)
{
    UdpParams params;
    params.driver = driver;
    params.handler = handler;
    params.socketCloseDelay = 0;
    return params;
}

// Sets no port: the tests ask the manager for the one it got, through Target.
UdpParams LoopbackParams(UdpManagerHandler* handler = nullptr)
{
    UdpParams params;
    params.handler = handler;
    params.SetBindAddress("127.0.0.1");
    params.socketCloseDelay = 0;
    params.multiBufferFlushDelay = 0;
    return params;
}

// Pumps the managers (and delivers their events when queued) until done holds; real time, bounded.
bool PumpUntil(std::initializer_list<UdpManager*> managers, const std::function<bool()>& done,
               int limitMilliseconds = 5000)
{
    // The limit counts passes, each with a sleep of one millisecond, so the real time can be
    // somewhat longer than limitMilliseconds. The condition is tested before the first pass, so
    // one that already holds returns at once.
    for (int i = 0; i < limitMilliseconds; ++i)
    {
        if (done())
        {
            return true;
        }
        for (UdpManager* manager : managers)
        {
            // A manager with a running thread is driven by that thread; here only its queued
            // events are handed out.
            if (!manager->IsThreadRunning())
            {
                manager->GiveTime(5, true);
            }
            // Delivery happens on the calling thread, so the handlers run in the test's thread
            // even when the manager has a thread of its own.
            if (manager->GetEventQueuing())
            {
                manager->DeliverEvents(5);
            }
        }
        usleep(1000);
    }
    // Tested once more, because the last pass may have fulfilled it.
    return done();
}

// The address carries the port, so the default port passed next to it to EstablishConnection has
// no effect.
std::string Target(UdpManager* manager)
{
    return "127.0.0.1:" + std::to_string(manager->GetLocalPort());
}

// The text is copied into the returned string before the local buffer goes out of scope.
std::string ReasonText(UdpConnection* connection)
{
    char buffer[128];
    return connection->GetDisconnectReasonText(buffer, sizeof(buffer));
}

} // namespace

TEST(UdpManagerTest, NextPrime)
{
    // Pairs of argument and result: the smallest prime not below the argument. A prime gives
    // itself (7919), 0 gives 2, and 7920 moves up to 7927.
    const int cases[][2] = {{0, 2},   {2, 2},     {3, 3},       {10, 11},
                            {20, 23}, {100, 101}, {7919, 7919}, {7920, 7927}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(UdpManager::NextPrime(c[0]), c[1]) << c[0];
    }
}

TEST(UdpManagerTest, TwoManagersOnLoopbackConnectExchangeAndDisconnectWithReasons)
{
    AcceptingHandler server;
    ManagerHolder serverManager(new UdpManager(LoopbackParams(&server)));
    ManagerHolder clientManager(new UdpManager(LoopbackParams()));
    ASSERT_EQ(serverManager->GetSocketResult(), 0);
    ASSERT_EQ(clientManager->GetSocketResult(), 0);

    RecordingHandler client;
    UdpConnection* connection = clientManager->EstablishConnection(Target(serverManager.m).c_str(), 1, 5000);
    ASSERT_NE(connection, nullptr);
    connection->SetHandler(&client);
    // The connect completes only after a round trip, so both managers have to be pumped. The
    // server has accepted by the time the client hears of it.
    ASSERT_TRUE(PumpUntil({clientManager.m, serverManager.m}, [&] { return client.connectCompletes == 1; }));
    ASSERT_EQ(server.accepted.size(), 1u);
    UdpConnection* accepted = server.accepted[0];

    // Reliable data both ways, one of them large enough to be fragmented, and an unreliable packet.
    Bytes large(20000);
    for (size_t i = 0; i < large.size(); ++i)
    {
        // Since 7 is odd, the pattern takes all 256 byte values before it repeats; index 37, for
        // example, gives 260, stored as 4. A fragment that was lost or put in the wrong place
        // would therefore nearly always change the comparison.
        large[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    EXPECT_TRUE(connection->Send(4, large.data(), static_cast<int>(large.size())));
    EXPECT_TRUE(connection->Send(1, "ping", 4));
    EXPECT_TRUE(accepted->Send(4, "pong", 4));
    ASSERT_TRUE(PumpUntil({clientManager.m, serverManager.m},
                          [&] { return server.handler.packets.size() == 2 && client.packets.size() == 1; }));
    // The unreliable ping and the fragmented reliable data have no order between them, so either
    // may arrive first.
    EXPECT_TRUE((server.handler.packets[0] == ToBytes("ping") && server.handler.packets[1] == large) ||
                (server.handler.packets[1] == ToBytes("ping") && server.handler.packets[0] == large));
    EXPECT_EQ(client.packets[0], ToBytes("pong"));
    UdpManagerStatistics stats;
    clientManager->GetStats(&stats);
    EXPECT_EQ(stats.connectionCount, 1);
    EXPECT_GT(stats.packetsSent, 0);
    EXPECT_GT(stats.bytesReceived, 0);

    connection->Disconnect(cDisconnectReasonApplication);
    // The handler is called within Disconnect itself; no pumping lies between the two lines.
    EXPECT_EQ(client.terminations, 1);
    EXPECT_EQ(ReasonText(connection), "DisconnectReasonApplication");
    ASSERT_TRUE(
        PumpUntil({clientManager.m, serverManager.m}, [&] { return server.handler.terminations == 1; }));
    // The far side records two reasons: its own says that the other side ended the connection, and
    // the other holds the reason carried in the terminate packet.
    EXPECT_EQ(accepted->GetDisconnectReason(), cDisconnectReasonOtherSideTerminated);
    EXPECT_EQ(accepted->GetOtherSideDisconnectReason(), cDisconnectReasonApplication);
    // The references still held here and by the server's handler do not keep a disconnected
    // connection in a manager's count.
    EXPECT_EQ(serverManager->GetConnectionCount(), 0);
    EXPECT_EQ(clientManager->GetConnectionCount(), 0);
    connection->Release();
}

TEST(UdpManagerTest, DestroyingAManagerEndsItsConnectionsWithoutHandlerCalls)
{
    AcceptingHandler server;
    ManagerHolder serverManager(new UdpManager(LoopbackParams(&server)));
    // A plain pointer and not a holder, because the test has to release the manager in the middle.
    UdpManager* clientManager = new UdpManager(LoopbackParams());
    RecordingHandler client;
    UdpConnection* connection = clientManager->EstablishConnection(Target(serverManager.m).c_str(), 1, 5000);
    ASSERT_NE(connection, nullptr);
    connection->SetHandler(&client);
    ASSERT_TRUE(PumpUntil({clientManager, serverManager.m}, [&] { return client.connectCompletes == 1; }));
    // This was the only reference to the manager, so it is destroyed here. The connection object
    // lives on through the reference the test got from EstablishConnection.
    clientManager->Release();
    EXPECT_EQ(connection->GetStatus(), UdpConnection::cStatusDisconnected);
    EXPECT_EQ(connection->GetDisconnectReason(), cDisconnectReasonManagerDeleted);
    // The owner is itself tearing the manager down, so the connection ends without a callback; its
    // status and reason still tell what happened.
    EXPECT_EQ(client.terminations, 0);
    EXPECT_FALSE(connection->Send(4, "late", 4));
    connection->Release();
    // The other side hears the terminate.
    ASSERT_TRUE(PumpUntil({serverManager.m}, [&] { return server.handler.terminations == 1; }));
    // Only the server was pumped since, so the terminate had already been sent while the client's
    // manager was being destroyed.
    EXPECT_EQ(server.accepted[0]->GetOtherSideDisconnectReason(), cDisconnectReasonManagerDeleted);
}

TEST(UdpManagerTest, EstablishConnectionAddressesAndLimits)
{
    FakeDriver driver;
    UdpParams params = FakeParams(&driver);
    params.maxConnections = 2;
    ManagerHolder manager(new UdpManager(params));

    // The port in the address wins over the default port 5000.
    UdpConnection* first = manager->EstablishConnection("10.0.0.2:7000", 5000, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetPort(), 7000);
    EXPECT_EQ(first->GetAddress(), 0x0200000Au);
    // The first slice sent the connect request to that port.
    ASSERT_EQ(driver.SentOfType(cUdpPacketConnect).size(), 1u);
    EXPECT_EQ(driver.SentOfType(cUdpPacketConnect)[0].port, 7000);

    // A second connection to the same address and port is refused with null; the caller does not
    // get the existing one back.
    EXPECT_EQ(manager->EstablishConnection("10.0.0.2:7000", 1, 0), nullptr) << "already connected";
    EXPECT_EQ(manager->EstablishConnection("10.0.0.2", 7000, 0), nullptr) << "the same by default port";
    EXPECT_EQ(manager->EstablishConnection("no.such.host", 7000, 0), nullptr);
    // Parses as an address, but the driver reports zero as unresolved.
    EXPECT_EQ(manager->EstablishConnection("0.0.0.0", 7000, 0), nullptr);
    EXPECT_EQ(manager->EstablishConnection(nullptr, 7000, 0), nullptr);

    UdpConnection* second = manager->EstablishConnection("10.0.0.2", 7001, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(manager->EstablishConnection("10.0.0.3", 7001, 0), nullptr) << "manager full";
    // Disconnecting is what frees the place under maxConnections; the test's own reference is
    // still held at this point and dropped on the next line.
    second->Disconnect();
    second->Release();
    UdpConnection* third = manager->EstablishConnection("10.0.0.3", 7001, 0);
    EXPECT_NE(third, nullptr) << "room again after a disconnect";
    third->Release();
    first->Release();
}

// A stranger is a sender with no connection here. Ordinary traffic from one is answered with an
// unreachable packet, if the parameters allow it, so that a side still believing in a connection
// learns that it is gone.
TEST(UdpManagerTest, DatagramsFromStrangers)
{
    struct Case
    {
        Bytes datagram;
        bool answered;
    };
    // An unreachable packet must not be answered with another one, or two managers could keep
    // replying to each other. Terminate, port alive, expect incoming and an empty datagram also
    // stay without an answer.
    const Case cases[] = {
        {{0, cUdpPacketClockSync}, true},
        {{'a', 'b', 'c'}, true},
        {{0, cUdpPacketUnreachableConnection}, false},
        {{0, cUdpPacketTerminate, 1, 2, 3, 4, 0, 6}, false},
        {{0, cUdpPacketPortAlive}, false},
        {{0, cUdpPacketExpectIncoming, 1, 2, 3, 4}, false},
        {{}, false},
    };
    for (bool reply : {true, false})
    {
        FakeDriver driver;
        UdpParams params = FakeParams(&driver);
        params.replyUnreachable = reply;
        ManagerHolder manager(new UdpManager(params));
        for (const Case& c : cases)
        {
            // Cleared for each case, so that the checks below see only the answer to this
            // datagram.
            driver.sent.clear();
            driver.Queue(c.datagram, kStranger, 555);
            manager->GiveTime(10, true);
            // The expected answer is spelled out in bytes, which pins the packet's form on the
            // wire and not merely the constant's name.
            bool answered = driver.sent.size() == 1 && driver.sent[0].bytes == Bytes{0, 29} &&
                            driver.sent[0].address == kStranger && driver.sent[0].port == 555;
            EXPECT_EQ(answered, c.answered && reply)
                << "type " << (c.datagram.size() > 1 ? c.datagram[1] : -1);
            // A false answered could also mean a wrong or a second packet, so silence is checked
            // separately.
            if (!(c.answered && reply))
            {
                EXPECT_TRUE(driver.sent.empty());
            }
        }
        EXPECT_EQ(manager->GetConnectionCount(), 0);
    }
}

TEST(UdpManagerTest, RefusedConnectRequestIsConfirmedThenTerminatedWithReason10)
{
    // Without queuing the handler decides during GiveTime; with it, the decision falls in
    // DeliverEvents. What goes out on the wire has to be the same.
    for (bool queuing : {false, true})
    {
        FakeDriver driver;
        AcceptingHandler refusing(false);
        UdpParams params = FakeParams(&driver, &refusing);
        params.eventQueuing = queuing;
        ManagerHolder manager(new UdpManager(params));
        driver.Queue(ConnectRequest(0x11223344), kStranger, 555);
        manager->GiveTime(10, true);
        if (queuing)
        {
            EXPECT_EQ(refusing.requests, 0) << "the request waits for delivery";
            // Until the handler has decided, the connection exists and takes up a place.
            EXPECT_EQ(manager->GetConnectionCount(), 1);
            manager->DeliverEvents(1000);
        }
        EXPECT_EQ(refusing.requests, 1);
        ASSERT_EQ(driver.sent.size(), 2u);
        EXPECT_EQ(driver.sent[0].bytes[1], cUdpPacketConfirm);
        TerminatePacket terminate;
        // Decode does not look at the type byte, so the type is checked on its own in the next
        // line.
        ASSERT_TRUE(TerminatePacket::Decode(driver.sent[1].bytes.data(), 8, &terminate));
        EXPECT_EQ(driver.sent[1].bytes[1], cUdpPacketTerminate);
        EXPECT_EQ(terminate.connectCode, 0x11223344u);
        EXPECT_EQ(terminate.reason, cDisconnectReasonConnectionRefused);
        EXPECT_EQ(manager->GetConnectionCount(), 0);
        // The refusal leaves no further event behind for the handler.
        EXPECT_EQ(manager->GetQueuedEventCount(), 0);
    }
}

TEST(UdpManagerTest, ConnectFloodFromManyAddressesIsBoundedByTheConnectionLimit)
{
    for (bool queuing : {false, true})
    {
        FakeDriver driver;
        AcceptingHandler accepting;
        UdpParams params = FakeParams(&driver, &accepting);
        params.maxConnections = 3;
        params.eventQueuing = queuing;
        ManagerHolder manager(new UdpManager(params));
        for (uint32_t i = 0; i < 200; ++i)
        {
            driver.Queue(ConnectRequest(1000 + i), htonl(0x0A000000u + i + 1), 1000 + static_cast<int>(i));
        }
        manager->GiveTime(1000, true);
        EXPECT_EQ(manager->GetConnectionCount(), 3);
        EXPECT_EQ(driver.SentOfType(cUdpPacketConfirm).size(), 3u) << "the rest is dropped without answer";
        // With queuing there is at most one request event for each connection that got in, so the
        // flood cannot grow the event queue either; without queuing it is empty.
        EXPECT_LE(manager->GetQueuedEventCount(), 3);
        // Without queuing the handler has already been called and this delivers nothing.
        manager->DeliverEvents(1000);
        EXPECT_EQ(accepting.accepted.size(), 3u);
    }
    // A manager without a handler takes no incoming connection at all.
    FakeDriver driver;
    // Nobody could accept the connection, so the request gets neither a confirm nor a terminate.
    ManagerHolder manager(new UdpManager(FakeParams(&driver)));
    driver.Queue(ConnectRequest(1), kStranger, 1);
    manager->GiveTime(10, true);
    EXPECT_EQ(manager->GetConnectionCount(), 0);
    EXPECT_TRUE(driver.sent.empty());
}

TEST(UdpManagerTest, QueuedEventsWaitForDeliveryInOrder)
{
    FakeDriver driver;
    AcceptingHandler accepting;
    UdpParams params = FakeParams(&driver, &accepting);
    params.eventQueuing = true;
    ManagerHolder manager(new UdpManager(params));
    driver.Queue(ConnectRequest(77), kStranger, 555);
    driver.Queue(ToBytes("first"), kStranger, 555);
    driver.Queue(ToBytes("second"), kStranger, 555);
    EXPECT_TRUE(manager->GiveTime(10, true));
    EXPECT_EQ(accepting.requests, 0);
    // One connect request and two packets.
    EXPECT_EQ(manager->GetQueuedEventCount(), 3);
    // The clock has not moved since the events were queued.
    EXPECT_EQ(manager->LastEventAge(), 0);

    driver.now += 40;
    // No GiveTime runs between the change of the clock and the delivery, so the manager has to be
    // told to read the clock again.
    manager->UpdateClock();
    manager->DeliverEvents(1000);
    EXPECT_EQ(accepting.requests, 1);
    ASSERT_EQ(accepting.handler.packets.size(), 2u);
    EXPECT_EQ(accepting.handler.packets[0], ToBytes("first"));
    EXPECT_EQ(accepting.handler.packets[1], ToBytes("second"));
    // The events were queued 40 ticks before they were delivered, and the age is still available
    // after the queue has emptied.
    EXPECT_EQ(manager->LastEventAge(), 40);

    // Switching queuing off delivers what still waits at the next pass.
    driver.Queue(ToBytes("third"), kStranger, 555);
    // Queuing is still on, so this packet only joins the queue.
    manager->GiveTime(10, true);
    manager->SetEventQueuing(false);
    // No datagram is waiting, so the true result comes from the leftover event being delivered.
    EXPECT_TRUE(manager->GiveTime(10, true));
    EXPECT_EQ(accepting.handler.packets.size(), 3u);
    driver.Queue(ToBytes("fourth"), kStranger, 555);
    manager->GiveTime(10, true);
    EXPECT_EQ(accepting.handler.packets.size(), 4u) << "delivered at once now";
}

TEST(UdpManagerTest, RoutePacketsBeyondTheEventBoundEndTheConnection)
{
    FakeDriver driver;
    AcceptingHandler accepting;
    UdpParams params = FakeParams(&driver, &accepting);
    params.eventQueuing = true;
    params.maxReassembledSize = 1000;
    params.packetPoolMax = 1;
    params.pooledPacketSize = 100;
    ManagerHolder manager(new UdpManager(params)); // bound: 2000 bytes of queued data
    driver.Queue(ConnectRequest(77), kStranger, 555);
    for (int i = 0; i < 10; ++i)
    {
        // With 300 bytes each, six packets make 1800 and fit under the bound of 2000; the seventh
        // would make 2100 and ends the connection.
        driver.Queue(Bytes(300, static_cast<uint8_t>('a' + i)), kStranger, 555);
    }
    manager->GiveTime(1000, true);
    // The connection is gone from the manager although the handler has not been told yet.
    EXPECT_EQ(manager->GetConnectionCount(), 0);
    UdpManagerStatistics stats;
    manager->GetStats(&stats);
    EXPECT_EQ(stats.eventOverflowDisconnects, 1);
    TerminatePacket terminate;
    ASSERT_FALSE(driver.SentOfType(cUdpPacketTerminate).empty());
    ASSERT_TRUE(
        TerminatePacket::Decode(driver.SentOfType(cUdpPacketTerminate)[0].bytes.data(), 8, &terminate));
    // Running over the event bound is reported to the other side with the same reason as a
    // reliable overflow.
    EXPECT_EQ(terminate.reason, cDisconnectReasonReliableOverflow);
    manager->DeliverEvents(1000);
    ASSERT_EQ(accepting.handler.packets.size(), 6u) << "what fitted is still delivered, in order";
    // The packets are filled with 'a', 'b' and so on, so the sixth and last to fit holds 'f'.
    EXPECT_EQ(accepting.handler.packets[5], Bytes(300, 'f'));
    // The termination reaches the handler even though the data had hit the bound.
    EXPECT_EQ(accepting.handler.terminations, 1);
}

TEST(UdpManagerTest, PollingBudgetZeroReadsNothingButGivesConnectionsTime)
{
    FakeDriver driver;
    ManagerHolder manager(new UdpManager(FakeParams(&driver)));
    UdpConnection* connection = manager->EstablishConnection("10.0.0.2:7000", 0, 0);
    ASSERT_NE(connection, nullptr);
    driver.Queue(ToBytes("waiting"), kStranger, 1);
    // Far enough for the next connect attempt to fall due; the first one went out within
    // EstablishConnection.
    driver.now += 1100;
    EXPECT_FALSE(manager->GiveTime(0, true));
    // A budget of zero leaves the datagram in the driver's queue, while the connection still got
    // its slice.
    EXPECT_EQ(driver.incoming.size(), 1u);
    EXPECT_EQ(driver.SentOfType(cUdpPacketConnect).size(), 2u) << "the retry fell due";
    // Without connection time nothing is retried.
    driver.now += 1100;
    manager->GiveTime(0, false);
    EXPECT_EQ(driver.SentOfType(cUdpPacketConnect).size(), 2u);
    // A connection the application released ends at its next slice.
    connection->Release();
    driver.now += 1100;
    manager->GiveTime(0, true);
    EXPECT_EQ(manager->GetConnectionCount(), 0);
}

// A remap has to prove that it belongs to the connection: both codes must match and the address
// must be the same. Only the port may differ.
TEST(UdpManagerTest, RemapMovesAConnectionToTheSendersNewPort)
{
    FakeDriver driver;
    AcceptingHandler accepting;
    ManagerHolder manager(new UdpManager(FakeParams(&driver, &accepting)));
    driver.Queue(ConnectRequest(0xABCD), kStranger, 555);
    manager->GiveTime(10, true);
    ASSERT_EQ(accepting.accepted.size(), 1u);
    UdpConnection* connection = accepting.accepted[0];

    RemapRequestPacket remap;
    remap.connectCode = 0xABCD;
    remap.encryptCode = connection->GetEncryptCode() + 1;
    uint8_t bytes[RemapRequestPacket::cSize];
    // Encode fills the buffer while the constructor's arguments are evaluated, so the bytes are in
    // place before Bytes copies them.
    driver.Queue(Bytes(bytes, bytes + remap.Encode(bytes, sizeof(bytes))), kStranger, 556);
    // Drops the confirm of the connect, so that only answers to the remap are counted.
    driver.sent.clear();
    manager->GiveTime(10, true);
    EXPECT_EQ(connection->GetPort(), 555) << "wrong encrypt code";
    // The failed remap is answered like other traffic from a stranger.
    EXPECT_EQ(driver.SentOfType(cUdpPacketUnreachableConnection).size(), 1u);

    remap.encryptCode = connection->GetEncryptCode();
    // Both codes are right this time. Adding 1 to the integer changes one octet of the address,
    // enough to make it another host.
    driver.Queue(Bytes(bytes, bytes + remap.Encode(bytes, sizeof(bytes))), kStranger + 1, 556);
    manager->GiveTime(10, true);
    EXPECT_EQ(connection->GetPort(), 555) << "another address";

    driver.Queue(Bytes(bytes, bytes + remap.Encode(bytes, sizeof(bytes))), kStranger, 556);
    // Sent from the new port straight after the remap, so it reaches the handler only if the remap
    // took effect before this datagram was read.
    driver.Queue(ToBytes("moved"), kStranger, 556);
    manager->GiveTime(10, true);
    EXPECT_EQ(connection->GetPort(), 556);
    ASSERT_EQ(accepting.handler.packets.size(), 1u);
    EXPECT_EQ(accepting.handler.packets[0], ToBytes("moved"));
}

TEST(UdpManagerTest, ThreadedManagerDeliversEventsOnlyWhenTheOwnerPumps)
{
    AcceptingHandler server;
    ManagerHolder serverManager(new UdpManager(LoopbackParams(&server)));
    ASSERT_TRUE(serverManager->StartThread());
    EXPECT_TRUE(serverManager->GetEventQueuing()) << "the thread switches queuing on";
    // A second start while the thread runs is refused.
    EXPECT_FALSE(serverManager->StartThread());
    ManagerHolder clientManager(new UdpManager(LoopbackParams()));
    RecordingHandler client;
    UdpConnection* connection = clientManager->EstablishConnection(Target(serverManager.m).c_str(), 1, 5000);
    ASSERT_NE(connection, nullptr);
    connection->SetHandler(&client);

    // Only the client is pumped: the server's thread answers, but its handler hears nothing yet.
    for (int i = 0; i < 5000 && client.connectCompletes == 0; ++i)
    {
        clientManager->GiveTime(5, true);
        usleep(1000);
    }
    ASSERT_EQ(client.connectCompletes, 1);
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_TRUE(connection->Send(4, &i, sizeof(i)));
    }
    // Nothing pending any more means that the server's thread has received and acknowledged all 20
    // packets, though its owner has not pumped once.
    ASSERT_TRUE(PumpUntil({clientManager.m}, [&] { return connection->TotalPendingBytes() == 0; }));
    EXPECT_EQ(server.requests, 0);
    // The connect request and the 20 packets.
    EXPECT_GE(serverManager->GetQueuedEventCount(), 21);

    serverManager->DeliverEvents(1000);
    EXPECT_EQ(server.requests, 1);
    ASSERT_EQ(server.handler.packets.size(), 20u);
    for (int i = 0; i < 20; ++i)
    {
        // The sender passed the raw bytes of its int, so the same bytes of this loop's int are the
        // expected packet; this also checks the order.
        EXPECT_EQ(server.handler.packets[static_cast<size_t>(i)],
                  Bytes(reinterpret_cast<uint8_t*>(&i), reinterpret_cast<uint8_t*>(&i) + 4));
    }
    ASSERT_EQ(server.threads.size(), 1u);
    // The callback ran on the thread that called DeliverEvents and not on the manager's own.
    EXPECT_EQ(server.threads[0], std::this_thread::get_id());

    // The server's owner sends while its thread runs; then the thread stops amid traffic.
    UdpConnection* accepted = server.accepted[0];
    for (int i = 0; i < 50; ++i)
    {
        // Sent reliably, so all 50 must arrive even though the thread is stopped before the
        // traffic has settled. The client's packets are unreliable and are not counted.
        accepted->Send(4, "from server", 11);
        connection->Send(1, "from client", 11);
        clientManager->GiveTime(1, true);
        serverManager->DeliverEvents(1);
    }
    serverManager->StopThread();
    EXPECT_FALSE(serverManager->IsThreadRunning());
    // With the thread stopped, PumpUntil gives the server's manager its time from here, so
    // unfinished sends go on where the thread left them.
    ASSERT_TRUE(PumpUntil({clientManager.m, serverManager.m}, [&] { return client.packets.size() == 50; }));
    connection->Disconnect();
    ASSERT_TRUE(PumpUntil({serverManager.m}, [&] { return server.handler.terminations == 1; }));
    connection->Release();
}
