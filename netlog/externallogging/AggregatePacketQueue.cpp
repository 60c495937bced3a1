/*
 * Packs packets into batches, each packet behind a four-byte length, and hands finished batches to
 * a handler. Add fills the current batch; Flush closes it and sends it to the ready list, either
 * directly or through a compression job on worker threads. Jobs may finish in any order, so
 * sequence numbers given at flush time restore the order before batches join the list. Process has
 * to be called for anything to be delivered: it flushes by age, collects finished jobs and empties
 * the ready list. Batches are reference counted, and whoever holds one last releases it.
 */
#include "netlog/externallogging/AggregatePacketQueue.h"

#include "foundation/Compression.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"

#include <algorithm>

namespace ExternalLogging
{

namespace Internal
{

// Takes its own reference to the input, so the caller still has to release the one it holds.
CompressJob::CompressJob(BatchBuffer* input, BatchBufferPool* pool, int mode, int64_t sequence)
    : m_input(input), m_pool(pool), m_mode(mode), m_sequence(sequence)
{
    if (m_input)
    {
        m_input->AddRef();
    }
}

CompressJob::~CompressJob()
{
    if (m_input)
    {
        m_input->Release();
    }
    if (m_output)
    {
        m_output->Release();
    }
}

// Works once: a second call finds the output set and returns.
void CompressJob::Run()
{
    if (!m_input || m_output)
    {
        return;
    }
    // Set before the work starts, so a null output later means that the job never ran, while a
    // failed run leaves an output without success.
    m_output = m_pool->Create();
    const int64_t start = TarnUtil::GetTimeNanoseconds();
    if (m_mode == kDecompress)
    {
        m_success = TarnUtil::Lz4Decompress(m_input->GetData(), m_input->GetCount(), *m_output, 0);
    }
    else
    {
        m_success = TarnUtil::Lz4Compress(m_input->GetData(), m_input->GetCount(), *m_output, 0, true);
    }
    m_timeUs = (TarnUtil::GetTimeNanoseconds() - start) / 1000;
    if (m_success)
    {
        // Given up on success alone; after a failure the input must survive, because it is then
        // sent uncompressed.
        m_input->Release();
        m_input = nullptr;
    }
}

// Hands the job's reference to the caller, who must release it; the destructor then finds null.
// After a successful run there is nothing left to take.
BatchBuffer* CompressJob::TakeInput()
{
    BatchBuffer* input = m_input;
    m_input = nullptr;
    return input;
}

BatchBuffer* CompressJob::TakeOutput()
{
    BatchBuffer* output = m_output;
    m_output = nullptr;
    return output;
}

} // namespace Internal

using Internal::BatchBuffer;
using Internal::CompressJob;

AggregatePacketQueue::AggregatePacketQueue(TarnUtil::MillisecondClock clock) : m_clock(clock) {}

AggregatePacketQueue::~AggregatePacketQueue()
{
    // Waiting jobs are cancelled and the workers stopped (a running job is finished) while the job queue
    // is still in place; then the queue drops the completed jobs without callbacks. Each job gives its
    // buffers back as it goes.
    if (m_jobQueue)
    {
        m_jobQueue->CancelAll();
        m_jobQueue->StopThreads();
        m_jobQueue.reset();
    }
    if (m_current)
    {
        m_current->Release();
        m_current = nullptr;
    }
    // Batches still waiting for an earlier sequence number; an entry may be null when its job gave
    // no batch.
    for (auto& early : m_early)
    {
        if (early.second)
        {
            early.second->Release();
        }
    }
    m_early.clear();
    ReleaseReady();
}

void AggregatePacketQueue::Init(int maxBytes, int maxPackets, int maxAgeMs, int compression, int workers)
{
    m_maxBytes = maxBytes;
    m_maxPackets = maxPackets;
    m_maxAgeMs = maxAgeMs;
    m_compression = compression;
    m_workers = workers;
    // A queue made by an earlier call is kept, together with its threads. At least one worker is
    // started even when workers is 0.
    if (compression > 0 && !m_jobQueue)
    {
        m_jobQueue = std::make_unique<TarnUtil::JobQueue>(m_clock);
        m_jobQueue->SetHandler(this);
        m_jobQueue->StartThreads(std::max(workers, 1), 0, TarnUtil::ThreadPriorityNormal,
                                 "AggregatePacketQueue::CompressionQueue");
    }
}

void AggregatePacketQueue::Add(const void* packet, int length)
{
    if (length < 0 || (length > 0 && !packet))
    {
        return;
    }
    // Room for the length prefix, the packet and the batch's closing four bytes.
    const int64_t needed = 4 + static_cast<int64_t>(length);
    // A 100-byte packet needs 104 bytes here and 108 with the closing four. The sum is 64-bit, so
    // a length near the int limit cannot overflow it.
    if (needed + 4 > kMaxBatchBytes)
    {
        ++m_droppedPackets;
        TarnUtil::LogError(nullptr, "AggregatePacketQueue - Packet too large for a batch, dropped, size=%d.",
                           length);
        return;
    }
    // The closing four bytes are reserved with every packet, so the trailer added at flush time
    // still fits.
    if (m_current && m_current->GetCount() + needed + 4 > kMaxBatchBytes)
    {
        Flush();
    }
    if (!m_current)
    {
        m_current = m_bufferPool.Create();
    }
    // The length goes out with its high byte first: 300 becomes 00 00 01 2C. The trailers use the
    // opposite order.
    const uint32_t value = static_cast<uint32_t>(length);
    const unsigned char prefix[4] = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    m_current->Append(prefix, 4);
    m_current->Append(packet, length);
    m_currentPayload += length;
    ++m_currentCount;
    ++m_stats.totalRawPacketsProcessed;
    m_stats.totalRawBytesProcessed += length;

    // A limit of 0 or less is off. The byte limit counts packet bytes without prefixes: at 1000,
    // ten packets of 100 bytes trigger the flush while the buffer holds 1040. The test follows the
    // append, so the last packet may carry the batch past the limit.
    if ((m_maxBytes > 0 && m_currentPayload >= m_maxBytes) ||
        (m_maxPackets > 0 && m_currentCount >= m_maxPackets))
    {
        Flush();
    }
}

void AggregatePacketQueue::Flush()
{
    if (!m_current || m_current->GetCount() == 0)
    {
        return;
    }
    BatchBuffer* batch = m_current;
    m_current = nullptr;
    m_currentPayload = 0;
    m_currentCount = 0;
    ++m_stats.totalAggregatePacketsCreated;

    if (m_jobQueue)
    {
        // The sequence number is taken in flush order, and CompleteInOrder relies on it having no
        // gaps.
        CompressJob* job =
            m_jobPool.Create(batch, &m_bufferPool, CompressJob::kCompress, m_nextJobSequence++);
        batch->Release(); // the job holds it now
        m_jobQueue->AddJob(job, 0);
        job->Release(); // the queue holds it until the job is collected or dropped
        return;
    }
    AppendU32LittleEndian(*batch, kPlainTrailer);
    AppendReady(batch);
}

void AggregatePacketQueue::Process(int budgetMs)
{
    // The timer runs from the first call or the last flush made here, not from the batch's first
    // packet. With a limit of 100 and a start at 1000, the flush comes at 1101 at the earliest; a
    // batch begun after a quiet spell may leave on the next call.
    if (m_maxAgeMs > 0)
    {
        const int64_t now = m_clock();
        if (m_ageTimerStart == 0)
        {
            m_ageTimerStart = now;
        }
        else if (now - m_ageTimerStart > m_maxAgeMs && m_current && m_current->GetCount() > 0)
        {
            Flush();
            m_ageTimerStart = now;
        }
    }

    const int64_t start = m_clock();
    if (m_jobQueue)
    {
        // Half the budget goes to finished jobs, but no less than 25: a budget of 100 gives 50,
        // one of 20 gives 25. Below 1 the call passes -1, and the delivery loop has no time limit
        // either.
        m_jobQueue->ProcessCompleted(budgetMs >= 1 ? std::max(25, budgetMs / 2) : -1);
    }

    while (m_delivery && m_readyHead)
    {
        // Off the list before the call, so that a handler that adds or flushes meanwhile finds it sound.
        BatchBuffer* batch = PopReady();
        if (m_handler)
        {
            m_handler->OnAggregatePacket(this, batch);
        }
        // Drops the list's reference, so a handler that wants to keep the batch must add its own.
        batch->Release();
        // Checked after a delivery, so each call delivers at least one ready batch even if
        // collecting jobs used up the budget.
        if (budgetMs >= 1 && m_clock() - start >= budgetMs)
        {
            break;
        }
    }
}

// The batch still being filled does not count here, whereas IsIdle does look at it.
bool AggregatePacketQueue::HasUndeliveredBatches()
{
    return m_readyCount > 0 || !m_early.empty() || (m_jobQueue && m_jobQueue->GetJobCount() > 0);
}

bool AggregatePacketQueue::IsIdle()
{
    if (m_jobQueue && m_jobQueue->GetJobCount() > 0)
    {
        return false;
    }
    return (!m_current || m_current->GetCount() == 0) && m_readyCount == 0;
}

void AggregatePacketQueue::GetStats(int64_t out[6]) const
{
    out[0] = m_stats.totalRawPacketsProcessed;
    out[1] = m_stats.totalAggregatePacketsCreated;
    out[2] = m_stats.totalAggregatePacketsCompressed;
    out[3] = m_stats.totalRawBytesProcessed;
    out[4] = m_stats.totalCompressedBytes;
    out[5] = m_stats.totalCompressionMicroseconds;
}

// Each path must report its sequence number exactly once, even without a batch; a number left out
// would hold every later batch in m_early.
void AggregatePacketQueue::OnJobComplete(TarnUtil::JobQueue* /*queue*/, TarnUtil::Job* job)
{
    CompressJob* compressJob = static_cast<CompressJob*>(job);
    if (!compressJob->GetOutput())
    {
        TarnUtil::LogWarning(nullptr,
                             "AggregatePacketQueue - Job returned null output buffer, job did not finish.");
        CompleteInOrder(compressJob->GetSequence(), nullptr); // the input goes with the job
        return;
    }
    if (compressJob->IsSuccess())
    {
        BatchBuffer* output = compressJob->TakeOutput();
        AppendU32LittleEndian(*output, kCompressedTrailer);
        ++m_stats.totalAggregatePacketsCompressed;
        // Counted after the trailer was appended, so the total includes those four bytes.
        m_stats.totalCompressedBytes += output->GetCount();
        m_stats.totalCompressionMicroseconds += compressJob->GetTimeMicroseconds();
        CompleteInOrder(compressJob->GetSequence(), output);
        return;
    }
    TarnUtil::LogError(nullptr, "Failed to compress buffer, sending uncompressed stream, bufferSize=%d.",
                       compressJob->GetOutput()->GetCount());
    BatchBuffer* input = compressJob->TakeInput();
    if (input)
    {
        AppendU32LittleEndian(*input, kPlainTrailer);
    }
    CompleteInOrder(compressJob->GetSequence(), input);
    // The job releases the output as it goes.
}

void AggregatePacketQueue::CompleteInOrder(int64_t sequence, BatchBuffer* batch)
{
    // If 2 finishes before 0 and 1, it waits in m_early. Then 0 goes straight to the list, and 1
    // follows and pulls 2 along through the loop below.
    if (sequence != m_nextReadySequence)
    {
        // A null batch is stored too, so that the loop can step over its number.
        m_early[sequence] = batch;
        return;
    }
    if (batch)
    {
        AppendReady(batch);
    }
    ++m_nextReadySequence;
    for (auto next = m_early.find(m_nextReadySequence); next != m_early.end();
         next = m_early.find(m_nextReadySequence))
    {
        if (next->second)
        {
            AppendReady(next->second);
        }
        m_early.erase(next);
        ++m_nextReadySequence;
    }
}

// Takes over the caller's reference; the links live in the batch itself, so it can be in one list
// at a time.
void AggregatePacketQueue::AppendReady(BatchBuffer* batch)
{
    batch->m_next = nullptr;
    batch->m_previous = m_readyTail;
    if (m_readyTail)
    {
        m_readyTail->m_next = batch;
    }
    else
    {
        m_readyHead = batch;
    }
    m_readyTail = batch;
    ++m_readyCount;

    // With a limit of 3, a fourth batch pushes out the first. This bounds the memory held while
    // delivery is off or slow.
    while (m_readyCount > m_maxReadyBatches)
    {
        BatchBuffer* oldest = PopReady();
        oldest->Release();
        ++m_droppedBatches;
        // Warns once per backlog; PopReady arms the warning again when the list runs empty.
        if (!m_dropReported)
        {
            m_dropReported = true;
            TarnUtil::LogWarning(
                nullptr,
                "AggregatePacketQueue - Too many batches waiting for delivery, dropping the oldest, "
                "maxReady=%d.",
                m_maxReadyBatches);
        }
    }
}

// Passes the list's reference to the caller and clears the links, so the batch keeps no pointer to
// its old neighbours.
BatchBuffer* AggregatePacketQueue::PopReady()
{
    BatchBuffer* batch = m_readyHead;
    if (!batch)
    {
        return nullptr;
    }
    m_readyHead = batch->m_next;
    if (m_readyHead)
    {
        m_readyHead->m_previous = nullptr;
    }
    else
    {
        m_readyTail = nullptr;
    }
    batch->m_next = nullptr;
    batch->m_previous = nullptr;
    --m_readyCount;
    if (m_readyCount == 0)
    {
        m_dropReported = false;
    }
    return batch;
}

void AggregatePacketQueue::ReleaseReady()
{
    while (BatchBuffer* batch = PopReady())
    {
        batch->Release();
    }
}

// Low byte first: 0x11223344 is appended as 44 33 22 11.
void AggregatePacketQueue::AppendU32LittleEndian(BatchBuffer& buffer, uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    buffer.Append(bytes, 4);
}

} // namespace ExternalLogging
