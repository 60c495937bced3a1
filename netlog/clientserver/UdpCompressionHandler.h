#pragma once

#include "foundation/Mutex.h"
#include "netlog/udp/UdpManagerHandler.h"

#include <cstdint>

namespace ClientServerCore
{

// Encryption method 1 as compression: the part of a datagram after its clear bytes goes out as a flag byte
// (1: a bare zlib stream at level 6 follows; 0: the bytes as they are) and comes back the same way. The
// counters are shared by the sending and the receiving thread.
class UdpCompressionHandler : public UdpLibrary::UdpManagerHandler
{
public:
    // Inputs of this size or less are never compressed.
    static constexpr int cMinCompressSize = 23;
    // The most a compressed part may inflate to.
    static constexpr int cMaxUncompressedSize = 8190;

    struct Counters
    {
        int64_t compressIn = 0;
        int64_t compressOut = 0;
        int64_t sentUncompressed = 0;
        int64_t decompressIn = 0;
        int64_t decompressOut = 0;
        int64_t receivedUncompressed = 0;
    };

    // Output needs room for length + 1 bytes.
    int OnUserSuppliedEncrypt(UdpLibrary::UdpConnection* connection, uint8_t* output, const uint8_t* input,
                              int length) override;
    // Output needs room for 8190 bytes; -1 for a part that cannot be read.
    int OnUserSuppliedDecrypt(UdpLibrary::UdpConnection* connection, uint8_t* output, const uint8_t* input,
                              int length) override;

    Counters GetCompressionCounters();

private:
    TarnUtil::Mutex m_mutex{4000};
    Counters m_counters;
};

} // namespace ClientServerCore
