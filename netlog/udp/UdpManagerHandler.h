#pragma once

#include "netlog/udp/UdpPackets.h"

#include <cstdint>
#include <cstring>

namespace UdpLibrary
{

class UdpConnection;

// What the owner of a manager hears about: new incoming connections, and the user-supplied encryption
// methods 1 and 2 of every connection on it.
class UdpManagerHandler
{
public:
    virtual ~UdpManagerHandler() = default;

    // A new incoming connection exists. To accept it the handler attaches a connection handler to it;
    // leaving it without one refuses it.
    virtual void OnConnectRequest(UdpConnection* connection) { (void)connection; }

    // Method 1: transforms length bytes of input into output and returns the output length (decrypt: -1 for
    // a failure). The defaults copy.
    virtual int OnUserSuppliedEncrypt(UdpConnection* connection, uint8_t* output, const uint8_t* input,
                                      int length)
    {
        return Copy(connection, output, input, length);
    }
    virtual int OnUserSuppliedDecrypt(UdpConnection* connection, uint8_t* output, const uint8_t* input,
                                      int length)
    {
        return Copy(connection, output, input, length);
    }
    // Method 2, the same.
    virtual int OnUserSuppliedEncrypt2(UdpConnection* connection, uint8_t* output, const uint8_t* input,
                                       int length)
    {
        return Copy(connection, output, input, length);
    }
    virtual int OnUserSuppliedDecrypt2(UdpConnection* connection, uint8_t* output, const uint8_t* input,
                                       int length)
    {
        return Copy(connection, output, input, length);
    }

    // Runs user-supplied method 1 or 2 (any other method counts as 2) in the direction asked.
    int UserSuppliedCrypt(UdpConnection* connection, int method, bool decrypt, uint8_t* output,
                          const uint8_t* input, int length)
    {
        if (method == cEncryptMethodUserSupplied)
        {
            return decrypt ? OnUserSuppliedDecrypt(connection, output, input, length)
                           : OnUserSuppliedEncrypt(connection, output, input, length);
        }
        return decrypt ? OnUserSuppliedDecrypt2(connection, output, input, length)
                       : OnUserSuppliedEncrypt2(connection, output, input, length);
    }

private:
    static int Copy(UdpConnection*, uint8_t* output, const uint8_t* input, int length)
    {
        if (length > 0)
        {
            std::memmove(output, input, static_cast<size_t>(length));
        }
        return length;
    }
};

} // namespace UdpLibrary
