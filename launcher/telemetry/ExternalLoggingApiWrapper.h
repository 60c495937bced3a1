#pragma once

#include "foundation/Array.h"
#include "foundation/Clock.h"
#include "foundation/String.h"
#include "launcher/interfaces/ClientComponents.h"
#include "launcher/telemetry/TelemetryRows.h"
#include "netlog/externallogging/ExternalLoggingApi.h"
#include "netlog/tcp/DnsRequest.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The launcher's telemetry client. It owns the connection to one of a list of logging servers: it picks
// the server, resolves its name, moves on to the next server when a connection fails or ends, queues log
// entries (always) and telemetry rows (while not connected), gives up a backlog that has waited ten minutes
// without a connection attempt, writes statistics, forwards the log lines the application selects, builds
// the telemetry rows and flushes and disconnects at shutdown within the caller's budget. Main thread only,
// except LogLine and IsConnected, which the log handler calls on whichever thread logs.
class ExternalLoggingApiWrapper : public ExternalLogging::ExternalLoggingApiHandler,
                                  public QlUtils::DnsRequestHandler,
                                  public TelemetryInterface
{
public:
    static constexpr const char* kChannel = "#ExternalLogging.log";
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kMaxAggregateBytes = 65535;
    static constexpr int kMaxAggregateAgeMs = 30000;
    static constexpr int64_t kStatisticsSeconds = 30;
    static constexpr int64_t kBacklogGiveUpSeconds = 600;
    // The most a shutdown phase waits when the caller gives no smaller budget.
    static constexpr int kShutdownPhaseMs = 5000;
    static constexpr int kDefaultShutdownBudgetMs = 1500;
    // The share of the shutdown budget kept for the disconnect (at most a quarter of it).
    static constexpr int kDisconnectReserveMs = 250;

    using ConnectionFactory = std::function<std::unique_ptr<ExternalLogging::ExternalLoggingApi>(
        ExternalLogging::ExternalLoggingApiHandler* handler)>;

    // What the client takes from the application and the system; tests replace each part.
    struct Environment
    {
        // Null (or a factory answering none): the client stays inert.
        ConnectionFactory createConnection;
        std::function<TelemetryCommonValues(int64_t nowSeconds)> commonValues;
        // The session row's own values, the video adapter included.
        std::function<void(TelemetrySessionValues&)> sessionValues;
        std::function<int64_t()> wallSeconds = TarnUtil::GetTimeSeconds;
        TarnUtil::MillisecondClock monotonicMs = TarnUtil::GetTimeMilliseconds;
        std::function<void(int ms)> sleepMs;
        std::function<uint32_t(uint32_t n)> random;
    };

    explicit ExternalLoggingApiWrapper(Environment environment);
    ~ExternalLoggingApiWrapper() override;

    ExternalLoggingApiWrapper(const ExternalLoggingApiWrapper&) = delete;
    ExternalLoggingApiWrapper& operator=(const ExternalLoggingApiWrapper&) = delete;

    // TelemetryInterface
    void Initialize(const char* addressList, bool compression) override;
    void GiveTime() override;
    bool IsConnected() const override;
    void LogLine(int level, const char* channel, const char* text) override;
    void LogEvent(int eventId, const std::vector<TelemetryValue>& args) override;
    void LogSession() override;
    void LogWebSession(const char* webSessionId) override;
    void Shutdown(int budgetMs) override;

    // Names the row "client_event", adds the common columns and sends it; counted as an event.
    void SendEventRow(ExternalLogging::DatabaseTable& row);
    void LogStatistics();

    // ExternalLoggingApiHandler
    void OnConnect(ExternalLogging::ExternalLoggingApi* api) override;
    void OnDisconnect(ExternalLogging::ExternalLoggingApi* api) override;
    void OnFailed(ExternalLogging::ExternalLoggingApi* api) override;
    // DnsRequestHandler
    void OnResolveName(QlUtils::DnsRequest* request, bool succeeded, const char* name,
                       const char* address) override;

    // The server entries of an address list: fields between ';', white space collapsed, empty ones left
    // out.
    static std::vector<std::string> ParseAddressList(const char* text);

    const std::vector<std::string>& GetServers() const { return m_servers; }
    int GetCurrentServer() const { return m_currentServer; }
    int GetEventCount() const { return m_eventCount; }
    int GetLogCount() const { return m_logCount.load(); }
    ExternalLogging::ExternalLoggingApi* GetConnection() { return m_connection.get(); }

private:
    void Connect();
    TelemetryCommonValues CommonValues();
    int RemainingMs(int64_t deadline) const;
    void Pause(int ms);

    Environment m_env;
    int64_t m_lastStatisticsTime;
    int64_t m_lastConnectionActivity = 0;
    std::unique_ptr<ExternalLogging::ExternalLoggingApi> m_connection;
    QlUtils::DnsRequest* m_resolver = nullptr;
    std::vector<std::string> m_servers;
    int m_currentServer = 0;
    int m_eventCount = 0;
    std::atomic<int> m_logCount{0};
    bool m_reconnectRequested = false;
    // Connected or queueing: what the log handler reads on other threads.
    std::atomic<bool> m_accepting{false};
};
