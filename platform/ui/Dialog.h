#pragma once

#include "platform/ui/Types.h"

#include <string>
#include <vector>

namespace Ui
{

// Dialog templates are laid out in dialog units: a horizontal unit is a quarter of DialogBaseUnitX pixels
// and a vertical unit an eighth of DialogBaseUnitY pixels.
constexpr int DialogBaseUnitX = 6;
constexpr int DialogBaseUnitY = 13;

struct DialogItem
{
    std::string className; // WC_BUTTON, WC_STATIC, WC_EDIT, WC_RICHEDIT, WC_PROGRESS or a registered class
    int id = -1;
    std::string text;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint32_t style = 0; // WS_CHILD and WS_VISIBLE are added
};

struct DialogTemplate
{
    std::string caption;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint32_t style = WS_POPUP | WS_CAPTION; // DS_CENTER centres it on the screen
    std::vector<DialogItem> items;
};

Rect MapDialogRect(const Rect& dialogUnits);

// A modeless dialog on the calling thread: the window, its controls, then WM_INITDIALOG (wParam: the first
// control with WS_TABSTOP, lParam: initParam) to proc. Shown when the template's style has WS_VISIBLE.
// 0 when a control's class is unknown.
Hwnd CreateDialogIndirect(const DialogTemplate& tmpl, Hwnd owner, DlgProc proc, LParam initParam);
// Attaches a dialog procedure to a window of class WC_DIALOG.
bool SetDialogProc(Hwnd dialog, DlgProc proc);

// The default handling of dialogs: WM_CLOSE posts WM_COMMAND IDCANCEL (nothing when the IDCANCEL control
// is disabled); activation gives the focus to the first enabled control with WS_TABSTOP; the rest as
// DefWindowProc.
LResult DefDlgProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam);

} // namespace Ui
