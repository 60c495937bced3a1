#pragma once

#include "foundation/Array.h"
#include "foundation/Clock.h"
#include "foundation/RefCounted.h"
#include "foundation/String.h"
#include "netlog/tcp/TcpConnection.h"

#include <cstdint>

namespace TcpLibrary
{

class TcpDriver;
class TcpManager;

// Receives the connections a listening manager accepts.
class TcpManagerHandler
{
public:
    virtual ~TcpManagerHandler() = default;
    // A newly accepted connection; the handler attaches itself (TcpConnection::m_handler) and adds a
    // reference when it keeps the connection. One left without a handler is refused.
    virtual void OnConnectionOpened(TcpManager* manager, TcpConnection* connection) = 0;
};

// Framing modes of a manager's connections.
enum FramingMode
{
    FramingRaw = 0,              // every received chunk is one packet
    FramingDelimited = 1,        // packet, then the delimiter byte
    FramingLength = 2,           // u32 n, then n bytes
    FramingLengthWithPrefix = 3, // u32 n + 4, then n bytes
    FramingCompressed = 4,       // u32 L, u32 S, then L - 4 bytes (raw when S = 0, else zlib of S bytes)
};

// A non-blocking TCP library without a thread of its own: the owner pumps GiveTime on one thread, and every
// handler call comes from inside it.
class TcpManager : public TarnUtil::RefCountedImplicit
{
public:
    struct Params
    {
        TcpManagerHandler* handler = nullptr;
        int framingMode = FramingRaw;
        // Accepted connections beyond this count are refused.
        int maxConnections = 64;
        // -1: no listening.
        int listenPort = -1;
        int sendBufferSize = 0x10000;
        int receiveBufferSize = 0x10000;
        // Empty packet after this long without sending (modes 1 to 4); 0 = never.
        int keepAliveMs = 0;
        // Disconnect after this long without receiving; 0 = never.
        int noDataTimeoutMs = 0;
        TarnUtil::StringFixed<32> bindAddress;
        // Used instead of the platform driver when set; not deleted by the manager.
        TcpDriver* driver = nullptr;
        int maxPacketSize = 0x3200000;
        int compressionLevel = 5;
        unsigned char delimiter = 13;
        // Monotonic milliseconds; null takes TarnUtil::GetTimeMilliseconds. Tests replace it.
        TarnUtil::MillisecondClock clock = nullptr;
    };

    enum ErrorState
    {
        ErrorNone = 0,
        ErrorCreatingDriver = 1,
        ErrorListening = 2,
    };

    explicit TcpManager(const Params& params);
    ~TcpManager() override;

    TcpManager(const TcpManager&) = delete;
    TcpManager& operator=(const TcpManager&) = delete;

    // Opens a connection to host (a name or dotted address, optionally ":port", which replaces port), looked
    // up in the background. The returned connection carries a reference for the caller (release it when
    // done). Null when the manager has no driver.
    TcpConnection* EstablishConnection(const char* host, int port, int connectTimeoutMs);

    // One pump: the driver, then every connection in order; budgetMs > 0 stops the pass early once more
    // than that many ms have passed; -1 or 0 has no limit.
    void GiveTime(int budgetMs = -1);

    // Disconnects every connection (linger 0).
    void DisconnectAll();

    int GetErrorState() const { return m_errorState; }
    const Params& GetParams() const { return m_params; }
    TcpDriver* GetDriver() const { return m_driver; }
    int GetConnectionCount() const { return m_connections.GetCount(); }
    int64_t GetTime() const;

    // Driver side: registers a connection it created; the list takes the creator's reference.
    void AddConnection(TcpConnection* connection);
    // Driver side: a connection accepted on the listening socket (status connected), registered here.
    void OnConnectionAccepted(TcpConnection* connection);

    // Connection side: take a connection off the list, releasing the list's reference when release is
    // set; keep one more reference while a lingering disconnect flushes.
    void RemoveConnection(TcpConnection* connection, bool release);
    void AddPending(TcpConnection* connection);

private:
    Params m_params;
    TcpDriver* m_driver = nullptr;
    bool m_ownsDriver = false;
    TarnUtil::Array<TcpConnection*> m_connections;
    TarnUtil::Array<TcpConnection*> m_pending;
    int m_errorState = ErrorNone;
};

} // namespace TcpLibrary
