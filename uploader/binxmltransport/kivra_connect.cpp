/*
 * Turns a public name, a host text or a UDP discovery answer into a TCP connection through the
 * zelSocket layer. The public and host routes share ConnectTo and differ in timeout and in where
 * the name comes from. Discovery broadcasts a fixed text, filters what comes back by content and
 * sender, and connects to the address the accepted datagram came from. The broadcast target is
 * process-wide state that is read once at the start of a discovery, so a change has to be made
 * before the call.
 */
#include "uploader/binxmltransport/kivra_connect.h"

#include "uploader/platform/Clock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#ifndef KESTRIX_KIVRA_PUBLIC_HOST
#define KESTRIX_KIVRA_PUBLIC_HOST "kivra.quillon.invalid"
#endif

namespace
{

constexpr uint32_t kPublicTimeoutMs = 5000;
constexpr uint32_t kHostTimeoutMs = 1000;
constexpr uint32_t kDiscoveredTimeoutMs = 5000;
// The loop compares with '>', so it ends on the first pass at 4000 ms or later. A pass at exactly
// 4000 ms still sends its broadcast before that check, which makes five requests in all.
constexpr int64_t kDiscoveryGiveUpMs = 3999;
constexpr int64_t kBroadcastIntervalMs = 1000;
constexpr char kClientText[] = "kivraClient2";
constexpr char kServerText[] = "kivraServer2";
// Counts the text without its terminating null; the null is neither sent nor expected in an
// answer.
constexpr size_t kDiscoveryTextSize = 12;

// Both values are kept in host order and converted when the target address is built.
std::atomic<uint32_t> g_discoveryAddress{INADDR_BROADCAST};
std::atomic<uint16_t> g_discoveryPort{ZEL_KIVRA_PORT};

int64_t NowMs()
{
    return zel::Platform::TicksToNanoseconds(zel::Platform::GetTicks()) / 1000000;
}

bool ConnectTo(const char* name, uint16_t port, uint32_t timeoutMs, zelSocketHandle* slot)
{
    zelSocketAddress address;
    if (zelSocketResolve(name, port, &address) != ZEL_SOCKET_OK)
        return false;
    return zelSocketConnectWithTimeout(&address, timeoutMs, slot) == ZEL_SOCKET_OK;
}

std::vector<zelKivraInterfaceNet> LocalNets()
{
    std::vector<zelKivraInterfaceNet> nets;
    ifaddrs* list = nullptr;
    // On failure the list stays empty, and then discovery can accept loopback senders only.
    if (getifaddrs(&list) != 0)
        return nets;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    {
        // An interface may have no address or netmask at all, and the casts below are valid for
        // AF_INET entries only.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        nets.push_back({ntohl(address->sin_addr.s_addr), ntohl(mask->sin_addr.s_addr)});
    }
    freeifaddrs(list);
    return nets;
}

} // namespace

const char* zelKivraPublicHost()
{
    return KESTRIX_KIVRA_PUBLIC_HOST;
}

bool zelKivraConnectPublic(zelSocketHandle* slot, const char*)
{
    return ConnectTo(zelKivraPublicHost(), ZEL_KIVRA_PORT, kPublicTimeoutMs, slot);
}

bool zelKivraConnectHost(zelSocketHandle* slot, const char* host)
{
    if (host == nullptr)
        return false;
    std::string name = host;
    uint16_t port = ZEL_KIVRA_PORT;
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos)
    {
        const std::string digits = name.substr(colon + 1);
        char* end = nullptr;
        const unsigned long value = std::strtoul(digits.c_str(), &end, 10);
        // The end check refuses trailing text such as "80x", where strtoul stops at the 'x'. The
        // range is tested on the wide value, before the cast could wrap 65536 to 0.
        if (digits.empty() || *end != '\0' || value == 0 || value > 65535)
            return false;
        port = static_cast<uint16_t>(value);
        name.resize(colon);
    }
    return ConnectTo(name.c_str(), port, kHostTimeoutMs, slot);
}

void zelKivraSetDiscoveryTarget(uint32_t address, uint16_t port)
{
    g_discoveryAddress = address == 0 ? INADDR_BROADCAST : address;
    g_discoveryPort = port == 0 ? ZEL_KIVRA_PORT : port;
}

bool zelKivraDiscoverySenderAllowed(uint32_t sender, const zelKivraInterfaceNet* nets, size_t count)
{
    // Loopback is accepted before the interfaces are looked at, so it needs no entry in the list.
    if ((sender >> 24) == 127)
        return true;
    if (sender == 0 || sender == INADDR_BROADCAST || (sender >> 28) == 0xE)
        return false;
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t mask = nets[i].netmask;
        // Neither the network's own address nor its broadcast address is a server.
        if ((sender & mask) == (nets[i].address & mask) && (sender & ~mask) != 0 && (sender | mask) != ~0u)
            return true;
    }
    return false;
}

bool zelKivraConnectAuto(zelSocketHandle* slot, const char*)
{
    // Non-blocking, because one loop both repeats the broadcast and polls for answers.
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (udp < 0)
        return false;
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Without SO_BROADCAST the system refuses to send to a broadcast address. The port in the bind
    // address is zero, so the system picks a free one for the answers to come back to.
    if (setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        bind(udp, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    {
        close(udp);
        return false;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(g_discoveryAddress.load());
    target.sin_port = htons(g_discoveryPort.load());
    const std::vector<zelKivraInterfaceNet> nets = LocalNets();

    bool connected = false;
    const int64_t started = NowMs();
    int64_t lastBroadcast = 0;
    bool sentOnce = false;
    for (;;)
    {
        const int64_t now = NowMs();
        // The flag makes the first pass send at once, whatever value the clock starts from.
        if (!sentOnce || now - lastBroadcast >= kBroadcastIntervalMs)
        {
            // A full send buffer counts as a sent broadcast and is tried again an interval later;
            // other errors end the discovery.
            if (sendto(udp, kClientText, kDiscoveryTextSize, MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0 &&
                errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            sentOnce = true;
            lastBroadcast = now;
        }
        // Larger than the 12 bytes expected, so that a longer datagram shows its excess length
        // instead of being cut to a match.
        unsigned char answer[16];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            recvfrom(udp, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        // Anyone can send a datagram: only the exact answer from a unicast sender on our own link counts.
        if (got == static_cast<ssize_t>(kDiscoveryTextSize) && std::memcmp(answer, kServerText, got) == 0 &&
            fromLength == sizeof from && from.sin_family == AF_INET && from.sin_port != 0 &&
            zelKivraDiscoverySenderAllowed(ntohl(from.sin_addr.s_addr), nets.data(), nets.size()))
        {
            zelSocketAddress address;
            std::memset(&address, 0, sizeof address);
            // The sender's port is taken over too, so a server has to accept TCP on the port
            // number it answers UDP from.
            std::memcpy(&address.storage, &from, sizeof from);
            // The first accepted answer decides: if this connection fails, no later answer is
            // tried.
            connected = zelSocketConnectWithTimeout(&address, kDiscoveredTimeoutMs, slot) == ZEL_SOCKET_OK;
            break;
        }
        // Measured from the start, so wrong answers do not prolong the wait.
        if (NowMs() - started > kDiscoveryGiveUpMs)
            break;
        zel::Platform::SleepMilliseconds(10);
    }
    close(udp);
    return connected;
}
