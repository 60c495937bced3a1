/*
 * Runs a chained hash table and std::unordered_multimap through the same random operations and
 * compares their contents after every step. Two further tests check which buckets int and pointer
 * keys fall into and how often the pooled and unpooled forms call the allocator. Step numbers
 * serve as values in the random test, so a larger value means a newer node, and the newest-first
 * order among equal keys can be checked.
 */
#include "foundation/HashMap.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{

using Pairs = std::vector<std::pair<int, int>>;

// Gathers the nodes through GetFirst and GetNext. Their order follows the buckets, so the pairs
// are sorted before they are compared with another container.
template <typename H> Pairs Walk(const H& table)
{
    Pairs pairs;
    for (auto* node = table.GetFirst(); node; node = table.GetNext(node))
    {
        pairs.emplace_back(node->key, node->value);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

template <typename H> class HashMapFormTest : public testing::Test
{
};
// 8 buckets over 40 keys, so that chains are long and hold several keys.
using HashMapForms = testing::Types<TarnUtil::HashMap<int, int, 8>, TarnUtil::HashMap<int, int, 8, 0>,
                                    TarnUtil::HashMap<int, int, 8, 8>>;
TYPED_TEST_SUITE(HashMapFormTest, HashMapForms);

TYPED_TEST(HashMapFormTest, RandomOperationsMatchStdUnorderedMultimap)
{
    std::mt19937 random(11);
    TypeParam table;
    std::unordered_multimap<int, int> expected;
    for (int step = 0; step < 3000; ++step)
    {
        const int key = static_cast<int>(random() % 40) - 5; // some negative keys too
        const unsigned op = random() % 10;
        if (op < 5)
        {
            table.Add(key, step);
            expected.emplace(key, step);
        }
        else if (op < 8)
        {
            auto* node = table.Find(key);
            ASSERT_EQ(node != nullptr, expected.count(key) > 0) << "step " << step;
            if (node)
            {
                // The multimap promises no newest-first order, so its entry is looked up by the
                // value of the node Find returned.
                auto range = expected.equal_range(key);
                auto it =
                    std::find_if(range.first, range.second, [&](auto& p) { return p.second == node->value; });
                ASSERT_NE(it, range.second);
                expected.erase(it);
                table.Remove(node);
            }
        }
        else
        {
            const bool had = expected.count(key) > 0;
            EXPECT_EQ(table.RemoveKey(key), had);
            if (had)
            {
                // The newest node of a key goes first.
                auto range = expected.equal_range(key);
                expected.erase(std::max_element(range.first, range.second,
                                                [](auto& a, auto& b) { return a.second < b.second; }));
            }
        }

        ASSERT_EQ(table.GetCount(), static_cast<int>(expected.size()));
        Pairs want(expected.begin(), expected.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(Walk(table), want) << "step " << step;
        // Every value of the key is reached by Find and FindNext, newest first.
        std::vector<int> values;
        for (auto* node = table.Find(key); node; node = table.FindNext(node))
        {
            EXPECT_EQ(node->key, key);
            values.push_back(node->value);
        }
        // Read backwards the values must rise: 20, 9, 3 becomes 3, 9, 20.
        EXPECT_TRUE(std::is_sorted(values.rbegin(), values.rend()));
        EXPECT_EQ(static_cast<int>(values.size()), static_cast<int>(expected.count(key)));
    }
}

// For key -1, the expected 15 also pins the width: widened to 64 bits with its sign, the key would
// give 29.
TEST(HashMapTest, BucketsOfIntAndPointerKeys)
{
    // Int keys are taken as unsigned.
    EXPECT_EQ((TarnUtil::HashMap<int, int, 113>::BucketOf(-1)), 15u); // 4294967295 % 113
    EXPECT_EQ((TarnUtil::HashMap<int, int, 512>::BucketOf(1000)), 488u);

    // Pointers less than 256 bytes apart share a bucket; both are found, and removing one keeps the other.
    alignas(256) static char objects[512];
    using ByAddress = TarnUtil::HashMap<char*, int, 32768>;
    // The array starts on a 256-byte boundary, so offsets 0 to 255 lie in one such block and 256
    // opens the next, wherever the array lands in memory.
    EXPECT_EQ(ByAddress::BucketOf(&objects[0]), ByAddress::BucketOf(&objects[255]));
    EXPECT_NE(ByAddress::BucketOf(&objects[0]), ByAddress::BucketOf(&objects[256]));
    ByAddress table;
    table.Add(&objects[0], 1);
    table.Add(&objects[100], 2);
    ASSERT_NE(table.Find(&objects[0]), nullptr);
    EXPECT_EQ(table.Find(&objects[0])->value, 1);
    EXPECT_EQ(table.Find(&objects[100])->value, 2);
    EXPECT_EQ(table.Find(&objects[50]), nullptr);
    // The node for &objects[100] was added later and heads the chain, so this unlinks the node
    // behind it.
    EXPECT_TRUE(table.RemoveKey(&objects[0]));
    EXPECT_EQ(table.Find(&objects[0]), nullptr);
    EXPECT_EQ(table.Find(&objects[100])->value, 2);
}

TEST(HashMapTest, PooledFormTakesHeapOnlyForPoolBlocks)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        TarnUtil::Hash<int, 64, 8> table;
        for (int i = 0; i < 8; ++i)
        {
            table.Add(i * 64, i); // all in bucket 0
        }
        EXPECT_EQ(counting.Allocations(), 0);
        EXPECT_EQ(table.Find(7 * 64)->value, 7);
        // 1000 % 64 is 40, an empty bucket, yet the ninth node outgrows the eight embedded ones:
        // heap use depends on the number of nodes, not on the buckets.
        table.Add(1000, 8);
        EXPECT_EQ(counting.Allocations(), 1);
        table.RemoveAll();
        EXPECT_EQ(table.GetCount(), 0);
        EXPECT_EQ(table.GetFirst(), nullptr);
        for (int i = 0; i < 9; ++i)
        {
            table.Add(i, i);
        }
        EXPECT_EQ(counting.Allocations(), 1);

        TarnUtil::HashMap<int, int, 16> heap;
        heap.Add(1, 1);
        heap.Add(2, 2);
        // One pool block, plus one block for each of the two unpooled nodes.
        EXPECT_EQ(counting.LiveBlocks(), 3);
    }
    // Asked after the inner scope, whose end destroys both tables and gives back their blocks.
    EXPECT_TRUE(counting.IsClean());
}

} // namespace
