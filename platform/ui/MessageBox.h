#pragma once

#include "platform/ui/Types.h"

#include <string_view>

namespace Ui
{

// A modal message box (MB_OK or MB_OKCANCEL, icon flags accepted and not drawn) with text and caption.
// Returns IDOK or IDCANCEL; closing a box without a Cancel button answers IDOK. While it is shown the
// calling thread's other windows keep receiving their messages and the owner (if any) is disabled. A
// WM_QUIT taken meanwhile ends the box and is posted again. The headless backend shows nothing and answers
// as scripted (Headless::QueueMessageBoxAnswer).
int MessageBox(Hwnd owner, std::string_view text, std::string_view caption, unsigned type);

} // namespace Ui
