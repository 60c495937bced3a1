#include "platform/ui/Region.h"

#include <algorithm>
#include <cmath>

namespace Ui
{

Region Region::Rectangle(int left, int top, int right, int bottom)
{
    return RoundRect(left, top, right, bottom, 0, 0);
}

Region Region::RoundRect(int left, int top, int right, int bottom, int ellipseWidth, int ellipseHeight)
{
    Region r;
    if (right < left)
        std::swap(left, right);
    if (bottom < top)
        std::swap(top, bottom);
    r.m_bounds = Rect{left, top, right, bottom};
    r.m_ellipseWidth = std::clamp(ellipseWidth, 0, right - left);
    r.m_ellipseHeight = std::clamp(ellipseHeight, 0, bottom - top);
    if (r.m_ellipseWidth < 2 || r.m_ellipseHeight < 2)
        r.m_ellipseWidth = r.m_ellipseHeight = 0;
    return r;
}

// The span of row y. Within the corner bands a pixel belongs to the region when its centre lies inside
// the corner ellipse.
bool Region::RowSpan(int y, int& left, int& right) const
{
    if (y < m_bounds.top || y >= m_bounds.bottom)
        return false;
    left = m_bounds.left;
    right = m_bounds.right;
    if (m_ellipseWidth == 0)
        return true;
    const double rx = m_ellipseWidth / 2.0;
    const double ry = m_ellipseHeight / 2.0;
    const double cy = y + 0.5;
    double dy = 0;
    if (cy < m_bounds.top + ry)
        dy = (m_bounds.top + ry) - cy;
    else if (cy > m_bounds.bottom - ry)
        dy = cy - (m_bounds.bottom - ry);
    if (dy == 0)
        return true;
    const double t = 1.0 - (dy / ry) * (dy / ry);
    if (t <= 0)
        return false;
    const double half = rx * std::sqrt(t); // half width of the ellipse at this row
    // Pixel x is inside when its centre x + 0.5 lies within [cornerLeftCentre - half, ...].
    const double leftEdge = m_bounds.left + rx - half;
    const double rightEdge = m_bounds.right - rx + half;
    left = static_cast<int>(std::ceil(leftEdge - 0.5));
    right = static_cast<int>(std::floor(rightEdge - 0.5)) + 1;
    left = std::max(left, m_bounds.left);
    right = std::min(right, m_bounds.right);
    return left < right;
}

bool Region::Contains(int x, int y) const
{
    int left = 0;
    int right = 0;
    return RowSpan(y, left, right) && x >= left && x < right;
}

std::vector<Region::Span> Region::RowSpans() const
{
    std::vector<Span> spans;
    for (int y = m_bounds.top; y < m_bounds.bottom; ++y)
    {
        Span s{y, 0, 0};
        if (!RowSpan(y, s.left, s.right))
            s.left = s.right = m_bounds.left;
        spans.push_back(s);
    }
    return spans;
}

} // namespace Ui
