/*
 * Turns each record into packet bytes on the calling thread, then decides under m_lock whether
 * those bytes join a batch or go straight to SendReliable. Finished batches come back through
 * OnAggregatePacket when GiveTime pumps the queue. The connection events switch the queue's
 * delivery, so batches made while the link is down wait there for the next connection. The set of
 * aggregated types can be filled before EnableAggregation has created the queue; the calls that
 * act on the queue itself do nothing until then.
 */
#include "netlog/externallogging/ExternalLoggingApi.h"

#include "foundation/Log.h"
#include "netlog/externallogging/ExternalLoggingPackets.h"

namespace ExternalLogging
{

ExternalLoggingApi::ExternalLoggingApi(ExternalLoggingApiHandler* handler, const char* logFile,
                                       TarnUtil::MillisecondClock clock)
    : m_handler(handler), m_logFile(logFile && *logFile ? logFile : kDefaultLogFile), m_clock(clock)
{
}

ExternalLoggingApi::~ExternalLoggingApi()
{
    // The derived class is already destroyed here, so its SendReliable and IsConnected can no
    // longer be reached for batches still in the queue.
    TarnUtil::ScopedLock lock(m_lock);
    m_queue.reset();
    m_aggregatedTypes.clear();
}

void ExternalLoggingApi::GiveTime(int ms)
{
    {
        TarnUtil::ScopedLock lock(m_lock);
        if (m_queue)
        {
            // For ms = 1000 the queue gets 501, and for ms = 1 it gets 1. The + 1 keeps a small
            // budget from becoming 0, which means no limit. The queue is pumped even after
            // aggregation is switched off, so that what it still holds can go out.
            m_queue->Process(ms > 0 ? ms / 2 + 1 : ms);
        }
    }
    // The connection is pumped without the lock, so that threads that log are not held up by it.
    GiveLinkTime(ms);
}

void ExternalLoggingApi::EnableAggregation(bool enable, int compression, int workers, int maxBytes,
                                           int maxAgeMs)
{
    const bool connected = IsConnected();
    TarnUtil::ScopedLock lock(m_lock);
    if (!m_queue)
    {
        m_queue = std::make_unique<AggregatePacketQueue>(m_clock);
        m_queue->Init(maxBytes, 0, maxAgeMs, compression, workers);
        m_queue->SetHandler(this);
    }
    m_queue->SetDelivery(connected);
    // Set last, once the queue exists. The senders read this flag without the lock, which is why
    // it is atomic.
    m_aggregationEnabled = enable;
}

void ExternalLoggingApi::SetAggregatePacketType(int type, bool on)
{
    TarnUtil::ScopedLock lock(m_lock);
    if (on)
    {
        m_aggregatedTypes.insert(type);
    }
    else
    {
        m_aggregatedTypes.erase(type);
    }
}

bool ExternalLoggingApi::IsAggregatePacketType(int type) const
{
    TarnUtil::ScopedLock lock(m_lock);
    return m_aggregatedTypes.count(type) != 0;
}

void ExternalLoggingApi::SetAggregateDelivery(bool on)
{
    TarnUtil::ScopedLock lock(m_lock);
    if (m_queue)
    {
        m_queue->SetDelivery(on);
    }
}

void ExternalLoggingApi::FlushAggregate()
{
    TarnUtil::ScopedLock lock(m_lock);
    if (m_queue)
    {
        m_queue->Flush();
    }
}

bool ExternalLoggingApi::IsAggregateIdle()
{
    TarnUtil::ScopedLock lock(m_lock);
    return m_queue && m_queue->IsIdle();
}

void ExternalLoggingApi::GetAggregateStats(int64_t out[6])
{
    TarnUtil::ScopedLock lock(m_lock);
    if (m_queue)
    {
        m_queue->GetStats(out);
    }
}

void ExternalLoggingApi::SendLogEntry(const char* fileName, int type, const char* message)
{
    // With aggregation on, a record is accepted even without a connection, since the queue can
    // hold it until one exists. The packet is then built on this thread's stack before the lock is
    // taken, so that logging threads do not wait for each other's serialization.
    if (!m_aggregationEnabled && !IsConnected())
    {
        return;
    }
    PacketLogEntry packet(type, fileName, message);
    PacketWriter writer;
    if (!packet.Serialize(writer))
    {
        return;
    }
    SendPacketBytes(kPacketTypeLogEntry, writer.GetData(), writer.GetLength());
}

void ExternalLoggingApi::SendDatabaseEntry(const DatabaseTable* table)
{
    if (!table || (!m_aggregationEnabled && !IsConnected()))
    {
        return;
    }
    PacketDatabaseEntry packet(*table);
    PacketWriter writer;
    if (!packet.Serialize(writer))
    {
        return;
    }
    SendPacketBytes(kPacketTypeDatabaseEntry, writer.GetData(), writer.GetLength());
}

void ExternalLoggingApi::SendPacketBytes(int type, const unsigned char* data, int length)
{
    // Held through the choice and the send, so that no other thread can finish a batch between the
    // check for waiting batches and the direct send.
    TarnUtil::ScopedLock lock(m_lock);
    if (m_aggregationEnabled && m_queue)
    {
        if (m_aggregatedTypes.count(type) != 0)
        {
            m_queue->Add(data, length);
            return;
        }
        // While earlier batches still wait for delivery, a packet sent at once would overtake them: it goes
        // behind them in a batch of its own.
        if (m_queue->HasUndeliveredBatches())
        {
            m_queue->Add(data, length);
            m_queue->Flush();
            return;
        }
    }
    SendReliable(data, length);
}

void ExternalLoggingApi::OnAggregatePacket(AggregatePacketQueue* /*queue*/, Internal::BatchBuffer* batch)
{
    if (!IsConnected())
    {
        return; // the queue releases it: a batch delivered while disconnected is lost
    }
    PacketAggregatePacketList packet(batch->GetData(), static_cast<size_t>(batch->GetCount()));
    PacketWriter writer;
    if (!packet.Serialize(writer) || !SendReliable(writer.GetData(), writer.GetLength()))
    {
        TarnUtil::LogError(m_logFile.c_str(),
                           "ExternalLoggingUdpApi - Failed to send a aggregate packet, size=%d.",
                           batch->GetCount());
    }
}

void ExternalLoggingApi::OnLinkConnected()
{
    if (m_handler)
    {
        m_handler->OnConnect(this);
    }
    // Read after the handler has run, so a handler that switches aggregation in OnConnect is
    // already taken into account.
    if (m_aggregationEnabled)
    {
        SetAggregateDelivery(true);
    }
}

void ExternalLoggingApi::OnLinkConnectFailed()
{
    if (m_handler)
    {
        m_handler->OnFailed(this);
    }
    if (m_aggregationEnabled)
    {
        SetAggregateDelivery(false);
    }
}

void ExternalLoggingApi::OnLinkDisconnected()
{
    if (m_handler)
    {
        m_handler->OnDisconnect(this);
    }
    // Done even with aggregation switched off: the queue may still hold batches, and
    // OnAggregatePacket would drop them if they were delivered now.
    SetAggregateDelivery(false);
}

} // namespace ExternalLogging
