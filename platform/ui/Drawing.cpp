/*
 * Draws pixels, rectangles and text into windows, and measures and wraps text. The backend draws
 * on top-level windows, so Resolve first turns a window into its top-level window, an offset there
 * and a clip rectangle, and the drawing functions shift their coordinates by that offset. The
 * State mutex is held for the lookups and released before the backend draws or a message is sent.
 * BlitPixels flushes by itself, while fills and text are flushed by EndPaint.
 */
#include "platform/ui/Drawing.h"

#include "platform/ui/State.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <cstdint>

namespace Ui
{
using namespace Detail;

namespace
{

// Rectangles that do not meet give a right below left or a bottom below top, not a zero rectangle,
// so users must test for right > left and bottom > top.
Rect Intersect(const Rect& a, const Rect& b)
{
    return Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
}

// Where a window draws: its top-level window, its client origin there and the clip rectangle (both in
// the top-level window's client coordinates).
struct Target
{
    Hwnd top = 0;
    Point origin;
    Rect clip;
    Backend* backend = nullptr;
};

// Fills t so that the caller can draw without the lock. A child at (2, 1) of its top-level window
// gets the origin (2, 1). For an unknown window the last error is already set, and callers just
// return false.
bool Resolve(Hwnd hwnd, Target& t)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    t.top = TopLevelOf(s, hwnd);
    auto top = Find(s, t.top);
    const Point o = ClientOrigin(s, *w);
    const Point to = ClientOrigin(s, *top);
    t.origin = Point{o.x - to.x, o.y - to.y};
    t.clip = Rect{t.origin.x, t.origin.y, t.origin.x + w->rect.Width(), t.origin.y + w->rect.Height()};
    // Each parent on the way up narrows the clip, so a nested control cannot draw outside the one
    // that holds it. The top-level window is left to the step after the loop, where its own area
    // starts at 0, 0.
    for (auto p = Find(s, w->parent); p && p->handle != t.top; p = Find(s, p->parent))
    {
        const Point po = ClientOrigin(s, *p);
        const Point rel{po.x - to.x, po.y - to.y};
        t.clip = Intersect(t.clip, Rect{rel.x, rel.y, rel.x + p->rect.Width(), rel.y + p->rect.Height()});
    }
    t.clip = Intersect(t.clip, Rect{0, 0, top->rect.Width(), top->rect.Height()});
    t.backend = &BackendLocked(s);
    return true;
}

// Takes the length from the lead byte: é starts with 0xC3, and 0xC3 >> 5 is 6, so it has 2 bytes.
// A byte that cannot lead counts as 1, and a sequence cut off by the end of the text is shortened
// to what is left, so a caller always moves forward and stays inside. The index must be below the
// size.
std::size_t Utf8Length(std::string_view s, std::size_t at)
{
    const auto c = static_cast<unsigned char>(s[at]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    return std::min(n, s.size() - at);
}

} // namespace

bool BeginPaint(Hwnd hwnd, PaintStruct& ps)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    const bool erase = w->needsErase;
    // Cleared before WM_ERASEBKGND is sent, so an invalidation made while that is handled survives
    // for the next paint.
    w->needsPaint = false;
    w->needsErase = false;
    ps.paint = Rect{0, 0, w->rect.Width(), w->rect.Height()};
    lock.unlock();
    // Sent without the lock, because the handler may draw and drawing takes the same mutex. erased
    // stays false when the handler returns 0.
    ps.erased = erase && Send(hwnd, WM_ERASEBKGND, 0, 0) != 0;
    return true;
}

void EndPaint(Hwnd, const PaintStruct&)
{
    State& s = GetState();
    Backend* backend = nullptr;
    {
        std::lock_guard lock(s.mutex);
        backend = &BackendLocked(s);
    }
    backend->Flush();
}

bool BlitPixels(Hwnd hwnd, int x, int y, int width, int height, const void* pixels, int rowSpan)
{
    Target t;
    if (!Resolve(hwnd, t))
        return false;
    // The product is taken in 64 bits, as a width of INT_MAX times 4 would overflow an int. A
    // negative rowSpan fails here too, since width is not negative.
    if (!pixels || width < 0 || height < 0 || rowSpan < std::int64_t(width) * 4)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Clip the copy to the window in 64 bits, so that no coordinate overflows and the backend only ever
    // sees pixels of the source that land inside the window.
    const std::int64_t left = std::max<std::int64_t>(std::int64_t(t.origin.x) + x, t.clip.left);
    const std::int64_t top = std::max<std::int64_t>(std::int64_t(t.origin.y) + y, t.clip.top);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(t.origin.x) + x + width, t.clip.right);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(t.origin.y) + y + height, t.clip.bottom);
    const auto* first = static_cast<const std::uint8_t*>(pixels);
    if (right > left && bottom > top)
    {
        // Skips the source rows and pixels that were clipped off above and to the left. A 2 x 2
        // source at (-1, -1) with a rowSpan of 8 starts 8 + 4 = 12 bytes in, at its lower right
        // pixel.
        first +=
            (top - (std::int64_t(t.origin.y) + y)) * rowSpan + (left - (std::int64_t(t.origin.x) + x)) * 4;
        t.backend->Blit(t.top, t.clip, int(left), int(top), int(right - left), int(bottom - top), first,
                        rowSpan);
    }
    else
    {
        // Nothing lands inside: the call still reaches the window, with an empty rectangle.
        t.backend->Blit(t.top, t.clip, t.clip.left, t.clip.top, 0, 0, first, rowSpan);
    }
    t.backend->Flush();
    return true;
}

bool FillRect(Hwnd hwnd, const Rect& rect, Color color)
{
    Target t;
    if (!Resolve(hwnd, t))
        return false;
    const Rect r{rect.left + t.origin.x, rect.top + t.origin.y, rect.right + t.origin.x,
                 rect.bottom + t.origin.y};
    t.backend->Fill(t.top, t.clip, r, color);
    return true;
}

bool FrameRect(Hwnd hwnd, const Rect& r, Color color)
{
    // Nothing to draw, but the result still tells whether the window exists, as it does for the
    // other drawing calls.
    if (r.IsEmpty())
        return IsWindow(hwnd);
    // Right and bottom are exclusive, so the last row is bottom - 1 and the last column right - 1.
    // The corners are filled twice with the same colour.
    return FillRect(hwnd, Rect{r.left, r.top, r.right, r.top + 1}, color) &&
           FillRect(hwnd, Rect{r.left, r.bottom - 1, r.right, r.bottom}, color) &&
           FillRect(hwnd, Rect{r.left, r.top, r.left + 1, r.bottom}, color) &&
           FillRect(hwnd, Rect{r.right - 1, r.top, r.right, r.bottom}, color);
}

bool DrawText(Hwnd hwnd, int x, int y, std::string_view utf8, Color color)
{
    Target t;
    if (!Resolve(hwnd, t))
        return false;
    t.backend->Text(t.top, t.clip, t.origin.x + x, t.origin.y + y, std::string(utf8), color);
    return true;
}

Size GetTextExtent(std::string_view utf8)
{
    State& s = GetState();
    Backend* backend = nullptr;
    {
        std::lock_guard lock(s.mutex);
        backend = &BackendLocked(s);
    }
    return backend->TextExtent(std::string(utf8));
}

int GetLineHeight()
{
    return GetTextExtent("Ag").height;
}

std::vector<std::string> WrapText(std::string_view text, int width)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The comparison includes the size itself, so empty text gives one empty line and text ending
    // in '\n' gives an empty last line.
    while (start <= text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view para = text.substr(start, end - start);
        if (!para.empty() && para.back() == '\r')
            para.remove_suffix(1);
        // Greedy breaking between words; a single word wider than the line is broken between characters.
        std::string line;
        std::size_t i = 0;
        while (i < para.size())
        {
            std::size_t wordEnd = para.find(' ', i);
            if (wordEnd == std::string_view::npos)
                wordEnd = para.size();
            // Two spaces in a row give an empty word, so "a  b" keeps both of them. At the start
            // of a line an empty word leaves the line empty, and those spaces vanish.
            std::string_view word = para.substr(i, wordEnd - i);
            const std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
            if (line.empty() || GetTextExtent(candidate).width <= width)
            {
                // A word too wide for an empty line is cut up here. At 6 pixels per character and
                // a width of 30, "abcdefghijk" adds "abcde" and "fghij" and leaves "k" as the
                // current line, which the next word may still join.
                if (line.empty() && GetTextExtent(candidate).width > width)
                {
                    std::string piece;
                    for (std::size_t k = 0; k < word.size();)
                    {
                        const std::size_t n = Utf8Length(word, k);
                        const std::string next = piece + std::string(word.substr(k, n));
                        // A piece takes at least one character even if that is wider than the
                        // line; otherwise k would never advance. After a full piece is stored, the
                        // same character is tried again on an empty one.
                        if (!piece.empty() && GetTextExtent(next).width > width)
                        {
                            lines.push_back(piece);
                            piece.clear();
                            continue;
                        }
                        piece = next;
                        k += n;
                    }
                    line = piece;
                }
                else
                    line = candidate;
            }
            else
            {
                // i stays on the same word, which the now empty line must accept, so the loop
                // cannot stall. In "aaa bb cc" at width 30, "aaa bb" needs 36, so "aaa" is stored
                // and "bb cc" fits exactly.
                lines.push_back(line);
                line.clear();
                continue; // the word starts the next line
            }
            i = wordEnd + 1;
        }
        lines.push_back(line);
        if (end == text.size())
            break;
        start = end + 1;
    }
    return lines;
}

} // namespace Ui
