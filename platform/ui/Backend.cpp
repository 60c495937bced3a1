/*
 * Creates the backend, swaps it and tears the whole window system state down. TryMake does the
 * choosing and may return null; MakeBackend turns that into a headless backend, while
 * SelectBackend reports it as a failure. The functions on the shared State hold its mutex, and an
 * outgoing backend is destroyed only after the mutex is released.
 */
#include "platform/ui/Backend.h"

#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/State.h"
#include "platform/ui/XBackend.h"

#include <cstdlib>
#include <cstring>

namespace Ui
{
namespace Detail
{

namespace
{

std::unique_ptr<Backend> TryMake(BackendKind kind)
{
    switch (kind)
    {
    case BackendKind::Headless:
        return MakeHeadlessBackend();
    case BackendKind::X11:
        return MakeXBackend();
    case BackendKind::Auto:
    default:
    {
        // Any value other than "headless" is ignored, and the choice then depends on DISPLAY,
        // where an empty string counts as unset.
        const char* choice = std::getenv("KESTRIX_UI");
        if (choice && std::strcmp(choice, "headless") == 0)
            return MakeHeadlessBackend();
        const char* display = std::getenv("DISPLAY");
        if (display && *display)
            if (auto x = MakeXBackend())
                return x;
        return MakeHeadlessBackend();
    }
    }
}

} // namespace

std::unique_ptr<Backend> MakeBackend(BackendKind kind)
{
    auto backend = TryMake(kind);
    return backend ? std::move(backend) : MakeHeadlessBackend();
}

} // namespace Detail

bool SelectBackend(BackendKind kind)
{
    auto& s = Detail::GetState();
    std::unique_lock lock(s.mutex);
    if (s.backend && !s.windows.empty())
        return false;
    // Made before the current backend is touched, so that a failure leaves that one in use.
    auto next = Detail::TryMake(kind);
    if (!next)
        return false;
    std::unique_ptr<Backend> old = std::move(s.backend);
    s.backend = std::move(next);
    s.requested = kind;
    lock.unlock();
    old.reset();
    return true;
}

BackendKind ActiveBackend()
{
    auto& s = Detail::GetState();
    std::lock_guard lock(s.mutex);
    return Detail::BackendLocked(s).Kind();
}

void Shutdown()
{
    auto& s = Detail::GetState();
    std::unique_lock lock(s.mutex);
    for (auto& [id, q] : s.queues)
    {
        // The queue is marked dead and its sent messages are completed with result 0 before
        // anything waiting on it is woken.
        q->alive = false;
        for (auto& sm : q->sent)
            Detail::CompleteSent(*sm, 0);
        q->sent.clear();
        q->cv.notify_all();
    }
    s.queues.clear();
    s.windows.clear();
    s.zOrder.clear();
    s.classes.clear();
    // Clearing the classes dropped the built-in controls too, so they are registered again for the
    // next use.
    Detail::RegisterBuiltinClasses(s);
    s.cursors.clear();
    s.standardCursors.clear();
    s.icons.clear();
    s.currentCursor = 0;
    s.capture = s.active = s.focus = 0;
    s.asyncKeys = Detail::KeyState{};
    s.cursorPos = Point{};
    s.wheelLines = 3;
    s.clock = nullptr;
    s.requested = BackendKind::Auto;
    ++s.generation;
    std::unique_ptr<Backend> old = std::move(s.backend);
    lock.unlock();
    old.reset();
}

} // namespace Ui
