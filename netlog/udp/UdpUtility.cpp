/*
 * Packs 32-bit values into 1, 3 or 7 bytes and reads them back, beside a seeded checksum, a
 * pseudo-random step, bounded text copying and clamped clock differences. Nothing is kept between
 * calls; Random advances the state its caller passes in. The packing calls return the bytes used,
 * or 0 when the buffer is null or too short.
 */
#include "netlog/udp/UdpUtility.h"

#include <zlib.h>

namespace UdpLibrary
{

int VariableValueSize(uint32_t value)
{
    if (value < 254)
    {
        return 1;
    }
    // 65535 needs the long form: after the leading FF its bytes FF FF would read as the seven-byte
    // marker. 65534 still fits in three.
    if (value < 65535)
    {
        return 3;
    }
    return 7;
}

int PutVariableValue(uint8_t* out, int capacity, uint32_t value)
{
    int size = VariableValueSize(value);
    if (out == nullptr || capacity < size)
    {
        return 0;
    }
    if (size == 1)
    {
        out[0] = static_cast<uint8_t>(value);
    }
    else if (size == 3)
    {
        out[0] = 0xFF;
        PutValue16(out + 1, static_cast<uint16_t>(value));
    }
    else
    {
        out[0] = 0xFF;
        out[1] = 0xFF;
        out[2] = 0xFF;
        PutValue32(out + 3, value);
    }
    return size;
}

int GetVariableValue(const uint8_t* in, int length, uint32_t* value)
{
    if (in == nullptr || length < 1)
    {
        return 0;
    }
    if (in[0] != 0xFF)
    {
        *value = in[0];
        return 1;
    }
    if (length < 3)
    {
        return 0;
    }
    if (in[1] == 0xFF && in[2] == 0xFF)
    {
        if (length < 7)
        {
            return 0;
        }
        *value = GetValue32(in + 3);
        return 7;
    }
    *value = GetValue16(in + 1);
    return 3;
}

uint32_t Crc32(const void* data, int length, uint32_t encryptCode)
{
    // The code is hashed ahead of the data, low byte first on any host, so empty data still gives
    // a result that depends on it.
    const uint8_t seed[4] = {static_cast<uint8_t>(encryptCode), static_cast<uint8_t>(encryptCode >> 8),
                             static_cast<uint8_t>(encryptCode >> 16),
                             static_cast<uint8_t>(encryptCode >> 24)};
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, seed, 4);
    if (data != nullptr && length > 0)
    {
        crc = crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(length));
    }
    return static_cast<uint32_t>(crc);
}

uint32_t Random(uint32_t* state)
{
    // A full-period linear congruential step, with the high half folded into the output so that the low
    // bytes (which the XOR key buffer uses) do not repeat every 256 values.
    *state = *state * 1664525u + 1013904223u;
    uint32_t value = *state;
    return value ^ (value >> 16);
}

void CopyText(char* dest, const char* source, int size)
{
    if (dest == nullptr || size <= 0)
    {
        return;
    }
    int i = 0;
    if (source != nullptr)
    {
        // Stops one short of size to leave room for the terminator; a null source yields an empty
        // string.
        for (; i < size - 1 && source[i] != '\0'; ++i)
        {
            dest[i] = source[i];
        }
    }
    dest[i] = '\0';
}

int ClockAge(int64_t now, int64_t then)
{
    int64_t age = 0;
    // The subtraction overflows upward only when then is negative, so its sign picks the limit to
    // return.
    if (__builtin_sub_overflow(now, then, &age))
    {
        return then < 0 ? 2147483647 : -2147483647 - 1;
    }
    if (age >= 2147483647LL)
    {
        return 2147483647;
    }
    if (age < -2147483648LL)
    {
        return -2147483647 - 1;
    }
    return static_cast<int>(age);
}

} // namespace UdpLibrary
