// The metadata file of a crash session folder: any file contents (and none) read without failing
// unsafely, only a 12-byte-or-longer file of version 2 loads, and what SaveMetadata writes loads back.

#include "crashreport/session/CrashSession.h"
#include "fuzz/FuzzSupport.h"

#include <cstring>
#include <string>

namespace
{

std::string g_name;

} // namespace

void Fuzz::Setup()
{
    g_name = Fuzz::TemporaryFolder("session") + "/.upload";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char path[kCrashSessionPathSize];
    FUZZ_CHECK(zelCrashReportMetadataPath(g_name.c_str(), path, sizeof(path)));
    if (size > 0 && data[0] == 0xFF && size >= 9)
    {
        // Saved times load back unchanged.
        int64_t time;
        std::memcpy(&time, data + 1, sizeof(time));
        FUZZ_CHECK(SaveMetadata(g_name.c_str(), time));
        int64_t back = ~time;
        FUZZ_CHECK(LoadMetadata(g_name.c_str(), &back) && back == time);
        (void)zelCrashReportIsUploadDue(g_name.c_str());
        return 0;
    }
    FUZZ_CHECK(Fuzz::WriteFile(path, data, size));
    int64_t time = 0;
    bool loaded = LoadMetadata(g_name.c_str(), &time);
    const bool valid = size >= 12 && data[0] == 2 && data[1] == 0 && data[2] == 0 && data[3] == 0;
    FUZZ_CHECK(loaded == valid);
    if (loaded)
    {
        uint64_t expected = 0;
        for (int i = 7; i >= 0; --i)
            expected = (expected << 8) | data[4 + i];
        FUZZ_CHECK(time == static_cast<int64_t>(expected));
    }
    (void)zelCrashReportIsUploadDue(g_name.c_str());
    FUZZ_CHECK(zelCrashReportMetadataRemove(g_name.c_str()));
    return 0;
}
