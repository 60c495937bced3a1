#include "foundation/PooledAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{

TEST(PooledAllocatorTest, RoundSize)
{
    const struct
    {
        int bytes;
        int rounded;
    } cases[] = {
        {0, 0}, {15, 15}, {16, 16}, {17, 18}, {100, 112}, {125, 128}, {1000, 1024}, {1500, 1536}, {4097, 4608},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(TarnGems::PooledAllocator::RoundSize(c.bytes), c.rounded) << c.bytes;
    }
}

// Blocks taken on one thread and given back on another, from four threads at once: every block keeps its
// pattern until it is freed (no two live blocks share bytes) and the pool's lists survive the traffic.
TEST(PooledAllocatorTest, BlocksMoveBetweenThreads)
{
    struct Handed
    {
        unsigned char* block;
        int bytes;
        unsigned char fill;
    };
    TarnGems::PooledAllocator pool;
    std::mutex exchangeMutex;
    std::vector<Handed> exchange;
    std::atomic<int> broken{0};
    auto intact = [](const Handed& h)
    {
        for (int i = 0; i < h.bytes; ++i)
        {
            if (h.block[i] != static_cast<unsigned char>(h.fill + i))
            {
                return false;
            }
        }
        return true;
    };
    auto work = [&](unsigned seed)
    {
        std::mt19937 random(seed);
        for (int i = 0; i < 4000; ++i)
        {
            const int bytes = TarnGems::PooledAllocator::RoundSize(1 + static_cast<int>(random() % 600));
            Handed h{static_cast<unsigned char*>(pool.Allocate(bytes)), bytes, static_cast<unsigned char>(random())};
            for (int b = 0; b < bytes; ++b)
            {
                h.block[b] = static_cast<unsigned char>(h.fill + b);
            }
            Handed other{};
            {
                std::lock_guard<std::mutex> lock(exchangeMutex);
                exchange.push_back(h);
                if (exchange.size() > 64)
                {
                    const size_t index = random() % exchange.size();
                    other = exchange[index];
                    exchange[index] = exchange.back();
                    exchange.pop_back();
                }
            }
            if (other.block)
            {
                broken += intact(other) ? 0 : 1;
                pool.Free(other.block, other.bytes);
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t)
    {
        threads.emplace_back(work, 100 + t);
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    for (const Handed& h : exchange)
    {
        broken += intact(h) ? 0 : 1;
        pool.Free(h.block, h.bytes);
    }
    EXPECT_EQ(broken.load(), 0);
}

} // namespace
