// The user attributes file: any file contents load without harm, and a launch count saved is the one
// loaded.

#include "fuzz/FuzzSupport.h"
#include "launcher/identity/UserAttributes.h"

#include <climits>
#include <cstring>
#include <string>

namespace
{

std::string g_path;

} // namespace

void Fuzz::Setup()
{
    g_path = Fuzz::TemporaryFolder("attributes") + "/Game.xml";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= 5 && data[0] == 0xFF)
    {
        int count;
        std::memcpy(&count, data + 1, sizeof(count));
        FUZZ_CHECK(SaveUserAttributesFile(g_path.c_str(), count));
        int back = ~count;
        FUZZ_CHECK(LoadUserAttributesFile(g_path.c_str(), back));
        // Counts the caller could not add one to are left alone on loading.
        FUZZ_CHECK(back == ((count < 0 || count == INT_MAX) ? ~count : count));
        return 0;
    }
    FUZZ_CHECK(Fuzz::WriteFile(g_path, data, size));
    int count = -7;
    if (LoadUserAttributesFile(g_path.c_str(), count))
        FUZZ_CHECK(count == -7 || (count >= 0 && count < INT_MAX));
    return 0;
}
