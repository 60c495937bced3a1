/*
 * Holds the window system's single shared State and the lookups made on it. CurrentQueue gives a
 * calling thread its message queue and keeps it in a thread-local holder, whose destructor removes
 * the thread's windows and queue when the thread ends. The helpers for ancestry, visibility,
 * position and hit testing walk the window records by handle and rely on the caller holding the
 * state's mutex. The last error is kept per thread, outside that state.
 */
#include "platform/ui/State.h"

#include "platform/ui/Window.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>

namespace Ui
{
namespace Detail
{
namespace
{

// Whole milliseconds, fractions dropped: 2 s and 500,000,000 ns give 2500. Changes to the wall
// clock don't affect it.
std::uint64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1000000;
}

std::atomic<ThreadId> g_nextThreadId{1};

// Ties a thread to its queue; when the thread ends, its windows go away and senders waiting on it are
// released.
struct ThreadHolder
{
    ThreadId id = g_nextThreadId++;
    std::uint64_t generation = 0;
    std::shared_ptr<ThreadQueue> queue;

    ~ThreadHolder()
    {
        if (!queue)
            return;
        State& s = GetState();
        std::vector<Hwnd> natives;
        {
            std::lock_guard lock(s.mutex);
            // A queue made under an earlier generation has no part in the present state, so
            // nothing is cleaned up for it.
            if (generation != s.generation)
                return;
            queue->alive = false;
            // Senders still waiting get the result 0, since this thread will answer no more
            // messages.
            for (auto& sm : queue->sent)
                CompleteSent(*sm, 0);
            queue->sent.clear();
            for (auto it = s.windows.begin(); it != s.windows.end();)
            {
                if (it->second->queue == queue)
                {
                    // Only top-level windows are gathered for the backend; child records are
                    // simply dropped.
                    if (!(it->second->style & WS_CHILD))
                        natives.push_back(it->first);
                    auto cls = s.classes.find(it->second->classKey);
                    if (cls != s.classes.end())
                        --cls->second.windows;
                    std::erase(s.zOrder, it->first);
                    if (s.capture == it->first)
                        s.capture = 0;
                    if (s.active == it->first)
                        s.active = 0;
                    if (s.focus == it->first)
                        s.focus = 0;
                    it = s.windows.erase(it);
                }
                else
                    ++it;
            }
            // Windows of other threads may have had children here, so handles that no longer
            // resolve are taken out of their lists.
            for (auto& [handle, w] : s.windows)
                std::erase_if(w->children, [&](Hwnd c) { return !s.windows.count(c); });
            s.queues.erase(id);
        }
        // Done after the block above has released the mutex.
        if (s.backend)
            for (Hwnd h : natives)
                s.backend->DestroyWindow(h);
    }
};

thread_local ThreadHolder t_holder;

} // namespace

State& GetState()
{
    // Never destroyed: threads may still end after static destruction began.
    static State* state = []
    {
        auto* s = new State;
        // Takes the state as an argument because calling GetState here would re-enter the
        // initialisation of the static.
        RegisterBuiltinClasses(*s);
        return s;
    }();
    return *state;
}

std::uint64_t Now(State& s)
{
    return s.clock ? s.clock() : MonotonicMs();
}

std::shared_ptr<WindowRecord> Find(State& s, Hwnd hwnd)
{
    auto it = s.windows.find(hwnd);
    return it == s.windows.end() ? nullptr : it->second;
}

std::shared_ptr<ThreadQueue> CurrentQueue(State& s)
{
    // A thread gets its queue on first use, and a fresh one once the state's generation has moved
    // on.
    if (!t_holder.queue || t_holder.generation != s.generation)
    {
        t_holder.queue = std::make_shared<ThreadQueue>();
        t_holder.queue->id = t_holder.id;
        t_holder.queue->lastPump = Now(s);
        t_holder.generation = s.generation;
        s.queues[t_holder.id] = t_holder.queue;
    }
    return t_holder.queue;
}

// Asking can create and register a queue for the calling thread, through CurrentQueue.
bool IsOwnThread(State& s, const WindowRecord& w)
{
    return w.queue == CurrentQueue(s);
}

// Climbs while the window is a child with a parent; the result is 0 when a handle on the way is
// unknown.
Hwnd TopLevelOf(State& s, Hwnd hwnd)
{
    auto w = Find(s, hwnd);
    while (w && (w->style & WS_CHILD) && w->parent)
    {
        hwnd = w->parent;
        w = Find(s, hwnd);
    }
    return w ? hwnd : 0;
}

// Equality is tested before the lookup, so a nonzero handle counts as its own ancestor even
// without a record.
bool IsAncestor(State& s, Hwnd ancestor, Hwnd hwnd)
{
    while (hwnd)
    {
        if (hwnd == ancestor)
            return true;
        auto w = Find(s, hwnd);
        hwnd = w ? w->parent : 0;
    }
    return false;
}

bool IsShown(State& s, const WindowRecord& w)
{
    const WindowRecord* p = &w;
    while (p)
    {
        if (!p->visible || p->minimized)
            return false;
        if (!p->parent)
            return true;
        auto parent = Find(s, p->parent);
        // The shared pointer dies with this round, but the raw one stays valid because the windows
        // map owns the record and the caller holds the mutex.
        p = parent.get();
    }
    return false;
}

// Adds up the parents' offsets: a child at 10,20 in a top-level window at 100,200 gives 110,220.
Point ClientOrigin(State& s, const WindowRecord& w)
{
    Point p{w.rect.left, w.rect.top};
    Hwnd parent = w.parent;
    while (parent)
    {
        auto pw = Find(s, parent);
        if (!pw)
            break;
        p.x += pw->rect.left;
        p.y += pw->rect.top;
        parent = pw->parent;
    }
    return p;
}

void InvalidateTree(State& s, WindowRecord& w, bool erase)
{
    w.needsPaint = true;
    // A pending erase is kept even when this call asks for none.
    w.needsErase = w.needsErase || erase;
    // Wakes the window's thread if it is waiting on its queue, so that it can notice the paint.
    if (w.queue)
        w.queue->cv.notify_all();
    for (Hwnd c : w.children)
        if (auto cw = Find(s, c))
            InvalidateTree(s, *cw, erase);
}

std::string ClassKey(std::string_view name)
{
    std::string key(name);
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

Hwnd HitTest(State& s, Point pt)
{
    for (Hwnd top : s.zOrder)
    {
        auto w = Find(s, top);
        if (!w || !w->visible || w->minimized || !w->rect.Contains(pt))
            continue;
        Point local{pt.x - w->rect.left, pt.y - w->rect.top};
        // A point cut away by the region falls through to the next window in the z-order.
        if (w->region && !w->region->Contains(local.x, local.y))
            continue;
        // Descend into the topmost shown, enabled child (the one made last) under the point.
        Hwnd found = top;
        for (bool descended = true; descended;)
        {
            descended = false;
            for (auto it = w->children.rbegin(); it != w->children.rend(); ++it)
            {
                auto c = Find(s, *it);
                if (!c || !c->visible || !c->rect.Contains(local))
                    continue;
                // A disabled child ends the descent, so its parent is hit and not a sibling lying
                // beneath it.
                if (c->style & WS_DISABLED)
                    break;
                // Child rectangles are relative to their parent, so the point is shifted at each
                // level: 15,20 in a child at 10,10 becomes 5,10.
                local = Point{local.x - c->rect.left, local.y - c->rect.top};
                found = *it;
                w = c;
                descended = true;
                break;
            }
        }
        return found;
    }
    return 0;
}

// The requested kind counts only while there is no backend; later calls return the one already
// made.
Backend& BackendLocked(State& s)
{
    if (!s.backend)
        s.backend = MakeBackend(s.requested);
    return *s.backend;
}

} // namespace Detail

namespace
{
// One value per thread, so a failure on one thread doesn't overwrite the code another is about to
// read.
thread_local std::uint32_t t_lastError = 0;
}

std::uint32_t GetLastError()
{
    return t_lastError;
}

void SetLastError(std::uint32_t code)
{
    t_lastError = code;
}

std::string ErrorText(std::uint32_t code)
{
    switch (code)
    {
    case ERROR_SUCCESS:
        return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
        return "The system cannot find the file specified.";
    case ERROR_INVALID_DATA:
        return "The data is invalid.";
    case ERROR_NOT_SUPPORTED:
        return "The request is not supported.";
    case ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect.";
    case ERROR_INVALID_WINDOW_HANDLE:
        return "Invalid window handle.";
    case ERROR_INVALID_CURSOR_HANDLE:
        return "Invalid cursor handle.";
    case ERROR_CANNOT_FIND_WND_CLASS:
        return "Cannot find window class.";
    case ERROR_WINDOW_OF_OTHER_THREAD:
        return "Invalid window; it belongs to other thread.";
    case ERROR_CLASS_ALREADY_EXISTS:
        return "Class already exists.";
    case ERROR_CLASS_HAS_WINDOWS:
        return "Class still has open windows.";
    case ERROR_INVALID_ICON_HANDLE:
        return "Invalid icon handle.";
    case ERROR_CONTROL_ID_NOT_FOUND:
        return "Control ID not found.";
    default:
        return "Unknown error " + std::to_string(code) + ".";
    }
}

// An empty function brings back the monotonic clock. CurrentQueue calls the clock with the state's
// mutex held, so the function must not call anything that takes that mutex.
void SetClock(std::function<std::uint64_t()> millis)
{
    auto& s = Detail::GetState();
    std::lock_guard lock(s.mutex);
    s.clock = std::move(millis);
}

// Gives the thread its number without creating a queue for it, and needs no lock.
ThreadId GetCurrentThreadId()
{
    return Detail::t_holder.id;
}

} // namespace Ui
