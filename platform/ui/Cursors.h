#pragma once

#include "platform/ui/Image.h"
#include "platform/ui/Types.h"

#include <optional>
#include <string>

namespace Ui
{

// A standard cursor by its IDC_ number (one shared handle per number); 0 for an unknown number.
HCursor LoadCursor(int standardId);
// A cursor file (.cur; an .ico file is taken with its hotspot at the top-left corner).
HCursor LoadCursorFromFile(const std::string& path);
// Standard cursors are shared and are not destroyed.
bool DestroyCursor(HCursor cursor);
// Makes cursor the cursor shown over the program's windows; returns the one set before (0 when none).
HCursor SetCursor(HCursor cursor);
HCursor GetCursor();
// The IDC_ number of a standard cursor, 0 for a cursor loaded from a file or an unknown handle.
int GetCursorStandardId(HCursor cursor);
std::optional<Image> GetCursorImage(HCursor cursor);

// An icon of width x height from an .ico file.
HIcon LoadIconFromFile(const std::string& path, int width, int height);
bool DestroyIcon(HIcon icon);
std::optional<Image> GetIconImage(HIcon icon);

} // namespace Ui
