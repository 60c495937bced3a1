/*
 * Shows a progress dialog from a second thread while the caller works. Start launches the thread
 * and blocks until Run has made the window or failed; Run then pumps messages until the window is
 * gone. Text setters store under m_mutex and forward to a live window, while m_window and
 * m_cancelled are atomics that can be read without it. Stop posts a private message that
 * DialogProc answers by destroying the window, then joins the thread.
 */
#include "platform/ui/ShellProgressDialog.h"

#include "platform/ui/Dialog.h"
#include "platform/ui/Messages.h"
#include "platform/ui/Window.h"

#include "platform/minidump/SignalStack.h"

namespace Ui
{
namespace
{
constexpr std::uint32_t WM_END_DIALOG = WM_APP + 1;
}

ShellProgressDialog::~ShellProgressDialog()
{
    Stop();
}

void ShellProgressDialog::SetTitle(const std::string& title)
{
    std::lock_guard lock(m_mutex);
    // Kept even with no window, so a title set before Start is picked up by Run.
    m_title = title;
    if (const Hwnd w = m_window)
        SetWindowText(w, title);
}

void ShellProgressDialog::SetLine(int line, const std::string& text)
{
    if (line < 1 || line > 3)
        return;
    std::lock_guard lock(m_mutex);
    m_lines[line - 1] = text;
    if (const Hwnd w = m_window)
        SetDlgItemText(w, IdLine1 + line - 1, text);
}

bool ShellProgressDialog::Start(Hwnd parent, unsigned flags)
{
    std::unique_lock lock(m_mutex);
    if (m_started)
        return false;
    m_started = true;
    m_ready = false;
    m_cancelled = false;
    m_thread = std::thread(
        [this, flags]
        {
            Minidump::ScopedSignalStack signalStack; // an overflow here is reported too
            Run(flags);
        });
    // The wait gives up m_mutex, which Run needs to copy the texts and to publish m_window.
    m_cv.wait(lock, [this] { return m_ready; });
    if (!m_window)
    {
        lock.unlock();
        // A std::thread left joinable would terminate the program when it is assigned again or
        // destroyed.
        m_thread.join();
        m_started = false;
        return false;
    }
    m_parent = parent;
    // A parent that was already disabled is not recorded, so Stop won't enable a window that
    // something else had disabled.
    if ((flags & PROGDLG_MODAL) && parent && IsWindowEnabled(parent))
    {
        m_parentDisabled = true;
        lock.unlock();
        EnableWindow(parent, false);
    }
    return true;
}

void ShellProgressDialog::SetProgress(std::uint64_t done, std::uint64_t total)
{
    const Hwnd w = m_window;
    if (!w)
        return;
    // The bar counts in int; large totals are scaled down together with the done count.
    while (total > 0x7FFFFFFF)
    {
        // Halving both keeps the ratio: a total of 0x100000000 takes two rounds and ends as
        // 0x40000000.
        total >>= 1;
        done >>= 1;
    }
    const Hwnd bar = GetDlgItem(w, IdProgress);
    SendMessage(bar, PBM_SETRANGE32, 0, static_cast<LParam>(total));
    SendMessage(bar, PBM_SETPOS, static_cast<WParam>(done), 0);
}

void ShellProgressDialog::Stop()
{
    std::unique_lock lock(m_mutex);
    if (!m_started)
        return;
    if (const Hwnd w = m_window)
        PostMessage(w, WM_END_DIALOG, 0, 0);
    // Run locks m_mutex to clear m_window before it ends, so joining with the lock held would
    // deadlock.
    lock.unlock();
    if (m_thread.joinable())
        m_thread.join();
    lock.lock();
    m_started = false;
    if (m_parentDisabled)
    {
        m_parentDisabled = false;
        lock.unlock();
        EnableWindow(m_parent, true);
    }
}

std::intptr_t ShellProgressDialog::DialogProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam)
{
    auto* self = reinterpret_cast<ShellProgressDialog*>(GetWindowUserData(hwnd));
    switch (message)
    {
    case WM_COMMAND:
        if (LoWord(wParam) == IDCANCEL && self)
            self->m_cancelled = true;
        return 1;
    case WM_CLOSE:
        // Without a Cancel button the close request is swallowed; either way the window stays
        // until WM_END_DIALOG.
        if (self && GetDlgItem(hwnd, IDCANCEL))
            self->m_cancelled = true;
        return 1;
    case WM_END_DIALOG:
        DestroyWindow(hwnd);
        return 1;
    default:
        return 0;
    }
}

void ShellProgressDialog::Run(unsigned flags)
{
    DialogTemplate t;
    {
        std::lock_guard lock(m_mutex);
        t.caption = m_title;
        t.width = 260;
        t.height = 100;
        t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER;
        for (int i = 0; i < 3; ++i)
            t.items.push_back(
                DialogItem{WC_STATIC, IdLine1 + i, m_lines[i], 7, 7 + i * 12, 246, 10, SS_LEFT});
        t.items.push_back(DialogItem{WC_PROGRESS, IdProgress, "", 7, 45, 246, 12, PBS_SMOOTH | WS_BORDER});
        if (!(flags & PROGDLG_NOCANCEL))
            t.items.push_back(DialogItem{WC_BUTTON, IDCANCEL, "Cancel", 203, 79, 50, 14, WS_TABSTOP});
    }
    const Hwnd dlg = CreateDialogIndirect(t, 0, nullptr, 0);
    if (dlg)
    {
        // Set before the dialog procedure, which reads this pointer back from the window.
        SetWindowUserData(dlg, reinterpret_cast<std::intptr_t>(this));
        SetDialogProc(dlg, DialogProc);
        ShowWindow(dlg, SW_SHOWNORMAL);
    }
    {
        std::lock_guard lock(m_mutex);
        m_window = dlg;
        // Set on failure too, or Start would wait for ever.
        m_ready = true;
    }
    m_cv.notify_all();
    if (!dlg)
        return;
    Message msg;
    // IsWindow comes first so that the loop ends after the destroying message instead of blocking
    // in GetMessage.
    while (IsWindow(dlg) && GetMessage(msg, 0, 0, 0) > 0)
    {
        TranslateMessage(msg);
        DispatchMessage(msg);
    }
    std::lock_guard lock(m_mutex);
    m_window = 0;
}

} // namespace Ui
