#include "netlog/udp/UdpPlatformThreadObject.h"

#include "platform/minidump/SignalStack.h"

#include <system_error>

namespace UdpLibrary
{

UdpPlatformThreadObject::~UdpPlatformThreadObject()
{
    // The last reference may be the thread's own, dropped on the thread itself: it cannot join itself.
    if (m_thread.joinable())
    {
        if (m_thread.get_id() == std::this_thread::get_id())
        {
            m_thread.detach();
        }
        else
        {
            m_thread.join();
        }
    }
}

bool UdpPlatformThreadObject::Start()
{
    UdpGuard guard(m_startLock);
    if (m_thread.joinable())
    {
        return false;
    }
    AddRef();
    // Marked before the thread exists, so that a caller never sees a started thread as not running.
    m_running.store(true, std::memory_order_release);
    try
    {
        m_thread = std::thread(&UdpPlatformThreadObject::ThreadProc, this);
    }
    catch (const std::system_error&)
    {
        m_running.store(false, std::memory_order_release);
        Release();
        return false;
    }
    return true;
}

void UdpPlatformThreadObject::ThreadProc()
{
    {
        // So that the crash handler can report an overflow of this thread's stack.
        Minidump::ScopedSignalStack signalStack;
        Run();
    }
    m_running.store(false, std::memory_order_release);
    Release();
}

} // namespace UdpLibrary
