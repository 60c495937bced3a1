#include "webui/UiFiles.h"

#include "platform/ui/Window.h"

#include <sys/stat.h>

namespace Gui
{

bool IsFileWithinSize(const std::string& path, uint64_t maxBytes)
{
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0)
    {
        Ui::SetLastError(Ui::ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > maxBytes)
    {
        Ui::SetLastError(Ui::ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

} // namespace Gui
