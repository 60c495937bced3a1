/*
 * Tests the heap functions, the order in which allocators are asked, the per-thread slot and the
 * MemoryBase operators. TestAllocator objects are installed as thread or process allocator, and
 * their counters show which one served a call and whether the blocks came back properly. The last
 * test turns to TestAllocator itself, since the others rely on its counts.
 */
#include "foundation/Allocation.h"

#include "foundation/TestAllocator.h"
#include "foundation/ThreadLocal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace TarnUtil
{
namespace
{

// The alignment must not be 0, as it is the divisor; callers with small alignments pass 8 instead.
bool IsAligned(const void* block, int alignment)
{
    return reinterpret_cast<std::uintptr_t>(block) % static_cast<std::uintptr_t>(alignment) == 0;
}

TEST(HeapAllocateTest, HonoursEveryAlignmentAndReleasesWithTheSame)
{
    // Above 8 the block is carved from a larger one; the sizes cover 0, odd and multi-page blocks.
    const int alignments[] = {0, 1, 4, 8, 16, 32, 64, 128, 256, 4096};
    const int sizes[] = {0, 1, 15, 16, 17, 1000, 70000};
    for (int alignment : alignments)
    {
        for (int size : sizes)
        {
            SCOPED_TRACE(::testing::Message() << "alignment " << alignment << " size " << size);
            auto* block = static_cast<unsigned char*>(HeapAllocate(size, alignment));
            ASSERT_NE(block, nullptr);
            EXPECT_TRUE(IsAligned(block, alignment > 8 ? alignment : 8));
            // Writing the full size also shows that the block's bytes do not overlap the distance
            // stored in front of it, which HeapFree reads next.
            std::memset(block, 0xA5, static_cast<std::size_t>(size)); // the whole block is usable
            HeapFree(block, alignment);
        }
    }
}

// Alignments 0 and 16 would take different paths, but the size is refused before they part.
TEST(HeapAllocateTest, NegativeSizeGivesNull)
{
    EXPECT_EQ(HeapAllocate(-1, 0), nullptr);
    EXPECT_EQ(HeapAllocate(-1, 16), nullptr);
}

// HeapFree must return early too: with alignment 16 it would otherwise read the byte before a null
// pointer.
TEST(AllocationHooksTest, FreeOfNullReachesNoAllocator)
{
    TestAllocator counting;
    ScopedThreadAllocator use(&counting);
    Free(nullptr, 0);
    Free(nullptr, 16);
    HeapFree(nullptr, 16);
    EXPECT_EQ(counting.Frees(), 0);
    EXPECT_EQ(counting.UnknownFrees(), 0);
}

// The block from the process allocator outlives the inner scope and is freed after it. Freed
// inside, it would go to the thread allocator, which did not supply it.
TEST(AllocationHooksTest, ThreadAllocatorComesBeforeProcessAllocatorBeforeHeap)
{
    TestAllocator threadAllocator;
    TestAllocator processAllocator;
    SetProcessAllocator(&processAllocator);
    {
        void* fromProcess = Allocate(10, 4);
        {
            ScopedThreadAllocator use(&threadAllocator);
            void* fromThread = Allocate(20, 16);
            EXPECT_TRUE(threadAllocator.IsLive(fromThread));
            EXPECT_TRUE(IsAligned(fromThread, 16));
            Free(fromThread, 16);
        }
        EXPECT_TRUE(processAllocator.IsLive(fromProcess));
        Free(fromProcess, 4);
    }
    SetProcessAllocator(nullptr);
    void* fromHeap = Allocate(30, 8);
    Free(fromHeap, 8);

    // One allocation on each side also shows that the last block, taken after the process
    // allocator was removed, reached neither of them.
    EXPECT_EQ(threadAllocator.Allocations(), 1);
    EXPECT_EQ(processAllocator.Allocations(), 1);
    EXPECT_TRUE(threadAllocator.IsClean());
    EXPECT_TRUE(processAllocator.IsClean());
}

TEST(AllocationHooksTest, ScopedThreadAllocatorRestoresOnEveryExit)
{
    TestAllocator outer;
    TestAllocator inner;
    ThreadLocal& slot = GetThreadAllocatorSlot();
    // The slot may already hold a value, so the test compares with what it found instead of
    // assuming null.
    void* before = slot.Get();
    {
        ScopedThreadAllocator useOuter(&outer);
        try
        {
            ScopedThreadAllocator useInner(&inner);
            EXPECT_EQ(slot.Get(), &inner);
            {
                ScopedThreadAllocator useHeap(nullptr); // the heap serves inside
                EXPECT_EQ(slot.Get(), nullptr);
            }
            // Leaves the inner scope by an exception, so the slot can be restored only by the
            // destructor during unwinding.
            throw std::runtime_error("leave by unwinding");
        }
        catch (const std::runtime_error&)
        {
        }
        EXPECT_EQ(slot.Get(), &outer);
    }
    EXPECT_EQ(slot.Get(), before);
}

TEST(AllocationHooksTest, TheSlotIsPerThread)
{
    TestAllocator counting;
    ScopedThreadAllocator use(&counting);
    // Starts as a non-null value, so that the null expected below proves the other thread really
    // read its own empty slot.
    void* seenByOther = &counting;
    std::thread other(
        [&]
        {
            seenByOther = GetThreadAllocatorSlot().Get();
            Free(Allocate(8, 8), 8);
        });
    other.join();
    EXPECT_EQ(seenByOther, nullptr);
    EXPECT_EQ(counting.Allocations(), 0);
}

// Setting a must leave b null, which shows that the two objects do not share storage within a
// thread.
TEST(ThreadLocalTest, SetReturnsTheValueAndEachIndexIsSeparate)
{
    ThreadLocal a;
    ThreadLocal b;
    int x = 0;
    EXPECT_EQ(a.Get(), nullptr);
    EXPECT_EQ(a.Set(&x), &x);
    EXPECT_EQ(a.Get(), &x);
    EXPECT_EQ(b.Get(), nullptr);
}

struct Plain : MemoryBase
{
    int value = 7;
};

// An alignment of 64 is above the usual default for new, so the compiler picks the operators that
// take an alignment, and 64 reaches the allocator.
struct alignas(64) OverAligned : MemoryBase
{
    unsigned char bytes[64];
};

TEST(MemoryBaseTest, ObjectsGoThroughTheHooks)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        Plain* plain = new Plain;
        OverAligned* over = new OverAligned;
        Plain* several = new Plain[3];
        // The array counts as one block, which makes three with the two single objects. A wrong
        // count stops the test here, before the records are indexed.
        ASSERT_EQ(counting.LiveBlocks(), 3);
        auto taken = counting.Taken();
        EXPECT_EQ(taken[0].alignment, 0);
        EXPECT_EQ(taken[1].alignment, 64);
        EXPECT_TRUE(IsAligned(over, 64));

        // Placement new stays available to classes that derive it.
        alignas(Plain) unsigned char storage[sizeof(Plain)];
        // The operators declared in MemoryBase hide the global ones, so this finds the placement
        // form declared there. The storage is on the stack, hence the explicit destructor call
        // instead of delete.
        Plain* placed = new (storage) Plain;
        EXPECT_EQ(placed->value, 7);
        placed->~Plain();

        // The deletes stay inside the scope, because the hooks look up the allocator again when a
        // block is freed.
        delete plain;
        delete over;
        delete[] several;
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(TestAllocatorTest, CountsBytesAndCatchesBadFrees)
{
    TestAllocator counting;
    void* a = counting.Allocate(100, 8);
    void* b = counting.Allocate(28, 16);
    EXPECT_EQ(counting.LiveBlocks(), 2);
    EXPECT_EQ(counting.LiveBytes(), 128);

    counting.Free(b, 4); // wrong alignment: counted, still released correctly
    EXPECT_EQ(counting.AlignmentMismatches(), 1);
    // The alignment is right this time, yet it counts as a double free: the mismatched call before
    // it had already released the block.
    counting.Free(b, 16);
    EXPECT_EQ(counting.DoubleFrees(), 1);
    int stranger = 0;
    // The address of a local variable was not handed out by the allocator, so it counts as
    // unknown, not as a double free.
    counting.Free(&stranger, 4);
    EXPECT_EQ(counting.UnknownFrees(), 1);

    counting.Free(a, 8);
    EXPECT_EQ(counting.LiveBlocks(), 0);
    EXPECT_EQ(counting.LiveBytes(), 0);
    // No block is left, but the allocator remembers the bad frees, so a test that checks IsClean
    // fails on misuse as well as on leaks.
    EXPECT_FALSE(counting.IsClean());
}

} // namespace
} // namespace TarnUtil
