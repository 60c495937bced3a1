/*
 * Turns dotted text into four ints, prints them and orders two versions, with ReadPart settling
 * bad or oversized fields while Parse runs so that Compare and ToString can use the stored parts
 * as they are.
 */
#include "foundation/Version.h"

#include "foundation/Text.h"

#include <climits>

namespace QlUtils
{

namespace
{

// The leading sign and digits of a field, held at INT_MIN or INT_MAX when they do not fit.
int ReadPart(const char* field)
{
    while (TarnUtil::IsSpace(*field))
        ++field;
    bool negative = false;
    if (*field == '-' || *field == '+')
        negative = *field++ == '-';
    long long value = 0;
    // The negative limit is 2147483648, one more than INT_MAX, so "-2147483648" is kept exactly.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; TarnUtil::IsDigit(*field); ++field)
    {
        value = value * 10 + (*field - '0');
        if (value > limit)
        {
            // Holding the value after each digit bounds the next multiplication, so a digit run of
            // any length cannot overflow long long.
            value = limit;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

} // namespace

void Version::Parse(const char* text)
{
    if (!text)
        return;
    for (int i = 0; i < 4; ++i)
    {
        char field[2048];
        text += TarnUtil::ReadField(text, field, sizeof(field), '.', true);
        m_parts[i] = ReadPart(field);
    }
}

void Version::Set(int a, int b, int c, int d)
{
    m_parts[0] = a;
    m_parts[1] = b;
    m_parts[2] = c;
    m_parts[3] = d;
}

const char* Version::ToString(TarnUtil::IString<char>& out) const
{
    out.Format("%d.%d.%d.%d", m_parts[0], m_parts[1], m_parts[2], m_parts[3]);
    return out.c_str();
}

int Version::Compare(const Version& other) const
{
    for (int i = 0; i < 4; ++i)
    {
        // Compared, not subtracted: INT_MIN minus 1 would overflow.
        if (m_parts[i] != other.m_parts[i])
        {
            return m_parts[i] < other.m_parts[i] ? -1 : 1;
        }
    }
    return 0;
}

} // namespace QlUtils
