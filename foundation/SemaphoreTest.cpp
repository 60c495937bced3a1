/*
 * Checks the semaphore's count and limit on one thread, then its blocking and waking across
 * threads. The second test lets consumers count the units they take while producers release them,
 * and ends the consumers with a flag plus one extra unit for each.
 */
#include "foundation/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

namespace
{

TEST(SemaphoreTest, CountsAndLimits)
{
    TarnUtil::Semaphore semaphore(0, 3);
    EXPECT_FALSE(semaphore.Wait(0));
    EXPECT_EQ(semaphore.Release(2), 0);
    EXPECT_EQ(semaphore.Release(1), 2);
    EXPECT_EQ(semaphore.Release(1), -1); // above the maximum: nothing changes
    EXPECT_EQ(semaphore.Release(0), -1);
    EXPECT_TRUE(semaphore.Wait(0));
    EXPECT_TRUE(semaphore.Wait(0));
    // One of the three units is left, so this wait without limit returns at once.
    EXPECT_TRUE(semaphore.Wait(-1));
    EXPECT_FALSE(semaphore.Wait(0));

    TarnUtil::Semaphore started(2, 5);
    EXPECT_EQ(started.Release(1), 2);
}

// Units released by several threads are taken exactly once by several waiting threads.
TEST(SemaphoreTest, UnitsAcrossThreads)
{
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kReleasesEach = 200; // alternately 1 and 2 units: 300 each
    constexpr int kUnitsEach = 300;
    TarnUtil::Semaphore semaphore(0, INT_MAX);
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};

    std::vector<std::thread> threads;
    for (int i = 0; i < kConsumers; ++i)
    {
        threads.emplace_back(
            [&]
            {
                // The unit is taken before done is looked at, so a unit that only wakes a consumer
                // to end is not counted.
                while (semaphore.Wait(-1) && !done.load())
                {
                    ++taken;
                }
            });
    }
    std::vector<std::thread> producers;
    for (int i = 0; i < kProducers; ++i)
    {
        producers.emplace_back(
            [&]
            {
                for (int u = 0; u < kReleasesEach; ++u)
                {
                    semaphore.Release(1 + u % 2);
                }
            });
    }
    for (std::thread& t : producers)
    {
        t.join();
    }
    while (taken.load() < kProducers * kUnitsEach)
    {
        std::this_thread::yield();
    }
    // The flag must be set before the last release. Otherwise a woken consumer could count its
    // unit and wait again with nothing left to wake it, and the join below would hang.
    done = true;
    EXPECT_EQ(semaphore.Release(kConsumers), 0); // nothing left over; wake the consumers to end
    for (std::thread& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(taken.load(), kProducers * kUnitsEach);
    EXPECT_FALSE(semaphore.Wait(0));
}

} // namespace
