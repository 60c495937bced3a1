#pragma once

#include "netlog/udp/UdpRefCount.h"

#include <atomic>
#include <thread>

namespace UdpLibrary
{

// A thread that runs Run once. The running thread holds a reference of its own, so the object lives at
// least until Run has returned.
class UdpPlatformThreadObject : public UdpGuardedRefCount
{
public:
    UdpPlatformThreadObject() = default;

    // Starts the thread; false when it was started before or could not be started.
    virtual bool Start();
    // True from just before Run is called until just after it returns.
    virtual bool IsRunning() const { return m_running.load(std::memory_order_acquire); }

protected:
    ~UdpPlatformThreadObject() override;
    virtual void Run() = 0;

private:
    void ThreadProc();

    std::thread m_thread;
    std::atomic<bool> m_running{false};
    UdpLock m_startLock;
};

} // namespace UdpLibrary
