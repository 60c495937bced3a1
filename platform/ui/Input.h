#pragma once

// Input as the desktop delivers it: backends report what the user did, and tests use the same calls to
// play a user. Each call queues the resulting messages for the thread of the window concerned (mouse
// messages go to the capture window, else to the window under the cursor; keys to the focus window, else
// the active window) and updates the key state.

#include "platform/ui/Types.h"

namespace Ui
{

enum class MouseButton
{
    Left,
    Right,
    Middle,
};

void InjectMouseMove(Point screen);
// A press on a window that is not active first activates it (WA_CLICKACTIVE).
void InjectMouseButton(MouseButton button, bool down, Point screen);
// delta: WHEEL_DELTA per notch, positive away from the user.
void InjectMouseWheel(int delta);
// Left and right variants of Shift, Control and Alt are reported as VK_SHIFT, VK_CONTROL, VK_MENU, and
// both keys' states are kept. character: what the key produces (0 for none), for TranslateMessage.
void InjectKey(unsigned virtualKey, bool down, char32_t character = 0, unsigned scanCode = 0,
               bool extended = false);
// The desktop gave or took the keyboard focus of a top-level window.
void InjectActivation(Hwnd hwnd, bool active);
// The desktop asks a top-level window to close (WM_SYSCOMMAND SC_CLOSE).
void InjectCloseRequest(Hwnd hwnd);
// The desktop minimised or restored a top-level window (WM_SYSCOMMAND SC_MINIMIZE / SC_RESTORE).
void InjectMinimized(Hwnd hwnd, bool minimized);
// The desktop moved or sized a top-level window (screen rectangle of the client area).
void InjectWindowRect(Hwnd hwnd, const Rect& rect);
// Part of a top-level window was uncovered and must be painted again.
void InjectExpose(Hwnd hwnd);

} // namespace Ui
