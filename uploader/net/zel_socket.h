// The uploader's thin socket layer: BSD sockets behind functions that return small negative codes of their
// own instead of the system's error numbers (0 is success). Results come back through output arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

typedef int zelSocketHandle;
#define ZEL_SOCKET_INVALID (-1)

// Error codes.
enum
{
    ZEL_SOCKET_OK = 0,
    ZEL_SOCKET_ERR_ACCESS = -1000,        // EACCES
    ZEL_SOCKET_ERR_ADDRINUSE = -999,      // EADDRINUSE
    ZEL_SOCKET_ERR_ADDRNOTAVAIL = -998,   // EADDRNOTAVAIL
    ZEL_SOCKET_ERR_AFNOSUPPORT = -997,    // EAFNOSUPPORT
    ZEL_SOCKET_ERR_ALREADY = -996,        // EALREADY
    ZEL_SOCKET_ERR_PROTOTYPE = -994,      // EPROTOTYPE
    ZEL_SOCKET_ERR_CONNABORTED = -993,    // ECONNABORTED
    ZEL_SOCKET_ERR_CONNREFUSED = -992,    // ECONNREFUSED
    ZEL_SOCKET_ERR_CONNRESET = -991,      // ECONNRESET
    ZEL_SOCKET_ERR_DESTADDRREQ = -990,    // EDESTADDRREQ
    ZEL_SOCKET_ERR_FAULT = -989,          // EFAULT
    ZEL_SOCKET_ERR_HOSTUNREACH = -988,    // EHOSTUNREACH
    ZEL_SOCKET_ERR_INTR = -987,           // EINTR
    ZEL_SOCKET_ERR_INVAL = -986,          // EINVAL, ESOCKTNOSUPPORT, and a missing argument
    ZEL_SOCKET_ERR_ISCONN = -984,         // EISCONN
    ZEL_SOCKET_ERR_MFILE = -983,          // EMFILE, ENFILE
    ZEL_SOCKET_ERR_MSGSIZE = -982,        // EMSGSIZE
    ZEL_SOCKET_ERR_NETDOWN = -981,        // ENETDOWN
    ZEL_SOCKET_ERR_NETRESET = -980,       // ENETRESET
    ZEL_SOCKET_ERR_NETUNREACH = -979,     // ENETUNREACH
    ZEL_SOCKET_ERR_NOBUFS = -978,         // ENOBUFS
    ZEL_SOCKET_ERR_NOPROTOOPT = -977,     // ENOPROTOOPT
    ZEL_SOCKET_ERR_NOTCONN = -976,        // ENOTCONN
    ZEL_SOCKET_ERR_NOTSOCK = -975,        // ENOTSOCK, EBADF
    ZEL_SOCKET_ERR_OPNOTSUPP = -974,      // EOPNOTSUPP
    ZEL_SOCKET_ERR_SHUTDOWN = -973,       // ESHUTDOWN, EPIPE
    ZEL_SOCKET_ERR_PROTONOSUPPORT = -972, // EPROTONOSUPPORT
    ZEL_SOCKET_ERR_TIMEDOUT = -971,       // ETIMEDOUT, and a connection not made within its time-out
    ZEL_SOCKET_ERR_WOULDBLOCK = -970,     // EWOULDBLOCK, EAGAIN, EINPROGRESS
    ZEL_SOCKET_ERR_HOST_NOT_FOUND = -968, // EAI_NONAME
    ZEL_SOCKET_ERR_BAD_ADDRESS = -967,    // an address that cannot be parsed or resolved
    ZEL_SOCKET_ERR_NO_DATA = -966,        // EAI_NODATA
    ZEL_SOCKET_ERR_NO_RECOVERY = -964,    // EAI_FAIL
    ZEL_SOCKET_ERR_NOTINITIALISED = -963,
    ZEL_SOCKET_ERR_TRY_AGAIN = -962, // EAI_AGAIN
    ZEL_SOCKET_ERR_UNKNOWN = -961,   // every other failure
};

// Start-up and clean-up codes.
enum
{
    ZEL_SOCKET_STARTUP_OK = -2000,
    ZEL_SOCKET_STARTUP_NOTINITIALISED = -1990,
    ZEL_SOCKET_STARTUP_SYSNOTREADY = -1989,
    ZEL_SOCKET_STARTUP_VERNOTSUPPORTED = -1988,
    ZEL_SOCKET_STARTUP_FAILED = -1987,
};

// Readiness conditions.
enum
{
    ZEL_SOCKET_READ = 1,
    ZEL_SOCKET_WRITE = 2,
    ZEL_SOCKET_ERROR = 4,
};

// Families and kinds for zelSocketCreate and zelSocketPrepareAddress.
enum
{
    ZEL_SOCKET_IPV4 = 0,
    ZEL_SOCKET_IPV6 = 1,
    ZEL_SOCKET_STREAM = 0,
    ZEL_SOCKET_DATAGRAM = 1,
};

// An address record: an IPv4 (sockaddr_in) or IPv6 (sockaddr_in6) address in the system's form, in room for
// any family; calls always pass its full size.
struct zelSocketAddress
{
    sockaddr_storage storage;
};

// The code for a call that failed with this errno value; never 0, so that a failure cannot read as success.
int zelSocketFailureCode(int errnoValue);
// The code for a failed getaddrinfo (EAI_SYSTEM takes errno).
int zelSocketResolverFailureCode(int eaiValue, int errnoValue);
// Whether a code means that the operation is still in progress (-970, -996).
bool zelSocketIsInProgress(int code);

// Name resolution: the first IPv4 address of a host name, in network byte order; 0 or a code. The default
// uses getaddrinfo, except that a name under the reserved domain "invalid" is -968 at once, without a query;
// tests install their own (null restores the default).
typedef int (*zelSocketResolverFn)(void* context, const char* name, uint32_t* addressOut);
void zelSocketSetResolver(zelSocketResolverFn resolver, void* context);

// Used by the Kivra connection.
// A dotted address is taken as it is; any other text is looked up. -967 when neither gives an address.
int zelSocketResolve(const char* host, uint16_t port, zelSocketAddress* out);
// A readiness test for writing without waiting; false for an invalid socket, a failure, or a socket whose
// connection has failed.
bool zelSocketWritable(zelSocketHandle socket);
// Closes the slot's socket, opens a TCP socket and connects it without blocking, testing every 10 ms until
// it is connected (0), fails (its code), or the time-out passes (-971; the slot keeps the socket, and the
// next call closes it). With a time-out of 0 the code of the start is returned at once.
int zelSocketConnectWithTimeout(const zelSocketAddress* address, uint32_t timeoutMs, zelSocketHandle* slot);

// The rest of the layer.
int zelSocketStartup();
int zelSocketCleanup();
int zelSocketCreate(int family, int kind, zelSocketHandle* out);
int zelSocketClose(zelSocketHandle socket);
void zelSocketInvalidate(zelSocketHandle* slot);
int zelSocketBind(zelSocketHandle socket, const zelSocketAddress* address);
int zelSocketConnect(zelSocketHandle socket, const zelSocketAddress* address);
// Tests for any of the conditions; a negative time-out waits without limit. `readyOut` gets the ones met.
int zelSocketPoll(zelSocketHandle socket, int conditions, int timeoutMs, int* readyOut);
int zelSocketSend(zelSocketHandle socket, const void* bytes, size_t count, size_t* sentOut);
// A connection closed by the peer gives 0 with 0 bytes received.
int zelSocketReceive(zelSocketHandle socket, void* buffer, size_t size, size_t* receivedOut);
int zelSocketSendTo(zelSocketHandle socket, const void* bytes, size_t count, const zelSocketAddress* to,
                    size_t* sentOut);
int zelSocketReceiveFrom(zelSocketHandle socket, void* buffer, size_t size, zelSocketAddress* from,
                         size_t* receivedOut);
int zelSocketSetOption(zelSocketHandle socket, int level, int option, const void* value, socklen_t length);
int zelSocketSetBlocking(zelSocketHandle socket, bool blocking);
int zelSocketSetBroadcast(zelSocketHandle socket, bool broadcast);
// A dotted IPv4 address in network byte order; -967 when the text is not one.
int zelSocketParseAddress(const char* dotted, uint32_t* addressOut);
uint16_t zelSocketPortToNetwork(uint16_t port);
int zelSocketPrepareAddress(zelSocketAddress* address, int family);
int zelSocketSetAddress(zelSocketAddress* address, uint32_t networkAddress);
int zelSocketSetPort(zelSocketAddress* address, uint16_t port);
// The first IPv4 address of a host name through the resolver, as a record with port 0.
int zelSocketLookupHost(const char* name, zelSocketAddress* out);
