#pragma once

#include "foundation/Array.h"
#include "foundation/String.h"
#include "netlog/tcp/TcpConnection.h"
#include "netlog/tcp/TcpDriver.h"

namespace TcpLibrary
{

// Reads a proxy setting in the form of the http_proxy environment variable ("[http://][user@]host[:port][/]")
// into "host" or "host:port". False (out empty) for an empty value, a scheme other than http, an IPv6
// address, a bad port or a host with characters a host name cannot hold. Credentials are dropped: this
// client speaks no proxy authentication. A per-scheme list ("http=host:port;https=host:port", entries split
// by ';' or blanks) gives its http entry, else an entry without a scheme.
bool ParseProxySetting(const char* value, TarnUtil::IString<char>& out);

// Whether host (a URL's host text; a ":port" after it is ignored) is reached without the proxy under a
// no_proxy list, matched as curl matches it: the list "*" alone matches every host; otherwise entries are
// split by commas and blanks. A host name matches an entry equal to it or to one of its parent domains,
// without regard to case, one leading and one trailing dot of the entry (and a trailing dot of the host)
// ignored. A dotted IPv4 host matches an address entry or an "address/bits" block. An entry with a port
// matches nothing.
bool MatchesNoProxy(const char* list, const char* host);

// The TCP driver over BSD sockets: every socket is non-blocking and polled from GiveTime on the manager's
// thread; host names for outgoing connections are looked up on the lookup worker.
class TcpPlatformDriver : public TcpDriver
{
public:
    TcpPlatformDriver() = default;
    ~TcpPlatformDriver() override;

    void Init(TcpManager* manager, int sendBufferSize, int receiveBufferSize,
              const char* bindAddress) override;
    void GiveTime() override;
    bool Listen(int port, int unused) override;
    void CloseListen() override;
    bool GetLocalAddress(IpAddress& out) override;
    int GetLocalPort() override;
    // The proxy of the environment: http_proxy, else HTTP_PROXY, read by ParseProxySetting.
    bool GetProxyServer(TarnUtil::IString<char>& out) override;
    // no_proxy, else NO_PROXY, as it stands.
    bool GetNoProxy(TarnUtil::IString<char>& out) override;
    TcpConnection* Connect(const IpAddress& address, int connectTimeoutMs) override;
    TcpConnection* ConnectByName(const char* host, int port, int connectTimeoutMs) override;
    bool ResolveAddress(IpAddress& out, const char* host, int defaultPort) override;
    bool GetHostAddress(IpAddress& out, bool preferPrivate) override;

    // Puts a socket into the state every socket of the drivers has: non-blocking, the buffer sizes,
    // keep-alive, address reuse, no linger. False at the first call that fails.
    static bool ConfigureSocket(int socket, int sendBufferSize, int receiveBufferSize);

private:
    TcpManager* m_manager = nullptr;
    int m_sendBufferSize = 0;
    int m_receiveBufferSize = 0;
    int m_listenSocket = -1;
    TarnUtil::StringFixed<32> m_bindAddress;
};

// The socket of one connection: made by Connect, by accepting, or, for a connection by name, once its
// lookup has finished.
class TcpConnectionPlatformDriver : public TcpConnectionDriver
{
public:
    // Over a socket that is connecting or connected; the driver owns it.
    explicit TcpConnectionPlatformDriver(int socket);
    // Waiting for a lookup (the driver takes over the caller's reference to it).
    TcpConnectionPlatformDriver(AsyncAddressResult* lookup, int sendBufferSize, int receiveBufferSize);
    ~TcpConnectionPlatformDriver() override;

    void SetConnection(TcpConnection* connection) override;
    void GiveTime() override;
    bool GetLocalAddress(IpAddress& out) override;
    bool GetPeerAddress(IpAddress& out) override;
    int Send(const void* data, int length) override;
    int GetLocalPort() override;

private:
    // Makes the socket once the lookup has finished; false when the connection ended.
    bool FinishLookup();
    // Completes a connect in progress; false when nothing more is to be done in this pump.
    bool PollConnect();
    void Receive();

    int m_socket = -1;
    TcpConnection* m_connection = nullptr;
    AsyncAddressResult* m_lookup = nullptr;
    int m_sendBufferSize = 0;
    int m_receiveBufferSize = 0;
    TarnUtil::Array<unsigned char> m_receiveBuffer;
    // The first hard error a send met; the next pump reads what the socket still holds, then ends the
    // connection with it.
    TcpConnection::DisconnectReason m_sendError = TcpConnection::DisconnectReasonNone;
};

} // namespace TcpLibrary
