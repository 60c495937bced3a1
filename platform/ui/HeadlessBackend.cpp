/*
 * Keeps every window as a block of pixels and a few recorded properties in memory, so drawing and
 * window calls can be read back without a display. Backend calls look up a Surface by its handle
 * and change it, or change the capture, active window, cursor and message box log, under one
 * mutex. The functions in Headless go the other way: they find the backend in use through the Ui
 * state, take the same mutex and return copies. Drawing coordinates count from the top-left corner
 * of the surface, while rect holds the window's own position.
 */
#include "platform/ui/HeadlessBackend.h"

#include "platform/ui/State.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace Ui
{
namespace
{

// What is known about one window. pixels holds rect.Width() * rect.Height() entries, row after
// row, and Blit and Fill compute their indexes from rect, so the size of rect and the vector must
// change together.
struct Surface
{
    Rect rect;
    std::uint32_t style = 0;
    std::string title;
    Brush background;
    std::vector<std::uint32_t> pixels;
    int blits = 0;
    std::vector<Headless::DrawnText> texts;
    Backend::ShowState state = Backend::ShowState::Hidden;
    std::optional<Region> shape;
    std::optional<Image> icon;

    // Keeps the part that the old and new sizes share, anchored at the top-left, and leaves new
    // area at zero. Growing from 2 x 2 to 3 x 2 moves the pixel at (0, 1) from index 2 to index 3.
    // The old size is read from rect, which is not updated here: the caller assigns it afterwards.
    void Resize(int width, int height)
    {
        const int oldWidth = rect.Width();
        const int oldHeight = rect.Height();
        // A negative size gives an empty buffer instead of wrapping to a huge unsigned count.
        std::vector<std::uint32_t> next(std::size_t(std::max(0, width)) * std::max(0, height), 0);
        for (int y = 0; y < std::min(oldHeight, height); ++y)
            for (int x = 0; x < std::min(oldWidth, width); ++x)
                next[std::size_t(y) * width + x] = pixels[std::size_t(y) * oldWidth + x];
        pixels = std::move(next);
    }
};

Rect Intersect(const Rect& a, const Rect& b)
{
    return Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
}

class HeadlessBackend final : public Backend
{
public:
    BackendKind Kind() const override { return BackendKind::Headless; }

    Size ScreenSize() override
    {
        std::lock_guard lock(m_mutex);
        return m_screen;
    }

    void CreateWindow(Hwnd hwnd, const WindowInfo& info) override
    {
        std::lock_guard lock(m_mutex);
        Surface& s = m_surfaces[hwnd];
        // With an empty rect Resize sees an old size of 0 x 0 and copies nothing, so the window
        // starts with zeroed pixels even if the handle already had a surface. The real rect goes
        // in after the resize.
        s.rect = Rect{info.rect.left, info.rect.top, info.rect.left, info.rect.top};
        s.Resize(info.rect.Width(), info.rect.Height());
        s.rect = info.rect;
        s.style = info.style;
        s.title = info.title;
        s.background = info.background;
    }

    void DestroyWindow(Hwnd hwnd) override
    {
        std::lock_guard lock(m_mutex);
        m_surfaces.erase(hwnd);
        // A destroyed window must not be reported as capture or active window later, so both fall
        // back to 0.
        if (m_capture == hwnd)
            m_capture = 0;
        if (m_active == hwnd)
            m_active = 0;
    }

    void SetTitle(Hwnd hwnd, const std::string& title) override
    {
        std::lock_guard lock(m_mutex);
        if (auto* s = Get(hwnd))
            s->title = title;
    }

    void SetRect(Hwnd hwnd, const Rect& rect) override
    {
        std::lock_guard lock(m_mutex);
        if (auto* s = Get(hwnd))
        {
            // The order matters: Resize needs the old width, still in rect, as the row length of
            // the existing pixels.
            s->Resize(rect.Width(), rect.Height());
            s->rect = rect;
        }
    }

    void SetStyle(Hwnd hwnd, std::uint32_t style) override
    {
        std::lock_guard lock(m_mutex);
        if (auto* s = Get(hwnd))
            s->style = style;
    }

    void Show(Hwnd hwnd, ShowState state, bool) override
    {
        std::lock_guard lock(m_mutex);
        if (auto* s = Get(hwnd))
            s->state = state;
    }

    void SetShape(Hwnd hwnd, const Region* region) override
    {
        std::lock_guard lock(m_mutex);
        // A copy is stored, so the caller's region need not outlive the call. Null removes the
        // shape.
        if (auto* s = Get(hwnd))
            s->shape = region ? std::optional<Region>(*region) : std::nullopt;
    }

    void SetIcon(Hwnd hwnd, const Image* icon) override
    {
        std::lock_guard lock(m_mutex);
        if (auto* s = Get(hwnd))
            s->icon = icon ? std::optional<Image>(*icon) : std::nullopt;
    }

    void Activate(Hwnd hwnd) override
    {
        std::lock_guard lock(m_mutex);
        m_active = hwnd;
    }

    void SetCapture(Hwnd hwnd) override
    {
        std::lock_guard lock(m_mutex);
        m_capture = hwnd;
    }

    // Copies the pixels that lie within the clip, the surface and the target rectangle at once.
    // The source has 4 bytes per pixel, its first pixel belongs at (x, y), and rowSpan is the
    // distance in bytes between its rows.
    void Blit(Hwnd hwnd, const Rect& clip, int x, int y, int width, int height, const std::uint8_t* pixels,
              int rowSpan) override
    {
        std::lock_guard lock(m_mutex);
        Surface* s = Get(hwnd);
        if (!s)
            return;
        // Counted before clipping, so a blit that ends up copying nothing still counts.
        ++s->blits;
        const int surfaceWidth = s->rect.Width();
        const Rect area = Intersect(Intersect(clip, Rect{0, 0, surfaceWidth, s->rect.Height()}),
                                    Rect{x, y, x + width, y + height});
        for (int row = area.top; row < area.bottom; ++row)
        {
            // Skips the source rows and columns that were clipped off. With x = -2 and area.left =
            // 0 the copy starts 2 pixels, or 8 bytes, into the row. Neither difference is
            // negative, because area never starts before x or y.
            const std::uint8_t* src =
                pixels + std::size_t(row - y) * rowSpan + std::size_t(area.left - x) * 4;
            // A negative width would turn into an enormous size_t count for memcpy.
            if (area.right > area.left)
                std::memcpy(&s->pixels[std::size_t(row) * surfaceWidth + area.left], src,
                            std::size_t(area.right - area.left) * 4);
        }
    }

    void Fill(Hwnd hwnd, const Rect& clip, const Rect& rect, Color color) override
    {
        std::lock_guard lock(m_mutex);
        Surface* s = Get(hwnd);
        if (!s)
            return;
        const int surfaceWidth = s->rect.Width();
        const Rect area = Intersect(Intersect(clip, Rect{0, 0, surfaceWidth, s->rect.Height()}), rect);
        for (int row = area.top; row < area.bottom; ++row)
            for (int col = area.left; col < area.right; ++col)
                s->pixels[std::size_t(row) * surfaceWidth + col] = color & 0xFFFFFF;
        // A recorded text goes away when its starting point is filled. One that starts outside the
        // area stays, even if the fill covers the rest of it.
        std::erase_if(s->texts, [&](const Headless::DrawnText& t) { return area.Contains(t.at); });
    }

    // Records the string instead of drawing glyphs into pixels. The clip is tested against the
    // starting point alone, so a text is kept whole or not at all.
    void Text(Hwnd hwnd, const Rect& clip, int x, int y, const std::string& utf8, Color color) override
    {
        std::lock_guard lock(m_mutex);
        Surface* s = Get(hwnd);
        if (!s || !clip.Contains(Point{x, y}))
            return;
        // Repainting at the same point replaces the earlier text, so repeated paints do not pile
        // up entries.
        std::erase_if(s->texts, [&](const Headless::DrawnText& t) { return t.at == Point{x, y}; });
        s->texts.push_back(Headless::DrawnText{Point{x, y}, utf8, color});
    }

    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
    // point. A three-byte string of one ASCII letter and one two-byte letter measures 12 x 13. A
    // line break counts as a character and adds no height. No lock is taken, as no member is read.
    Size TextExtent(const std::string& utf8) override
    {
        int chars = 0;
        for (unsigned char c : utf8)
            if ((c & 0xC0) != 0x80)
                ++chars;
        return Size{chars * Headless::CharWidth, Headless::LineHeight};
    }

    void SetCursor(HCursor handle, int, const Image*) override
    {
        std::lock_guard lock(m_mutex);
        m_cursor = handle;
    }

    void ForgetCursor(HCursor handle) override
    {
        std::lock_guard lock(m_mutex);
        if (m_cursor == handle)
            m_cursor = 0;
    }

    // Takes queued answers in the order they were queued and logs each box with the answer it got.
    // The result always holds a value, so nothing waits for a user.
    std::optional<int> MessageBoxAnswer(const std::string& text, const std::string& caption,
                                        unsigned type) override
    {
        std::lock_guard lock(m_mutex);
        int answer = IDOK;
        if (!m_answers.empty())
        {
            answer = m_answers.front();
            m_answers.pop_front();
        }
        m_boxes.push_back(Headless::ShownMessageBox{text, caption, type, answer});
        return answer;
    }

    // Guards the members below. It is not recursive, so code that already holds it must not call a
    // method that locks it.
    std::mutex m_mutex;
    Size m_screen{Headless::DefaultScreenWidth, Headless::DefaultScreenHeight};
    std::map<Hwnd, Surface> m_surfaces;
    std::deque<int> m_answers;
    std::vector<Headless::ShownMessageBox> m_boxes;
    Hwnd m_capture = 0;
    Hwnd m_active = 0;
    HCursor m_cursor = 0;

    // The caller must hold m_mutex for as long as it uses the pointer. An unknown handle gives
    // null.
    Surface* Get(Hwnd hwnd)
    {
        auto it = m_surfaces.find(hwnd);
        return it == m_surfaces.end() ? nullptr : &it->second;
    }
};

// Null when the backend in use is of another kind. The state's mutex is released on return, so
// With does not hold it together with the backend's own.
HeadlessBackend* Current()
{
    auto& s = Detail::GetState();
    std::lock_guard lock(s.mutex);
    return dynamic_cast<HeadlessBackend*>(&Detail::BackendLocked(s));
}

// Runs f with the backend's mutex held, so f works on the members directly and must not call the
// locking methods. The result is returned by value and stays usable after the lock is gone.
template <typename T, typename F> T With(F f, T empty = T{})
{
    HeadlessBackend* b = Current();
    if (!b)
        return empty;
    std::lock_guard lock(b->m_mutex);
    return f(*b);
}

// Gives empty in two cases: another backend is in use, or the handle has no surface.
template <typename T, typename F> T WithSurface(Hwnd hwnd, F f, T empty = T{})
{
    return With<T>(
        [&](HeadlessBackend& b)
        {
            Surface* s = b.Get(hwnd);
            return s ? f(*s) : empty;
        },
        empty);
}

} // namespace

std::unique_ptr<Backend> MakeHeadlessBackend()
{
    return std::make_unique<HeadlessBackend>();
}

namespace Headless
{

void SetScreenSize(int width, int height)
{
    // With has to return a value, so lambdas that only set something return an unused 0.
    With<int>(
        [&](HeadlessBackend& b)
        {
            b.m_screen = Size{width, height};
            return 0;
        });
}

void QueueMessageBoxAnswer(int answer)
{
    With<int>(
        [&](HeadlessBackend& b)
        {
            b.m_answers.push_back(answer);
            return 0;
        });
}

std::vector<ShownMessageBox> MessageBoxes()
{
    return With<std::vector<ShownMessageBox>>([](HeadlessBackend& b) { return b.m_boxes; });
}

std::vector<std::uint32_t> ReadPixels(Hwnd topLevel)
{
    return WithSurface<std::vector<std::uint32_t>>(topLevel, [](Surface& s) { return s.pixels; });
}

Size SurfaceSize(Hwnd topLevel)
{
    return WithSurface<Size>(topLevel, [](Surface& s) { return Size{s.rect.Width(), s.rect.Height()}; });
}

int BlitCount(Hwnd topLevel)
{
    return WithSurface<int>(topLevel, [](Surface& s) { return s.blits; });
}

std::vector<DrawnText> Texts(Hwnd topLevel)
{
    return WithSurface<std::vector<DrawnText>>(topLevel, [](Surface& s) { return s.texts; });
}

Backend::ShowState NativeShowState(Hwnd topLevel)
{
    // Hidden is passed explicitly because the default, T{}, is whichever state has the value zero.
    return WithSurface<Backend::ShowState>(
        topLevel, [](Surface& s) { return s.state; }, Backend::ShowState::Hidden);
}

std::optional<Region> NativeShape(Hwnd topLevel)
{
    // An empty result can mean either a window without a shape or an unknown handle.
    return WithSurface<std::optional<Region>>(topLevel, [](Surface& s) { return s.shape; });
}

std::string NativeTitle(Hwnd topLevel)
{
    return WithSurface<std::string>(topLevel, [](Surface& s) { return s.title; });
}

std::optional<Image> NativeIcon(Hwnd topLevel)
{
    return WithSurface<std::optional<Image>>(topLevel, [](Surface& s) { return s.icon; });
}

Hwnd NativeCapture()
{
    return With<Hwnd>([](HeadlessBackend& b) { return b.m_capture; });
}

Hwnd NativeActive()
{
    return With<Hwnd>([](HeadlessBackend& b) { return b.m_active; });
}

HCursor NativeCursor()
{
    return With<HCursor>([](HeadlessBackend& b) { return b.m_cursor; });
}

} // namespace Headless
} // namespace Ui
