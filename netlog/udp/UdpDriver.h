#pragma once

#include <cstdint>

namespace UdpLibrary
{

// The socket and platform services a manager works through. Addresses are IPv4 addresses in network byte
// order held in 32 bits; ports are host-order integers.
class UdpDriver
{
public:
    virtual ~UdpDriver() = default;

    // Opens and binds the datagram socket: to port (0 lets the system choose) on every local address, or on
    // bindAddress when it is a dotted IPv4 address. False when no socket could be made or bound.
    virtual bool SocketOpen(int port, int incomingBufferSize, int outgoingBufferSize,
                            const char* bindAddress) = 0;
    virtual void SocketClose() = 0;
    // One datagram into buffer: its length with the sender's address and port; 0 for an ICMP
    // port-unreachable report about an earlier send, with the address and port it concerns; -1 when
    // nothing is waiting (or the read failed).
    virtual int SocketReceive(void* buffer, int size, uint32_t* address, int* port) = 0;
    virtual bool SocketSend(const void* data, int length, uint32_t address, int port) = 0;
    // Sends data as consecutive datagrams of segmentSize bytes, the last one possibly shorter, in that
    // order; returns how many of them were sent. A driver that can hand them to the system in one call
    // does so; this one sends them one at a time.
    virtual int SocketSendSegments(const void* data, int length, int segmentSize, uint32_t address, int port)
    {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        int sent = 0;
        for (int offset = 0; segmentSize > 0 && offset < length; offset += segmentSize)
        {
            int size = length - offset < segmentSize ? length - offset : segmentSize;
            sent += SocketSend(bytes + offset, size, address, port) ? 1 : 0;
        }
        return sent;
    }
    // Sends with an IP time-to-live of 5, so that the datagram keeps a path open without reaching far.
    virtual bool SocketSendPortAlive(const void* data, int length, uint32_t address, int port) = 0;
    // The socket's own address (0 when bound to every address); true.
    virtual bool GetLocalIp(uint32_t* address) = 0;
    virtual int GetLocalPort() = 0;
    // A dotted address directly, else the first address of a host lookup; true when not 0.
    virtual bool GetHostByName(uint32_t* address, const char* name) = 0;
    // One of this host's own addresses, by preference private or public; true when one was found.
    virtual bool GetSelectedIp(uint32_t* address, bool preferPrivate) = 0;
    virtual void Sleep(int milliseconds) = 0;
    // Milliseconds, 64-bit, never below 2^32 and never decreasing.
    virtual int64_t GetClock() = 0;
};

} // namespace UdpLibrary
