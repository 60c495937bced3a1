#pragma once

#include "platform/ui/Types.h"

#include <vector>

namespace Ui
{

// A window region: the part of a window that is shown and receives the mouse. Coordinates are relative to
// the window's top-left corner; right and bottom are exclusive.
class Region
{
public:
    struct Span
    {
        int y = 0;
        int left = 0;
        int right = 0; // exclusive
    };

    Region() = default; // empty
    static Region Rectangle(int left, int top, int right, int bottom);
    // A rectangle whose corners are quarter ellipses of ellipseWidth x ellipseHeight.
    static Region RoundRect(int left, int top, int right, int bottom, int ellipseWidth, int ellipseHeight);

    bool IsEmpty() const { return m_bounds.IsEmpty(); }
    Rect Bounds() const { return m_bounds; }
    bool Contains(int x, int y) const;
    // One span per row of the bounds (rows may have an empty span).
    std::vector<Span> RowSpans() const;
    bool operator==(const Region&) const = default;

private:
    Rect m_bounds;
    int m_ellipseWidth = 0;
    int m_ellipseHeight = 0;

    bool RowSpan(int y, int& left, int& right) const;
};

} // namespace Ui
