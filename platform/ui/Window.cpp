/*
 * Keeps the records of window classes and windows and runs their lifetime, visibility, geometry,
 * activation, focus, capture and key queries on the one State from GetState. Calls with outside
 * effects lock s.mutex, change the records, copy what they need later, unlock, and then tell the
 * backend and Send messages. The unlock comes first because window procedures call back into these
 * functions, which take the same mutex. After a Send the state may therefore have changed and the
 * window may be gone. The backend hears about top-level windows only; children exist just in the
 * records.
 */
#include "platform/ui/Window.h"

#include "platform/ui/Messages.h"
#include "platform/ui/State.h"

#include <algorithm>

namespace Ui
{
using namespace Detail;

namespace
{

// The caller holds s.mutex. The shared pointer keeps the record alive even after it leaves
// s.windows, which DestroyWindow relies on. The last error is written only on failure.
std::shared_ptr<WindowRecord> FindOrFail(State& s, Hwnd hwnd)
{
    auto w = Find(s, hwnd);
    if (!w)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// The order of the tests decides: a window minimized while maximized keeps both flags and is
// reported as Minimized, and a hidden one as Hidden whatever its other flags.
Backend::ShowState NativeState(const WindowRecord& w)
{
    if (!w.visible)
        return Backend::ShowState::Hidden;
    if (w.minimized)
        return Backend::ShowState::Minimized;
    return w.maximized ? Backend::ShowState::Maximized : Backend::ShowState::Normal;
}

// Does nothing for top-level windows, whose parent is 0; an owner is not repainted.
void InvalidateParent(State& s, const WindowRecord& w)
{
    if (w.parent)
        if (auto p = Find(s, w.parent))
            InvalidateTree(s, *p, true);
}

} // namespace

namespace Detail
{

// Moves the activation to the top-level window of hwnd, or to no window for 0. Activating the
// window that is already active sends nothing. The focus is only taken away here; giving it to a
// window is left to SetFocus or to the WM_ACTIVATE handler.
void Activate(Hwnd hwnd, unsigned how)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    if (hwnd)
    {
        hwnd = TopLevelOf(s, hwnd);
        if (!hwnd)
            return;
    }
    const Hwnd old = s.active;
    if (old == hwnd)
        return;
    s.active = hwnd;
    bool oldMinimized = false;
    if (auto ow = Find(s, old))
        oldMinimized = ow->minimized;
    // The focus leaves with the window that loses the activation.
    Hwnd lostFocus = 0;
    // The focus stays if it is already inside the window being activated. It is cleared before any
    // message goes out, so a handler that asks for it sees the new state.
    if (s.focus && (!hwnd || !IsAncestor(s, hwnd, s.focus)))
    {
        lostFocus = s.focus;
        s.focus = 0;
    }
    bool minimized = false;
    if (auto w = Find(s, hwnd))
    {
        minimized = w->minimized;
        // The front of zOrder is the most recently activated or created window; erasing first
        // keeps one entry per window.
        std::erase(s.zOrder, hwnd);
        s.zOrder.insert(s.zOrder.begin(), hwnd);
    }
    Backend* backend = hwnd ? &BackendLocked(s) : nullptr;
    lock.unlock();

    // The loser hears of the change first, then the focus window, then the backend, and the new
    // window last. The high word carries the minimized state noted under the lock.
    if (old)
        Send(old, WM_ACTIVATE, MakeWParam(WA_INACTIVE, oldMinimized), static_cast<LParam>(hwnd));
    if (lostFocus)
        Send(lostFocus, WM_KILLFOCUS, 0, 0);
    if (hwnd)
    {
        backend->Activate(hwnd);
        Send(hwnd, WM_ACTIVATE, MakeWParam(how, minimized), static_cast<LParam>(old));
    }
}

// Records a rectangle that the system side has already applied, so the backend is not told again.
// The caller holds s.mutex, and passes the result to NotifySystemRect once it is released.
// Children and unknown handles are left alone.
SystemRectChange TakeSystemRect(State& s, Hwnd hwnd, const Rect& rect)
{
    SystemRectChange change;
    auto w = Find(s, hwnd);
    if (!w || (w->style & WS_CHILD))
        return change;
    const Rect old = w->rect;
    w->rect = rect;
    // Position and size are compared separately: {0,0,100,50} to {10,0,110,50} is moved but not
    // sized, while {0,0,120,50} is sized but not moved.
    change.moved = old.left != rect.left || old.top != rect.top;
    change.sized = old.Width() != rect.Width() || old.Height() != rect.Height();
    if (change.sized)
        InvalidateTree(s, *w, true);
    return change;
}

// Must run without s.mutex held, since Send reaches the window procedure. Move goes before size,
// as in SetWindowPos.
void NotifySystemRect(Hwnd hwnd, const Rect& rect, SystemRectChange change)
{
    if (change.moved)
        Send(hwnd, WM_MOVE, 0, MakeLParam(rect.left, rect.top));
    if (change.sized)
        Send(hwnd, WM_SIZE, SIZE_RESTORED, MakeLParam(rect.Width(), rect.Height()));
}

} // namespace Detail

// Classes are stored under ClassKey(name), the form every lookup here uses, while the record keeps
// the name as given for GetClassName. A second registration under the same key fails and leaves
// the first untouched.
bool RegisterClass(const WindowClass& wc)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (wc.name.empty() || !wc.proc)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string key = ClassKey(wc.name);
    if (s.classes.count(key))
    {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return false;
    }
    ClassRecord rec;
    rec.name = wc.name;
    rec.proc = wc.proc;
    rec.style = wc.style;
    rec.icon = wc.icon;
    rec.smallIcon = wc.smallIcon;
    rec.cursor = wc.cursor;
    rec.background = wc.background;
    s.classes.emplace(key, rec);
    return true;
}

bool UnregisterClass(std::string_view name)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto it = s.classes.find(ClassKey(name));
    if (it == s.classes.end())
    {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return false;
    }
    // CreateWindowEx raises this count and DestroyWindow lowers it only after WM_NCDESTROY, so a
    // class outlives the last message of its windows.
    if (it->second.windows > 0)
    {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return false;
    }
    s.classes.erase(it);
    return true;
}

bool IsClassRegistered(std::string_view name)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.classes.count(ClassKey(name)) != 0;
}

// Builds the record, creates the native window for a top-level one, sends WM_CREATE and only then
// shows it. parentOrOwner becomes the parent with WS_CHILD and the owner without it. Returns 0 if
// WM_CREATE answers -1 or if the window no longer exists at the end.
Hwnd CreateWindowEx(std::uint32_t exStyle, std::string_view className, std::string_view title,
                    std::uint32_t style, int x, int y, int width, int height, Hwnd parentOrOwner,
                    std::intptr_t id, void* param)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto cls = s.classes.find(ClassKey(className));
    if (cls == s.classes.end())
    {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return 0;
    }
    const bool child = (style & WS_CHILD) != 0;
    std::shared_ptr<WindowRecord> parent;
    if (parentOrOwner)
    {
        parent = Find(s, parentOrOwner);
        if (!parent)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    if (child && !parent)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto w = std::make_shared<WindowRecord>();
    w->handle = s.nextHandle++;
    w->classKey = cls->first;
    w->proc = cls->second.proc;
    w->background = cls->second.background;
    w->cursor = cls->second.cursor;
    w->icon = cls->second.icon ? cls->second.icon : cls->second.smallIcon;
    // Visibility lives in w->visible, not in the style; GetWindowStyle puts the bit back.
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    w->id = id;
    w->text = std::string(title);
    // Negative sizes become empty: x 10 with width -5 gives left and right both 10.
    w->rect = Rect{x, y, x + std::max(0, width), y + std::max(0, height)};
    w->restore = w->rect;
    // The window belongs to the creating thread: its messages go through this queue, and
    // DestroyWindow refuses other threads.
    w->queue = CurrentQueue(s);
    if (child)
    {
        w->parent = parentOrOwner;
        // Children stay in creation order, which decides which one GetDlgItem finds when ids
        // repeat.
        parent->children.push_back(w->handle);
    }
    else
    {
        w->owner = parentOrOwner;
        s.zOrder.insert(s.zOrder.begin(), w->handle);
    }
    s.windows.emplace(w->handle, w);
    ++cls->second.windows;
    const Hwnd hwnd = w->handle;
    Backend* backend = &BackendLocked(s);
    // The image is copied under the lock because the entry in s.icons may change once it is
    // released. A handle without an entry means no icon is set.
    std::optional<Image> icon;
    if (!child && w->icon)
        if (auto it = s.icons.find(w->icon); it != s.icons.end())
            icon = it->second;
    Backend::WindowInfo info{w->rect, w->style, w->text, w->background, w->cursor};
    const std::string classNameCopy = cls->second.name;
    lock.unlock();

    if (!child)
    {
        // The native window exists before WM_CREATE, so a handler can already move, show or
        // retitle it.
        backend->CreateWindow(hwnd, info);
        if (icon)
            backend->SetIcon(hwnd, &*icon);
    }
    // cp lives in this stack frame, so the pointer in lParam is good only while WM_CREATE is
    // handled. Its style still contains WS_VISIBLE as the caller passed it.
    CreateParams cp{param, parentOrOwner, id, style, exStyle, info.rect, title, classNameCopy};
    if (Send(hwnd, WM_CREATE, 0, reinterpret_cast<LParam>(&cp)) == -1)
    {
        DestroyWindow(hwnd);
        // Set after DestroyWindow so that calls made during the teardown cannot overwrite the
        // reason.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The WM_CREATE handler may have destroyed the window. Children are shown without activation.
    if ((style & WS_VISIBLE) && IsWindow(hwnd))
        ShowWindow(hwnd, child ? SW_SHOWNA : SW_SHOW);
    return IsWindow(hwnd) ? hwnd : 0;
}

// Works in three phases: detach the window from focus, capture and activation under the lock, send
// the farewell messages unlocked, then lock again and remove the record. The handle stays findable
// until the last phase, so handlers can still query the window.
bool DestroyWindow(Hwnd hwnd)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    if (!IsOwnThread(s, *w))
    {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return false;
    }
    // A handler may call DestroyWindow again on the same handle; the nested call reports success
    // and the outer one finishes the work.
    if (w->destroying)
        return true;
    w->destroying = true;
    const bool top = !(w->style & WS_CHILD);
    const bool wasActive = s.active == hwnd;
    Hwnd lostFocus = 0;
    if (s.focus && IsAncestor(s, hwnd, s.focus))
    {
        lostFocus = s.focus;
        s.focus = 0;
    }
    const bool hadCapture = s.capture && IsAncestor(s, hwnd, s.capture);
    if (hadCapture)
        s.capture = 0;
    if (wasActive)
        s.active = 0;
    // Must come before visible is cleared, since a child that was already hidden uncovers nothing.
    if (w->visible && !top)
        InvalidateParent(s, *w);
    w->visible = false;
    // Copied because each child removes itself from w->children as it is destroyed.
    const std::vector<Hwnd> children = w->children;
    std::vector<Hwnd> owned;
    // Windows owned here but created by another thread are skipped, as DestroyWindow would refuse
    // them.
    for (auto& [h, other] : s.windows)
        if (other->owner == hwnd && IsOwnThread(s, *other))
            owned.push_back(h);
    Backend* backend = &BackendLocked(s);
    lock.unlock();

    if (top)
        backend->Show(hwnd, Backend::ShowState::Hidden, false);
    if (hadCapture)
        backend->SetCapture(0);
    for (Hwnd o : owned)
        DestroyWindow(o);
    if (wasActive)
        Send(hwnd, WM_ACTIVATE, MakeWParam(WA_INACTIVE, 0), 0);
    if (lostFocus)
        Send(lostFocus, WM_KILLFOCUS, 0, 0);
    // The children still exist during WM_DESTROY, so a parent can read its controls there; by
    // WM_NCDESTROY they have been destroyed.
    Send(hwnd, WM_DESTROY, 0, 0);
    for (Hwnd c : children)
        DestroyWindow(c);
    Send(hwnd, WM_NCDESTROY, 0, 0);

    lock.lock();
    if (w->parent)
        if (auto p = Find(s, w->parent))
            std::erase(p->children, hwnd);
    std::erase(s.zOrder, hwnd);
    if (auto cls = s.classes.find(w->classKey); cls != s.classes.end())
        --cls->second.windows;
    auto& q = *w->queue;
    // Messages still queued for this handle are dropped, so none is dispatched to a window that is
    // gone.
    std::erase_if(q.posted, [&](const Message& m) { return m.hwnd == hwnd; });
    std::erase_if(q.input, [&](const InputEntry& e) { return e.msg.hwnd == hwnd; });
    for (auto it = q.sent.begin(); it != q.sent.end();)
    {
        if ((*it)->msg.hwnd == hwnd)
        {
            // Sent messages are completed with result 0 rather than just erased, because a sending
            // thread may be waiting for the answer.
            CompleteSent(**it, 0);
            it = q.sent.erase(it);
        }
        else
            ++it;
    }
    s.windows.erase(hwnd);
    lock.unlock();
    if (top)
        backend->DestroyWindow(hwnd);
    return true;
}

// Stays true during WM_DESTROY and WM_NCDESTROY, as the record is erased only after them.
bool IsWindow(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return Find(s, hwnd) != nullptr;
}

ThreadId GetWindowThreadId(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w ? w->queue->id : 0;
}

// Gives the parent of a child or the owner of a top-level window. An unknown handle yields 0
// without setting an error.
Hwnd GetParent(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w ? (w->parent ? w->parent : w->owner) : 0;
}

// Searches direct children only, not grandchildren; with duplicate ids the first created wins.
Hwnd GetDlgItem(Hwnd parent, int id)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = FindOrFail(s, parent);
    if (!w)
        return 0;
    for (Hwnd c : w->children)
        if (auto cw = Find(s, c); cw && cw->id == id)
            return c;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return 0;
}

// A result of 0 can be a real id as well as a failure.
int GetDlgCtrlID(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    return w ? static_cast<int>(w->id) : 0;
}

std::string GetClassName(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return {};
    auto cls = s.classes.find(w->classKey);
    return cls != s.classes.end() ? cls->second.name : w->classKey;
}

// Windows have no frame in this system: GetClientRect and GetWindowRect report the same size, so
// the rectangle needs no change.
bool AdjustWindowRect(Rect&, std::uint32_t, bool)
{
    return true;
}

std::uint32_t GetWindowStyle(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return 0;
    std::uint32_t style = w->style;
    if (w->visible)
        style |= WS_VISIBLE;
    return style;
}

bool SetWindowStyle(Hwnd hwnd, std::uint32_t style)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    // Visibility and the child relation stay as they are; ShowWindow changes the former.
    w->style = (style & ~(WS_VISIBLE | WS_CHILD)) | (w->style & WS_CHILD);
    const bool top = !(w->style & WS_CHILD);
    Backend* backend = &BackendLocked(s);
    lock.unlock();
    if (top)
        backend->SetStyle(hwnd, style);
    return true;
}

std::intptr_t GetWindowUserData(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w ? w->userData : 0;
}

void SetWindowUserData(Hwnd hwnd, std::intptr_t value)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (auto w = Find(s, hwnd))
        w->userData = value;
}

// Turns the command into the visible, minimized and maximized flags under the lock, then updates
// the backend, sends the messages and moves the activation. Returns whether the window was visible
// before, so false also covers failure.
bool ShowWindow(Hwnd hwnd, int command)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    const bool wasVisible = w->visible;
    const bool top = !(w->style & WS_CHILD);
    bool activate = false;
    bool deactivate = false;
    bool sized = false;
    WParam sizeType = SIZE_RESTORED;
    const Rect oldRect = w->rect;
    switch (command)
    {
    case SW_HIDE:
        // The minimized and maximized flags survive hiding, so a later SW_SHOW brings the window
        // back in the same state.
        w->visible = false;
        deactivate = true;
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
        w->visible = true;
        // Read before the flags are cleared. Both are cleared at once, so a window minimized while
        // maximized returns straight to its restore rectangle.
        sized = w->minimized || w->maximized;
        w->minimized = false;
        if (w->maximized)
        {
            w->maximized = false;
            w->rect = w->restore;
        }
        activate = true;
        break;
    case SW_SHOW:
        w->visible = true;
        activate = true;
        break;
    case SW_SHOWNA:
    case SW_SHOWNOACTIVATE:
        w->visible = true;
        break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
        w->visible = true;
        // Minimizing twice sends no second WM_SIZE. The rectangle is not changed, so the message
        // carries the full size.
        sized = !w->minimized;
        w->minimized = true;
        sizeType = SIZE_MINIMIZED;
        deactivate = true;
        break;
    case SW_MAXIMIZE:
    {
        w->visible = true;
        w->minimized = false;
        // The restore rectangle is saved only on the first maximize; a repeat would overwrite it
        // with the screen rectangle.
        if (!w->maximized)
        {
            w->restore = w->rect;
            w->maximized = true;
            const Size screen = BackendLocked(s).ScreenSize();
            w->rect = Rect{0, 0, screen.width, screen.height};
        }
        sized = true;
        sizeType = SIZE_MAXIMIZED;
        activate = true;
        break;
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Mirrors the flags into the style bits, so GetWindowStyle agrees with IsIconic and IsZoomed.
    w->style = (w->style & ~(WS_MINIMIZE | WS_MAXIMIZE)) | (w->minimized ? WS_MINIMIZE : 0) |
               (w->maximized ? WS_MAXIMIZE : 0);
    if (w->visible && (!wasVisible || sized))
        InvalidateTree(s, *w, true);
    if (!top && wasVisible != w->visible)
        InvalidateParent(s, *w);
    const bool visible = w->visible;
    const Rect rect = w->rect;
    const Backend::ShowState state = NativeState(*w);
    Backend* backend = &BackendLocked(s);
    // Noted now, because the messages sent below may move the activation.
    const bool wasActive = s.active == hwnd;
    lock.unlock();

    if (top)
    {
        if (rect != oldRect)
            backend->SetRect(hwnd, rect);
        backend->Show(hwnd, state, activate);
    }
    if (visible != wasVisible)
        Send(hwnd, WM_SHOWWINDOW, visible ? 1 : 0, 0);
    if (sized)
        Send(hwnd, WM_SIZE, sizeType, MakeLParam(rect.Width(), rect.Height()));
    if (top)
    {
        // Hiding or minimizing the active window leaves no window active; no successor is chosen.
        if (activate)
            Activate(hwnd, WA_ACTIVE);
        else if (deactivate && wasActive)
            Activate(0, WA_INACTIVE);
    }
    return wasVisible;
}

bool IsWindowVisible(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
        return false;
    // A window counts as visible only if its whole parent chain is. Owners and the minimized state
    // play no part.
    for (auto p = w; p; p = Find(s, p->parent))
    {
        if (!p->visible)
            return false;
        if (!p->parent)
            break;
    }
    return true;
}

bool IsIconic(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w && w->minimized;
}

bool IsZoomed(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w && w->maximized;
}

// Returns whether the window was disabled before; false also stands for an unknown handle.
bool EnableWindow(Hwnd hwnd, bool enable)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    const bool wasDisabled = (w->style & WS_DISABLED) != 0;
    // Nothing to do if the state already fits: enabling a window that is not disabled compares
    // false with false and sends no WM_ENABLE.
    if (wasDisabled == !enable)
        return wasDisabled;
    w->style = enable ? (w->style & ~WS_DISABLED) : (w->style | WS_DISABLED);
    Hwnd lostFocus = 0;
    // Disabling takes focus and capture away, matching SetFocus, which refuses disabled windows.
    if (!enable && s.focus && IsAncestor(s, hwnd, s.focus))
    {
        lostFocus = s.focus;
        s.focus = 0;
    }
    const bool lostCapture = !enable && s.capture && IsAncestor(s, hwnd, s.capture);
    if (lostCapture)
        s.capture = 0;
    InvalidateTree(s, *w, true);
    Backend* backend = &BackendLocked(s);
    lock.unlock();
    if (lostCapture)
        backend->SetCapture(0);
    if (lostFocus)
        Send(lostFocus, WM_KILLFOCUS, 0, 0);
    Send(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
    return wasDisabled;
}

bool IsWindowEnabled(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w && !(w->style & WS_DISABLED);
}

bool SetWindowText(Hwnd hwnd, std::string_view utf8)
{
    if (!IsWindow(hwnd))
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // The copy supplies the terminating NUL that WM_SETTEXT needs and a string_view may lack. An
    // embedded NUL ends the text early.
    const std::string text(utf8);
    return Send(hwnd, WM_SETTEXT, 0, reinterpret_cast<LParam>(text.c_str())) != 0;
}

// The window procedure fills the local string through the pointer, so a class can supply its own
// text. Empty can mean no text or a bad handle.
std::string GetWindowText(Hwnd hwnd)
{
    std::string text;
    if (IsWindow(hwnd))
        Send(hwnd, WM_GETTEXT, 0, reinterpret_cast<LParam>(&text));
    else
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return text;
}

bool SetDlgItemText(Hwnd parent, int id, std::string_view utf8)
{
    const Hwnd item = GetDlgItem(parent, id);
    return item && SetWindowText(item, utf8);
}

std::string GetDlgItemText(Hwnd parent, int id)
{
    const Hwnd item = GetDlgItem(parent, id);
    return item ? GetWindowText(item) : std::string();
}

bool GetWindowRect(Hwnd hwnd, Rect& screenRect)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    // Only the size is taken from w->rect, since a child's rectangle is relative to its parent.
    // With origin (110,120), a stored {10,20,110,70} becomes {110,120,210,170}.
    const Point o = ClientOrigin(s, *w);
    screenRect = Rect{o.x, o.y, o.x + w->rect.Width(), o.y + w->rect.Height()};
    return true;
}

bool GetClientRect(Hwnd hwnd, Rect& rect)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    rect = Rect{0, 0, w->rect.Width(), w->rect.Height()};
    return true;
}

bool ClientToScreen(Hwnd hwnd, Point& p)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    const Point o = ClientOrigin(s, *w);
    p.x += o.x;
    p.y += o.y;
    return true;
}

bool ScreenToClient(Hwnd hwnd, Point& p)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    const Point o = ClientOrigin(s, *w);
    p.x -= o.x;
    p.y -= o.y;
    return true;
}

// Moves, sizes and optionally shows or hides; the second handle is ignored. Messages go out only
// for what really changed.
bool SetWindowPos(Hwnd hwnd, Hwnd, int x, int y, int width, int height, unsigned flags)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    const Rect old = w->rect;
    Rect r = old;
    if (!(flags & SWP_NOMOVE))
    {
        r.left = x;
        r.top = y;
    }
    // With SWP_NOSIZE, {10,10,110,60} moved to (30,40) becomes {30,40,130,90}: right and bottom
    // follow, and sized stays false.
    const int newWidth = (flags & SWP_NOSIZE) ? old.Width() : std::max(0, width);
    const int newHeight = (flags & SWP_NOSIZE) ? old.Height() : std::max(0, height);
    r.right = r.left + newWidth;
    r.bottom = r.top + newHeight;
    const bool moved = r.left != old.left || r.top != old.top;
    const bool sized = newWidth != old.Width() || newHeight != old.Height();
    w->rect = r;
    // While maximized, the saved rectangle is kept for the later restore.
    if (!w->maximized)
        w->restore = r;
    const bool top = !(w->style & WS_CHILD);
    // SWP_NOREDRAW holds back only the invalidation; the backend and the messages are unaffected.
    // A moved child also repaints its parent, where its old place is uncovered.
    if (!(flags & SWP_NOREDRAW))
    {
        if (sized)
            InvalidateTree(s, *w, true);
        if (!top && (moved || sized))
            InvalidateParent(s, *w);
    }
    Backend* backend = &BackendLocked(s);
    lock.unlock();

    if (top && (moved || sized))
        backend->SetRect(hwnd, r);
    if (moved)
        Send(hwnd, WM_MOVE, 0, MakeLParam(r.left, r.top));
    if (sized)
        Send(hwnd, WM_SIZE, SIZE_RESTORED, MakeLParam(newWidth, newHeight));
    if (flags & SWP_SHOWWINDOW)
        ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    else if (flags & SWP_HIDEWINDOW)
        ShowWindow(hwnd, SW_HIDE);
    return true;
}

bool MoveWindow(Hwnd hwnd, int x, int y, int width, int height, bool repaint)
{
    return SetWindowPos(hwnd, 0, x, y, width, height, SWP_NOZORDER | (repaint ? 0 : SWP_NOREDRAW));
}

Size GetScreenSize()
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return BackendLocked(s).ScreenSize();
}

bool SetWindowRgn(Hwnd hwnd, std::optional<Region> region, bool redraw)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = FindOrFail(s, hwnd);
    if (!w)
        return false;
    w->region = std::move(region);
    if (redraw)
        InvalidateTree(s, *w, true);
    const bool top = !(w->style & WS_CHILD);
    // Copied so that the pointer given to the backend does not reach into the record after the
    // unlock. No region passes null.
    const std::optional<Region> copy = w->region;
    Backend* backend = &BackendLocked(s);
    lock.unlock();
    if (top)
        backend->SetShape(hwnd, copy ? &*copy : nullptr);
    return true;
}

std::optional<Region> GetWindowRgn(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w ? w->region : std::nullopt;
}

Hwnd SetActiveWindow(Hwnd hwnd)
{
    const Hwnd old = GetActiveWindow();
    if (hwnd && !IsWindow(hwnd))
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    Activate(hwnd, WA_ACTIVE);
    return old;
}

Hwnd GetActiveWindow()
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.active;
}

// Activates the top-level window first if needed, then moves the focus. Returns the focus from
// before the call, or 0 for an unknown or disabled window.
Hwnd SetFocus(Hwnd hwnd)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    const Hwnd old = s.focus;
    if (hwnd)
    {
        auto w = FindOrFail(s, hwnd);
        if (!w || (w->style & WS_DISABLED))
            return 0;
        const Hwnd top = TopLevelOf(s, hwnd);
        if (s.active != top)
        {
            // Activate locks the same mutex itself.
            lock.unlock();
            Activate(top, WA_ACTIVE);
            lock.lock();
        }
    }
    // Read again because Activate may have cleared the focus and sent WM_KILLFOCUS already; using
    // old would send it twice.
    const Hwnd previous = s.focus;
    if (previous == hwnd)
        return old;
    s.focus = hwnd;
    lock.unlock();
    if (previous)
        Send(previous, WM_KILLFOCUS, static_cast<WParam>(hwnd), 0);
    if (hwnd)
        Send(hwnd, WM_SETFOCUS, static_cast<WParam>(previous), 0);
    return old;
}

Hwnd GetFocus()
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.focus;
}

// The record keeps the exact window, while the backend captures for its top-level window. Handle 0
// is refused; ReleaseCapture ends a capture.
Hwnd SetCapture(Hwnd hwnd)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    if (!FindOrFail(s, hwnd))
        return 0;
    const Hwnd old = s.capture;
    s.capture = hwnd;
    const Hwnd top = TopLevelOf(s, hwnd);
    Backend* backend = &BackendLocked(s);
    lock.unlock();
    backend->SetCapture(top);
    if (old && old != hwnd)
        Send(old, WM_CAPTURECHANGED, 0, static_cast<LParam>(hwnd));
    return old;
}

bool ReleaseCapture()
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    const Hwnd old = s.capture;
    // Cleared before WM_CAPTURECHANGED, so a handler that calls ReleaseCapture again finds nothing
    // to release.
    s.capture = 0;
    Backend* backend = &BackendLocked(s);
    lock.unlock();
    if (old)
    {
        backend->SetCapture(0);
        Send(old, WM_CAPTURECHANGED, 0, 0);
    }
    return true;
}

Hwnd GetCapture()
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.capture;
}

bool GetCursorPos(Point& screen)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    Backend* backend = &BackendLocked(s);
    // The backend is asked without the lock. If it gives no position, the last recorded one is
    // returned.
    lock.unlock();
    const auto native = backend->QueryCursorPos();
    lock.lock();
    if (native)
        s.cursorPos = *native;
    screen = s.cursorPos;
    return true;
}

Hwnd WindowFromPoint(Point screen)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return HitTest(s, screen);
}

namespace
{
// Moves bit 7 to the sign bit and keeps bit 0: 0x80 gives -32768, 0x81 gives -32767 and 0x01 gives
// 1, so a key that is down tests as negative.
std::int16_t KeyValue(std::uint8_t state)
{
    return static_cast<std::int16_t>(((state & 0x80) ? 0x8000 : 0) | (state & 1));
}
} // namespace

// Reads the key table of the calling thread's queue, whereas GetAsyncKeyState reads the one shared
// by all threads. The mask keeps the index within 256 entries.
std::int16_t GetKeyState(unsigned virtualKey)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return KeyValue(CurrentQueue(s)->keys[virtualKey & 0xFF]);
}

std::int16_t GetAsyncKeyState(unsigned virtualKey)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return KeyValue(s.asyncKeys[virtualKey & 0xFF]);
}

int GetWheelScrollLines()
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.wheelLines;
}

void SetWheelScrollLines(int lines)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.wheelLines = lines;
    // Posted rather than sent, since the lock is held and the windows may belong to other threads.
    for (Hwnd top : s.zOrder)
        if (auto w = Find(s, top))
            PostLocked(s, *w->queue, MakeMessage(top, WM_SETTINGCHANGE, SPI_SETWHEELSCROLLLINES, 0));
}

// A thread counts as hung when it is alive, is not waiting and last pumped more than HungTimeoutMs
// ago; exactly that long is not yet hung.
bool IsHungAppWindow(Hwnd hwnd)
{
    State& s = GetState();
    QuietLock lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
        return false;
    const ThreadQueue& q = *w->queue;
    const std::uint64_t now = Now(s);
    const std::uint64_t lastPump = std::max(q.lastPump, q.quietPumpAt.load(std::memory_order_relaxed));
    // The test now > lastPump guards the unsigned subtraction: now 400 and lastPump 500 would wrap
    // to a huge age.
    return q.alive && !q.waiting && now > lastPump && now - lastPump > HungTimeoutMs;
}

} // namespace Ui
