#include "netlog/udp/UdpPlatformDriver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace UdpLibrary
{

namespace
{

// Bounds on the datagrams one receive call passes over (empty datagrams, and error-queue entries that are
// not port-unreachable reports), so that a flood of them cannot hold the caller.
constexpr int kMaxSkippedPerReceive = 64;
// Datagrams one system call reads at most, and the least size of each read buffer.
constexpr size_t kReadBatch = 16;
constexpr size_t kReadBufferSize = 8192;

uint8_t AddressByte(uint32_t address, int index)
{
    return reinterpret_cast<const uint8_t*>(&address)[index];
}

// A message header over one buffer, with an address and, when given, room for control data.
msghdr MakeMessage(sockaddr_in* address, iovec* buffer, void* control, size_t controlLength)
{
    msghdr msg{};
    msg.msg_name = address;
    msg.msg_namelen = sizeof(*address);
    msg.msg_iov = buffer;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = controlLength;
    return msg;
}

sockaddr_in MakeAddress(uint32_t address, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// A name under the reserved top-level domain "invalid" (with or without the final dot) never resolves.
bool IsUnderInvalidDomain(const char* name)
{
    size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '.')
    {
        --length;
    }
    const size_t suffix = sizeof(".invalid") - 1;
    return length >= suffix && strncasecmp(name + length - suffix, ".invalid", suffix) == 0;
}

bool IsPendingIcmpError(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

} // namespace

bool ParseDottedAddress(const char* text, uint32_t* address)
{
    if (text == nullptr || *text == '\0')
    {
        return false;
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, text, &parsed) != 1)
    {
        return false;
    }
    *address = parsed.s_addr;
    return true;
}

bool IsPrivateAddress(uint32_t address)
{
    uint8_t a = AddressByte(address, 0);
    uint8_t b = AddressByte(address, 1);
    return a == 10 || (a == 172 && b == 16) || (a == 192 && b == 168);
}

UdpPlatformDriver::UdpPlatformDriver(TarnUtil::MillisecondClock clock) : m_clock(clock) {}

UdpPlatformDriver::~UdpPlatformDriver()
{
    SocketClose();
}

bool UdpPlatformDriver::SocketOpen(int port, int incomingBufferSize, int outgoingBufferSize,
                                   const char* bindAddress)
{
    SocketClose();
    if (port < 0 || port > 65535)
    {
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    // Buffer sizes are a wish: the system may round or cap them.
    if (outgoingBufferSize > 0)
    {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &outgoingBufferSize, sizeof(outgoingBufferSize));
    }
    if (incomingBufferSize > 0)
    {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &incomingBufferSize, sizeof(incomingBufferSize));
    }
    int ttl = 0;
    socklen_t ttlLength = sizeof(ttl);
    if (getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &ttlLength) == 0 && ttl > 0)
    {
        m_savedTtl = ttl;
    }
    // Without this an unconnected socket never hears of ICMP errors.
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));

    uint32_t address = htonl(INADDR_ANY);
    uint32_t parsed = 0;
    if (ParseDottedAddress(bindAddress, &parsed))
    {
        address = parsed;
    }
    sockaddr_in sa = MakeAddress(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        close(fd);
        return false;
    }
    m_socket = fd;
    return true;
}

void UdpPlatformDriver::SocketClose()
{
    if (m_socket >= 0)
    {
        close(m_socket);
        m_socket = -1;
    }
    m_readCount = 0;
    m_readNext = 0;
}

int UdpPlatformDriver::SocketReceive(void* buffer, int size, uint32_t* address, int* port)
{
    if (m_socket < 0 || buffer == nullptr || size < 0)
    {
        return -1;
    }
    for (int skipped = 0; skipped < kMaxSkippedPerReceive; ++skipped)
    {
        if (m_readNext < m_readCount)
        {
            const mmsghdr& read = m_readHeaders[static_cast<size_t>(m_readNext)];
            const sockaddr_in& from = m_readFrom[static_cast<size_t>(m_readNext)];
            const uint8_t* data = m_readData.data() + static_cast<size_t>(m_readNext) * m_readSize;
            ++m_readNext;
            int received = static_cast<int>(read.msg_len);
            if ((read.msg_hdr.msg_flags & MSG_TRUNC) != 0 || received > size)
            {
                // Longer than the buffer: the datagram is lost and the read reports an error.
                return -1;
            }
            if (received == 0)
            {
                // An empty datagram carries nothing; a length of 0 is kept for ICMP reports.
                continue;
            }
            std::memcpy(buffer, data, static_cast<size_t>(received));
            if (address != nullptr)
            {
                *address = from.sin_addr.s_addr;
            }
            if (port != nullptr)
            {
                *port = ntohs(from.sin_port);
            }
            return received;
        }
        if (ReadBatch(size) > 0)
        {
            continue;
        }
        if (errno == EINTR)
        {
            continue;
        }
        // Nothing waiting, or an ICMP error raised on the socket: either way a report may be queued.
        uint32_t reportAddress = 0;
        int reportPort = 0;
        if (ReadIcmpReport(&reportAddress, &reportPort))
        {
            if (address != nullptr)
            {
                *address = reportAddress;
            }
            if (port != nullptr)
            {
                *port = reportPort;
            }
            return 0;
        }
        return -1;
    }
    return -1;
}

int UdpPlatformDriver::ReadBatch(int size)
{
    // Datagrams waiting are read several at a time and handed out one by one: one system call for many.
    // The buffers hold the largest datagram a manager takes, so that none is cut short for a later read.
    if (static_cast<size_t>(size) > m_readSize || m_readHeaders.empty())
    {
        m_readSize = std::max({m_readSize, static_cast<size_t>(size), kReadBufferSize});
        m_readData.assign(m_readSize * kReadBatch, 0);
        m_readHeaders.assign(kReadBatch, mmsghdr{});
        m_readVectors.assign(kReadBatch, iovec{});
        m_readFrom.assign(kReadBatch, sockaddr_in{});
    }
    for (size_t i = 0; i < kReadBatch; ++i)
    {
        m_readVectors[i] = iovec{m_readData.data() + i * m_readSize, m_readSize};
        m_readHeaders[i].msg_hdr = MakeMessage(&m_readFrom[i], &m_readVectors[i], nullptr, 0);
        m_readHeaders[i].msg_len = 0;
    }
    m_readNext = 0;
    int count = recvmmsg(m_socket, m_readHeaders.data(), static_cast<unsigned int>(kReadBatch), MSG_DONTWAIT,
                         nullptr);
    m_readCount = std::max(count, 0);
    return count;
}

bool UdpPlatformDriver::ReadIcmpReport(uint32_t* address, int* port)
{
    for (int skipped = 0; skipped < kMaxSkippedPerReceive; ++skipped)
    {
        sockaddr_in target{};
        uint8_t payload[64];
        iovec iov{payload, sizeof(payload)};
        alignas(cmsghdr) uint8_t control[256];
        msghdr msg = MakeMessage(&target, &iov, control, sizeof(control));
        if (recvmsg(m_socket, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        {
            return false;
        }
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg))
        {
            if (cmsg->cmsg_level != IPPROTO_IP || cmsg->cmsg_type != IP_RECVERR)
            {
                continue;
            }
            sock_extended_err error;
            std::memcpy(&error, CMSG_DATA(cmsg), sizeof(error));
            if (error.ee_origin == SO_EE_ORIGIN_ICMP && error.ee_type == ICMP_DEST_UNREACH &&
                error.ee_code == ICMP_PORT_UNREACH && msg.msg_namelen >= sizeof(sockaddr_in))
            {
                // The name of an error-queue message is the destination of the send it is about.
                *address = target.sin_addr.s_addr;
                *port = ntohs(target.sin_port);
                return true;
            }
        }
        // Another kind of error (a port-alive's expired time-to-live, for one): passed over.
    }
    return false;
}

bool UdpPlatformDriver::SendTo(const void* data, int length, uint32_t address, int port)
{
    if (m_socket < 0 || length < 0 || (data == nullptr && length > 0) || port < 0 || port > 65535)
    {
        return false;
    }
    sockaddr_in sa = MakeAddress(address, port);
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        ssize_t sent = sendto(m_socket, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
        if (sent == length)
        {
            return true;
        }
        // A send can fail with the error of an ICMP report about an earlier datagram to another address;
        // that clears it (the report stays queued for SocketReceive), so the send is tried once more.
        if (sent >= 0 || !IsPendingIcmpError(errno))
        {
            return false;
        }
    }
    return false;
}

bool UdpPlatformDriver::SocketSend(const void* data, int length, uint32_t address, int port)
{
    return SendTo(data, length, address, port);
}

int UdpPlatformDriver::SocketSendSegments(const void* data, int length, int segmentSize, uint32_t address,
                                          int port)
{
    if (m_socket < 0 || segmentSize <= 0 || length <= segmentSize || m_segmentsRefused || port < 0 ||
        port > 65535)
    {
        return UdpDriver::SocketSendSegments(data, length, segmentSize, address, port);
    }
    sockaddr_in sa = MakeAddress(address, port);
    iovec iov{const_cast<void*>(data), static_cast<size_t>(length)};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg = MakeMessage(&sa, &iov, control, sizeof(control));
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_UDP;
    cmsg->cmsg_type = UDP_SEGMENT;
    cmsg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t size = static_cast<uint16_t>(segmentSize);
    std::memcpy(CMSG_DATA(cmsg), &size, sizeof(size));
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        ssize_t sent = sendmsg(m_socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == length)
        {
            return (length + segmentSize - 1) / segmentSize;
        }
        if (sent < 0 && IsPendingIcmpError(errno))
        {
            continue;
        }
        // A full buffer may take some of them one at a time; any other refusal (an older system, a path
        // whose MTU is below the segment, a device without checksum offload) is for good.
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR))
        {
            m_segmentsRefused = true;
        }
        break;
    }
    return UdpDriver::SocketSendSegments(data, length, segmentSize, address, port);
}

bool UdpPlatformDriver::SocketSendPortAlive(const void* data, int length, uint32_t address, int port)
{
    if (m_socket < 0)
    {
        return false;
    }
    int ttl = 5;
    setsockopt(m_socket, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    bool sent = SendTo(data, length, address, port);
    setsockopt(m_socket, IPPROTO_IP, IP_TTL, &m_savedTtl, sizeof(m_savedTtl));
    return sent;
}

bool UdpPlatformDriver::GetLocalIp(uint32_t* address)
{
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    *address = 0;
    if (m_socket >= 0 && getsockname(m_socket, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
    {
        *address = sa.sin_addr.s_addr;
    }
    return true;
}

int UdpPlatformDriver::GetLocalPort()
{
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    if (m_socket < 0 || getsockname(m_socket, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
    {
        return 0;
    }
    return ntohs(sa.sin_port);
}

bool UdpPlatformDriver::GetHostByName(uint32_t* address, const char* name)
{
    uint32_t result = 0;
    if (!ParseDottedAddress(name, &result) && name != nullptr && *name != '\0')
    {
        std::vector<uint32_t> addresses;
        if (LookupHost(name, &addresses) && !addresses.empty())
        {
            result = addresses[0];
        }
    }
    *address = result;
    return result != 0;
}

bool UdpPlatformDriver::GetSelectedIp(uint32_t* address, bool preferPrivate)
{
    char name[256];
    std::vector<uint32_t> addresses;
    if (!GetOwnHostName(name, sizeof(name)) || !LookupHost(name, &addresses) || addresses.empty())
    {
        return false;
    }
    uint32_t selected = addresses[0];
    for (size_t i = 1; i < addresses.size(); ++i)
    {
        uint32_t candidate = addresses[i];
        if (AddressByte(candidate, 0) != 127 && IsPrivateAddress(candidate) == preferPrivate)
        {
            selected = candidate;
        }
    }
    *address = selected;
    return true;
}

void UdpPlatformDriver::Sleep(int milliseconds)
{
    if (milliseconds <= 0)
    {
        return;
    }
    timespec delay{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR)
    {
    }
}

int64_t UdpPlatformDriver::GetClock()
{
    return m_clock != nullptr ? m_clock() : TarnUtil::GetTimeMilliseconds();
}

bool UdpPlatformDriver::LookupHost(const char* name, std::vector<uint32_t>* addresses)
{
    if (name == nullptr || IsUnderInvalidDomain(name))
    {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &results) != 0)
    {
        return false;
    }
    for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next)
    {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in))
        {
            addresses->push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
        }
    }
    freeaddrinfo(results);
    return !addresses->empty();
}

bool UdpPlatformDriver::GetOwnHostName(char* buffer, int size)
{
    if (size <= 0 || gethostname(buffer, static_cast<size_t>(size)) != 0)
    {
        return false;
    }
    buffer[size - 1] = '\0';
    return true;
}

} // namespace UdpLibrary
