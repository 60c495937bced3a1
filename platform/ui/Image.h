#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Ui
{

// A 32-bit image, rows top-down. Each pixel is 0xAARRGGBB, so in memory (little-endian) its bytes are blue,
// green, red and alpha: the layout that BlitPixels takes.
struct Image
{
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    int hotspotX = 0; // cursors only
    int hotspotY = 0;

    const std::uint8_t* Bytes() const { return reinterpret_cast<const std::uint8_t*>(pixels.data()); }
};

// Decoders for the classic bitmap (.bmp), icon (.ico) and cursor (.cur) files. Uncompressed device-
// independent bitmaps of 1, 4, 8, 24 and 32 bits per pixel are understood; icon entries stored as PNG are
// not. Each sets the thread's last error (ERROR_FILE_NOT_FOUND, ERROR_INVALID_DATA) on failure.
std::optional<Image> DecodeBitmap(std::span<const std::uint8_t> fileBytes);
// Picks the entry of exactly width x height, otherwise the largest, and scales it to width x height when
// both are non-zero. Cursor files give the entry's hotspot (scaled along).
std::optional<Image> DecodeIconFile(std::span<const std::uint8_t> fileBytes, int width, int height);

std::optional<Image> LoadBitmapFile(const std::string& path);
std::optional<Image> LoadIconFile(const std::string& path, int width, int height);

} // namespace Ui
