#pragma once

namespace QlUtils
{

// A four-part version number, most significant part first.
class Version
{
public:
    Version() = default;
    Version(int a, int b, int c, int d) { Set(a, b, c, d); }

    void Set(int a, int b, int c, int d);
    int Part(int index) const { return m_parts[index]; }

    // Negative when this version is older than other, 0 when equal, positive when newer.
    int Compare(const Version& other) const;

    bool operator==(const Version& other) const { return Compare(other) == 0; }

private:
    int m_parts[4] = {0, 0, 0, 0};
};

} // namespace QlUtils
