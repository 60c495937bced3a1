/*
 * Formats text with nothing but stack memory and plain loops, so that it can run inside a signal
 * handler. zelSafeFormatV parses the format and sends characters to a Sink, passing integers
 * through PutNumber; the other two functions wrap it. The Sink goes on counting after the buffer
 * is full, which is how the needed length comes out of a single pass.
 */
#include "crashreport/session/SafeText.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace
{

struct Sink
{
    char* out;
    size_t size;
    size_t length;

    void Put(char c)
    {
        // Keeps the last byte for the NUL. Written as an addition because size - 1 would wrap
        // around for a size of 0.
        if (length + 1 < size)
        {
            out[length] = c;
        }
        ++length;
    }
};

// Takes the magnitude and the sign apart, so the whole unsigned range can be printed. Digits come
// out lowest first and are sent in reverse.
void PutNumber(Sink& sink, uint64_t value, unsigned base, bool upper, bool negative, int width, bool zero)
{
    // Enough for 64 bits in the bases used here: decimal needs at most 20 digits.
    char digits[24];
    int count = 0;
    const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do
    {
        digits[count++] = table[value % base];
        value /= base;
    } while (value != 0);
    const int used = count + (negative ? 1 : 0);
    // The sign goes before zeros but after spaces: -13 at width 5 gives "-0013" with the flag and
    // "  -13" without.
    if (negative && zero)
    {
        sink.Put('-');
    }
    for (int pad = used; pad < width; ++pad)
    {
        sink.Put(zero ? '0' : ' ');
    }
    if (negative && !zero)
    {
        sink.Put('-');
    }
    while (count > 0)
    {
        sink.Put(digits[--count]);
    }
}

} // namespace

size_t zelSafeFormatV(char* out, size_t size, const char* format, va_list arguments)
{
    Sink sink{out, size, 0};
    for (const char* at = format; *at != '\0'; ++at)
    {
        if (*at != '%')
        {
            sink.Put(*at);
            continue;
        }
        ++at;
        bool zero = false;
        int width = 0;
        // -1 means that no precision was given; "%.s" sets 0 and prints nothing.
        long precision = -1;
        bool isLong = false;
        if (*at == '0')
        {
            zero = true;
            ++at;
        }
        while (*at >= '0' && *at <= '9')
        {
            width = width * 10 + (*at++ - '0');
        }
        if (*at == '.')
        {
            ++at;
            precision = 0;
            while (*at >= '0' && *at <= '9')
            {
                precision = precision * 10 + (*at++ - '0');
            }
        }
        while (*at == 'l')
        {
            isLong = true;
            ++at;
        }
        switch (*at)
        {
        case 's':
        {
            const char* text = va_arg(arguments, const char*);
            if (text == nullptr)
            {
                text = "(null)";
            }
            for (long i = 0; text[i] != '\0' && (precision < 0 || i < precision); ++i)
            {
                sink.Put(text[i]);
            }
            break;
        }
        case 'c':
            // A char is promoted to int when passed through the ellipsis and must be read back as
            // one.
            sink.Put(static_cast<char>(va_arg(arguments, int)));
            break;
        case 'd':
        case 'i':
        {
            const long value = isLong ? va_arg(arguments, long) : va_arg(arguments, int);
            // Negated as unsigned, because the magnitude of the smallest long,
            // 9223372036854775808, does not fit a long.
            const uint64_t magnitude =
                value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            PutNumber(sink, magnitude, 10, false, value < 0, width, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        {
            const uint64_t value = isLong ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned);
            PutNumber(sink, value, *at == 'u' ? 10 : 16, *at == 'X', false, width, zero);
            break;
        }
        case '%':
            sink.Put('%');
            break;
        case '\0':
            // The loop's own increment then lands on the NUL again and ends the scan; without the
            // step back it would run past the end.
            --at; // a lone '%' at the end
            break;
        default:
            sink.Put('%');
            sink.Put(*at);
            break;
        }
    }
    if (size > 0)
    {
        // A length of 11 in a buffer of 6 puts the NUL at index 5.
        out[sink.length < size ? sink.length : size - 1] = '\0';
    }
    return sink.length;
}

size_t zelSafeFormat(char* out, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const size_t length = zelSafeFormatV(out, size, format, arguments);
    va_end(arguments);
    return length;
}

void zelSafePrint(int fd, const char* format, ...)
{
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    size_t length = zelSafeFormatV(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The length counts characters that were cut, so it is limited to what the buffer holds before
    // write reads from it.
    length = length < sizeof(text) ? length : sizeof(text) - 1;
    // Kept so that code interrupted by a signal does not find its errno changed.
    const int savedErrno = errno;
    // write may take part of the text, so the loop sends the rest. An interrupted call is
    // repeated; another error, or a result of 0, drops what remains.
    for (size_t done = 0; done < length;)
    {
        const ssize_t written = write(fd, text + done, length - done);
        if (written < 0 && errno == EINTR)
        {
            continue;
        }
        if (written <= 0)
        {
            break;
        }
        done += static_cast<size_t>(written);
    }
    errno = savedErrno;
}
