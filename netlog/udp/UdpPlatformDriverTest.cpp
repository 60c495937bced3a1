/*
 * Runs the platform driver against real sockets on the loopback interface, and its name handling
 * against controlled answers. Sockets are opened on port 0 and the chosen port is read back, so
 * the tests do not depend on fixed port numbers. Reads do not block, so a test that expects data
 * polls through ReceiveWithin, while one that expects a failed read calls SocketReceive once. Name
 * lookups go either through the getaddrinfo defined here, which logs names in g_asked, or through
 * TableDriver, which does not reach the system at all.
 */
#include "netlog/udp/UdpPlatformDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// Guards g_asked, because getaddrinfo can be called from any thread of the program.
std::mutex g_askedLock;
std::vector<std::string> g_asked;

// Returns a copy, so a test can keep the list from before a call and compare it with the list
// afterwards without holding the lock.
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
    in_addr numeric;
    if (name != nullptr)
    {
        // The lock covers only the recording and is released before the real lookup, which may
        // take long. A null name, which getaddrinfo permits when a service is given, is not
        // recorded.
        std::lock_guard<std::mutex> lock(g_askedLock);
        g_asked.emplace_back(name);
    }
    if (name != nullptr && std::string(name) != "localhost" && inet_pton(AF_INET, name, &numeric) != 1)
    {
        return EAI_NONAME;
    }
    using Next = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // RTLD_NEXT finds the definition that follows this program's own, which is the system's.
    // Calling getaddrinfo by name here would call this function again without end. The pointer is
    // static, so the search is done once.
    static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(name, service, hints, result);
}

using namespace UdpLibrary;

namespace
{

// Turns a literal into network order. The check is EXPECT and not ASSERT because ASSERT can only
// be used in functions returning void; a malformed literal marks the test as failed and yields 0.
uint32_t Address(const char* dotted)
{
    uint32_t address = 0;
    EXPECT_TRUE(ParseDottedAddress(dotted, &address)) << dotted;
    return address;
}

// Kept in network order, as the driver takes and returns addresses, so the two can be compared
// directly.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Polls a driver until it yields something other than "nothing waiting", within a bounded time.
int ReceiveWithin(UdpDriver& driver, void* buffer, int size, uint32_t* address, int* port,
                  int attempts = 2000)
{
    // With the default of 2000 attempts and a pause of 1 ms after each, this gives up after about
    // two seconds. A length of 0 ends the wait too, since it is an ICMP report. A datagram lost
    // for its size also reads as -1 and would be polled past, so tests for that case must not use
    // this helper.
    for (int i = 0; i < attempts; ++i)
    {
        int length = driver.SocketReceive(buffer, size, address, port);
        if (length >= 0)
        {
            return length;
        }
        usleep(1000);
    }
    return -1;
}

// Answers host names from a table instead of asking the system.
class TableDriver : public UdpPlatformDriver
{
public:
    // Addresses are in network order, and their order matters: GetHostByName takes the first one.
    // A name without an entry is a failed lookup.
    std::map<std::string, std::vector<uint32_t>> hosts;
    std::string ownName = "self";

protected:
    // Replaces the whole lookup, including the check for the "invalid" domain, so that rule has to
    // be tested on UdpPlatformDriver itself. Names are matched exactly, with case.
    bool LookupHost(const char* name, std::vector<uint32_t>* addresses) override
    {
        auto it = hosts.find(name);
        if (it == hosts.end())
        {
            return false;
        }
        *addresses = it->second;
        // An entry with an empty list fails, as the real lookup does when it finds no IPv4
        // address.
        return !addresses->empty();
    }
    bool GetOwnHostName(char* buffer, int size) override
    {
        // snprintf cuts a long name to size and always terminates it, which GetSelectedIp relies
        // on when it passes the buffer on as a text.
        std::snprintf(buffer, static_cast<size_t>(size), "%s", ownName.c_str());
        return true;
    }
};

} // namespace

TEST(UdpPlatformDriverTest, SendsAndReceivesOnLoopback)
{
    UdpPlatformDriver a;
    UdpPlatformDriver b;
    ASSERT_TRUE(a.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    // An empty bind address means all interfaces, while the other socket is bound to loopback
    // alone; the checks of GetLocalIp below show the difference.
    ASSERT_TRUE(b.SocketOpen(0, 65536, 65536, ""));
    int portA = a.GetLocalPort();
    int portB = b.GetLocalPort();
    ASSERT_GT(portA, 0);
    ASSERT_GT(portB, 0);
    // Starts at 1 so that a 0 written by the driver can be told from a value it never touched.
    uint32_t local = 1;
    EXPECT_TRUE(a.GetLocalIp(&local));
    EXPECT_EQ(local, kLoopback);
    EXPECT_TRUE(b.GetLocalIp(&local));
    EXPECT_EQ(local, 0u);

    uint8_t buffer[512];
    uint32_t from = 0;
    int fromPort = 0;
    // Nothing has been sent yet, so the read has to return at once with -1 instead of waiting.
    EXPECT_EQ(b.SocketReceive(buffer, sizeof(buffer), &from, &fromPort), -1);

    // The leading zero byte shows that data goes by length and not as a terminated text.
    ASSERT_TRUE(a.SocketSend("\x00\x06", 2, kLoopback, portB));
    ASSERT_TRUE(a.SocketSend("second", 6, kLoopback, portB));
    ASSERT_EQ(ReceiveWithin(b, buffer, sizeof(buffer), &from, &fromPort), 2);
    EXPECT_EQ(std::memcmp(buffer, "\x00\x06", 2), 0);
    EXPECT_EQ(from, kLoopback);
    EXPECT_EQ(fromPort, portA);
    // The first read may already have fetched both datagrams in one batch. They must still come
    // out one per call, in the order sent and each with its own length.
    ASSERT_EQ(ReceiveWithin(b, buffer, sizeof(buffer), &from, &fromPort), 6);
    EXPECT_EQ(std::memcmp(buffer, "second", 6), 0);

    // And back.
    ASSERT_TRUE(b.SocketSend("reply", 5, kLoopback, portA));
    ASSERT_EQ(ReceiveWithin(a, buffer, sizeof(buffer), &from, &fromPort), 5);
    EXPECT_EQ(fromPort, portB);

    // A second socket on a taken port fails to bind.
    UdpPlatformDriver clash;
    EXPECT_FALSE(clash.SocketOpen(portA, 65536, 65536, "127.0.0.1"));
    EXPECT_FALSE(clash.IsOpen());
    // 70000 is above 65535 and is refused before a socket is created; htons would otherwise cut it
    // to a different port.
    EXPECT_FALSE(clash.SocketOpen(70000, 65536, 65536, ""));

    a.SocketClose();
    // After closing, each call has to fail by its return value: false for the send, -1 for the
    // read and 0 for the port.
    EXPECT_FALSE(a.SocketSend("x", 1, kLoopback, portB));
    EXPECT_EQ(a.SocketReceive(buffer, sizeof(buffer), &from, &fromPort), -1);
    EXPECT_EQ(a.GetLocalPort(), 0);
}

TEST(UdpPlatformDriverTest, SegmentedSendArrivesAsSeparateDatagramsInOrder)
{
    UdpPlatformDriver a;
    UdpPlatformDriver b;
    ASSERT_TRUE(a.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    ASSERT_TRUE(b.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    struct Case
    {
        int segment;
        int length;
    };
    // Whole segments, a shorter last one, and a single datagram.
    for (const Case& c : {Case{512, 5 * 512}, Case{300, 3 * 300 + 17}, Case{100, 60}})
    {
        std::vector<uint8_t> data(static_cast<size_t>(c.length));
        for (size_t i = 0; i < data.size(); ++i)
        {
            // i * 7 alone repeats every 256 bytes, which would make all segments of 512 bytes
            // identical and hide a swapped pair. Adding i / 256 shifts the pattern with each block
            // of 256.
            data[i] = static_cast<uint8_t>(i * 7 + i / 256);
        }
        // Rounds up, as a shorter last segment is a datagram too: 917 bytes in segments of 300
        // give (917 + 299) / 300 = 4.
        int count = (c.length + c.segment - 1) / c.segment;
        // The count must be the same whether the system takes the segmented send or the driver
        // falls back to single sends, so the test does not depend on offload support. With 60
        // bytes and a segment of 100 the driver goes straight to the base class.
        ASSERT_EQ(count, a.SocketSendSegments(data.data(), c.length, c.segment, kLoopback, b.GetLocalPort()));
        for (int index = 0; index < count; ++index)
        {
            uint8_t buffer[1024];
            uint32_t from = 0;
            int fromPort = 0;
            // The last datagram carries only the rest: for 917 bytes, index 3 leaves 917 - 900 =
            // 17.
            int expected = std::min(c.segment, c.length - index * c.segment);
            ASSERT_EQ(expected, ReceiveWithin(b, buffer, sizeof(buffer), &from, &fromPort)) << c.segment;
            EXPECT_EQ(0, std::memcmp(buffer, data.data() + index * c.segment, static_cast<size_t>(expected)));
            EXPECT_EQ(a.GetLocalPort(), fromPort);
        }
        uint8_t buffer[1024];
        // Nothing may follow the expected datagrams. Null is allowed for address and port when the
        // caller does not need them.
        EXPECT_EQ(-1, b.SocketReceive(buffer, sizeof(buffer), nullptr, nullptr));
    }
    a.SocketClose();
    // Without a socket the result is 0 datagrams sent, not a negative error.
    EXPECT_EQ(0, a.SocketSendSegments("abcdef", 6, 3, kLoopback, b.GetLocalPort()));
}

TEST(UdpPlatformDriverTest, PortUnreachableIsReportedAsAnEmptyDatagramFromThatAddress)
{
    UdpPlatformDriver closed;
    ASSERT_TRUE(closed.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    int closedPort = closed.GetLocalPort();
    // Opening and closing a socket yields a port on which nothing should be listening, so a send
    // to it draws a port-unreachable report.
    closed.SocketClose();

    UdpPlatformDriver sender;
    UdpPlatformDriver listener;
    ASSERT_TRUE(sender.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    ASSERT_TRUE(listener.SocketOpen(0, 65536, 65536, "127.0.0.1"));

    ASSERT_TRUE(sender.SocketSend("hello", 5, kLoopback, closedPort));
    uint8_t buffer[64];
    uint32_t from = 0;
    int fromPort = 0;
    // The report arrives as a read of length 0, with the address and port the failed send went to,
    // which lets a caller find the connection concerned.
    ASSERT_EQ(ReceiveWithin(sender, buffer, sizeof(buffer), &from, &fromPort), 0);
    EXPECT_EQ(from, kLoopback);
    EXPECT_EQ(fromPort, closedPort);
    // One failed send gives one report; reading it removes it from the error queue.
    EXPECT_EQ(sender.SocketReceive(buffer, sizeof(buffer), &from, &fromPort), -1);

    // A pending report neither fails the next send to another address nor gets lost by it.
    ASSERT_TRUE(sender.SocketSend("one", 3, kLoopback, closedPort));
    // Gives the report time to become pending on the socket. Without the pause the next send might
    // go out before there is an error for it to run into.
    usleep(20000);
    // The pending error can make the first sendto fail with ECONNREFUSED, which clears it, so
    // SendTo tries a second time and succeeds.
    EXPECT_TRUE(sender.SocketSend("two", 3, kLoopback, listener.GetLocalPort()));
    ASSERT_EQ(ReceiveWithin(listener, buffer, sizeof(buffer), &from, &fromPort), 3);
    EXPECT_EQ(std::memcmp(buffer, "two", 3), 0);
    // Clearing the error does not take the report off the error queue, so the one for "one" can
    // still be read here.
    ASSERT_EQ(ReceiveWithin(sender, buffer, sizeof(buffer), &from, &fromPort), 0);
    EXPECT_EQ(fromPort, closedPort);
}

TEST(UdpPlatformDriverTest, EmptyAndOversizeDatagrams)
{
    UdpPlatformDriver a;
    UdpPlatformDriver b;
    ASSERT_TRUE(a.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    ASSERT_TRUE(b.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    int portB = b.GetLocalPort();

    // An empty datagram is passed over, so that a length of 0 always means an ICMP report.
    ASSERT_TRUE(a.SocketSend(nullptr, 0, kLoopback, portB));
    ASSERT_TRUE(a.SocketSend("after", 5, kLoopback, portB));
    uint8_t buffer[16];
    uint32_t from = 0;
    int fromPort = 0;
    // The first datagram read must be "after": SocketReceive skips the empty one inside the same
    // call and does not return 0 for it.
    ASSERT_EQ(ReceiveWithin(b, buffer, sizeof(buffer), &from, &fromPort), 5);

    // A datagram longer than the buffer is lost and reported as a failed read; the next one is whole.
    std::vector<uint8_t> big(100, 0x44);
    ASSERT_TRUE(a.SocketSend(big.data(), 100, kLoopback, portB));
    ASSERT_TRUE(a.SocketSend("ok", 2, kLoopback, portB));
    // Lets both datagrams arrive first. Otherwise the -1 expected next could just mean that
    // nothing was waiting.
    usleep(20000);
    // 100 bytes do not fit the 16 of the buffer. The driver compares the length with the caller's
    // size before copying, so nothing is written past the end.
    EXPECT_EQ(b.SocketReceive(buffer, sizeof(buffer), &from, &fromPort), -1);
    ASSERT_EQ(ReceiveWithin(b, buffer, sizeof(buffer), &from, &fromPort), 2);
    EXPECT_EQ(std::memcmp(buffer, "ok", 2), 0);

    // Even a buffer of no bytes loses only the one datagram, not those behind it.
    ASSERT_TRUE(a.SocketSend("lost", 4, kLoopback, portB));
    ASSERT_TRUE(a.SocketSend("kept", 4, kLoopback, portB));
    usleep(20000);
    // The driver's own read buffers hold at least 8192 bytes whatever size is asked for. "lost" is
    // therefore read whole and refused because 4 is more than 0, while "kept" stays available for
    // the next call.
    EXPECT_EQ(b.SocketReceive(buffer, 0, &from, &fromPort), -1);
    ASSERT_EQ(ReceiveWithin(b, buffer, sizeof(buffer), &from, &fromPort), 4);
    EXPECT_EQ(std::memcmp(buffer, "kept", 4), 0);
}

TEST(UdpPlatformDriverTest, PortAliveTravelsWithATimeToLiveOfFive)
{
    // A plain socket is used as receiver because the driver does not expose the time-to-live.
    // IP_RECVTTL makes the system attach it to each datagram as control data.
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t length = sizeof(sa);
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&sa), &length), 0);
    int port = ntohs(sa.sin_port);

    UdpPlatformDriver driver;
    ASSERT_TRUE(driver.SocketOpen(0, 65536, 65536, "127.0.0.1"));
    ASSERT_TRUE(driver.SocketSendPortAlive("\x00\x1c", 2, kLoopback, port));
    // The ordinary send comes second on purpose: the time-to-live is an option of the socket, so
    // this shows that SocketSendPortAlive put the old value back.
    ASSERT_TRUE(driver.SocketSend("\x00\x06", 2, kLoopback, port));

    // Takes the next datagram and returns its time-to-live, or -1 when the read fails or the value
    // is missing. The socket blocks, so no polling is needed, and calls must follow the order of
    // the sends.
    auto receivedTtl = [&]()
    {
        uint8_t data[16];
        iovec iov{data, sizeof(data)};
        alignas(cmsghdr) uint8_t control[64];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (recvmsg(receiver, &msg, 0) < 0)
        {
            return -1;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
            {
                int ttl;
                // Copied with memcpy because control data need not be aligned for an int.
                std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
                return ttl;
            }
        }
        return -1;
    };
    EXPECT_EQ(receivedTtl(), 5);
    int normal = receivedTtl();
    // The normal value is a system setting, so the test only asks that it be above 5.
    EXPECT_GT(normal, 5);
    close(receiver);
}

TEST(UdpPlatformDriverTest, BindAddresses)
{
    struct Case
    {
        const char* bind;
        bool opens;
        uint32_t local;
    };
    // A text that does not parse is not an error: the driver then binds to all interfaces, just as
    // for an empty one. Only an address that parses but cannot be bound makes the open fail.
    const Case cases[] = {
        {"", true, 0},
        {"0.0.0.0", true, 0},
        {"not an address", true, 0},
        {"127.0.0.1", true, kLoopback},
        {"10.255.255.254", false, 0}, // parses, but no interface has it
    };
    for (const Case& c : cases)
    {
        UdpPlatformDriver driver;
        EXPECT_EQ(driver.SocketOpen(0, 65536, 65536, c.bind), c.opens) << c.bind;
        uint32_t local = 1;
        // Also called after a failed open, where it has to write 0 over the starting 1.
        driver.GetLocalIp(&local);
        EXPECT_EQ(local, c.local) << c.bind;
    }
}

TEST(UdpPlatformDriverTest, NamesUnderInvalidAreNotLookedUp)
{
    // The plain driver is used here, since the rule sits in its LookupHost.
    UdpPlatformDriver driver;
    uint32_t address = 1;
    std::vector<std::string> before = Asked();
    // The names cover lower, upper and mixed case, and one ends with the final dot, which is
    // dropped before the ending is compared.
    for (const char* name : {"log1.quillon.invalid", "LOG1.Quillon.INVALID.", "x.InValid"})
    {
        EXPECT_FALSE(driver.GetHostByName(&address, name)) << name;
        EXPECT_EQ(address, 0u);
    }
    // The list has not grown, so the names were refused before getaddrinfo was called and not by
    // its answer.
    EXPECT_EQ(Asked(), before);

    // A near miss and a real name still reach the system's lookup.
    EXPECT_FALSE(driver.GetHostByName(&address, "log1.quillon.invalidx"));
    EXPECT_EQ(Asked().back(), "log1.quillon.invalidx");
    EXPECT_TRUE(driver.GetHostByName(&address, "localhost"));
    EXPECT_EQ(Asked().back(), "localhost");
    // Only the first byte is checked, as any address in 127.x.x.x is loopback.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&address)[0], 127);
}

TEST(UdpPlatformDriverTest, HostNamesAndSelectedAddress)
{
    TableDriver driver;
    driver.hosts["logs.example"] = {Address("127.0.0.7"), Address("127.0.0.8")};
    driver.hosts["zero.example"] = {0};
    uint32_t address = 1;
    // This address is not in the table, so success shows that dotted text is parsed without a
    // lookup.
    EXPECT_TRUE(driver.GetHostByName(&address, "127.0.0.9"));
    EXPECT_EQ(address, Address("127.0.0.9"));
    EXPECT_TRUE(driver.GetHostByName(&address, "logs.example"));
    // Of several addresses the first one is taken.
    EXPECT_EQ(address, Address("127.0.0.7"));
    EXPECT_FALSE(driver.GetHostByName(&address, "missing.example"));
    EXPECT_EQ(address, 0u);
    EXPECT_FALSE(driver.GetHostByName(&address, "zero.example"));
    EXPECT_FALSE(driver.GetHostByName(&address, "0.0.0.0"));
    EXPECT_FALSE(driver.GetHostByName(&address, ""));

    struct Case
    {
        std::vector<const char*> addresses;
        bool preferPrivate;
        const char* selected;
    };
    const Case cases[] = {
        {{"127.0.1.1", "192.168.1.5", "8.8.4.4"}, true, "192.168.1.5"},
        {{"127.0.1.1", "192.168.1.5", "8.8.4.4"}, false, "8.8.4.4"},
        {{"10.0.0.1", "172.16.3.4", "172.17.0.1"}, true, "172.16.3.4"},
        {{"10.0.0.1", "172.16.3.4", "172.17.0.1"}, false, "172.17.0.1"},
        {{"8.8.8.8", "127.0.0.1"}, false, "8.8.8.8"}, // loopback never replaces the first
        {{"127.0.0.1"}, true, "127.0.0.1"},           // the first stands when nothing matches
    };
    for (const Case& c : cases)
    {
        // The list is rebuilt for each case; addresses left from the one before would change which
        // match comes last.
        driver.hosts["self"].clear();
        for (const char* dotted : c.addresses)
        {
            driver.hosts["self"].push_back(Address(dotted));
        }
        ASSERT_TRUE(driver.GetSelectedIp(&address, c.preferPrivate));
        EXPECT_EQ(address, Address(c.selected)) << c.selected;
    }
    driver.hosts.erase("self");
    // Without an entry for the own name the lookup fails, and so does the selection.
    EXPECT_FALSE(driver.GetSelectedIp(&address, true));
}

TEST(UdpPlatformDriverTest, ClockIsInjectableAndNeverBelowTwoToThe32)
{
    UdpPlatformDriver system;
    int64_t first = system.GetClock();
    // With no clock given, the driver uses the foundation's clock, whose values do not fit in 32
    // bits. Code that stores a time in a 32-bit variable would lose its upper part.
    EXPECT_GE(first, 1LL << 32);
    EXPECT_GE(system.GetClock(), first);

    UdpPlatformDriver fake([]() -> int64_t { return 12345; });
    // An injected clock is passed through as it is; the lower bound of the default clock is not
    // applied to it.
    EXPECT_EQ(fake.GetClock(), 12345);

    uint32_t address = 0;
    EXPECT_TRUE(ParseDottedAddress("1.2.3.4", &address));
    // Network order puts the first part of the address in the first byte in memory, on any
    // machine.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&address)[0], 1);
    // All four parts are required and each must be at most 255. Null is refused as well, without
    // being read.
    EXPECT_FALSE(ParseDottedAddress("1.2.3", &address));
    EXPECT_FALSE(ParseDottedAddress("1.2.3.256", &address));
    EXPECT_FALSE(ParseDottedAddress(nullptr, &address));
}
