/*
 * Checks image files before they are decoded, first by type and size on disk, then by the
 * dimensions in the bitmap header. Each refusal sets the window system's last error, so a caller
 * can log the reason.
 */
#include "webui/UiFiles.h"

#include "platform/ui/Window.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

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

bool IsBitmapWithinSize(const std::string& path, uint64_t maxBytes, int maxDimension)
{
    if (!IsFileWithinSize(path, maxBytes))
    {
        return false;
    }
    // File header (14 bytes), then the info header: its size, width and height, little-endian.
    unsigned char header[26] = {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A file shorter than 26 bytes counts as invalid data, since its dimensions cannot be read.
    const bool read = file && std::fread(header, 1, sizeof(header), file) == sizeof(header);
    if (file)
    {
        std::fclose(file);
    }
    if (!read)
    {
        Ui::SetLastError(Ui::ERROR_INVALID_DATA);
        return false;
    }
    auto at = [&](int i)
    {
        return static_cast<int32_t>(header[i] | header[i + 1] << 8 | header[i + 2] << 16 |
                                    uint32_t(header[i + 3]) << 24);
    };
    // A negative height marks a bitmap stored top row first, so the magnitude is compared.
    // Widening to 64 bits first keeps the smallest 32-bit value from overflowing in the negation.
    const int64_t width = std::llabs(static_cast<int64_t>(at(18)));
    const int64_t height = std::llabs(static_cast<int64_t>(at(22)));
    if (width > maxDimension || height > maxDimension)
    {
        Ui::SetLastError(Ui::ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

} // namespace Gui
