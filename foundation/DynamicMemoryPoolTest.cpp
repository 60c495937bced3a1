#include "foundation/DynamicMemoryPool.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace
{

template <typename Pool> std::vector<int> BigBlockSizes(const Pool& pool)
{
    std::vector<int> sizes;
    for (auto* node = pool.GetBlocks().GetFirst(); node; node = pool.GetBlocks().Successor(node))
    {
        sizes.push_back(node->value.size);
    }
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

TEST(DynamicMemoryPoolTest, RoundsToUnitsAndReusesFreedBlocksOfTheSameUnits)
{
    TarnUtil::DynamicMemoryPool<0, 8> pool;
    auto* ten = static_cast<unsigned char*>(pool.Allocate(10));
    auto* next = static_cast<unsigned char*>(pool.Allocate(8));
    EXPECT_EQ(next - ten, 16); // 10 bytes take two units
    EXPECT_EQ(BigBlockSizes(pool), std::vector<int>{2048});

    pool.Free(ten, 10);
    EXPECT_EQ(pool.Allocate(12), ten); // 12 bytes are also two units
    EXPECT_NE(pool.Allocate(12), ten);
}

TEST(DynamicMemoryPoolTest, BigBlocksGrowQuadraticallyUpToTheLimit)
{
    {
        TarnUtil::DynamicMemoryPool<0, 8> pool;
        pool.Allocate(1500); // half or more of a new 2 KiB block: a block of exactly its size
        EXPECT_EQ(BigBlockSizes(pool), std::vector<int>{1504});
    }
    TarnUtil::DynamicMemoryPool<0, 8> pool;
    pool.SetBlockLimit(20000);
    for (int i = 0; i < 60; ++i)
    {
        pool.Allocate(1000);
    }
    // (blocks + 1)^2 * 2048: 2048, 8192, 18432, then the limit.
    EXPECT_EQ(BigBlockSizes(pool), (std::vector<int>{2048, 8192, 18432, 20000, 20000}));
    pool.Allocate(30000); // above the limit: a block of its own size
    EXPECT_EQ(BigBlockSizes(pool).back(), 30000);
}

TEST(DynamicMemoryPoolTest, InlineFormServesItsFirst32KiBWithoutTheHeap)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        TarnUtil::DynamicMemoryPool<32768, 4> pool;
        int taken = 0;
        while (taken + 100 <= 32768)
        {
            ASSERT_NE(pool.Allocate(100), nullptr);
            taken += 100;
        }
        EXPECT_EQ(counting.Allocations(), 0);
        pool.Allocate(100);
        EXPECT_EQ(counting.LiveBlocks(), 2); // the new big block, and a node block for the block map
        // Size classes past the four inline ones take pool blocks, freed with the pool.
        for (int bytes = 1; bytes < 200; bytes += 4)
        {
            pool.Free(pool.Allocate(bytes), bytes);
        }
    }
    EXPECT_TRUE(counting.IsClean());
}

template <typename Pool> class DynamicMemoryPoolFormTest : public testing::Test
{
};
using PoolForms = testing::Types<TarnUtil::DynamicMemoryPool<0, 8>, TarnUtil::DynamicMemoryPool<32768, 4>>;
TYPED_TEST_SUITE(DynamicMemoryPoolFormTest, PoolForms);

// Every live block is filled with its own pattern; a block handed out twice, or overlapping another, or
// clobbered by a free-list link, breaks a pattern.
TYPED_TEST(DynamicMemoryPoolFormTest, LiveBlocksNeverOverlap)
{
    struct Live
    {
        unsigned char* block;
        int bytes;
        unsigned char fill;
    };
    std::mt19937 random(17);
    TypeParam pool;
    std::vector<Live> live;
    std::map<uintptr_t, uintptr_t> ranges; // start to end of every live block
    auto check = [](const Live& entry)
    {
        for (int i = 0; i < entry.bytes; ++i)
        {
            if (entry.block[i] != static_cast<unsigned char>(entry.fill + i))
            {
                return false;
            }
        }
        return true;
    };
    for (int step = 0; step < 20000; ++step)
    {
        if (live.empty() || random() % 5 < 3)
        {
            const int bytes =
                random() % 2 ? static_cast<int>(random() % 16) : static_cast<int>(random() % 3000);
            auto* block = static_cast<unsigned char*>(pool.Allocate(bytes));
            ASSERT_NE(block, nullptr);
            const auto start = reinterpret_cast<uintptr_t>(block);
            ASSERT_EQ(start % TypeParam::Unit, 0u);
            const uintptr_t end = start + std::max(bytes, 1);
            auto after = ranges.lower_bound(start);
            ASSERT_TRUE(after == ranges.end() || after->first >= end) << "step " << step;
            ASSERT_TRUE(after == ranges.begin() || std::prev(after)->second <= start) << "step " << step;
            ranges[start] = end;
            const auto fill = static_cast<unsigned char>(random());
            for (int i = 0; i < bytes; ++i)
            {
                block[i] = static_cast<unsigned char>(fill + i);
            }
            live.push_back({block, bytes, fill});
        }
        else
        {
            const size_t index = random() % live.size();
            ASSERT_TRUE(check(live[index])) << "step " << step;
            pool.Free(live[index].block, live[index].bytes);
            ranges.erase(reinterpret_cast<uintptr_t>(live[index].block));
            live[index] = live.back();
            live.pop_back();
        }
    }
    for (const Live& entry : live)
    {
        EXPECT_TRUE(check(entry));
    }
}

} // namespace
