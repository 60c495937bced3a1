#pragma once

namespace Gui
{

// A message box without an owner: text under the caption title (both UTF-8), with OK and Cancel when
// okCancel, otherwise OK alone. True exactly when the user chose Cancel.
bool ShowMessageBox(const char* title, const char* text, bool okCancel);

} // namespace Gui
