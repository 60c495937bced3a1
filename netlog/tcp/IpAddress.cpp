/*
 * Converts an IPv4 address and port between four raw bytes, a 32-bit network-order value and text.
 * An address whose first byte is 0 turns into empty text, whatever its other bytes and port hold.
 */
#include "netlog/tcp/IpAddress.h"

#include "foundation/Text.h"

#include <arpa/inet.h>
#include <cstring>

namespace TcpLibrary
{

uint32_t IpAddress::GetNetworkOrder() const
{
    uint32_t address;
    std::memcpy(&address, bytes, 4);
    return address;
}

void IpAddress::SetNetworkOrder(uint32_t address)
{
    std::memcpy(bytes, &address, 4);
}

void IpAddress::ToText(TarnUtil::IString<char>& out) const
{
    if (IsEmpty())
    {
        out.Clear();
        return;
    }
    if (port != 0)
    {
        out.Format("%d.%d.%d.%d:%d", bytes[0], bytes[1], bytes[2], bytes[3], port);
    }
    else
    {
        out.Format("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
}

void IpAddress::FromText(const char* text)
{
    Clear();
    if (!text)
    {
        return;
    }
    int value = 0;
    for (int i = 0; i < 3; ++i)
    {
        // The token's return value moves text on to the next field, so the fields must be read in
        // order.
        text += TarnUtil::ReadIntToken(text, &value, '.');
        // The cast keeps the low eight bits: 300 is stored as 44.
        bytes[i] = static_cast<unsigned char>(value);
    }
    text += TarnUtil::ReadIntToken(text, &value, ':');
    bytes[3] = static_cast<unsigned char>(value);
    TarnUtil::ReadIntToken(text, &value, 0);
    port = static_cast<uint16_t>(value);
}

} // namespace TcpLibrary
