/*
 * Runs the UDP logging client against a live server on loopback and checks which records arrive,
 * in what order and in which kind of packet. The test thread pumps the client through PumpUntil
 * while the server pumps itself on its own thread, so each step waits for a condition and not for
 * a fixed time. SendRecords and Expected describe the same numbered records, one from the client's
 * side and one from the server's. The last test swaps the real clock for a fake one to get through
 * a connect timeout quickly.
 */
#include "netlog/externallogging/ExternalLoggingUdpApi.h"

#include "netlog/externallogging/LoopbackLoggingServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ExternalLogging;

namespace
{

// Counts the callbacks, so a test can demand exactly one report and not merely at least one.
struct CountingHandler : ExternalLoggingApiHandler
{
    void OnConnect(ExternalLoggingApi*) override { ++connects; }
    void OnDisconnect(ExternalLoggingApi*) override { ++disconnects; }
    void OnFailed(ExternalLoggingApi*) override { ++failures; }
    int connects = 0;
    int disconnects = 0;
    int failures = 0;
};

// Pumps the client until done holds; real time, bounded (the server runs on its own thread).
bool PumpUntil(ExternalLoggingUdpApi& api, const std::function<bool()>& done)
{
    // Each turn sleeps for at least a millisecond, so 5000 turns allow five seconds or more before
    // the wait gives up.
    for (int i = 0; i < 5000; ++i)
    {
        if (done())
        {
            return true;
        }
        api.GiveTime(5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Checked once more because the last pump may have made the condition true.
    return done();
}

// Each number yields two records, a row and then a log line, so a count of 50 sends 100 records.
void SendRecords(ExternalLoggingUdpApi& api, int first, int count)
{
    for (int i = first; i < first + count; ++i)
    {
        SimpleDatabaseTable row;
        row.SetName("client_event");
        row.GetOrCreateElement("event_type_id").SetValue(static_cast<int32_t>(i));
        api.SendDatabaseEntry(&row);
        api.SendLogEntry("Kestrix.log", 4, ("line " + std::to_string(i)).c_str());
    }
}

// Must follow both SendRecords and the text format of LoopbackLoggingServer; a change in either
// has to be made here as well.
std::vector<std::string> Expected(int first, int count)
{
    std::vector<std::string> records;
    for (int i = first; i < first + count; ++i)
    {
        records.push_back("row:client_event#" + std::to_string(i));
        records.push_back("log:Kestrix.log:line " + std::to_string(i));
    }
    return records;
}

// The parameter is the compression setting, 0 or 1, passed on to EnableAggregation.
class ExternalLoggingUdpApiTest : public ::testing::TestWithParam<int>
{
};

TEST_P(ExternalLoggingUdpApiTest, QueuedRecordsReachALoopbackServerInOrder)
{
    const int compression = GetParam();
    LoopbackLoggingServer server;
    CountingHandler handler;
    ExternalLoggingUdpApi api(&handler, true, 0, nullptr);
    api.EnableAggregation(true, compression, compression, 0xffff, 30000);
    api.SetAggregatePacketType(kPacketTypeDatabaseEntry, true);
    api.SetAggregatePacketType(kPacketTypeLogEntry, true);
    // The first hundred records are sent before any connection exists, so they have to wait in the
    // queue and still arrive ahead of the later ones.
    SendRecords(api, 0, 50);

    api.Connect(server.GetAddress().c_str(), 10000, false);
    ASSERT_TRUE(PumpUntil(api, [&] { return handler.connects == 1; }));
    api.FlushAggregate();
    SendRecords(api, 50, 50);
    api.FlushAggregate();
    // Numbers 0 to 99 with two records each make 200.
    ASSERT_TRUE(PumpUntil(api, [&] { return server.GetRecords().size() >= 200; }));
    EXPECT_EQ(server.GetRecords(), Expected(0, 100));
    for (const std::vector<unsigned char>& packet : server.GetPackets())
    {
        // Both packet types are set to be aggregated, so no row or log line may arrive in a packet
        // of its own.
        EXPECT_EQ(packet[0], kPacketTypeAggregatePacketList);
    }
    int64_t stats[6] = {};
    api.GetAggregateStats(stats);
    EXPECT_EQ(stats[0], 200);
    // stats[0] has to match the 200 records sent. stats[2] has to equal stats[1] with compression
    // on and stay 0 with it off.
    EXPECT_EQ(stats[2], compression ? stats[1] : 0);

    api.Disconnect();
    ASSERT_TRUE(PumpUntil(api, [&] { return !api.IsConnected(); }));
    EXPECT_EQ(handler.disconnects, 1);
}

INSTANTIATE_TEST_SUITE_P(Compression, ExternalLoggingUdpApiTest, ::testing::Values(0, 1));

TEST(ExternalLoggingUdpApiLoopbackTest, RowsGoDirectlyWhenNotAggregatedAndAfterAReconnect)
{
    LoopbackLoggingServer server;
    CountingHandler handler;
    ExternalLoggingUdpApi api(&handler, true, 0, nullptr);
    api.EnableAggregation(true, 0, 0, 0xffff, 30000);
    // Just the log entries are aggregated here. A row therefore goes out at once while its log
    // line stays in the queue, which is why one record is awaited after the first SendRecords.
    api.SetAggregatePacketType(kPacketTypeLogEntry, true);
    api.Connect(server.GetAddress().c_str(), 10000, false);
    ASSERT_TRUE(PumpUntil(api, [&] { return handler.connects == 1; }));
    SendRecords(api, 0, 1);
    ASSERT_TRUE(PumpUntil(api, [&] { return server.GetRecords().size() == 1; }));
    EXPECT_EQ(server.GetRecords()[0], "row:client_event#0");
    EXPECT_EQ(server.GetPackets()[0][0], kPacketTypeDatabaseEntry);

    server.DropConnections();
    ASSERT_TRUE(PumpUntil(api, [&] { return handler.disconnects == 1; }));
    EXPECT_FALSE(api.GetAggregateQueue()->IsDeliveryEnabled());
    api.FlushAggregate(); // the log line waits for the next connection

    // The same client object connects a second time, and the log line left from the first
    // connection has to be delivered over the new one.
    api.Connect(server.GetAddress().c_str(), 10000, false);
    ASSERT_TRUE(PumpUntil(api, [&] { return handler.connects == 2; }));
    SendRecords(api, 1, 1);
    api.FlushAggregate();
    ASSERT_TRUE(PumpUntil(api, [&] { return server.GetRecords().size() == 4; }));
    // The row sent while the log line still waited for delivery follows it: records keep their order.
    EXPECT_EQ(server.GetRecords(),
              (std::vector<std::string>{"row:client_event#0", "log:Kestrix.log:line 0", "row:client_event#1",
                                        "log:Kestrix.log:line 1"}));
    EXPECT_EQ(server.GetConnectionCount(), 2);
}

// Starts at 4294967296, which becomes 0 if anything cuts the time to 32 bits. It is atomic because
// the client is created with threading on, so the clock may be read outside the test thread.
std::atomic<int64_t> g_now{int64_t(1) << 32};
int64_t FakeClock()
{
    return g_now.load();
}

TEST(ExternalLoggingUdpApiLoopbackTest, AnAttemptNobodyAnswersFailsOnceAndLeavesDeliveryOff)
{
    // A server that exists only to hold a port no one answers on once it is gone.
    int port = 0;
    {
        // Leaving the block destroys the server and gives up its port, while the number is kept
        // for the attempt below.
        LoopbackLoggingServer gone;
        port = gone.GetPort();
    }
    CountingHandler handler;
    ExternalLoggingUdpApi api(&handler, true, 0, nullptr, FakeClock);
    api.EnableAggregation(true, 0, 0, 0xffff, 30000);
    api.Connect(("127.0.0.1:" + std::to_string(port)).c_str(), 10000, false);
    // Every check moves the fake clock on by 100 ms, so the 10000 ms timeout passes in about 100
    // turns and not in ten real seconds.
    ASSERT_TRUE(PumpUntil(api,
                          [&]
                          {
                              g_now += 100;
                              return handler.failures > 0;
                          }));
    // Twenty more seconds of fake time, twice the timeout, give a repeated failure report or a new
    // attempt the chance to show itself.
    for (int i = 0; i < 20; ++i)
    {
        g_now += 1000;
        api.GiveTime(5);
    }
    EXPECT_EQ(handler.failures, 1);
    EXPECT_EQ(handler.connects, 0);
    EXPECT_FALSE(api.GetAggregateQueue()->IsDeliveryEnabled());
    EXPECT_FALSE(api.IsAttempting());
}

} // namespace
