/*
 * Checks the telemetry client in two ways. Most tests give it a fake connection that records
 * addresses and packets, with the test reporting success, failure or loss in the server's place;
 * both clocks are fake, so ten minutes or a full shutdown budget pass at once. Name lookups still
 * run on a real thread, which is why helpers pump GiveTime until the result has arrived. The
 * loopback tests at the end use a real UDP connection and real time to confirm order and delivery
 * across a reconnect.
 */
#include "launcher/telemetry/ExternalLoggingApiWrapper.h"

#include "launcher/identity/StartupTestSupport.h"
#include "netlog/externallogging/ExternalLoggingPackets.h"
#include "netlog/externallogging/ExternalLoggingUdpApi.h"
#include "netlog/externallogging/LoopbackLoggingServer.h"
#include "netlog/tcp/NameResolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace ExternalLogging;
using StartupTest::LogCapture;

namespace
{

using Bytes = std::vector<unsigned char>;

// Shared by the client and the fake connection, so that time spent in a pump counts against the
// client's budget.
int64_t g_monotonic = 0;
int64_t FakeMonotonic()
{
    return g_monotonic;
}

// A connection whose link only records what it is asked to do; the test plays the server's part.
class FakeConnection : public ExternalLoggingApi
{
public:
    explicit FakeConnection(ExternalLoggingApiHandler* handler)
        : ExternalLoggingApi(handler, nullptr, FakeMonotonic)
    {
    }

    // Checks the time-out and the reconnect setting at each attempt. The attempt then stays open
    // until the test calls Connected or Failed.
    void Connect(const char* address, int timeoutMs, bool autoReconnect) override
    {
        connects.push_back(address);
        EXPECT_EQ(timeoutMs, 10000);
        EXPECT_FALSE(autoReconnect);
        attempting = true;
    }
    bool IsConnected() const override { return connected; }
    bool IsAttempting() const override { return attempting; }
    void Disconnect() override
    {
        ++disconnects;
        // With stayConnected set the link stays up after the request, which makes the client use
        // up its disconnect wait.
        if (!stayConnected)
        {
            connected = false;
        }
    }
    void WaitForFlush(int timeoutMs) override
    {
        waitedForFlushMs += timeoutMs;
        g_monotonic += timeoutMs; // data never acknowledged: the whole time-out passes
    }

    // The state changes before the base class is told, so that code called from there sees the new
    // state. Failed and Lost keep the same order.
    void Connected()
    {
        attempting = false;
        connected = true;
        OnLinkConnected();
    }
    void Failed()
    {
        attempting = false;
        OnLinkConnectFailed();
    }
    void Lost()
    {
        connected = false;
        OnLinkDisconnected();
    }

    std::vector<std::string> connects;
    std::vector<Bytes> sent;
    bool connected = false;
    bool attempting = false;
    bool sendSucceeds = true;
    bool stayConnected = false;
    int disconnects = 0;
    int waitedForFlushMs = 0;
    int pumpsAfterDisconnect = 0;
    int64_t linkTimeMs = 0; // fake time one pump of the link takes

protected:
    bool SendReliable(const unsigned char* data, int length) override
    {
        // A refused packet is not recorded, so sent holds just what the link accepted.
        if (!sendSucceeds)
        {
            return false;
        }
        sent.emplace_back(data, data + length);
        return true;
    }
    // A pump takes linkTimeMs, never more than it was given.
    void GiveLinkTime(int ms) override
    {
        g_monotonic += std::min<int64_t>(linkTimeMs, ms);
        // Shows whether a shutdown still had time to pump once it had asked for the disconnect.
        pumpsAfterDisconnect += disconnects > 0 ? 1 : 0;
    }
};

// The records in what was sent, in order: "row:<table>" or "log:<channel>:<message>".
std::vector<std::string> Records(const std::vector<Bytes>& sent)
{
    std::vector<std::string> records;
    // Decodes one packet. The type decides between two forms: what is not a database entry is read
    // as a log entry and must parse as one.
    auto decode = [&records](const unsigned char* data, size_t length)
    {
        if (PeekPacketType(data, length) == kPacketTypeDatabaseEntry)
        {
            PacketDatabaseEntry entry;
            EXPECT_TRUE(entry.Deserialize(data, length));
            std::string name(entry.GetTable().GetName().c_str());
            if (name == "client_event")
            {
                // Events share one table name, so the type id is added to tell them apart, as in
                // "client_event#12".
                name += std::string("#") + entry.GetTable().Get("event_type_id", 0);
            }
            records.push_back("row:" + name);
        }
        else
        {
            PacketLogEntry entry;
            EXPECT_TRUE(entry.Deserialize(data, length));
            records.push_back(std::string("log:") + entry.GetFilename().c_str() + ":" +
                              entry.GetMessage().c_str());
        }
    };
    for (const Bytes& packet : sent)
    {
        // A packet sent on its own is decoded whole; a batch is walked entry by entry below.
        if (packet[0] != kPacketTypeAggregatePacketList)
        {
            decode(packet.data(), packet.size());
            continue;
        }
        // A plain batch: big-endian lengths and packets, then four zero bytes.
        size_t at = 5;
        // Stops when fewer than four bytes are left, so that a length is never read past the end.
        while (at + 4 <= packet.size())
        {
            // The bytes 00 00 01 2C give 256 + 44 = 300. Each byte is widened before its shift,
            // because a high byte shifted by 24 would not fit a signed int.
            const size_t length = (size_t{packet[at]} << 24) | (size_t{packet[at + 1]} << 16) |
                                  (size_t{packet[at + 2]} << 8) | packet[at + 3];
            at += 4;
            if (length == 0)
            {
                break;
            }
            decode(packet.data() + at, length);
            at += length;
        }
    }
    return records;
}

// Fails each lookup that reaches it. Numeric addresses still connect in these tests, so a server
// fails by having a host name.
class FailingResolver : public TcpLibrary::NameResolver
{
public:
    TcpLibrary::ResolveStatus Resolve(const char*, TarnUtil::Array<uint32_t>&, int& error) override
    {
        error = 0;
        return TcpLibrary::ResolveStatus::HostNotFound;
    }
    bool GetHostName(TarnUtil::IString<char>& out) override
    {
        out.Assign("test");
        return true;
    }
};

class ExternalLoggingApiWrapperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_monotonic = 10000000;
        m_previousResolver = TcpLibrary::SetNameResolver(&m_resolver);
    }
    void TearDown() override
    {
        // The client goes first, since its lookup may still use the resolver that is replaced
        // next.
        m_wrapper.reset();
        TcpLibrary::SetNameResolver(m_previousResolver);
    }

    // Builds a client on fake clocks. randomIndex sets the entry the first attempt starts from.
    ExternalLoggingApiWrapper& Make(uint32_t randomIndex = 0, bool withConnection = true)
    {
        ExternalLoggingApiWrapper::Environment env;
        if (withConnection)
        {
            env.createConnection = [this](ExternalLoggingApiHandler* handler)
            {
                auto connection = std::make_unique<FakeConnection>(handler);
                // The client owns the connection; this pointer is for the test's use and is valid
                // until the client is destroyed.
                m_connection = connection.get();
                return connection;
            };
        }
        env.commonValues = [](int64_t now)
        {
            TelemetryCommonValues values;
            values.userId = "user";
            values.sessionId = 42;
            values.nowSeconds = now;
            return values;
        };
        env.sessionValues = [](TelemetrySessionValues& values) { values.commandLine = "a=b"; };
        // Reads the member on each call, so a test moves wall time by changing m_wall.
        env.wallSeconds = [this] { return m_wall; };
        env.monotonicMs = FakeMonotonic;
        // Sleeping moves the fake clock, so the shutdown loops reach their deadlines without real
        // waiting.
        env.sleepMs = [](int ms) { g_monotonic += ms; };
        env.random = [randomIndex](uint32_t n) { return randomIndex % n; };
        m_wrapper = std::make_unique<ExternalLoggingApiWrapper>(std::move(env));
        return *m_wrapper;
    }

    // Pumps until the resolver thread has handed over its result and the connection was asked to connect
    // count times (real time, bounded: the lookup runs on a thread).
    void PumpUntilConnects(size_t count)
    {
        // At most 5000 rounds with a sleep of 1 ms each, so a lookup that never reports fails the
        // test instead of hanging it.
        for (int i = 0; i < 5000 && m_connection->connects.size() < count; ++i)
        {
            m_wrapper->GiveTime();
            if (m_connection->connects.size() < count)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // A fatal assertion leaves this helper but not the test that called it.
        ASSERT_EQ(m_connection->connects.size(), count);
    }

    // Pumps until a lookup that fails has been handed over (the server leaves the list).
    void PumpUntilServers(size_t count)
    {
        for (int i = 0; i < 5000 && m_wrapper->GetServers().size() != count; ++i)
        {
            m_wrapper->GiveTime();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(m_wrapper->GetServers().size(), count);
    }

    FailingResolver m_resolver;
    TcpLibrary::NameResolver* m_previousResolver = nullptr;
    int64_t m_wall = 1700000000;
    FakeConnection* m_connection = nullptr;
    std::unique_ptr<ExternalLoggingApiWrapper> m_wrapper;
};

TEST(ExternalLoggingApiWrapperParseTest, AddressLists)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> servers;
    };
    // A run of white space shrinks to one character, which need not be a blank: "a \tb" keeps the
    // tab.
    const Case cases[] = {
        {"10.0.0.1:5000; ;10.0.0.2:5001;", {"10.0.0.1:5000", "10.0.0.2:5001"}},
        {"  log.example:1 ;\tother:2  ", {"log.example:1", "other:2"}},
        {"a \tb;;;", {"a\tb"}},
        {"", {}},
        {";;", {}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ExternalLoggingApiWrapper::ParseAddressList(c.text), c.servers) << c.text;
    }
}

TEST_F(ExternalLoggingApiWrapperTest, ServersAreTriedFromARandomOneOnwardWrappingAtTheEnd)
{
    LogCapture log;
    // Starting at index 2 of three, the next step would be 3, which wraps to 0, and then comes 1.
    ExternalLoggingApiWrapper& wrapper = Make(2);
    wrapper.Initialize("127.0.0.1:1;127.0.0.2:2;127.0.0.3:3", false);
    // The captured levels are 4 for information, 3 for warnings and 2 for errors.
    EXPECT_TRUE(log.Has(4, "Successfully added 3 server address entries to the list."));
    EXPECT_TRUE(log.Has(4, "Initial connection to address 127.0.0.3:3."));
    PumpUntilConnects(1);
    // The failure just raises the reconnect flag; the pumping that follows starts the next
    // attempt.
    m_connection->Failed();
    PumpUntilConnects(2);
    m_connection->Failed();
    PumpUntilConnects(3);
    EXPECT_EQ(m_connection->connects,
              (std::vector<std::string>{"127.0.0.3:3", "127.0.0.1:1", "127.0.0.2:2"}));
    EXPECT_TRUE(log.Has(2, "OnFailed - Failed."));
    EXPECT_TRUE(log.Has(4, "Reconnect to address 127.0.0.1:1."));
}

TEST_F(ExternalLoggingApiWrapperTest, AServerThatDoesNotResolveLeavesTheList)
{
    LogCapture log;
    ExternalLoggingApiWrapper& wrapper = Make(0);
    wrapper.Initialize("bad.invalid:9", false);
    // The failed lookup is handed over inside GiveTime, which takes the entry out of the list.
    PumpUntilServers(0);
    EXPECT_TRUE(log.Has(2, "Failed to resolve host, will retry, name=bad.invalid:9"));
    EXPECT_TRUE(log.Has(4, "Removing server bad.invalid:9 from the list."));
    wrapper.GiveTime();
    EXPECT_TRUE(log.Has(3, "Address list is empty, will not connect."));
    // A name that does not resolve never gets as far as the connection.
    EXPECT_TRUE(m_connection->connects.empty());
}

TEST_F(ExternalLoggingApiWrapperTest, AfterARemovedServerTheNextOneInTheListIsTried)
{
    ExternalLoggingApiWrapper& wrapper = Make(0);
    wrapper.Initialize("bad.invalid:1;127.0.0.2:2;127.0.0.3:3", false);
    PumpUntilConnects(1);
    EXPECT_EQ(m_connection->connects[0], "127.0.0.2:2");
}

TEST_F(ExternalLoggingApiWrapperTest, RowsQueueUntilConnectedThenGoOutInOrderAndDirectly)
{
    ExternalLoggingApiWrapper& wrapper = Make(0);
    wrapper.Initialize("127.0.0.1:7000", false);
    // Logged before the lookup has ended, so these entries have to wait in the queue.
    wrapper.LogEvent(1, {3, "cmd", "1.0.0.1"});
    wrapper.LogSession();
    wrapper.LogEvent(12, {});
    wrapper.LogLine(4, "Kestrix.log", "line one");
    EXPECT_TRUE(wrapper.IsConnected()); // queueing counts
    PumpUntilConnects(1);
    // The attempt has been made but not answered, so nothing may have left the queue.
    EXPECT_TRUE(m_connection->sent.empty());

    m_connection->Connected();
    // Lets the flushed batch go out before the next row is sent directly.
    wrapper.GiveTime();
    wrapper.LogEvent(13, {"local:main.html"});
    wrapper.LogLine(4, "Kestrix.log", "line two"); // log entries stay batched
    wrapper.LogWebSession("web-1");
    // "line two" is absent because log entries are still batched while connected, whereas the two
    // later rows went straight out.
    EXPECT_EQ(Records(m_connection->sent),
              (std::vector<std::string>{"row:client_event#1", "row:client_session", "row:client_event#12",
                                        "log:Kestrix.log:line one", "row:client_event#13",
                                        "row:client_web_session"}));
    // The last packet is a bare row and not a batch with one entry.
    EXPECT_EQ(m_connection->sent.back()[0], kPacketTypeDatabaseEntry);
    // Three LogEvent calls; the session and web session rows do not count as events.
    EXPECT_EQ(wrapper.GetEventCount(), 3);
    EXPECT_EQ(wrapper.GetLogCount(), 2);

    // A lost connection queues rows again and asks for the next server.
    m_connection->Lost();
    wrapper.LogEvent(18, {"closed"});
    const size_t before = m_connection->sent.size();
    // With a single server the step wraps to the same entry, so the second attempt goes to the
    // same address.
    PumpUntilConnects(2);
    EXPECT_EQ(m_connection->sent.size(), before);
    m_connection->Connected();
    wrapper.GiveTime();
    const std::vector<std::string> records = Records(m_connection->sent);
    // The line batched before the loss outlives the dropped link and keeps its place ahead of the
    // event queued after it.
    EXPECT_EQ(std::vector<std::string>(records.end() - 2, records.end()),
              (std::vector<std::string>{"log:Kestrix.log:line two", "row:client_event#18"}));
}

TEST_F(ExternalLoggingApiWrapperTest, WithoutInitializeEverythingIsDropped)
{
    ExternalLoggingApiWrapper& wrapper = Make(0);
    wrapper.LogEvent(12, {});
    wrapper.LogSession();
    wrapper.LogLine(4, "Kestrix.log", "x");
    wrapper.GiveTime();
    wrapper.Shutdown(1500);
    EXPECT_FALSE(wrapper.IsConnected());
    EXPECT_EQ(wrapper.GetEventCount(), 0);
    // The log line is counted although it is dropped; the event above is not.
    EXPECT_EQ(wrapper.GetLogCount(), 1);
    // The factory is called from Initialize, so no connection was ever made.
    EXPECT_EQ(m_connection, nullptr);
}

TEST_F(ExternalLoggingApiWrapperTest, StatisticsLineAfterMoreThanThirtySeconds)
{
    ExternalLoggingApiWrapper& wrapper = Make(0);
    // An empty list stops the connecting but not the connection object, so the statistics still
    // run.
    wrapper.Initialize("", false);
    // Created after Initialize, so that it captures just the lines that follow.
    LogCapture log;
    const std::string line = "LogStatistics - (eventCount=0, logCount=0) totalRawPacketsProcessed=0, "
                             "totalAggregatePacketsCreated=0, totalAggregatePacketsCompressed=0, "
                             "totalRawBytesProcessed=0, totalCompressedBytes=0, compressRatio=0.00 %, "
                             "compressionSpeed=0 bps";
    // Exactly 30 seconds is not more than the interval; the extra second below passes it.
    m_wall += 30;
    wrapper.GiveTime();
    EXPECT_FALSE(log.Has(4, line));
    m_wall += 1;
    wrapper.GiveTime();
    EXPECT_TRUE(log.Has(4, line)) << log.All();
}

TEST_F(ExternalLoggingApiWrapperTest, BacklogIsGivenUpTenMinutesAfterTheLastAttempt)
{
    ExternalLoggingApiWrapper& wrapper = Make(0);
    wrapper.Initialize("127.0.0.1:7000", false);
    PumpUntilConnects(1);
    m_connection->attempting = false; // the attempt went nowhere, no event came back
    wrapper.LogEvent(12, {});
    wrapper.GiveTime();
    // Exactly at the limit, where the backlog must still be there.
    m_wall += 600;
    wrapper.GiveTime();
    EXPECT_FALSE(m_connection->IsAggregateIdle());
    m_wall += 1;
    wrapper.GiveTime();
    EXPECT_TRUE(m_connection->IsAggregateIdle());
    // An idle queue with nothing sent means that the event was dropped, not delivered.
    EXPECT_TRUE(m_connection->sent.empty());
}

TEST_F(ExternalLoggingApiWrapperTest, ShutdownWhileNotConnectedReturnsAtOnce)
{
    ExternalLoggingApiWrapper& wrapper = Make(0);
    wrapper.Initialize("127.0.0.1:7000", false);
    wrapper.LogEvent(12, {});
    const int64_t before = g_monotonic;
    wrapper.Shutdown(1500);
    // No fake time has passed, so Shutdown returned before its first wait in spite of the queued
    // event.
    EXPECT_EQ(g_monotonic, before);
    EXPECT_EQ(m_connection->disconnects, 0);
    EXPECT_TRUE(m_connection->sent.empty());
}

TEST_F(ExternalLoggingApiWrapperTest, ShutdownFlushesAndDisconnects)
{
    ExternalLoggingApiWrapper& wrapper = Make(0);
    wrapper.Initialize("127.0.0.1:7000", false);
    PumpUntilConnects(1);
    m_connection->Connected();
    wrapper.LogLine(4, "Kestrix.log", "last line");
    wrapper.Shutdown(1500);
    // The line was batched and far younger than the age limit, so it was the shutdown's flush that
    // sent it.
    EXPECT_EQ(Records(m_connection->sent), (std::vector<std::string>{"log:Kestrix.log:last line"}));
    EXPECT_EQ(m_connection->disconnects, 1);
    EXPECT_FALSE(m_connection->IsConnected());
    wrapper.Shutdown(1500); // again: nothing more
    // The second call finds no link and returns before it asks for another disconnect.
    EXPECT_EQ(m_connection->disconnects, 1);
}

TEST_F(ExternalLoggingApiWrapperTest, ShutdownKeepsToItsBudgetWhenNothingDrains)
{
    ExternalLoggingApiWrapper& wrapper = Make(0);
    wrapper.Initialize("127.0.0.1:7000", false);
    PumpUntilConnects(1);
    m_connection->Connected();
    m_connection->sendSucceeds = false;
    m_connection->stayConnected = true; // the server never confirms the disconnect
    // A round costs 300 ms of pumping and 5 of sleep, so four rounds reach 1220. The next pump
    // gets the last 30 and the drain ends at 1250, which leaves 250 for the disconnect.
    m_connection->linkTimeMs = 300;
    m_connection->SetAggregateDelivery(false); // the backlog never drains
    wrapper.LogLine(4, "Kestrix.log", "stuck");
    const int64_t start = g_monotonic;
    wrapper.Shutdown(1500);
    // An upper bound on the whole call, drain, flush wait and disconnect together.
    EXPECT_LE(g_monotonic - start, 1500);
    EXPECT_EQ(m_connection->disconnects, 1);
    EXPECT_GE(m_connection->pumpsAfterDisconnect, 1); // the disconnect keeps its share of the budget
    EXPECT_LE(m_connection->waitedForFlushMs, 1500);
}

// The client over a real UDP connection to a logging server on loopback (real time, bounded waits).
class TelemetryLoopbackTest : public ::testing::TestWithParam<bool>
{
protected:
    // Sets no clock, sleep or random function, so the client falls back to the system's and runs
    // in real time.
    std::unique_ptr<ExternalLoggingApiWrapper> MakeWrapper()
    {
        ExternalLoggingApiWrapper::Environment env;
        env.createConnection = [](ExternalLoggingApiHandler* handler)
        { return std::make_unique<ExternalLoggingUdpApi>(handler, true, 0, nullptr); };
        env.commonValues = [](int64_t now)
        {
            TelemetryCommonValues values;
            values.nowSeconds = now;
            return values;
        };
        return std::make_unique<ExternalLoggingApiWrapper>(std::move(env));
    }

    static bool PumpUntil(ExternalLoggingApiWrapper& wrapper, const std::function<bool()>& done)
    {
        for (int i = 0; i < 5000 && !done(); ++i)
        {
            wrapper.GiveTime();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Asked once more after the loop, so that a condition met in the last round still counts.
        return done();
    }
};

TEST_P(TelemetryLoopbackTest, SessionAndEventsArriveInOrderAlsoAfterAReconnect)
{
    LoopbackLoggingServer server;
    std::unique_ptr<ExternalLoggingApiWrapper> wrapper = MakeWrapper();
    // The test parameter switches compression, and the records have to come out the same either
    // way.
    wrapper->Initialize(server.GetAddress().c_str(), GetParam());
    wrapper->LogEvent(1, {1, "cmd", "1.0.0.1"});
    wrapper->LogSession();
    wrapper->LogEvent(12, {});
    wrapper->LogLine(4, "Kestrix.log", "queued line");
    ASSERT_TRUE(PumpUntil(*wrapper, [&] { return server.GetRecords().size() >= 3; }));
    EXPECT_EQ(server.GetRecords(),
              (std::vector<std::string>{"row:client_event#1", "row:client_session", "row:client_event#12",
                                        "log:Kestrix.log:queued line"}));

    server.DropConnections();
    // Waits until the client has noticed the loss, so that the next event is queued for the new
    // link and not sent into the dead one.
    ASSERT_TRUE(PumpUntil(*wrapper, [&] { return !wrapper->GetConnection()->IsConnected(); }));
    wrapper->LogEvent(18, {"closed"});
    ASSERT_TRUE(PumpUntil(*wrapper, [&] { return server.GetRecords().size() >= 5; }));
    EXPECT_EQ(server.GetRecords().back(), "row:client_event#18");
    // The single address is used again, which makes the reconnect the server's second connection.
    EXPECT_EQ(server.GetConnectionCount(), 2);

    wrapper->LogLine(4, "Kestrix.log", "last line");
    wrapper->Shutdown(1500);
    EXPECT_FALSE(wrapper->GetConnection()->IsConnected());
    // The client can finish its shutdown before the server has recorded the last packet, so the
    // records are polled for a bounded time.
    for (int i = 0; i < 2000 && server.GetRecords().back() != "log:Kestrix.log:last line"; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(server.GetRecords().back(), "log:Kestrix.log:last line");
    for (const std::string& record : server.GetRecords())
    {
        EXPECT_NE(record, "bad");
    }
}

// Runs the loopback test twice, without and with compression.
INSTANTIATE_TEST_SUITE_P(Compression, TelemetryLoopbackTest, ::testing::Bool());

} // namespace
