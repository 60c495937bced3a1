/*
 * Turns the bytes of bitmap, icon and cursor files into top-down 32-bit images. The Load functions
 * read a whole file and hand it to DecodeBitmap or DecodeIconFile, which check the file header and
 * find the bitmap inside. Both leave the pixels to DecodeDib, which handles row order, palettes,
 * alpha and masks. A refused input comes back as nullopt with the thread's last error set.
 */
#include "platform/ui/Image.h"

#include "platform/ui/Window.h"

#include <bit>
#include <fstream>
#include <iterator>

static_assert(std::endian::native == std::endian::little, "pixel layout assumes a little-endian machine");

namespace Ui
{
namespace
{

// Reads a little-endian value, or 0 when it would run past the end. Headers can thus be read
// before the size is checked, provided that a zero is then refused or harmless.
std::uint32_t Read16(std::span<const std::uint8_t> b, std::size_t at)
{
    return at + 2 <= b.size() ? std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 : 0;
}

std::uint32_t Read32(std::span<const std::uint8_t> b, std::size_t at)
{
    return at + 4 <= b.size() ? Read16(b, at) | Read16(b, at + 2) << 16 : 0;
}

// Lets a decoder set the error and leave in one statement.
std::optional<Image> Invalid()
{
    SetLastError(ERROR_INVALID_DATA);
    return std::nullopt;
}

// Decodes a device-independent bitmap that starts with its info header. With iconMask the height is
// doubled and an AND mask follows the colour bits (icon and cursor entries).
std::optional<Image> DecodeDib(std::span<const std::uint8_t> dib, bool iconMask, std::size_t bitsOffset = 0)
{
    // A buffer too short for this field reads as 0 and fails the test for 40. The fields read next
    // all lie within those first 40 bytes.
    const std::uint32_t headerSize = Read32(dib, 0);
    if (headerSize < 40 || headerSize > dib.size())
        return Invalid();
    const auto width = static_cast<std::int32_t>(Read32(dib, 4));
    auto height = static_cast<std::int32_t>(Read32(dib, 8));
    const std::uint32_t bitCount = Read16(dib, 14);
    const std::uint32_t compression = Read32(dib, 16);
    std::uint32_t colorsUsed = Read32(dib, 32);
    if (iconMask)
        height /= 2;
    // A negative height means that the rows are stored top-down. The sign is kept here because
    // height is made positive below.
    const bool topDown = height < 0;
    // Checked before the sign is dropped, so that the lowest int is refused rather than negated.
    if (width <= 0 || width > 16384 || height == 0 || height < -16384 || height > 16384)
        return Invalid();
    if (topDown)
        height = -height;
    // BI_RGB, or BI_BITFIELDS with the standard masks at 32 bits.
    if (compression != 0 && !(compression == 3 && bitCount == 32))
        return Invalid();
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32)
        return Invalid();

    // With a 40-byte header the three 4-byte colour masks of BI_BITFIELDS follow it. Longer
    // headers hold the masks inside themselves.
    std::size_t paletteAt = headerSize;
    if (compression == 3 && headerSize == 40)
        paletteAt += 12;
    std::vector<std::uint32_t> palette;
    if (bitCount <= 8)
    {
        // Zero stands for a full palette, such as 16 entries at 4 bits. A larger count is cut to
        // what an index can address.
        if (colorsUsed == 0 || colorsUsed > (1u << bitCount))
            colorsUsed = 1u << bitCount;
        if (paletteAt + colorsUsed * 4 > dib.size())
            return Invalid();
        for (std::uint32_t i = 0; i < colorsUsed; ++i)
            palette.push_back(Read32(dib, paletteAt + i * 4) & 0xFFFFFF);
    }
    // Rows are padded to a multiple of 4 bytes. Two pixels at 24 bits are 48 bits, and (48 + 31) /
    // 32 = 2 units make 8 bytes.
    const std::size_t rowBytes = ((std::size_t(width) * bitCount + 31) / 32) * 4;
    // Icon entries give no offset, so their pixels follow the palette directly.
    const std::size_t bitsAt = bitsOffset ? bitsOffset : paletteAt + palette.size() * 4;
    const std::size_t maskRowBytes = ((std::size_t(width) + 31) / 32) * 4;
    const std::size_t maskAt = bitsAt + rowBytes * height;
    // maskAt is also the end of the colour bits, so this one test covers each source row read
    // below.
    if (maskAt > dib.size())
        return Invalid();
    // A mask that does not fit is ignored rather than refused.
    const bool haveMask = iconMask && maskAt + maskRowBytes * height <= dib.size();

    Image image;
    image.width = width;
    image.height = height;
    image.pixels.resize(std::size_t(width) * height);
    bool anyAlpha = false;
    for (int row = 0; row < height; ++row)
    {
        const int y = topDown ? row : height - 1 - row;
        const std::uint8_t* src = dib.data() + bitsAt + rowBytes * row;
        for (int x = 0; x < width; ++x)
        {
            std::uint32_t px = 0;
            switch (bitCount)
            {
            case 32:
                px = std::uint32_t(src[x * 4]) | std::uint32_t(src[x * 4 + 1]) << 8 |
                     std::uint32_t(src[x * 4 + 2]) << 16 | std::uint32_t(src[x * 4 + 3]) << 24;
                break;
            case 24:
                px = std::uint32_t(src[x * 3]) | std::uint32_t(src[x * 3 + 1]) << 8 |
                     std::uint32_t(src[x * 3 + 2]) << 16;
                break;
            default:
            {
                // Packed pixels start at the high bits of a byte. At 4 bits, pixel 0 is shifted
                // right by 4 and pixel 1 by 0.
                const std::size_t bit = std::size_t(x) * bitCount;
                const unsigned index = (src[bit / 8] >> (8 - bitCount - bit % 8)) & ((1u << bitCount) - 1);
                // A palette may be shorter than the index range; an index beyond it gives black.
                px = index < palette.size() ? palette[index] : 0;
            }
            }
            // Only 32-bit sources can set this: palette entries are cut to 24 bits and 24-bit
            // pixels have no fourth byte.
            if (px >> 24)
                anyAlpha = true;
            image.pixels[std::size_t(y) * width + x] = px;
        }
    }
    // Plain bitmaps and icons without alpha are opaque, except where an icon's AND mask is set.
    const bool useAlpha = iconMask && bitCount == 32 && anyAlpha;
    if (!useAlpha)
    {
        for (int row = 0; row < height; ++row)
        {
            const int y = topDown ? row : height - 1 - row;
            const std::uint8_t* mask = haveMask ? dib.data() + maskAt + maskRowBytes * row : nullptr;
            for (int x = 0; x < width; ++x)
            {
                std::uint32_t& px = image.pixels[std::size_t(y) * width + x];
                // The leftmost pixel is the highest bit: x = 9 tests bit 6 of byte 1.
                const bool transparent = mask && ((mask[x / 8] >> (7 - x % 8)) & 1);
                px = transparent ? 0 : ((px & 0xFFFFFF) | 0xFF000000u);
            }
        }
    }
    return image;
}

// Picks the nearest source pixel by integer division. From width 2 to 4, columns 0 to 3 read 0, 0,
// 1, 1, and a hotspot at 1 moves to 2. The source must not have a zero side, which DecodeDib
// ensures.
Image Scale(const Image& src, int width, int height)
{
    Image out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.pixels[std::size_t(y) * width + x] =
                src.pixels[std::size_t(y * src.height / height) * src.width + x * src.width / width];
    out.hotspotX = src.hotspotX * width / src.width;
    out.hotspotY = src.hotspotY * height / src.height;
    return out;
}

// An empty file gives an empty vector, which the decoders refuse as invalid data.
std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::optional<Image> DecodeBitmap(std::span<const std::uint8_t> b)
{
    // The size is tested first, since the signature bytes are indexed directly. 14 bytes of file
    // header and at least 40 of info header are needed.
    if (b.size() < 14 + 40 || b[0] != 'B' || b[1] != 'M')
        return Invalid();
    // The offset counts from the start of the file, but DecodeDib gets the data after the file
    // header, hence the 14 taken off. An offset of 54 becomes 40.
    const std::uint32_t bitsOffset = Read32(b, 10);
    if (bitsOffset < 14 || bitsOffset >= b.size())
        return Invalid();
    return DecodeDib(b.subspan(14), false, bitsOffset - 14);
}

std::optional<Image> DecodeIconFile(std::span<const std::uint8_t> b, int width, int height)
{
    const std::uint32_t type = Read16(b, 2);
    const std::uint32_t count = Read16(b, 4);
    // Type 1 is an icon and 2 a cursor. The whole directory of 16-byte entries must fit, so the
    // loop below can index it freely.
    if (b.size() < 6 || Read16(b, 0) != 0 || (type != 1 && type != 2) || count == 0 ||
        6 + count * 16 > b.size())
        return Invalid();
    std::size_t best = 0;
    int bestArea = -1;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const std::size_t e = 6 + i * 16;
        // A side is stored in one byte, where 0 stands for 256.
        const int w = b[e] ? b[e] : 256;
        const int h = b[e + 1] ? b[e + 1] : 256;
        // An exact match gets 1 << 30, far above the largest real area of 65536. On a tie the
        // earlier entry stays.
        const int area = (w == width && h == height) ? 1 << 30 : w * h;
        if (area > bestArea)
        {
            bestArea = area;
            best = e;
        }
    }
    const std::uint32_t size = Read32(b, best + 8);
    const std::uint32_t offset = Read32(b, best + 12);
    // Compared by subtraction, because offset + size could wrap around in 32 bits.
    if (offset >= b.size() || size > b.size() - offset)
        return Invalid();
    auto entry = b.subspan(offset, size);
    if (entry.size() >= 4 && entry[0] == 0x89 && entry[1] == 'P' && entry[2] == 'N' && entry[3] == 'G')
        return Invalid();
    auto image = DecodeDib(entry, true);
    if (!image)
        return image;
    // Only cursors use these two fields as a hotspot. It is set before Scale runs so that it is
    // scaled along.
    if (type == 2)
    {
        image->hotspotX = static_cast<int>(Read16(b, best + 4));
        image->hotspotY = static_cast<int>(Read16(b, best + 6));
    }
    if (width > 0 && height > 0 && (image->width != width || image->height != height))
        return Scale(*image, width, height);
    return image;
}

std::optional<Image> LoadBitmapFile(const std::string& path)
{
    auto bytes = ReadFile(path);
    return bytes ? DecodeBitmap(*bytes) : std::nullopt;
}

std::optional<Image> LoadIconFile(const std::string& path, int width, int height)
{
    auto bytes = ReadFile(path);
    return bytes ? DecodeIconFile(*bytes, width, height) : std::nullopt;
}

} // namespace Ui
