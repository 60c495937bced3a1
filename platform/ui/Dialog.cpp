/*
 * Builds modeless dialogs from templates and supplies their default behaviour.
 * CreateDialogIndirect makes the window, attaches the procedure, creates the controls and then
 * sends WM_INITDIALOG, in that order, so the procedure finds its controls in place.
 * DialogWindowProc offers a message to the attached procedure first and falls back to DefDlgProc
 * when that returns 0.
 */
#include "platform/ui/Dialog.h"

#include "platform/ui/Messages.h"
#include "platform/ui/State.h"
#include "platform/ui/Window.h"

namespace Ui
{
using namespace Detail;

namespace
{

DlgProc ProcOf(Hwnd hwnd)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, hwnd);
    return w ? w->dlgProc : nullptr;
}

Hwnd FirstTabStop(Hwnd dialog)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, dialog);
    if (!w)
        return 0;
    for (Hwnd c : w->children)
        if (auto cw = Find(s, c); cw && cw->visible && (cw->style & WS_TABSTOP) && !(cw->style & WS_DISABLED))
            return c;
    return 0;
}

void FocusFirstControl(Hwnd dialog)
{
    const Hwnd focus = GetFocus();
    {
        State& s = GetState();
        std::lock_guard lock(s.mutex);
        // Focus already on a control inside the dialog is kept, so activating the dialog again
        // does not throw the user back to the first control.
        if (focus && focus != dialog && IsAncestor(s, dialog, focus))
            return;
    }
    if (const Hwnd first = FirstTabStop(dialog))
        SetFocus(first);
}

} // namespace

namespace Detail
{

LResult DialogWindowProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    // The procedure is called without the State mutex, since it may call functions that lock it.
    // Its result 0 means not handled, so it cannot answer a message with 0 and also stop
    // DefDlgProc from running.
    if (DlgProc proc = ProcOf(hwnd))
        if (const std::intptr_t handled = proc(hwnd, message, wParam, lParam))
            return handled;
    return DefDlgProc(hwnd, message, wParam, lParam);
}

} // namespace Detail

Rect MapDialogRect(const Rect& r)
{
    // Edges are converted, not sizes, and each division truncates. An item from y 60 to 74 runs
    // from 97 to 120 and is 23 pixels high, where 14 units alone would give 22.
    return Rect{r.left * DialogBaseUnitX / 4, r.top * DialogBaseUnitY / 8, r.right * DialogBaseUnitX / 4,
                r.bottom * DialogBaseUnitY / 8};
}

bool SetDialogProc(Hwnd dialog, DlgProc proc)
{
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    auto w = Find(s, dialog);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    w->dlgProc = proc;
    return true;
}

Hwnd CreateDialogIndirect(const DialogTemplate& t, Hwnd owner, DlgProc proc, LParam initParam)
{
    Rect r = MapDialogRect(Rect{t.x, t.y, t.x + t.width, t.y + t.height});
    if (t.style & DS_CENTER)
    {
        const Size screen = GetScreenSize();
        const int width = r.Width();
        const int height = r.Height();
        r.left = (screen.width - width) / 2;
        r.top = (screen.height - height) / 2;
        r.right = r.left + width;
        r.bottom = r.top + height;
    }
    // WS_VISIBLE is held back until WM_INITDIALOG has been handled, so the dialog does not appear
    // without its controls.
    const Hwnd dlg = CreateWindowEx(0, WC_DIALOG, t.caption, t.style & ~(WS_VISIBLE | WS_CHILD), r.left,
                                    r.top, r.Width(), r.Height(), owner, 0, nullptr);
    if (!dlg)
        return 0;
    SetDialogProc(dlg, proc);
    for (const DialogItem& item : t.items)
    {
        const Rect ir = MapDialogRect(Rect{item.x, item.y, item.x + item.width, item.y + item.height});
        if (!CreateWindowEx(0, item.className, item.text, item.style | WS_CHILD | WS_VISIBLE, ir.left, ir.top,
                            ir.Width(), ir.Height(), dlg, item.id, nullptr))
        {
            // Saved because DestroyWindow may change the last error, and the caller should see why
            // the control failed.
            const std::uint32_t error = GetLastError();
            DestroyWindow(dlg);
            SetLastError(error);
            return 0;
        }
    }
    SendMessage(dlg, WM_INITDIALOG, static_cast<WParam>(FirstTabStop(dlg)), initParam);
    // The procedure may have destroyed the dialog during WM_INITDIALOG, hence this check and the
    // one in the return.
    if (IsWindow(dlg) && (t.style & WS_VISIBLE))
        ShowWindow(dlg, SW_SHOWNORMAL);
    return IsWindow(dlg) ? dlg : 0;
}

LResult DefDlgProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    switch (message)
    {
    case WM_CLOSE:
    {
        const Hwnd cancel = GetDlgItem(hwnd, IDCANCEL);
        if (cancel && !IsWindowEnabled(cancel))
            return 0;
        // Posted rather than sent, so the command arrives after WM_CLOSE has returned. Nothing
        // here destroys the dialog; that is left to its procedure. A dialog without an IDCANCEL
        // control still gets the command, with handle 0.
        PostMessage(hwnd, WM_COMMAND, MakeWParam(IDCANCEL, BN_CLICKED), static_cast<LParam>(cancel));
        return 0;
    }
    case WM_ACTIVATE:
        // A nonzero high word means the window is minimised, and the focus is then left alone.
        if (LoWord(wParam) != WA_INACTIVE && !HiWord(wParam))
            FocusFirstControl(hwnd);
        return 0;
    case WM_SETFOCUS:
        FocusFirstControl(hwnd);
        return 0;
    case WM_INITDIALOG:
        return 1;
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

} // namespace Ui
