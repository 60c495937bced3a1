#pragma once

// Shared pieces of the fuzz targets: a log handler that formats every line (so that the arguments the
// parsers log are read as their formats say), a check that ends the run with a message, and small byte
// helpers.

#include "foundation/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace Fuzz
{

class FormattingLogHandler : public TarnUtil::LogHandler
{
public:
    void OnLog(int, const char* channel, const char* format, va_list args) override
    {
        char line[4096];
        std::vsnprintf(line, sizeof(line), format, args);
        (void)channel;
        if (std::getenv("KESTRIX_FUZZ_LOG") != nullptr)
        {
            std::fprintf(stderr, "[%s] %s\n", channel, line);
        }
    }
};

inline void InstallLogHandler()
{
    static FormattingLogHandler handler;
    TarnUtil::SetLogHandler(&handler);
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

using Bytes = std::vector<unsigned char>;

inline std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace Fuzz

#define FUZZ_CHECK(condition)                                                                                \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            ::Fuzz::Fail(__FILE__, __LINE__, #condition);                                                    \
        }                                                                                                    \
    } while (0)
