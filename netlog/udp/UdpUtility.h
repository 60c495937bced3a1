#pragma once

#include <cstdint>

namespace UdpLibrary
{

// Big-endian writers and readers. The caller has checked that the bytes are there.
inline void PutValue16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}
inline void PutValue32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}
inline void PutValue64(uint8_t* out, uint64_t value)
{
    PutValue32(out, static_cast<uint32_t>(value >> 32));
    PutValue32(out + 4, static_cast<uint32_t>(value));
}
inline uint16_t GetValue16(const uint8_t* in)
{
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}
inline uint32_t GetValue32(const uint8_t* in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}
inline uint64_t GetValue64(const uint8_t* in)
{
    return (static_cast<uint64_t>(GetValue32(in)) << 32) | GetValue32(in + 4);
}

// Bytes PutVariableValue writes for a value: 1 below 254, 3 below 65535, else 7.
int VariableValueSize(uint32_t value);

// Writes the variable-length size: one byte below 254; 0xFF and 16 bits below 65535; else 0xFF 0xFF 0xFF
// and 32 bits. Returns the bytes written, or 0 (nothing written) when fewer than that fit in capacity.
int PutVariableValue(uint8_t* out, int capacity, uint32_t value);

// Reads a variable-length size from at most length bytes. Returns the bytes it took, or 0 when the value
// runs past the end.
int GetVariableValue(const uint8_t* in, int length, uint32_t* value);

// CRC-32 (the zlib polynomial) over the four bytes of the encrypt code in little-endian order followed by
// the data. A negative length counts as 0.
uint32_t Crc32(const void* data, int length, uint32_t encryptCode);

// The library's own 32-bit pseudo-random generator: advances the state and returns the next value. Both
// ends of a connection that builds its XOR key buffer from it must use this same generator.
uint32_t Random(uint32_t* state);

// Copies at most size - 1 characters of source and always terminates; nothing for a size of 0 or less.
// A null source copies as an empty text.
void CopyText(char* dest, const char* source, int size);

// now - then in milliseconds: 2147483647 for a difference of 2^31 or more (so a time of 0, "never", is
// older than any limit), a negative age for a time in the future (at least -2147483648).
int ClockAge(int64_t now, int64_t then);

} // namespace UdpLibrary
