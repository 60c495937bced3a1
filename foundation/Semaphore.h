#pragma once

#include <condition_variable>
#include <mutex>

namespace TarnUtil
{

// A counting semaphore: Wait takes one unit, Release adds units, never above the maximum.
class Semaphore
{
public:
    Semaphore(int initial, int maximum);

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds count units and wakes as many waiters. Returns the count before the release; -1, and nothing
    // changed, when count is below 1 or the count would pass the maximum.
    int Release(int count = 1);

    // Takes one unit, waiting up to ms milliseconds for one (a negative ms waits without limit, 0 only
    // tries). True when a unit was taken.
    bool Wait(int ms);

private:
    std::mutex m_lock;
    std::condition_variable m_available;
    int m_count;
    int m_maximum;
};

} // namespace TarnUtil
