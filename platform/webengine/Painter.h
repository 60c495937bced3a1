// Draws a page's simple picture: the background colour and the text blocks in order, top to bottom,
// wrapped at the view's width, in one system font. Only what falls inside the view is laid out.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace WebEngineImpl
{

class Painter
{
public:
    Painter();
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // Loads the font; without one only the background is drawn.
    bool Open(const std::string& fontPath);

    // The area a block's text covers; empty (width 0) for a block that is not drawn.
    struct Box
    {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool Contains(int px, int py) const
        {
            return px >= x && px < x + width && py >= y && py < y + height;
        }
    };

    // pixels: width x height words 0xAARRGGBB, row after row. boxes, when given, receives one box per block.
    void Paint(uint32_t* pixels, int width, int height, uint32_t background, uint32_t textColour,
               const std::vector<std::string>& blocks, std::vector<Box>* boxes = nullptr);

    static constexpr int kMargin = 8;
    static constexpr int kPixelSize = 16;

private:
    void* m_library = nullptr;
    void* m_face = nullptr;
    std::unordered_map<uint32_t, int> m_advances;
};

} // namespace WebEngineImpl
