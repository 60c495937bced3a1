#pragma once

#include "foundation/Clock.h"
#include "netlog/udp/UdpDriver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace UdpLibrary
{

// Reads a dotted IPv4 address ("a.b.c.d", each part 0-255) into network order; false otherwise.
bool ParseDottedAddress(const char* text, uint32_t* address);

// True for the private ranges this library knows: 10.x, 172.16.x and 192.168.x (only these prefixes).
bool IsPrivateAddress(uint32_t address);

// The driver over BSD sockets: one non-blocking IPv4 datagram socket. ICMP port-unreachable reports for
// earlier sends are read from the socket's error queue (IP_RECVERR).
class UdpPlatformDriver : public UdpDriver
{
public:
    // clock null: the monotonic millisecond clock of the foundation.
    explicit UdpPlatformDriver(TarnUtil::MillisecondClock clock = nullptr);
    ~UdpPlatformDriver() override;

    UdpPlatformDriver(const UdpPlatformDriver&) = delete;
    UdpPlatformDriver& operator=(const UdpPlatformDriver&) = delete;

    bool SocketOpen(int port, int incomingBufferSize, int outgoingBufferSize,
                    const char* bindAddress) override;
    void SocketClose() override;
    int SocketReceive(void* buffer, int size, uint32_t* address, int* port) override;
    bool SocketSend(const void* data, int length, uint32_t address, int port) override;
    // One send with generic segmentation offload where the system offers it: the datagrams pass the
    // network stack as one, which costs about what one datagram costs.
    int SocketSendSegments(const void* data, int length, int segmentSize, uint32_t address, int port) override;
    bool SocketSendPortAlive(const void* data, int length, uint32_t address, int port) override;
    bool GetLocalIp(uint32_t* address) override;
    int GetLocalPort() override;
    bool GetHostByName(uint32_t* address, const char* name) override;
    bool GetSelectedIp(uint32_t* address, bool preferPrivate) override;
    void Sleep(int milliseconds) override;
    int64_t GetClock() override;

    bool IsOpen() const { return m_socket >= 0; }

protected:
    // The IPv4 addresses of a host name, in the order the system gives them; false when there are none.
    // A name under the reserved domain "invalid" is not looked up. Tests replace it so that no real lookup
    // happens.
    virtual bool LookupHost(const char* name, std::vector<uint32_t>* addresses);
    // This machine's own host name.
    virtual bool GetOwnHostName(char* buffer, int size);

private:
    // Reads the error queue for a port-unreachable report; true with its address when one was found.
    bool ReadIcmpReport(uint32_t* address, int* port);
    bool SendTo(const void* data, int length, uint32_t address, int port);
    // Reads what is waiting, up to a batch, into the read buffers (each of at least size bytes); the
    // count, or -1 with errno when nothing could be read.
    int ReadBatch(int size);

    TarnUtil::MillisecondClock m_clock;
    int m_socket = -1;
    int m_savedTtl = 32;
    bool m_segmentsRefused = false; // the system refused a segmented send: datagrams go one at a time
    // Datagrams read ahead: m_readCount of them in buffers of m_readSize bytes, m_readNext handed out.
    std::vector<uint8_t> m_readData;
    std::vector<mmsghdr> m_readHeaders;
    std::vector<iovec> m_readVectors;
    std::vector<sockaddr_in> m_readFrom;
    size_t m_readSize = 0;
    int m_readCount = 0;
    int m_readNext = 0;
};

} // namespace UdpLibrary
