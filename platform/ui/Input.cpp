/*
 * Turns input and window events from outside into entries in the queue of the window they concern.
 * Each Inject function locks the state, records new key or pointer state if the event brings any,
 * picks a window and queues the event. Mouse events go to the capture or the window under the
 * pointer, keys and wheel to the focus or active window. Close and minimize requests are posted as
 * system commands, and an expose invalidates the window directly.
 */
#include "platform/ui/Input.h"

#include "platform/ui/State.h"

namespace Ui
{
using namespace Detail;

namespace
{

// Builds the button and modifier flags from the down bit, 0x80, of each key, so SetKey must run
// first for a button event to include its own change.
WParam MouseKeys(const KeyState& k)
{
    WParam w = 0;
    if (k[VK_LBUTTON] & 0x80)
        w |= MK_LBUTTON;
    if (k[VK_RBUTTON] & 0x80)
        w |= MK_RBUTTON;
    if (k[VK_MBUTTON] & 0x80)
        w |= MK_MBUTTON;
    if (k[VK_SHIFT] & 0x80)
        w |= MK_SHIFT;
    if (k[VK_CONTROL] & 0x80)
        w |= MK_CONTROL;
    return w;
}

// Bit 0x80 means down and bit 0 flips at each new press. From 0, a press gives 0x81, a repeat
// leaves it, a release gives 0x01 and the next press 0x80. Testing the old down bit keeps
// auto-repeat from flipping the toggle.
void SetKey(KeyState& k, unsigned vk, bool down)
{
    std::uint8_t& v = k[vk & 0xFF];
    if (down && !(v & 0x80))
        v ^= 1;
    v = static_cast<std::uint8_t>(down ? (v | 0x80) : (v & ~0x80));
}

// The caller holds s.mutex. Time, pointer position and key table are stamped here, so an entry
// keeps the keyboard as it was at the event, however late it is read. An entry for an unknown
// window is dropped.
void Queue(State& s, Hwnd hwnd, InputEntry entry)
{
    auto w = Find(s, hwnd);
    if (!w)
        return;
    entry.msg.hwnd = hwnd;
    entry.msg.time = static_cast<std::uint32_t>(Now(s));
    entry.msg.pt = s.cursorPos;
    entry.keys = s.asyncKeys;
    auto& input = w->queue->input;
    // Only the latest of several mouse moves in a row is kept.
    if (entry.msg.message == WM_MOUSEMOVE && !input.empty() && input.back().msg.message == WM_MOUSEMOVE &&
        input.back().msg.hwnd == hwnd && input.back().action == InputAction::Message)
        input.back() = entry;
    else
        input.push_back(entry);
    // Also needed when a move only replaced the last entry, as a thread may be waiting on this
    // queue.
    w->queue->cv.notify_all();
}

void QueueMessage(State& s, Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam,
                  char32_t character = 0)
{
    InputEntry e;
    e.msg.message = message;
    e.msg.wParam = wParam;
    e.msg.lParam = lParam;
    e.msg.character = character;
    Queue(s, hwnd, e);
}

// The window that receives a mouse message at pt, and pt in its client coordinates.
Hwnd MouseTarget(State& s, Point pt, Point& client)
{
    // A capture takes the mouse wherever the pointer is, without the hit test or the check for a
    // disabled window.
    Hwnd target = s.capture;
    if (!target)
    {
        target = HitTest(s, pt);
        auto top = Find(s, TopLevelOf(s, target));
        // A disabled top-level window gets no mouse input, nor do the windows inside it.
        if (!top || (top->style & WS_DISABLED))
            return 0;
    }
    auto w = Find(s, target);
    if (!w)
        return 0;
    // Under capture the result can be negative: x = 95 with an origin of 100 gives -5.
    const Point o = ClientOrigin(s, *w);
    client = Point{pt.x - o.x, pt.y - o.y};
    return target;
}

// Prefers the focus and falls back to the active window. Find guards against handles of windows
// that are gone; 0 means that nobody gets the key.
Hwnd KeyTarget(State& s)
{
    if (s.focus && Find(s, s.focus))
        return s.focus;
    return s.active && Find(s, s.active) ? s.active : 0;
}

} // namespace

void InjectMouseMove(Point screen)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    // Stored even when no window is hit, and before queuing, because Queue copies it into the
    // message.
    s.cursorPos = screen;
    Point client;
    if (Hwnd target = MouseTarget(s, screen, client))
        QueueMessage(s, target, WM_MOUSEMOVE, MouseKeys(s.asyncKeys), MakeLParam(client.x, client.y));
}

void InjectMouseButton(MouseButton button, bool down, Point screen)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.cursorPos = screen;
    unsigned vk = VK_LBUTTON;
    std::uint32_t message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    if (button == MouseButton::Right)
    {
        vk = VK_RBUTTON;
        message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    }
    else if (button == MouseButton::Middle)
    {
        vk = VK_MBUTTON;
        message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    }
    // Done before the target is looked up, so a release over no window is still recorded and the
    // button does not stay down.
    SetKey(s.asyncKeys, vk, down);
    Point client;
    const Hwnd target = MouseTarget(s, screen, client);
    if (!target)
        return;
    // Activation is queued ahead of the button message, so it comes first in the order of the
    // queue. During a capture, or when the window is already active, a click does not activate.
    if (down && !s.capture)
    {
        const Hwnd top = TopLevelOf(s, target);
        if (top != s.active)
        {
            InputEntry activate;
            activate.action = InputAction::Activate;
            activate.msg.wParam = WA_CLICKACTIVE;
            Queue(s, top, activate);
        }
    }
    QueueMessage(s, target, message, MouseKeys(s.asyncKeys), MakeLParam(client.x, client.y));
}

void InjectMouseWheel(int delta)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    // The wheel follows the keyboard target, not the pointer, and its position stays in screen
    // coordinates, unlike moves and buttons.
    if (Hwnd target = KeyTarget(s))
        QueueMessage(s, target, WM_MOUSEWHEEL,
                     MakeWParam(static_cast<unsigned>(MouseKeys(s.asyncKeys)), static_cast<unsigned>(delta)),
                     MakeLParam(s.cursorPos.x, s.cursorPos.y));
}

void InjectKey(unsigned virtualKey, bool down, char32_t character, unsigned scanCode, bool extended)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    unsigned vk = virtualKey & 0xFF;
    // For a left or right modifier the side's own key is recorded first. vk then becomes the
    // general key, which is recorded below and sent in the message.
    switch (vk)
    {
    case VK_LSHIFT:
    case VK_RSHIFT:
        SetKey(s.asyncKeys, vk, down);
        vk = VK_SHIFT;
        break;
    case VK_LCONTROL:
    case VK_RCONTROL:
        SetKey(s.asyncKeys, vk, down);
        vk = VK_CONTROL;
        break;
    case VK_LMENU:
    case VK_RMENU:
        SetKey(s.asyncKeys, vk, down);
        vk = VK_MENU;
        break;
    default:
        break;
    }
    // Read before SetKey changes it; afterwards a first press would look like a repeat.
    const bool wasDown = (s.asyncKeys[vk] & 0x80) != 0;
    SetKey(s.asyncKeys, vk, down);
    const bool alt = (s.asyncKeys[VK_MENU] & 0x80) != 0;
    const bool control = (s.asyncKeys[VK_CONTROL] & 0x80) != 0;
    const Hwnd target = KeyTarget(s);
    if (!target)
        return;
    // Alt makes a system key unless Control is down too, so Control+Alt combinations stay ordinary
    // keys. The last term is for releasing Alt: alt is already false then, yet the release must
    // still be a system one.
    const bool sys = (alt && !control) || vk == VK_F10 || (vk == VK_MENU && !control);
    std::uint32_t message = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
    // Bit 0 is a repeat count of 1, bits 16 to 23 the scan code, 24 extended, 29 Alt, 30
    // previously down and 31 released. Releasing scan code 0x1E without Alt gives 0xC01E0001.
    std::uint32_t l = 1 | ((scanCode & 0xFF) << 16) | (extended ? 1u << 24 : 0u);
    if (alt)
        l |= 1u << 29;
    if (wasDown || !down)
        l |= 1u << 30;
    if (!down)
        l |= 1u << 31;
    // The character goes with the press alone, so a release does not enter it a second time.
    QueueMessage(s, target, message, vk, static_cast<LParam>(static_cast<std::int32_t>(l)),
                 down ? character : 0);
}

void InjectActivation(Hwnd hwnd, bool active)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (!active)
        s.asyncKeys = KeyState{}; // keys released while another program had the keyboard are not seen
    InputEntry e;
    e.action = InputAction::Activate;
    e.msg.wParam = active ? WA_ACTIVE : WA_INACTIVE;
    Queue(s, hwnd, e);
}

void InjectCloseRequest(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    // Sent as a system command, which leaves the decision to close with the window procedure.
    if (auto w = Find(s, hwnd))
        PostLocked(s, *w->queue, MakeMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0));
}

void InjectMinimized(Hwnd hwnd, bool minimized)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    // A report that matches the current state is dropped, so confirming what the program did
    // itself causes no new command. The flag is not changed here.
    if (!w || w->minimized == minimized)
        return;
    PostLocked(s, *w->queue, MakeMessage(hwnd, WM_SYSCOMMAND, minimized ? SC_MINIMIZE : SC_RESTORE, 0));
}

void InjectWindowRect(Hwnd hwnd, const Rect& rect)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
        return;
    // Reports come in the order the desktop made the changes, so the newest one wins. A report still
    // queued is out of date and takes the new rectangle; comparing with the window's own rectangle alone
    // would drop a report that confirms what the program asked for and let the older one undo it.
    for (InputEntry& queued : w->queue->input)
    {
        if (queued.action == InputAction::Resized && queued.msg.hwnd == hwnd)
        {
            queued.rect = rect;
            return;
        }
    }
    // Reached only when no older report is queued, so an equal rectangle really means no change.
    if (w->rect == rect)
        return;
    InputEntry e;
    e.action = InputAction::Resized;
    e.rect = rect;
    Queue(s, hwnd, e);
}

void InjectExpose(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (auto w = Find(s, hwnd))
        InvalidateTree(s, *w, true);
}

} // namespace Ui
