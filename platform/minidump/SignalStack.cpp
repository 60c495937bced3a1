/*
 * Maps a stack with a guard page under it, registers it with sigaltstack and later hands the
 * thread back the one it had. Install sets m_mapping only once the registration has succeeded, so
 * Remove after a failed first attempt does nothing. The replaced stack waits in m_previous until
 * then.
 */
#include "platform/minidump/SignalStack.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace Minidump
{

bool SignalStack::Install()
{
    if (m_mapping != nullptr)
    {
        return false;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = kSize + page;
    void* mapping =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
    {
        return false;
    }
    // The lowest page stays inaccessible, so that a handler that runs out of room faults at once instead of
    // writing into whatever lies below.
    mprotect(mapping, page, PROT_NONE);
    stack_t stack;
    std::memset(&stack, 0, sizeof(stack));
    // With 4096-byte pages the mapping is 528384 bytes and the usable part starts 4096 bytes in.
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kSize;
    if (sigaltstack(&stack, &m_previous) != 0)
    {
        munmap(mapping, size);
        return false;
    }
    m_mapping = mapping;
    return true;
}

void SignalStack::Remove()
{
    if (m_mapping == nullptr)
    {
        return;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    stack_t current;
    // sigaltstack answers for the calling thread alone, so a match shows that this thread still
    // has our stack registered.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(m_mapping) + page)
    {
        stack_t previous = m_previous;
        if ((previous.ss_flags & SS_DISABLE) != 0 || previous.ss_sp == nullptr)
        {
            std::memset(&previous, 0, sizeof(previous));
            previous.ss_flags = SS_DISABLE;
        }
        else
        {
            previous.ss_flags = 0;
        }
        if (sigaltstack(&previous, nullptr) == 0)
        {
            // Unmapped only after the kernel has accepted the replacement, since a signal could
            // otherwise land on freed memory.
            munmap(m_mapping, kSize + page);
        }
    }
    m_mapping = nullptr;
}

} // namespace Minidump
