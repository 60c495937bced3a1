#pragma once

namespace zel
{
namespace Platform
{

// Stops the program on a programming error of the caller (a missing record, unlocking a mutex one does not
// own, a system call that cannot fail in correct use): prints what went wrong on the standard error stream
// and raises a debugger break (SIGTRAP), which the crash handler passes on like a breakpoint.
[[noreturn]] void Fatal(const char* what);

} // namespace Platform
} // namespace zel
