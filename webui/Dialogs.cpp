/*
 * Wraps the platform message box, passing null texts as empty and reducing the answer to Cancel or
 * not.
 */
#include "webui/Dialogs.h"

#include "platform/ui/MessageBox.h"

namespace Gui
{

bool ShowMessageBox(const char* title, const char* text, bool okCancel)
{
    const int answer =
        Ui::MessageBox(0, text ? text : "", title ? title : "", okCancel ? Ui::MB_OKCANCEL : Ui::MB_OK);
    return answer == Ui::IDCANCEL;
}

} // namespace Gui
