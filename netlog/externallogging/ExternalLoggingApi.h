#pragma once

#include "foundation/Clock.h"
#include "foundation/Mutex.h"
#include "foundation/String.h"
#include "netlog/externallogging/AggregatePacketQueue.h"
#include "netlog/externallogging/DatabaseTable.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

namespace ExternalLogging
{

class ExternalLoggingApi;

// Hears about the connection of an ExternalLoggingApi, on the owner's thread.
class ExternalLoggingApiHandler
{
public:
    virtual ~ExternalLoggingApiHandler() = default;
    virtual void OnConnect(ExternalLoggingApi* api) = 0;
    virtual void OnDisconnect(ExternalLoggingApi* api) = 0;
    virtual void OnFailed(ExternalLoggingApi* api) = 0;
};

// A client that carries log entries and telemetry rows to a logging server. Each record is serialized into
// an external-logging packet and either sent at once on the reliable channel or, for the packet types
// chosen for aggregation, added to an aggregate queue whose finished batches go out as aggregate-list
// packets while connected. A packet of another type is sent at once, unless finished batches still wait
// for delivery: then it joins the current batch, which is finished at once, so that no record overtakes an
// earlier one.
// The connection itself belongs to the derived class; it reports its events
// through the OnLink... calls below.
//
// Everything runs on the owner's thread, except that SendLogEntry may come from any thread that logs: the
// records and the queue are guarded by one lock.
class ExternalLoggingApi : public AggregatePacketQueueHandler
{
public:
    static constexpr const char* kDefaultLogFile = "ExternalLoggingApi.log";

    ExternalLoggingApi(ExternalLoggingApiHandler* handler, const char* logFile,
                       TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds);
    ~ExternalLoggingApi() override;

    ExternalLoggingApi(const ExternalLoggingApi&) = delete;
    ExternalLoggingApi& operator=(const ExternalLoggingApi&) = delete;

    virtual void Connect(const char* address, int timeoutMs, bool autoReconnect) = 0;
    // Gives the queue its share of the budget (ms / 2 + 1 when ms > 0), then the connection.
    virtual void GiveTime(int ms);
    virtual bool IsConnected() const = 0;
    virtual bool IsAttempting() const = 0;
    virtual bool IsAggregationEnabled() const { return m_aggregationEnabled; }
    virtual void Disconnect() = 0;
    // Pumps while reliable data is still unacknowledged, at most timeoutMs.
    virtual void WaitForFlush(int timeoutMs) = 0;

    void SetHandler(ExternalLoggingApiHandler* handler) { m_handler = handler; }
    ExternalLoggingApiHandler* GetHandler() const { return m_handler; }
    const char* GetLogFile() const { return m_logFile.c_str(); }

    // The first call creates the queue with (maxBytes, no count limit, maxAgeMs, compression, workers);
    // every call sets its delivery to IsConnected and the aggregation switch to enable.
    void EnableAggregation(bool enable, int compression, int workers, int maxBytes, int maxAgeMs);
    void SetAggregatePacketType(int type, bool on);
    bool IsAggregatePacketType(int type) const;
    void SetAggregateDelivery(bool on);
    void FlushAggregate();
    // False without a queue.
    bool IsAggregateIdle();
    // The queue's six counters; nothing is written without a queue.
    void GetAggregateStats(int64_t out[6]);
    // The queue, for its limits and drop counters; null until aggregation is enabled.
    AggregatePacketQueue* GetAggregateQueue() { return m_queue.get(); }

    // Records are sent or queued only while connected or aggregating; otherwise they are dropped.
    void SendLogEntry(const char* fileName, int type, const char* message);
    // Null: nothing.
    void SendDatabaseEntry(const DatabaseTable* table);

    void OnAggregatePacket(AggregatePacketQueue* queue, Internal::BatchBuffer* batch) override;

protected:
    // Sends one packet on the first reliable channel; false when it could not be sent.
    virtual bool SendReliable(const unsigned char* data, int length) = 0;
    // The connection's pump.
    virtual void GiveLinkTime(int ms) = 0;

    // Connection events, on the owner's thread.
    void OnLinkConnected();
    void OnLinkConnectFailed();
    void OnLinkDisconnected();

private:
    void SendPacketBytes(int type, const unsigned char* data, int length);

    ExternalLoggingApiHandler* m_handler;
    TarnUtil::StringFixed<64> m_logFile;
    TarnUtil::MillisecondClock m_clock;
    // Recursive: a batch is sent from inside the queue's pump.
    mutable TarnUtil::Mutex m_lock{4000};
    std::unique_ptr<AggregatePacketQueue> m_queue;
    std::set<int> m_aggregatedTypes;
    std::atomic<bool> m_aggregationEnabled{false};
};

} // namespace ExternalLogging
