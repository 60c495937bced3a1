#pragma once

// Built-in controls, registered in every process under the WC_* class names:
// - Button: a push button; a click (mouse, or Space / Enter while focused) sends WM_COMMAND
//   (id, BN_CLICKED) with the button's handle to the parent. BS_DEFPUSHBUTTON draws it as the default.
// - Static: text, wrapped to the control's width; SS_CENTER centres each line.
// - Edit and RichEdit20A: a text box; ES_MULTILINE keeps line breaks, ES_WANTRETURN takes Enter as a new
//   line ('\n'), ES_READONLY refuses typing, ES_AUTOVSCROLL keeps the last line in view. Typing appends at
//   the end; Backspace removes the last character. The wheel scrolls.
// - msctls_progress32: a progress bar (PBM_SETRANGE, PBM_SETRANGE32, PBM_SETPOS, PBM_DELTAPOS,
//   PBM_GETPOS, PBM_GETRANGE); the range starts as 0..100.
// WM_CHAR carries a whole Unicode code point in its word parameter.

#include <string>

namespace Ui
{

std::string EncodeUtf8(char32_t codePoint);

} // namespace Ui
