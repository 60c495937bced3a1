#pragma once

// An alternate signal stack for one thread. A fault handler cannot run on a stack that has overflowed, so
// every thread that the programs start installs one of these for as long as it runs; the crash handler
// then reports an overflow on any of them.

#include <csignal>
#include <cstddef>

namespace Minidump
{

class SignalStack
{
public:
    // Room for the crash handler, which writes the dump and starts the uploader on it, with a guard page
    // below it.
    static constexpr size_t kSize = 512 * 1024;

    SignalStack() = default;
    ~SignalStack() { Remove(); }

    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

    // Makes this the calling thread's alternate signal stack and remembers the one it had; false when no
    // memory could be had or one is installed already. Must be removed on the same thread.
    bool Install();
    // Puts back the stack the thread had before and frees this one. Called on another thread than the one
    // it was installed on, it frees nothing: that thread may still take a signal on it.
    void Remove();
    bool IsInstalled() const { return m_mapping != nullptr; }

private:
    void* m_mapping = nullptr; // kSize and the guard page below it
    stack_t m_previous = {};
};

// For the body of a thread: installs a signal stack for the scope.
class ScopedSignalStack
{
public:
    ScopedSignalStack() { m_stack.Install(); }

private:
    SignalStack m_stack;
};

} // namespace Minidump
