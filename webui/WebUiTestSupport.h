#pragma once

// Shared by the webui unit tests: a log handler that keeps every line, formatted.

#include "foundation/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace WebUiTesting
{

class LogCapture : public TarnUtil::LogHandler
{
public:
    LogCapture() { m_previous = TarnUtil::SetLogHandler(this); }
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

} // namespace WebUiTesting
