/*
 * Runs TCP for a manager over non-blocking IPv4 sockets and reads the proxy settings of the
 * environment. Init comes before the other driver calls, since listening, connecting and accepting
 * use the manager and buffer sizes it stores. Each pump accepts what is waiting on the listening
 * socket, while each connection's own driver goes from lookup to socket, to connect, to reading
 * until the socket runs dry. Failures before a connection exists return false or null; later ones
 * reach the connection as a disconnect reason. Calls into the connection can detach it, so
 * m_connection is checked again after them.
 */
#include "netlog/tcp/TcpPlatformDriver.h"

#include "netlog/tcp/NameResolver.h"
#include "netlog/tcp/TcpConnection.h"
#include "netlog/tcp/TcpManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TcpLibrary
{

namespace
{

int CreateSocket()
{
    // Close-on-exec keeps the descriptor out of programs this process starts, where an inherited
    // copy would hold the TCP connection open after this side has closed its own.
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Takes the descriptor by reference and sets it to -1, so the detach, failure and destructor paths
// can each call it. Closing the same number twice could hit an unrelated file that has since been
// given that number.
void CloseSocket(int& socket)
{
    if (socket >= 0)
    {
        close(socket);
        socket = -1;
    }
}

sockaddr_in ToSockaddr(const IpAddress& address)
{
    sockaddr_in out = {};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = address.GetNetworkOrder();
    // Only the port is converted: IpAddress hands out the address in network order but keeps its
    // port in host order.
    out.sin_port = htons(address.port);
    return out;
}

// Serves the listening socket and connections alike. A socket not made yet (-1), or one with no
// peer when the peer is asked for, gives false and leaves out untouched.
bool GetSocketAddress(int socket, bool peer, IpAddress& out)
{
    if (socket < 0)
    {
        return false;
    }
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    int rc = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                  : getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0 || address.sin_family != AF_INET)
    {
        return false;
    }
    out.SetNetworkOrder(address.sin_addr.s_addr);
    out.port = ntohs(address.sin_port);
    return true;
}

// Starts a non-blocking connect; true when it completed or is in progress.
bool StartConnect(int socket, const IpAddress& address)
{
    sockaddr_in target = ToSockaddr(address);
    if (connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0)
    {
        return true;
    }
    // An interrupted connect carries on in the kernel, so EINTR counts as in progress too;
    // PollConnect later finds the outcome.
    return errno == EINPROGRESS || errno == EINTR;
}

bool IsPrivate(uint32_t networkOrder)
{
    unsigned char b[4];
    // In network order the first octet of the dotted form lies lowest in memory, so b[0] is that
    // octet on big- and little-endian machines alike.
    std::memcpy(b, &networkOrder, 4);
    return b[0] == 10 || (b[0] == 172 && b[1] == 16) || (b[0] == 192 && b[1] == 168);
}

bool IsLoopback(uint32_t networkOrder)
{
    unsigned char b[4];
    std::memcpy(b, &networkOrder, 4);
    return b[0] == 127;
}

bool IsHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Declared ahead because ParseProxyList calls it; the body follows in a reopened unnamed
// namespace, which is the same namespace within one source file.
bool ParseOneProxy(const char* value, TarnUtil::IString<char>& out);

bool IsSchemeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "http=host:port;https=host:port ..." (entries split by ';' or blanks): the entry for http, else an entry
// without a scheme, which serves every scheme.
bool ParseProxyList(const char* text, TarnUtil::IString<char>& out)
{
    TarnUtil::StringFixed<256> any;
    for (const char* p = text; *p;)
    {
        while (*p == ';' || TarnUtil::IsSpace(*p))
        {
            ++p;
        }
        const char* end = p;
        while (*end && *end != ';' && !TarnUtil::IsSpace(*end))
        {
            ++end;
        }
        TarnUtil::StringFixed<256> entry;
        entry.Assign(p, static_cast<int>(end - p));
        p = end;
        const char* equals = std::strchr(entry.c_str(), '=');
        if (!equals)
        {
            // The first entry without a scheme is kept as the fallback. Separators at the end of
            // the list yield one empty entry, which changes nothing here.
            if (any.IsEmpty())
            {
                any = entry;
            }
            continue;
        }
        int schemeLength = static_cast<int>(equals - entry.c_str());
        const char* e = entry.c_str();
        // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so "HTTP=" is found
        // as well. The length test comes first and keeps "https" out.
        if (schemeLength == 4 && (e[0] | 0x20) == 'h' && (e[1] | 0x20) == 't' && (e[2] | 0x20) == 't' &&
            (e[3] | 0x20) == 'p')
        {
            // The first http entry decides: if its value is malformed the result is false, even
            // when a fallback entry was seen.
            return ParseOneProxy(equals + 1, out);
        }
    }
    return !any.IsEmpty() && ParseOneProxy(any.c_str(), out);
}

} // namespace

bool ParseProxySetting(const char* value, TarnUtil::IString<char>& out)
{
    out.Clear();
    if (!value)
    {
        return false;
    }
    const char* p = value;
    while (TarnUtil::IsSpace(*p))
    {
        ++p;
    }
    const char* scheme = p;
    while (IsSchemeChar(*p))
    {
        ++p;
    }
    if (*p == '=' && p > scheme)
    {
        return ParseProxyList(value, out);
    }
    return ParseOneProxy(value, out);
}

namespace
{

bool ParseOneProxy(const char* value, TarnUtil::IString<char>& out)
{
    out.Clear();
    if (!value)
    {
        return false;
    }
    while (TarnUtil::IsSpace(*value))
    {
        ++value;
    }
    int end = TarnUtil::StringLength(value);
    while (end > 0 && TarnUtil::IsSpace(value[end - 1]))
    {
        --end;
    }
    TarnUtil::StringFixed<256> text;
    text.Assign(value, end);
    const char* p = text.c_str();
    const char* scheme = TarnUtil::FindSubstring(p, "://");
    if (scheme)
    {
        // Only a plain HTTP proxy can be spoken to; the scheme is compared without regard to case.
        if (scheme - p != 4 || (p[0] | 0x20) != 'h' || (p[1] | 0x20) != 't' || (p[2] | 0x20) != 't' ||
            (p[3] | 0x20) != 'p')
        {
            return false;
        }
        p = scheme + 3;
    }
    // The authority ends at the path, query or fragment.
    int length = 0;
    while (p[length] && p[length] != '/' && p[length] != '?' && p[length] != '#')
    {
        ++length;
    }
    TarnUtil::StringFixed<256> authority;
    authority.Assign(p, length);
    const char* host = authority.c_str();
    // The last '@' is taken, so a password that contains one stays out of the host:
    // "u:p@q@proxy:80" gives "proxy:80".
    if (const char* at = TarnUtil::FindLastChar(host, '@'))
    {
        host = at + 1;
    }
    if (*host == '[')
    {
        return false;
    }
    // Splitting at the last colon leaves any earlier one in the host, where IsHostChar rejects it;
    // an IPv6 address without brackets fails that way.
    const char* colon = TarnUtil::FindLastChar(host, ':');
    int hostLength = colon ? static_cast<int>(colon - host) : TarnUtil::StringLength(host);
    if (hostLength <= 0)
    {
        return false;
    }
    for (int i = 0; i < hostLength; ++i)
    {
        if (!IsHostChar(host[i]))
        {
            return false;
        }
    }
    out.Assign(host, hostLength);
    // A colon with nothing after it counts as no port, so "proxy:" gives "proxy".
    if (colon && colon[1])
    {
        long port = 0;
        for (const char* d = colon + 1; *d; ++d)
        {
            // Testing the running value before each further digit keeps it at 655359 or less, so a
            // long row of digits cannot overflow. The range check after the loop catches what is
            // left, such as 70000 or 0.
            if (!TarnUtil::IsDigit(*d) || port > 65535)
            {
                out.Clear();
                return false;
            }
            port = port * 10 + (*d - '0');
        }
        if (port < 1 || port > 65535)
        {
            out.Clear();
            return false;
        }
        // The port is written back from its number, so "proxy:0080" comes out as "proxy:80".
        out.AppendFormat(":%ld", port);
    }
    return true;
}

} // namespace

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool EqualNoCase(const char* a, const char* b, int length)
{
    for (int i = 0; i < length; ++i)
    {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y)
        {
            return false;
        }
    }
    return true;
}

// An "a.b.c.d" or "a.b.c.d/bits" entry against an IPv4 host (both in network order). No bits, or 0, means
// the whole address; more than 32 matches nothing.
bool MatchesAddressBlock(const char* entry, int length, uint32_t host)
{
    TarnUtil::StringFixed<64> text;
    text.Assign(entry, length);
    int bits = 32;
    int slash = text.FindChar('/');
    if (slash >= 0)
    {
        // The bits are read before the erase, because the erase cuts them off the same buffer.
        // Text that is not a number reads as 0 and so means the whole address.
        bits = std::atoi(text.c_str() + slash + 1);
        text.Erase(slash, -1);
        if (bits == 0)
        {
            bits = 32;
        }
    }
    uint32_t address = 0;
    if (bits < 0 || bits > 32 || !ParseDottedAddress(text.c_str(), address))
    {
        return false;
    }
    uint32_t mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    return (ntohl(address) & mask) == (ntohl(host) & mask);
}

} // namespace

// Reduces the host to a bare name or a numeric address once, then tries the entries in order until
// one matches. A numeric host is compared by value only and a name by its tail only. A null list
// and a null or empty host match nothing.
bool MatchesNoProxy(const char* list, const char* host)
{
    if (!list || !host || !*host)
    {
        return false;
    }
    if (std::strcmp(list, "*") == 0)
    {
        return true;
    }
    // The host without its port; an IPv6 literal keeps its brackets and matches no entry.
    TarnUtil::StringFixed<256> name(host);
    if (name.c_str()[0] != '[')
    {
        int colon = name.FindChar(':');
        if (colon >= 0)
        {
            name.Erase(colon, -1);
        }
    }
    uint32_t address = 0;
    bool isAddress = ParseDottedAddress(name.c_str(), address);
    int nameLength = name.GetLength();
    // Only the length is shortened; the dot stays in the buffer, and the tail below is measured
    // from nameLength.
    if (!isAddress && nameLength > 0 && name.c_str()[nameLength - 1] == '.')
    {
        --nameLength;
    }
    for (const char* p = list; *p;)
    {
        while (IsBlank(*p) || *p == ',')
        {
            ++p;
        }
        const char* entry = p;
        while (*p && !IsBlank(*p) && *p != ',')
        {
            ++p;
        }
        int length = static_cast<int>(p - entry);
        if (length == 0)
        {
            continue;
        }
        if (isAddress)
        {
            if (MatchesAddressBlock(entry, length, address))
            {
                return true;
            }
            continue;
        }
        if (entry[length - 1] == '.')
        {
            --length;
        }
        if (length > 0 && entry[0] == '.')
        {
            ++entry;
            --length;
        }
        // An entry that was only dots or blanks away from empty, such as ".", is skipped here;
        // without this it would match every name. The length limit also keeps tail from pointing
        // before the name.
        if (length == 0 || length > nameLength)
        {
            continue;
        }
        const char* tail = name.c_str() + nameLength - length;
        // For "api.example.com" and the entry ".example.com", length is 11 and nameLength 15, so
        // tail starts at 4 with a dot before it: a match. "badexample.com" has 'd' there and
        // fails. Equal lengths are tested first, because tail[-1] would then lie before the
        // buffer.
        if (EqualNoCase(entry, tail, length) && (length == nameLength || tail[-1] == '.'))
        {
            return true;
        }
    }
    return false;
}

TcpPlatformDriver::~TcpPlatformDriver()
{
    StopLookupWorker();
    CloseListen();
}

// Only stores the settings; sockets are made later. The bind address is used by Listen alone, not
// by outgoing connections.
void TcpPlatformDriver::Init(TcpManager* manager, int sendBufferSize, int receiveBufferSize,
                             const char* bindAddress)
{
    m_manager = manager;
    m_sendBufferSize = sendBufferSize;
    m_receiveBufferSize = receiveBufferSize;
    m_bindAddress.Assign(bindAddress);
}

// Called before bind, listen and connect: address reuse takes effect at bind, the receive buffer
// size shapes the window scaling agreed in the handshake, and a connect on a socket still blocking
// would stall the pump. On failure the socket stays open, and the caller closes it.
bool TcpPlatformDriver::ConfigureSocket(int socket, int sendBufferSize, int receiveBufferSize)
{
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
    {
        return false;
    }
    int one = 1;
    linger noLinger = {};
    return setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof(sendBufferSize)) == 0 &&
           setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof(receiveBufferSize)) == 0 &&
           setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) == 0 &&
           setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
           setsockopt(socket, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger)) == 0;
}

// Closes the former listener first, so a failed call leaves the driver not listening. Port 0 is
// accepted and lets the system choose a port, which GetLocalPort then reports.
bool TcpPlatformDriver::Listen(int port, int /*unused*/)
{
    CloseListen();
    if (port < 0 || port > 65535)
    {
        return false;
    }
    IpAddress bind;
    if (!m_bindAddress.IsEmpty())
    {
        uint32_t address = 0;
        if (ParseDottedAddress(m_bindAddress.c_str(), address))
        {
            bind.SetNetworkOrder(address);
        }
        else
        {
            TarnUtil::Array<uint32_t> addresses;
            int error = 0;
            // The name is resolved in this call and not on the lookup worker, since the address is
            // needed for the bind just below; the first address found is used.
            if (GetNameResolver().Resolve(m_bindAddress.c_str(), addresses, error) != ResolveStatus::Ok ||
                addresses.IsEmpty())
            {
                return false;
            }
            bind.SetNetworkOrder(addresses[0]);
        }
    }
    bind.port = static_cast<uint16_t>(port);
    int fd = CreateSocket();
    if (fd < 0)
    {
        return false;
    }
    sockaddr_in address = ToSockaddr(bind);
    if (!ConfigureSocket(fd, m_sendBufferSize, m_receiveBufferSize) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 0x7fffffff) != 0)
    {
        CloseSocket(fd);
        return false;
    }
    // Stored only after every step has succeeded, so GiveTime sees either a socket that is really
    // listening or -1.
    m_listenSocket = fd;
    return true;
}

void TcpPlatformDriver::CloseListen()
{
    CloseSocket(m_listenSocket);
}

bool TcpPlatformDriver::GetLocalAddress(IpAddress& out)
{
    return GetSocketAddress(m_listenSocket, false, out);
}

int TcpPlatformDriver::GetLocalPort()
{
    IpAddress address;
    return GetLocalAddress(address) ? address.port : 0;
}

// An empty http_proxy counts as unset and falls through to HTTP_PROXY. One that has text but
// cannot be parsed gives false without trying the other.
bool TcpPlatformDriver::GetProxyServer(TarnUtil::IString<char>& out)
{
    out.Clear();
    const char* value = std::getenv("http_proxy");
    if (!value || !*value)
    {
        value = std::getenv("HTTP_PROXY");
    }
    if (!value || !*value)
    {
        return false;
    }
    return ParseProxySetting(value, out);
}

bool TcpPlatformDriver::GetNoProxy(TarnUtil::IString<char>& out)
{
    const char* value = std::getenv("no_proxy");
    if (!value || !*value)
    {
        value = std::getenv("NO_PROXY");
    }
    out.Assign(value ? value : "");
    return !out.IsEmpty();
}

// Null means that no connection was made or registered. A refusal that arrives later is reported
// through the connection by PollConnect.
TcpConnection* TcpPlatformDriver::Connect(const IpAddress& address, int connectTimeoutMs)
{
    int fd = CreateSocket();
    if (fd < 0)
    {
        return nullptr;
    }
    if (!ConfigureSocket(fd, m_sendBufferSize, m_receiveBufferSize) || !StartConnect(fd, address))
    {
        CloseSocket(fd);
        return nullptr;
    }
    TcpConnection* connection = new TcpConnection(m_manager, new TcpConnectionPlatformDriver(fd),
                                                  TcpConnection::StatusConnecting, connectTimeoutMs);
    m_manager->AddConnection(connection);
    return connection;
}

// Returns a connection at once, with no socket behind it. Errors of the lookup, the socket and the
// connect show up during later pumps, in FinishLookup and PollConnect. The buffer sizes go along
// because the socket is configured only then.
TcpConnection* TcpPlatformDriver::ConnectByName(const char* host, int port, int connectTimeoutMs)
{
    AsyncAddressResult* lookup = StartAsyncAddress(host, port);
    TcpConnection* connection = new TcpConnection(
        m_manager, new TcpConnectionPlatformDriver(lookup, m_sendBufferSize, m_receiveBufferSize),
        TcpConnection::StatusConnecting, connectTimeoutMs);
    m_manager->AddConnection(connection);
    return connection;
}

bool TcpPlatformDriver::ResolveAddress(IpAddress& out, const char* host, int defaultPort)
{
    if (!host)
    {
        return false;
    }
    TarnUtil::StringFixed<256> name(host);
    int port = defaultPort;
    int colon = name.FindChar(':');
    if (colon >= 0)
    {
        const char* portText = name.c_str() + colon + 1;
        // A port in the text wins over defaultPort. It is read before the erase, since portText
        // points into the same buffer.
        port = TarnUtil::StringToInt(portText, nullptr);
        name.Erase(colon, -1);
    }
    // A port outside the 16 bits of the wire would silently name another port.
    if (port < 0 || port > 65535)
    {
        return false;
    }
    uint32_t address = 0;
    if (!ParseDottedAddress(name.c_str(), address))
    {
        TarnUtil::Array<uint32_t> addresses;
        int error = 0;
        if (name.IsEmpty() ||
            GetNameResolver().Resolve(name.c_str(), addresses, error) != ResolveStatus::Ok ||
            addresses.IsEmpty())
        {
            return false;
        }
        address = addresses[0];
    }
    out.SetNetworkOrder(address);
    out.port = static_cast<uint16_t>(port);
    return true;
}

// Looks up this machine's own name and starts from the first address. Each later address that is
// not loopback and is private or not as asked replaces the choice, so the last match wins; with no
// match the first address stands, loopback or not.
bool TcpPlatformDriver::GetHostAddress(IpAddress& out, bool preferPrivate)
{
    NameResolver& resolver = GetNameResolver();
    TarnUtil::StringFixed<256> name;
    TarnUtil::Array<uint32_t> addresses;
    int error = 0;
    if (!resolver.GetHostName(name) ||
        resolver.Resolve(name.c_str(), addresses, error) != ResolveStatus::Ok || addresses.IsEmpty())
    {
        return false;
    }
    uint32_t chosen = addresses[0];
    for (int i = 1; i < addresses.GetCount(); ++i)
    {
        if (!IsLoopback(addresses[i]) && IsPrivate(addresses[i]) == preferPrivate)
        {
            chosen = addresses[i];
        }
    }
    out.SetNetworkOrder(chosen);
    out.port = 0;
    return true;
}

void TcpPlatformDriver::GiveTime()
{
    // Comes before the early return, so a manager that only connects outwards has its finished
    // lookups processed too.
    ProcessCompletedLookups();
    if (m_listenSocket < 0 || !m_manager)
    {
        return;
    }
    // Takes every waiting connection in one pump. An interrupted call, or a peer that gave up
    // before being accepted, moves on to the next; any other error, such as an empty queue or no
    // free descriptors, waits for the next pump instead of spinning.
    for (;;)
    {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
        // asked for here; without it a read in Receive could block the whole pump.
        int fd = accept4(m_listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EINTR || errno == ECONNABORTED)
            {
                continue;
            }
            return;
        }
        TcpConnection* connection = new TcpConnection(m_manager, new TcpConnectionPlatformDriver(fd),
                                                      TcpConnection::StatusConnected, 0);
        m_manager->OnConnectionAccepted(connection);
    }
}

TcpConnectionPlatformDriver::TcpConnectionPlatformDriver(int socket) : m_socket(socket) {}

// Until FinishLookup makes the socket, m_socket stays -1: Send takes nothing and the address
// queries return false.
TcpConnectionPlatformDriver::TcpConnectionPlatformDriver(AsyncAddressResult* lookup, int sendBufferSize,
                                                         int receiveBufferSize)
    : m_lookup(lookup), m_sendBufferSize(sendBufferSize), m_receiveBufferSize(receiveBufferSize)
{
}

TcpConnectionPlatformDriver::~TcpConnectionPlatformDriver()
{
    if (m_lookup)
    {
        m_lookup->Release();
        m_lookup = nullptr;
    }
    CloseSocket(m_socket);
}

void TcpConnectionPlatformDriver::SetConnection(TcpConnection* connection)
{
    m_connection = connection;
    // A detached connection has ended: the peer learns it now, not when the last reference goes.
    if (!connection)
    {
        CloseSocket(m_socket);
    }
}

// Also returns false while the lookup is still running. Once it is done, this goes through
// creating, configuring and connecting the socket, and the first step to fail names the disconnect
// reason.
bool TcpConnectionPlatformDriver::FinishLookup()
{
    if (!m_lookup->IsDone())
    {
        return false;
    }
    bool failed = m_lookup->HasFailed();
    // The result is copied out before the release, which may drop the last reference. Clearing the
    // pointer keeps the destructor from releasing twice and later pumps from coming back here.
    IpAddress address = m_lookup->GetAddress();
    m_lookup->Release();
    m_lookup = nullptr;

    TcpConnection::DisconnectReason reason = TcpConnection::DisconnectReasonNone;
    if (failed)
    {
        reason = TcpConnection::DisconnectReasonDnsFailure;
    }
    else if ((m_socket = CreateSocket()) < 0)
    {
        reason = TcpConnection::DisconnectReasonUnableToCreateSocket;
    }
    else if (!TcpPlatformDriver::ConfigureSocket(m_socket, m_sendBufferSize, m_receiveBufferSize))
    {
        CloseSocket(m_socket);
        reason = TcpConnection::DisconnectReasonUnableToConfigureSocket;
    }
    else if (!StartConnect(m_socket, address))
    {
        CloseSocket(m_socket);
        reason = TcpConnection::DisconnectReasonConnectError;
    }
    if (reason != TcpConnection::DisconnectReasonNone)
    {
        // The socket is already closed on each failing path by now, so whatever the disconnect
        // calls finds no half-made connection behind it.
        m_connection->DisconnectWithReason(reason, 0);
        return false;
    }
    // A connect that completed at once takes the same path as one in progress: the status is still
    // connecting, and PollConnect reports it in this same pump.
    return true;
}

bool TcpConnectionPlatformDriver::PollConnect()
{
    pollfd entry = {};
    entry.fd = m_socket;
    entry.events = POLLOUT;
    // A zero timeout only asks for the present state, so a slow connect never holds up the other
    // connections.
    int rc = poll(&entry, 1, 0);
    if (rc < 0)
    {
        if (errno == EINTR || errno == EAGAIN || errno == EINPROGRESS || errno == EALREADY || errno == EINVAL)
        {
            return false;
        }
        m_connection->DisconnectWithReason(TcpConnection::DisconnectReasonSocketErrorDuringNegotiation, 0);
        return false;
    }
    if (rc == 0)
    {
        return false;
    }
    if (entry.revents & POLLNVAL)
    {
        m_connection->DisconnectWithReason(TcpConnection::DisconnectReasonSocketErrorDuringNegotiation, 0);
        return false;
    }
    if (!(entry.revents & (POLLOUT | POLLERR | POLLHUP)))
    {
        return false;
    }
    // A connect that failed turns the socket writable too; its outcome is in SO_ERROR.
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    {
        m_connection->DisconnectWithReason(TcpConnection::DisconnectReasonSocketErrorDuringNegotiation, 0);
        return false;
    }
    // An error or hang-up without writability counts as a failed connect even when SO_ERROR is 0.
    if (error != 0 || !(entry.revents & POLLOUT))
    {
        m_connection->DisconnectWithReason(TcpConnection::DisconnectReasonConnectFail, 0);
        return false;
    }
    m_connection->OnConnectComplete();
    // The completion call may end the connection and detach it; false then keeps GiveTime from
    // reading a closed socket.
    return m_connection != nullptr;
}

namespace
{

// The disconnect reason of a socket error; None for the errors that only mean "not now".
TcpConnection::DisconnectReason ReasonOfSocketError(int error)
{
    switch (error)
    {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since a switch cannot hold the same case twice.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case ENOBUFS:
        return TcpConnection::DisconnectReasonNone;
    case ECONNABORTED:
        return TcpConnection::DisconnectReasonConnectionAborted;
    case ECONNRESET:
    // Writing to a connection whose other end is gone gives EPIPE; it is reported as a reset, like
    // ECONNRESET.
    case EPIPE:
        return TcpConnection::DisconnectReasonConnectionReset;
    case ECONNREFUSED:
        return TcpConnection::DisconnectReasonConnectionRefused;
    default:
        return TcpConnection::DisconnectReasonSocketError;
    }
}

} // namespace

void TcpConnectionPlatformDriver::Receive()
{
    if (m_socket < 0)
    {
        return;
    }
    // The 65536-byte buffer is made at the first read, so a connection that never gets that far
    // costs none. It also bounds a chunk: in raw framing, where each chunk is a packet, larger
    // data arrives in several.
    if (m_receiveBuffer.IsEmpty())
    {
        m_receiveBuffer.SetCount(0x10000);
    }
    // Reads until the socket has no more, reports an error or ends. The condition is tested after
    // each delivery because OnReceive can lead to a detach, which closes the socket.
    while (m_connection)
    {
        ssize_t received = recv(m_socket, m_receiveBuffer.GetData(), m_receiveBuffer.GetCount(), 0);
        if (received < 0)
        {
            TcpConnection::DisconnectReason reason = ReasonOfSocketError(errno);
            if (m_sendError != TcpConnection::DisconnectReasonNone)
            {
                // The socket cannot send any more: once what it holds is read, the connection ends.
                m_connection->DisconnectWithReason(m_sendError, 0);
            }
            else if (reason != TcpConnection::DisconnectReasonNone)
            {
                m_connection->DisconnectWithReason(reason, 0);
            }
            return;
        }
        if (received == 0)
        {
            // The send consumed the socket's error, so a reset reads as an end here: report the reset.
            m_connection->DisconnectWithReason(m_sendError != TcpConnection::DisconnectReasonNone
                                                   ? m_sendError
                                                   : TcpConnection::DisconnectReasonOtherSideTerminated,
                                               0);
            return;
        }
        // The next read overwrites this buffer, so the bytes are good only during the call.
        m_connection->OnReceive(m_receiveBuffer.GetData(), static_cast<int>(received));
    }
}

void TcpConnectionPlatformDriver::GiveTime()
{
    if (!m_connection)
    {
        return;
    }
    if (m_lookup && !FinishLookup())
    {
        return;
    }
    if (!m_connection)
    {
        return;
    }
    // Accepted sockets start out connected and go straight to reading; only outgoing ones pass
    // through PollConnect.
    if (m_connection->GetStatus() == TcpConnection::StatusConnecting && !PollConnect())
    {
        return;
    }
    // After a send failed, the peer's bytes that arrived before its reset are still read and delivered
    // (a server that closes after its last answer resets a connection with requests pipelined behind);
    // the receive then ends the connection with the send's error.
    Receive();
}

bool TcpConnectionPlatformDriver::GetLocalAddress(IpAddress& out)
{
    return GetSocketAddress(m_socket, false, out);
}

bool TcpConnectionPlatformDriver::GetPeerAddress(IpAddress& out)
{
    return GetSocketAddress(m_socket, true, out);
}

// Returns how many bytes the system took, which may be fewer than length; the rest has to be
// offered again. 0 covers both a full socket and a hard error, and the latter is kept in
// m_sendError for Receive to act on.
int TcpConnectionPlatformDriver::Send(const void* data, int length)
{
    if (m_socket < 0 || length <= 0)
    {
        return 0;
    }
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; the default is a
    // SIGPIPE signal, which would end the process unless handled.
    ssize_t sent = send(m_socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent < 0)
    {
        if (m_sendError == TcpConnection::DisconnectReasonNone)
        {
            // A "not now" error maps to None and leaves the field open, so a full socket followed
            // by a reset still records the reset. Once a hard error is stored, later ones do not
            // replace it.
            m_sendError = ReasonOfSocketError(errno);
        }
        return 0;
    }
    return static_cast<int>(sent);
}

int TcpConnectionPlatformDriver::GetLocalPort()
{
    IpAddress address;
    return GetLocalAddress(address) ? address.port : 0;
}

} // namespace TcpLibrary
