/*
 * Holds a texture's pixels in one zeroed heap block: Create sizes it, and Lock lends it to one
 * writer at a time until Unlock.
 */
#include "webui/GraphicsTexture.h"

#include "platform/ui/Window.h"

#include <new>

namespace GraphicsDriver
{

namespace
{
constexpr uint32_t kErrorNotEnoughMemory = 8;
}

Texture::~Texture()
{
    m_pixels.reset();
    m_width = 0;
    m_height = 0;
}

bool Texture::Create(int width, int height)
{
    if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension)
    {
        Ui::SetLastError(Ui::ERROR_INVALID_PARAMETER);
        return false;
    }
    // The largest size, 16384 x 16384 x 4, is 1,073,741,824 bytes, which still fits the int of
    // GetByteSize.
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[bytes]());
    if (!pixels)
    {
        Ui::SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    // Reached only on success, so a failed Create keeps the old pixels and size.
    m_pixels = std::move(pixels);
    m_width = width;
    m_height = height;
    return true;
}

uint8_t* Texture::Lock(int /*level*/, int* rowSpan, unsigned /*flags*/)
{
    if (m_locked || !m_pixels)
    {
        return nullptr;
    }
    m_locked = true;
    if (rowSpan)
    {
        *rowSpan = m_width * 4;
    }
    return m_pixels.get();
}

} // namespace GraphicsDriver
