/*
 * Wraps the shell's progress dialog so that it can exist without being shown and is stopped before
 * it is released. Start replaces an earlier dialog, and without a dialog the other methods do
 * nothing or answer false or 0.
 */
#include "webui/ProgressDialog.h"

#include "platform/ui/ShellProgressDialog.h"
#include "platform/ui/Types.h"

#include <new>

namespace Gui
{

ProgressDialog::ProgressDialog() = default;

// Defined here because unique_ptr needs the complete ShellProgressDialog to delete it; the header
// only declares that type.
ProgressDialog::~ProgressDialog()
{
    Stop();
}

bool ProgressDialog::Start(const char* title, const char* firstLine, int total, bool noShow, bool allowCancel)
{
    Stop();
    m_dialog.reset(new (std::nothrow) Ui::ShellProgressDialog());
    if (!m_dialog)
    {
        return false;
    }
    // Returns before m_total is set, so GetTotal keeps its earlier value.
    if (noShow)
    {
        return false;
    }
    m_total = total;
    m_dialog->SetTitle(title ? title : "");
    m_dialog->SetLine(1, firstLine ? firstLine : "");
    const unsigned flags = allowCancel ? Ui::PROGDLG_MODAL : Ui::PROGDLG_MODAL | Ui::PROGDLG_NOCANCEL;
    if (!m_dialog->Start(0, flags))
    {
        // Not shown: report the failure rather than a dialog that is not there.
        m_dialog.reset();
        return false;
    }
    SetProgress(0);
    SetProgress(1);
    return true;
}

void ProgressDialog::SetProgress(int done)
{
    if (m_dialog && m_dialog->IsRunning())
    {
        // Negative values become 0, as the cast would turn -1 into a huge unsigned number.
        m_dialog->SetProgress(done < 0 ? 0 : static_cast<uint64_t>(done),
                              m_total < 0 ? 0 : static_cast<uint64_t>(m_total));
    }
}

bool ProgressDialog::IsShown() const
{
    return m_dialog && m_dialog->IsRunning();
}

uint64_t ProgressDialog::GetDialogWindow() const
{
    return m_dialog ? m_dialog->Window() : 0;
}

void ProgressDialog::Stop()
{
    if (m_dialog)
    {
        m_dialog->Stop();
        m_dialog.reset();
    }
}

} // namespace Gui
