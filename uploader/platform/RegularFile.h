#pragma once

#include <sys/types.h>

namespace zel
{
namespace Platform
{

// Opens path with the open(2) flags and mode given, adding O_NOFOLLOW and O_CLOEXEC, and keeps it only when
// it is a regular file: a link or anything else put in its place is refused. The descriptor, or -1.
int OpenRegularFile(const char* path, int flags, mode_t mode = 0);

} // namespace Platform
} // namespace zel
