#include "uploader/platform/Fatal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace zel
{
namespace Platform
{

void Fatal(const char* what)
{
    std::fprintf(stderr, "zel::Platform: %s\n", what != nullptr ? what : "programming error");
    std::fflush(stderr);
    std::raise(SIGTRAP);
    // SIGTRAP ignored or handled and returned: the program must still not go on.
    std::abort();
}

} // namespace Platform
} // namespace zel
