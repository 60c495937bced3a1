#pragma once

#include "foundation/Array.h"
#include "foundation/Clock.h"
#include "foundation/String.h"

namespace TarnUtil
{

// Field and line reading over zero-terminated 8-bit text. Each reader returns the number of characters
// it consumed, so that a caller can step through a text.
//
// A field: with trim, leading white space is skipped first. A field that starts with a double quote runs
// to the closing quote (a doubled quote gives one quote; the line end or the end of the text also ends
// it) and keeps its blanks; the character after the closing quote is consumed as the separator. Any
// other field runs to the delimiter, CR, LF or the end of the text, and with trim loses its trailing
// white space. The stopping character is consumed (CR LF together). At most outSize - 1 characters are
// stored and the output is always terminated; with outSize 0 (or out null) nothing is written.

// Number of leading white-space characters.
int SkipSpaces(const char* text);
// delimiter 0: the field runs to the end of the line.
int ReadField(const char* text, char* out, int outSize, char delimiter, bool trim);
// An unquoted field ends at any character of delimiters.
int ReadFieldAny(const char* text, char* out, int outSize, const char* delimiters, bool trim);
// Characters consumed by count ReadField calls without output and without trimming.
int SkipFields(const char* text, char delimiter, int count);
// The readers into a string; fields longer than 65535 characters are cut.
int ReadFieldString(const char* text, IString<char>& out, char delimiter, bool trim);
int ReadFieldAnyString(const char* text, IString<char>& out, const char* delimiters, bool trim);
// Copies up to CR, LF or the end (cut to outSize - 1 characters, terminated); consumes the whole line
// and its line end (CR, LF or CR LF).
int ReadLine(const char* text, char* out, int outSize);
// The same into a string, without a length limit.
int ReadLineString(const char* text, IString<char>& out);

// A trimmed field (ReadFieldAny, or ReadField with one delimiter) converted by StringToInt.
int ReadIntField(const char* text, int* out, const char* delimiters);
int ReadIntToken(const char* text, int* out, char delimiter);
// Appends each trimmed field (ReadFieldAny), empty ones included, while reads consume characters;
// returns out's count.
int Split(const char* text, Array<StringFixed<64>>& out, const char* delimiters);

// UTF-8 to UTF-16. Well-formed UTF-8 only: a stray continuation byte, a lead byte above 0xF4, a
// sequence cut short, a missing continuation byte, an overlong form, an encoded surrogate or a code
// point above 0x10FFFF stops the conversion with false; out then keeps what was converted before it.
// The input is never read past its terminator (or past length).
bool Utf8ToUtf16(const char* text, IString<unsigned short>& out);
bool Utf8ToUtf16(const char* text, int length, IString<unsigned short>& out);
// UTF-16 to UTF-8. A high surrogate must be followed by a low one, and a low surrogate must follow a
// high one; otherwise false, out keeping what was converted before it.
bool Utf16ToUtf8(const unsigned short* text, IString<char>& out);
// Whether text is well-formed UTF-8 by the rules of Utf8ToUtf16.
bool IsValidUtf8(const char* text);
bool IsValidUtf8(const char* text, int length);

// Base64 with the standard alphabet ("+/") or the URL- and file-name-safe one ("-_"), both padded
// with '=' to a multiple of four characters. Empty input gives the empty text.
void Base64Encode(const void* bytes, int length, IString<char>& out);
void Base64UrlEncode(const void* bytes, int length, IString<char>& out);

// Reads "YYYY-MM-DDThh:mm:ssZ" (a blank may stand for 'T' and for 'Z') into the record, as written,
// without any time-zone conversion. Missing fields are 0; the weekday is set to -1 (not computed).
void ParseIsoDateTime(const char* text, CalendarTime* out);
// Writes the record as "%04d-%02d-%02dT%02d:%02d:%02dZ", the form ParseIsoDateTime reads.
void FormatIsoDateTime(const CalendarTime& time, IString<char>& out);

} // namespace TarnUtil
