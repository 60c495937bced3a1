#pragma once

#include <cstdarg>

namespace TarnUtil
{

// printf into a buffer of size bytes. The output is always terminated when size > 0. Returns the length
// written (without the terminator), or -1 when the text did not fit (the buffer then holds its first
// size - 1 bytes), when size <= 0 or buffer is null, or on a format error.
int FormatBuffer(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int FormatBufferV(char* buffer, int size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Writes the prefix character (unless it is 0) and "1" or "0", at most size - 1 characters, terminated.
// Returns the number of characters written (0 when size <= 1).
int FormatBool(char* buffer, int size, bool value, char prefix);

inline int Max(int a, int b)
{
    return a > b ? a : b;
}

} // namespace TarnUtil
