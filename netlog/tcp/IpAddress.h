#pragma once

#include "foundation/String.h"

#include <cstdint>

namespace TcpLibrary
{

// An IPv4 address and port: the four address bytes in network order (a.b.c.d) and the port in host order.
// The record counts as empty when its first byte is 0.
struct IpAddress
{
    unsigned char bytes[4] = {0, 0, 0, 0};
    uint16_t port = 0;

    IpAddress() = default;
    IpAddress(unsigned char a, unsigned char b, unsigned char c, unsigned char d, uint16_t port = 0)
        : bytes{a, b, c, d}, port(port)
    {
    }

    bool IsEmpty() const { return bytes[0] == 0; }
    void Clear() { *this = IpAddress(); }

    // The address as a 32-bit value in network order (as in sockaddr_in), and back.
    uint32_t GetNetworkOrder() const;
    void SetNetworkOrder(uint32_t address);

    // "a.b.c.d", then ":port" when the port is not 0; an empty record gives the empty text.
    void ToText(TarnUtil::IString<char>& out) const;
    // Reads the text form: four decimal fields separated by '.', the last ending at ':', then the port.
    // Null gives the empty record.
    void FromText(const char* text);

    bool operator==(const IpAddress& other) const
    {
        return port == other.port && bytes[0] == other.bytes[0] && bytes[1] == other.bytes[1] &&
               bytes[2] == other.bytes[2] && bytes[3] == other.bytes[3];
    }
};

} // namespace TcpLibrary
