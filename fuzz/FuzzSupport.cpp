/*
 * Sets up a fuzz run before its first input and lends the targets temporary folders and a file
 * writer.
 */
#include "fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace Fuzz
{

// Weak, so a target's own Setup replaces it at link time.
__attribute__((weak)) void Setup() {}

std::string TemporaryFolder(const char* name)
{
    static std::vector<std::string> folders;
    std::string pattern = std::string("/tmp/kestrix-fuzz-") + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    // Registered once, after folders is constructed, so the handler runs before folders is
    // destroyed.
    if (folders.empty())
    {
        std::atexit([] {
            for (const std::string& folder : folders)
            {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        });
    }
    folders.push_back(pattern);
    return pattern;
}

bool WriteFile(const std::string& path, const void* data, size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    // fclose comes first so that the file is closed even after a short write.
    return std::fclose(file) == 0 && written;
}

} // namespace Fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::InstallLogHandler();
    Fuzz::Setup();
    return 0;
}
