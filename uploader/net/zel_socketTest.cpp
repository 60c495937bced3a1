/*
 * Runs the socket layer against real loopback sockets and checks the codes it returns: error
 * mapping, name resolution, connecting with a time-out, and stream and datagram transfer. Two
 * replacements remove outside influence: a program-wide getaddrinfo that logs the names it is
 * given, and a FakeClock whose time moves by the amounts the code asks to sleep, so a five-second
 * time-out passes without a five-second wait. The helpers bind to port 0 and read back the port
 * the kernel chose, so no fixed port is needed. Sockets made by the helpers are plain descriptors
 * and are closed with close, while handles from the layer go through zelSocketClose.
 */
#include "uploader/net/zel_socket.h"

#include "uploader/platform/Clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// A lookup can come in on any thread, so the recording in getaddrinfo and the copy in Asked both
// take this lock.
std::mutex g_askedLock;
std::vector<std::string> g_asked;

// Returns a copy made under the lock, so a test can keep a snapshot and compare it with a later
// one.
std::vector<std::string> Asked()
{
    std::lock_guard<std::mutex> lock(g_askedLock);
    return g_asked;
}

} // namespace

// Stands in for the system's getaddrinfo in this test program: it records every name it is asked for and
// passes on only "localhost" and numeric addresses; any other name is "no such name" here, so that no test
// of this program sends a DNS query.
extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** result)
{
    // Only there because inet_pton needs somewhere to write; just its return value is used.
    in_addr numeric;
    if (name != nullptr)
    {
        std::lock_guard<std::mutex> lock(g_askedLock);
        g_asked.emplace_back(name);
    }
    // A null name, which getaddrinfo permits for service-only lookups, is neither recorded nor
    // refused and goes on to the system.
    if (name != nullptr && std::string(name) != "localhost" && inet_pton(AF_INET, name, &numeric) != 1)
    {
        return EAI_NONAME;
    }
    using Next = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // RTLD_NEXT finds the definition that follows this program's own in the search order. Calling
    // getaddrinfo by name would come straight back here and recurse without end. The static keeps
    // the result, so the search runs once.
    static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(name, service, hints, result);
}

namespace
{

// A clock that only moves when the code under test sleeps.
struct FakeClock
{
    // ElapsedMs subtracts this same start value, so the two numbers must change together.
    int64_t now = 1000000000;
    int sleeps = 0;
    // The wall-clock hook stays null, so GetTimeNanoseconds still reads the system's clock while
    // this record is installed.
    zel::Platform::TestClock record;

    FakeClock()
    {
        // A lambda without captures converts to a plain function pointer; the object it works on
        // arrives through the context.
        record.ticks = [](void* c) { return static_cast<FakeClock*>(c)->now; };
        record.sleepNanoseconds = [](void* c, int64_t ns)
        {
            // The counter must advance here: SleepUntil loops until the deadline is reached, and
            // with a frozen counter it would never return.
            static_cast<FakeClock*>(c)->now += ns;
            static_cast<FakeClock*>(c)->sleeps++;
        };
        // The clock module keeps a pointer to record, and record points back to this object, so a
        // FakeClock has to stay where it was built while installed.
        record.context = this;
        zel::Platform::SetTestClock(&record);
    }
    // Takes the record out before its storage goes away; otherwise the next GetTicks would read a
    // dead object.
    ~FakeClock() { zel::Platform::SetTestClock(nullptr); }
    int64_t ElapsedMs() const { return (now - 1000000000) / 1000000; }
};

// A dotted address needs no name lookup, so this works whichever resolver is installed. EXPECT is
// used because gtest's ASSERT macros return without a value and do not compile in a function that
// returns one.
zelSocketAddress Loopback(uint16_t port)
{
    zelSocketAddress address;
    EXPECT_EQ(zelSocketResolve("127.0.0.1", port, &address), 0);
    return address;
}

// Gives the port in host byte order, as Loopback expects it. After a bind to port 0 this is how a
// test learns which port the kernel picked.
uint16_t PortOf(int socket)
{
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

// A TCP socket bound to a free loopback port; listening with the given backlog unless it is negative.
int BoundTcp(int backlog)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 asks the kernel for any free port, so tests do not collide with each other or with
    // other programs.
    zelSocketAddress any = Loopback(0);
    EXPECT_EQ(zelSocketBind(s, &any), 0);
    if (backlog >= 0)
    {
        EXPECT_EQ(listen(s, backlog), 0);
    }
    return s;
}

TEST(ZelSocketTest, MapsSystemErrorsToTheLayersCodes)
{
    // Several errors share a code, so a code cannot be turned back into one errno. EWOULDBLOCK and
    // EINPROGRESS both give -970, for example: a call that would block and a connect that has just
    // started look alike to the caller.
    const std::pair<int, int> table[] = {
        {EINTR, -987},
        {EACCES, -1000},
        {EFAULT, -989},
        {EINVAL, -986},
        {ESOCKTNOSUPPORT, -986},
        {EMFILE, -983},
        {ENFILE, -983},
        {EWOULDBLOCK, -970},
        {EAGAIN, -970},
        {EINPROGRESS, -970},
        {EALREADY, -996},
        {ENOTSOCK, -975},
        {EBADF, -975},
        {EDESTADDRREQ, -990},
        {EMSGSIZE, -982},
        {EPROTOTYPE, -994},
        {ENOPROTOOPT, -977},
        {EPROTONOSUPPORT, -972},
        {EOPNOTSUPP, -974},
        {EAFNOSUPPORT, -997},
        {EADDRINUSE, -999},
        {EADDRNOTAVAIL, -998},
        {ENETDOWN, -981},
        {ENETUNREACH, -979},
        {ENETRESET, -980},
        {ECONNABORTED, -993},
        {ECONNRESET, -991},
        {ENOBUFS, -978},
        {EISCONN, -984},
        {ENOTCONN, -976},
        {ESHUTDOWN, -973},
        {EPIPE, -973},
        {ETIMEDOUT, -971},
        {ECONNREFUSED, -992},
        {EHOSTUNREACH, -988},
        {ENOENT, -961},
        {0, -961}, // a failure without a reason is not success
    };
    for (const auto& [error, code] : table)
        EXPECT_EQ(zelSocketFailureCode(error), code) << std::strerror(error);

    // The second argument is an errno. With EAI_SYSTEM it supplies the reason, so EMFILE gives the
    // same -983 as in the table above.
    EXPECT_EQ(zelSocketResolverFailureCode(EAI_NONAME, 0), -968);
    EXPECT_EQ(zelSocketResolverFailureCode(EAI_AGAIN, 0), -962);
    EXPECT_EQ(zelSocketResolverFailureCode(EAI_FAIL, 0), -964);
    EXPECT_EQ(zelSocketResolverFailureCode(EAI_SYSTEM, EMFILE), -983);
    EXPECT_EQ(zelSocketResolverFailureCode(EAI_MEMORY, 0), -961);

    // These two are the codes of EINPROGRESS and EALREADY in the table; a refusal (-992) and
    // success (0) must not count as still running.
    EXPECT_TRUE(zelSocketIsInProgress(-970));
    EXPECT_TRUE(zelSocketIsInProgress(-996));
    EXPECT_FALSE(zelSocketIsInProgress(0));
    EXPECT_FALSE(zelSocketIsInProgress(-992));
    EXPECT_EQ(zelSocketStartup(), -2000);
    EXPECT_EQ(zelSocketCleanup(), -2000);
}

struct FakeResolver
{
    std::vector<std::string> asked;
    static int Resolve(void* context, const char* name, uint32_t* out)
    {
        auto* self = static_cast<FakeResolver*>(context);
        self->asked.emplace_back(name);
        if (std::string(name) != "crash.example")
            return -968;
        *out = htonl(0x0A000005);
        return 0;
    }
};

TEST(ZelSocketTest, ResolvesDottedAddressesDirectlyAndNamesThroughTheResolver)
{
    FakeResolver resolver;
    zelSocketSetResolver(&FakeResolver::Resolve, &resolver);
    zelSocketAddress address;

    ASSERT_EQ(zelSocketResolve("10.1.2.3", 15081, &address), 0);
    // Points into address itself, so after the second successful resolve the same pointer shows
    // the new bytes.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&address.storage);
    // Port 15081 = 0x3AE9 and 10.1.2.3, both in network byte order.
    const unsigned char portAndAddress[] = {0x3A, 0xE9, 10, 1, 2, 3};
    EXPECT_EQ(address.storage.ss_family, AF_INET);
    // In sockaddr_in the address follows the port directly, so six bytes from sin_port cover both.
    EXPECT_EQ(std::memcmp(raw + offsetof(sockaddr_in, sin_port), portAndAddress, 6), 0);
    // An empty list proves that the dotted address never reached the resolver.
    EXPECT_TRUE(resolver.asked.empty());

    ASSERT_EQ(zelSocketResolve("crash.example", 80, &address), 0);
    const unsigned char resolved[] = {0x00, 0x50, 10, 0, 0, 5};
    EXPECT_EQ(std::memcmp(raw + offsetof(sockaddr_in, sin_port), resolved, 6), 0);

    // The resolver's own reason, -968, does not come through: zelSocketResolve reports -967 for a
    // name it cannot resolve.
    EXPECT_EQ(zelSocketResolve("no-such-host.invalid", 80, &address), -967);
    EXPECT_EQ(zelSocketResolve("10.1.2", 80, &address), -967); // not dotted: looked up, and not found
    // Each name appears once and in call order, so a failed lookup is not repeated.
    EXPECT_EQ(resolver.asked, (std::vector<std::string>{"crash.example", "no-such-host.invalid", "10.1.2"}));
    EXPECT_EQ(zelSocketResolve(nullptr, 80, &address), -986);
    EXPECT_EQ(zelSocketResolve("10.1.2.3", 80, nullptr), -986);
    // The layer was given a pointer to the local resolver, so it is removed before that object is
    // destroyed. Later tests also need names to reach getaddrinfo again.
    zelSocketSetResolver(nullptr, nullptr);
}

TEST(ZelSocketTest, SystemResolverRefusesNamesUnderInvalidWithoutALookup)
{
    zelSocketAddress address;
    // The log is shared by the whole program and only grows, so the check compares against a
    // snapshot and does not expect an empty list.
    std::vector<std::string> before = Asked();
    // The upper-case letters and the trailing dot check that the comparison ignores case and
    // accepts a fully qualified name.
    for (const char* name : {"log1.quillon.invalid", "LOG1.Quillon.INVALID.", "x.InValid"})
    {
        EXPECT_EQ(zelSocketLookupHost(name, &address), -968) << name;
        EXPECT_EQ(zelSocketResolve(name, 80, &address), -967) << name;
    }
    EXPECT_EQ(Asked(), before);

    // A near miss and a real name still reach the system's lookup.
    EXPECT_EQ(zelSocketLookupHost("log1.quillon.invalidx", &address), -968);
    // Only the newest entry is looked at, since earlier lookups remain in the log. The -968 above
    // comes from the EAI_NONAME of the replacement getaddrinfo.
    EXPECT_EQ(Asked().back(), "log1.quillon.invalidx");
    ASSERT_EQ(zelSocketResolve("localhost", 80, &address), 0);
    EXPECT_EQ(Asked().back(), "localhost");
    const auto* resolved = reinterpret_cast<const sockaddr_in*>(&address.storage);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&resolved->sin_addr)[0], 127);
}

TEST(ZelSocketTest, ConnectsAtOnceWithoutSleepingWhenTheServerListens)
{
    FakeClock clock;
    // The kernel completes a handshake into the backlog before anyone calls accept, so one thread
    // can connect first and accept afterwards.
    const int listener = BoundTcp(4);
    const zelSocketAddress address = Loopback(PortOf(listener));
    zelSocketHandle slot = ZEL_SOCKET_INVALID;
    EXPECT_EQ(zelSocketConnectWithTimeout(&address, 1000, &slot), 0);
    // No sleep at all means that success was noticed before the first wait.
    EXPECT_EQ(clock.sleeps, 0);
    ASSERT_NE(slot, ZEL_SOCKET_INVALID);
    EXPECT_TRUE(zelSocketWritable(slot));
    // The handle stays non-blocking after the connect, which is why a poll comes before each
    // receive below: data sent by the peer may not have arrived yet.
    EXPECT_NE(fcntl(slot, F_GETFL) & O_NONBLOCK, 0);

    // Data flows both ways through the layer.
    const int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    size_t count = 0;
    EXPECT_EQ(zelSocketSend(slot, "ping", 4, &count), 0);
    EXPECT_EQ(count, 4u);
    char buffer[8] = {};
    ASSERT_EQ(recv(server, buffer, sizeof(buffer), 0), 4);
    send(server, "pong", 4, 0);
    int ready = 0;
    EXPECT_EQ(zelSocketPoll(slot, ZEL_SOCKET_READ, -1, &ready), 0);
    EXPECT_EQ(ready, ZEL_SOCKET_READ);
    EXPECT_EQ(zelSocketReceive(slot, buffer, sizeof(buffer), &count), 0);
    EXPECT_EQ(std::string(buffer, count), "pong");

    // The peer closing gives a receive of 0 bytes, and then a send fails.
    close(server);
    EXPECT_EQ(zelSocketPoll(slot, ZEL_SOCKET_READ, -1, &ready), 0);
    EXPECT_EQ(zelSocketReceive(slot, buffer, sizeof(buffer), &count), 0);
    // Code 0 with a count of 0 means end of stream. A socket that merely has nothing to read would
    // give -970 instead.
    EXPECT_EQ(count, 0u);
    // Sending to a closed peer draws a reset, and only sends after its arrival fail. The code is
    // -991 (ECONNRESET) or -973 (EPIPE), depending on whether the reset is still waiting to be
    // reported.
    int sendCode = 0;
    for (int i = 0; i < 10 && sendCode == 0; ++i) // the first send after the close may still be taken
        sendCode = zelSocketSend(slot, "x", 1, &count);
    EXPECT_TRUE(sendCode == -991 || sendCode == -973) << sendCode;
    zelSocketClose(slot);
    close(listener);
}

TEST(ZelSocketTest, ARefusedConnectionEndsWithTheTimeoutAndNeverAsSuccess)
{
    FakeClock clock;
    // Keeping the port bound for the whole test stops another program from taking it and starting
    // to listen there.
    const int reserved = BoundTcp(-1); // bound, not listening: connections to it are refused
    const zelSocketAddress address = Loopback(PortOf(reserved));
    zelSocketHandle slot = ZEL_SOCKET_INVALID;
    // With a time-out the caller gets -971 and not the refusal's -992.
    EXPECT_EQ(zelSocketConnectWithTimeout(&address, 100, &slot), -971);
    EXPECT_GE(clock.ElapsedMs(), 100);
    // The limit allows the last wait to overrun the time-out by less than 20 ms of fake time.
    EXPECT_LT(clock.ElapsedMs(), 120);
    ASSERT_NE(slot, ZEL_SOCKET_INVALID); // kept for the next attempt to close
    EXPECT_FALSE(zelSocketWritable(slot));

    // Without a time-out the start's own result comes back: in progress, or the refusal itself.
    const int previous = slot;
    const int code = zelSocketConnectWithTimeout(&address, 0, &slot);
    EXPECT_TRUE(code == -970 || code == -992) << code;
    // F_GETFD fails on a closed descriptor. The kernel hands out the lowest free number, so the
    // new socket may carry the old one's number; that case also shows that the old socket was
    // closed.
    EXPECT_TRUE(fcntl(previous, F_GETFD) == -1 || previous == slot); // the earlier socket was closed
    zelSocketClose(slot);
    close(reserved);
}

TEST(ZelSocketTest, AConnectionThatStaysPendingTimesOut)
{
    FakeClock clock;
    // A backlog of 0 holds one connection; further handshakes are left unanswered.
    const int listener = BoundTcp(0);
    const zelSocketAddress address = Loopback(PortOf(listener));
    zelSocketHandle first = ZEL_SOCKET_INVALID;
    ASSERT_EQ(zelSocketConnectWithTimeout(&address, 1000, &first), 0);
    zelSocketHandle second = ZEL_SOCKET_INVALID;
    // Takes up whatever room the queue still has, as nothing here ever accepts, so the third
    // connection is left pending. Its own result is not checked.
    zelSocketConnectWithTimeout(&address, 0, &second);
    zelSocketHandle pending = ZEL_SOCKET_INVALID;
    // The 5000 ms are fake time, passed by the layer's own sleeps.
    EXPECT_EQ(zelSocketConnectWithTimeout(&address, 5000, &pending), -971);
    EXPECT_GE(clock.ElapsedMs(), 5000);
    EXPECT_NE(pending, ZEL_SOCKET_INVALID);
    for (int s : {first, second, pending})
        zelSocketClose(s);
    close(listener);
}

TEST(ZelSocketTest, ReportsTheCodesOfFailedCalls)
{
    zelSocketHandle tcp = ZEL_SOCKET_INVALID;
    ASSERT_EQ(zelSocketCreate(ZEL_SOCKET_IPV4, ZEL_SOCKET_STREAM, &tcp), 0);
    const int listener = BoundTcp(1);
    // The listener holds this port, so binding a second socket to it gives EADDRINUSE, -999. The
    // failed bind leaves tcp unbound, and the next bind can use the same socket.
    zelSocketAddress taken = Loopback(PortOf(listener));
    EXPECT_EQ(zelSocketBind(tcp, &taken), -999);
    zelSocketAddress foreign;
    zelSocketResolve("192.0.2.1", 0, &foreign); // a documentation address that no interface holds
    EXPECT_EQ(zelSocketBind(tcp, &foreign), -998);

    char buffer[4];
    // Starts at a value other than 0 so that the check below proves the failed receive cleared it.
    size_t count = 7;
    EXPECT_EQ(zelSocketReceive(tcp, buffer, sizeof(buffer), &count), -976); // not connected
    EXPECT_EQ(count, 0u);
    // Linux normally raises SIGPIPE along with this error, and its default action ends the
    // process; the test only gets further if that signal is held back or ignored.
    EXPECT_EQ(zelSocketSend(tcp, "x", 1, &count), -973); // EPIPE on an unconnected stream
    zelSocketClose(tcp);
    // The handle was passed by value, so tcp still holds the old number, which now names no open
    // descriptor (EBADF).
    EXPECT_EQ(zelSocketSend(tcp, "x", 1, &count), -975); // closed handle
    EXPECT_EQ(zelSocketClose(ZEL_SOCKET_INVALID), -975);
    EXPECT_FALSE(zelSocketWritable(ZEL_SOCKET_INVALID));
    int ready = 0;
    EXPECT_EQ(zelSocketPoll(ZEL_SOCKET_INVALID, ZEL_SOCKET_READ, 0, &ready), -975);

    // Starts with a number that looks like a valid handle, to show that a failed create overwrites
    // it with ZEL_SOCKET_INVALID.
    zelSocketHandle out = 5;
    EXPECT_EQ(zelSocketCreate(7, ZEL_SOCKET_STREAM, &out), -986);
    EXPECT_EQ(out, ZEL_SOCKET_INVALID);
    EXPECT_EQ(zelSocketConnectWithTimeout(nullptr, 10, &out), -986);
    EXPECT_EQ(zelSocketConnectWithTimeout(&taken, 10, nullptr), -986);
    // 256 does not fit in one byte of an address, so this is no dotted address. The four-byte
    // buffer is just large enough for an IPv4 result.
    EXPECT_EQ(zelSocketParseAddress("256.1.1.1", reinterpret_cast<uint32_t*>(buffer)), -967);
    close(listener);
}

TEST(ZelSocketTest, DatagramsCarryTheSendersAddressAndRefusalsComeBack)
{
    zelSocketHandle a = ZEL_SOCKET_INVALID;
    zelSocketHandle b = ZEL_SOCKET_INVALID;
    ASSERT_EQ(zelSocketCreate(ZEL_SOCKET_IPV4, ZEL_SOCKET_DATAGRAM, &a), 0);
    ASSERT_EQ(zelSocketCreate(ZEL_SOCKET_IPV4, ZEL_SOCKET_DATAGRAM, &b), 0);
    // Port 0 in one address serves both binds; each socket gets a port of its own.
    zelSocketAddress any = Loopback(0);
    ASSERT_EQ(zelSocketBind(a, &any), 0);
    ASSERT_EQ(zelSocketBind(b, &any), 0);
    EXPECT_EQ(zelSocketSetBroadcast(a, true), 0);
    // Without this the receive on the empty socket below would wait for a datagram and not return
    // -970.
    EXPECT_EQ(zelSocketSetBlocking(b, false), 0);

    char buffer[16];
    size_t count = 0;
    zelSocketAddress from;
    EXPECT_EQ(zelSocketReceiveFrom(b, buffer, sizeof(buffer), &from, &count), -970); // nothing yet

    const zelSocketAddress toB = Loopback(PortOf(b));
    EXPECT_EQ(zelSocketSendTo(a, "kivraClient2", 12, &toB, &count), 0);
    int ready = 0;
    EXPECT_EQ(zelSocketPoll(b, ZEL_SOCKET_READ | ZEL_SOCKET_WRITE, -1, &ready), 0);
    // Masked, because the socket may also be reported as writable.
    EXPECT_EQ(ready & ZEL_SOCKET_READ, ZEL_SOCKET_READ);
    EXPECT_EQ(zelSocketReceiveFrom(b, buffer, sizeof(buffer), &from, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "kivraClient2");
    const auto* sender = reinterpret_cast<const sockaddr_in*>(&from.storage);
    EXPECT_EQ(ntohs(sender->sin_port), PortOf(a));
    EXPECT_EQ(ntohl(sender->sin_addr.s_addr), 0x7F000001u);

    // A connected datagram socket hears of a closed port as a refusal.
    const int closedPort = PortOf(b);
    zelSocketClose(b);
    const zelSocketAddress toClosed = Loopback(static_cast<uint16_t>(closedPort));
    ASSERT_EQ(zelSocketConnect(a, &toClosed), 0);
    // The send itself succeeds, since the refusal arrives afterwards as an ICMP message. The
    // kernel stores it as an error on the connected socket, which makes the poll report it ready,
    // and the receive then returns it as -992.
    EXPECT_EQ(zelSocketSend(a, "x", 1, &count), 0);
    EXPECT_EQ(zelSocketPoll(a, ZEL_SOCKET_READ, -1, &ready), 0);
    EXPECT_EQ(zelSocketReceive(a, buffer, sizeof(buffer), &count), -992);
    zelSocketClose(a);
}

} // namespace
