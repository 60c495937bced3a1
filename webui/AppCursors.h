#pragma once

#include "platform/ui/Types.h"

namespace Gui
{

// Loads a cursor file as the process-wide default cursor (replacing an earlier one); true when it loaded.
// Files larger than a cursor file can be, and images above 256 x 256, are refused.
bool LoadDefaultCursor(const char* path);

// Shows the cursor for a cursor id (the browser engine's cursor types 0 to 41 map to ids 1 to 42); ids 0
// and 1 show the default cursor when one was loaded, else the arrow. Returns whether a cursor had been set
// before.
bool SetApplicationCursor(int cursorId);

// The standard cursor (IDC_ number) for a cursor id; 0 for the default-cursor ids 0 and 1.
int StandardCursorForId(int cursorId);

// The loaded default cursor, 0 when none.
Ui::HCursor GetDefaultCursor();
// Destroys the loaded default cursor.
void ReleaseDefaultCursor();

} // namespace Gui
