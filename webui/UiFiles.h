#pragma once

#include <cstdint>
#include <string>

namespace Gui
{

// Upper bounds for image files read from disk (icons, cursors, the splash logo): they come from settings,
// so a huge or odd file must not take the launcher's memory.
constexpr uint64_t kMaxIconFileBytes = 1024 * 1024;
constexpr uint64_t kMaxCursorFileBytes = 1024 * 1024;
constexpr uint64_t kMaxLogoFileBytes = 32 * 1024 * 1024;
// Largest splash logo read, in either direction.
constexpr int kMaxLogoDimension = 4096;
// Largest cursor image shown.
constexpr int kMaxCursorDimension = 256;

// True when path is a regular file of at most maxBytes. Otherwise false, with the window system's last
// error set (file not found, or invalid data for a file too large or not regular).
bool IsFileWithinSize(const std::string& path, uint64_t maxBytes);

// True when path is a bitmap file within IsFileWithinSize(path, maxBytes) whose header declares at most
// maxDimension pixels in either direction, so that decoding it cannot take more than that much memory.
bool IsBitmapWithinSize(const std::string& path, uint64_t maxBytes, int maxDimension);

} // namespace Gui
