/*
 * Shows the window system's windows on an X11 display and feeds X events back to it. Calls from
 * the window system become Xlib requests, made under one mutex that also guards the maps between
 * handles and X windows. A thread of the backend waits for events, turns them into Inject calls
 * while it holds the mutex, and runs those calls after releasing it. Opening the display comes
 * first, the event thread starts last in the constructor, and the destructor joins it before it
 * frees anything the thread uses.
 */
#include "platform/ui/XBackend.h"

#include "platform/ui/Input.h"

#include "platform/minidump/SignalStack.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Ui
{
namespace
{

// Xlib's default handler ends the process on a protocol error. Returning instead lets the program
// go on when, for example, a request names a window that is already gone. Xlib ignores the result.
int IgnoreErrors(Display*, XErrorEvent*)
{
    return 0;
}

// Identifies the key, not the character: upper and lower case letters give the same code, so XK_c
// and XK_C both become 'C'. The result 0 means no mapping, and Translate then reports no key
// event.
unsigned KeysymToVk(KeySym ks)
{
    if (ks >= XK_a && ks <= XK_z)
        return static_cast<unsigned>('A' + (ks - XK_a));
    if (ks >= XK_A && ks <= XK_Z)
        return static_cast<unsigned>('A' + (ks - XK_A));
    if (ks >= XK_0 && ks <= XK_9)
        return static_cast<unsigned>('0' + (ks - XK_0));
    if (ks >= XK_F1 && ks <= XK_F12)
        return VK_F1 + static_cast<unsigned>(ks - XK_F1);
    if (ks >= XK_KP_0 && ks <= XK_KP_9)
        return VK_NUMPAD0 + static_cast<unsigned>(ks - XK_KP_0);
    switch (ks)
    {
    case XK_BackSpace:
        return VK_BACK;
    case XK_Tab:
    // X layouts give Shift+Tab a keysym of its own; it is still the same key.
    case XK_ISO_Left_Tab:
        return VK_TAB;
    case XK_Return:
    case XK_KP_Enter:
        return VK_RETURN;
    case XK_Shift_L:
        return VK_LSHIFT;
    case XK_Shift_R:
        return VK_RSHIFT;
    case XK_Control_L:
        return VK_LCONTROL;
    case XK_Control_R:
        return VK_RCONTROL;
    case XK_Alt_L:
    case XK_Meta_L:
        return VK_LMENU;
    case XK_Alt_R:
    case XK_Meta_R:
    // This is AltGr, which sits where the right Alt key is.
    case XK_ISO_Level3_Shift:
        return VK_RMENU;
    case XK_Pause:
        return VK_PAUSE;
    case XK_Caps_Lock:
        return VK_CAPITAL;
    case XK_Escape:
        return VK_ESCAPE;
    case XK_space:
        return VK_SPACE;
    case XK_Prior:
        return VK_PRIOR;
    case XK_Next:
        return VK_NEXT;
    case XK_End:
        return VK_END;
    case XK_Home:
        return VK_HOME;
    case XK_Left:
        return VK_LEFT;
    case XK_Up:
        return VK_UP;
    case XK_Right:
        return VK_RIGHT;
    case XK_Down:
        return VK_DOWN;
    case XK_Insert:
        return VK_INSERT;
    case XK_Delete:
        return VK_DELETE;
    case XK_Super_L:
        return VK_LWIN;
    case XK_Super_R:
        return VK_RWIN;
    case XK_KP_Multiply:
        return VK_MULTIPLY;
    case XK_KP_Add:
        return VK_ADD;
    case XK_KP_Subtract:
        return VK_SUBTRACT;
    case XK_KP_Decimal:
        return VK_DECIMAL;
    case XK_KP_Divide:
        return VK_DIVIDE;
    case XK_Num_Lock:
        return VK_NUMLOCK;
    case XK_Scroll_Lock:
        return VK_SCROLL;
    // The OEM codes are tied to the characters of the US layout, so punctuation is matched by the
    // symbol the key gives without Shift.
    case XK_semicolon:
        return VK_OEM_1;
    case XK_equal:
        return VK_OEM_PLUS;
    case XK_comma:
        return VK_OEM_COMMA;
    case XK_minus:
        return VK_OEM_MINUS;
    case XK_period:
        return VK_OEM_PERIOD;
    case XK_slash:
        return VK_OEM_2;
    case XK_grave:
        return VK_OEM_3;
    case XK_bracketleft:
        return VK_OEM_4;
    case XK_backslash:
        return VK_OEM_5;
    case XK_bracketright:
        return VK_OEM_6;
    case XK_apostrophe:
        return VK_OEM_7;
    default:
        return 0;
    }
}

// Gives the character a key press produces, or 0 when none is known for the keysym. Translate
// passes the keysym with modifiers already applied, so case is settled before this point.
char32_t KeysymToChar(KeySym ks)
{
    // Keysyms in the printable Latin-1 ranges are equal to their code points.
    if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF))
        return static_cast<char32_t>(ks);
    // Other Unicode characters are encoded as 0x01000000 plus the code point: 0x010020AC gives
    // 0x20AC.
    if ((ks & 0xFF000000) == 0x01000000)
        return static_cast<char32_t>(ks & 0xFFFFFF);
    switch (ks)
    {
    case XK_BackSpace:
        return 0x08;
    case XK_Tab:
        return 0x09;
    case XK_Return:
    case XK_KP_Enter:
        // Enter produces a carriage return, not a line feed, as WM_CHAR does on Windows.
        return '\r';
    case XK_Escape:
        return 0x1B;
    default:
        if (ks >= XK_KP_0 && ks <= XK_KP_9)
            return static_cast<char32_t>('0' + (ks - XK_KP_0));
        return 0;
    }
}

// Picks the glyph of the X cursor font for a standard cursor. Unknown ids fall back to the arrow,
// so there is always a shape to create.
unsigned FontCursorShape(int id)
{
    switch (id)
    {
    case IDC_IBEAM:
        return XC_xterm;
    case IDC_WAIT:
        return XC_watch;
    case IDC_CROSS:
        return XC_crosshair;
    case IDC_UPARROW:
        return XC_sb_up_arrow;
    // The X cursor font has no diagonal double arrows, so window corner shapes take their place.
    case IDC_SIZENWSE:
        return XC_bottom_right_corner;
    case IDC_SIZENESW:
        return XC_bottom_left_corner;
    case IDC_SIZEWE:
        return XC_sb_h_double_arrow;
    case IDC_SIZENS:
        return XC_sb_v_double_arrow;
    case IDC_SIZEALL:
        return XC_fleur;
    case IDC_NO:
        return XC_X_cursor;
    case IDC_HAND:
        return XC_hand2;
    case IDC_HELP:
        return XC_question_arrow;
    case IDC_ARROW:
    default:
        return XC_left_ptr;
    }
}

// Converts to one byte per character for the 8-bit X text calls. Characters outside Latin-1 and
// malformed bytes become a single '?', so a three-byte sequence takes one place in the output
// rather than three.
std::string ToLatin1(const std::string& utf8)
{
    std::string out;
    for (std::size_t i = 0; i < utf8.size();)
    {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The fallback applies to stray continuation bytes and to a two-byte lead at the very end
        // of the string; both advance by one byte.
        char32_t cp = '?';
        std::size_t n = 1;
        if (c < 0x80)
            cp = c;
        else if ((c >> 5) == 6 && i + 1 < utf8.size())
        {
            // For example C3 A9 gives (3 << 6) | 0x29 = 0xE9. The length test above keeps the read
            // of the second byte inside the string.
            cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
            n = 2;
        }
        else if ((c >> 4) == 14)
            n = 3;
        else if ((c >> 3) == 30)
            n = 4;
        // Two bytes can encode up to 0x7FF, so a decoded value may still be too large for Latin-1.
        out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        i += n;
    }
    return out;
}

// Counts the zero bits below a colour mask: 0xFF00 gives 8. The test for a zero mask ends the
// loop, which would otherwise never find a set bit.
int MaskShift(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1))
    {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// The mutex is not recursive. The helpers Get and HandleOf and those ending in Locked expect it to
// be held already; locking again in one of them would deadlock, and so would calling a public
// method that locks from inside another.
class XBackend final : public Backend
{
public:
    static std::unique_ptr<Backend> Open()
    {
        // Has to come before the other Xlib calls, because the event thread and the callers share
        // one connection.
        XInitThreads();
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return nullptr;
        // The constructor is private, which rules out std::make_unique.
        return std::unique_ptr<Backend>(new XBackend(display));
    }

    ~XBackend() override
    {
        // The flag is set before the wake-up byte is written, so the event thread sees it when
        // poll returns. Without a pipe the thread still notices within the poll timeout of 100 ms.
        m_stop = true;
        const char byte = 0;
        [[maybe_unused]] auto written = write(m_wake[1], &byte, 1);
        if (m_thread.joinable())
            m_thread.join();
        // The thread has ended by now, so it can no longer use the windows, cursors or connection
        // released below. The connection closes after the X resources because freeing them needs
        // it.
        std::lock_guard lock(m_mutex);
        for (auto& [h, win] : m_windows)
            XDestroyWindow(m_display, win);
        for (auto& [h, c] : m_cursors)
            XFreeCursor(m_display, c);
        if (m_font)
            XFreeFont(m_display, m_font);
        XFreeGC(m_display, m_gc);
        XCloseDisplay(m_display);
        close(m_wake[0]);
        close(m_wake[1]);
    }

    BackendKind Kind() const override { return BackendKind::X11; }

    Size ScreenSize() override
    {
        std::lock_guard lock(m_mutex);
        return Size{DisplayWidth(m_display, m_screen), DisplayHeight(m_display, m_screen)};
    }

    // Creates the X window as a child of the root and leaves it unmapped; Show makes it appear.
    void CreateWindow(Hwnd hwnd, const WindowInfo& info) override
    {
        std::lock_guard lock(m_mutex);
        XSetWindowAttributes a{};
        unsigned long mask = CWEventMask | CWBitGravity;
        a.event_mask = ExposureMask | StructureNotifyMask | PointerMotionMask | ButtonPressMask |
                       ButtonReleaseMask | KeyPressMask | KeyReleaseMask | FocusChangeMask |
                       PropertyChangeMask;
        // Keeps the old contents at the top left when the window is resized. By default the server
        // would discard them and the whole window would need painting again.
        a.bit_gravity = NorthWestGravity;
        if (info.background.hollow)
        {
            // With no background the server leaves exposed areas as they are instead of filling
            // them before the window paints.
            a.background_pixmap = None;
            mask |= CWBackPixmap;
        }
        else
        {
            a.background_pixel = PixelOf(info.background.color);
            mask |= CWBackPixel;
        }
        // X rejects a window with a width or height of 0, so an empty rectangle becomes 1 pixel
        // wide or high. SetRect applies the same minimum.
        const Window win = XCreateWindow(m_display, m_root, info.rect.left, info.rect.top,
                                         static_cast<unsigned>(std::max(1, info.rect.Width())),
                                         static_cast<unsigned>(std::max(1, info.rect.Height())), 0,
                                         CopyFromParent, InputOutput, CopyFromParent, mask, &a);
        // Both maps are filled before the lock is released, so the event thread cannot meet an
        // event of this window without finding its handle.
        m_windows[hwnd] = win;
        m_handles[win] = hwnd;
        // Announcing this protocol makes the desktop send a message when the user closes the
        // window. Otherwise it may cut the whole X connection.
        XSetWMProtocols(m_display, win, &m_wmDeleteWindow, 1);
        XSizeHints* hints = XAllocSizeHints();
        // Window managers tend to choose a place themselves unless these flags say that the
        // position is intended.
        hints->flags = PPosition | USPosition;
        hints->x = info.rect.left;
        hints->y = info.rect.top;
        XSetWMNormalHints(m_display, win, hints);
        XFree(hints);
        XWMHints* wm = XAllocWMHints();
        wm->flags = InputHint;
        wm->input = True;
        XSetWMHints(m_display, win, wm);
        XFree(wm);
        SetTitleLocked(win, info.title);
        SetDecorationsLocked(win, info.style);
        // SetCursor reaches just the windows that exist at the time, so a later window has to pick
        // up the current cursor here.
        if (m_current != None)
            XDefineCursor(m_display, win, m_current);
        // Xlib buffers requests. Without a flush the window could wait until some later call
        // happens to send them.
        XFlush(m_display);
    }

    void DestroyWindow(Hwnd hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(hwnd);
        if (it == m_windows.end())
            return;
        XDestroyWindow(m_display, it->second);
        // Events of this window that are still queued no longer find a handle, and Translate drops
        // them.
        m_handles.erase(it->second);
        m_windows.erase(it);
        m_mapped.erase(hwnd);
        XFlush(m_display);
    }

    void SetTitle(Hwnd hwnd, const std::string& title) override
    {
        std::lock_guard lock(m_mutex);
        if (Window win = Get(hwnd))
        {
            SetTitleLocked(win, title);
            XFlush(m_display);
        }
    }

    void SetRect(Hwnd hwnd, const Rect& r) override
    {
        std::lock_guard lock(m_mutex);
        if (Window win = Get(hwnd))
        {
            XMoveResizeWindow(m_display, win, r.left, r.top, static_cast<unsigned>(std::max(1, r.Width())),
                              static_cast<unsigned>(std::max(1, r.Height())));
            XFlush(m_display);
        }
    }

    void SetStyle(Hwnd hwnd, std::uint32_t style) override
    {
        std::lock_guard lock(m_mutex);
        if (Window win = Get(hwnd))
        {
            SetDecorationsLocked(win, style);
            XFlush(m_display);
        }
    }

    void Show(Hwnd hwnd, ShowState state, bool activate) override
    {
        std::lock_guard lock(m_mutex);
        Window win = Get(hwnd);
        if (!win)
            return;
        switch (state)
        {
        case ShowState::Hidden:
            // The erase tells whether the window was mapped, so hiding a hidden window sends
            // nothing.
            if (m_mapped.erase(hwnd))
                XWithdrawWindow(m_display, win, m_screen);
            break;
        case ShowState::Minimized:
            // Iconifying is a request to the window manager, which manages mapped windows, so a
            // hidden window is mapped first.
            if (!m_mapped.count(hwnd))
                XMapWindow(m_display, win);
            // A minimised window stays in m_mapped; a later Hidden still has to withdraw it.
            m_mapped[hwnd] = true;
            XIconifyWindow(m_display, win, m_screen);
            break;
        case ShowState::Normal:
        // Maximized is mapped just like Normal. The larger rectangle is not set here; it takes a
        // SetRect call.
        case ShowState::Maximized:
            if (activate)
                XMapRaised(m_display, win);
            else
                XMapWindow(m_display, win);
            m_mapped[hwnd] = true;
            break;
        }
        XFlush(m_display);
    }

    // Cuts the window to the region, or restores the full rectangle when region is null. Without
    // the shape extension the call does nothing and the window stays rectangular.
    void SetShape(Hwnd hwnd, const Region* region) override
    {
        std::lock_guard lock(m_mutex);
        Window win = Get(hwnd);
        if (!win || !m_shape)
            return;
        if (!region)
        {
            XShapeCombineMask(m_display, win, ShapeBounding, 0, 0, None, ShapeSet);
            XFlush(m_display);
            return;
        }
        // Rows with the same span become one rectangle.
        std::vector<XRectangle> rects;
        for (const Region::Span& span : region->RowSpans())
        {
            // Empty rows add no rectangle. If all rows are empty the list stays empty, and the
            // window then has no visible area.
            if (span.right <= span.left)
                continue;
            if (!rects.empty())
            {
                XRectangle& last = rects.back();
                // The row must have the same left and right edge and lie directly below the last
                // rectangle. Spans 0 to 100 in rows 5 and 6 become one rectangle at y 5 with
                // height 2; a gap of one row starts a new one.
                if (last.x == span.left && last.x + last.width == span.right &&
                    last.y + last.height == span.y)
                {
                    ++last.height;
                    continue;
                }
            }
            rects.push_back(XRectangle{static_cast<short>(span.left), static_cast<short>(span.y),
                                       static_cast<unsigned short>(span.right - span.left), 1});
        }
        // YXBanded promises the server rectangles sorted by y and then x, which holds as long as
        // RowSpans runs from top to bottom. A wrong order may be refused as an error, and
        // IgnoreErrors would hide that.
        XShapeCombineRectangles(m_display, win, ShapeBounding, 0, 0, rects.data(),
                                static_cast<int>(rects.size()), ShapeSet, YXBanded);
        XFlush(m_display);
    }

    void SetIcon(Hwnd hwnd, const Image* icon) override
    {
        std::lock_guard lock(m_mutex);
        Window win = Get(hwnd);
        if (!win)
            return;
        if (!icon)
        {
            XDeleteProperty(m_display, win, m_netWmIcon);
            return;
        }
        // The property holds the width, the height and then the pixels row by row. Xlib reads
        // 32-bit property data as an array of long, even where long has 64 bits, so a vector of
        // 32-bit integers would not do.
        std::vector<unsigned long> data;
        data.push_back(static_cast<unsigned long>(icon->width));
        data.push_back(static_cast<unsigned long>(icon->height));
        for (std::uint32_t px : icon->pixels)
            data.push_back(px);
        XChangeProperty(m_display, win, m_netWmIcon, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        XFlush(m_display);
    }

    void Activate(Hwnd hwnd) override
    {
        std::lock_guard lock(m_mutex);
        Window win = Get(hwnd);
        // X refuses to focus a window that is not viewable, so hidden windows are left out.
        if (!win || !m_mapped.count(hwnd))
            return;
        XRaiseWindow(m_display, win);
        XSetInputFocus(m_display, win, RevertToParent, CurrentTime);
        XFlush(m_display);
    }

    // Grabs the pointer for the window; a handle with no X window ends the grab. Events over other
    // windows of this program may still be reported to those windows, which does no harm because
    // Translate passes on screen coordinates and the window system chooses the receiver.
    void SetCapture(Hwnd hwnd) override
    {
        std::lock_guard lock(m_mutex);
        if (Window win = Get(hwnd))
            XGrabPointer(m_display, win, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                         GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
        else
            XUngrabPointer(m_display, CurrentTime);
        XFlush(m_display);
    }

    // Copies the part of the picture at (x, y) that lies inside clip. The pixels are 4 bytes each
    // in the order blue, green, red, with the fourth byte ignored, and rowSpan is the distance
    // between rows in bytes.
    void Blit(Hwnd hwnd, const Rect& clip, int x, int y, int width, int height, const std::uint8_t* pixels,
              int rowSpan) override
    {
        std::lock_guard lock(m_mutex);
        Window win = Get(hwnd);
        if (!win)
            return;
        const Rect area{std::max(clip.left, x), std::max(clip.top, y), std::min(clip.right, x + width),
                        std::min(clip.bottom, y + height)};
        if (area.IsEmpty())
            return;
        if (m_directPixels)
        {
            // The server takes this pixel layout as it is, so the image merely wraps the caller's
            // memory and nothing is converted.
            XImage* image =
                XCreateImage(m_display, m_visual, static_cast<unsigned>(m_depth), ZPixmap, 0,
                             reinterpret_cast<char*>(const_cast<std::uint8_t*>(pixels)),
                             static_cast<unsigned>(width), static_cast<unsigned>(height), 32, rowSpan);
            if (!image)
                return;
            // The source offset skips what the clip cuts off: with x = 10 and clip.left = 25,
            // copying starts at picture column 15.
            XPutImage(m_display, win, m_gc, image, area.left - x, area.top - y, area.left, area.top,
                      static_cast<unsigned>(area.Width()), static_cast<unsigned>(area.Height()));
            // XDestroyImage frees the data it finds, so the pointer has to be taken out first.
            image->data = nullptr; // the caller's pixels
            XDestroyImage(image);
            return;
        }
        // The visual has another layout, so each pixel is converted. The image covers just the
        // visible area, and a row length of 0 lets Xlib work out the padding.
        XImage* image =
            XCreateImage(m_display, m_visual, static_cast<unsigned>(m_depth), ZPixmap, 0, nullptr,
                         static_cast<unsigned>(area.Width()), static_cast<unsigned>(area.Height()), 32, 0);
        if (!image)
            return;
        // Has to come from malloc, because XDestroyImage releases it with free.
        image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * area.Height()));
        for (int row = 0; row < area.Height(); ++row)
            for (int col = 0; col < area.Width(); ++col)
            {
                const std::uint8_t* p =
                    pixels + std::size_t(area.top - y + row) * rowSpan + std::size_t(area.left - x + col) * 4;
                XPutPixel(image, col, row, PixelOf((Color(p[2]) << 16) | (Color(p[1]) << 8) | p[0]));
            }
        XPutImage(m_display, win, m_gc, image, 0, 0, area.left, area.top, static_cast<unsigned>(area.Width()),
                  static_cast<unsigned>(area.Height()));
        XDestroyImage(image);
    }

    void Fill(Hwnd hwnd, const Rect& clip, const Rect& rect, Color color) override
    {
        std::lock_guard lock(m_mutex);
        Window win = Get(hwnd);
        if (!win)
            return;
        const Rect area{std::max(clip.left, rect.left), std::max(clip.top, rect.top),
                        std::min(clip.right, rect.right), std::min(clip.bottom, rect.bottom)};
        if (area.IsEmpty())
            return;
        // The graphics context is shared with Text, which leaves its own colour in it, so the
        // colour is set before each use.
        XSetForeground(m_display, m_gc, PixelOf(color));
        XFillRectangle(m_display, win, m_gc, area.left, area.top, static_cast<unsigned>(area.Width()),
                       static_cast<unsigned>(area.Height()));
    }

    void Text(Hwnd hwnd, const Rect& clip, int x, int y, const std::string& utf8, Color color) override
    {
        std::lock_guard lock(m_mutex);
        Window win = Get(hwnd);
        if (!win || !m_font || clip.IsEmpty())
            return;
        XRectangle r{static_cast<short>(clip.left), static_cast<short>(clip.top),
                     static_cast<unsigned short>(clip.Width()), static_cast<unsigned short>(clip.Height())};
        // XDrawString knows no clip rectangle of its own, so the clip goes into the shared
        // context.
        XSetClipRectangles(m_display, m_gc, 0, 0, &r, 1, Unsorted);
        XSetForeground(m_display, m_gc, PixelOf(color));
        const std::string text = ToLatin1(utf8);
        // The caller gives the top of the line but X draws from the baseline: with an ascent of
        // 11, y = 20 becomes 31.
        XDrawString(m_display, win, m_gc, x, y + m_font->ascent, text.data(), static_cast<int>(text.size()));
        // Left in place, this clip would also cut off later Fill and Blit calls.
        XSetClipMask(m_display, m_gc, None);
    }

    Size TextExtent(const std::string& utf8) override
    {
        std::lock_guard lock(m_mutex);
        // Without a font the size is an estimate of 6 pixels per byte, so "abc" measures 18 x 13
        // and layouts do not collapse to nothing.
        if (!m_font)
            return Size{static_cast<int>(utf8.size()) * 6, 13};
        // Measures the same converted text that Text draws; measuring the UTF-8 bytes would make
        // accented characters too wide.
        const std::string text = ToLatin1(utf8);
        return Size{XTextWidth(m_font, text.data(), static_cast<int>(text.size())),
                    m_font->ascent + m_font->descent};
    }

    // Blit, Fill and Text just queue their requests. This sends them together once a paint is
    // complete.
    void Flush() override
    {
        std::lock_guard lock(m_mutex);
        XFlush(m_display);
    }

    // Sets one cursor for all windows; handle 0 makes them inherit the cursor of the root. The X
    // cursor is built at the first use of a handle and cached, so a changed image under the same
    // handle is not seen until ForgetCursor is called.
    void SetCursor(HCursor handle, int standardId, const Image* image) override
    {
        std::lock_guard lock(m_mutex);
        Cursor cursor = None;
        if (handle)
        {
            auto it = m_cursors.find(handle);
            if (it == m_cursors.end())
                it = m_cursors.emplace(handle, MakeCursorLocked(standardId, image)).first;
            cursor = it->second;
        }
        m_current = cursor;
        for (auto& [h, win] : m_windows)
        {
            if (cursor != None)
                XDefineCursor(m_display, win, cursor);
            else
                XUndefineCursor(m_display, win);
        }
        XFlush(m_display);
    }

    void ForgetCursor(HCursor handle) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_cursors.find(handle);
        if (it == m_cursors.end())
            return;
        // The cursor in use is taken off the windows first. If m_current kept the freed id,
        // CreateWindow would give it to the next window.
        if (m_current == it->second)
        {
            for (auto& [h, win] : m_windows)
                XUndefineCursor(m_display, win);
            m_current = None;
        }
        XFreeCursor(m_display, it->second);
        m_cursors.erase(it);
    }

    std::optional<Point> QueryCursorPos() override
    {
        std::lock_guard lock(m_mutex);
        Window root = 0;
        Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int winX = 0;
        int winY = 0;
        unsigned mask = 0;
        // The query fails when the pointer is on another X screen, where it has no position
        // relative to this root.
        if (!XQueryPointer(m_display, m_root, &root, &child, &rootX, &rootY, &winX, &winY, &mask))
            return std::nullopt;
        return Point{rootX, rootY};
    }

    std::optional<int> MessageBoxAnswer(const std::string&, const std::string&, unsigned) override
    {
        return std::nullopt;
    }

private:
    // The constructor's initialisers use m_display and then m_screen to fill the members after
    // them, so these declarations have to keep their order.
    Display* m_display;
    int m_screen;
    Window m_root;
    Visual* m_visual;
    int m_depth;
    GC m_gc;
    XFontStruct* m_font = nullptr;
    bool m_shape = false;
    // True when Blit may hand over the caller's pixels without conversion.
    bool m_directPixels = false;
    Atom m_wmDeleteWindow;
    Atom m_wmProtocols;
    Atom m_wmState;
    Atom m_netWmName;
    Atom m_netWmIcon;
    Atom m_utf8String;
    Atom m_motifHints;
    // Guards the display connection and the maps and cursor state below, which callers and the
    // event thread share.
    std::mutex m_mutex;
    // This map and m_handles are inverses of each other, so an entry has to be added to or removed
    // from both.
    std::map<Hwnd, Window> m_windows;
    std::map<Window, Hwnd> m_handles;
    // The key's presence is what counts; the value is not read.
    std::map<Hwnd, bool> m_mapped;
    // Owns the X cursors, which are freed in ForgetCursor or in the destructor.
    std::map<HCursor, Cursor> m_cursors;
    Cursor m_current = None;
    // A pipe whose one use is to end the event thread's poll early. The value -1 means it could
    // not be made.
    int m_wake[2] = {-1, -1};
    // Atomic because the event thread reads it without the mutex.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    explicit XBackend(Display* display)
        : m_display(display), m_screen(DefaultScreen(display)), m_root(RootWindow(display, m_screen)),
          m_visual(DefaultVisual(display, m_screen)), m_depth(DefaultDepth(display, m_screen))
    {
        // The handler applies to the whole process, not just to this connection.
        XSetErrorHandler(IgnoreErrors);
        m_gc = XCreateGC(m_display, m_root, 0, nullptr);
        // An iso8859-1 font matches the bytes of ToLatin1. If neither this font nor the fallback
        // loads, m_font stays null and Text draws nothing.
        m_font = XLoadQueryFont(m_display, "-misc-fixed-medium-r-semicondensed--13-*-*-*-*-*-iso8859-1");
        if (!m_font)
            m_font = XLoadQueryFont(m_display, "fixed");
        if (m_font)
            XSetFont(m_display, m_gc, m_font->fid);
        int eventBase = 0;
        int errorBase = 0;
        m_shape = XShapeQueryExtension(m_display, &eventBase, &errorBase);
        // Red, green and blue at these masks in little-endian order lie in memory as blue, green,
        // red and a spare byte, exactly as Blit receives them.
        m_directPixels = m_visual->red_mask == 0xFF0000 && m_visual->green_mask == 0xFF00 &&
                         m_visual->blue_mask == 0xFF && m_depth >= 24 &&
                         ImageByteOrder(m_display) == LSBFirst;
        if (m_directPixels)
        {
            int count = 0;
            // A depth of 24 does not settle the size in memory, as a server may pack such pixels
            // into 3 bytes. The direct path needs 32 bits per pixel.
            XPixmapFormatValues* formats = XListPixmapFormats(m_display, &count);
            bool found = false;
            for (int i = 0; i < count; ++i)
                if (formats[i].depth == m_depth && formats[i].bits_per_pixel == 32)
                    found = true;
            if (formats)
                XFree(formats);
            m_directPixels = found;
        }
        m_wmDeleteWindow = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
        m_wmProtocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
        m_wmState = XInternAtom(m_display, "WM_STATE", False);
        m_netWmName = XInternAtom(m_display, "_NET_WM_NAME", False);
        m_netWmIcon = XInternAtom(m_display, "_NET_WM_ICON", False);
        m_utf8String = XInternAtom(m_display, "UTF8_STRING", False);
        m_motifHints = XInternAtom(m_display, "_MOTIF_WM_HINTS", False);
        if (pipe(m_wake) != 0)
            m_wake[0] = m_wake[1] = -1;
        // Started last, because the loop uses the atoms, the pipe and the other members at once.
        m_thread = std::thread(
            [this]
            {
                Minidump::ScopedSignalStack signalStack; // an overflow here is reported too
                EventLoop();
            });
    }

    // Returns 0 for an unknown handle. No X window has the id 0, so callers can use the result as
    // a test.
    Window Get(Hwnd hwnd)
    {
        auto it = m_windows.find(hwnd);
        return it == m_windows.end() ? 0 : it->second;
    }

    Hwnd HandleOf(Window win)
    {
        auto it = m_handles.find(win);
        return it == m_handles.end() ? 0 : it->second;
    }

    // Converts a 0xRRGGBB colour to the visual's pixel value, scaling each channel to the width of
    // its mask and rounding. With the mask 0xF800 a red of 128 gives (128 * 31 + 127) / 255 = 16,
    // shifted left by 11 to 0x8000.
    unsigned long PixelOf(Color c) const
    {
        auto channel = [](unsigned v, unsigned long mask)
        {
            const int shift = MaskShift(mask);
            const unsigned long max = mask >> shift;
            return ((v * max + 127) / 255) << shift;
        };
        return channel((c >> 16) & 0xFF, m_visual->red_mask) |
               channel((c >> 8) & 0xFF, m_visual->green_mask) | channel(c & 0xFF, m_visual->blue_mask);
    }

    void SetTitleLocked(Window win, const std::string& title)
    {
        const std::string latin1 = ToLatin1(title);
        XStoreName(m_display, win, latin1.c_str());
        // XStoreName above serves window managers that read the old Latin-1 title. Those that know
        // this property show the full UTF-8 text instead.
        XChangeProperty(m_display, win, m_netWmName, m_utf8String, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    }

    // Windows without caption or border ask the desktop for no decorations.
    void SetDecorationsLocked(Window win, std::uint32_t style)
    {
        const bool decorated = (style & (WS_CAPTION | WS_BORDER | WS_DLGFRAME | WS_THICKFRAME)) != 0;
        // The elements are long for the same reason as in SetIcon: Xlib expects that type for
        // 32-bit property data.
        long hints[5] = {2, 0, decorated ? 1 : 0, 0, 0}; // flags: decorations
        XChangeProperty(m_display, win, m_motifHints, m_motifHints, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(hints), 5);
    }

    Cursor MakeCursorLocked(int standardId, const Image* image)
    {
        // Without a usable image the cursor comes from the X cursor font.
        if (!image || image->width <= 0 || image->height <= 0)
            return XCreateFontCursor(m_display, FontCursorShape(standardId));
        // A two-colour cursor: dark pixels black, light pixels white, transparent where alpha is low.
        const int w = image->width;
        const int h = image->height;
        // Bitmaps use one bit per pixel, and each row is rounded up to whole bytes: a width of 20
        // needs 3.
        const int rowBytes = (w + 7) / 8;
        std::vector<char> source(std::size_t(rowBytes) * h, 0);
        std::vector<char> mask(std::size_t(rowBytes) * h, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                const std::uint32_t px = image->pixels[std::size_t(y) * w + x];
                // The weights 3, 6 and 1 add up to 10, so the result stays within 0 to 255. Pure
                // red gives 76 and becomes black, pure green gives 153 and becomes white.
                const unsigned luminance =
                    (((px >> 16) & 0xFF) * 3 + ((px >> 8) & 0xFF) * 6 + (px & 0xFF)) / 10;
                // The lowest bit is the leftmost pixel, as XCreateBitmapFromData expects: x = 10
                // is bit 2 of byte 1.
                if ((px >> 24) >= 128)
                    mask[std::size_t(y) * rowBytes + x / 8] |= static_cast<char>(1 << (x % 8));
                if (luminance < 128)
                    source[std::size_t(y) * rowBytes + x / 8] |= static_cast<char>(1 << (x % 8));
            }
        Pixmap src = XCreateBitmapFromData(m_display, m_root, source.data(), static_cast<unsigned>(w),
                                           static_cast<unsigned>(h));
        Pixmap msk = XCreateBitmapFromData(m_display, m_root, mask.data(), static_cast<unsigned>(w),
                                           static_cast<unsigned>(h));
        XColor black{};
        XColor white{};
        white.red = white.green = white.blue = 0xFFFF;
        // Set source bits take the first colour, black, and clear ones take white. The hotspot is
        // clamped because X refuses one outside the bitmap.
        Cursor c = XCreatePixmapCursor(m_display, src, msk, &black, &white,
                                       static_cast<unsigned>(std::clamp(image->hotspotX, 0, w - 1)),
                                       static_cast<unsigned>(std::clamp(image->hotspotY, 0, h - 1)));
        // The cursor no longer needs the bitmaps once it has been created.
        XFreePixmap(m_display, src);
        XFreePixmap(m_display, msk);
        return c;
    }

    // Runs on the backend's thread until m_stop is set. The mutex is not held while waiting in
    // poll, so other threads can draw in the meantime.
    void EventLoop()
    {
        while (!m_stop)
        {
            bool pending = false;
            {
                std::lock_guard lock(m_mutex);
                // Xlib may already have read events into its own queue, where poll cannot see
                // them, so the queue is checked before waiting.
                pending = XPending(m_display) > 0;
            }
            if (!pending)
            {
                pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
                // The timeout matters beyond stopping: a call such as XQueryPointer on another
                // thread can move events from the socket into Xlib's queue while this thread
                // sleeps, and poll would then not wake for them.
                poll(fds, m_wake[0] >= 0 ? 2 : 1, 100);
                if (m_stop)
                    break;
            }
            // Collects the calls in the order of their events, so that a press, for example, is
            // still delivered before its release.
            std::vector<std::function<void()>> actions;
            {
                std::lock_guard lock(m_mutex);
                while (XPending(m_display) > 0)
                {
                    XEvent ev;
                    XNextEvent(m_display, &ev);
                    Translate(ev, actions);
                }
            }
            // The window system is told outside the lock: it calls back into this backend.
            for (auto& action : actions)
                action();
        }
    }

    // Runs with the mutex held and calls nothing in the window system directly. The actions
    // capture plain values, because the event is gone by the time they run.
    void Translate(XEvent& ev, std::vector<std::function<void()>>& actions)
    {
        const Hwnd hwnd = HandleOf(ev.xany.window);
        if (!hwnd)
            return;
        switch (ev.type)
        {
        case Expose:
            // The count is the number of Expose events still to follow. The reported action names
            // no rectangle, so one call after the last of them is enough.
            if (ev.xexpose.count == 0)
                actions.push_back([hwnd] { InjectExpose(hwnd); });
            break;
        case ConfigureNotify:
        {
            int x = 0;
            int y = 0;
            Window child = 0;
            // The event's own position may be relative to a frame the window manager has put
            // around the window, so the client origin is translated to the root to get screen
            // coordinates.
            XTranslateCoordinates(m_display, ev.xconfigure.window, m_root, 0, 0, &x, &y, &child);
            const Rect r{x, y, x + ev.xconfigure.width, y + ev.xconfigure.height};
            actions.push_back([hwnd, r] { InjectWindowRect(hwnd, r); });
            break;
        }
        case MotionNotify:
        {
            const Point p{ev.xmotion.x_root, ev.xmotion.y_root};
            actions.push_back([p] { InjectMouseMove(p); });
            break;
        }
        case ButtonPress:
        case ButtonRelease:
        {
            const Point p{ev.xbutton.x_root, ev.xbutton.y_root};
            const bool down = ev.type == ButtonPress;
            switch (ev.xbutton.button)
            {
            case Button1:
                actions.push_back([p, down] { InjectMouseButton(MouseButton::Left, down, p); });
                break;
            case Button2:
                actions.push_back([p, down] { InjectMouseButton(MouseButton::Middle, down, p); });
                break;
            case Button3:
                actions.push_back([p, down] { InjectMouseButton(MouseButton::Right, down, p); });
                break;
            // X reports the wheel as buttons 4 and 5, with a press and a release for each notch.
            // Counting just the press keeps one notch from scrolling twice.
            case Button4:
            case Button5:
                if (down)
                {
                    const int delta = ev.xbutton.button == Button4 ? WHEEL_DELTA : -WHEEL_DELTA;
                    actions.push_back(
                        [p, delta]
                        {
                            // The wheel call carries no position, so the move goes first to bring
                            // the pointer up to date.
                            InjectMouseMove(p);
                            InjectMouseWheel(delta);
                        });
                }
                break;
            default:
                break;
            }
            break;
        }
        case KeyPress:
        case KeyRelease:
        {
            // The key is identified by its unshifted keysym, the character by the keysym with
            // modifiers applied. Shift+A looks up XK_a here and gives the key 'A', while produced
            // is XK_A and gives the character 'A'; without Shift the key is the same and the
            // character is 'a'.
            const KeySym base = XLookupKeysym(&ev.xkey, 0);
            char buffer[16];
            KeySym produced = NoSymbol;
            XLookupString(&ev.xkey, buffer, sizeof buffer, &produced, nullptr);
            const unsigned vk = KeysymToVk(base);
            if (!vk)
                break;
            const bool down = ev.type == KeyPress;
            // A release carries no character, so text is entered once per press.
            const char32_t character = down ? KeysymToChar(produced) : 0;
            // X keycodes start at 8. With the usual Linux keycodes the A key is 38, which gives
            // scan code 30.
            const unsigned scan = ev.xkey.keycode >= 8 ? ev.xkey.keycode - 8 : 0;
            // The range from VK_PRIOR to VK_DOWN is contiguous and holds Page Up, Page Down, End,
            // Home and the four arrows.
            const bool extended = vk == VK_RCONTROL || vk == VK_RMENU || (vk >= VK_PRIOR && vk <= VK_DOWN) ||
                                  vk == VK_INSERT || vk == VK_DELETE;
            actions.push_back([=] { InjectKey(vk, down, character, scan, extended); });
            break;
        }
        case FocusIn:
        case FocusOut:
            // Focus events caused by a keyboard grab, by a move to a child window or just by the
            // pointer's position are no real change of activation. Passing them on would make the
            // window flicker between active and inactive.
            if (ev.xfocus.mode == NotifyGrab || ev.xfocus.mode == NotifyUngrab ||
                ev.xfocus.detail == NotifyInferior || ev.xfocus.detail == NotifyPointer)
                break;
            actions.push_back([hwnd, in = ev.type == FocusIn] { InjectActivation(hwnd, in); });
            break;
        case ClientMessage:
            // Other protocol messages share this type, so the first data item has to name the
            // close request as well.
            if (ev.xclient.message_type == m_wmProtocols &&
                static_cast<Atom>(ev.xclient.data.l[0]) == m_wmDeleteWindow)
                actions.push_back([hwnd] { InjectCloseRequest(hwnd); });
            break;
        case PropertyNotify:
            // The window manager records minimising and restoring in this property. A deleted
            // property has no value to read and is skipped.
            if (ev.xproperty.atom == m_wmState && ev.xproperty.state == PropertyNewValue)
            {
                Atom type = 0;
                int format = 0;
                unsigned long items = 0;
                unsigned long after = 0;
                unsigned char* data = nullptr;
                // Asking for the type m_wmState makes a property of another type return no items,
                // and the checks that follow keep the read below within the data.
                if (XGetWindowProperty(m_display, ev.xproperty.window, m_wmState, 0, 2, False, m_wmState,
                                       &type, &format, &items, &after, &data) == Success &&
                    data && items >= 1 && format == 32)
                {
                    const long state = reinterpret_cast<long*>(data)[0];
                    // The withdrawn state is passed over, because hiding the window is neither
                    // minimising nor restoring it.
                    if (state == IconicState || state == NormalState)
                        actions.push_back([hwnd, iconic = state == IconicState]
                                          { InjectMinimized(hwnd, iconic); });
                }
                // Xlib may have allocated the buffer even when the checks above failed, so it is
                // freed on both paths.
                if (data)
                    XFree(data);
            }
            break;
        default:
            break;
        }
    }
};

} // namespace

// Returns null when no display can be opened, so the caller has to test the result.
std::unique_ptr<Backend> MakeXBackend()
{
    return XBackend::Open();
}

} // namespace Ui
