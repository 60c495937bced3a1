/*
 * Drives AggregatePacketQueue through its public calls and checks the bytes, order and counters
 * that come out. The fixture's queue runs on a fake clock and starts with a handler that copies
 * what it is given. Packets go in with Add, Process calls the handler on the test's own thread,
 * and the results are compared afterwards. Init comes before the first Add and takes its settings
 * by position: bytes, packets, age in milliseconds, compression, workers. The fixture's
 * compression tests also wait in real time, because worker threads ignore the fake clock. The
 * lifetime tests build their own queues on the default clock.
 */
#include "netlog/externallogging/AggregatePacketQueue.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace ExternalLogging;

namespace
{

using Bytes = std::vector<unsigned char>;

// The time in milliseconds as the fixture's queue sees it. It moves only when SetUp, a test or
// RecordingHandler writes it, so a test can land exactly on a limit or one millisecond past it.
int64_t g_now = 0;
int64_t FakeClock()
{
    return g_now;
}

// Keeps a copy of every batch; optionally moves the fake clock on per delivery.
class RecordingHandler : public AggregatePacketQueueHandler
{
public:
    void OnAggregatePacket(AggregatePacketQueue*, Internal::BatchBuffer* batch) override
    {
        const unsigned char* data = batch->GetData();
        // The queue releases the batch after this call, so the bytes must be copied; a kept
        // pointer could not be used later.
        batches.emplace_back(data, data + batch->GetCount());
        // Advancing the clock here makes the delivery appear to have taken this long, which is
        // what the budget of Process measures.
        g_now += advancePerBatch;
    }

    std::vector<Bytes> batches;
    int64_t advancePerBatch = 0;
};

class AggregatePacketQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock is global and keeps the value the previous test left, so each test starts it
        // again from the same point.
        g_now = 1000000;
        queue.SetHandler(&handler);
    }

    void AddText(const std::string& text) { queue.Add(text.data(), static_cast<int>(text.size())); }

    // Pumps until the compression workers have handed back every batch (real time, bounded).
    void ProcessUntilIdle()
    {
        // Process collects the finished jobs on this thread, so sleeping alone would not make the
        // queue idle. The loop gives up after 5000 rounds, about five seconds or more of sleeping.
        for (int i = 0; i < 5000 && !queue.IsIdle(); ++i)
        {
            queue.Process(0);
            if (!queue.IsIdle())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // A failed ASSERT leaves only this helper, not the calling test, so the callers assert the
        // number of batches themselves before indexing.
        ASSERT_TRUE(queue.IsIdle());
    }

    RecordingHandler handler;
    // Declared after the handler, so it is destroyed first and its handler pointer stays valid
    // throughout its destructor.
    AggregatePacketQueue queue{FakeClock};
};

// The last count bytes. The count must not exceed the size, so callers assert the batch size
// first.
Bytes Tail(const Bytes& bytes, size_t count)
{
    return Bytes(bytes.end() - static_cast<std::ptrdiff_t>(count), bytes.end());
}

TEST_F(AggregatePacketQueueTest, ByteLimitFinishesBatchesOf66KilobytePackets)
{
    // With 65 packets a batch holds 65000 bytes, or 65260 with the length prefixes, still below
    // 65535; the 66th crosses the limit. 132 packets therefore fill exactly two batches and leave
    // nothing in the current one.
    queue.Init(0xffff, 0, 0, 0, 0);
    const std::string packet(1000, 'p');
    for (int i = 0; i < 132; ++i)
    {
        AddText(packet);
    }
    queue.Process(0);
    ASSERT_EQ(handler.batches.size(), 2u);
    for (const Bytes& batch : handler.batches)
    {
        ASSERT_EQ(batch.size(), 66u * 1004u + 4u);
        // Each packet: 00 00 03 E8 and its bytes; the batch ends in the plain trailer.
        EXPECT_EQ(Bytes(batch.begin(), batch.begin() + 5), (Bytes{0x00, 0x00, 0x03, 0xe8, 'p'}));
        // The second packet starts at 1004: 4 length bytes plus 1000 bytes of text.
        EXPECT_EQ(Bytes(batch.begin() + 1004, batch.begin() + 1008), (Bytes{0x00, 0x00, 0x03, 0xe8}));
        EXPECT_EQ(Tail(batch, 4), (Bytes{0, 0, 0, 0}));
    }
    EXPECT_TRUE(queue.IsIdle());
    const AggregatePacketStats stats = queue.GetStats();
    EXPECT_EQ(stats.totalRawPacketsProcessed, 132);
    EXPECT_EQ(stats.totalAggregatePacketsCreated, 2);
    // Raw bytes count the packets alone, 132 * 1000, without length prefixes or trailers.
    EXPECT_EQ(stats.totalRawBytesProcessed, 132000);
    EXPECT_EQ(stats.totalAggregatePacketsCompressed, 0);
}

TEST_F(AggregatePacketQueueTest, PacketCountLimitFinishesABatch)
{
    queue.Init(0, 2, 0, 0, 0);
    AddText("a");
    AddText("bc");
    AddText("d");
    queue.Process(0);
    ASSERT_EQ(handler.batches.size(), 1u);
    EXPECT_EQ(handler.batches[0], (Bytes{0, 0, 0, 1, 'a', 0, 0, 0, 2, 'b', 'c', 0, 0, 0, 0}));
    EXPECT_FALSE(queue.IsIdle()); // "d" waits in the current batch
    // One packet is below the limit of 2 and no other limit is set, so only Flush can finish this
    // batch.
    queue.Flush();
    queue.Process(0);
    ASSERT_EQ(handler.batches.size(), 2u);
    EXPECT_EQ(handler.batches[1], (Bytes{0, 0, 0, 1, 'd', 0, 0, 0, 0}));
}

TEST_F(AggregatePacketQueueTest, AgeLimitFlushesOnlyAfterMoreThanTheAge)
{
    queue.Init(0xffff, 0, 30000, 0, 0);
    queue.Process(0); // starts the timer
    AddText("0123456789");
    // The age is now exactly 30000, which does not yet count as too old; the next millisecond
    // does.
    g_now += 30000;
    queue.Process(0);
    EXPECT_TRUE(handler.batches.empty());
    g_now += 1;
    queue.Process(0);
    ASSERT_EQ(handler.batches.size(), 1u);
    EXPECT_EQ(handler.batches[0],
              (Bytes{0, 0, 0, 10, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0, 0}));
}

TEST_F(AggregatePacketQueueTest, AgeTimerKeepsRunningOverAnEmptyBatch)
{
    queue.Init(0xffff, 0, 30000, 0, 0);
    queue.Process(0);
    g_now += 60000;
    queue.Process(0); // nothing to flush; the timer is not restarted
    AddText("late");
    // The timer still counts from the first Process, 60000 ms ago, so the batch is flushed
    // although its packet was only just added.
    queue.Process(0);
    ASSERT_EQ(handler.batches.size(), 1u);
    EXPECT_EQ(handler.batches[0], (Bytes{0, 0, 0, 4, 'l', 'a', 't', 'e', 0, 0, 0, 0}));
}

TEST_F(AggregatePacketQueueTest, CompressedBatchIsAnLz4FrameWithFooterAndTrailer)
{
    queue.Init(0xffff, 0, 0, 1, 1);
    const std::string text =
        "GET /index.html GET /index.html GET /index.html GET /index.html GET /index.html";
    Bytes plain;
    for (int i = 0; i < 20; ++i)
    {
        AddText(text);
        // The length prefix is big-endian. The text has 79 characters, so the last byte holds all
        // of it and the other three are zero.
        plain.insert(plain.end(), {0, 0, 0, static_cast<unsigned char>(text.size())});
        plain.insert(plain.end(), text.begin(), text.end());
    }
    queue.Flush();
    ProcessUntilIdle();
    ASSERT_EQ(handler.batches.size(), 1u);
    const Bytes& batch = handler.batches[0];
    ASSERT_GT(batch.size(), 12u);
    EXPECT_LT(batch.size(), plain.size());
    // The last four footer bytes, then the compressed trailer 0xC843F29B with its low byte first.
    EXPECT_EQ(Tail(batch, 8), (Bytes{0xa1, 0xb2, 0xc3, 0xd4, 0x9b, 0xf2, 0x43, 0xc8}));
    const size_t plainSize = plain.size();
    // Before them stands the uncompressed size, big-endian: 20 * (4 + 79) = 1660 gives 00 00 06
    // 7c.
    EXPECT_EQ(Bytes(batch.end() - 12, batch.end() - 8),
              (Bytes{static_cast<unsigned char>(plainSize >> 24), static_cast<unsigned char>(plainSize >> 16),
                     static_cast<unsigned char>(plainSize >> 8), static_cast<unsigned char>(plainSize)}));

    // The 16 spare bytes let an output that is slightly too long show up as a wrong length instead
    // of a decoder error.
    std::vector<char> decoded(plainSize + 16);
    // LZ4_decompress_safe needs the exact compressed size, so the 12 bytes of size, footer marker
    // and trailer are left out.
    const int decodedLength =
        LZ4_decompress_safe(reinterpret_cast<const char*>(batch.data()), decoded.data(),
                            static_cast<int>(batch.size() - 12), static_cast<int>(decoded.size()));
    ASSERT_EQ(decodedLength, static_cast<int>(plainSize));
    EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + decodedLength), plain);

    const AggregatePacketStats stats = queue.GetStats();
    EXPECT_EQ(stats.totalAggregatePacketsCreated, 1);
    EXPECT_EQ(stats.totalAggregatePacketsCompressed, 1);
    EXPECT_EQ(stats.totalCompressedBytes, static_cast<int64_t>(batch.size()));
    EXPECT_EQ(queue.GetBuffersInUse(), 0);
    EXPECT_EQ(queue.GetJobsInUse(), 0);
}

TEST_F(AggregatePacketQueueTest, CompressedBatchesKeepTheirOrder)
{
    // One packet per batch gives twelve separate jobs for three workers, which may end in a
    // different order than they began.
    queue.Init(0, 1, 0, 1, 3);
    for (int i = 0; i < 12; ++i)
    {
        AddText(std::string(200, static_cast<char>('a' + i)));
    }
    ProcessUntilIdle();
    ASSERT_EQ(handler.batches.size(), 12u);
    for (int i = 0; i < 12; ++i)
    {
        const Bytes& batch = handler.batches[static_cast<size_t>(i)];
        char decoded[256];
        const int length = LZ4_decompress_safe(reinterpret_cast<const char*>(batch.data()), decoded,
                                               static_cast<int>(batch.size() - 12), sizeof decoded);
        // The 4-byte length prefix plus 200 letters; the letter at offset 4 then tells which
        // packet this was.
        ASSERT_EQ(length, 204);
        EXPECT_EQ(decoded[4], 'a' + i);
    }
}

TEST_F(AggregatePacketQueueTest, DeliveryOffKeepsBatchesUntilSwitchedOn)
{
    queue.Init(0, 1, 0, 0, 0);
    queue.SetDelivery(false);
    AddText("1");
    AddText("2");
    AddText("3");
    queue.Process(0);
    EXPECT_TRUE(handler.batches.empty());
    // Process still ran with delivery off, but the batches stay on the ready list and keep the
    // queue from being idle.
    EXPECT_EQ(queue.GetReadyCount(), 3);
    EXPECT_FALSE(queue.IsIdle());
    queue.SetDelivery(true);
    queue.Process(0);
    ASSERT_EQ(handler.batches.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(handler.batches[static_cast<size_t>(i)][4], '1' + i);
    }
}

TEST_F(AggregatePacketQueueTest, FullReadyListDropsTheOldestBatches)
{
    queue.Init(0, 1, 0, 0, 0);
    queue.SetMaxReadyBatches(3);
    queue.SetDelivery(false);
    for (char c = 'a'; c <= 'e'; ++c)
    {
        AddText(std::string(1, c));
    }
    // Uncompressed batches become ready inside Add, so the limit already applies before any
    // Process. Five batches against a limit of 3 drop 'a' and 'b'.
    EXPECT_EQ(queue.GetReadyCount(), 3);
    EXPECT_EQ(queue.GetDroppedBatches(), 2);
    // The dropped batches' buffers have gone back to the pool; only the three waiting ones are
    // still held.
    EXPECT_EQ(queue.GetBuffersInUse(), 3);
    queue.SetDelivery(true);
    queue.Process(0);
    ASSERT_EQ(handler.batches.size(), 3u);
    EXPECT_EQ(handler.batches[0][4], 'c');
    EXPECT_EQ(handler.batches[2][4], 'e');
    EXPECT_EQ(queue.GetBuffersInUse(), 0);
}

TEST_F(AggregatePacketQueueTest, DeliveryStopsAtItsBudget)
{
    queue.Init(0, 1, 0, 0, 0);
    for (int i = 0; i < 5; ++i)
    {
        AddText("x");
    }
    handler.advancePerBatch = 15;
    queue.Process(20); // 15 ms after the first, 30 after the second: stop
    EXPECT_EQ(handler.batches.size(), 2u);
    // The remaining three deliveries take 45 ms of fake time, well within this budget.
    queue.Process(1000);
    EXPECT_EQ(handler.batches.size(), 5u);
}

TEST_F(AggregatePacketQueueTest, HandlerMayAddWhileBeingCalled)
{
    class AddingHandler : public AggregatePacketQueueHandler
    {
    public:
        void OnAggregatePacket(AggregatePacketQueue* queue, Internal::BatchBuffer* batch) override
        {
            ++calls;
            // Only the batch with 'a' adds another packet. Without this condition every delivery
            // would create the next one and Process(0), which has no time limit, would not return.
            if (batch->GetCount() > 4 && batch->GetData()[4] == 'a')
            {
                queue->Add("b", 1); // finishes a batch at once (count limit 1)
            }
        }
        int calls = 0;
    } adding;
    queue.SetHandler(&adding);
    queue.Init(0, 1, 0, 0, 0);
    AddText("a");
    queue.Process(0);
    // The batch finished during the first call is delivered by the same Process.
    EXPECT_EQ(adding.calls, 2);
    EXPECT_TRUE(queue.IsIdle());
}

TEST(AggregatePacketQueueLifetimeTest, DestructionGivesBackPendingJobsAndBatches)
{
    // Under the address sanitizer, a buffer or job that is not released shows as a leak, and one released
    // twice as a use after free. Many rounds, so that the destruction meets workers at every step: waiting
    // for a job, taking one, compressing, handing one back.
    for (int round = 0; round < 100; ++round)
    {
        RecordingHandler handler;
        auto queue = std::make_unique<AggregatePacketQueue>();
        queue->SetHandler(&handler);
        queue->Init(0, 1, 0, 1, 2);
        // Even rounds queue many large packets, so work is likely still pending at destruction;
        // odd rounds queue a few tiny ones that end quickly.
        const int packets = round % 2 == 0 ? 50 : 5;
        for (int i = 0; i < packets; ++i)
        {
            const std::string text(round % 2 == 0 ? 3000 : 20, static_cast<char>('a' + i % 26));
            queue->Add(text.data(), static_cast<int>(text.size()));
        }
        queue->Add("tail", 4);
        queue->SetMaxReadyBatches(1000);
        if (round % 3 == 0)
        {
            queue->Process(0); // some completed jobs collected, some batches ready
        }
        const size_t delivered = handler.batches.size();
        // Destroyed explicitly while the handler still exists, so that a delivery from the
        // destructor would be seen in the count.
        queue.reset();
        EXPECT_EQ(handler.batches.size(), delivered); // destruction delivers nothing
    }
}

TEST(AggregatePacketQueueLifetimeTest, IgnoresBadArguments)
{
    AggregatePacketQueue queue;
    queue.Init(0, 0, 0, 0, 0);
    // Neither a null packet nor a negative length is counted or starts a batch, so the Flush below
    // has nothing to finish.
    queue.Add(nullptr, 5);
    queue.Add("x", -1);
    queue.Flush();
    EXPECT_TRUE(queue.IsIdle());
    EXPECT_EQ(queue.GetStats().totalRawPacketsProcessed, 0);
}

} // namespace
