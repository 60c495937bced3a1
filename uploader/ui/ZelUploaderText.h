#pragma once

// Texts that come from outside the uploader (the session folder's file names, the server's replies) on
// their way to the user: bounded in length, and on the console without control characters, so that a
// file name cannot move the cursor, clear the screen or forge a line of the output.
//
// Inline, so that every interface of the uploader can use them without a link dependency.

#include <cstddef>
#include <string>
#include <string_view>

// Longest text put into one line of a dialog (the connection and file line, the status line).
constexpr size_t kZelUploaderMaxLineText = 387;
// Longest text written to the console for one value.
constexpr size_t kZelUploaderMaxConsoleText = 1024;

// At most maxBytes bytes of text, cut before a UTF-8 sequence that would not fit whole.
inline std::string zelUploaderBoundText(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
    {
        return std::string(text);
    }
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    {
        --end;
    }
    return std::string(text.substr(0, end));
}

// The length of the well-formed UTF-8 sequence at text[i] (2 to 4), or 0 when there is none.
inline size_t zelUploaderUtf8SequenceLength(std::string_view text, size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0 || i + length > text.size())
    {
        return 0;
    }
    for (size_t k = 1; k < length; ++k)
    {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
        {
            return 0;
        }
    }
    return length;
}

// The text as one safe piece of a console line: control characters (C0, DEL and the C1 range) are
// dropped, bytes that are no well-formed UTF-8 become '?', and the result is bounded.
inline std::string zelUploaderConsoleText(std::string_view text, size_t maxBytes = kZelUploaderMaxConsoleText)
{
    std::string out;
    out.reserve(text.size() < maxBytes ? text.size() : maxBytes);
    for (size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
        {
            if (c >= 0x20 && c != 0x7F)
            {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const size_t length = zelUploaderUtf8SequenceLength(text, i);
        if (length == 0)
        {
            out.push_back('?');
            ++i;
            continue;
        }
        const bool c1Control = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (!c1Control)
        {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return zelUploaderBoundText(out, maxBytes);
}
