/*
 * Cuts fields and lines out of C strings, converts between UTF-8 and UTF-16, encodes Base64, and
 * reads and writes ISO date-times. The field readers share one scanning loop, ReadFieldWith, which
 * is given a sink that stores the characters and a test that recognises delimiters. Field and line
 * readers return the number of characters consumed, including the stop character, so callers step
 * through a text by adding each result to their position. A result of 0 means that the text was
 * null or already at its end. The UTF-8 checks and the conversion to UTF-16 both rest on
 * DecodeUtf8 and so accept the same sequences.
 */
#include "foundation/Text.h"

#include <cstdint>
#include <cstring>

namespace TarnUtil
{

namespace
{

// Where a field's characters go: a caller's buffer (or nowhere) ...
struct BufferSink
{
    char* out;
    int size;
    int stored = 0;

    // Keeps one place for the terminator: a size of 4 stores abc out of abcdef. The surplus is
    // dropped while the scan goes on, so the consumed count does not depend on the buffer size.
    void Put(char c)
    {
        if (out && stored < size - 1)
            out[stored++] = c;
    }
    // With a null buffer nothing was stored, so the loop ends before it touches out.
    void TrimTrailing()
    {
        while (stored > 0 && IsSpace(out[stored - 1]))
            --stored;
    }
    void Finish()
    {
        if (out && size > 0)
            out[stored] = 0;
    }
};

// ... or a string, cut at a limit.
struct StringSink
{
    IString<char>& out;
    int limit;

    void Put(char c)
    {
        if (out.GetLength() < limit)
            out.AppendChar(c);
    }
    void TrimTrailing()
    {
        int n = out.GetLength();
        while (n > 0 && IsSpace(out.GetData()[n - 1]))
            --n;
        out.Erase(n, -1);
    }
    void Finish() {}
};

// Longest field that the string readers store. Characters beyond it are dropped but still
// consumed.
constexpr int kStringFieldLimit = 65535;

// Consumed count at a stop position: the character there is consumed unless it is the end, and CR LF
// counts as one stop.
int ConsumedAt(const char* text, int position)
{
    if (!text[position])
        return position;
    // Looking one character ahead stays within the string, because the character at position is a
    // CR and not the terminator.
    if (text[position] == '\r' && text[position + 1] == '\n')
        return position + 2;
    return position + 1;
}

// Reads one field and returns the count up to and including its stop character. For "a,b",c with a
// comma delimiter the sink gets a,b and the result is 6, so the next read starts at c. The sink is
// finished on each path, null text included, so a caller's buffer ends up terminated.
template <typename Sink, typename IsDelimiter>
int ReadFieldWith(const char* text, Sink& sink, bool trim, IsDelimiter isDelimiter)
{
    if (!text)
    {
        sink.Finish();
        return 0;
    }
    int position = 0;
    if (trim)
    {
        // Only characters 1 to 127 count as white space here.
        while (static_cast<unsigned char>(text[position]) < 0x80 && IsSpace(text[position]))
            ++position;
    }
    // A quote has this meaning only as the first character of the field, after any trimming;
    // further on in an unquoted field it is an ordinary character.
    if (text[position] == '"')
    {
        ++position;
        for (;;)
        {
            char c = text[position];
            // A line break ends even an open quoted field, so a missing closing quote cannot
            // swallow the following line.
            if (!c || c == '\r' || c == '\n')
                break;
            if (c == '"')
            {
                // Two quotes in a row store one and keep the field open; a single one closes it.
                if (text[position + 1] == '"')
                {
                    sink.Put('"');
                    position += 2;
                    continue;
                }
                ++position;
                break;
            }
            sink.Put(c);
            ++position;
        }
    }
    else
    {
        for (;;)
        {
            char c = text[position];
            // The terminator has to be tested before isDelimiter, because AnyDelimiter's strchr
            // would also find a zero character.
            if (!c || c == '\r' || c == '\n' || isDelimiter(c))
                break;
            sink.Put(c);
            ++position;
        }
        // Only unquoted fields lose trailing spaces. Spaces inside quotes are part of the value.
        if (trim)
            sink.TrimTrailing();
    }
    sink.Finish();
    return ConsumedAt(text, position);
}

auto OneDelimiter(char delimiter)
{
    return [delimiter](char c) { return c == delimiter; };
}

auto AnyDelimiter(const char* delimiters)
{
    // A null delimiter list matches nothing, so the field then runs to the end of the line.
    return [delimiters](char c) { return delimiters && std::strchr(delimiters, c) != nullptr; };
}

} // namespace

int SkipSpaces(const char* text)
{
    int n = 0;
    if (text)
    {
        while (IsSpace(text[n]))
            ++n;
    }
    return n;
}

// A null out reads the field without storing it, which SkipFields uses to measure.
int ReadField(const char* text, char* out, int outSize, char delimiter, bool trim)
{
    BufferSink sink{out, outSize};
    return ReadFieldWith(text, sink, trim, OneDelimiter(delimiter));
}

int ReadFieldAny(const char* text, char* out, int outSize, const char* delimiters, bool trim)
{
    BufferSink sink{out, outSize};
    return ReadFieldWith(text, sink, trim, AnyDelimiter(delimiters));
}

// Returns the offset just past count fields: for a,b,c with a comma and a count of 2 that is 4.
// Once the end is reached each further read consumes 0, so too large a count stops at the
// terminator. Line breaks end a field here as well.
int SkipFields(const char* text, char delimiter, int count)
{
    int consumed = 0;
    for (int i = 0; i < count; ++i)
        consumed += ReadField(text ? text + consumed : nullptr, nullptr, 0, delimiter, false);
    return consumed;
}

int ReadFieldString(const char* text, IString<char>& out, char delimiter, bool trim)
{
    // Read into a string of our own first: text may be out's own characters.
    StringFixed<128> field;
    StringSink sink{field, kStringFieldLimit};
    int consumed = ReadFieldWith(text, sink, trim, OneDelimiter(delimiter));
    out.Assign(field);
    return consumed;
}

int ReadFieldAnyString(const char* text, IString<char>& out, const char* delimiters, bool trim)
{
    StringFixed<128> field;
    StringSink sink{field, kStringFieldLimit};
    int consumed = ReadFieldWith(text, sink, trim, AnyDelimiter(delimiters));
    out.Assign(field);
    return consumed;
}

namespace
{

int LineLength(const char* text)
{
    int n = 0;
    while (text[n] && text[n] != '\r' && text[n] != '\n')
        ++n;
    return n;
}

} // namespace

// Copies as much of the line as fits but consumes all of it. For abcdef followed by CR LF and an
// outSize of 4, abc is stored and 8 is returned, so the remainder does not turn up as another
// line.
int ReadLine(const char* text, char* out, int outSize)
{
    if (!text)
    {
        if (out && outSize > 0)
            *out = 0;
        return 0;
    }
    int length = LineLength(text);
    if (out && outSize > 0)
    {
        int stored = length < outSize - 1 ? length : outSize - 1;
        std::memcpy(out, text, static_cast<size_t>(stored));
        out[stored] = 0;
    }
    return ConsumedAt(text, length);
}

int ReadLineString(const char* text, IString<char>& out)
{
    if (!text)
    {
        out.Clear();
        return 0;
    }
    int length = LineLength(text);
    out.Assign(text, length);
    return ConsumedAt(text, length);
}

// The result tells how far to move on, not whether a number was found: the outcome of StringToInt
// is not passed back. At most 2047 characters of the field reach the conversion.
int ReadIntField(const char* text, int* out, const char* delimiters)
{
    char field[2048];
    int consumed = ReadFieldAny(text, field, sizeof(field), delimiters, true);
    StringToInt(field, out);
    return consumed;
}

int ReadIntToken(const char* text, int* out, char delimiter)
{
    char field[2048];
    int consumed = ReadField(text, field, sizeof(field), delimiter, true);
    StringToInt(field, out);
    return consumed;
}

// Appends to out without clearing it, and the count returned includes elements that were there
// before. Empty fields between delimiters are kept, but a delimiter at the very end adds none:
// a,,b gives three fields and a, gives one. Line breaks separate fields too.
int Split(const char* text, Array<StringFixed<64>>& out, const char* delimiters)
{
    if (!text)
        return out.GetCount();
    char field[2048];
    for (;;)
    {
        int consumed = ReadFieldAny(text, field, sizeof(field), delimiters, true);
        if (consumed == 0)
            break;
        out.Add(StringFixed<64>(field));
        text += consumed;
    }
    return out.GetCount();
}

namespace
{

// Decodes one well-formed UTF-8 sequence from p (at most available bytes). Returns its length, or 0
// when the bytes there are not well-formed UTF-8.
int DecodeUtf8(const unsigned char* p, int available, std::uint32_t* codePoint)
{
    unsigned char lead = p[0];
    int length;
    std::uint32_t cp;
    // Smallest code point that needs this length. Comparing against it later rejects overlong
    // forms, such as C0 80 for zero.
    std::uint32_t minimum;
    if (lead < 0x80)
    {
        *codePoint = lead;
        return 1;
    }
    if (lead >= 0xC0 && lead <= 0xDF)
    {
        length = 2;
        cp = lead & 0x1Fu;
        minimum = 0x80;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        cp = lead & 0x0Fu;
        minimum = 0x800;
    }
    else if (lead >= 0xF0 && lead <= 0xF7)
    {
        length = 4;
        cp = lead & 0x07u;
        minimum = 0x10000;
    }
    else
    {
        return 0; // a continuation byte where a lead is expected, or 0xF8-0xFF
    }
    // A sequence cut off by the end of the input is malformed, and this check keeps the loop
    // within the available bytes.
    if (available < length)
        return 0;
    for (int i = 1; i < length; ++i)
    {
        if ((p[i] & 0xC0) != 0x80)
            return 0; // also stops at the terminator
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 and then to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // Besides overlong forms this rejects values above the Unicode range and the surrogates, which
    // are reserved for UTF-16 pairs.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *codePoint = cp;
    return length;
}

// On malformed input the result is false and out keeps the units converted before the fault. Null
// or empty input succeeds with an empty string.
bool Utf8ToUtf16Units(const char* text, int length, IString<unsigned short>& out)
{
    out.Clear();
    if (!text || length <= 0)
        return true;
    // The byte count is enough, since one to three bytes give one unit and four bytes give two.
    out.Reserve(length + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int i = 0;
    while (i < length)
    {
        std::uint32_t cp = 0;
        int n = DecodeUtf8(p + i, length - i, &cp);
        if (n == 0)
            return false;
        if (cp >= 0x10000)
        {
            // Splits the 20 bits above 0x10000 into a surrogate pair: 0x1F600 leaves 0xF600,
            // giving D83D and DE00.
            out.AppendChar(static_cast<unsigned short>(0xD800 | ((cp - 0x10000) >> 10)));
            out.AppendChar(static_cast<unsigned short>(0xDC00 | ((cp - 0x10000) & 0x3FF)));
        }
        else
        {
            out.AppendChar(static_cast<unsigned short>(cp));
        }
        i += n;
    }
    return true;
}

} // namespace

bool Utf8ToUtf16(const char* text, IString<unsigned short>& out)
{
    return Utf8ToUtf16Units(text, StringLength(text), out);
}

bool Utf8ToUtf16(const char* text, int length, IString<unsigned short>& out)
{
    return Utf8ToUtf16Units(text, length, out);
}

bool IsValidUtf8(const char* text, int length)
{
    if (!text)
        return true;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (int i = 0; i < length;)
    {
        std::uint32_t cp = 0;
        int n = DecodeUtf8(p + i, length - i, &cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool IsValidUtf8(const char* text)
{
    return IsValidUtf8(text, StringLength(text));
}

// Returns false at an unpaired surrogate, with the text converted so far left in out. Null gives
// an empty string and true.
bool Utf16ToUtf8(const unsigned short* text, IString<char>& out)
{
    out.Clear();
    if (!text)
        return true;
    for (int i = 0; text[i]; ++i)
    {
        std::uint32_t u = text[i];
        if (u < 0x80)
        {
            out.AppendChar(static_cast<char>(u));
        }
        else if (u < 0x800)
        {
            out.AppendChar(static_cast<char>(0xC0 | (u >> 6)));
            out.AppendChar(static_cast<char>(0x80 | (u & 0x3F)));
        }
        else if (u < 0xD800 || u > 0xDFFF)
        {
            out.AppendChar(static_cast<char>(0xE0 | (u >> 12)));
            out.AppendChar(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.AppendChar(static_cast<char>(0x80 | (u & 0x3F)));
        }
        else
        {
            // The current unit is not zero, so the next one can be read; if it is the terminator,
            // it fails the range check for a low surrogate.
            std::uint32_t low = text[i + 1];
            if (u > 0xDBFF || low < 0xDC00 || low > 0xDFFF)
                return false;
            // Joins ten bits from each half: D83D and DE00 give 0xF600, and adding 0x10000 makes
            // 0x1F600.
            std::uint32_t cp = (((u & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
            out.AppendChar(static_cast<char>(0xF0 | (cp >> 18)));
            out.AppendChar(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.AppendChar(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.AppendChar(static_cast<char>(0x80 | (cp & 0x3F)));
            // The low half has been used as well, so the loop must step over two units.
            ++i;
        }
    }
    return true;
}

namespace
{

void Base64With(const char* alphabet, const void* bytes, int length, IString<char>& out)
{
    out.Clear();
    if (!bytes || length <= 0)
        return;
    out.Reserve(((length + 2) / 3) * 4 + 2);
    const auto* p = static_cast<const unsigned char*>(bytes);
    int i = 0;
    for (; i + 3 <= length; i += 3)
    {
        // Packs three bytes into 24 bits and cuts them into four indexes: 01 02 03 gives 0, 16, 8
        // and 3, which is AQID.
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.AppendChar(alphabet[(v >> 18) & 0x3F]);
        out.AppendChar(alphabet[(v >> 12) & 0x3F]);
        out.AppendChar(alphabet[(v >> 6) & 0x3F]);
        out.AppendChar(alphabet[v & 0x3F]);
    }
    int rest = length - i;
    // Leftover bytes are filled up with zero bits, and = completes the group of four. Two bytes
    // need three characters and one byte needs two: a single FF becomes /w== in the standard
    // alphabet.
    if (rest == 2)
    {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out.AppendChar(alphabet[(v >> 18) & 0x3F]);
        out.AppendChar(alphabet[(v >> 12) & 0x3F]);
        out.AppendChar(alphabet[(v >> 6) & 0x3F]);
        out.AppendChar('=');
    }
    else if (rest == 1)
    {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        out.AppendChar(alphabet[(v >> 18) & 0x3F]);
        out.AppendChar(alphabet[(v >> 12) & 0x3F]);
        out.AppendChar('=');
        out.AppendChar('=');
    }
}

} // namespace

void Base64Encode(const void* bytes, int length, IString<char>& out)
{
    Base64With("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", bytes, length, out);
}

// Differs from Base64Encode only in the last two alphabet characters; the = padding is still
// written.
void Base64UrlEncode(const void* bytes, int length, IString<char>& out)
{
    Base64With("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", bytes, length, out);
}

// Each read consumes its own separator, so the next starts on the following number: in
// 2024-05-06T07:08:09Z the month is read from offset 5 and the day from 8. The date may be
// followed by T or a space. Ranges are not checked here.
void ParseIsoDateTime(const char* text, CalendarTime* out)
{
    if (!text)
        text = "";
    int position = 0;
    position += ReadIntToken(text + position, &out->year, '-');
    position += ReadIntToken(text + position, &out->month, '-');
    position += ReadIntField(text + position, &out->day, "T ");
    position += ReadIntToken(text + position, &out->hour, ':');
    position += ReadIntToken(text + position, &out->minute, ':');
    ReadIntField(text + position, &out->second, "Z ");
    // The weekday is not worked out from the date, so -1 replaces whatever the caller's structure
    // held.
    out->weekday = -1;
}

// The Z is written without any time zone conversion, so the fields have to be in UTC already. The
// widths are minimums filled with zeros, so month 5 becomes 05.
void FormatIsoDateTime(const CalendarTime& time, IString<char>& out)
{
    out.Format("%04d-%02d-%02dT%02d:%02d:%02dZ", time.year, time.month, time.day, time.hour, time.minute,
               time.second);
}

} // namespace TarnUtil
