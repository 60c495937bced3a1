/*
 * Implements the software device: it creates pixel textures in memory, holds a reference to one
 * current texture and copies that texture into a window on Present. Callers run Initialize first,
 * then TextureCreate, SetTexture and Present. The device size links these steps, since it limits
 * new textures, is changed by each one created, and bounds the copied area. Failures of texture
 * creation and of the copy are kept as the last error, and GetDeviceInfo reads memory and
 * processor figures from Linux.
 */
#include "webui/GraphicsDevice.h"

#include "platform/ui/Drawing.h"
#include "platform/ui/Window.h"
#include "webui/GraphicsTexture.h"
#include "webui/SystemText.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace GraphicsDriver
{

namespace
{
constexpr uint64_t kMegabyte = 1024 * 1024;
// The user address space of a 64-bit process (47 bits).
constexpr uint64_t kUserAddressSpaceBytes = 1ull << 47;
// Processor type and architecture numbers as the classic system information reports them for x86-64.
constexpr uint32_t kProcessorTypeAmdX8664 = 8664;
constexpr uint32_t kProcessorArchitectureAmd64 = 9;

// The value of the first "key : value" line of a /proc text file whose key is key; empty when none.
std::string ProcValue(const char* path, const char* key)
{
    std::ifstream in(path);
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (std::getline(in, line))
    {
        if (line.compare(0, keyLength, key) != 0)
        {
            continue;
        }
        const size_t colon = line.find(':', keyLength);
        // Only blanks may stand between key and colon. With the key "model", the line "model name
        // : X" is passed over because 'n' comes before the colon, while "model : 85" matches.
        if (colon == std::string::npos || line.find_first_not_of(" \t", keyLength) != colon)
        {
            continue;
        }
        const size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::string();
}

// Reads the leading digits and stops at a unit, so "2048 kB" gives 2048. A missing file or key
// gives 0.
uint64_t ProcNumber(const char* path, const char* key)
{
    return std::strtoull(ProcValue(path, key).c_str(), nullptr, 10);
}
} // namespace

Device::~Device()
{
    ClearTexture();
    m_initialized = false;
    m_lastError.clear();
}

bool Device::Initialize(const ViewHandleRetrieverInterface* retriever, int /*adapter*/, int width, int height,
                        int deviceType, int /*mode*/, int /*reserved1*/, int /*reserved2*/)
{
    // A refusal changes nothing and records no error; the same device can be initialized again
    // with the right type.
    if (deviceType != kDeviceTypeSoftware)
    {
        return false;
    }
    // Only the handle is kept, so the retriever need not outlive this call.
    m_hwnd = retriever ? retriever->GetWindowHandle() : 0;
    m_width = width;
    m_height = height;
    m_initialized = true;
    return true;
}

// Gives up the caller's reference only. A texture that is also current lives on through the
// reference taken by SetTexture.
void Device::TextureDestroy(TextureInterface* texture)
{
    if (texture)
    {
        texture->Release();
    }
}

void Device::Present()
{
    // Columns 1, 2, 4 and 5 count per frame and are cleared even when there is nothing to show;
    // columns 0 and 3 keep running.
    for (auto& row : m_statistics)
    {
        row[1] = 0;
        row[2] = 0;
        row[4] = 0;
        row[5] = 0;
    }
    if (!m_texture || !m_texture->GetPixels())
    {
        return;
    }
    // The copy covers the part of the texture that lies inside the device; the window clips the rest.
    const int width = std::clamp(m_width, 0, m_texture->GetWidth());
    // A 6 x 4 texture on a 3 x 2 device gives a 3 x 2 copy, on a 100 x 100 device a 6 x 4 one. The
    // lower bound turns a negative device size into an empty copy.
    const int height = std::clamp(m_height, 0, m_texture->GetHeight());
    // The row stride comes from the full texture width, even if fewer columns are copied: 24 bytes
    // for a texture six pixels wide.
    if (!Ui::BlitPixels(m_hwnd, 0, 0, width, height, m_texture->GetPixels(), m_texture->GetWidth() * 4))
    {
        RecordSystemError();
    }
}

void Device::SetSize(int width, int height, int, int, int, int)
{
    m_width = width;
    m_height = height;
}

TextureInterface* Device::TextureCreate(int /*identifier*/, int width, int height, int /*levels*/,
                                        int textureType, int, int, int, int)
{
    if (textureType != kTextureTypeSoftware)
    {
        return nullptr;
    }
    if (width > m_width || height > m_height)
    {
        m_lastError = FormatString(
            "TextureCreate - Dimensions for the texture exceed the device dimensions, deviceWitdh=%d, "
            "deviceHeight=%d, textureWidth=%d, textureHeight=%d.",
            m_width, m_height, width, height);
        return nullptr;
    }
    Texture* texture = new Texture();
    if (!texture->Create(width, height) || !texture->IsValid())
    {
        // The error is fetched before Release, which might otherwise disturb the window system's
        // last error.
        RecordSystemError();
        texture->Release();
        return nullptr;
    }
    // The device shrinks to the new texture. After a 300 x 200 texture a larger one is refused
    // until SetSize raises the limit again.
    m_width = width;
    m_height = height;
    const uint32_t bytes =
        static_cast<uint32_t>(texture->GetByteSize()) + static_cast<uint32_t>(sizeof(Texture));
    m_statistics[kStatisticRowTextures][0] += bytes;
    m_statistics[kStatisticRowTextures][1] += bytes;
    m_statistics[kStatisticRowTextures][3] += 1;
    m_statistics[kStatisticRowTextures][4] += 1;
    return texture;
}

uint32_t Device::GetStatistic(int row, int column) const
{
    if (row < 0 || row >= kStatisticRows || column < 0 || column >= kStatisticColumns)
    {
        return 0;
    }
    return m_statistics[row][column];
}

void Device::SetTexture(TextureInterface* texture)
{
    // Take the new reference first, so that setting the current texture again keeps it alive.
    if (texture)
    {
        texture->AddReference();
    }
    // The member already holds the new texture when the old one is released and perhaps destroyed.
    TextureInterface* old = m_texture;
    m_texture = texture;
    if (old)
    {
        old->Release();
    }
}

void Device::ClearTexture()
{
    SetTexture(nullptr);
}

void Device::GetDeviceInfo(DeviceInfo& out) const
{
    // Starts from defaults, so nothing from the caller's earlier contents survives, and the
    // physical memory and page file fields keep their defaults if sysinfo fails.
    out = DeviceInfo();
    out.width = m_width;
    out.height = m_height;

    struct sysinfo info;
    if (sysinfo(&info) == 0)
    {
        const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        const uint64_t totalRam = info.totalram * unit;
        uint64_t availableRam = ProcNumber("/proc/meminfo", "MemAvailable") * 1024;
        // Falls back to free and buffer memory when MemAvailable is missing or exceeds the total.
        // The upper check also keeps the unsigned subtraction for the load below from wrapping:
        // 16000 MB in total with 4000 available gives 75 percent.
        if (availableRam == 0 || availableRam > totalRam)
        {
            availableRam = (info.freeram + info.bufferram) * unit;
        }
        const uint64_t totalSwap = info.totalswap * unit;
        const uint64_t freeSwap = info.freeswap * unit;
        out.totalPhysicalMb = totalRam / kMegabyte;
        out.availablePhysicalMb = availableRam / kMegabyte;
        out.memoryLoadPercent =
            totalRam ? static_cast<uint32_t>((totalRam - availableRam) * 100 / totalRam) : 0;
        // The page file of the classic system is the commit limit: memory and swap together.
        out.totalPageFileMb = (totalRam + totalSwap) / kMegabyte;
        out.availablePageFileMb = (availableRam + freeSwap) / kMegabyte;
    }
    const uint64_t usedVirtual = ProcNumber("/proc/self/status", "VmSize") * 1024;
    out.totalVirtualMb = kUserAddressSpaceBytes / kMegabyte;
    out.availableVirtualMb =
        (usedVirtual < kUserAddressSpaceBytes ? kUserAddressSpaceBytes - usedVirtual : 0) / kMegabyte;
    out.availableExtendedVirtualMb = 0;

    // sysconf returns -1 on failure; at least one processor is reported.
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    out.processorCount = processors > 0 ? static_cast<uint32_t>(processors) : 1;
    out.processorType = kProcessorTypeAmdX8664;
    out.processorArchitecture = kProcessorArchitectureAmd64;
    out.processorLevel = static_cast<uint32_t>(ProcNumber("/proc/cpuinfo", "cpu family"));
    // Model in the high byte, stepping in the low one: model 85 and stepping 7 give 0x5507.
    out.processorRevision = static_cast<uint32_t>((ProcNumber("/proc/cpuinfo", "model") & 0xFF) << 8 |
                                                  (ProcNumber("/proc/cpuinfo", "stepping") & 0xFF));
}

// Must run right after the failing call, before another window system call can replace the last
// error.
void Device::RecordSystemError()
{
    m_lastErrorCode = Ui::GetLastError();
    std::string message = Ui::ErrorText(m_lastErrorCode);
    if (message.size() > 2048)
    {
        message.resize(2048);
    }
    m_lastError = FormatString("Device error occurred, Win32 Error: %s", message.c_str());
}

DeviceInterface* CreateDevice()
{
    return new Device();
}

// Null is accepted, as delete ignores it. Release also deletes the device, so a device goes
// through one of the two, not both.
void DestroyDevice(DeviceInterface* device)
{
    delete device;
}

} // namespace GraphicsDriver
