/*
 * Moves messages between threads and windows: posting, sending, taking from the queue,
 * dispatching, and the default handling. The shared state sits behind one mutex, which is released
 * before a window procedure is called, because procedures call back into these functions.
 * PeekMessage, GetMessage and WaitMessage rest on Retrieve, which runs sent messages itself and
 * returns the others in their order. A send to another thread joins that thread's sent list and
 * blocks until Retrieve or Send over there has run it and CompleteSent wakes the sender. Painting
 * has no queue entry; WM_PAINT is made up from flags on the windows.
 */
#include "platform/ui/Messages.h"

#include "platform/ui/Cursors.h"
#include "platform/ui/Drawing.h"
#include "platform/ui/State.h"
#include "platform/ui/Window.h"

#include <chrono>
#include <string>

namespace Ui
{
using namespace Detail;

namespace
{

// Needs the lock. A message without a window fails a window filter. The range counts as soon as
// one bound is nonzero: 0 to 5 takes messages 0 through 5, but 5 to 0 takes none.
bool Matches(State& s, const Message& m, Hwnd filter, std::uint32_t first, std::uint32_t last)
{
    if (filter && !(m.hwnd && IsAncestor(s, filter, m.hwnd)))
        return false;
    if ((first || last) && (m.message < first || m.message > last))
        return false;
    return true;
}

// Runs a sent message on the calling thread, which must not hold the lock. A window destroyed
// while the message waited gives 0.
LResult CallProc(const Message& m)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = Find(s, m.hwnd);
    if (!w)
        return 0;
    const WndProc proc = w->proc;
    lock.unlock();
    return proc(m.hwnd, m.message, m.wParam, m.lParam);
}

bool IsMouseMessage(std::uint32_t m)
{
    return m >= WM_MOUSEMOVE && m <= WM_MBUTTONUP;
}

// The first window of the queue, in z-order with parents before their children, that needs painting.
Hwnd FindPaint(State& s, const ThreadQueue& q, Hwnd filter)
{
    struct Walker
    {
        State& s;
        const ThreadQueue& q;
        Hwnd filter;
        Hwnd Visit(const std::shared_ptr<WindowRecord>& w)
        {
            // A hidden or minimised window also hides its children from the search.
            if (!w->visible || w->minimized)
                return 0;
            // A window of another thread is passed over, but its children are still visited, as
            // they may belong to this queue.
            if (w->needsPaint && w->queue.get() == &q && (!filter || IsAncestor(s, filter, w->handle)))
                return w->handle;
            for (Hwnd c : w->children)
                if (auto cw = Find(s, c))
                    if (Hwnd h = Visit(cw))
                        return h;
            return 0;
        }
    } walker{s, q, filter};
    for (Hwnd top : s.zOrder)
        if (auto w = Find(s, top))
            if (Hwnd h = walker.Visit(w))
                return h;
    return 0;
}

// Where the calling thread last found its queue empty: the state's change count at that moment and the
// filter it looked with. While the count stays the same, the queue is still empty for that filter.
struct EmptyQueue
{
    std::shared_ptr<ThreadQueue> queue;
    std::uint64_t changes = 0;
    Hwnd filter = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};
thread_local EmptyQueue t_emptyQueue;

// Takes the next message of the calling thread; see Messages.h for the order.
bool Retrieve(Message& out, Hwnd filter, std::uint32_t first, std::uint32_t last, bool remove, bool wait,
              int timeoutMs)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto q = CurrentQueue(s);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        q->lastPump = Now(s);
        if (!q->sent.empty())
        {
            auto sm = q->sent.front();
            // Taken off the list before the lock is released, or a nested Retrieve inside the
            // procedure would run it a second time.
            q->sent.pop_front();
            lock.unlock();
            const LResult result = CallProc(sm->msg);
            lock.lock();
            CompleteSent(*sm, result);
            continue;
        }
        for (auto it = q->posted.begin(); it != q->posted.end(); ++it)
        {
            if (!Matches(s, *it, filter, first, last))
                continue;
            out = *it;
            if (remove)
                q->posted.erase(it);
            return true;
        }
        bool acted = false;
        for (auto it = q->input.begin(); it != q->input.end(); ++it)
        {
            // Entries that are not messages, such as an activation or a new rectangle, are carried
            // out here and not returned, even when the caller only peeks. The range filter is
            // ignored for them, but a window filter can hold them back.
            if (it->action != InputAction::Message)
            {
                if (!Matches(s, it->msg, filter, 0, 0))
                    continue;
                const InputEntry entry = *it;
                q->input.erase(it);
                SystemRectChange change;
                if (entry.action == InputAction::Resized)
                    change = TakeSystemRect(s, entry.msg.hwnd, entry.rect);
                lock.unlock();
                if (entry.action == InputAction::Activate && entry.msg.wParam == WA_INACTIVE)
                {
                    // An outdated loss of activation must not deactivate a window that has become
                    // active since.
                    if (GetActiveWindow() == entry.msg.hwnd)
                        Activate(0, WA_INACTIVE);
                }
                else if (entry.action == InputAction::Activate)
                    Activate(entry.msg.hwnd, static_cast<unsigned>(entry.msg.wParam));
                else
                    NotifySystemRect(entry.msg.hwnd, entry.rect, change);
                lock.lock();
                // The iterator is not usable after the unlock, so the search stops and the outer
                // loop begins again with sent messages.
                acted = true;
                break;
            }
            if (!Matches(s, it->msg, filter, first, last))
                continue;
            out = it->msg;
            Hwnd cursorTarget = 0;
            if (remove)
            {
                // The key state moves on only as messages are removed: with Control and A pressed
                // and released before the pump runs, taking the A press still shows Control down.
                q->keys = it->keys;
                q->input.erase(it);
                // The cursor is settled before the mouse message is returned. A mere peek or a
                // captured mouse sends no WM_SETCURSOR.
                if (IsMouseMessage(out.message) && !s.capture)
                    cursorTarget = out.hwnd;
            }
            lock.unlock();
            if (cursorTarget)
                Send(cursorTarget, WM_SETCURSOR, static_cast<WParam>(cursorTarget),
                     MakeLParam(HTCLIENT, static_cast<int>(out.message)));
            return true;
        }
        if (acted)
            continue;
        if (q->quitPending)
        {
            out = MakeMessage(0, WM_QUIT, static_cast<WParam>(q->quitCode), 0);
            out.time = static_cast<std::uint32_t>(Now(s));
            out.pt = s.cursorPos;
            if (remove)
                q->quitPending = false;
            return true;
        }
        if ((!first && !last) || (WM_PAINT >= first && WM_PAINT <= last))
        {
            // The flag stays set whether or not the caller removes messages; a window that is not
            // validated gets WM_PAINT again at a later look.
            if (Hwnd h = FindPaint(s, *q, filter))
            {
                out = MakeMessage(h, WM_PAINT, 0, 0);
                out.time = static_cast<std::uint32_t>(Now(s));
                out.pt = s.cursorPos;
                return true;
            }
        }
        if (!wait)
        {
            // Recorded while the lock is held, so nothing can be queued between the look and the
            // count.
            t_emptyQueue = EmptyQueue{q, s.mutex.Changes(), filter, first, last};
            return false;
        }
        // lastPump stands still while the thread sleeps, so this flag tells a waiting thread from
        // a stuck one.
        q->waiting = true;
        bool timedOut = false;
        if (timeoutMs < 0)
            q->cv.wait(lock);
        else
            timedOut = q->cv.wait_until(lock, deadline) == std::cv_status::timeout;
        q->waiting = false;
        if (timedOut)
        {
            q->lastPump = Now(s);
            return false;
        }
    }
}

} // namespace

namespace Detail
{

// The caller holds the lock. Time and cursor position are those of the posting, not of the taking.
void PostLocked(State& s, ThreadQueue& q, const Message& msg)
{
    Message m = msg;
    m.time = static_cast<std::uint32_t>(Now(s));
    m.pt = s.cursorPos;
    q.posted.push_back(m);
    q.cv.notify_all();
}

void CompleteSent(SentMessage& sm, LResult result)
{
    sm.result = result;
    sm.done = true;
    if (sm.sender)
        sm.sender->cv.notify_all();
}

LResult Send(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (IsOwnThread(s, *w))
    {
        const WndProc proc = w->proc;
        lock.unlock();
        return proc(hwnd, message, wParam, lParam);
    }
    // A queue no longer alive would leave the sender waiting without end.
    if (!w->queue->alive)
        return 0;
    auto me = CurrentQueue(s);
    auto sm = std::make_shared<SentMessage>();
    sm->msg = MakeMessage(hwnd, message, wParam, lParam);
    sm->sender = me;
    w->queue->sent.push_back(sm);
    w->queue->cv.notify_all();
    while (!sm->done)
    {
        // Two threads that send to each other would otherwise block for good: each answers the
        // other's message while it waits for its own. Posted messages and input stay queued.
        if (!me->sent.empty())
        {
            auto incoming = me->sent.front();
            me->sent.pop_front();
            lock.unlock();
            const LResult result = CallProc(incoming->msg);
            lock.lock();
            CompleteSent(*incoming, result);
            continue;
        }
        me->cv.wait(lock);
    }
    return sm->result;
}

} // namespace Detail

bool PostMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (!hwnd)
    {
        PostLocked(s, *CurrentQueue(s), MakeMessage(0, message, wParam, lParam));
        return true;
    }
    auto w = Find(s, hwnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    PostLocked(s, *w->queue, MakeMessage(hwnd, message, wParam, lParam));
    return true;
}

bool PostThreadMessage(ThreadId thread, std::uint32_t message, WParam wParam, LParam lParam)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    // Makes the calling thread's queue on demand. Another thread that has no queue yet cannot be
    // posted to, and the call fails.
    if (thread == GetCurrentThreadId())
        CurrentQueue(s);
    auto it = s.queues.find(thread);
    if (it == s.queues.end() || !it->second->alive)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    PostLocked(s, *it->second, MakeMessage(0, message, wParam, lParam));
    return true;
}

LResult SendMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    return Send(hwnd, message, wParam, lParam);
}

void PostQuitMessage(int exitCode)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto q = CurrentQueue(s);
    // A flag, not a queue entry: this lets Retrieve hold the quit back behind posted messages and
    // input. A second call before it is taken replaces the code.
    q->quitPending = true;
    q->quitCode = exitCode;
    q->cv.notify_all();
}

bool PeekMessage(Message& msg, Hwnd filter, std::uint32_t first, std::uint32_t last, unsigned removeFlags)
{
    // A pump that finds nothing, frame after frame, does not take the lock: nothing has locked the state
    // since this thread last found its queue empty with the same filter.
    const EmptyQueue& empty = t_emptyQueue;
    if (empty.queue && empty.filter == filter && empty.first == first && empty.last == last &&
        empty.changes == GetState().mutex.Changes())
    {
        // lastPump is written under the lock, so this path notes its time in an atomic of its own;
        // without it an idle but looping thread would count as hung.
        empty.queue->quietPumpAt.store(Now(GetState()), std::memory_order_relaxed);
        return false;
    }
    return Retrieve(msg, filter, first, last, (removeFlags & PM_REMOVE) != 0, false, -1);
}

int GetMessage(Message& msg, Hwnd filter, std::uint32_t first, std::uint32_t last)
{
    // Without this check a dead filter window would match no message, and the wait could go on
    // until a quit.
    if (filter && !IsWindow(filter))
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    Retrieve(msg, filter, first, last, true, true, -1);
    // A WM_QUIT posted like any other message ends the loop too, not just that of PostQuitMessage.
    return msg.message == WM_QUIT ? 0 : 1;
}

bool WaitMessage(int timeoutMs)
{
    Message msg;
    return Retrieve(msg, 0, 0, 0, false, true, timeoutMs);
}

bool TranslateMessage(const Message& msg)
{
    if ((msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) || !msg.character || !msg.hwnd)
        return false;
    const std::uint32_t charMessage = msg.message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
    // Posted messages come before input, so the character is taken ahead of a key-up already
    // waiting as input.
    return PostMessage(msg.hwnd, charMessage, static_cast<WParam>(msg.character), msg.lParam);
}

LResult DispatchMessage(const Message& msg)
{
    if (!msg.hwnd)
        return 0;
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = Find(s, msg.hwnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!IsOwnThread(s, *w))
    {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    const WndProc proc = w->proc;
    lock.unlock();
    return proc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

LResult DefWindowProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    State& s = GetState();
    switch (message)
    {
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits are dropped before comparing: 0xF063 is handled as 0xF060.
        switch (wParam & 0xFFF0)
        {
        case SC_MINIMIZE:
            ShowWindow(hwnd, SW_MINIMIZE);
            break;
        case SC_MAXIMIZE:
            ShowWindow(hwnd, SW_MAXIMIZE);
            break;
        case SC_RESTORE:
            ShowWindow(hwnd, SW_RESTORE);
            break;
        case SC_CLOSE:
            Send(hwnd, WM_CLOSE, 0, 0);
            break;
        default:
            break;
        }
        return 0;
    case WM_PAINT:
    {
        // An empty paint clears the flag; otherwise Retrieve would return WM_PAINT for this window
        // without end.
        PaintStruct ps;
        BeginPaint(hwnd, ps);
        EndPaint(hwnd, ps);
        return 0;
    }
    case WM_ERASEBKGND:
    {
        Brush brush;
        {
            std::lock_guard lock(s.mutex);
            auto w = Find(s, hwnd);
            if (!w)
                return 0;
            brush = w->background;
        }
        if (brush.hollow)
            return 0;
        Rect rc;
        GetClientRect(hwnd, rc);
        FillRect(hwnd, rc, brush.color);
        return 1;
    }
    case WM_SETCURSOR:
    {
        Hwnd parent = 0;
        HCursor cursor = 0;
        {
            std::lock_guard lock(s.mutex);
            auto w = Find(s, hwnd);
            if (!w)
                return 0;
            parent = w->parent;
            cursor = w->cursor;
        }
        // The parent decides first; this window's cursor counts only when the parent returns 0.
        if (parent && Send(parent, WM_SETCURSOR, wParam, lParam))
            return 1;
        if (LoWord(static_cast<std::uintptr_t>(lParam)) == HTCLIENT && cursor)
        {
            SetCursor(cursor);
            return 1;
        }
        return 0;
    }
    case WM_ACTIVATE:
        // A nonzero high word marks a minimised window, which is not given the focus.
        if (LoWord(wParam) != WA_INACTIVE && !HiWord(wParam))
            SetFocus(hwnd);
        return 0;
    case WM_SETTEXT:
    {
        std::unique_lock lock(s.mutex);
        auto w = Find(s, hwnd);
        if (!w)
            return 0;
        w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
        const bool top = !(w->style & WS_CHILD);
        const std::string text = w->text;
        Backend* backend = &BackendLocked(s);
        lock.unlock();
        if (top)
            backend->SetTitle(hwnd, text);
        return 1;
    }
    case WM_GETTEXT:
    {
        std::lock_guard lock(s.mutex);
        auto w = Find(s, hwnd);
        // lParam points to a std::string that is replaced, not to a character buffer, and wParam
        // sets no limit.
        if (!w || !lParam)
            return 0;
        *reinterpret_cast<std::string*>(lParam) = w->text;
        return static_cast<LResult>(w->text.size());
    }
    case WM_GETTEXTLENGTH:
    {
        std::lock_guard lock(s.mutex);
        auto w = Find(s, hwnd);
        return w ? static_cast<LResult>(w->text.size()) : 0;
    }
    case WM_SYSKEYDOWN:
        // Bit 29 of lParam says that Alt was down; F4 without it is ignored. The close goes to the
        // top-level window, even when a child has the focus.
        if (wParam == VK_F4 && (lParam & (1 << 29)))
        {
            Hwnd top = 0;
            {
                std::lock_guard lock(s.mutex);
                top = TopLevelOf(s, hwnd);
            }
            Send(top, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        return 0;
    case WM_MOUSEWHEEL:
    {
        const Hwnd parent = GetParent(hwnd);
        // The wheel climbs from child to parent until a procedure handles it or a top-level window
        // is reached.
        if (parent && (GetWindowStyle(hwnd) & WS_CHILD))
            return Send(parent, message, wParam, lParam);
        return 0;
    }
    default:
        return 0;
    }
}

bool InvalidateRect(Hwnd hwnd, bool erase)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    InvalidateTree(s, *w, erase);
    return true;
}

bool ValidateRect(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
        return false;
    // Clears this window alone, whereas InvalidateRect marks the children as well.
    w->needsPaint = false;
    w->needsErase = false;
    return true;
}

bool GetUpdateRect(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w && w->needsPaint;
}

bool UpdateWindow(Hwnd hwnd)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto w = Find(s, hwnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // A hidden window keeps its flag and is painted once it is shown.
    const bool paint = w->needsPaint && IsShown(s, *w);
    lock.unlock();
    if (paint)
        Send(hwnd, WM_PAINT, 0, 0);
    return true;
}

} // namespace Ui
