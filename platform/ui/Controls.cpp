/*
 * Implements the built-in button, static, edit and progress controls as window procedures, and
 * registers them together with the dialog class. A procedure that needs memory between messages
 * fetches its state through ControlState, changes it, and invalidates the window so that a later
 * WM_PAINT draws the result. Text lives in the window record rather than in the control state, and
 * is copied in and out under the State mutex. Drawing and messages to other windows happen without
 * that mutex being held here.
 */
#include "platform/ui/Controls.h"

#include "platform/ui/Dialog.h"
#include "platform/ui/Drawing.h"
#include "platform/ui/Messages.h"
#include "platform/ui/State.h"
#include "platform/ui/Window.h"

#include <algorithm>

namespace Ui
{
using namespace Detail;

// The lead byte carries the length and the high bits, and each following byte carries six more
// bits under the mark 0x80. U+20AC, for example, becomes E2 82 AC. A value of 0x110000 or more
// gives an empty string.
std::string EncodeUtf8(char32_t c)
{
    std::string out;
    if (c < 0x80)
        out += static_cast<char>(c);
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x110000)
    {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

namespace
{

// Finds the control's state, creating it on first use, or returns null when the window no longer
// exists. The stored pointer has lost its type and the cast is unchecked, so a window must be
// asked for the same T every time. The shared pointer keeps the state alive for a procedure whose
// window is destroyed while it handles a message. The mutex covers the lookup only, not later use
// of the fields.
template <typename T> std::shared_ptr<T> ControlState(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
        return nullptr;
    if (!w->control)
        w->control = std::make_shared<T>();
    return std::static_pointer_cast<T>(w->control);
}

// Returns a copy, so callers can measure and draw without the mutex. A window that is gone gives
// an empty string.
std::string OwnText(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w ? w->text : std::string();
}

// Writes the record directly instead of sending WM_SETTEXT, which would make EditProc put the
// scroll position back to the top. The caller has to invalidate the window itself.
void SetOwnText(Hwnd hwnd, std::string text)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (auto w = Find(s, hwnd))
        w->text = std::move(text);
}

struct ButtonState
{
    // Set from button down until release or loss of capture; pressed follows whether the pointer
    // is inside during that time.
    bool tracking = false;
    bool pressed = false;
    bool focused = false;
};

// Sends synchronously, so the parent's handler has run to its end, and may have destroyed the
// button, before this returns. A button without a parent reports nothing.
void Click(Hwnd hwnd)
{
    const Hwnd parent = GetParent(hwnd);
    if (parent)
        SendMessage(parent, WM_COMMAND, MakeWParam(static_cast<unsigned>(GetDlgCtrlID(hwnd)), BN_CLICKED),
                    static_cast<LParam>(hwnd));
}

LResult ButtonProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    auto st = ControlState<ButtonState>(hwnd);
    if (!st)
        return 0;
    switch (message)
    {
    case WM_PAINT:
    {
        PaintStruct ps;
        BeginPaint(hwnd, ps);
        const std::uint32_t style = GetWindowStyle(hwnd);
        const bool enabled = !(style & WS_DISABLED);
        // The low four bits of the style hold the kind of button, so they are compared as a number
        // and not tested as flags.
        const bool isDefault = (style & 0xF) == BS_DEFPUSHBUTTON;
        const Rect rc = ps.paint;
        FillRect(hwnd, rc, st->pressed ? 0xCCE4F7 : 0xE1E1E1);
        FrameRect(hwnd, rc, (enabled && (isDefault || st->focused)) ? ColorHighlight : 0xADADAD);
        const std::string text = OwnText(hwnd);
        const Size ext = GetTextExtent(text);
        DrawText(hwnd, (rc.Width() - ext.width) / 2, (rc.Height() - ext.height) / 2, text,
                 enabled ? ColorText : ColorGrayText);
        EndPaint(hwnd, ps);
        return 0;
    }
    case WM_LBUTTONDOWN:
        SetFocus(hwnd);
        // Capture keeps the moves and the release coming here even when the pointer leaves the
        // button.
        SetCapture(hwnd);
        st->tracking = st->pressed = true;
        InvalidateRect(hwnd, true);
        return 0;
    case WM_MOUSEMOVE:
        if (st->tracking)
        {
            Rect rc;
            GetClientRect(hwnd, rc);
            const bool inside = rc.Contains(Point{GetXParam(lParam), GetYParam(lParam)});
            // Dragging out shows the button raised and dragging back in presses it again; only a
            // change of side causes a repaint.
            if (inside != st->pressed)
            {
                st->pressed = inside;
                InvalidateRect(hwnd, true);
            }
        }
        return 0;
    case WM_LBUTTONUP:
        if (st->tracking)
        {
            const bool clicked = st->pressed;
            // Cleared before the capture is released, so that a WM_CAPTURECHANGED caused by the
            // release finds no tracking to cancel. The outcome was saved first, because pressed is
            // lost here.
            st->tracking = st->pressed = false;
            ReleaseCapture();
            InvalidateRect(hwnd, true);
            // Comes last, since the parent may do anything in response, including destroying this
            // window.
            if (clicked)
                Click(hwnd);
        }
        return 0;
    case WM_CAPTURECHANGED:
        // Another window took the capture in the middle of a press: the press is dropped without a
        // click.
        if (static_cast<Hwnd>(lParam) != hwnd && st->tracking)
        {
            st->tracking = st->pressed = false;
            InvalidateRect(hwnd, true);
        }
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_SPACE || wParam == VK_RETURN)
            Click(hwnd);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        st->focused = message == WM_SETFOCUS;
        InvalidateRect(hwnd, true);
        return 0;
    case WM_ENABLE:
        InvalidateRect(hwnd, true);
        return 0;
    case WM_SETTEXT:
    {
        const LResult r = DefWindowProc(hwnd, message, wParam, lParam);
        InvalidateRect(hwnd, true);
        return r;
    }
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

// Draws from line first downwards, leaving out lines that would start at or below the bottom edge.
// The loop condition amounts to y < area.bottom, so a last line that fits only in part is still
// drawn: with a height of 50 and lines of 20, those at 0, 20 and 40 appear.
void DrawLines(Hwnd hwnd, const std::vector<std::string>& lines, std::size_t first, const Rect& area,
               bool centre, Color color)
{
    const int lineHeight = GetLineHeight();
    int y = area.top;
    for (std::size_t i = first; i < lines.size() && y + lineHeight <= area.bottom + lineHeight - 1; ++i)
    {
        int x = area.left;
        if (centre)
            x = area.left + (area.Width() - GetTextExtent(lines[i]).width) / 2;
        DrawText(hwnd, x, y, lines[i], color);
        y += lineHeight;
    }
}

// Keeps no state of its own, so it never calls ControlState; text and style are read afresh for
// each paint.
LResult StaticProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    switch (message)
    {
    case WM_PAINT:
    {
        PaintStruct ps;
        BeginPaint(hwnd, ps);
        FillRect(hwnd, ps.paint, ColorFace);
        const std::uint32_t style = GetWindowStyle(hwnd);
        DrawLines(hwnd, WrapText(OwnText(hwnd), ps.paint.Width()), 0, ps.paint, (style & 0x3) == SS_CENTER,
                  (style & WS_DISABLED) ? ColorGrayText : ColorText);
        EndPaint(hwnd, ps);
        return 0;
    }
    case WM_SETTEXT:
    case WM_ENABLE:
    {
        const LResult r = DefWindowProc(hwnd, message, wParam, lParam);
        InvalidateRect(hwnd, true);
        return message == WM_SETTEXT ? r : 0;
    }
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

// The text is edited only at its end, so there is no caret position to keep.
struct EditState
{
    bool focused = false;
    int scrollTop = 0; // first line shown
};

constexpr int EditMargin = 3;

LResult EditProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    auto st = ControlState<EditState>(hwnd);
    if (!st)
        return 0;
    const std::uint32_t style = GetWindowStyle(hwnd);
    // Splits the current text into lines for the area inside the margins and counts how many whole
    // lines fit, at least one. Without ES_MULTILINE there is exactly one line, even for empty
    // text. The inner max keeps a line height of zero from dividing by zero.
    auto layout = [&](Rect& area, std::vector<std::string>& lines, int& visible)
    {
        Rect rc;
        GetClientRect(hwnd, rc);
        area = Rect{rc.left + EditMargin, rc.top + EditMargin, rc.right - EditMargin, rc.bottom - EditMargin};
        const std::string text = OwnText(hwnd);
        lines = (style & ES_MULTILINE) ? WrapText(text, area.Width()) : std::vector<std::string>{text};
        visible = std::max(1, area.Height() / std::max(1, GetLineHeight()));
    };
    auto scrollToEnd = [&]
    {
        Rect area;
        std::vector<std::string> lines;
        int visible = 0;
        layout(area, lines, visible);
        // Puts the last line at the bottom: ten lines with six visible give 4. Text that fits
        // entirely gives 0.
        st->scrollTop = std::max(0, static_cast<int>(lines.size()) - visible);
    };
    switch (message)
    {
    case WM_PAINT:
    {
        PaintStruct ps;
        BeginPaint(hwnd, ps);
        Rect area;
        std::vector<std::string> lines;
        int visible = 0;
        layout(area, lines, visible);
        const bool enabled = !(style & WS_DISABLED);
        FillRect(hwnd, ps.paint, enabled ? ColorWindow : ColorFace);
        if (style & WS_BORDER)
            FrameRect(hwnd, ps.paint, st->focused ? ColorHighlight : ColorFrame);
        // The wheel handler moves scrollTop without checking it, and the text may have become
        // shorter, so the value is brought back into range here before it is used as an index.
        st->scrollTop = std::clamp(st->scrollTop, 0, std::max(0, static_cast<int>(lines.size()) - 1));
        DrawLines(hwnd, lines, static_cast<std::size_t>(st->scrollTop), area, false,
                  enabled ? ColorText : ColorGrayText);
        if (st->focused && !(style & ES_READONLY))
        {
            // The caret stands after the last line. With ten lines and scrollTop 4 it is on row 5.
            // The test for row >= 0 also keeps lines.back() from being reached when there are no
            // lines.
            const int row = static_cast<int>(lines.size()) - 1 - st->scrollTop;
            if (row >= 0 && row < visible)
            {
                const int x = area.left + GetTextExtent(lines.back()).width;
                const int y = area.top + row * GetLineHeight();
                FillRect(hwnd, Rect{x, y, x + 1, y + GetLineHeight()}, ColorText);
            }
        }
        EndPaint(hwnd, ps);
        return 0;
    }
    case WM_CHAR:
    {
        if (style & (ES_READONLY | WS_DISABLED))
            return 0;
        std::string text = OwnText(hwnd);
        const auto c = static_cast<char32_t>(wParam);
        if (c == 0x08)
        {
            // Backspace removes a whole character: first the continuation bytes, which have the
            // form 10xxxxxx, then the lead byte. For C3 A9 the loop takes A9 and the next step
            // takes C3.
            while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
                text.pop_back();
            if (!text.empty())
                text.pop_back();
        }
        else if (c == '\r' || c == '\n')
        {
            // A line break needs both styles; otherwise the key is swallowed and the text stays as
            // it is.
            if ((style & ES_MULTILINE) && (style & ES_WANTRETURN))
                text += '\n';
            else
                return 0;
        }
        else if (c >= 0x20 && c != 0x7F)
            text += EncodeUtf8(c);
        else
            return 0;
        SetOwnText(hwnd, std::move(text));
        // Must follow SetOwnText, because the layout reads the text back from the window record.
        if (style & ES_AUTOVSCROLL)
            scrollToEnd();
        InvalidateRect(hwnd, true);
        return 0;
    }
    case WM_LBUTTONDOWN:
        SetFocus(hwnd);
        return 0;
    case WM_MOUSEWHEEL:
        // A positive delta moves towards the start of the text, three lines for each full
        // WHEEL_DELTA.
        st->scrollTop -= GetWheelDelta(wParam) / WHEEL_DELTA * 3;
        InvalidateRect(hwnd, true);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        st->focused = message == WM_SETFOCUS;
        InvalidateRect(hwnd, true);
        return 0;
    case WM_ENABLE:
        InvalidateRect(hwnd, true);
        return 0;
    case WM_SETTEXT:
    {
        const LResult r = DefWindowProc(hwnd, message, wParam, lParam);
        // New text is shown from its top unless ES_AUTOVSCROLL asks for its end.
        st->scrollTop = 0;
        if (style & ES_AUTOVSCROLL)
            scrollToEnd();
        InvalidateRect(hwnd, true);
        return r;
    }
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

struct ProgressState
{
    int low = 0;
    int high = 100;
    int pos = 0;
};

LResult ProgressProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    auto st = ControlState<ProgressState>(hwnd);
    if (!st)
        return 0;
    // Clamps the position to the range, repaints only if it changed, and returns the previous
    // position, which is the answer to PBM_SETPOS and PBM_DELTAPOS. If high is below low, the
    // upper bound becomes low, which keeps the clamp valid and pins the position there.
    auto setPos = [&](long long pos)
    {
        const int old = st->pos;
        st->pos = static_cast<int>(std::clamp<long long>(pos, st->low, std::max(st->low, st->high)));
        if (st->pos != old)
            InvalidateRect(hwnd, false);
        return static_cast<LResult>(old);
    };
    switch (message)
    {
    case WM_PAINT:
    {
        PaintStruct ps;
        BeginPaint(hwnd, ps);
        const Rect rc = ps.paint;
        FillRect(hwnd, rc, 0xE6E6E6);
        FrameRect(hwnd, rc, 0xBCBCBC);
        const long long span = static_cast<long long>(st->high) - st->low;
        if (span > 0 && rc.Width() > 2)
        {
            // The frame takes one pixel on each side. For a range of 0 to 100, position 25 and
            // width 202, this gives 25 * 200 / 100 = 50 pixels. The product is taken in 64 bits so
            // that wide ranges do not overflow.
            const int filled =
                static_cast<int>((static_cast<long long>(st->pos) - st->low) * (rc.Width() - 2) / span);
            FillRect(hwnd, Rect{1, 1, 1 + filled, rc.bottom - 1}, ColorProgress);
        }
        EndPaint(hwnd, ps);
        return 0;
    }
    case PBM_SETRANGE:
    case PBM_SETRANGE32:
    {
        const LResult old = MakeLParam(st->low, st->high);
        if (message == PBM_SETRANGE)
        {
            // Both limits arrive as 16-bit halves of lParam and are sign-extended, so 0xFFF6 means
            // -10.
            st->low = static_cast<std::int16_t>(LoWord(static_cast<std::uintptr_t>(lParam)));
            st->high = static_cast<std::int16_t>(HiWord(static_cast<std::uintptr_t>(lParam)));
        }
        else
        {
            st->low = static_cast<int>(static_cast<std::intptr_t>(wParam));
            st->high = static_cast<int>(lParam);
        }
        // Pulls the position into the new range, so 80 becomes 50 when the range shrinks to 0 to
        // 50. The bar is invalidated separately, as its filled share can change while the position
        // does not.
        setPos(st->pos);
        InvalidateRect(hwnd, false);
        return old;
    }
    case PBM_SETPOS:
        return setPos(static_cast<int>(static_cast<std::intptr_t>(wParam)));
    case PBM_DELTAPOS:
        // Added in 64 bits, so a step past the limits of int is clamped instead of overflowing.
        return setPos(static_cast<long long>(st->pos) + static_cast<int>(static_cast<std::intptr_t>(wParam)));
    case PBM_GETPOS:
        return st->pos;
    case PBM_GETRANGE:
        return wParam ? st->low : st->high;
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

// Takes no lock, so the caller must have the state to itself. A class already stored under the
// same key is replaced.
void Add(State& s, const char* name, WndProc proc, Brush background)
{
    ClassRecord rec;
    rec.name = name;
    rec.proc = proc;
    rec.background = background;
    s.classes[ClassKey(name)] = rec;
}

} // namespace

namespace Detail
{

// Shutdown calls this with the State mutex held. The four control procedures fill their own
// background when painting, hence the null brushes; only the dialog class gets a solid one. Both
// edit classes share EditProc and so behave alike.
void RegisterBuiltinClasses(State& s)
{
    Add(s, WC_BUTTON, ButtonProc, Brush::Null());
    Add(s, WC_STATIC, StaticProc, Brush::Null());
    Add(s, WC_EDIT, EditProc, Brush::Null());
    Add(s, WC_RICHEDIT, EditProc, Brush::Null());
    Add(s, WC_PROGRESS, ProgressProc, Brush::Null());
    Add(s, WC_DIALOG, DialogWindowProc, Brush::Solid(ColorFace));
}

} // namespace Detail
} // namespace Ui
