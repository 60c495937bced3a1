#pragma once

// Shared by the webui unit tests: a log handler that keeps every line, formatted.

#include "foundation/Log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace WebUiTesting
{

class LogCapture : public TarnUtil::LogHandler
{
public:
    // SetLogHandler answers the handler it installed, so the previous one is read first.
    LogCapture()
    {
        m_previous = TarnUtil::GetLogHandler();
        TarnUtil::SetLogHandler(this);
    }
    ~LogCapture() override { TarnUtil::SetLogHandler(m_previous); }

    void OnLog(int level, const char* channel, const char* format, va_list args) override
    {
        char buffer[4096];
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::string(TarnUtil::LogLevelNames[level]) + " " + channel + " " + buffer);
    }

    std::vector<std::string> Lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    bool Has(const std::string& line)
    {
        for (const auto& l : Lines())
            if (l == line)
                return true;
        return false;
    }

private:
    TarnUtil::LogHandler* m_previous = nullptr;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline void Put16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// A 40-byte bitmap info header for 32 bits per pixel, uncompressed.
inline void PutInfoHeader(std::vector<uint8_t>& b, int width, int height)
{
    Put32(b, 40);
    Put32(b, static_cast<uint32_t>(width));
    Put32(b, static_cast<uint32_t>(height));
    Put16(b, 1);
    Put16(b, 32);
    for (int i = 0; i < 6; ++i)
        Put32(b, 0);
}

// A top-down 32-bit .bmp file of width x height; pixels are 0x00RRGGBB, rows top-down.
inline std::vector<uint8_t> MakeBitmapFile(int width, int height, const std::vector<uint32_t>& pixels)
{
    std::vector<uint8_t> b = {'B', 'M'};
    Put32(b, static_cast<uint32_t>(14 + 40 + pixels.size() * 4));
    Put32(b, 0);
    Put32(b, 14 + 40);
    PutInfoHeader(b, width, -height);
    for (uint32_t p : pixels)
        Put32(b, p);
    return b;
}

// A .cur file with one 32-bit entry of width x height (white, fully shown) and its hotspot.
inline std::vector<uint8_t> MakeCursorFile(int width, int height, int hotspotX, int hotspotY)
{
    std::vector<uint8_t> dib;
    PutInfoHeader(dib, width, height * 2);
    for (int i = 0; i < width * height; ++i)
        Put32(dib, 0xFFFFFFFF);
    const int maskRow = ((width + 31) / 32) * 4;
    dib.insert(dib.end(), static_cast<size_t>(maskRow * height), 0);

    std::vector<uint8_t> b;
    Put16(b, 0);
    Put16(b, 2);
    Put16(b, 1);
    b.push_back(static_cast<uint8_t>(width >= 256 ? 0 : width));
    b.push_back(static_cast<uint8_t>(height >= 256 ? 0 : height));
    b.push_back(0);
    b.push_back(0);
    Put16(b, static_cast<uint32_t>(hotspotX));
    Put16(b, static_cast<uint32_t>(hotspotY));
    Put32(b, static_cast<uint32_t>(dib.size()));
    Put32(b, 6 + 16);
    b.insert(b.end(), dib.begin(), dib.end());
    return b;
}

inline bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace WebUiTesting
