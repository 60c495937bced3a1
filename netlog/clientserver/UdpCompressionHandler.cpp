/*
 * Turns the encryption hooks of a UDP manager into optional compression, with a leading flag byte
 * that tells the receiver which form follows. Sending falls back to a plain copy when the part is
 * short or does not shrink; receiving reverses either form and refuses the rest.
 */
#include "netlog/clientserver/UdpCompressionHandler.h"

#include "foundation/Compression.h"

#include <cstring>

namespace ClientServerCore
{

int UdpCompressionHandler::OnUserSuppliedEncrypt(UdpLibrary::UdpConnection*, uint8_t* output,
                                                 const uint8_t* input, int length)
{
    if (length < 0)
    {
        return -1;
    }
    if (length > cMinCompressSize)
    {
        // The capacity of length - 1 plus the flag keeps a compressed part within length bytes. A
        // stream that does not fit takes the plain path, which costs one byte more than the input.
        int compressed = TarnUtil::ZlibCompress(input, length, output + 1, length - 1, 6, false);
        if (compressed > 0 && compressed < length)
        {
            output[0] = 1;
            // Taken after the compression, so that the other thread waits for the counter update
            // alone.
            TarnUtil::ScopedLock lock(m_mutex);
            m_counters.compressIn += length;
            m_counters.compressOut += compressed;
            return compressed + 1;
        }
    }
    // Moved before the flag is written: if both pointers name the same buffer, writing output[0]
    // first would destroy the first input byte.
    std::memmove(output + 1, input, static_cast<size_t>(length));
    output[0] = 0;
    TarnUtil::ScopedLock lock(m_mutex);
    m_counters.sentUncompressed += length;
    return length + 1;
}

int UdpCompressionHandler::OnUserSuppliedDecrypt(UdpLibrary::UdpConnection*, uint8_t* output,
                                                 const uint8_t* input, int length)
{
    if (length < 1)
    {
        return -1;
    }
    if (input[0] == 1)
    {
        int inflated = TarnUtil::ZlibUncompress(input + 1, length - 1, output, cMaxUncompressedSize);
        if (inflated < 0)
        {
            return -1;
        }
        TarnUtil::ScopedLock lock(m_mutex);
        m_counters.decompressIn += length - 1;
        m_counters.decompressOut += inflated;
        return inflated;
    }
    // Any flag but 0 and 1 is not ours.
    if (input[0] != 0)
    {
        return -1;
    }
    std::memmove(output, input + 1, static_cast<size_t>(length - 1));
    TarnUtil::ScopedLock lock(m_mutex);
    m_counters.receivedUncompressed += length - 1;
    return length - 1;
}

UdpCompressionHandler::Counters UdpCompressionHandler::GetCompressionCounters()
{
    TarnUtil::ScopedLock lock(m_mutex);
    return m_counters;
}

} // namespace ClientServerCore
