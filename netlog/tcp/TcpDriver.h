#pragma once

#include "foundation/JobQueue.h"
#include "foundation/String.h"
#include "netlog/tcp/IpAddress.h"

#include <atomic>

namespace TcpLibrary
{

class TcpConnection;
class TcpDriver;
class TcpManager;

// A background name lookup: resolves host (with an optional ":port" that replaces port) through its
// driver's ResolveAddress on the lookup worker. The result is readable once IsDone answers true.
class AsyncAddressResult : public TarnUtil::Job
{
public:
    AsyncAddressResult(TcpDriver* driver, const char* host, int port);

    void Run() override;

    // True once Run has stored the result; the result may then be read on any thread.
    bool IsDone() const { return m_done.load(std::memory_order_acquire); }
    bool HasFailed() const { return m_failed; }
    const IpAddress& GetAddress() const { return m_address; }
    const char* GetHost() const { return m_host.c_str(); }

private:
    TcpDriver* m_driver;
    TarnUtil::StringFixed<256> m_host;
    int m_port;
    IpAddress m_address;
    bool m_failed = true;
    std::atomic<bool> m_done{false};
};

// The operating-system side of a TCP manager: listening, accepting, connecting, name lookups, host and
// proxy queries. Every call is made on the manager's thread, except ResolveAddress, which the lookup
// worker also calls.
class TcpDriver
{
public:
    TcpDriver() = default;
    TcpDriver(const TcpDriver&) = delete;
    TcpDriver& operator=(const TcpDriver&) = delete;
    // Stops the lookup worker (StopLookupWorker) if a derived destructor has not done so already.
    virtual ~TcpDriver();

    virtual void Init(TcpManager* manager, int sendBufferSize, int receiveBufferSize,
                      const char* bindAddress) = 0;
    virtual void GiveTime() = 0;
    virtual bool Listen(int port, int unused) = 0;
    virtual void CloseListen() = 0;
    // Address and port of the listening socket.
    virtual bool GetLocalAddress(IpAddress& out) = 0;
    virtual int GetLocalPort() = 0;
    virtual bool GetProxyServer(TarnUtil::IString<char>& out) = 0;
    // A new connection in status connecting, registered with the manager (whose list holds its
    // reference), or null when the connect could not be started.
    virtual TcpConnection* Connect(const IpAddress& address, int connectTimeoutMs) = 0;
    // A new connection in status connecting whose address is looked up in the background.
    virtual TcpConnection* ConnectByName(const char* host, int port, int connectTimeoutMs) = 0;
    // Reads host as "name-or-address[:port]"; the port after the first ':' replaces defaultPort.
    virtual bool ResolveAddress(IpAddress& out, const char* host, int defaultPort) = 0;
    virtual bool GetHostAddress(IpAddress& out, bool preferPrivate) = 0;
    // The hosts that are reached directly although a proxy is set, in the form of the no_proxy
    // environment variable (see MatchesNoProxy); false (out empty) when there is no such list.
    virtual bool GetNoProxy(TarnUtil::IString<char>& out)
    {
        out.Clear();
        return false;
    }

    // Queues a lookup of host on the worker (started on first use) and returns it with a reference that
    // belongs to the caller.
    AsyncAddressResult* StartAsyncAddress(const char* host, int port);

    // Stops the lookup worker and deletes its queue: a lookup in progress is waited for, queued ones never
    // run (their connections keep waiting). The worker calls ResolveAddress, a virtual function, so this
    // must happen while the whole driver still exists: the manager calls it before it lets go of its
    // driver, and a derived driver's destructor calls it before anything else.
    void StopLookupWorker();

protected:
    // Hands finished lookups back to the queue (no time limit).
    void ProcessCompletedLookups();

private:
    TarnUtil::JobQueue* m_lookupQueue = nullptr;
};

// The operating-system side of one connection.
class TcpConnectionDriver
{
public:
    TcpConnectionDriver() = default;
    TcpConnectionDriver(const TcpConnectionDriver&) = delete;
    TcpConnectionDriver& operator=(const TcpConnectionDriver&) = delete;
    virtual ~TcpConnectionDriver() = default;

    // The connection this driver reports to; null detaches it (nothing is reported afterwards).
    virtual void SetConnection(TcpConnection* connection) = 0;
    // Connect completion and reception.
    virtual void GiveTime() = 0;
    virtual bool GetLocalAddress(IpAddress& out) = 0;
    virtual bool GetPeerAddress(IpAddress& out) = 0;
    // Bytes the socket took, 0 on any error.
    virtual int Send(const void* data, int length) = 0;
    virtual int GetLocalPort() = 0;
};

} // namespace TcpLibrary
