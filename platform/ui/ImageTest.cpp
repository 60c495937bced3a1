/*
 * Checks the image decoders against small files held as byte arrays, then the cursor and icon
 * handles made from such files. The decoder tests work on memory; the handle tests write the bytes
 * to temporary files first. Expected pixels are written as 0xAARRGGBB, top row first.
 */
#include "platform/ui/TestSupport.h"

#include <cstdio>
#include <fstream>

namespace Ui
{
namespace
{
using namespace Testing;

// 2 x 2, 24 bits, rows bottom-up: bottom row blue, white; top row red, green.
const std::vector<std::uint8_t> kBitmap = {
    0x42, 0x4D, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00,
    0x28, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00,
    0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00,
};

// A cursor file with one 2 x 2 entry of 32 bits with alpha, hotspot (1, 0).
const std::vector<std::uint8_t> kCursor = {
    0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40,
    0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x10, 0x20, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
    0x02, 0x03, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Tracks the files that a test writes, so that TearDown can delete them even after a failed
// assertion.
class ImageTest : public UiTest
{
protected:
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        const std::string path = ::testing::TempDir() + "/ui_image_test_" + name;
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before its path is used.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        m_files.push_back(path);
        return path;
    }
    void TearDown() override
    {
        for (const auto& f : m_files)
            std::remove(f.c_str());
        UiTest::TearDown();
    }
    std::vector<std::string> m_files;
};

TEST_F(ImageTest, BitmapRowsComeOutTopDownAndOpaque)
{
    auto image = DecodeBitmap(kBitmap);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 2);
    // The bottom row comes first in the file but last here. The source has no alpha, so each pixel
    // gets 0xFF.
    EXPECT_EQ(image->pixels, (std::vector<std::uint32_t>{0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF}));
}

TEST_F(ImageTest, CursorKeepsAlphaAndHotspotAndScales)
{
    auto image = DecodeIconFile(kCursor, 0, 0);
    ASSERT_TRUE(image);
    // The last pixel stays fully transparent: other pixels have alpha, so the stored values are
    // kept as they are.
    EXPECT_EQ(image->pixels, (std::vector<std::uint32_t>{0xFFFFFFFF, 0x40030201, 0x80302010, 0x00000000}));
    EXPECT_EQ(image->hotspotX, 1);
    EXPECT_EQ(image->hotspotY, 0);
    auto scaled = DecodeIconFile(kCursor, 4, 4);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width, 4);
    EXPECT_EQ(scaled->pixels[0], 0xFFFFFFFFu);
    // Column 3 of 4 reads source column 3 * 2 / 4 = 1. The hotspot moves from 1 to 1 * 4 / 2 = 2.
    EXPECT_EQ(scaled->pixels[3], 0x40030201u);
    EXPECT_EQ(scaled->hotspotX, 2);
}

TEST_F(ImageTest, BadFilesFailWithAnError)
{
    // With four bytes gone the second 8-byte row is incomplete, which DecodeDib refuses.
    std::vector<std::uint8_t> truncated(kBitmap.begin(), kBitmap.end() - 4);
    EXPECT_FALSE(DecodeBitmap(truncated));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // The bitmap signature is not the zero that an icon file must start with.
    EXPECT_FALSE(DecodeIconFile(kBitmap, 0, 0));
    std::vector<std::uint8_t> badOffset = kCursor;
    // The first directory entry starts at byte 6 and its data offset 12 bytes later, at 18.
    badOffset[18] = 0xF0; // entry data beyond the end
    EXPECT_FALSE(DecodeIconFile(badOffset, 0, 0));
    EXPECT_FALSE(LoadBitmapFile(::testing::TempDir() + "/ui_image_test_missing.bmp"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(LoadCursorFromFile(::testing::TempDir() + "/ui_image_test_missing.cur"), 0u);
}

TEST_F(ImageTest, CursorsAndIcons)
{
    const HCursor arrow = LoadCursor(IDC_ARROW);
    EXPECT_EQ(LoadCursor(IDC_ARROW), arrow); // shared
    EXPECT_EQ(GetCursorStandardId(arrow), IDC_ARROW);
    EXPECT_EQ(LoadCursor(12345), 0u);
    const HCursor custom = LoadCursorFromFile(Write("c.cur", kCursor));
    ASSERT_NE(custom, 0u);
    // A cursor loaded from a file has no standard id, which reads as 0.
    EXPECT_EQ(GetCursorStandardId(custom), 0);
    EXPECT_EQ(GetCursorImage(custom)->hotspotX, 1);

    // SetCursor returns the cursor it replaces, so the first call gives 0 and the second gives
    // custom.
    EXPECT_EQ(SetCursor(custom), 0u);
    EXPECT_EQ(SetCursor(arrow), custom);
    EXPECT_EQ(GetCursor(), arrow);
    EXPECT_EQ(Headless::NativeCursor(), arrow);
    // The arrow has replaced custom by now. The second call fails because the handle no longer
    // exists.
    EXPECT_TRUE(DestroyCursor(custom));
    EXPECT_FALSE(DestroyCursor(custom));

    // The cursor file serves as an icon too, since the decoder accepts both types. It also shows
    // scaling from 2 x 2 to 64 x 64.
    const HIcon icon = LoadIconFromFile(Write("i.ico", kCursor), 64, 64);
    ASSERT_NE(icon, 0u);
    EXPECT_EQ(GetIconImage(icon)->width, 64);
    // The icon is set on the class alone, so finding it on the native window shows that creation
    // passes it on.
    WindowClass wc;
    wc.name = "WithIcon";
    wc.proc = DefWindowProc;
    wc.icon = icon;
    ASSERT_TRUE(RegisterClass(wc));
    const Hwnd w = CreateWindowEx(0, "WithIcon", "", 0, 0, 0, 5, 5, 0, 0, nullptr);
    ASSERT_TRUE(Headless::NativeIcon(w));
    EXPECT_EQ(Headless::NativeIcon(w)->height, 64);
    // Destroying the icon succeeds although the class was registered with it and a window was
    // created from that class.
    EXPECT_TRUE(DestroyIcon(icon));
    EXPECT_FALSE(DestroyIcon(icon));
}

} // namespace
} // namespace Ui
