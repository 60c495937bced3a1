/*
 * Checks a hash table that also links its nodes in insertion order. The main test makes the same
 * random additions and removals on the table and on a plain list, then compares count, forward
 * walk and backward walk after every step. The others cover lookup by text for string keys and the
 * moment at which the pooled form goes to the allocator.
 */
#include "foundation/HashListMap.h"

#include "foundation/String.h"
#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <utility>
#include <vector>

namespace
{

using Pairs = std::vector<std::pair<int, int>>;

template <typename H> class HashListMapFormTest : public testing::Test
{
};
using HashListMapForms =
    testing::Types<TarnUtil::HashList<int, 8>, TarnUtil::HashList<int, 8, 0>, TarnUtil::HashList<int, 8, 4>>;
TYPED_TEST_SUITE(HashListMapFormTest, HashListMapForms);

TYPED_TEST(HashListMapFormTest, KeepsInsertionOrderThroughRandomRemovals)
{
    // The fixed seed gives every form the same sequence, so a reported step can be reached again.
    // The step number serves as the value, which keeps values unique even among equal keys.
    std::mt19937 random(5);
    TypeParam table;
    std::list<std::pair<int, int>> expected; // key, value in insertion order
    for (int step = 0; step < 3000; ++step)
    {
        const int key = static_cast<int>(random() % 30);
        const unsigned op = random() % 10;
        if (op < 5)
        {
            table.Add(key, step);
            expected.emplace_back(key, step);
        }
        else if (op < 8 && !expected.empty())
        {
            // A node from anywhere in the order.
            auto it = std::next(expected.begin(), random() % expected.size());
            // Equal keys may coexist and Find returns just one of their nodes, so FindNext goes on
            // until the unique value singles out the node picked from the list.
            auto* node = table.Find(it->first);
            while (node && node->value != it->second)
            {
                node = table.FindNext(node);
            }
            ASSERT_NE(node, nullptr) << "step " << step;
            table.Remove(node);
            expected.erase(it);
        }
        else
        {
            // RemoveKey takes the newest node of the key.
            auto it =
                std::find_if(expected.rbegin(), expected.rend(), [&](auto& p) { return p.first == key; });
            EXPECT_EQ(table.RemoveKey(key), it != expected.rend());
            if (it != expected.rend())
            {
                // A reverse iterator's base() is one element further on: in a, b, c with it at b,
                // it.base() is c and next(it).base() is b, the one to erase.
                expected.erase(std::next(it).base());
            }
        }

        ASSERT_EQ(table.GetCount(), static_cast<int>(expected.size()));
        Pairs forward;
        for (auto* node = table.GetFirst(); node; node = node->next)
        {
            forward.emplace_back(node->key, node->value);
            ASSERT_EQ(table.Find(node->key) != nullptr, true);
        }
        ASSERT_EQ(forward, Pairs(expected.begin(), expected.end())) << "step " << step;
        Pairs backward;
        for (auto* node = table.GetLast(); node; node = node->prev)
        {
            backward.emplace_back(node->key, node->value);
        }
        // The prev links are separate from the next links, so a removal that mends just one
        // direction shows up here.
        ASSERT_EQ(backward, Pairs(expected.rbegin(), expected.rend())) << "step " << step;
    }
    table.RemoveAll();
    EXPECT_EQ(table.GetFirst(), nullptr);
    EXPECT_EQ(table.GetLast(), nullptr);
    EXPECT_EQ(table.Find(0), nullptr);
}

TEST(HashListMapTest, StringKeysHashTheirText)
{
    using Keys = TarnUtil::HashListMap<TarnUtil::IString<char>, int, 16>;
    // HashString("abc") is 0xED131F5B.
    EXPECT_EQ(Keys::BucketOf(TarnUtil::IString<char>("abc")), 0xBu);
    Keys table;
    table.Add(TarnUtil::IString<char>("abc"), 1);
    table.Add(TarnUtil::IString<char>("ABC"), 2);
    TarnUtil::StringFixed<16> probe("abc");
    ASSERT_NE(table.Find(probe), nullptr);
    EXPECT_EQ(table.Find(probe)->value, 1);
    EXPECT_EQ(table.Find(TarnUtil::IString<char>("ABC"))->value, 2);
    EXPECT_EQ(table.Find(TarnUtil::IString<char>("ab")), nullptr);
}

TEST(HashListMapTest, PooledFormTakesHeapOnlyForPoolBlocks)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        TarnUtil::HashListMap<int, void*, 113, 4> table;
        for (int i = 0; i < 4; ++i)
        {
            table.Add(i, nullptr);
        }
        EXPECT_EQ(counting.Allocations(), 0);
        table.Add(4, nullptr);
        EXPECT_EQ(counting.Allocations(), 1);
        table.RemoveAll();
        for (int i = 0; i < 5; ++i)
        {
            table.Add(i, nullptr);
        }
        // RemoveAll hands the nodes back to the pool, which keeps its block: the four embedded
        // nodes and that block serve five additions again.
        EXPECT_EQ(counting.Allocations(), 1);
    }
    EXPECT_TRUE(counting.IsClean());
}

} // namespace
