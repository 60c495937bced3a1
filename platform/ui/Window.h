#pragma once

#include "platform/ui/Region.h"
#include "platform/ui/Types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Ui
{

struct WindowClass
{
    std::string name; // compared without regard to case
    WndProc proc = nullptr;
    std::uint32_t style = 0;
    HIcon icon = 0;
    HIcon smallIcon = 0;
    HCursor cursor = 0; // shown by the default handling of WM_SETCURSOR
    Brush background;   // used by the default handling of WM_ERASEBKGND
};

// Passed as the long parameter of WM_CREATE.
struct CreateParams
{
    void* param = nullptr;
    Hwnd parent = 0;
    std::intptr_t id = 0;
    std::uint32_t style = 0;
    std::uint32_t exStyle = 0;
    Rect rect;
    std::string_view title;
    std::string_view className;
};

// Last error of the calling thread, set by failing calls of this library.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
std::string ErrorText(std::uint32_t code);

// The millisecond clock of the window system (message times, the hung-window test). null restores the
// monotonic clock.
void SetClock(std::function<std::uint64_t()> millis);

// A small number for the calling thread, unique within the process.
ThreadId GetCurrentThreadId();

bool RegisterClass(const WindowClass& windowClass);
// Fails while windows of the class exist.
bool UnregisterClass(std::string_view name);
bool IsClassRegistered(std::string_view name);

// Window size and position are those of the client area: windows have no frame of their own (a desktop
// draws any frame outside). A top-level window's x and y are screen coordinates; a child's (WS_CHILD with
// a parent) are its parent's client coordinates. WM_CREATE is sent (a result of -1 fails the call);
// WS_VISIBLE shows the window afterwards.
Hwnd CreateWindowEx(std::uint32_t exStyle, std::string_view className, std::string_view title,
                    std::uint32_t style, int x, int y, int width, int height, Hwnd parentOrOwner,
                    std::intptr_t id, void* param);
// Sends WM_DESTROY, destroys the children, sends WM_NCDESTROY, then forgets the window. Only the thread
// that made the window may destroy it.
bool DestroyWindow(Hwnd hwnd);
bool IsWindow(Hwnd hwnd);
ThreadId GetWindowThreadId(Hwnd hwnd); // 0 for no window
Hwnd GetParent(Hwnd hwnd);
Hwnd GetDlgItem(Hwnd parent, int id);
int GetDlgCtrlID(Hwnd hwnd);
std::string GetClassName(Hwnd hwnd);

// The window's client rectangle needs no frame: AdjustWindowRect leaves the rectangle as it is.
bool AdjustWindowRect(Rect& rect, std::uint32_t style, bool menu);
std::uint32_t GetWindowStyle(Hwnd hwnd);
bool SetWindowStyle(Hwnd hwnd, std::uint32_t style);
std::intptr_t GetWindowUserData(Hwnd hwnd);
void SetWindowUserData(Hwnd hwnd, std::intptr_t value);

// Show commands SW_*. Returns whether the window was visible before. Activating commands (SW_SHOW,
// SW_SHOWNORMAL, SW_RESTORE, SW_MAXIMIZE) activate a top-level window.
bool ShowWindow(Hwnd hwnd, int command);
bool IsWindowVisible(Hwnd hwnd); // the window and all its ancestors
bool IsIconic(Hwnd hwnd);
bool IsZoomed(Hwnd hwnd);
bool EnableWindow(Hwnd hwnd, bool enable); // returns whether it was disabled before
bool IsWindowEnabled(Hwnd hwnd);

// Through WM_SETTEXT / WM_GETTEXT, so they also reach windows of other threads.
bool SetWindowText(Hwnd hwnd, std::string_view utf8);
std::string GetWindowText(Hwnd hwnd);
bool SetDlgItemText(Hwnd parent, int id, std::string_view utf8);
std::string GetDlgItemText(Hwnd parent, int id);

bool GetWindowRect(Hwnd hwnd, Rect& screenRect);
bool GetClientRect(Hwnd hwnd, Rect& rect); // left and top are 0
bool ClientToScreen(Hwnd hwnd, Point& p);
bool ScreenToClient(Hwnd hwnd, Point& p);
// insertAfter is ignored (every window keeps its place unless activated). Sends WM_MOVE / WM_SIZE on change.
bool SetWindowPos(Hwnd hwnd, Hwnd insertAfter, int x, int y, int width, int height, unsigned flags);
bool MoveWindow(Hwnd hwnd, int x, int y, int width, int height, bool repaint);
Size GetScreenSize(); // the primary screen

// The region replaces any earlier one; an empty optional removes it. The window shows and receives the
// mouse only inside its region.
bool SetWindowRgn(Hwnd hwnd, std::optional<Region> region, bool redraw);
std::optional<Region> GetWindowRgn(Hwnd hwnd);

Hwnd SetActiveWindow(Hwnd hwnd);
Hwnd GetActiveWindow();
Hwnd SetFocus(Hwnd hwnd); // returns the window that had the focus
Hwnd GetFocus();
// All mouse messages go to the capture window, also outside it. WM_CAPTURECHANGED tells the window that
// loses the capture.
Hwnd SetCapture(Hwnd hwnd);
bool ReleaseCapture();
Hwnd GetCapture();
bool GetCursorPos(Point& screen);
Hwnd WindowFromPoint(Point screen);

// Key state as of the last input message the calling thread took from its queue (bit 15: down, bit 0:
// toggled); GetAsyncKeyState is the state right now.
std::int16_t GetKeyState(unsigned virtualKey);
std::int16_t GetAsyncKeyState(unsigned virtualKey);

int GetWheelScrollLines();
// Changes the system's wheel setting and posts WM_SETTINGCHANGE (SPI_SETWHEELSCROLLLINES) to every
// top-level window.
void SetWheelScrollLines(int lines);

// A window is hung when its thread is not waiting in GetMessage and has not taken a message for more
// than HungTimeoutMs.
constexpr std::uint64_t HungTimeoutMs = 5000;
bool IsHungAppWindow(Hwnd hwnd);

} // namespace Ui
