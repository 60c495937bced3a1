#pragma once

#include "foundation/RefCounted.h"
#include "webui/GraphicsDriver.h"

#include <cstdint>
#include <memory>

namespace GraphicsDriver
{

// A texture whose pixels live in memory. Count 1 at construction; the last Release deletes it.
class Texture : public TextureInterface, public TarnUtil::RefCountedImplicit
{
public:
    // Largest width or height a texture may have; keeps the byte size inside an int.
    static constexpr int kMaxDimension = 16384;

    Texture() = default;
    ~Texture() override;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // Makes the pixel memory (all zero) of width x height; false when a size is below 1 or above
    // kMaxDimension, or the memory cannot be had. The window system's last error tells why.
    bool Create(int width, int height);

    void Release() override { TarnUtil::RefCountedImplicit::Release(); }
    void AddReference() override { AddRef(); }
    bool IsValid() const override { return m_width != 0 && m_height != 0; }
    uint8_t* Lock(int level, int* rowSpan, unsigned flags) override;
    void Unlock() override { m_locked = false; }
    int GetWidth() const override { return m_width; }
    int GetHeight() const override { return m_height; }
    int GetByteSize() const override { return m_width * m_height * 4; }
    int GetFormat() const override { return kTextureFormat; }
    const uint8_t* GetPixels() const override { return m_pixels.get(); }
    bool IsLocked() const { return m_locked; }

private:
    std::unique_ptr<uint8_t[]> m_pixels;
    int m_width = 0;
    int m_height = 0;
    bool m_locked = false;
};

} // namespace GraphicsDriver
