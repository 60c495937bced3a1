#pragma once

#include "platform/ui/Types.h"

namespace Ui
{

// Each thread has one message queue, made when it first needs one. A thread takes its messages in this
// order: messages sent from other threads (handled inside PeekMessage / GetMessage, never returned), posted
// messages, input messages (mouse, keys), then WM_QUIT after PostQuitMessage, then WM_PAINT for a window
// that needs painting.
//
// Filters: a window filter of 0 takes every message of the thread, also those posted to no window; a window
// takes the messages of that window and its children. The WM_QUIT of PostQuitMessage passes every filter.
// A range filter of 0, 0 takes every message.

// hwnd 0 posts to the calling thread. Fails for a window that does not exist.
bool PostMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);
bool PostThreadMessage(ThreadId thread, std::uint32_t message, WParam wParam, LParam lParam);
// Calls the window procedure directly on the window's own thread; from another thread the message is
// handed to the window's thread, and the caller waits (handling messages sent to itself meanwhile).
// 0 for a window that does not exist.
LResult SendMessage(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);
void PostQuitMessage(int exitCode);

bool PeekMessage(Message& msg, Hwnd filter, std::uint32_t first, std::uint32_t last, unsigned removeFlags);
// Waits for a message. Returns 1 for a message, 0 for WM_QUIT, -1 when the filter window does not exist.
int GetMessage(Message& msg, Hwnd filter, std::uint32_t first, std::uint32_t last);
// Waits until the calling thread has a message (or the time-out passes, in milliseconds; < 0: forever).
bool WaitMessage(int timeoutMs = -1);

// Posts WM_CHAR (WM_SYSCHAR) for a key-down that produced a character.
bool TranslateMessage(const Message& msg);
// Calls the procedure of msg.hwnd (nothing for thread messages) and returns its result.
LResult DispatchMessage(const Message& msg);

// The default handling of a message: WM_CLOSE destroys the window, WM_SYSCOMMAND minimises, maximises,
// restores or closes, WM_PAINT validates, WM_ERASEBKGND fills with the class brush, WM_SETCURSOR sets the
// class cursor, WM_ACTIVATE gives the focus to the window, WM_SETTEXT / WM_GETTEXT keep the text.
LResult DefWindowProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);

// The whole window (and its children) needs painting; WM_PAINT follows once the queue is otherwise empty.
bool InvalidateRect(Hwnd hwnd, bool erase);
bool ValidateRect(Hwnd hwnd);
bool GetUpdateRect(Hwnd hwnd); // whether the window needs painting
// Sends WM_PAINT now when the window needs painting.
bool UpdateWindow(Hwnd hwnd);

} // namespace Ui
