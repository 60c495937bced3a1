/*
 * Wraps the BSD socket calls so that each failure comes back as one of the layer's own codes,
 * translated from errno or from a getaddrinfo result. A client connection usually runs through
 * zelSocketResolve, which fills an address record, and zelSocketConnectWithTimeout, which creates
 * a non-blocking socket, starts the connection and polls until it is writable. An address record
 * must be prepared before its address or port is set, because the setters check its family. The
 * one piece of shared state is the installed resolver, guarded by a mutex; sockets themselves are
 * plain descriptors that the caller owns.
 */
#include "uploader/net/zel_socket.h"

#include "uploader/platform/Clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

namespace
{

// Function and context are kept and copied as a pair, so a lookup cannot run one resolver with the
// context of another.
struct Resolver
{
    zelSocketResolverFn function;
    void* context;
};

// A name under the reserved top-level domain "invalid" (with or without the final dot) never resolves.
bool IsUnderInvalidDomain(const char* name)
{
    size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '.')
        --length;
    // The dot is part of the suffix, so "notinvalid" does not match. For "host.invalid." the
    // length drops from 13 to 12, and the 8 characters from position 4 on are compared without
    // regard to case.
    const size_t suffix = sizeof(".invalid") - 1;
    return length >= suffix && strncasecmp(name + length - suffix, ".invalid", suffix) == 0;
}

int SystemResolver(void*, const char* name, uint32_t* addressOut)
{
    if (IsUnderInvalidDomain(name))
        return ZEL_SOCKET_ERR_HOST_NOT_FOUND;
    addrinfo hints{};
    // IPv4 only, as the result is a single 32-bit address; naming one socket type keeps
    // getaddrinfo from listing the same address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(name, nullptr, &hints, &found);
    if (result != 0)
        return zelSocketResolverFailureCode(result, errno);
    // Stays the result if the list holds no usable IPv4 entry.
    int code = ZEL_SOCKET_ERR_HOST_NOT_FOUND;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
    {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr)
        {
            *addressOut = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            code = ZEL_SOCKET_OK;
            break;
        }
    }
    // The address was copied out above, so the list can be freed whether or not an entry matched.
    freeaddrinfo(found);
    return code;
}

std::mutex g_resolverLock;
Resolver g_resolver{&SystemResolver, nullptr};

// Call it directly after the failed system call, because any call in between may overwrite errno.
int Failed()
{
    return zelSocketFailureCode(errno);
}

const sockaddr* Raw(const zelSocketAddress* address)
{
    return reinterpret_cast<const sockaddr*>(&address->storage);
}

} // namespace

// Several errno values share a code, so the mapping cannot be reversed.
int zelSocketFailureCode(int errnoValue)
{
    switch (errnoValue)
    {
    case EINTR:
        return ZEL_SOCKET_ERR_INTR;
    case EACCES:
        return ZEL_SOCKET_ERR_ACCESS;
    case EFAULT:
        return ZEL_SOCKET_ERR_FAULT;
    case EINVAL:
    case ESOCKTNOSUPPORT:
        return ZEL_SOCKET_ERR_INVAL;
    case EMFILE:
    case ENFILE:
        return ZEL_SOCKET_ERR_MFILE;
    // EAGAIN is the same number on Linux, so a case of its own would not compile. EINPROGRESS
    // joins it, which makes a non-blocking connect that has just started return -970, a code
    // zelSocketIsInProgress accepts.
    case EWOULDBLOCK:
    case EINPROGRESS:
        return ZEL_SOCKET_ERR_WOULDBLOCK;
    case EALREADY:
        return ZEL_SOCKET_ERR_ALREADY;
    case ENOTSOCK:
    case EBADF:
        return ZEL_SOCKET_ERR_NOTSOCK;
    case EDESTADDRREQ:
        return ZEL_SOCKET_ERR_DESTADDRREQ;
    case EMSGSIZE:
        return ZEL_SOCKET_ERR_MSGSIZE;
    case EPROTOTYPE:
        return ZEL_SOCKET_ERR_PROTOTYPE;
    case ENOPROTOOPT:
        return ZEL_SOCKET_ERR_NOPROTOOPT;
    case EPROTONOSUPPORT:
        return ZEL_SOCKET_ERR_PROTONOSUPPORT;
    case EOPNOTSUPP:
        return ZEL_SOCKET_ERR_OPNOTSUPP;
    case EAFNOSUPPORT:
        return ZEL_SOCKET_ERR_AFNOSUPPORT;
    case EADDRINUSE:
        return ZEL_SOCKET_ERR_ADDRINUSE;
    case EADDRNOTAVAIL:
        return ZEL_SOCKET_ERR_ADDRNOTAVAIL;
    case ENETDOWN:
        return ZEL_SOCKET_ERR_NETDOWN;
    case ENETUNREACH:
        return ZEL_SOCKET_ERR_NETUNREACH;
    case ENETRESET:
        return ZEL_SOCKET_ERR_NETRESET;
    case ECONNABORTED:
        return ZEL_SOCKET_ERR_CONNABORTED;
    case ECONNRESET:
        return ZEL_SOCKET_ERR_CONNRESET;
    case ENOBUFS:
        return ZEL_SOCKET_ERR_NOBUFS;
    case EISCONN:
        return ZEL_SOCKET_ERR_ISCONN;
    case ENOTCONN:
        return ZEL_SOCKET_ERR_NOTCONN;
    case ESHUTDOWN:
    case EPIPE: // sending on a connection whose local or remote end is shut down
        return ZEL_SOCKET_ERR_SHUTDOWN;
    case ETIMEDOUT:
        return ZEL_SOCKET_ERR_TIMEDOUT;
    case ECONNREFUSED:
        return ZEL_SOCKET_ERR_CONNREFUSED;
    case EHOSTUNREACH:
        return ZEL_SOCKET_ERR_HOSTUNREACH;
    default:
        // Includes 0: a call that reported failure without a reason is still a failure.
        return ZEL_SOCKET_ERR_UNKNOWN;
    }
}

int zelSocketResolverFailureCode(int eaiValue, int errnoValue)
{
    switch (eaiValue)
    {
    case EAI_NONAME:
        return ZEL_SOCKET_ERR_HOST_NOT_FOUND;
    case EAI_AGAIN:
        return ZEL_SOCKET_ERR_TRY_AGAIN;
    case EAI_FAIL:
        return ZEL_SOCKET_ERR_NO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return ZEL_SOCKET_ERR_NO_DATA;
#endif
    // The reason lies in errno here; an errno of 0 still gives a failure, through the default of
    // zelSocketFailureCode.
    case EAI_SYSTEM:
        return zelSocketFailureCode(errnoValue);
    default:
        return ZEL_SOCKET_ERR_UNKNOWN;
    }
}

bool zelSocketIsInProgress(int code)
{
    return code == ZEL_SOCKET_ERR_WOULDBLOCK || code == ZEL_SOCKET_ERR_ALREADY;
}

// The context is not owned. A lookup that copied the old pair may still be running when this
// returns, so the old context must outlive such lookups.
void zelSocketSetResolver(zelSocketResolverFn resolver, void* context)
{
    std::lock_guard<std::mutex> lock(g_resolverLock);
    g_resolver = resolver != nullptr ? Resolver{resolver, context} : Resolver{&SystemResolver, nullptr};
}

int zelSocketLookupHost(const char* name, zelSocketAddress* out)
{
    if (name == nullptr || out == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    // Copied under the lock and called outside it, so a slow name query holds up nobody, and a
    // resolver may itself call zelSocketSetResolver without a deadlock.
    Resolver resolver;
    {
        std::lock_guard<std::mutex> lock(g_resolverLock);
        resolver = g_resolver;
    }
    uint32_t address = 0;
    const int code = resolver.function(resolver.context, name, &address);
    // On failure `out` is left as it was.
    if (code != ZEL_SOCKET_OK)
        return code;
    // Clears the record, which gives port 0, and sets the family that zelSocketSetAddress
    // requires.
    zelSocketPrepareAddress(out, ZEL_SOCKET_IPV4);
    zelSocketSetAddress(out, address);
    return ZEL_SOCKET_OK;
}

int zelSocketResolve(const char* host, uint16_t port, zelSocketAddress* out)
{
    if (host == nullptr || out == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    uint32_t address = 0;
    if (zelSocketParseAddress(host, &address) == ZEL_SOCKET_OK)
    {
        zelSocketPrepareAddress(out, ZEL_SOCKET_IPV4);
        zelSocketSetAddress(out, address);
    }
    else if (zelSocketLookupHost(host, out) != ZEL_SOCKET_OK)
    {
        // The resolver's own code is dropped here; a caller that needs the difference between,
        // say, -968 and -962 must use zelSocketLookupHost.
        return ZEL_SOCKET_ERR_BAD_ADDRESS;
    }
    // The port comes last, since preparing the record on either path zeroes it.
    return zelSocketSetPort(out, port);
}

bool zelSocketWritable(zelSocketHandle socket)
{
    int ready = 0;
    // A time-out of 0 makes this a plain look at the present state.
    if (socket == ZEL_SOCKET_INVALID || zelSocketPoll(socket, ZEL_SOCKET_WRITE, 0, &ready) != ZEL_SOCKET_OK)
        return false;
    return ready == ZEL_SOCKET_WRITE;
}

int zelSocketConnectWithTimeout(const zelSocketAddress* address, uint32_t timeoutMs, zelSocketHandle* slot)
{
    if (address == nullptr || slot == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    // Closes what an earlier call left in the slot, such as the socket of a timed-out attempt. The
    // slot must therefore hold ZEL_SOCKET_INVALID or an open socket the caller owns; an
    // uninitialised value could close an unrelated descriptor.
    if (*slot != ZEL_SOCKET_INVALID)
        zelSocketClose(*slot);
    *slot = ZEL_SOCKET_INVALID;

    zelSocketHandle socket = ZEL_SOCKET_INVALID;
    int code = zelSocketCreate(ZEL_SOCKET_IPV4, ZEL_SOCKET_STREAM, &socket);
    if (code != ZEL_SOCKET_OK)
        return code;
    // Must come before the connect, which would otherwise block for as long as the system's own
    // time-out and ignore timeoutMs. The socket stays non-blocking afterwards.
    code = zelSocketSetBlocking(socket, false);
    if (code != ZEL_SOCKET_OK)
    {
        zelSocketClose(socket);
        return code;
    }
    const int started = zelSocketConnect(socket, address);
    *slot = socket;
    // The slot already holds the socket, even when the start failed. The caller can follow an
    // attempt in progress with zelSocketWritable.
    if (timeoutMs == 0)
        return started;

    const int64_t start = zel::Platform::GetTicks();
    for (;;)
    {
        // Readiness is tested before the clock, so even a very short time-out gets one test.
        if (zelSocketWritable(socket))
        {
            // The connection is made only when the socket holds no pending error.
            int error = 0;
            socklen_t length = sizeof(error);
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                return ZEL_SOCKET_OK;
        }
        // A start that neither failed nor is in progress (0) cannot end here without the socket being
        // writable: it is waited for like one in progress, so that a closed socket never reports success.
        if (started != ZEL_SOCKET_OK && !zelSocketIsInProgress(started))
        {
            // Reached in the first round when the connect was refused outright: with ENETUNREACH,
            // for example, the slot is emptied and -979 returned without any waiting.
            zelSocketClose(socket);
            *slot = ZEL_SOCKET_INVALID;
            return started;
        }
        const int64_t elapsedNs = zel::Platform::TicksToNanoseconds(zel::Platform::GetTicks() - start);
        // Rounds up to whole milliseconds. With a time-out of 250, 249000001 ns counts as 250 and
        // ends the wait, while 249000000 ns counts as 249 and allows another round.
        const int64_t elapsedMs = (elapsedNs + 999999) / 1000000;
        if (elapsedMs >= static_cast<int64_t>(timeoutMs))
            return ZEL_SOCKET_ERR_TIMEDOUT;
        // The pause can carry the wait past the limit: with a time-out of 25, the tests fall at
        // about 0, 10, 20 and 30 ms, and the last one reports the time-out.
        zel::Platform::SleepMilliseconds(10);
    }
}

// Success here is -2000 and not 0, so compare the results of start-up and clean-up with
// ZEL_SOCKET_STARTUP_OK.
int zelSocketStartup()
{
    // POSIX sockets need no start-up.
    return ZEL_SOCKET_STARTUP_OK;
}

int zelSocketCleanup()
{
    return ZEL_SOCKET_STARTUP_OK;
}

int zelSocketCreate(int family, int kind, zelSocketHandle* out)
{
    if (out == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    *out = ZEL_SOCKET_INVALID;
    // Families and kinds share the values 0 and 1, so swapped arguments pass this test and create
    // a different sort of socket.
    if ((family != ZEL_SOCKET_IPV4 && family != ZEL_SOCKET_IPV6) ||
        (kind != ZEL_SOCKET_STREAM && kind != ZEL_SOCKET_DATAGRAM))
        return ZEL_SOCKET_ERR_INVAL;
    const int domain = family == ZEL_SOCKET_IPV4 ? AF_INET : AF_INET6;
    const int type = kind == ZEL_SOCKET_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    const int protocol = kind == ZEL_SOCKET_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    // SOCK_CLOEXEC sets the flag in the same step as the creation, so a program started from
    // another thread at that moment cannot inherit the socket.
    const int socket = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (socket < 0)
        return Failed();
    *out = socket;
    return ZEL_SOCKET_OK;
}

// Takes the handle by value, so the caller's variable keeps the old number. The system may soon
// give that number to another descriptor; clear the variable with zelSocketInvalidate, so that it
// is not closed twice.
int zelSocketClose(zelSocketHandle socket)
{
    if (socket == ZEL_SOCKET_INVALID)
        return ZEL_SOCKET_ERR_NOTSOCK;
    return ::close(socket) == 0 ? ZEL_SOCKET_OK : Failed();
}

// Only forgets the handle; an open socket must be closed first.
void zelSocketInvalidate(zelSocketHandle* slot)
{
    if (slot != nullptr)
        *slot = ZEL_SOCKET_INVALID;
}

int zelSocketBind(zelSocketHandle socket, const zelSocketAddress* address)
{
    if (address == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    return ::bind(socket, Raw(address), sizeof(address->storage)) == 0 ? ZEL_SOCKET_OK : Failed();
}

// On a non-blocking socket the usual result is -970, meaning that the attempt has started.
int zelSocketConnect(zelSocketHandle socket, const zelSocketAddress* address)
{
    if (address == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    return ::connect(socket, Raw(address), sizeof(address->storage)) == 0 ? ZEL_SOCKET_OK : Failed();
}

// A time-out is no failure: the result is 0 with no bits in `readyOut`, so callers must look at
// both.
int zelSocketPoll(zelSocketHandle socket, int conditions, int timeoutMs, int* readyOut)
{
    if (readyOut == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    *readyOut = 0;
    // The system's poll skips negative descriptors and would simply wait out the time, so this is
    // reported here.
    if (socket < 0)
        return ZEL_SOCKET_ERR_NOTSOCK;
    pollfd entry{};
    entry.fd = socket;
    if (conditions & ZEL_SOCKET_READ)
        entry.events |= POLLIN;
    if (conditions & ZEL_SOCKET_WRITE)
        entry.events |= POLLOUT;
    // Asks for urgent data; POLLERR needs no request, as poll reports it unasked.
    if (conditions & ZEL_SOCKET_ERROR)
        entry.events |= POLLPRI;
    const int count = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (count < 0)
        return Failed();
    // A descriptor that is not open counts as a ready entry and not as a failed poll, so it needs
    // its own test.
    if (entry.revents & POLLNVAL)
        return ZEL_SOCKET_ERR_NOTSOCK;
    // A refused connection can show POLLOUT together with POLLERR and POLLHUP; this flag keeps it
    // from passing as writable.
    const bool failed = (entry.revents & (POLLERR | POLLHUP)) != 0;
    // A failed or closed connection is readable (the receive reports it) and never writable.
    if ((conditions & ZEL_SOCKET_READ) && (entry.revents & (POLLIN | POLLHUP | POLLERR)))
        *readyOut |= ZEL_SOCKET_READ;
    if ((conditions & ZEL_SOCKET_WRITE) && (entry.revents & POLLOUT) && !failed)
        *readyOut |= ZEL_SOCKET_WRITE;
    if ((conditions & ZEL_SOCKET_ERROR) && (entry.revents & (POLLPRI | POLLERR)))
        *readyOut |= ZEL_SOCKET_ERROR;
    return ZEL_SOCKET_OK;
}

int zelSocketSend(zelSocketHandle socket, const void* bytes, size_t count, size_t* sentOut)
{
    if ((bytes == nullptr && count != 0) || sentOut == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    *sentOut = 0;
    // May take fewer bytes than asked, so the caller must send the rest from `*sentOut` on.
    // MSG_NOSIGNAL turns a write to a closed connection into -973 instead of a SIGPIPE that would
    // end the process.
    const ssize_t sent = ::send(socket, bytes, count, MSG_NOSIGNAL);
    if (sent < 0)
        return Failed();
    *sentOut = static_cast<size_t>(sent);
    return ZEL_SOCKET_OK;
}

int zelSocketReceive(zelSocketHandle socket, void* buffer, size_t size, size_t* receivedOut)
{
    if ((buffer == nullptr && size != 0) || receivedOut == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    *receivedOut = 0;
    // A `size` of 0 also gives 0 bytes, which looks the same as a connection closed by the peer.
    const ssize_t received = ::recv(socket, buffer, size, 0);
    if (received < 0)
        return Failed();
    *receivedOut = static_cast<size_t>(received);
    return ZEL_SOCKET_OK;
}

int zelSocketSendTo(zelSocketHandle socket, const void* bytes, size_t count, const zelSocketAddress* to,
                    size_t* sentOut)
{
    if ((bytes == nullptr && count != 0) || to == nullptr || sentOut == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    *sentOut = 0;
    const ssize_t sent = ::sendto(socket, bytes, count, MSG_NOSIGNAL, Raw(to), sizeof(to->storage));
    if (sent < 0)
        return Failed();
    *sentOut = static_cast<size_t>(sent);
    return ZEL_SOCKET_OK;
}

int zelSocketReceiveFrom(zelSocketHandle socket, void* buffer, size_t size, zelSocketAddress* from,
                         size_t* receivedOut)
{
    if ((buffer == nullptr && size != 0) || from == nullptr || receivedOut == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    *receivedOut = 0;
    // Cleared first, so that the record holds no old address if the system supplies no sender.
    std::memset(&from->storage, 0, sizeof(from->storage));
    socklen_t length = sizeof(from->storage);
    // A datagram longer than `size` is cut to fit, and with no flags passed nothing here tells the
    // caller so.
    const ssize_t received =
        ::recvfrom(socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&from->storage), &length);
    if (received < 0)
        return Failed();
    *receivedOut = static_cast<size_t>(received);
    return ZEL_SOCKET_OK;
}

int zelSocketSetOption(zelSocketHandle socket, int level, int option, const void* value, socklen_t length)
{
    if (value == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    return ::setsockopt(socket, level, option, value, length) == 0 ? ZEL_SOCKET_OK : Failed();
}

int zelSocketSetBlocking(zelSocketHandle socket, bool blocking)
{
    // Reads the flags first so that the others survive; writing O_NONBLOCK alone would clear them.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0)
        return Failed();
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(socket, F_SETFL, wanted) == 0 ? ZEL_SOCKET_OK : Failed();
}

int zelSocketSetBroadcast(zelSocketHandle socket, bool broadcast)
{
    const int value = broadcast ? 1 : 0;
    return zelSocketSetOption(socket, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value));
}

int zelSocketParseAddress(const char* dotted, uint32_t* addressOut)
{
    if (dotted == nullptr || addressOut == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    in_addr parsed{};
    // inet_pton wants all four decimal parts and returns 0 for other text, so "127.1" fails here
    // and zelSocketResolve passes it on to the lookup.
    if (::inet_pton(AF_INET, dotted, &parsed) != 1)
        return ZEL_SOCKET_ERR_BAD_ADDRESS;
    *addressOut = parsed.s_addr;
    return ZEL_SOCKET_OK;
}

// On a little-endian machine 80 (0x0050) becomes 0x5000. Do not pass the result to
// zelSocketSetPort, which converts the port itself and would swap it back.
uint16_t zelSocketPortToNetwork(uint16_t port)
{
    return htons(port);
}

int zelSocketPrepareAddress(zelSocketAddress* address, int family)
{
    if (address == nullptr || (family != ZEL_SOCKET_IPV4 && family != ZEL_SOCKET_IPV6))
        return ZEL_SOCKET_ERR_INVAL;
    // Wipes any address and port already set, so this must be the first step in filling a record.
    std::memset(&address->storage, 0, sizeof(address->storage));
    address->storage.ss_family = family == ZEL_SOCKET_IPV4 ? AF_INET : AF_INET6;
    return ZEL_SOCKET_OK;
}

int zelSocketSetAddress(zelSocketAddress* address, uint32_t networkAddress)
{
    // Accepts IPv4 records only; the address must already be in network byte order, as
    // zelSocketParseAddress and the resolvers deliver it.
    if (address == nullptr || address->storage.ss_family != AF_INET)
        return ZEL_SOCKET_ERR_INVAL;
    reinterpret_cast<sockaddr_in*>(&address->storage)->sin_addr.s_addr = networkAddress;
    return ZEL_SOCKET_OK;
}

int zelSocketSetPort(zelSocketAddress* address, uint16_t port)
{
    if (address == nullptr)
        return ZEL_SOCKET_ERR_INVAL;
    // The port is given in host order. The family picks the structure to write through, and a
    // zeroed record that was never prepared matches neither and is rejected.
    if (address->storage.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address->storage)->sin_port = htons(port);
    else if (address->storage.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&address->storage)->sin6_port = htons(port);
    else
        return ZEL_SOCKET_ERR_INVAL;
    return ZEL_SOCKET_OK;
}
