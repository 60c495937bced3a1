/*
 * Keeps one loaded cursor for the whole process and turns cursor ids into shown cursors.
 * LoadDefaultCursor replaces the kept cursor only after the new one has passed the checks, so a
 * failed load leaves the earlier one in place. SetApplicationCursor asks StandardCursorForId first
 * and takes the loaded cursor, or the arrow, when the answer is 0.
 */
#include "webui/AppCursors.h"

#include "platform/ui/Cursors.h"
#include "platform/ui/Window.h"
#include "webui/UiFiles.h"

namespace Gui
{

namespace
{
Ui::HCursor g_defaultCursor = 0;
}

bool LoadDefaultCursor(const char* path)
{
    // The size is checked first, so an oversized file never reaches the cursor loader.
    if (!path || !IsFileWithinSize(path, kMaxCursorFileBytes))
    {
        return false;
    }
    const Ui::HCursor cursor = Ui::LoadCursorFromFile(path);
    if (!cursor)
    {
        return false;
    }
    const std::optional<Ui::Image> image = Ui::GetCursorImage(cursor);
    if (!image || image->width > kMaxCursorDimension || image->height > kMaxCursorDimension)
    {
        Ui::DestroyCursor(cursor);
        Ui::SetLastError(Ui::ERROR_INVALID_DATA);
        return false;
    }
    const Ui::HCursor old = g_defaultCursor;
    g_defaultCursor = cursor;
    if (old)
    {
        // If the old default is on show, the new one takes its place before the old handle is
        // destroyed; otherwise the shown cursor would be a destroyed one.
        if (Ui::GetCursor() == old)
        {
            Ui::SetCursor(cursor);
        }
        Ui::DestroyCursor(old);
    }
    return true;
}

int StandardCursorForId(int cursorId)
{
    switch (cursorId)
    {
    case 0:
    case 1:
        return 0;
    case 2:
        return Ui::IDC_CROSS;
    case 3:
        return Ui::IDC_HAND;
    case 4:
        return Ui::IDC_IBEAM;
    case 5:
        return Ui::IDC_WAIT;
    case 6:
        return Ui::IDC_HELP;
    case 8:
        return Ui::IDC_UPARROW;
    case 15:
    case 19:
        return Ui::IDC_SIZENS;
    case 16:
    case 20:
        return Ui::IDC_SIZEWE;
    case 17:
        return Ui::IDC_SIZENESW;
    case 18:
        return Ui::IDC_SIZENWSE;
    case 36:
    case 39:
        return Ui::IDC_NO;
    default:
        // Ids 21 to 30 share one cursor; the other ids without a case, such as 7, 31 or -1, give
        // the arrow.
        if (cursorId >= 21 && cursorId <= 30)
        {
            return Ui::IDC_SIZEALL;
        }
        return Ui::IDC_ARROW;
    }
}

bool SetApplicationCursor(int cursorId)
{
    const int standard = StandardCursorForId(cursorId);
    Ui::HCursor cursor = 0;
    if (standard == 0)
    {
        cursor = g_defaultCursor ? g_defaultCursor : Ui::LoadCursor(Ui::IDC_ARROW);
    }
    else
    {
        cursor = Ui::LoadCursor(standard);
    }
    return Ui::SetCursor(cursor) != 0;
}

Ui::HCursor GetDefaultCursor()
{
    return g_defaultCursor;
}

void ReleaseDefaultCursor()
{
    if (g_defaultCursor)
    {
        Ui::DestroyCursor(g_defaultCursor);
        // Cleared so that a second release does nothing and ids 0 and 1 fall back to the arrow.
        g_defaultCursor = 0;
    }
}

} // namespace Gui
