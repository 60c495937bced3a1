/*
 * Checks how ObjectPool grows, orders its free items, aligns them and keeps its block tree, and
 * then how RefObjectPool takes objects back on their last release. In the tests that watch memory,
 * a test allocator is installed for the thread and the pool is built after it in an inner scope;
 * what was freed is checked once the pool is gone. CollectBlocks drains a pool and records each
 * growth step for the size tests, while SlotAllocator decides the address of each block and so the
 * order in which keys reach the tree.
 */
#include "foundation/ObjectPool.h"

#include "foundation/RefCounted.h"
#include "foundation/RefObjectPool.h"
#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace TarnUtil
{
namespace
{

// Exactly Bytes long with alignment 1, so a test can choose any item size, including ones smaller
// than or not a multiple of a pointer.
template <int Bytes> struct Item
{
    unsigned char bytes[Bytes];
};

struct Ints5 // 20 bytes, 4-byte aligned: items pack tighter than a pointer's alignment
{
    int v[5];
};

// Takes items one by one until `blocks` blocks exist; returns the item count of each new block and how
// many items were taken before each block appeared.
template <class T, int N>
void CollectBlocks(int blocks, std::vector<int>& items, std::vector<int>& takenBefore)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        ObjectPool<T, N> pool;
        std::vector<T*> held;
        int owned = pool.CountItems();
        EXPECT_EQ(owned, N);
        // Allocate grows the pool only when no item is free, so a change in the block count marks
        // the request that found the pool empty.
        while (pool.GetBlockCount() < blocks)
        {
            int before = pool.GetBlockCount();
            held.push_back(pool.Allocate());
            if (pool.GetBlockCount() != before)
            {
                // CountItems covers all blocks, so the newest one is the difference: for 20-byte
                // items a total going from 3 to 6 means a block of 3.
                items.push_back(pool.CountItems() - owned);
                // The request that caused the growth is already in held, so it is subtracted.
                takenBefore.push_back(static_cast<int>(held.size()) - 1);
                owned = pool.CountItems();
            }
        }
        for (T* item : held)
        {
            pool.Free(item);
        }
        EXPECT_EQ(pool.GetFreeCount(), pool.CountItems());
        for (const TestAllocator::Block& block : counting.Taken())
        {
            // The block must suit both the items and the header in front of them, whose strictest
            // members are pointers.
            EXPECT_EQ(block.alignment, std::max<int>(alignof(T), alignof(void*)));
        }
        // Freeing items returns no block to the allocator; that happens when the pool is destroyed
        // at the end of this scope.
        EXPECT_EQ(counting.LiveBlocks(), blocks);
    }
    EXPECT_TRUE(counting.IsClean());
}

template <class T, int N> std::vector<int> BlockItems(int blocks)
{
    std::vector<int> items;
    std::vector<int> takenBefore;
    CollectBlocks<T, N>(blocks, items, takenBefore);
    return items;
}

TEST(ObjectPoolTest, BlocksDoubleWhatThePoolOwnsWithinItsClamps)
{
    struct Case
    {
        const char* name;
        std::vector<int> actual;
        std::vector<int> expected;
    };
    // With 24-byte items the lower bound is 64 / 24 = 2: owning 0 gives 2, owning 2 gives 2,
    // owning 4 gives 4, owning 8 gives 8. With 100-byte items the upper bound is 262144 / 100 =
    // 2621, so a pool owning 4096 adds just 2621. The upper bound is applied last, which is why
    // 200000-byte items come singly although the lower bound is 2.
    const Case cases[] = {
        {"24-byte items start at 2", BlockItems<Item<24>, 0>(4), {2, 2, 4, 8}},
        {"22-byte items start at 2", BlockItems<Item<22>, 0>(4), {2, 2, 4, 8}},
        {"20-byte items start at 3", BlockItems<Ints5, 0>(4), {3, 3, 6, 12}},
        {"16-byte items start at 4", BlockItems<Item<16>, 0>(4), {4, 4, 8, 16}},
        {"1-byte items take a pointer's room", BlockItems<Item<1>, 0>(2), {8, 8}},
        {"100-byte items stop at 2621",
         BlockItems<Item<100>, 0>(14),
         {2, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 2621, 2621}},
        {"128-byte items stop at 2048",
         BlockItems<Item<128>, 0>(13),
         {2, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 2048}},
        {"8-byte items stop at 4096",
         BlockItems<Item<8>, 0>(12),
         {8, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 4096}},
        {"items above 128 KiB come one per block", BlockItems<Item<200000>, 0>(3), {1, 1, 1}},
        {"items above 256 KiB still come one per block", BlockItems<Item<300000>, 0>(2), {1, 1}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(ObjectPoolTest, InlineItemsServeFirstAndCountTowardsGrowth)
{
    std::vector<int> items;
    std::vector<int> takenBefore;
    CollectBlocks<Ints5, 4>(3, items, takenBefore);
    // Owning the 4 inline items already exceeds the lower bound of 64 / 20 = 3, so the first block
    // has 4 items, the next 8, then 16.
    EXPECT_EQ(items, (std::vector<int>{4, 8, 16}));
    EXPECT_EQ(takenBefore, (std::vector<int>{4, 8, 16})); // the fifth request takes the first block
}

TEST(ObjectPoolTest, HandsOutLastFreedFirst)
{
    ObjectPool<Item<24>, 3> pool;
    Item<24>* a = pool.Allocate();
    Item<24>* b = pool.Allocate();
    Item<24>* c = pool.Allocate();
    EXPECT_GT(a, b); // inline items go out from the last one down
    EXPECT_GT(b, c);

    // Freed in the order a, c, b, so the list reads b, c, a from its head.
    pool.Free(a);
    pool.Free(c);
    pool.Free(b);
    EXPECT_EQ(pool.Allocate(), b);
    EXPECT_EQ(pool.Allocate(), c);
    EXPECT_EQ(pool.Allocate(), a);

    // The three inline items are out, so this request adds a block of 3.
    Item<24>* fromBlock = pool.Allocate(); // a new block also hands out its last item first
    Item<24>* next = pool.Allocate();
    EXPECT_EQ(fromBlock - next, 1);
    pool.Free(nullptr);
    // Three inline items and two from the block are out; the null Free must not have added an
    // entry.
    EXPECT_EQ(pool.GetFreeCount(), pool.CountItems() - 5);
}

// Hands out blocks from fixed slots in a chosen order, so that the pool's tree sees ascending, descending
// and mixed keys, and records how often each slot was released.
class SlotAllocator : public Allocator
{
public:
    // The order lists slot numbers, one per expected block. The sizes here read m_order, not the
    // parameter it was moved from, so m_order has to stay declared before m_arena and m_frees. The
    // 64 extra bytes leave room to shift the base.
    SlotAllocator(int slotBytes, std::vector<int> order)
        : m_slotBytes(slotBytes), m_order(std::move(order)),
          m_arena(new unsigned char[slotBytes * m_order.size() + 64]), m_frees(m_order.size(), 0)
    {
        std::uintptr_t at = reinterpret_cast<std::uintptr_t>(m_arena.get());
        // Rounds the start up to a multiple of 64: a remainder of 16 shifts it by 48. The outer
        // remainder keeps an already aligned start from moving by 64.
        m_base = m_arena.get() + ((64 - at % 64) % 64);
    }

    // The requested alignment is not consulted: slots are as aligned as the 64-byte base and the
    // slot size allow.
    void* Allocate(int size, int /*alignment*/) override
    {
        EXPECT_LE(size, m_slotBytes);
        EXPECT_LT(m_next, m_order.size());
        return m_base + static_cast<std::size_t>(m_order[m_next++]) * m_slotBytes;
    }
    // Only counts. The memory belongs to the arena, so the allocator must outlive every pool that
    // uses it.
    void Free(void* block, int /*alignment*/) override
    {
        // A pool must give back the exact pointer it received, so the offset has to fall on the
        // start of a slot.
        std::size_t offset = static_cast<unsigned char*>(block) - m_base;
        EXPECT_EQ(offset % m_slotBytes, 0u);
        ++m_frees[offset / m_slotBytes];
    }

    std::size_t Taken() const { return m_next; }
    const std::vector<int>& Frees() const { return m_frees; }

private:
    int m_slotBytes;
    std::vector<int> m_order;
    std::unique_ptr<unsigned char[]> m_arena;
    unsigned char* m_base;
    // Index of the next entry in m_order, and so also the number of blocks handed out.
    std::size_t m_next = 0;
    std::vector<int> m_frees;
};

TEST(ObjectPoolTest, BlockTreeStaysBalancedAndEveryBlockIsFreedOnce)
{
    constexpr int kBlocks = 40;
    std::vector<int> ascending(kBlocks);
    std::iota(ascending.begin(), ascending.end(), 0);
    std::vector<int> descending(ascending.rbegin(), ascending.rend());
    std::vector<int> shuffled = ascending;
    // The fixed seed makes a failing order repeatable.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(12345));
    // Takes slots from both ends towards the middle: 0, 39, 1, 38 and so on, which puts each new
    // key between the two before it.
    std::vector<int> zigzag;
    for (int i = 0; i < kBlocks / 2; ++i)
    {
        zigzag.push_back(i);
        zigzag.push_back(kBlocks - 1 - i);
    }

    for (const std::vector<int>& order : {ascending, descending, shuffled, zigzag})
    {
        // 8-byte items: blocks reach 4096 items (32 KiB) after ten steps.
        SlotAllocator slots(4096 * 8 + 256, order);
        {
            ScopedThreadAllocator use(&slots);
            // The 256 bytes each slot has beyond 4096 items leave room for the block header.
            ObjectPool<Item<8>, 2> pool;
            int expected = 2;
            for (int i = 0; i < kBlocks; ++i)
            {
                int before = pool.CountItems();
                pool.Grow(0);
                // Repeats the pool's rule for 8-byte items: owning 2 adds 8, owning 10 adds 10,
                // owning 20 adds 20, and from 4096 owned on each block adds 4096.
                expected += std::min(std::max(before, 8), 4096);
                // Checked after every insertion, so a bad rotation or recolouring is caught at the
                // block that caused it.
                ASSERT_TRUE(pool.CheckBlockTree()) << "after block " << i;
            }
            EXPECT_EQ(pool.CountItems(), expected);
            EXPECT_EQ(pool.GetFreeCount(), expected);
        }
        EXPECT_EQ(slots.Taken(), static_cast<std::size_t>(kBlocks));
        // Read after the pool's destructor has walked the tree: a skipped block would show 0 and a
        // repeated one 2.
        EXPECT_EQ(slots.Frees(), std::vector<int>(kBlocks, 1));
    }
}

TEST(ObjectPoolTest, ReleaseBlocksKeepsThePoolUsable)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        ObjectPool<Item<24>, 2> pool;
        // Two inline items and then blocks of 2, 4 and 8 serve these ten requests. The pointers
        // can be dropped because ReleaseBlocks invalidates them anyway.
        for (int i = 0; i < 10; ++i)
        {
            pool.Allocate();
        }
        pool.ReleaseBlocks();
        EXPECT_EQ(counting.LiveBlocks(), 0);
        EXPECT_EQ(pool.CountItems(), 2);
        EXPECT_EQ(pool.GetFreeCount(), 2);
        // The two inline items are free again and serve these requests; only the third one needs a
        // block.
        pool.Allocate();
        pool.Allocate();
        EXPECT_EQ(pool.GetBlockCount(), 0);
        pool.Allocate();
        EXPECT_EQ(pool.GetBlockCount(), 1);
    }
    EXPECT_TRUE(counting.IsClean());
}

// Its hidden virtual table pointer gives it pointer alignment, though its only data member is a
// char.
struct Polymorphic
{
    virtual ~Polymorphic() = default;
    virtual int Value() const { return 1; }
    char tag = 0;
};

// Stricter than the block header's own alignment, so the first item cannot simply follow the
// header: a 40-byte header is padded to 64.
struct alignas(32) Wide
{
    double lanes[4];
};

template <class T, int N> void ExpectAlignedItems()
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        ObjectPool<T, N> pool;
        std::vector<T*> held;
        // Forty items use up the inline ones and run through several blocks, so both kinds of
        // storage are checked.
        for (int i = 0; i < 40; ++i)
        {
            T* item = pool.Allocate();
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(item) % alignof(T), 0u);
            // The pool hands out raw memory. The global placement form constructs there without
            // using any operator new of the class.
            held.push_back(::new (static_cast<void*>(item)) T());
        }
        for (T* item : held)
        {
            // Destroyed before Free, which overwrites the start of the item with the free-list
            // link.
            item->~T();
            pool.Free(item);
        }
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(ObjectPoolTest, ItemsKeepTheirTypesAlignment)
{
    ExpectAlignedItems<Polymorphic, 3>();
    ExpectAlignedItems<Wide, 3>();
    ExpectAlignedItems<Ints5, 3>();
    ExpectAlignedItems<Item<1>, 0>();
}

// A counted object that records its destruction.
class Counted : public RefCountedImplicit
{
public:
    // The counter is not owned and must outlive the object, as the destructor writes to it. It is
    // atomic because the last release may come on another thread.
    explicit Counted(std::atomic<int>* destroyed, int value = 0) : m_destroyed(destroyed), m_value(value) {}
    ~Counted() override { ++*m_destroyed; }
    int Value() const { return m_value; }

private:
    std::atomic<int>* m_destroyed;
    int m_value;
};

TEST(RefObjectPoolTest, LastReleaseReturnsTheObjectToItsPool)
{
    TestAllocator counting;
    std::atomic<int> destroyed{0};
    {
        ScopedThreadAllocator use(&counting);
        RefObjectPool<Counted, 2> pool;
        auto* node = pool.Create(&destroyed, 42);
        EXPECT_EQ(node->GetPool(), &pool);
        EXPECT_EQ(node->Value(), 42);
        EXPECT_EQ(node->GetRefCount(), 1);
        // Taken while the object is out, so its return must raise the number by exactly one.
        int freeBefore = pool.GetFreeCount();

        node->AddRef();
        node->Release();
        EXPECT_EQ(destroyed.load(), 0);
        node->Release();
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_EQ(pool.GetFreeCount(), freeBefore + 1);
        EXPECT_EQ(counting.LiveBlocks(), 0); // inline items: the memory never left the pool

        EXPECT_EQ(static_cast<void*>(pool.Create(&destroyed, 7)), static_cast<void*>(node));
        // The new object sits at node's address, so the old pointer reaches it; this release makes
        // the second destruction counted below.
        node->Release();
    }
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_TRUE(counting.IsClean());
}

TEST(RefObjectPoolTest, NodesMayBeReleasedOnOtherThreads)
{
    // Declared before the pool, so it is still there when the pool is destroyed.
    std::atomic<int> destroyed{0};
    RefObjectPool<Counted> pool;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                std::vector<RefObjectPool<Counted>::Node*> mine;
                for (int i = 0; i < kPerThread; ++i)
                {
                    mine.push_back(pool.Create(&destroyed, i));
                    // Every third object, 667 of the 2000, goes back at once, so items are
                    // returned and reused while other threads are creating.
                    if (i % 3 == 0)
                    {
                        mine.back()->Release();
                        mine.pop_back();
                    }
                }
                // Hand the rest to another thread for the last release.
                std::thread releaser(
                    [&]
                    {
                        for (auto* node : mine)
                        {
                            node->Release();
                        }
                    });
                // The releaser uses mine by reference, so it has to finish before this lambda
                // returns and destroys the vector.
                releaser.join();
            });
    }
    for (std::thread& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(destroyed.load(), kThreads * kPerThread);
    // Read only after all threads have joined, when nothing can change the pool any more.
    EXPECT_EQ(pool.GetFreeCount(), pool.CountItems());
}

} // namespace
} // namespace TarnUtil
