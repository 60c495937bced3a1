#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Ui
{
class ShellProgressDialog;
}

namespace Gui
{

// The system's progress dialog around one installation: a title, one line of text and a bar of done out
// of a total. Driven from the main thread; the dialog paints on a thread of its own.
class ProgressDialog
{
public:
    ProgressDialog();
    ~ProgressDialog();
    ProgressDialog(const ProgressDialog&) = delete;
    ProgressDialog& operator=(const ProgressDialog&) = delete;

    // Makes the dialog object and, unless noShow, shows it modal (with Cancel when allowCancel) at 1 of
    // total. noShow answers false at once and keeps the object (IsActive is then true). False when the
    // dialog cannot be made.
    bool Start(const char* title, const char* firstLine, int total, bool noShow, bool allowCancel);
    void SetProgress(int done);
    bool IsActive() const { return m_dialog != nullptr; }
    void Stop();

    // Whether the dialog shows (it can exist without being shown).
    bool IsShown() const;
    int GetTotal() const { return m_total; }
    // The dialog's window while it shows, else 0.
    uint64_t GetDialogWindow() const;

private:
    std::unique_ptr<Ui::ShellProgressDialog> m_dialog;
    int m_total = 0;
};

} // namespace Gui
