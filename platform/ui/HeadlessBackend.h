#pragma once

// The headless backend keeps every window in memory. Tests set the screen size, script the answers of
// message boxes and read back what was drawn. The functions below act on the headless backend in use and
// do nothing (or return empty values) under another backend.

#include "platform/ui/Backend.h"
#include "platform/ui/Image.h"
#include "platform/ui/Region.h"
#include "platform/ui/Types.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ui
{

std::unique_ptr<Backend> MakeHeadlessBackend();

namespace Headless
{

// Text is measured at a fixed CharWidth per character and LineHeight per line.
constexpr int CharWidth = 6;
constexpr int LineHeight = 13;
constexpr int DefaultScreenWidth = 1920;
constexpr int DefaultScreenHeight = 1080;

void SetScreenSize(int width, int height);

struct ShownMessageBox
{
    std::string text;
    std::string caption;
    unsigned type = 0;
    int answer = 0;
};
// The answer (IDOK, IDCANCEL) of the next message box; without one a box answers IDOK.
void QueueMessageBoxAnswer(int answer);
std::vector<ShownMessageBox> MessageBoxes();

struct DrawnText
{
    Point at; // client coordinates of the top-level window
    std::string text;
    Color color = 0;
};

// The client-area pixels of a top-level window as drawn (0x00RRGGBB in the bytes' blue, green, red order;
// the fourth byte as blitted), rows top-down. Empty for an unknown window.
std::vector<std::uint32_t> ReadPixels(Hwnd topLevel);
Size SurfaceSize(Hwnd topLevel);
// Number of BlitPixels calls that reached the window.
int BlitCount(Hwnd topLevel);
// Texts drawn and not painted over since.
std::vector<DrawnText> Texts(Hwnd topLevel);
// The state of the native window as the window system last set it.
Backend::ShowState NativeShowState(Hwnd topLevel);
std::optional<Region> NativeShape(Hwnd topLevel);
std::string NativeTitle(Hwnd topLevel);
std::optional<Image> NativeIcon(Hwnd topLevel);
Hwnd NativeCapture();
Hwnd NativeActive();
HCursor NativeCursor();

} // namespace Headless
} // namespace Ui
