#include "foundation/Version.h"

namespace QlUtils
{

void Version::Set(int a, int b, int c, int d)
{
    m_parts[0] = a;
    m_parts[1] = b;
    m_parts[2] = c;
    m_parts[3] = d;
}

int Version::Compare(const Version& other) const
{
    for (int i = 0; i < 4; ++i)
    {
        if (m_parts[i] != other.m_parts[i])
        {
            return m_parts[i] < other.m_parts[i] ? -1 : 1;
        }
    }
    return 0;
}

} // namespace QlUtils
