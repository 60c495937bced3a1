/*
 * Formats text into buffers of a given size: FormatBuffer hands its arguments to FormatBufferV,
 * which turns the result of vsnprintf into a length or -1, while FormatBool places its few
 * characters by hand.
 */
#include "foundation/Format.h"

#include <cstdio>

namespace TarnUtil
{

int FormatBufferV(char* buffer, int size, const char* format, va_list args)
{
    if (buffer == nullptr || size <= 0)
    {
        return -1;
    }
    const int length = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
    if (length < 0)
    {
        buffer[0] = '\0';
        return -1;
    }
    // vsnprintf returns the length the whole text needs, so 8 characters with a size of 8 give -1:
    // the terminator takes one place.
    return length < size ? length : -1;
}

int FormatBuffer(char* buffer, int size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = FormatBufferV(buffer, size, format, args);
    va_end(args);
    return length;
}

int FormatBool(char* buffer, int size, bool value, char prefix)
{
    if (buffer == nullptr || size <= 0)
    {
        return 0;
    }
    char text[3];
    int length = 0;
    if (prefix != 0)
    {
        text[length++] = prefix;
    }
    text[length++] = value ? '1' : '0';
    int written = 0;
    while (written < length && written < size - 1)
    {
        buffer[written] = text[written];
        ++written;
    }
    buffer[written] = '\0';
    return written;
}

} // namespace TarnUtil
