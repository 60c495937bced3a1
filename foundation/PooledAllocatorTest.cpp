#include "foundation/PooledAllocator.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <unistd.h>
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
        {0, 0},     {15, 15},     {16, 16},     {17, 18},     {100, 112},
        {125, 128}, {1000, 1024}, {1500, 1536}, {4097, 4608},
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
            Handed h{static_cast<unsigned char*>(pool.Allocate(bytes)), bytes,
                     static_cast<unsigned char>(random())};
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

// Where a block lies: the order in which its big block was first seen, and its offset in it.
struct Place
{
    int block;
    long offset;
    bool operator==(const Place&) const = default;
};

class Places
{
public:
    explicit Places(const TarnUtil::TestAllocator& allocator) : m_allocator(allocator) {}

    Place Of(const void* address)
    {
        const auto at = reinterpret_cast<uintptr_t>(address);
        for (const auto& taken : m_allocator.Taken())
        {
            const auto start = reinterpret_cast<uintptr_t>(taken.address);
            if (at >= start && at < start + static_cast<uintptr_t>(taken.size))
            {
                auto [it, added] = m_order.emplace(start, static_cast<int>(m_order.size()));
                return Place{it->second, static_cast<long>(at - start)};
            }
        }
        return Place{-1, 0};
    }

private:
    const TarnUtil::TestAllocator& m_allocator;
    std::map<uintptr_t, int> m_order;
};

// On one thread the locked pool hands out exactly the blocks an unlocked pool with the same limit would, in
// the same order, carving the same big blocks: its per-thread lists only move blocks, never reorder them.
// The sizes mix small and cached ones with ones above the cached range, and enough live bytes that lists
// go back to the shared pool and come again.
TEST(PooledAllocatorTest, OneThreadSeesTheOrderOfAnUnlockedPool)
{
    TarnUtil::TestAllocator plainHeap;
    TarnUtil::TestAllocator pooledHeap;
    {
        auto plain = std::make_unique<TarnUtil::DynamicMemoryPool<0, 8>>();
        plain->SetBlockLimit(0x100000);
        auto pooled = std::make_unique<TarnGems::PooledAllocator>();
        Places plainPlaces(plainHeap);
        Places pooledPlaces(pooledHeap);
        std::mt19937 random(5);
        std::vector<std::pair<void*, void*>> live;
        std::vector<int> sizes;
        for (int step = 0; step < 30000; ++step)
        {
            if (live.empty() || random() % 100 < (live.size() < 600 ? 60 : 40))
            {
                const int bytes = TarnGems::PooledAllocator::RoundSize(
                    random() % 8 == 0 ? 4000 + static_cast<int>(random() % 3000)
                                      : static_cast<int>(random() % 1600));
                void* a;
                void* b;
                {
                    TarnUtil::ScopedThreadAllocator use(&plainHeap);
                    a = plain->Allocate(bytes);
                }
                {
                    TarnUtil::ScopedThreadAllocator use(&pooledHeap);
                    b = pooled->Allocate(bytes);
                }
                ASSERT_EQ(plainPlaces.Of(a), pooledPlaces.Of(b))
                    << "step " << step << ", " << bytes << " bytes";
                live.emplace_back(a, b);
                sizes.push_back(bytes);
            }
            else
            {
                // Mostly the latest blocks, as buffers are dropped, sometimes an old one.
                const size_t index = random() % 4
                                         ? live.size() - 1 - random() % std::min<size_t>(live.size(), 8)
                                         : random() % live.size();
                {
                    TarnUtil::ScopedThreadAllocator use(&plainHeap);
                    plain->Free(live[index].first, sizes[index]);
                }
                {
                    TarnUtil::ScopedThreadAllocator use(&pooledHeap);
                    pooled->Free(live[index].second, sizes[index]);
                }
                live.erase(live.begin() + static_cast<long>(index));
                sizes.erase(sizes.begin() + static_cast<long>(index));
            }
        }
        {
            TarnUtil::ScopedThreadAllocator use(&plainHeap);
            plain.reset();
        }
        TarnUtil::ScopedThreadAllocator use(&pooledHeap);
        for (size_t i = 0; i < live.size(); ++i)
        {
            pooled->Free(live[i].second, sizes[i]);
        }
        pooled.reset();
    }
    EXPECT_TRUE(pooledHeap.IsClean());
}

// One thread takes blocks, another gives them back, over and over: the blocks come round again through the
// shared pool, so the pool's memory stops growing however long it runs.
TEST(PooledAllocatorTest, BlocksFreedOnAnotherThreadComeBackToTheTaker)
{
    TarnUtil::TestAllocator heap;
    TarnUtil::SetProcessAllocator(&heap);
    {
        TarnGems::PooledAllocator pool;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<void*> handed;
        bool done = false;
        long long bytesAfterWarmUp = 0;
        std::thread freer(
            [&]
            {
                std::unique_lock<std::mutex> lock(mutex);
                while (!done || !handed.empty())
                {
                    changed.wait(lock, [&] { return done || !handed.empty(); });
                    std::vector<void*> blocks;
                    blocks.swap(handed);
                    lock.unlock();
                    for (void* block : blocks)
                    {
                        pool.Free(block, 512);
                    }
                    lock.lock();
                    changed.notify_all();
                }
            });
        for (int round = 0; round < 400; ++round)
        {
            std::vector<void*> blocks;
            for (int i = 0; i < 64; ++i)
            {
                blocks.push_back(pool.Allocate(512));
            }
            std::unique_lock<std::mutex> lock(mutex);
            handed.insert(handed.end(), blocks.begin(), blocks.end());
            changed.notify_all();
            changed.wait(lock, [&] { return handed.empty(); });
            if (round == 100)
            {
                bytesAfterWarmUp = heap.LiveBytes();
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            changed.notify_all();
        }
        freer.join();
        EXPECT_EQ(heap.LiveBytes(), bytesAfterWarmUp);
        EXPECT_LT(heap.LiveBytes(), 2 * 1024 * 1024);
    }
    TarnUtil::SetProcessAllocator(nullptr);
    EXPECT_TRUE(heap.IsClean());
}

// A thread that keeps running holds blocks of a pool that is destroyed, and a new pool is made at the same
// address: the thread must take its blocks from the new pool, never hand out the old pool's memory.
TEST(PooledAllocatorTest, ThreadCacheOfADestroyedPoolIsNeverReused)
{
    alignas(TarnGems::PooledAllocator) unsigned char storage[sizeof(TarnGems::PooledAllocator)];
    TarnUtil::TestAllocator heap;
    TarnUtil::SetProcessAllocator(&heap);
    auto* pool = new (storage) TarnGems::PooledAllocator();

    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> job;
    bool quit = false;
    std::thread worker(
        [&]
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (true)
            {
                changed.wait(lock, [&] { return quit || job; });
                if (!job)
                {
                    return;
                }
                job();
                job = nullptr;
                changed.notify_all();
            }
        });
    auto run = [&](std::function<void()> work)
    {
        std::unique_lock<std::mutex> lock(mutex);
        job = std::move(work);
        changed.notify_all();
        changed.wait(lock, [&] { return !job; });
    };

    std::vector<void*> old;
    for (int i = 0; i < 8; ++i)
    {
        old.push_back(pool->Allocate(100));
    }
    run(
        [&]
        {
            for (void* block : old)
            {
                pool->Free(block, 100);
            }
        }); // now in the worker's cache
    pool->~PooledAllocator();
    pool = new (storage) TarnGems::PooledAllocator();
    ASSERT_EQ(static_cast<void*>(pool), static_cast<void*>(storage));
    std::vector<void*> fresh;
    run(
        [&]
        {
            for (int i = 0; i < 8; ++i)
            {
                fresh.push_back(pool->Allocate(100));
            }
        });
    for (void* block : fresh)
    {
        std::memset(block, 0x5A, 100);
        bool inLiveBlock = false;
        for (const auto& taken : heap.Taken())
        {
            const auto start = static_cast<unsigned char*>(taken.address);
            inLiveBlock |= heap.IsLive(taken.address) && block >= start && block < start + taken.size;
        }
        EXPECT_TRUE(inLiveBlock);
        pool->Free(block, 100);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
        changed.notify_all();
    }
    worker.join();
    pool->~PooledAllocator();
    TarnUtil::SetProcessAllocator(nullptr);
    EXPECT_TRUE(heap.IsClean());
}

// The deleted process-wide instance lives while a running thread still holds blocks of it in its cache, takes
// no new ones, and goes with the end of that thread; a late free never makes a new instance.
TEST(PooledAllocatorDeathTest, DeletedInstanceGoesWhenTheLastThreadHoldingItsBlocksEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto scenario = []
    {
        TarnUtil::TestAllocator heap;
        TarnUtil::SetProcessAllocator(&heap);
        TarnGems::PooledAllocator::CreateInstance();
        TarnGems::PooledAllocator* instance = TarnGems::PooledAllocator::Instance();
        void* kept = instance->Allocate(64);
        std::mutex mutex;
        std::condition_variable changed;
        int stage = 0;
        std::thread holder(
            [&]
            {
                TarnGems::PooledAllocator::FreeToInstance(instance->Allocate(200), 200); // cached here
                std::unique_lock<std::mutex> lock(mutex);
                stage = 1;
                changed.notify_all();
                changed.wait(lock, [&] { return stage == 2; });
            });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return stage == 1; });
        }
        TarnGems::PooledAllocator::DeleteInstance();
        TarnGems::PooledAllocator::FreeToInstance(kept, 64);
        if (TarnGems::PooledAllocator::Instance() || heap.LiveBlocks() == 0)
        {
            _exit(2); // the holder's cached block keeps the old instance
        }
        TarnGems::PooledAllocator::CreateInstance();
        if (TarnGems::PooledAllocator::Instance())
        {
            _exit(3);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            stage = 2;
            changed.notify_all();
        }
        holder.join();
        TarnUtil::SetProcessAllocator(nullptr);
        _exit(heap.IsClean() ? 0 : 4);
    };
    EXPECT_EXIT(scenario(), testing::ExitedWithCode(0), "");
}

} // namespace
