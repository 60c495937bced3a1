// Field and line readers, UTF conversions, Base64 and date text. The readers never step past the
// terminator nor write past their buffers; the conversions agree with an independent UTF-8 check and
// round-trip; Base64 decodes back to its input; dates written by FormatIsoDateTime read back the same.

#include "foundation/Text.h"
#include "fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace TarnUtil;

namespace
{

// Well-formed UTF-8 (RFC 3629), written apart from the code under test.
bool WellFormedUtf8(const std::string& s)
{
    // Strict decoder that advances by lead byte: each pass consumes one whole sequence, and any
    // malformed one ends the check. An empty string is well formed.
    size_t i = 0;
    while (i < s.size())
    {
        unsigned char c = s[i];
        int n;
        uint32_t cp;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3, cp = c & 0x07;
        else
            return false;
        // i + n is the index of the last continuation byte, so a sequence cut off by the end of
        // the string fails before any byte past it is read.
        if (i + n >= s.size())
            return false;
        for (int k = 1; k <= n; ++k)
        {
            unsigned char b = s[i + k];
            if ((b & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        // Range can only be judged on the assembled value: E0 80 80 gives 0 (overlong), ED A0 80
        // gives 0xD800 (a surrogate), F4 90 80 80 gives 0x110000 (beyond Unicode).
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Collects six bits per character and emits a byte whenever eight are waiting. "TQ==" gives 19 and
// 16, so bits is 1232 with count 12; 1232 >> 4 is 77, 'M', and the four bits left over are dropped
// at the padding.
std::vector<unsigned char> Base64Decode(const std::string& text, bool url)
{
    const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text)
    {
        if (c == '=')
            break;
        const char* at = std::strchr(alphabet, c);
        // strchr also finds the terminator of the alphabet, so a NUL character has to be refused
        // separately.
        FUZZ_CHECK(at != nullptr && c != '\0');
        bits = (bits << 6) | static_cast<uint32_t>(at - alphabet);
        count += 6;
        if (count >= 8)
        {
            count -= 8;
            // Older bits stay in the accumulator; the cast to a byte cuts them off.
            out.push_back(static_cast<unsigned char>(bits >> count));
        }
    }
    return out;
}

// Walks one text with a random mix of readers, each starting where the previous one stopped. The
// caller has cut the text at its first NUL, so length is also the offset of the terminator.
void Fields(const std::string& text, FuzzedDataProvider& input)
{
    const char* p = text.c_str();
    const int length = static_cast<int>(text.size());
    char delimiter = input.ConsumeIntegral<char>();
    bool trim = input.ConsumeBool();
    int outSize = input.ConsumeIntegralInRange<int>(0, 40);
    // One byte more than the readers are told about; the fill value also shows whether a reader
    // wrote anything.
    std::vector<char> out(outSize + 1, '\x7f');
    std::string delimiters = input.ConsumeRandomLengthString(4);

    int at = 0;
    for (int steps = 0; at < length && steps < 64; ++steps)
    {
        int consumed;
        const int op = input.ConsumeIntegralInRange<int>(0, 6);
        switch (op)
        {
        case 0:
            // Size 0 goes with a null buffer here and in ReadLine, but with a non-null one in
            // ReadFieldAny, so both forms of "no output" are tried.
            consumed = ReadField(p + at, outSize ? out.data() : nullptr, outSize, delimiter, trim);
            break;
        case 1:
            consumed = ReadFieldAny(p + at, out.data(), outSize, delimiters.c_str(), trim);
            break;
        case 2:
            consumed = outSize > 0 ? ReadLine(p + at, out.data(), outSize) : ReadLine(p + at, nullptr, 0);
            break;
        case 3:
        {
            StringFixed<16> s;
            consumed = ReadFieldString(p + at, s, delimiter, trim);
            FUZZ_CHECK(s.GetLength() <= 65535);
            break;
        }
        case 4:
        {
            StringFixed<16> s;
            consumed = ReadLineString(p + at, s);
            break;
        }
        case 5:
        {
            int value = 0;
            consumed = input.ConsumeBool() ? ReadIntField(p + at, &value, delimiters.c_str())
                                           : ReadIntToken(p + at, &value, delimiter);
            break;
        }
        default:
            consumed = SkipFields(p + at, delimiter, input.ConsumeIntegralInRange<int>(0, 4));
            break;
        }
        // The terminator must not be counted as consumed, or the next reader would start beyond
        // the string.
        FUZZ_CHECK(consumed >= 0 && consumed <= length - at);
        // The last byte of the buffer is a guard that no reader may touch.
        if (out[outSize] != '\x7f')
            std::fprintf(stderr, "reader %d wrote past %d bytes at offset %d\n", op, outSize, at);
        FUZZ_CHECK(out[outSize] == '\x7f');
        // A changed first byte means output was written, and it must then be terminated within the
        // stated size.
        if (outSize > 0 && out[0] != '\x7f')
            FUZZ_CHECK(std::memchr(out.data(), '\0', outSize) != nullptr);
        // Without progress the following steps would only stay at the same offset.
        if (consumed == 0)
            break;
        at += consumed;
    }
    Array<StringFixed<64>> parts;
    Split(p, parts, delimiters.c_str());
    FUZZ_CHECK(SkipSpaces(p) <= length);
}

void Utf(const std::string& bytes, const std::string& text)
{
    // The text as UTF-8, up to its first NUL.
    const bool wellFormed = WellFormedUtf8(text);
    FUZZ_CHECK(IsValidUtf8(text.c_str()) == wellFormed);
    WideStringFixed<64> wide;
    FUZZ_CHECK(Utf8ToUtf16(text.c_str(), wide) == wellFormed);
    if (wellFormed)
    {
        StringFixed<64> back;
        FUZZ_CHECK(Utf16ToUtf8(wide.GetData(), back));
        FUZZ_CHECK(text == back.GetData());
    }
    // With a length the conversion may not read beyond it.
    std::vector<char> cut(bytes.begin(), bytes.end());
    WideStringFixed<64> fromCut;
    Utf8ToUtf16(cut.data(), static_cast<int>(cut.size()), fromCut);
    IsValidUtf8(cut.data(), static_cast<int>(cut.size()));

    // The bytes as UTF-16 units.
    std::vector<unsigned short> units;
    // Low byte first: 3D D8 becomes 0xD83D. An odd last byte is dropped, and a zero unit ends the
    // text because the conversion below is given no length.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    {
        unsigned short u = static_cast<unsigned short>(static_cast<unsigned char>(bytes[i]) |
                                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
        if (u == 0)
            break;
        units.push_back(u);
    }
    bool paired = true;
    // A high surrogate directly followed by a low one is skipped as a pair; any other surrogate is
    // unpaired. D83D DE00 passes, DE00 D83D does not.
    for (size_t i = 0; i < units.size(); ++i)
    {
        if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
            ++i;
        else if (units[i] >= 0xD800 && units[i] <= 0xDFFF)
            paired = false;
    }
    units.push_back(0);
    StringFixed<64> utf8;
    FUZZ_CHECK(Utf16ToUtf8(units.data(), utf8) == paired);
    if (paired)
    {
        FUZZ_CHECK(IsValidUtf8(utf8.GetData()));
        WideStringFixed<64> again;
        FUZZ_CHECK(Utf8ToUtf16(utf8.GetData(), again));
        // units includes the terminator added above, while GetLength does not count one.
        FUZZ_CHECK(again.GetLength() + 1 == static_cast<int>(units.size()));
        FUZZ_CHECK(std::memcmp(again.GetData(), units.data(), again.GetLength() * 2) == 0);
    }
}

void Base64(const std::string& bytes)
{
    for (bool url : {false, true})
    {
        StringFixed<64> out;
        if (url)
            Base64UrlEncode(bytes.data(), static_cast<int>(bytes.size()), out);
        else
            Base64Encode(bytes.data(), static_cast<int>(bytes.size()), out);
        // Both alphabets are expected to pad to full groups of four: 0 bytes give 0 characters, 1
        // gives 4, 4 give 8.
        FUZZ_CHECK(out.GetLength() == static_cast<int>((bytes.size() + 2) / 3 * 4));
        std::vector<unsigned char> decoded = Base64Decode(out.GetData(), url);
        FUZZ_CHECK(std::string(decoded.begin(), decoded.end()) == bytes);
    }
}

void Dates(const std::string& text, FuzzedDataProvider& input)
{
    CalendarTime parsed{};
    ParseIsoDateTime(text.c_str(), &parsed);
    // Must hold for any text, even one that is no date; the zero from the initialiser may not
    // remain.
    FUZZ_CHECK(parsed.weekday == -1);

    CalendarTime time{};
    time.year = input.ConsumeIntegralInRange<int>(0, 9999);
    time.month = input.ConsumeIntegralInRange<int>(1, 12);
    // The day is chosen without regard to the month, so 31 February occurs and must come back as
    // written, not normalised. Second 60 is included too.
    time.day = input.ConsumeIntegralInRange<int>(1, 31);
    time.hour = input.ConsumeIntegralInRange<int>(0, 23);
    time.minute = input.ConsumeIntegralInRange<int>(0, 59);
    time.second = input.ConsumeIntegralInRange<int>(0, 60);
    StringFixed<32> written;
    FormatIsoDateTime(time, written);
    CalendarTime back{};
    ParseIsoDateTime(written.GetData(), &back);
    FUZZ_CHECK(back.year == time.year && back.month == time.month && back.day == time.day &&
               back.hour == time.hour && back.minute == time.minute && back.second == time.second);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte selects the test and is kept out of the data the test consumes.
    FuzzedDataProvider input(data + 1, size - 1);
    std::string bytes = input.ConsumeRandomLengthString(4096);
    // Built from c_str(), so it ends at the first NUL, while bytes keeps everything for the tests
    // that work with lengths.
    std::string text(bytes.c_str());
    switch (data[0] % 4)
    {
    case 0:
        Fields(text, input);
        break;
    case 1:
        Utf(bytes, text);
        break;
    case 2:
        Base64(bytes);
        break;
    default:
        Dates(text, input);
        break;
    }
    return 0;
}
