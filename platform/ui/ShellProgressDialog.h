#pragma once

#include "platform/ui/Types.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Ui
{

// A progress dialog that runs on a thread of its own, so it keeps painting while the caller works: a title,
// three lines of text, a progress bar and (unless PROGDLG_NOCANCEL) a Cancel button. With PROGDLG_MODAL the
// parent window is disabled while the dialog is shown. Cancel (or closing the dialog) only sets
// HasUserCancelled; the owner decides what to do.
class ShellProgressDialog
{
public:
    // Control identifiers inside the dialog.
    static constexpr int IdLine1 = 101; // lines 1 to 3: 101, 102, 103
    static constexpr int IdProgress = 110;

    ShellProgressDialog() = default;
    ~ShellProgressDialog();
    ShellProgressDialog(const ShellProgressDialog&) = delete;
    ShellProgressDialog& operator=(const ShellProgressDialog&) = delete;

    void SetTitle(const std::string& title);
    void SetLine(int line, const std::string& text); // line 1 to 3
    // False when it is already running or the dialog could not be made.
    bool Start(Hwnd parent, unsigned flags);
    void SetProgress(std::uint64_t done, std::uint64_t total);
    bool HasUserCancelled() const { return m_cancelled; }
    // Closes the dialog and waits for its thread; nothing when it is not running.
    void Stop();
    bool IsRunning() const { return m_window.load() != 0; }
    Hwnd Window() const { return m_window; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_title;
    std::string m_lines[3];
    std::thread m_thread;
    std::atomic<Hwnd> m_window{0};
    std::atomic<bool> m_cancelled{false};
    bool m_started = false;
    bool m_ready = false;
    Hwnd m_parent = 0;
    bool m_parentDisabled = false;

    void Run(unsigned flags);
    static std::intptr_t DialogProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);
};

} // namespace Ui
