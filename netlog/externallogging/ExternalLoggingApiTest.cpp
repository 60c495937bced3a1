/*
 * Drives the logging client through a fake connection and a fake clock and checks which bytes
 * reach the link, and in what order. FakeLinkApi stores each packet in sent and raises the
 * connection events on demand, while RecordingHandler notes the events the client passes on. Time
 * stands still unless a send advances g_now, so the time budget can be tested exactly. Batches
 * reach sent through GiveTime, so tests that expect one flush it, switch delivery on and then
 * pump.
 */
#include "netlog/externallogging/ExternalLoggingApi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ExternalLogging;

namespace
{

using Bytes = std::vector<unsigned char>;

// Shared by all tests in the program, hence the reset in SetUp.
int64_t g_now = 0;
int64_t FakeClock()
{
    return g_now;
}

struct RecordingHandler : ExternalLoggingApiHandler
{
    void OnConnect(ExternalLoggingApi*) override { events.push_back("connect"); }
    void OnDisconnect(ExternalLoggingApi*) override { events.push_back("disconnect"); }
    void OnFailed(ExternalLoggingApi*) override { events.push_back("failed"); }
    std::vector<std::string> events;
};

// A connection that only records what is sent; each send moves the fake clock on.
class FakeLinkApi : public ExternalLoggingApi
{
public:
    // The null log file makes the base class fall back to kDefaultLogFile.
    explicit FakeLinkApi(ExternalLoggingApiHandler* handler) : ExternalLoggingApi(handler, nullptr, FakeClock)
    {
    }

    void Connect(const char*, int, bool) override { attempting = true; }
    bool IsConnected() const override { return connected; }
    bool IsAttempting() const override { return attempting; }
    void Disconnect() override {}
    void WaitForFlush(int) override {}

    // The flag is set before the event is raised, as a real link would have it: OnAggregatePacket
    // asks IsConnected again for each batch and drops the batch if the answer is no.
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

    std::vector<Bytes> sent;
    bool connected = false;
    bool attempting = false;
    bool sendSucceeds = true;
    int64_t advancePerSend = 0;

protected:
    bool SendReliable(const unsigned char* data, int length) override
    {
        // The clock moves on even for a send that fails, since the attempt takes time too.
        g_now += advancePerSend;
        if (!sendSucceeds)
        {
            return false;
        }
        sent.emplace_back(data, data + length);
        return true;
    }
    void GiveLinkTime(int) override {}
};

// A log entry of level 4, channel "c", message "hi".
const Bytes kLogEntry = {0x02, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                         0x00, 'c',  0x02, 0x00, 0x00, 0x00, 'h',  'i'};
// That entry alone in a plain batch, wrapped in an aggregate list: 4 + 16 + 4 = 24 bytes of batch.
const Bytes kAggregatedLogEntry = {0x04, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02,
                                   0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'c',  0x02,
                                   0x00, 0x00, 0x00, 'h',  'i',  0x00, 0x00, 0x00, 0x00};

class ExternalLoggingApiTest : public ::testing::Test
{
protected:
    // Runs before a test creates the queue, so the queue never sees the time left over from an
    // earlier test.
    void SetUp() override { g_now = 5000000; }

    void EnableLauncherAggregation()
    {
        // No compression and no workers keep the batch bytes predictable. The limits of 65535
        // bytes and 30 seconds are far above what these tests reach, so a batch ends by a flush
        // and not by itself.
        api.EnableAggregation(true, 0, 0, 0xffff, 30000);
        api.SetAggregatePacketType(3, true);
        api.SetAggregatePacketType(2, true);
    }

    // Declared before api, so that it is built first and destroyed last: api keeps a pointer to
    // it.
    RecordingHandler handler;
    FakeLinkApi api{&handler};
};

TEST_F(ExternalLoggingApiTest, QueuedRecordsGoOutOldestFirstOnceConnected)
{
    EnableLauncherAggregation();
    api.SendLogEntry("c", 4, "hi");
    api.FlushAggregate();
    SimpleDatabaseTable row;
    row.SetName("t");
    row.GetOrCreateElement("k").SetValue("v");
    api.SendDatabaseEntry(&row);
    api.FlushAggregate();
    // Delivery is still off, because EnableAggregation found no connection, so pumping must leave
    // both batches in the queue.
    api.GiveTime(1000);
    EXPECT_TRUE(api.sent.empty());
    EXPECT_FALSE(api.IsAggregateIdle());

    api.Connected();
    api.GiveTime(1000);
    ASSERT_EQ(api.sent.size(), 2u);
    EXPECT_EQ(api.sent[0], kAggregatedLogEntry);
    EXPECT_EQ(api.sent[1][0], 0x04);
    EXPECT_EQ(api.sent[1][9], 0x03); // the first packet of the second batch is the row
    EXPECT_TRUE(api.IsAggregateIdle());
    EXPECT_EQ(handler.events, (std::vector<std::string>{"connect"}));
}

TEST_F(ExternalLoggingApiTest, WithoutAggregationOrConnectionNothingIsSentOrQueued)
{
    api.SendLogEntry("c", 4, "hi");
    SimpleDatabaseTable row;
    api.SendDatabaseEntry(&row);
    api.SendDatabaseEntry(nullptr);
    // Sets the flag without raising the event. If the earlier records had been kept anywhere, this
    // pump could now send them.
    api.connected = true;
    api.GiveTime(1000);
    EXPECT_TRUE(api.sent.empty());
    EXPECT_FALSE(api.IsAggregateIdle()); // no queue at all
}

TEST_F(ExternalLoggingApiTest, TypesOutsideTheSetAreSentAtOnceWhileConnected)
{
    api.EnableAggregation(true, 0, 0, 0xffff, 30000);
    api.SetAggregatePacketType(2, true);
    api.Connected();
    SimpleDatabaseTable row;
    row.SetName("t");
    // Rows are type 3, which is not in the set, and no batch is waiting, so the row goes out
    // without GiveTime. Its 10 bytes are the type, a text count of 1, the letter and an element
    // count of 0.
    api.SendDatabaseEntry(&row);
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0], (Bytes{0x03, 0x01, 0, 0, 0, 't', 0, 0, 0, 0}));
    // Takes effect for the very next record; aggregation itself stays on.
    api.SetAggregatePacketType(2, false);
    api.SendLogEntry("c", 4, "hi");
    ASSERT_EQ(api.sent.size(), 2u);
    EXPECT_EQ(api.sent[1], kLogEntry);
}

TEST_F(ExternalLoggingApiTest, ARowSentWhileTheBacklogWaitsFollowsIt)
{
    EnableLauncherAggregation();
    api.SendLogEntry("c", 4, "hi");
    api.FlushAggregate();
    api.Connected(); // the backlog is ready but not yet delivered
    // Takes rows out of the set, so the next one tries the direct path and meets the waiting batch
    // there.
    api.SetAggregatePacketType(3, false);
    SimpleDatabaseTable row;
    row.SetName("t");
    api.SendDatabaseEntry(&row);
    // The row must not have gone out ahead of the older log entry.
    EXPECT_TRUE(api.sent.empty());
    api.GiveTime(1000);
    ASSERT_EQ(api.sent.size(), 2u);
    EXPECT_EQ(api.sent[0], kAggregatedLogEntry);
    // The row in a batch of its own behind it: 4, L = 18, then 00 00 00 0A, the row, 00 00 00 00.
    EXPECT_EQ(api.sent[1],
              (Bytes{0x04, 0x12, 0, 0, 0, 0, 0, 0, 0x0a, 0x03, 0x01, 0, 0, 0, 't', 0, 0, 0, 0, 0, 0, 0, 0}));

    api.SendDatabaseEntry(&row); // no backlog now: at once
    ASSERT_EQ(api.sent.size(), 3u);
    EXPECT_EQ(api.sent[2][0], 0x03);
}

TEST_F(ExternalLoggingApiTest, GiveTimeGivesTheQueueHalfItsBudgetPlusOne)
{
    EnableLauncherAggregation();
    api.Connected();
    // A flush after each entry makes 12 separate batches, so the number of sends shows where the
    // budget ran out.
    for (int i = 0; i < 12; ++i)
    {
        api.SendLogEntry("c", 4, "hi");
        api.FlushAggregate();
    }
    api.advancePerSend = 100;
    api.GiveTime(1000); // a budget of 501: the sixth batch reaches 600 ms
    EXPECT_EQ(api.sent.size(), 6u);
    // Zero has to reach the queue unchanged: 0 / 2 + 1 would be a budget of 1 ms, too little for
    // the six batches left at 100 ms each.
    api.GiveTime(0); // no limit
    EXPECT_EQ(api.sent.size(), 12u);
}

TEST_F(ExternalLoggingApiTest, ConnectionEventsSwitchDelivery)
{
    EnableLauncherAggregation();
    api.Failed();
    EXPECT_EQ(handler.events, (std::vector<std::string>{"failed"}));
    EXPECT_FALSE(api.GetAggregateQueue()->IsDeliveryEnabled());

    api.Connected();
    EXPECT_TRUE(api.GetAggregateQueue()->IsDeliveryEnabled());
    // The handler hears of the loss and delivery stops, so later batches wait for the next
    // connection.
    api.Lost();
    EXPECT_FALSE(api.GetAggregateQueue()->IsDeliveryEnabled());
    EXPECT_EQ(handler.events, (std::vector<std::string>{"failed", "connect", "disconnect"}));
}

TEST_F(ExternalLoggingApiTest, BatchesDeliveredWhileDisconnectedOrFailingAreDropped)
{
    EnableLauncherAggregation();
    api.SendLogEntry("c", 4, "hi");
    api.FlushAggregate();
    api.SetAggregateDelivery(true); // delivery on without a connection: the batch is given up
    api.GiveTime(1000);
    EXPECT_TRUE(api.sent.empty());
    EXPECT_TRUE(api.IsAggregateIdle());

    api.Connected();
    // The link is up but refuses the packet. The batch is logged as failed and not put back, so
    // the queue is idle afterwards.
    api.sendSucceeds = false;
    api.SendLogEntry("c", 4, "hi");
    api.FlushAggregate();
    api.GiveTime(1000);
    EXPECT_TRUE(api.sent.empty());
    EXPECT_TRUE(api.IsAggregateIdle());
}

TEST_F(ExternalLoggingApiTest, StatsAreWrittenOnlyWithAQueue)
{
    // The -1 values show whether the call wrote anything.
    int64_t stats[6] = {-1, -1, -1, -1, -1, -1};
    api.GetAggregateStats(stats);
    EXPECT_EQ(stats[0], -1);
    EnableLauncherAggregation();
    api.SendLogEntry("c", 4, "hi");
    api.GetAggregateStats(stats);
    EXPECT_EQ(stats[0], 1);
    // The size of the serialized entry: type 1, level 4, channel 4 + 1, message 4 + 2, together 16
    // bytes.
    EXPECT_EQ(stats[3], 16);
}

} // namespace
