/*
 * Draws blocks of text into a 32-bit pixel buffer with one FreeType font, wrapping words at the
 * margins. Open has to succeed before Paint can show text; without a face, Paint only fills the
 * background. Paint decodes each visible block to code points, measures words through a cache of
 * advances, then renders glyph by glyph and blends them in. It can also report the box each block
 * took up, which lets a caller relate a position to a block.
 */
#include "platform/webengine/Painter.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

namespace WebEngineImpl
{

namespace
{

// Malformed input never stops decoding: a bad lead byte or broken sequence yields U+FFFD and skips
// one byte, so the next valid character is still found.
std::vector<uint32_t> DecodeUtf8(const std::string& text)
{
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0)
        {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte. For C3 A9, extra is 1, the mask 0x1F
        // leaves 3, and the next byte gives 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k)
        {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!ok)
        {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

uint32_t Blend(uint32_t under, uint32_t colour, unsigned alpha)
{
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8)
    {
        unsigned a = (under >> shift) & 0xFF;
        unsigned b = (colour >> shift) & 0xFF;
        // Adding 127 rounds to nearest; alpha 0 returns under's channel and 255 the colour's
        // exactly. White over black at alpha 128 gives 128.
        out |= ((a * (255 - alpha) + b * alpha + 127) / 255) << shift;
    }
    return out;
}

} // namespace

Painter::Painter() = default;

Painter::~Painter()
{
    if (m_face)
    {
        // The face goes first, as FT_Done_FreeType also destroys the faces of its library and
        // would leave this handle dangling.
        FT_Done_Face(static_cast<FT_Face>(m_face));
    }
    if (m_library)
    {
        FT_Done_FreeType(static_cast<FT_Library>(m_library));
    }
}

bool Painter::Open(const std::string& fontPath)
{
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
    {
        return false;
    }
    // Stored before the font is opened, so the destructor releases the library even if the font
    // fails to load.
    m_library = library;
    FT_Face face = nullptr;
    if (FT_New_Face(library, fontPath.c_str(), 0, &face) != 0)
    {
        return false;
    }
    m_face = face;
    FT_Set_Pixel_Sizes(face, 0, kPixelSize);
    return true;
}

void Painter::Paint(uint32_t* pixels, int width, int height, uint32_t background, uint32_t textColour,
                    const std::vector<std::string>& blocks, std::vector<Box>* boxes)
{
    if (boxes)
    {
        // Blocks below the bottom of the view are never laid out and keep this default box.
        boxes->assign(blocks.size(), Box());
    }
    // The product is taken in 64 bits, since width times height can exceed an int.
    for (long long i = 0, n = static_cast<long long>(width) * height; i < n; ++i)
    {
        pixels[i] = background;
    }
    FT_Face face = static_cast<FT_Face>(m_face);
    if (face == nullptr)
    {
        return;
    }
    // FreeType metrics are in 1/64 pixel, hence the shift by 6.
    const int lineHeight = static_cast<int>(face->size->metrics.height >> 6);
    const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
    const int right = width - kMargin;
    int top = kMargin;

    // Advances are asked of FreeType once per character and kept (the font and its size never change).
    auto advanceOf = [&](uint32_t cp) -> int
    {
        auto known = m_advances.find(cp);
        if (known != m_advances.end())
        {
            return known->second;
        }
        // A character that fails to load is cached with advance 0 and takes no room. Loading
        // overwrites the face's single glyph slot, which is why drawGlyph loads again before it
        // reads the bitmap.
        const int advance =
            FT_Load_Char(face, cp, FT_LOAD_DEFAULT) != 0 ? 0 : static_cast<int>(face->glyph->advance.x >> 6);
        m_advances.emplace(cp, advance);
        return advance;
    };
    auto drawGlyph = [&](uint32_t cp, int penX, int baseline)
    {
        if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0)
        {
            return;
        }
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        int x0 = penX + face->glyph->bitmap_left;
        // bitmap_top counts upwards from the baseline, while y grows downwards.
        int y0 = baseline - face->glyph->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row)
        {
            int y = y0 + static_cast<int>(row);
            if (y < 0 || y >= height)
            {
                continue;
            }
            for (unsigned col = 0; col < bitmap.width; ++col)
            {
                int x = x0 + static_cast<int>(col);
                unsigned alpha = bitmap.buffer[row * bitmap.pitch + col];
                if (x < 0 || x >= width || alpha == 0)
                {
                    continue;
                }
                uint32_t& p = pixels[static_cast<long long>(y) * width + x];
                p = Blend(p, textColour, alpha);
            }
        }
    };

    for (size_t blockIndex = 0; blockIndex < blocks.size(); ++blockIndex)
    {
        if (top >= height)
        {
            break;
        }
        // Words of the block, wrapped at the right margin; a word wider than the line is broken anywhere.
        std::vector<uint32_t> text = DecodeUtf8(blocks[blockIndex]);
        const int blockTop = top;
        int widest = kMargin;
        int penX = kMargin;
        size_t i = 0;
        // Only what is visible is laid out: below the view's bottom nothing is drawn.
        while (i < text.size() && top < height)
        {
            size_t end = i;
            while (end < text.size() && text[end] != ' ')
            {
                ++end;
            }
            int wordWidth = 0;
            for (size_t k = i; k < end; ++k)
            {
                wordWidth += advanceOf(text[k]);
            }
            // With right at 100, the pen at 80 and a word of 30, the word moves to the next line.
            // At the margin it stays, as a new line would give it no more room.
            if (penX > kMargin && penX + wordWidth > right)
            {
                penX = kMargin;
                top += lineHeight;
            }
            for (size_t k = i; k < end; ++k)
            {
                int advance = advanceOf(text[k]);
                if (penX > kMargin && penX + advance > right)
                {
                    penX = kMargin;
                    top += lineHeight;
                }
                // Breaking a long word can pass the bottom edge in mid-word; the rest is still
                // measured, but not drawn.
                if (top < height)
                {
                    drawGlyph(text[k], penX, top + ascender);
                }
                penX += advance;
                widest = std::max(widest, penX);
            }
            if (end < text.size())
            {
                // The space moves the pen without touching widest, so trailing spaces do not widen
                // the box.
                penX += advanceOf(' ');
            }
            i = end + 1;
        }
        if (boxes)
        {
            (*boxes)[blockIndex] = {kMargin, blockTop, widest - kMargin, top + lineHeight - blockTop};
        }
        // top still marks the block's last line here, so this steps past it and adds a gap; an
        // empty block also takes up one line.
        top += lineHeight + kMargin / 2;
    }
}

} // namespace WebEngineImpl
