/*
 * Runs the same random operations on the tree-based map and set and on their standard
 * counterparts, and compares the contents after every step. Each step also walks the tree itself,
 * checking parent links, red nodes, black heights and the node count. The tree check is a
 * template, so it serves both containers in each of the listed forms. A last test counts
 * allocations to show when a pooled form first goes to the heap.
 */
#include "foundation/Map.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace
{

using Pairs = std::vector<std::pair<int, int>>;

// Black height of the subtree, or -1 after reporting the broken invariant.
template <typename Node> int CheckSubtree(const Node* node, const Node* parent, int& count)
{
    // An empty subtree has height 1, so a lone black node gives 2 and a lone red one gives 1; -1
    // stays free to mean failure.
    if (!node)
    {
        return 1;
    }
    ++count;
    if (node->parent != parent)
    {
        ADD_FAILURE() << "parent link of key " << node->key;
        return -1;
    }
    const bool red = node->color & 1;
    if (red && ((node->left && (node->left->color & 1)) || (node->right && (node->right->color & 1))))
    {
        ADD_FAILURE() << "red node " << node->key << " has a red child";
        return -1;
    }
    const int left = CheckSubtree(node->left, node, count);
    const int right = CheckSubtree(node->right, node, count);
    // A fault below has been reported already; passing -1 up here keeps each ancestor from
    // reporting unequal heights as well.
    if (left < 0 || right < 0)
    {
        return -1;
    }
    if (left != right)
    {
        ADD_FAILURE() << "black heights differ below key " << node->key;
        return -1;
    }
    return left + (red ? 0 : 1);
}

template <typename Tree> void CheckRedBlack(const Tree& tree)
{
    if (auto* root = tree.GetRoot())
    {
        EXPECT_FALSE(root->color & 1) << "red root";
    }
    int count = 0;
    // The root must have a null parent. The cast gives nullptr the node pointer type, without
    // which the template could not deduce Node.
    CheckSubtree(tree.GetRoot(), static_cast<decltype(tree.GetRoot())>(nullptr), count);
    EXPECT_EQ(count, tree.GetCount());
}

template <typename Tree> Pairs MapContents(const Tree& tree)
{
    Pairs forward;
    for (auto* node = tree.GetFirst(); node; node = Tree::Successor(node))
    {
        forward.emplace_back(node->key, node->value);
    }
    Pairs backward;
    for (auto* node = tree.GetLast(); node; node = Tree::Predecessor(node))
    {
        backward.emplace_back(node->key, node->value);
    }
    // The backward walk read in reverse must equal the forward one, which tests Predecessor and
    // Successor against each other.
    EXPECT_EQ(Pairs(backward.rbegin(), backward.rend()), forward);
    return forward;
}

template <typename M> class MapFormTest : public testing::Test
{
};
using MapForms =
    testing::Types<TarnUtil::Map<int, int>, TarnUtil::Map<int, int, 1>, TarnUtil::Map<int, int, 32>>;
TYPED_TEST_SUITE(MapFormTest, MapForms);

// Equal keys keep their insertion order in both, so the whole sequence must match.
TYPED_TEST(MapFormTest, RandomOperationsMatchStdMultimap)
{
    std::mt19937 random(3);
    TypeParam map;
    std::multimap<int, int> expected;
    for (int step = 0; step < 4000; ++step)
    {
        // With 60 keys over 4000 steps duplicates are frequent; the step stored as the value is
        // unique and tells equal keys apart.
        const int key = static_cast<int>(random() % 60);
        const unsigned op = random() % 10;
        // Values 0 to 4 insert, 5 to 7 erase, 8 and 9 look up, so the map tends to grow.
        if (op < 5)
        {
            map.Insert(key, step);
            expected.emplace(key, step);
        }
        else if (op < 8)
        {
            // Erase the node some places after the lower bound, in both.
            auto* node = map.LowerBound(key);
            auto it = expected.lower_bound(key);
            const unsigned skip = random() % 3;
            for (unsigned i = 0; i < skip && node; ++i)
            {
                node = TypeParam::Successor(node);
                ++it;
            }
            ASSERT_EQ(node == nullptr, it == expected.end()) << "step " << step;
            if (node)
            {
                ASSERT_EQ(node->value, it->second);
                map.Erase(node);
                expected.erase(it);
            }
        }
        else
        {
            auto* node = map.LowerBound(key);
            auto it = expected.lower_bound(key);
            ASSERT_EQ(node == nullptr, it == expected.end()) << "step " << step;
            if (node)
            {
                EXPECT_EQ(node->key, it->first);
                EXPECT_EQ(node->value, it->second); // the leftmost of equal keys
            }
            auto* found = map.Find(key);
            // With keys 5 and 9, asking for 7 gives 9 from LowerBound but null from Find; for a
            // present key both give the same node.
            EXPECT_EQ(found, expected.count(key) ? node : nullptr);
        }
        CheckRedBlack(map);
        ASSERT_EQ(MapContents(map), Pairs(expected.begin(), expected.end())) << "step " << step;
        // EXPECT failures, those in the helpers included, do not stop the test by themselves; this
        // ends it at the first bad step.
        ASSERT_FALSE(testing::Test::HasFailure()) << "step " << step;
    }
}

template <typename S> class SetFormTest : public testing::Test
{
};
using SetForms = testing::Types<TarnUtil::Set<int>, TarnUtil::Set<int, 0>, TarnUtil::Set<int, 500>>;
TYPED_TEST_SUITE(SetFormTest, SetForms);

TYPED_TEST(SetFormTest, RandomOperationsMatchStdSet)
{
    std::mt19937 random(9);
    TypeParam set;
    std::set<int> expected;
    for (int step = 0; step < 4000; ++step)
    {
        const int key = static_cast<int>(random() % 200);
        if (random() % 2)
        {
            auto* before = set.Find(key);
            auto* node = set.Add(key);
            EXPECT_EQ(node->key, key);
            if (before)
            {
                EXPECT_EQ(node, before); // the existing node, the count unchanged
            }
            expected.insert(key);
        }
        else if (auto* node = set.LowerBound(key))
        {
            auto it = expected.lower_bound(key);
            ASSERT_NE(it, expected.end());
            ASSERT_EQ(node->key, *it);
            set.Remove(node);
            expected.erase(it);
        }
        else
        {
            EXPECT_EQ(expected.lower_bound(key), expected.end());
        }
        CheckRedBlack(set);
        std::vector<int> forward;
        for (auto* node = set.GetFirst(); node; node = TypeParam::Successor(node))
        {
            forward.push_back(node->key);
        }
        ASSERT_EQ(forward, std::vector<int>(expected.begin(), expected.end())) << "step " << step;
        ASSERT_FALSE(testing::Test::HasFailure()) << "step " << step;
    }
}

TEST(MapTest, PooledFormsTakeHeapOnlyForPoolBlocks)
{
    TarnUtil::TestAllocator counting;
    {
        // Installed before the containers are built and removed after they are destroyed, so their
        // frees at the end of the block happen while it is in place.
        TarnUtil::ScopedThreadAllocator use(&counting);
        TarnUtil::Map<int, int, 1> map;
        TarnUtil::Set<int, 500> set;
        EXPECT_FALSE(map.IsHeapForm());
        map.Insert(1, 1);
        for (int i = 0; i < 500; ++i)
        {
            set.Add(i);
        }
        EXPECT_EQ(counting.Allocations(), 0);
        // The map's one inner slot and the set's 500 are used up, so each of these two inserts
        // takes one block; the repeated key 1 still needs its own node in the map.
        map.Insert(1, 2);
        set.Add(500);
        EXPECT_EQ(counting.Allocations(), 2);
        EXPECT_EQ(map.LowerBound(1)->value, 1);
        EXPECT_EQ(map.LowerBound(2), nullptr);

        TarnUtil::Set<int> heap;
        EXPECT_TRUE(heap.IsHeapForm());
        heap.Add(1);
        // A repeated key takes no new node in a set, so the live blocks below are two pool blocks
        // and one heap node.
        heap.Add(1);
        EXPECT_EQ(heap.GetCount(), 1);
        EXPECT_EQ(counting.LiveBlocks(), 3);
    }
    EXPECT_TRUE(counting.IsClean());
}

} // namespace
