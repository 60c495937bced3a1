#pragma once

#include "foundation/String.h"

namespace QlUtils
{

// A four-part version number, most significant part first. Text form: "%d.%d.%d.%d".
class Version
{
public:
    Version() = default;
    Version(int a, int b, int c, int d) { Set(a, b, c, d); }
    // All parts 0, then Parse (text).
    explicit Version(const char* text) { Parse(text); }

    // Reads up to four parts separated by '.'; each part also ends at a line end or the end of the text.
    // Missing or empty parts read as 0, anything after the fourth part is ignored, and a part reads the
    // leading sign and digits of its field (so "7b" is 7 and "x" is 0). A part too large for an int is held
    // at the nearest int limit, so a larger number never reads as a smaller one. Null changes nothing.
    void Parse(const char* text);
    void Set(int a, int b, int c, int d);
    int Part(int index) const { return m_parts[index]; }

    // Writes "%d.%d.%d.%d" into out (replacing it) and returns out's characters.
    const char* ToString(TarnUtil::IString<char>& out) const;

    // Negative when this version is older than other, 0 when equal, positive when newer.
    int Compare(const Version& other) const;

    bool operator==(const Version& other) const { return Compare(other) == 0; }

private:
    int m_parts[4] = {0, 0, 0, 0};
};

} // namespace QlUtils
