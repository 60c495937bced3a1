/*
 * Hands out numeric handles for cursors and icons and keeps the images behind them in the shared
 * State, whose mutex is held for each lookup and change. Both kinds take their handles from one
 * counter, so a cursor and an icon do not share a number. Image files are loaded before the mutex
 * is taken, and the backend is called after it is released. Loading a cursor only records it;
 * SetCursor makes it current and passes it to the backend.
 */
#include "platform/ui/Cursors.h"

#include "platform/ui/State.h"
#include "platform/ui/Window.h"

namespace Ui
{
using namespace Detail;

namespace
{

bool IsStandardCursor(int id)
{
    switch (id)
    {
    case IDC_ARROW:
    case IDC_IBEAM:
    case IDC_WAIT:
    case IDC_CROSS:
    case IDC_UPARROW:
    case IDC_SIZENWSE:
    case IDC_SIZENESW:
    case IDC_SIZEWE:
    case IDC_SIZENS:
    case IDC_SIZEALL:
    case IDC_NO:
    case IDC_HAND:
    case IDC_HELP:
        return true;
    default:
        return false;
    }
}

} // namespace

HCursor LoadCursor(int standardId)
{
    if (!IsStandardCursor(standardId))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto it = s.standardCursors.find(standardId);
    if (it != s.standardCursors.end())
        return it->second;
    // First request for this number: the new handle is stored under it, so a second
    // LoadCursor(IDC_ARROW) returns the same handle from the lookup above.
    const HCursor h = s.nextHandle++;
    s.cursors[h] = CursorRecord{standardId, std::nullopt};
    s.standardCursors[standardId] = h;
    return h;
}

HCursor LoadCursorFromFile(const std::string& path)
{
    auto image = LoadIconFile(path, 0, 0);
    if (!image)
        return 0;
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    const HCursor h = s.nextHandle++;
    // A standardId of 0 marks a cursor from a file; DestroyCursor relies on it to tell which
    // cursors may be erased.
    s.cursors[h] = CursorRecord{0, std::move(image)};
    return h;
}

bool DestroyCursor(HCursor cursor)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    auto it = s.cursors.find(cursor);
    if (it == s.cursors.end())
    {
        SetLastError(ERROR_INVALID_CURSOR_HANDLE);
        return false;
    }
    // The handle stays in standardCursors for later LoadCursor calls, so the record must stay too;
    // the call still reports success.
    if (it->second.standardId)
        return true;
    s.cursors.erase(it);
    if (s.currentCursor == cursor)
        s.currentCursor = 0;
    Backend* backend = &BackendLocked(s);
    lock.unlock();
    backend->ForgetCursor(cursor);
    return true;
}

HCursor SetCursor(HCursor cursor)
{
    State& s = GetState();
    std::unique_lock lock(s.mutex);
    const HCursor old = s.currentCursor;
    if (cursor == old)
        return old;
    // Handle 0 is accepted and means no cursor. The iterator is then not read: the two
    // conditionals below test cursor first.
    auto it = s.cursors.find(cursor);
    if (cursor && it == s.cursors.end())
    {
        SetLastError(ERROR_INVALID_CURSOR_HANDLE);
        return old;
    }
    s.currentCursor = cursor;
    const int standardId = cursor ? it->second.standardId : 0;
    // Copied under the lock, because another thread may destroy the cursor once it is released.
    // The pointer handed to the backend refers to this local copy and ends with the call.
    const std::optional<Image> image = cursor ? it->second.image : std::nullopt;
    Backend* backend = &BackendLocked(s);
    lock.unlock();
    backend->SetCursor(cursor, standardId, image ? &*image : nullptr);
    return old;
}

HCursor GetCursor()
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.currentCursor;
}

int GetCursorStandardId(HCursor cursor)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto it = s.cursors.find(cursor);
    return it == s.cursors.end() ? 0 : it->second.standardId;
}

std::optional<Image> GetCursorImage(HCursor cursor)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto it = s.cursors.find(cursor);
    return it == s.cursors.end() ? std::nullopt : it->second.image;
}

HIcon LoadIconFromFile(const std::string& path, int width, int height)
{
    auto image = LoadIconFile(path, width, height);
    if (!image)
        return 0;
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    const HIcon h = s.nextHandle++;
    s.icons.emplace(h, std::move(*image));
    return h;
}

bool DestroyIcon(HIcon icon)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    if (!s.icons.erase(icon))
    {
        SetLastError(ERROR_INVALID_ICON_HANDLE);
        return false;
    }
    return true;
}

std::optional<Image> GetIconImage(HIcon icon)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto it = s.icons.find(icon);
    return it == s.icons.end() ? std::nullopt : std::optional<Image>(it->second);
}

} // namespace Ui
