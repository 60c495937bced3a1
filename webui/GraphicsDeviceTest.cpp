/*
 * Checks the software device and its textures against a headless window system whose pixels can be
 * read back. The tests cover initialization, the size rules for textures, recorded errors, the
 * pixel lock, the statistics, the copy made by Present and the reported machine data. Most build a
 * device through the fixture and end with Release, which deletes it; textures are reference
 * counted, so tests give up their own reference once the device holds one.
 */
#include "webui/GraphicsDevice.h"

#include "platform/ui/TestSupport.h"
#include "webui/GraphicsTexture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace GraphicsDriver
{
namespace
{

class GraphicsDeviceTest : public Ui::Testing::UiTest
{
protected:
    // The caller owns the result and ends it with Release. The retriever dies when this function
    // returns, which works because Initialize reads the handle at once. A handle of 0 serves tests
    // that never copy into a window.
    Device* MakeDevice(Ui::Hwnd hwnd, int width, int height)
    {
        auto* device = static_cast<Device*>(CreateDevice());
        ViewHandleRetriever retriever(hwnd);
        EXPECT_TRUE(device->Initialize(&retriever, 0, width, height, kDeviceTypeSoftware, 22, 0, 0));
        return device;
    }
};

TEST_F(GraphicsDeviceTest, InitializeAcceptsOnlyTheSoftwareType)
{
    DeviceInterface* device = CreateDevice();
    // No window with handle 7 is needed, since Initialize stores the handle without using it.
    ViewHandleRetriever retriever(7);
    // The failed attempt must leave the device uninitialized yet usable, so the next call on the
    // same object succeeds.
    EXPECT_FALSE(device->Initialize(&retriever, 0, 100, 100, 1, 22, 0, 0));
    EXPECT_FALSE(device->IsInitialized());
    EXPECT_TRUE(device->Initialize(&retriever, 0, 100, 50, kDeviceTypeSoftware, 22, 0, 0));
    EXPECT_TRUE(device->IsInitialized());
    EXPECT_EQ(static_cast<Device*>(device)->GetWindowHandle(), 7u);
    EXPECT_EQ(device->GetWidth(), 100);
    EXPECT_EQ(device->GetHeight(), 50);
    DestroyDevice(device);
    DestroyDevice(nullptr);
}

TEST_F(GraphicsDeviceTest, TextureNeverExceedsTheDeviceAndSetsItsSize)
{
    Device* device = MakeDevice(0, 915, 618);
    EXPECT_EQ(device->TextureCreate(0, 1024, 768, 1, kTextureTypeSoftware, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(device->GetLastErrorString(),
              "TextureCreate - Dimensions for the texture exceed the device dimensions, deviceWitdh=915, "
              "deviceHeight=618, textureWidth=1024, textureHeight=768.");
    // A refused texture must not be counted.
    EXPECT_EQ(device->GetStatistic(kStatisticRowTextures, 3), 0u);

    // Raises the limit to exactly the texture's size; equal dimensions are allowed, only larger
    // ones are refused.
    device->SetSize(1024, 768, 0, 0, 0, 0);
    TextureInterface* texture = device->TextureCreate(0, 1024, 768, 1, kTextureTypeSoftware, 0, 0, 0, 0);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetByteSize(), 1024 * 768 * 4);
    EXPECT_EQ(texture->GetFormat(), kTextureFormat);

    // A smaller texture shrinks the device to its size.
    TextureInterface* small = device->TextureCreate(0, 300, 200, 1, kTextureTypeSoftware, 0, 0, 0, 0);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(device->GetWidth(), 300);
    EXPECT_EQ(device->GetHeight(), 200);
    device->TextureDestroy(small);
    device->TextureDestroy(texture);
    device->Release();
}

TEST_F(GraphicsDeviceTest, RefusedTexturesRecordTheirError)
{
    Device* device = MakeDevice(0, 100, 100);
    EXPECT_EQ(device->TextureCreate(0, 10, 10, 1, 1, 0, 0, 0, 0), nullptr); // wrong type: nothing recorded
    EXPECT_TRUE(device->GetLastErrorString().empty());
    // None of these sizes exceeds 100 x 100, so they pass the device's own size check and fail in
    // the texture's creation. That is why the window system's error is expected here and not the
    // text about exceeded dimensions.
    for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-5, 10}})
    {
        EXPECT_EQ(device->TextureCreate(0, w, h, 1, kTextureTypeSoftware, 0, 0, 0, 0), nullptr)
            << w << "x" << h;
        EXPECT_EQ(device->GetLastErrorCode(), Ui::ERROR_INVALID_PARAMETER);
        EXPECT_EQ(device->GetLastErrorString(),
                  "Device error occurred, Win32 Error: The parameter is incorrect.");
    }
    // The device takes over a texture's size only on success, so the failed attempts leave it at
    // 100.
    EXPECT_EQ(device->GetWidth(), 100);
    EXPECT_EQ(device->GetStatistic(kStatisticRowTextures, 3), 0u);
    device->Release();
}

TEST_F(GraphicsDeviceTest, LockIsExclusiveUntilUnlock)
{
    Texture texture;
    int span = 0;
    EXPECT_EQ(texture.Lock(0, &span, 0), nullptr); // no pixels yet
    EXPECT_FALSE(texture.IsValid());
    ASSERT_TRUE(texture.Create(3, 2));
    uint8_t* pixels = texture.Lock(0, &span, 0);
    ASSERT_NE(pixels, nullptr);
    // The span is the length of a row in bytes: 3 pixels of 4 bytes.
    EXPECT_EQ(span, 12);
    EXPECT_EQ(texture.Lock(0, &span, 0), nullptr);
    texture.Unlock();
    // Unlocking makes the same memory available again; the pixels do not move between locks.
    EXPECT_EQ(texture.Lock(0, &span, 0), pixels);
    texture.Unlock();
    // One pixel over the limit in a single dimension is enough for a refusal.
    EXPECT_FALSE(Texture().Create(Texture::kMaxDimension + 1, 1));
}

TEST_F(GraphicsDeviceTest, StatisticsCountTexturesAndPresentClearsTheFrameColumns)
{
    Device* device = MakeDevice(0, 200, 200);
    TextureInterface* texture = device->TextureCreate(0, 100, 100, 1, kTextureTypeSoftware, 0, 0, 0, 0);
    ASSERT_NE(texture, nullptr);
    // 100 x 100 pixels of 4 bytes are 40000 bytes, and the device adds the size of the texture
    // object itself.
    const uint32_t bytes = 40000 + sizeof(Texture);
    EXPECT_EQ(device->GetStatistic(1, 0), bytes);
    EXPECT_EQ(device->GetStatistic(1, 1), bytes);
    EXPECT_EQ(device->GetStatistic(1, 3), 1u);
    EXPECT_EQ(device->GetStatistic(1, 4), 1u);
    device->Present(); // without a current texture: only the statistics
    EXPECT_EQ(device->GetStatistic(1, 0), bytes);
    // Present clears the per-frame columns 1 and 4, while the running totals in columns 0 and 3
    // stay.
    EXPECT_EQ(device->GetStatistic(1, 1), 0u);
    EXPECT_EQ(device->GetStatistic(1, 3), 1u);
    EXPECT_EQ(device->GetStatistic(1, 4), 0u);
    EXPECT_EQ(device->GetStatistic(21, 0), 0u);
    EXPECT_EQ(device->GetStatistic(0, 6), 0u);
    // A negative index must give 0 and not read in front of the table.
    EXPECT_EQ(device->GetStatistic(-1, 0), 0u);
    device->TextureDestroy(texture);
    device->Release();
}

TEST_F(GraphicsDeviceTest, PresentCopiesTheTexturePixelsIntoTheWindow)
{
    const Ui::Hwnd hwnd = MakeWindow(10, 10, 4, 3);
    Device* device = MakeDevice(hwnd, 4, 3);
    TextureInterface* texture = device->TextureCreate(0, 3, 2, 1, kTextureTypeSoftware, 0, 0, 0, 0);
    ASSERT_NE(texture, nullptr);
    int span = 0;
    uint8_t* p = texture->Lock(0, &span, 0);
    ASSERT_NE(p, nullptr);
    // Bytes blue, green, red, fourth per pixel; row 0 then row 1.
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x00, 0x10, 0x20, 0x30, 0x00, 0xFF, 0x00, 0x00, 0x00,
                             0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x7F, 0x7F, 0x7F, 0x00};
    // One copy fills both rows because they are packed: the span is 3 x 4 = 12 bytes, and two rows
    // make the 24 bytes of the array.
    std::memcpy(p, bytes, sizeof(bytes));
    texture->Unlock();
    device->SetTexture(texture);
    device->TextureDestroy(texture); // the device keeps its own reference
    device->Present();

    const std::vector<uint32_t> shown = Ui::Headless::ReadPixels(hwnd);
    // The window's 4 x 3 pixels, so the index below steps 4 per row although the texture is only 3
    // wide.
    ASSERT_EQ(shown.size(), 12u);
    // Blue is the lowest byte of a shown pixel: the bytes 01 02 03 read as 0x030201. The mask in
    // the comparison leaves out the fourth byte.
    const uint32_t expected[2][3] = {{0x030201, 0x302010, 0x0000FF}, {0x00FF00, 0xFF0000, 0x7F7F7F}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(shown[y * 4 + x] & 0xFFFFFF, expected[y][x]) << x << "," << y;
    EXPECT_EQ(Ui::Headless::BlitCount(hwnd), 1);
    EXPECT_TRUE(device->GetLastErrorString().empty());
    device->Release();
}

TEST_F(GraphicsDeviceTest, PresentCopiesOnlyWhatLiesInsideTheDeviceAndTheWindow)
{
    const Ui::Hwnd hwnd = MakeWindow(0, 0, 5, 5);
    Device* device = MakeDevice(hwnd, 6, 4);
    TextureInterface* texture = device->TextureCreate(0, 6, 4, 1, kTextureTypeSoftware, 0, 0, 0, 0);
    ASSERT_NE(texture, nullptr);
    int span = 0;
    uint8_t* p = texture->Lock(0, &span, 0);
    ASSERT_NE(p, nullptr);
    // Fills all four rows with a nonzero value, so a copied pixel can be told from an untouched
    // one, which reads as 0.
    std::memset(p, 0xAB, static_cast<size_t>(span) * 4);
    texture->Unlock();
    device->SetTexture(texture);
    texture->Release();

    // The device was made smaller than its texture: only 3 x 2 pixels are copied.
    device->SetSize(3, 2, 0, 0, 0, 0);
    device->Present();
    // Draws the window as text, '#' for a nonzero pixel and '.' for zero, with a bar after each
    // fifth pixel to end the row.
    auto covered = [&]
    {
        std::string shape;
        const std::vector<uint32_t> shown = Ui::Headless::ReadPixels(hwnd);
        for (size_t i = 0; i < shown.size(); ++i)
            shape += std::string(shown[i] ? "#" : ".") + (i % 5 == 4 ? "|" : "");
        return shape;
    };
    EXPECT_EQ(covered(), "###..|###..|.....|.....|.....|");

    // A device larger than the texture copies the texture alone; the window clips the sixth column.
    device->SetSize(100, 100, 0, 0, 0, 0);
    device->Present();
    // Five of the texture's six columns fit the window, and its four rows leave the fifth window
    // row untouched.
    EXPECT_EQ(covered(), "#####|#####|#####|#####|.....|");
    EXPECT_TRUE(device->GetLastErrorString().empty());
    device->Release();
}

TEST_F(GraphicsDeviceTest, PresentIntoAGoneWindowRecordsTheError)
{
    const Ui::Hwnd hwnd = MakeWindow(0, 0, 10, 10);
    Device* device = MakeDevice(hwnd, 10, 10);
    TextureInterface* texture = device->TextureCreate(0, 10, 10, 1, kTextureTypeSoftware, 0, 0, 0, 0);
    device->SetTexture(texture);
    device->SetTexture(texture); // setting the current texture again keeps it
    // Creation and the first SetTexture make two references, and the repeated SetTexture adds one
    // and drops one. This release leaves the device as the only holder.
    texture->Release();
    // The device still has the old handle, so the copy in Present fails and its error is recorded.
    Ui::DestroyWindow(hwnd);
    device->Present();
    EXPECT_EQ(device->GetLastErrorCode(), Ui::ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(device->GetLastErrorString(), "Device error occurred, Win32 Error: Invalid window handle.");
    device->ClearTexture();
    device->Release();
}

TEST_F(GraphicsDeviceTest, DeviceInfoReportsSizeMemoryAndProcessors)
{
    Device* device = MakeDevice(0, 640, 480);
    DeviceInfo info;
    // An old value in the caller's structure must be gone after the call, even for a field the
    // device does not fill.
    info.driverName = "stale";
    device->GetDeviceInfo(info);
    EXPECT_EQ(info.width, 640);
    EXPECT_EQ(info.height, 480);
    EXPECT_TRUE(info.driverName.empty());
    EXPECT_GT(info.totalPhysicalMb, 0u);
    // The figures depend on the machine, so only relations that hold everywhere are checked.
    EXPECT_LE(info.availablePhysicalMb, info.totalPhysicalMb);
    EXPECT_LE(info.memoryLoadPercent, 100u);
    // The page file total is memory plus swap, so the two are equal on a machine without swap.
    EXPECT_GE(info.totalPageFileMb, info.totalPhysicalMb);
    EXPECT_GE(info.processorCount, 1u);
    device->Release();
}

} // namespace
} // namespace GraphicsDriver
