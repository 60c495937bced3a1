#pragma once

#include "platform/ui/Types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Ui
{

struct PaintStruct
{
    Rect paint; // client coordinates
    bool erased = false;
};

// Sends WM_ERASEBKGND when an erase is pending and marks the window as painted.
bool BeginPaint(Hwnd hwnd, PaintStruct& ps);
void EndPaint(Hwnd hwnd, const PaintStruct& ps);

// Copies width x height pixels of 4 bytes (blue, green, red, unused) with rows top-down, rowSpan bytes
// apart, to (x, y) of the window's client area, clipped to it. False for a window that does not exist.
bool BlitPixels(Hwnd hwnd, int x, int y, int width, int height, const void* pixels, int rowSpan);
bool FillRect(Hwnd hwnd, const Rect& rect, Color color);
bool FrameRect(Hwnd hwnd, const Rect& rect, Color color); // a one-pixel frame inside rect
// One line of UTF-8 text with its top-left corner at (x, y).
bool DrawText(Hwnd hwnd, int x, int y, std::string_view utf8, Color color);
Size GetTextExtent(std::string_view utf8);
int GetLineHeight();
// Breaks text at '\n' and, between words, where a line would be wider than width.
std::vector<std::string> WrapText(std::string_view utf8, int width);

// Colours of the built-in controls and dialogs.
constexpr Color ColorFace = 0xF0F0F0;
constexpr Color ColorWindow = 0xFFFFFF;
constexpr Color ColorText = 0x000000;
constexpr Color ColorGrayText = 0x6D6D6D;
constexpr Color ColorFrame = 0x7A7A7A;
constexpr Color ColorHighlight = 0x0078D7;
constexpr Color ColorProgress = 0x06B025;

} // namespace Ui
