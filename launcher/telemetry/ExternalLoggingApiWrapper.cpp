/*
 * Carries log lines and telemetry rows to one logging server at a time and queues them while there
 * is no link. Initialize creates the connection and starts the first name lookup; after that
 * GiveTime drives the work by serving the lookup, the connection, the statistics and the
 * reconnects. A callback that wants another server just sets a flag, and GiveTime acts on it. Rows
 * are dropped when no connection object exists, while LogLine goes by an atomic flag because it
 * runs on other threads. Shutdown drains and disconnects against a single deadline.
 */
#include "launcher/telemetry/ExternalLoggingApiWrapper.h"

#include "foundation/Log.h"
#include "foundation/Random.h"
#include "foundation/String.h"
#include "foundation/Text.h"
#include "netlog/externallogging/ExternalLoggingPackets.h"

#include <algorithm>
#include <chrono>
#include <strings.h>
#include <thread>

using ExternalLogging::ExternalLoggingApi;

namespace
{

// The field buffer adds one byte to this for the terminating zero.
constexpr int kMaxFieldLength = 2047;

} // namespace

ExternalLoggingApiWrapper::ExternalLoggingApiWrapper(Environment environment) : m_env(std::move(environment))
{
    // Each clock, sleep or random function left empty gets the system's, so the code below calls
    // them unchecked. The other three callbacks may stay empty and are tested where they are used.
    if (!m_env.wallSeconds)
    {
        m_env.wallSeconds = TarnUtil::GetTimeSeconds;
    }
    if (!m_env.monotonicMs)
    {
        m_env.monotonicMs = TarnUtil::GetTimeMilliseconds;
    }
    if (!m_env.sleepMs)
    {
        m_env.sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    }
    if (!m_env.random)
    {
        m_env.random = [](uint32_t n) { return TarnUtil::Random(n); };
    }
    // Makes the first statistics line wait a full interval from construction.
    m_lastStatisticsTime = m_env.wallSeconds();
}

ExternalLoggingApiWrapper::~ExternalLoggingApiWrapper()
{
    // The handler goes first, because Shutdown pumps the connection and an event reported then
    // would call into an object that is being destroyed.
    if (m_connection)
    {
        m_connection->SetHandler(nullptr);
    }
    Shutdown(kDefaultShutdownBudgetMs);
    // Shutdown can leave this set when aggregation stays enabled.
    m_accepting = false;
    m_connection.reset();
    if (m_resolver)
    {
        // Release gives up just this object's share, so a request that outlives it must not keep
        // pointing here.
        m_resolver->m_handler = nullptr;
        m_resolver->Release(); // a lookup still running keeps it alive until it ends
        m_resolver = nullptr;
    }
}

std::vector<std::string> ExternalLoggingApiWrapper::ParseAddressList(const char* text)
{
    std::vector<std::string> servers;
    if (!text)
    {
        return servers;
    }
    char field[kMaxFieldLength + 1];
    const char* p = text;
    while (*p)
    {
        const int consumed = TarnUtil::ReadField(p, field, sizeof field, ';', true);
        // Without progress the loop would stand still on the same text, so the rest of the list is
        // left out.
        if (consumed <= 0)
        {
            break;
        }
        TarnUtil::CollapseWhitespace(field);
        std::string entry = field;
        if (!entry.empty())
        {
            servers.push_back(std::move(entry));
        }
        p += consumed;
    }
    return servers;
}

void ExternalLoggingApiWrapper::Initialize(const char* addressList, bool compression)
{
    // A second call changes nothing, neither the connection nor the server list.
    if (m_connection || !m_env.createConnection)
    {
        return;
    }
    m_connection = m_env.createConnection(this);
    if (!m_connection)
    {
        return;
    }
    const int flag = compression ? 1 : 0;
    // Queueing is switched on before a server is chosen, so that rows logged during the lookup are
    // kept. The one flag gives both the thread count and the compression level, 0 and 0 or 1 and
    // 1.
    m_connection->EnableAggregation(true, flag, flag, kMaxAggregateBytes, kMaxAggregateAgeMs);
    m_connection->SetAggregatePacketType(ExternalLogging::kPacketTypeDatabaseEntry, true);
    m_connection->SetAggregatePacketType(ExternalLogging::kPacketTypeLogEntry, true);
    // Lets LogLine through only after the connection has been set up to queue.
    m_accepting = true;
    TarnUtil::LogInfo(kChannel, "Initialize - threadCount=%d, compressionLevel=%d.", flag, flag);

    m_servers = ParseAddressList(addressList);
    TarnUtil::LogInfo(kChannel, "Successfully added %d server address entries to the list.",
                      static_cast<int>(m_servers.size()));
    Connect();
}

void ExternalLoggingApiWrapper::Connect()
{
    if (!m_connection)
    {
        return;
    }
    // An empty list would leave nothing to index and a modulo by zero; the connection stays and
    // goes on queueing.
    if (m_servers.empty())
    {
        TarnUtil::LogWarning(kChannel, "Address list is empty, will not connect.");
        return;
    }
    const int count = static_cast<int>(m_servers.size());
    // A missing resolver marks the first attempt, which starts at a random entry. Later ones step
    // on by one and wrap: with three servers and a start at 2 the order is 2, 0, 1.
    if (!m_resolver)
    {
        m_resolver = new QlUtils::DnsRequest();
        m_resolver->m_handler = this;
        m_currentServer = static_cast<int>(m_env.random(static_cast<uint32_t>(count)) % count);
        TarnUtil::LogInfo(kChannel, "Initial connection to address %s.", m_servers[m_currentServer].c_str());
    }
    else
    {
        // After entry 0 was removed the index is -1, and this step takes it to 0, where the
        // following entry now stands.
        m_currentServer = m_currentServer + 1 >= count ? 0 : m_currentServer + 1;
        TarnUtil::LogInfo(kChannel, "Reconnect to address %s.", m_servers[m_currentServer].c_str());
    }
    m_resolver->Resolve(m_servers[m_currentServer].c_str());
}

void ExternalLoggingApiWrapper::OnResolveName(QlUtils::DnsRequest* /*request*/, bool succeeded,
                                              const char* name, const char* address)
{
    if (succeeded)
    {
        TarnUtil::LogInfo(kChannel, "OnResolveName - address=%s.", address);
        if (m_connection)
        {
            // The connection must not reconnect by itself, since the choice of the next server is
            // made in Connect.
            m_connection->Connect(address, kConnectTimeoutMs, false);
            // Starts the backlog wait; while this is 0, GiveTime gives nothing up.
            m_lastConnectionActivity = m_env.wallSeconds();
        }
        return;
    }
    TarnUtil::LogError(kChannel, "Failed to resolve host, will retry, name=%s", name);
    // The failed entry is found by name, without regard to case. The loop stops at the first
    // match, so a duplicate stays in the list.
    for (size_t i = 0; i < m_servers.size(); ++i)
    {
        if (strcasecmp(m_servers[i].c_str(), name) == 0)
        {
            TarnUtil::LogInfo(kChannel, "Removing server %s from the list.", m_servers[i].c_str());
            m_servers.erase(m_servers.begin() + static_cast<std::ptrdiff_t>(i));
            // The entry after the removed one now stands at its place: let the next step land on it.
            if (static_cast<int>(i) <= m_currentServer)
            {
                --m_currentServer;
            }
            break;
        }
    }
    // The next lookup starts from GiveTime and not inside the resolver's callback.
    m_reconnectRequested = true;
}

void ExternalLoggingApiWrapper::OnConnect(ExternalLoggingApi* /*api*/)
{
    if (!m_connection)
    {
        return;
    }
    TarnUtil::LogInfo(kChannel, "OnConnect - Connected.");
    // Rows skip the batch from here on, while log entries stay batched. The flush releases what
    // was queued before, so that older rows go ahead of new ones.
    m_connection->SetAggregatePacketType(ExternalLogging::kPacketTypeDatabaseEntry, false);
    m_connection->FlushAggregate();
}

void ExternalLoggingApiWrapper::OnDisconnect(ExternalLoggingApi* /*api*/)
{
    if (!m_connection)
    {
        return;
    }
    TarnUtil::LogWarning(kChannel, "OnDisconnect - Disconnected.");
    m_connection->SetAggregatePacketType(ExternalLogging::kPacketTypeDatabaseEntry, true);
    // The ten minutes of the backlog count anew from the loss of the link.
    m_lastConnectionActivity = m_env.wallSeconds();
    m_reconnectRequested = true;
}

void ExternalLoggingApiWrapper::OnFailed(ExternalLoggingApi* /*api*/)
{
    if (!m_connection)
    {
        return;
    }
    TarnUtil::LogError(kChannel, "OnFailed - Failed.");
    // Rows are still queued at this point, so the packet types need no change, and the backlog
    // wait goes on from the start of the attempt.
    m_reconnectRequested = true;
}

void ExternalLoggingApiWrapper::GiveTime()
{
    if (!m_connection)
    {
        return;
    }
    // Served before the connection, so that a name resolved in this round can start its connect in
    // the same round.
    if (m_resolver)
    {
        m_resolver->GiveTime();
    }
    // Exactly 600 seconds still keeps the backlog, 601 gives it up. Resetting the time afterwards
    // grants later entries another full wait.
    if (!m_connection->IsConnected() && m_lastConnectionActivity != 0 &&
        m_env.wallSeconds() - m_lastConnectionActivity > kBacklogGiveUpSeconds)
    {
        // Delivery without a connection drops the batches: a backlog that waited this long is given up.
        m_connection->SetAggregateDelivery(true);
        m_connection->FlushAggregate();
        m_lastConnectionActivity = m_env.wallSeconds();
    }
    m_connection->GiveTime(1000);
    // Read after the pump, which can change the state of the link.
    m_accepting = m_connection->IsConnected() || m_connection->IsAggregationEnabled();

    if (m_env.wallSeconds() - m_lastStatisticsTime > kStatisticsSeconds)
    {
        LogStatistics();
        m_lastStatisticsTime = m_env.wallSeconds();
    }
    if (m_reconnectRequested)
    {
        // Cleared before Connect, so that a request raised during the call would survive for the
        // next round.
        m_reconnectRequested = false;
        Connect();
    }
}

bool ExternalLoggingApiWrapper::IsConnected() const
{
    return m_accepting.load();
}

void ExternalLoggingApiWrapper::LogStatistics()
{
    int64_t stats[6] = {0, 0, 0, 0, 0, 0};
    if (m_connection)
    {
        m_connection->GetAggregateStats(stats);
    }
    // Compressed bytes as a percentage of raw bytes: 250 of 1000 gives 25.00, so lower means
    // smaller output. Zero raw bytes give 0 instead of a division by zero.
    const double ratio =
        stats[3] > 0 ? static_cast<double>(stats[4]) / static_cast<double>(stats[3]) * 100.0 : 0.0;
    // The multiplication comes first to keep the precision of the integer division: 500 bytes with
    // 250 in stats[5] give 2000000.
    const long long speed = stats[5] > 0 ? static_cast<long long>(stats[4] * 1000000 / stats[5]) : 0;
    TarnUtil::LogInfo(kChannel,
                      "LogStatistics - (eventCount=%d, logCount=%d) totalRawPacketsProcessed=%lld, "
                      "totalAggregatePacketsCreated=%lld, totalAggregatePacketsCompressed=%lld, "
                      "totalRawBytesProcessed=%lld, totalCompressedBytes=%lld, compressRatio=%.2f %%, "
                      "compressionSpeed=%lld bps",
                      m_eventCount, m_logCount.load(), static_cast<long long>(stats[0]),
                      static_cast<long long>(stats[1]), static_cast<long long>(stats[2]),
                      static_cast<long long>(stats[3]), static_cast<long long>(stats[4]), ratio, speed);
}

void ExternalLoggingApiWrapper::LogLine(int level, const char* channel, const char* text)
{
    // Counts dropped lines too, such as those logged before Initialize.
    ++m_logCount;
    if (m_accepting.load())
    {
        if (ExternalLoggingApi* connection = m_connection.get())
        {
            connection->SendLogEntry(channel, level, text);
        }
    }
}

TelemetryCommonValues ExternalLoggingApiWrapper::CommonValues()
{
    const int64_t now = m_env.wallSeconds();
    // Without the callback a row still carries its time, and the other values keep their defaults.
    if (m_env.commonValues)
    {
        return m_env.commonValues(now);
    }
    TelemetryCommonValues values;
    values.nowSeconds = now;
    return values;
}

void ExternalLoggingApiWrapper::LogEvent(int eventId, const std::vector<TelemetryValue>& args)
{
    ExternalLogging::SimpleDatabaseTable row;
    TelemetryRows::BuildEventColumns(row, eventId, args);
    SendEventRow(row);
}

void ExternalLoggingApiWrapper::SendEventRow(ExternalLogging::DatabaseTable& row)
{
    // Leaves before the count, so unlike a log line a dropped event is not counted.
    if (!m_connection)
    {
        return;
    }
    ++m_eventCount;
    TelemetryRows::AddEventCommonColumns(row, CommonValues());
    m_connection->SendDatabaseEntry(&row);
}

void ExternalLoggingApiWrapper::LogSession()
{
    if (!m_connection)
    {
        return;
    }
    TelemetrySessionValues session;
    if (m_env.sessionValues)
    {
        m_env.sessionValues(session);
    }
    ExternalLogging::SimpleDatabaseTable row;
    TelemetryRows::BuildSessionRow(row, CommonValues(), session);
    m_connection->SendDatabaseEntry(&row);
}

void ExternalLoggingApiWrapper::LogWebSession(const char* webSessionId)
{
    if (!m_connection)
    {
        return;
    }
    ExternalLogging::SimpleDatabaseTable row;
    TelemetryRows::BuildWebSessionRow(row, CommonValues(), webSessionId);
    m_connection->SendDatabaseEntry(&row);
}

// Turns a deadline into a wait that fits an int: 0 once it has passed, at most 2147483647.
int ExternalLoggingApiWrapper::RemainingMs(int64_t deadline) const
{
    const int64_t left = deadline - m_env.monotonicMs();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 0x7fffffff));
}

void ExternalLoggingApiWrapper::Pause(int ms)
{
    if (ms > 0)
    {
        m_env.sleepMs(ms);
    }
}

void ExternalLoggingApiWrapper::Shutdown(int budgetMs)
{
    // Without a link nothing can be delivered, so a queued backlog is not waited for.
    if (!m_connection || !m_connection->IsConnected())
    {
        return;
    }
    // Every wait below shares the caller's budget, so that teardown never runs into the process-kill timer.
    const int64_t start = m_env.monotonicMs();
    // A negative budget counts as 0: the waits are skipped, but the disconnect is still requested.
    const int64_t deadline = start + std::max(budgetMs, 0);
    // Part of the budget is kept for the disconnect, so that the connection can end before it is deleted
    // (deleting a connected one waits for its unacknowledged data).
    const int64_t reserve = std::min<int64_t>(kDisconnectReserveMs, std::max(budgetMs, 0) / 4);
    if (m_connection->IsAggregationEnabled())
    {
        m_connection->FlushAggregate();
        // With a budget of 1500 the reserve is min(250, 375) = 250 and draining ends by 1250 ms;
        // with 400 it is 100 and draining ends by 300.
        const int64_t flushDeadline = std::min(deadline - reserve, start + kShutdownPhaseMs);
        for (int left = RemainingMs(flushDeadline); left > 0 && !m_connection->IsAggregateIdle();
             left = RemainingMs(flushDeadline))
        {
            m_connection->GiveTime(std::min(left, 1000));
            // The rest is read again because the pump has used part of it.
            Pause(std::min(5, RemainingMs(flushDeadline)));
        }
        // Time the drain did not need goes to this wait, again without touching the reserve.
        const int left = std::min(RemainingMs(deadline - reserve), kShutdownPhaseMs);
        if (left > 0)
        {
            m_connection->WaitForFlush(left);
        }
    }
    m_connection->Disconnect();
    const int64_t disconnectStart = m_env.monotonicMs();
    // The disconnect may use all that is left, not just the reserve: after a drain of 100 ms out
    // of 1500 it has until 1500.
    const int64_t disconnectDeadline = std::min(deadline, disconnectStart + kShutdownPhaseMs);
    for (int left = RemainingMs(disconnectDeadline); left > 0 && m_connection->IsConnected();
         left = RemainingMs(disconnectDeadline))
    {
        m_connection->GiveTime(std::min(left, 1000));
        Pause(std::min(5, RemainingMs(disconnectDeadline)));
    }
    // A connection that still aggregates goes on taking entries into its queue.
    m_accepting = m_connection->IsAggregationEnabled();
}
