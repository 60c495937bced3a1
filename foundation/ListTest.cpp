/*
 * Checks the linked list against std::list and checks where its nodes come from. The typed suite
 * runs one random sequence on the heap form and on pools with 0 and 16 embedded nodes, comparing
 * both directions after each step. The remaining tests count allocations through a TestAllocator
 * installed for the thread and check the alignment of overaligned values.
 */
#include "foundation/List.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace
{

// Reads the list forwards through the iterators and backwards through prev, so a wrong link in
// either direction shows even when the other one is intact.
template <typename L> void ExpectSame(const L& list, const std::list<std::string>& expected)
{
    // A fatal failure here leaves just this function, which is why the random test asks HasFailure
    // after the call.
    ASSERT_EQ(list.GetCount(), static_cast<int>(expected.size()));
    std::vector<std::string> forward;
    for (const std::string& value : list)
    {
        forward.push_back(value);
    }
    EXPECT_EQ(forward, std::vector<std::string>(expected.begin(), expected.end()));
    std::vector<std::string> backward;
    for (auto* node = list.GetLast(); node; node = node->prev)
    {
        backward.push_back(node->value);
    }
    EXPECT_EQ(backward, std::vector<std::string>(expected.rbegin(), expected.rend()));
}

template <typename L> class ListFormTest : public testing::Test
{
};
using ListForms = testing::Types<TarnUtil::List<std::string>, TarnUtil::List<std::string, 0>,
                                 TarnUtil::List<std::string, 16>>;
TYPED_TEST_SUITE(ListFormTest, ListForms);

TYPED_TEST(ListFormTest, RandomOperationsMatchStdList)
{
    std::mt19937 random(7);
    TypeParam list;
    std::list<std::string> expected;
    for (int step = 0; step < 3000; ++step)
    {
        const unsigned op = random() % 10;
        // Ops 0 to 4 add, 5 and 6 remove the first value, 7 to 9 remove at a random index. An
        // empty list gets an add, which also keeps the modulo by size below from dividing by zero.
        if (op < 5 || expected.empty())
        {
            // Long enough to live on the heap, so that a value that is not destroyed leaks.
            std::string value = "value number " + std::to_string(step) + " with some length to it";
            list.Add(value);
            expected.push_back(value);
        }
        else if (op < 7)
        {
            list.RemoveFirst();
            expected.pop_front();
        }
        else
        {
            const int index = static_cast<int>(random() % expected.size());
            auto* node = list.GetFirst();
            auto it = expected.begin();
            for (int i = 0; i < index; ++i)
            {
                node = node->next;
                ++it;
            }
            list.Remove(node);
            expected.erase(it);
        }
        ExpectSame(list, expected);
        if (testing::Test::HasFailure())
        {
            FAIL() << "at step " << step;
        }
    }
    list.RemoveAll();
    ExpectSame(list, {});
}

TEST(ListTest, PooledFormTakesHeapOnlyForPoolBlocks)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        TarnUtil::List<int, 16> list;
        EXPECT_FALSE(list.IsHeapForm());
        for (int i = 0; i < 16; ++i)
        {
            list.Add(i);
        }
        // The 16 embedded nodes served these adds; the 17th below needs the first pool block.
        EXPECT_EQ(counting.Allocations(), 0);
        list.Add(16);
        EXPECT_EQ(counting.Allocations(), 1);
        // Nodes freed go back to the pool and serve the next adds.
        list.RemoveAll();
        for (int i = 0; i < 17; ++i)
        {
            list.Add(i);
        }
        EXPECT_EQ(counting.Allocations(), 1);
    }
    // The list, declared after the scoped allocator, is destroyed first, so its blocks go back
    // while that allocator is still installed.
    EXPECT_TRUE(counting.IsClean());
}

TEST(ListTest, HeapFormTakesAndFreesOneBlockPerNode)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        TarnUtil::List<int> list;
        EXPECT_TRUE(list.IsHeapForm());
        list.Add(1);
        list.Add(2);
        EXPECT_EQ(counting.LiveBlocks(), 2);
        list.RemoveFirst();
        EXPECT_EQ(counting.LiveBlocks(), 1);
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(ListTest, NodesOfOveralignedValuesAreAligned)
{
    struct alignas(64) Wide
    {
        char bytes[64];
    };
    TarnUtil::List<Wide> heap;
    TarnUtil::List<Wide, 2> pooled;
    // Five adds use up the two embedded nodes and go on into pool blocks, so both kinds of pool
    // memory are checked.
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&heap.Add(Wide{})->value) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&pooled.Add(Wide{})->value) % 64, 0u);
    }
}

} // namespace
