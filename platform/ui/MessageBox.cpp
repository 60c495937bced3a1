/*
 * Shows a modal box with ordinary windows and a nested message loop. The backend may supply an
 * answer at once; otherwise the wrapped text decides the size of a popup, which gets a static text
 * and one or two buttons. BoxProc writes the chosen button into a BoxResult on the caller's stack,
 * reached through the popup's user data, and destroys the popup, which ends the loop. The owner
 * stays disabled from before the popup is shown until it is gone.
 */
#include "platform/ui/MessageBox.h"

#include "platform/ui/Dialog.h"
#include "platform/ui/Drawing.h"
#include "platform/ui/Messages.h"
#include "platform/ui/State.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <string>

namespace Ui
{
namespace
{

struct BoxResult
{
    // Stands as the answer when the loop ends without a button command, for example on WM_QUIT.
    int answer = IDOK;
    bool hasCancel = false;
};

std::intptr_t BoxProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam)
{
    if (message != WM_COMMAND)
        return 0;
    const int id = LoWord(wParam);
    if (id != IDOK && id != IDCANCEL)
        return 0;
    auto* result = reinterpret_cast<BoxResult*>(GetWindowUserData(hwnd));
    // IDCANCEL can arrive without a Cancel button; the box then reports IDOK, a choice it did
    // offer.
    if (result)
        result->answer = (id == IDCANCEL && !result->hasCancel) ? IDOK : id;
    DestroyWindow(hwnd);
    return 1;
}

} // namespace

int MessageBox(Hwnd owner, std::string_view text, std::string_view caption, unsigned type)
{
    const bool okCancel = (type & 0xF) == MB_OKCANCEL;
    Backend* backend = nullptr;
    {
        auto& s = Detail::GetState();
        std::lock_guard lock(s.mutex);
        backend = &Detail::BackendLocked(s);
    }
    if (auto answer = backend->MessageBoxAnswer(std::string(text), std::string(caption), type))
        return *answer;

    // Lay the box out in pixels around the wrapped text.
    constexpr int margin = 12;
    constexpr int buttonWidth = 75;
    constexpr int buttonHeight = 23;
    const int textWidth = 360;
    const auto lines = WrapText(text, textWidth);
    int widest = 0;
    for (const auto& line : lines)
        widest = std::max(widest, GetTextExtent(line).width);
    const int buttons = okCancel ? 2 : 1;
    // At least as wide as the button row: with two buttons 2 * 75 + 8 = 158, so a text 100 wide
    // gives a box 158 + 24 = 182 wide.
    const int contentWidth = std::max(widest, buttons * buttonWidth + (buttons - 1) * 8);
    const int textHeight = static_cast<int>(lines.size()) * GetLineHeight();
    const int width = contentWidth + 2 * margin;
    const int height = margin + textHeight + margin + buttonHeight + margin;
    const Size screen = GetScreenSize();

    BoxResult result;
    result.hasCancel = okCancel;
    const Hwnd box = CreateWindowEx(0, WC_DIALOG, caption, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                    (screen.width - width) / 2, (screen.height - height) / 2, width, height,
                                    owner, 0, nullptr);
    if (!box)
        return IDOK;
    SetWindowUserData(box, reinterpret_cast<std::intptr_t>(&result));
    SetDialogProc(box, BoxProc);
    CreateWindowEx(0, WC_STATIC, text, WS_CHILD | WS_VISIBLE, margin, margin, contentWidth, textHeight, box,
                   -1, nullptr);
    int x = width - margin - buttons * buttonWidth - (buttons - 1) * 8;
    const int y = height - margin - buttonHeight;
    const Hwnd ok = CreateWindowEx(0, WC_BUTTON, "OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                                   x, y, buttonWidth, buttonHeight, box, IDOK, nullptr);
    if (okCancel)
        CreateWindowEx(0, WC_BUTTON, "Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP, x + buttonWidth + 8, y,
                       buttonWidth, buttonHeight, box, IDCANCEL, nullptr);
    // An owner the caller had already disabled stays disabled afterwards.
    const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled)
        EnableWindow(owner, false);
    ShowWindow(box, SW_SHOWNORMAL);
    SetFocus(ok);

    while (IsWindow(box))
    {
        Message msg;
        const int got = GetMessage(msg, 0, 0, 0);
        if (got == 0)
        {
            // GetMessage has removed the quit, so it is posted again with its code for the
            // caller's own loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (got < 0)
            break;
        TranslateMessage(msg);
        DispatchMessage(msg);
    }
    if (IsWindow(box))
    {
        // The box outlived the loop; clearing the pointer keeps BoxProc from writing to the result
        // during destruction.
        SetWindowUserData(box, 0);
        DestroyWindow(box);
    }
    if (ownerWasEnabled)
        EnableWindow(owner, true);
    return result.answer;
}

} // namespace Ui
