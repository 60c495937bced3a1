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
// Largest cursor image shown.
constexpr int kMaxCursorDimension = 256;

// True when path is a regular file of at most maxBytes. Otherwise false, with the window system's last
// error set (file not found, or invalid data for a file too large or not regular).
bool IsFileWithinSize(const std::string& path, uint64_t maxBytes);

} // namespace Gui
