#pragma once

// Internal state of the window system, shared by its source files. Not for use outside platform/ui.

#include "platform/ui/Backend.h"
#include "platform/ui/Image.h"
#include "platform/ui/Region.h"
#include "platform/ui/Types.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ui::Detail
{

struct ClassRecord
{
    std::string name;
    WndProc proc = nullptr;
    std::uint32_t style = 0;
    HIcon icon = 0;
    HIcon smallIcon = 0;
    HCursor cursor = 0;
    Brush background;
    int windows = 0;
};

struct ThreadQueue;

struct WindowRecord
{
    Hwnd handle = 0;
    std::string classKey;
    WndProc proc = nullptr;
    Brush background;
    HCursor cursor = 0;
    HIcon icon = 0;
    Hwnd parent = 0; // child windows
    Hwnd owner = 0;  // top-level windows
    std::vector<Hwnd> children;
    std::shared_ptr<ThreadQueue> queue;
    std::uint32_t style = 0;
    std::uint32_t exStyle = 0;
    std::intptr_t id = 0;
    std::string text;
    Rect rect;    // client area: screen coordinates (top-level) or parent client coordinates (child)
    Rect restore; // rectangle before maximising
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    std::optional<Region> region;
    std::intptr_t userData = 0;
    DlgProc dlgProc = nullptr;
    bool needsPaint = false;
    bool needsErase = false;
    bool destroying = false;
    std::shared_ptr<void> control; // state of a built-in control
};

struct SentMessage
{
    Message msg;
    LResult result = 0;
    bool done = false;
    std::shared_ptr<ThreadQueue> sender;
};

using KeyState = std::array<std::uint8_t, 256>; // bit 7: down, bit 0: toggled

enum class InputAction
{
    Message,  // deliver msg
    Activate, // activate msg.hwnd (msg.wParam: WA_ code)
    Resized,  // the system moved or sized msg.hwnd (rect in pending)
};

struct InputEntry
{
    Message msg;
    KeyState keys{};
    InputAction action = InputAction::Message;
    Rect rect;
};

// The lock of the window system's state. Every lock counts as a change of the state (Changes), so that a
// thread that found its queue empty can tell, without the lock, that nothing has happened since. Queries
// that change nothing lock with LockQuietly.
class StateMutex
{
public:
    void lock()
    {
        m_mutex.lock();
        m_changes.fetch_add(1, std::memory_order_release);
    }
    bool try_lock()
    {
        if (!m_mutex.try_lock())
            return false;
        m_changes.fetch_add(1, std::memory_order_release);
        return true;
    }
    void unlock() { m_mutex.unlock(); }
    void LockQuietly() { m_mutex.lock(); }
    std::uint64_t Changes() const { return m_changes.load(std::memory_order_acquire); }

private:
    std::mutex m_mutex;
    std::atomic<std::uint64_t> m_changes{0};
};

// Holds the state's lock for a query that changes nothing.
class QuietLock
{
public:
    explicit QuietLock(StateMutex& mutex) : m_mutex(mutex) { m_mutex.LockQuietly(); }
    ~QuietLock() { m_mutex.unlock(); }
    QuietLock(const QuietLock&) = delete;
    QuietLock& operator=(const QuietLock&) = delete;

private:
    StateMutex& m_mutex;
};

struct ThreadQueue
{
    ThreadId id = 0;
    std::deque<Message> posted;
    std::deque<InputEntry> input;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quitPending = false;
    int quitCode = 0;
    std::condition_variable_any cv;
    std::uint64_t lastPump = 0;
    // When the thread last looked at its empty queue without taking the lock (see PeekMessage): a pump as
    // much as one that took it.
    std::atomic<std::uint64_t> quietPumpAt{0};
    bool waiting = false;
    bool alive = true;
    KeyState keys{};
};

struct CursorRecord
{
    int standardId = 0;
    std::optional<Image> image;
};

struct State
{
    StateMutex mutex;
    std::uint64_t generation = 1;
    std::uint64_t nextHandle = 0x10000;
    ThreadId nextThreadId = 1;
    std::unordered_map<Hwnd, std::shared_ptr<WindowRecord>> windows;
    std::vector<Hwnd> zOrder;                   // top-level windows, front first
    std::map<std::string, ClassRecord> classes; // key: lower-case name
    std::unordered_map<ThreadId, std::shared_ptr<ThreadQueue>> queues;
    std::unordered_map<HCursor, CursorRecord> cursors;
    std::unordered_map<int, HCursor> standardCursors;
    std::unordered_map<HIcon, Image> icons;
    HCursor currentCursor = 0;
    Hwnd capture = 0;
    Hwnd active = 0;
    Hwnd focus = 0;
    KeyState asyncKeys{};
    Point cursorPos;
    int wheelLines = 3;
    std::unique_ptr<Backend> backend;
    BackendKind requested = BackendKind::Auto;
    std::function<std::uint64_t()> clock;
};

State& GetState();
std::uint64_t Now(State& s);

// Everything below expects the state's mutex to be held by the caller.
std::shared_ptr<WindowRecord> Find(State& s, Hwnd hwnd);
std::shared_ptr<ThreadQueue> CurrentQueue(State& s);
bool IsOwnThread(State& s, const WindowRecord& w);
Hwnd TopLevelOf(State& s, Hwnd hwnd);
bool IsAncestor(State& s, Hwnd ancestor, Hwnd hwnd); // true also when equal
bool IsShown(State& s, const WindowRecord& w);       // visible with all its ancestors
Point ClientOrigin(State& s, const WindowRecord& w); // screen position of the client area
void InvalidateTree(State& s, WindowRecord& w, bool erase);
std::string ClassKey(std::string_view name);
Backend& BackendLocked(State& s); // selects a backend on first use
std::unique_ptr<Backend> MakeBackend(BackendKind kind);

Hwnd HitTest(State& s, Point screen); // deepest enabled, shown window under the point
void PostLocked(State& s, ThreadQueue& q, const Message& msg);
void CompleteSent(SentMessage& sm, LResult result);

// The functions below expect the mutex NOT to be held.
// Sends a message to a window's procedure and waits for the result.
LResult Send(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);
// Makes hwnd (0: none) the active window; how is WA_ACTIVE or WA_CLICKACTIVE.
void Activate(Hwnd hwnd, unsigned how);
// A move or size the desktop reported for a top-level window, taken into the window's record under the state's lock in the same
// step that takes the report off the queue (so that a newer report never meets the older rectangle), then
// told to the window without the lock.
struct SystemRectChange
{
    bool moved = false;
    bool sized = false;
};
SystemRectChange TakeSystemRect(State& s, Hwnd hwnd, const Rect& rect);
void NotifySystemRect(Hwnd hwnd, const Rect& rect, SystemRectChange change);

void RegisterBuiltinClasses(State& s);
LResult DialogWindowProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);

} // namespace Ui::Detail
