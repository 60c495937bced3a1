#pragma once

#include "platform/ui/Image.h"
#include "platform/ui/Region.h"
#include "platform/ui/Types.h"

#include <optional>
#include <string>

namespace Ui
{

enum class BackendKind
{
    Auto,     // KESTRIX_UI=headless -> headless; else X11 when DISPLAY is set and opens; else headless
    Headless, // everything in memory
    X11,
};

// Chooses the backend. Call before the first window is made, or after Shutdown. Auto decides as above;
// X11 returns false (and selects nothing) when no X display can be opened.
bool SelectBackend(BackendKind kind);
// The backend in use (Auto selects one first).
BackendKind ActiveBackend();
// Destroys every window without messages, forgets classes, queues, cursors and icons, and closes the
// backend. The next use selects a backend again.
void Shutdown();

// What a backend does for the window system. Only top-level windows are native; child windows are drawn
// into their top-level window, with coordinates already translated and a clip rectangle (client
// coordinates of the top-level window). Calls may come from any thread.
class Backend
{
public:
    struct WindowInfo
    {
        Rect rect; // screen coordinates of the client area
        std::uint32_t style = 0;
        std::string title;
        Brush background;
        HCursor cursor = 0;
    };

    enum class ShowState
    {
        Hidden,
        Normal,
        Minimized,
        Maximized,
    };

    virtual ~Backend() = default;
    virtual BackendKind Kind() const = 0;
    virtual Size ScreenSize() = 0;

    virtual void CreateWindow(Hwnd hwnd, const WindowInfo& info) = 0;
    virtual void DestroyWindow(Hwnd hwnd) = 0;
    virtual void SetTitle(Hwnd hwnd, const std::string& title) = 0;
    virtual void SetRect(Hwnd hwnd, const Rect& screenRect) = 0;
    virtual void SetStyle(Hwnd hwnd, std::uint32_t style) = 0;
    virtual void Show(Hwnd hwnd, ShowState state, bool activate) = 0;
    // null: no region (the whole rectangle)
    virtual void SetShape(Hwnd hwnd, const Region* region) = 0;
    virtual void SetIcon(Hwnd hwnd, const Image* icon) = 0;
    virtual void Activate(Hwnd hwnd) = 0;
    virtual void SetCapture(Hwnd hwnd) = 0; // 0 releases

    virtual void Blit(Hwnd hwnd, const Rect& clip, int x, int y, int width, int height,
                      const std::uint8_t* pixels, int rowSpan) = 0;
    virtual void Fill(Hwnd hwnd, const Rect& clip, const Rect& rect, Color color) = 0;
    virtual void Text(Hwnd hwnd, const Rect& clip, int x, int y, const std::string& utf8, Color color) = 0;
    virtual Size TextExtent(const std::string& utf8) = 0; // one line
    virtual void Flush() {}

    // image null: a standard cursor by IDC_ number
    virtual void SetCursor(HCursor handle, int standardId, const Image* image) = 0;
    virtual void ForgetCursor(HCursor handle) = 0;
    virtual std::optional<Point> QueryCursorPos() { return std::nullopt; }

    // Answers a message box without showing one (headless); nullopt shows a real box.
    virtual std::optional<int> MessageBoxAnswer(const std::string& text, const std::string& caption,
                                                unsigned type) = 0;
};

} // namespace Ui
