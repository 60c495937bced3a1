#pragma once

#include "webui/GraphicsDriver.h"

#include <cstdint>
#include <string>

namespace GraphicsDriver
{

class Texture;

// The software device: textures in memory, presented into its window through the window system's blit.
// Errors are recorded (code and text) for the caller to log; the device logs nothing itself.
class Device : public DeviceInterface
{
public:
    Device() = default;
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool Initialize(const ViewHandleRetrieverInterface* retriever, int adapter, int width, int height,
                    int deviceType, int mode, int reserved1, int reserved2) override;
    void Release() override { delete this; }
    void TextureDestroy(TextureInterface* texture) override;
    void Present() override;
    void SetSize(int width, int height, int reserved1, int reserved2, int reserved3, int reserved4) override;
    int GetWidth() const override { return m_width; }
    int GetHeight() const override { return m_height; }
    TextureInterface* TextureCreate(int identifier, int width, int height, int levels, int textureType,
                                    int reserved1, int reserved2, int reserved3, int reserved4) override;
    uint32_t GetStatistic(int row, int column) const override;
    void SetTexture(TextureInterface* texture) override;
    void ClearTexture() override;
    bool IsInitialized() const override { return m_initialized; }
    void GetDeviceInfo(DeviceInfo& out) const override;
    uint32_t GetLastErrorCode() const override { return m_lastErrorCode; }
    const std::string& GetLastErrorString() const override { return m_lastError; }

    Ui::Hwnd GetWindowHandle() const { return m_hwnd; }

private:
    // Takes the window system's last error as the device's error.
    void RecordSystemError();

    TextureInterface* m_texture = nullptr;
    Ui::Hwnd m_hwnd = 0;
    int m_width = 0;
    int m_height = 0;
    bool m_initialized = false;
    std::string m_lastError;
    uint32_t m_lastErrorCode = 0;
    uint32_t m_statistics[kStatisticRows][kStatisticColumns] = {};
};

} // namespace GraphicsDriver
