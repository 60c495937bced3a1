/*
 * Keeps a unit count between 0 and a maximum under one mutex, and lets waiters sleep on a
 * condition variable until Release makes the count positive.
 */
#include "foundation/Semaphore.h"

#include <chrono>

namespace TarnUtil
{

Semaphore::Semaphore(int initial, int maximum)
    : m_count(initial < 0 ? 0 : initial), m_maximum(maximum < 1 ? 1 : maximum)
{
    if (m_count > m_maximum)
    {
        m_count = m_maximum;
    }
}

int Semaphore::Release(int count)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Comparing with the room left avoids an overflow of m_count + count: with maximum 3 and 2
    // units held, the room is 1 and a release of 2 is refused.
    if (count < 1 || count > m_maximum - m_count)
    {
        return -1;
    }
    int before = m_count;
    m_count += count;
    if (count == 1)
    {
        m_available.notify_one();
    }
    else
    {
        m_available.notify_all();
    }
    return before;
}

bool Semaphore::Wait(int ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    auto ready = [this] { return m_count > 0; };
    if (ms < 0)
    {
        m_available.wait(lock, ready);
    }
    else if (!m_available.wait_for(lock, std::chrono::milliseconds(ms), ready))
    {
        return false;
    }
    --m_count;
    return true;
}

} // namespace TarnUtil
