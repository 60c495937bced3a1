#pragma once

// A small drawing-device abstraction. Its one device keeps 32-bit textures in memory and presents the
// current texture into a window with a plain block copy. Main thread only; only reference counts change
// atomically.

#include "platform/ui/Types.h"

#include <cstdint>
#include <string>

namespace GraphicsDriver
{

// The only device and texture type this library offers: software, 32 bits per pixel.
constexpr int kDeviceTypeSoftware = 8;
constexpr int kTextureTypeSoftware = 8;
constexpr int kTextureFormat = 8;

constexpr int kStatisticRows = 21;
constexpr int kStatisticColumns = 6;
// Row 1 counts textures: total bytes, bytes this frame, (unused), total count, count this frame.
constexpr int kStatisticRowTextures = 1;

// Tells a device which window it draws into.
class ViewHandleRetrieverInterface
{
public:
    virtual ~ViewHandleRetrieverInterface() = default;
    virtual Ui::Hwnd GetWindowHandle() const = 0;
    virtual void SetWindowHandle(Ui::Hwnd hwnd) = 0;
};

class ViewHandleRetriever : public ViewHandleRetrieverInterface
{
public:
    ViewHandleRetriever() = default;
    explicit ViewHandleRetriever(Ui::Hwnd hwnd) : m_hwnd(hwnd) {}
    Ui::Hwnd GetWindowHandle() const override { return m_hwnd; }
    void SetWindowHandle(Ui::Hwnd hwnd) override { m_hwnd = hwnd; }

private:
    Ui::Hwnd m_hwnd = 0;
};

// What GetDeviceInfo reports: the device size and the machine's memory and processor. Memory values are in
// megabytes. The text fields stay empty for the software device.
struct DeviceInfo
{
    int width = 0;
    int height = 0;
    std::string adapterDescription;
    std::string driverName;
    uint32_t memoryLoadPercent = 0;
    uint64_t totalPhysicalMb = 0;
    uint64_t availablePhysicalMb = 0;
    uint64_t totalPageFileMb = 0;
    uint64_t availablePageFileMb = 0;
    uint64_t totalVirtualMb = 0;
    uint64_t availableVirtualMb = 0;
    uint64_t availableExtendedVirtualMb = 0;
    uint32_t processorCount = 0;
    uint32_t processorType = 0;
    uint32_t processorArchitecture = 0;
    uint32_t processorLevel = 0;
    uint32_t processorRevision = 0;
};

// A texture of 32-bit pixels, rows top-down, each pixel's bytes blue, green, red and a fourth byte. The
// creator holds the first reference.
class TextureInterface
{
public:
    virtual ~TextureInterface() = default;
    // Drops one reference; the last one deletes the texture.
    virtual void Release() = 0;
    virtual void AddReference() = 0;
    virtual bool IsValid() const = 0;
    // The pixels for writing, and the row span in bytes; null when already locked or without pixels.
    virtual uint8_t* Lock(int level, int* rowSpan, unsigned flags) = 0;
    virtual void Unlock() = 0;
    virtual int GetWidth() const = 0;
    virtual int GetHeight() const = 0;
    virtual int GetByteSize() const = 0;
    virtual int GetFormat() const = 0;
    // The pixels for reading (null without pixels).
    virtual const uint8_t* GetPixels() const = 0;
};

class DeviceInterface
{
public:
    virtual ~DeviceInterface() = default;
    // Only deviceType kDeviceTypeSoftware is accepted; adapter, mode and the last two values are not used.
    virtual bool Initialize(const ViewHandleRetrieverInterface* retriever, int adapter, int width, int height,
                            int deviceType, int mode, int reserved1, int reserved2) = 0;
    // Deletes the device.
    virtual void Release() = 0;
    virtual void TextureDestroy(TextureInterface* texture) = 0;
    // Copies the current texture into the window at (0, 0).
    virtual void Present() = 0;
    virtual void SetSize(int width, int height, int reserved1, int reserved2, int reserved3,
                         int reserved4) = 0;
    virtual int GetWidth() const = 0;
    virtual int GetHeight() const = 0;
    // A texture no larger than the device; the device takes its size. Null on failure (see the error).
    virtual TextureInterface* TextureCreate(int identifier, int width, int height, int levels,
                                            int textureType, int reserved1, int reserved2, int reserved3,
                                            int reserved4) = 0;
    virtual uint32_t GetStatistic(int row, int column) const = 0;
    virtual void SetTexture(TextureInterface* texture) = 0;
    virtual void ClearTexture() = 0;
    virtual bool IsInitialized() const = 0;
    virtual void GetDeviceInfo(DeviceInfo& out) const = 0;
    virtual uint32_t GetLastErrorCode() const = 0;
    virtual const std::string& GetLastErrorString() const = 0;
};

// A new, uninitialised software device.
DeviceInterface* CreateDevice();
// Deletes the device; null is allowed.
void DestroyDevice(DeviceInterface* device);

} // namespace GraphicsDriver
