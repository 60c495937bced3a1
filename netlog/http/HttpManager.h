#pragma once

#include "foundation/Array.h"
#include "foundation/Clock.h"
#include "foundation/HashListMap.h"
#include "foundation/String.h"
#include "netlog/http/ResponseBody.h"
#include "netlog/tcp/IpAddress.h"
#include "netlog/tcp/TcpConnection.h"

#include <cstdint>

namespace TcpLibrary
{
class TcpDriver;
class TcpManager;
} // namespace TcpLibrary

namespace TinyHttp
{

class HttpManager;

// Receives finished requests; every call comes from inside HttpManager::GiveTime, or from inside Get for
// "file://" addresses.
class HttpManagerHandler
{
public:
    virtual ~HttpManagerHandler() = default;
    // url: the percent-encoded URL (for "file://", the path after the prefix). body may be null; add a
    // reference to keep it, the manager releases its own after the call. resultCode: the HTTP status,
    // ResultNotHttp, ResultRetriesExceeded, or 200/404 for a file.
    virtual void OnGetResult(HttpManager* manager, const char* url, int requestId,
                             TarnUtil::RefArray<unsigned char>* body, int resultCode)
    {
        (void)manager;
        (void)url;
        (void)requestId;
        (void)body;
        (void)resultCode;
    }
};

// A small HTTP/1.1 client for whole resources by plain GET: a few persistent connections per host,
// pipelined requests, Content-Length and chunked bodies, retries of requests whose connection broke. It has
// no thread: the owner calls GiveTime once per frame and every callback comes from inside it.
class HttpManager
{
public:
    // The header held neither "HTTP/1.1 " nor "HTTP/1.0 " with a status.
    static constexpr int ResultNotHttp = 1;
    // The request's retries were used up; no body.
    static constexpr int ResultRetriesExceeded = 2;

    struct Settings
    {
        int receiveBufferSize = 0x80000;
        int sendBufferSize = 0x20000;
        int maxRequestsInFlight = 64;
        int maxRequestsPerConnection = 128;
        int idleTimeoutMs = 5000;
        int stallTimeoutMs = 5000;
        int connectionsPerHost = 4;
        int connectionsPerHostFew = 1;
        int unconnectedPenalty = 0x10000;
        int maxRetries = 5;
        bool useSystemProxy = true;
        // "host[:port]" of an HTTP proxy; empty = direct connections.
        TarnUtil::StringFixed<256> proxy;
        // Hosts reached directly although a proxy is set, in the no_proxy form (TcpLibrary::MatchesNoProxy).
        // When empty and useSystemProxy is set, the system's list is taken at construction.
        TarnUtil::StringFixed<1024> noProxy;
        TarnUtil::StringFixed<256> userAgent;
        // Largest response body accepted (announced or received); a larger one breaks the connection.
        int maxResponseBytes = 0x3200000;
        // Largest response header accepted.
        int maxHeaderBytes = 0x10000;
        // Monotonic milliseconds; null takes TarnUtil::GetTimeMilliseconds. Tests replace it.
        TarnUtil::MillisecondClock clock = nullptr;
        // A TCP driver in place of the platform driver (not deleted); tests replace it.
        TcpLibrary::TcpDriver* tcpDriver = nullptr;
    };

    class HttpConnection;

    // One request of a slot.
    class Request
    {
    public:
        Request(HttpConnection* slot, const char* encodedUrl, int requestId, int expectedSize);
        virtual ~Request();
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

        // Writes the request to the slot's TCP connection.
        virtual void Send() = 0;
        // Reports the result to the handler.
        virtual void OnComplete() = 0;
        // Whether further requests may be sent behind this one.
        virtual bool CanPipeline() const = 0;

        // Drops the partial body and the result before a retry.
        void Reset();

        HttpConnection* m_slot;
        TarnUtil::StringFixed<256> m_url;
        int m_requestId;
        int m_expectedSize;
        int m_resultCode = 0;
        ResponseBody* m_body = nullptr;
        int m_retryCount = 0;
    };

    class GetRequest : public Request
    {
    public:
        using Request::Request;
        void Send() override;
        void OnComplete() override;
        bool CanPipeline() const override { return true; }
    };

    // One connection slot for one host text and slot index ("mod" in the log lines).
    class HttpConnection : public TcpLibrary::TcpConnectionHandler
    {
    public:
        HttpConnection(HttpManager* manager, const char* host, int index);
        // Detaches from and disconnects its TCP connection, then deletes its requests without callbacks.
        ~HttpConnection() override;

        void OnRoutePacket(TcpLibrary::TcpConnection* connection, const unsigned char* data,
                           int length) override;
        void ConnectComplete(TcpLibrary::TcpConnection* connection) override;
        void OnTerminated(TcpLibrary::TcpConnection* connection) override;

        // One slot pump; true while the slot stays (always).
        bool GiveTime(int64_t now);

        void AddPending(Request* request);
        // Cost of giving this slot one more request: penalty when not connected plus outstanding bytes.
        int64_t GetCost() const;

        const char* GetHost() const { return m_host.c_str(); }
        int GetIndex() const { return m_index; }
        HttpManager* GetManager() const { return m_manager; }
        TcpLibrary::TcpConnection* GetTcpConnection() const { return m_tcp; }
        int GetPendingCount() const { return m_pending.GetCount(); }
        int GetSentCount() const { return m_sent.GetCount(); }
        const Request* GetPending(int i) const { return m_pending[i]; }
        const Request* GetSent(int i) const { return m_sent[i]; }
        int64_t GetQueuedBytes() const { return m_queuedBytes; }
        const TcpLibrary::IpAddress& GetCachedAddress() const { return m_cachedAddress; }
        // Whether this slot's requests go through the proxy.
        bool IsViaProxy() const { return m_viaProxy; }

    private:
        enum ParserState
        {
            WaitingForHeader = 0,
            WaitingForData = 1,
            WaitingForChunkHeader = 2,
            WaitingForChunkData = 3,
            WaitingForChunkDataEnd = 4,
            WaitingForChunkEnd = 5,
            // A body with neither a length nor chunks: it ends when the server closes the connection.
            WaitingForClose = 6,
        };

        void SendPending(int64_t now);
        // The header is complete; false when the connection was dropped.
        bool OnHeader();
        bool OnChunkSizeLine();
        // Room in the first request's body for needed bytes, growing it geometrically.
        void ReserveBody(int64_t needed);
        // Hands the first request its result; ends the connection when the response said so.
        void CompleteFirst();
        // Logs a protocol error of the response and drops the connection (OnTerminated runs).
        void Fail(const char* what);
        void ResetParser();

        TarnUtil::StringFixed<256> m_host;
        int m_index;
        HttpManager* m_manager;
        TcpLibrary::TcpConnection* m_tcp = nullptr;
        TcpLibrary::IpAddress m_cachedAddress;
        bool m_viaProxy = false;
        TarnUtil::Array<Request*> m_pending;
        TarnUtil::Array<Request*> m_sent;
        int64_t m_queuedBytes = 0;
        int64_t m_lastActivity = 0;
        int m_sentOverConnection = 0;
        ParserState m_state = WaitingForHeader;
        TarnUtil::Array<char, 8192> m_header;
        int64_t m_remaining = 0;
        TarnUtil::StringFixed<64> m_chunkLine;
        // A CR seen after a chunk's data.
        bool m_chunkDataCr = false;
        // Bytes of the current trailer line and of all trailer lines of the response.
        int m_trailerLineBytes = 0;
        int m_trailerBytes = 0;
        // The response being read leaves the connection unusable: it is closed once the response is
        // complete, and no request is sent behind it meanwhile.
        bool m_closeAfterResponse = false;
        // The slot itself is closing the connection after a complete response.
        bool m_closingAfterResponse = false;
    };

    explicit HttpManager(const Settings& settings);
    ~HttpManager();
    HttpManager(const HttpManager&) = delete;
    HttpManager& operator=(const HttpManager&) = delete;

    // Null drops results after their log line. Clear it before destroying the manager.
    void SetHandler(HttpManagerHandler* handler) { m_handler = handler; }
    HttpManagerHandler* GetHandler() const { return m_handler; }

    // Queues a GET of url (sent by a later GiveTime). "file://" addresses are read at once and answered
    // from inside this call.
    void Get(const char* url, int requestId, int expectedSize, bool fewConnections);

    // The TCP manager's pump, then every slot's in creation order.
    void GiveTime();

    const Settings& GetSettings() const { return m_settings; }
    TcpLibrary::TcpManager* GetTcpManager() const { return m_tcpManager; }
    int64_t Now() const { return m_settings.clock(); }
    // The slot for host and index, or null.
    HttpConnection* FindSlot(const char* host, int index) const;

    // Percent-encodes every byte outside the URL-safe set, '%' included, as "%xx" (lower-case hex).
    static void EncodeUrl(const char* url, TarnUtil::IString<char>& out);
    // Cuts a URL into host (with its port) and the path of the request line (the whole URL through a
    // proxy). Without "://" both are empty.
    static void SplitUrl(const char* url, bool viaProxy, TarnUtil::IString<char>& host,
                         TarnUtil::IString<char>& path);

private:
    void GetFile(const char* url, int requestId);
    HttpConnection* ChooseSlot(const char* host, bool fewConnections);

    Settings m_settings;
    TcpLibrary::TcpManager* m_tcpManager = nullptr;
    HttpManagerHandler* m_handler = nullptr;
    TarnUtil::HashListMap<uint32_t, HttpConnection*, 512> m_slots;
    int64_t m_lastGiveTime = 0;
};

} // namespace TinyHttp
