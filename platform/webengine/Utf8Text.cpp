/*
 * Makes text well-formed UTF-8 by copying valid sequences whole and replacing other bytes one at a
 * time; UTF-16 input goes through the interface's own converter instead.
 */
#include "platform/webengine/Utf8Text.h"

#include "platform/webengine/WebEngine.h"

namespace WebEngineImpl
{

namespace
{

// Length of the well-formed UTF-8 sequence at text[i], or 0 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
size_t SequenceLength(const std::string& text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80)
    {
        return 1;
    }
    size_t n = 0;
    // Only the second byte's range depends on the lead byte. ED allows 80 to 9F, for example, so
    // ED A0 80, a surrogate, is refused.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
    {
        n = 2;
    }
    else if (c >= 0xE0 && c <= 0xEF)
    {
        n = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        n = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    }
    else
    {
        return 0;
    }
    // Must come before the reads below, which would otherwise pass the end of a truncated
    // sequence.
    if (i + n > text.size())
    {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high)
    {
        return 0;
    }
    for (size_t k = 2; k < n; ++k)
    {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
        {
            return 0;
        }
    }
    return n;
}

} // namespace

std::string ValidUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
    {
        const size_t n = SequenceLength(text, i);
        if (n == 0)
        {
            out += "\xEF\xBF\xBD";
            // Advancing by one byte lets decoding resume at the next valid lead: E2 82 41 gives
            // two U+FFFD and then "A".
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string Utf8(const char16_t* text)
{
    WebEngine::Detail::Text out;
    WebEngine::Detail::Utf16ToUtf8(text, out);
    // The std::string copies the characters before out frees them; a null text gives "".
    return out.Get();
}

} // namespace WebEngineImpl
