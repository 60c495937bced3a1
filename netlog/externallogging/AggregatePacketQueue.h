#pragma once

#include "foundation/Clock.h"
#include "foundation/JobQueue.h"
#include "foundation/RefArrayPooled.h"
#include "foundation/RefObjectPool.h"

#include <cstdint>
#include <map>
#include <memory>

namespace ExternalLogging
{

class AggregatePacketQueue;

namespace Internal
{

// A pooled byte buffer that carries the two links of the queue's ready list inside itself.
template <typename T> class RefArrayPooledListEmbedded : public TarnGems::RefArrayPooled<T>
{
public:
    RefArrayPooledListEmbedded() : TarnGems::RefArrayPooled<T>(nullptr) {}

    RefArrayPooledListEmbedded* m_previous = nullptr;
    RefArrayPooledListEmbedded* m_next = nullptr;
};

using BatchBuffer = RefArrayPooledListEmbedded<unsigned char>;
using BatchBufferPool = TarnUtil::RefObjectPool<BatchBuffer, 0>;

// Compresses (or decompresses) one batch on a worker thread. The job holds a reference to its input until
// it succeeds, and to its output until the owner takes it; whatever it still holds goes with the job.
class CompressJob : public TarnUtil::Job
{
public:
    enum Mode
    {
        kCompress = 0,
        kDecompress = 1,
    };

    CompressJob(BatchBuffer* input, BatchBufferPool* pool, int mode, int64_t sequence = 0);
    ~CompressJob() override;

    void Run() override;

    // The buffers pass to the caller, who then holds their references.
    BatchBuffer* TakeInput();
    BatchBuffer* TakeOutput();
    BatchBuffer* GetOutput() const { return m_output; }

    bool IsSuccess() const { return m_success; }
    int64_t GetTimeMicroseconds() const { return m_timeUs; }
    // The order in which the owner finished the batches.
    int64_t GetSequence() const { return m_sequence; }

private:
    BatchBuffer* m_input;
    BatchBuffer* m_output = nullptr;
    BatchBufferPool* m_pool;
    int m_mode;
    int64_t m_sequence;
    bool m_success = false;
    int64_t m_timeUs = 0;
};

using CompressJobPool = TarnUtil::RefObjectPool<CompressJob, 4>;

} // namespace Internal

// Receives the finished batches of a queue, oldest first. The queue releases the batch after the call.
class AggregatePacketQueueHandler
{
public:
    virtual void OnAggregatePacket(AggregatePacketQueue* queue, Internal::BatchBuffer* batch) = 0;
    virtual ~AggregatePacketQueueHandler() = default;
};

// The queue's counters.
struct AggregatePacketStats
{
    int64_t totalRawPacketsProcessed = 0;
    int64_t totalAggregatePacketsCreated = 0;
    int64_t totalAggregatePacketsCompressed = 0;
    int64_t totalRawBytesProcessed = 0;
    int64_t totalCompressedBytes = 0;
    int64_t totalCompressionMicroseconds = 0;
};

// Batches small packets into one buffer: each packet as its length (big-endian u32) and its bytes. A batch
// is finished when its payload reaches the byte limit, when it holds the packet limit, or when it has
// waited longer than the age limit; a plain batch then ends with the little-endian u32 0, a compressed one
// is an LZ4 frame with its footer followed by the little-endian u32 0xC843F29B. Compression runs on worker
// threads; everything else runs on the owner's thread, which pumps the queue with Process.
//
// With several workers, jobs may end in any order; their batches are still made ready in the order they
// were finished.
//
// The queue keeps at most GetMaxReadyBatches finished batches waiting for delivery: when one more is
// finished, the oldest waiting batch is dropped and counted, so that a server that never answers cannot
// make the backlog grow without limit.
class AggregatePacketQueue : public TarnUtil::JobQueueHandler
{
public:
    // The trailers that tell a plain batch from a compressed one.
    static constexpr uint32_t kPlainTrailer = 0;
    static constexpr uint32_t kCompressedTrailer = 0xC843F29B;
    // The most bytes a batch buffer holds.
    static constexpr int kMaxBatchBytes = 0x10000000;
    static constexpr int kDefaultMaxReadyBatches = 256;

    // The clock times the age limit and the delivery budget; tests replace it.
    explicit AggregatePacketQueue(TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds);
    ~AggregatePacketQueue() override;

    AggregatePacketQueue(const AggregatePacketQueue&) = delete;
    AggregatePacketQueue& operator=(const AggregatePacketQueue&) = delete;

    void SetHandler(AggregatePacketQueueHandler* handler) { m_handler = handler; }

    // 0 for a limit means none. compression above 0 starts max(workers, 1) compression threads.
    void Init(int maxBytes, int maxPackets, int maxAgeMs, int compression, int workers);

    // Appends one packet to the current batch. A packet that would carry the batch past kMaxBatchBytes
    // finishes the batch first; one that cannot fit in a batch at all is dropped and counted.
    void Add(const void* packet, int length);
    // Finishes the current batch when it holds data.
    void Flush();
    // Finishes batches that are too old, collects finished compression jobs and delivers ready batches,
    // within about budgetMs (below 1: without limit).
    void Process(int budgetMs);

    void SetDelivery(bool on) { m_delivery = on; }
    bool IsDeliveryEnabled() const { return m_delivery; }

    // Finished batches that have not been delivered yet: compressing, waiting for an earlier one, or ready.
    bool HasUndeliveredBatches();
    // Nothing queued, running or collected-but-unprocessed, no data in the current batch, nothing ready.
    bool IsIdle();

    AggregatePacketStats GetStats() const { return m_stats; }
    void GetStats(int64_t out[6]) const;

    void SetMaxReadyBatches(int count) { m_maxReadyBatches = count < 1 ? 1 : count; }
    int GetMaxReadyBatches() const { return m_maxReadyBatches; }
    int GetReadyCount() const { return m_readyCount; }
    // Finished batches dropped because the ready list was full.
    int64_t GetDroppedBatches() const { return m_droppedBatches; }
    // Packets dropped because they could not fit in a batch.
    int64_t GetDroppedPackets() const { return m_droppedPackets; }
    // Batch buffers and compression jobs taken from the pools and not yet given back.
    int GetBuffersInUse() const { return m_bufferPool.CountItems() - m_bufferPool.GetFreeCount(); }
    int GetJobsInUse() const { return m_jobPool.CountItems() - m_jobPool.GetFreeCount(); }

    void OnJobComplete(TarnUtil::JobQueue* queue, TarnUtil::Job* job) override;

private:
    // A job's result (null when its batch was lost) in the order the batches were finished.
    void CompleteInOrder(int64_t sequence, Internal::BatchBuffer* batch);
    void AppendReady(Internal::BatchBuffer* batch);
    Internal::BatchBuffer* PopReady();
    void ReleaseReady();
    static void AppendU32LittleEndian(Internal::BatchBuffer& buffer, uint32_t value);

    TarnUtil::MillisecondClock m_clock;
    int m_maxBytes = 0;
    int m_maxPackets = 0;
    int m_maxAgeMs = 0;
    int m_compression = 0;
    int m_workers = 0;
    int m_maxReadyBatches = kDefaultMaxReadyBatches;

    AggregatePacketQueueHandler* m_handler = nullptr;
    bool m_delivery = true;

    // The pools come before the job queue so that jobs dropped with the queue can still return their
    // buffers and themselves.
    Internal::CompressJobPool m_jobPool;
    Internal::BatchBufferPool m_bufferPool;

    Internal::BatchBuffer* m_current = nullptr;
    int64_t m_currentPayload = 0;
    int m_currentCount = 0;
    int64_t m_ageTimerStart = 0;

    std::unique_ptr<TarnUtil::JobQueue> m_jobQueue;
    int64_t m_nextJobSequence = 0;
    int64_t m_nextReadySequence = 0;
    // Results of jobs that ended before an earlier one, by sequence.
    std::map<int64_t, Internal::BatchBuffer*> m_early;

    Internal::BatchBuffer* m_readyHead = nullptr;
    Internal::BatchBuffer* m_readyTail = nullptr;
    int m_readyCount = 0;
    int64_t m_droppedBatches = 0;
    int64_t m_droppedPackets = 0;
    bool m_dropReported = false;

    AggregatePacketStats m_stats;
};

} // namespace ExternalLogging
