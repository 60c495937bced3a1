#pragma once

// Shared pieces of the fuzz targets: a log handler that formats every line (so that the arguments the
// parsers log are read as their formats say; FuzzSupport.cpp installs it before the first input), a
// fixture hook, temporary folders, a file writer and a check that ends the run with a message.

#include "foundation/Log.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Fuzz
{

class FormattingLogHandler : public TarnUtil::LogHandler
{
public:
    void OnLog(int, const char* channel, const char* format, va_list args) override
    {
        char line[4096];
        std::vsnprintf(line, sizeof(line), format, args);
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

// Called once before the first input; a target that needs a fixture defines it.
void Setup();

// A new folder under /tmp that is removed when the run ends.
std::string TemporaryFolder(const char* name);

// Replaces the file's contents with the bytes given; true when all were written.
bool WriteFile(const std::string& path, const void* data, size_t size);

// Runs the mode that the input's first byte selects (modulo the number of modes) on the rest of it.
using Mode = void (*)(FuzzedDataProvider& input);
inline int RunMode(const uint8_t* data, size_t size, std::initializer_list<Mode> modes)
{
    if (size < 1)
        return 0;
    FuzzedDataProvider input(data + 1, size - 1);
    modes.begin()[data[0] % modes.size()](input);
    return 0;
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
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
