/*
 * Exercises the arrays for growth, inline and fixed storage, element lifetime, aliasing, swapping,
 * alignment and reference counting. Storage decisions are observed through capacities and
 * addresses, and through a TestAllocator that a ScopedThreadAllocator puts in force for a block.
 * Arrays under such a guard live in an inner block, so they are gone before the allocator gets its
 * final check. Element lifetimes are followed by Tracked, whose live count is shared between
 * tests, so a test that uses it has to bring it back to zero.
 */
#include "foundation/Array.h"

#include "foundation/String.h"
#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace TarnUtil
{
namespace
{

// An element with a real constructor and destructor that keeps count of live instances.
struct Tracked
{
    static int live;
    int value;

    Tracked() : value(0) { ++live; }
    Tracked(int v) : value(v) { ++live; }
    // Declaring the copy constructor suppresses the implicit move constructor, so the std::move in
    // Reallocate and Add ends up here. The count rises with the new element and falls again when
    // the old one is destroyed.
    Tracked(const Tracked& other) : value(other.value) { ++live; }
    Tracked& operator=(const Tracked& other) = default;
    // A destructor with a body makes the type not trivially copyable, which sends the array down
    // its element-by-element paths instead of memcpy and memmove.
    ~Tracked()
    {
        --live;
        value = -1;
    }
};
int Tracked::live = 0;

using String = IString<char>;

// The range is half open: an address just past the object is outside. Comparing as integers avoids
// ordering pointers into unrelated objects, whose result C++ leaves unspecified.
bool Inside(const void* pointer, const void* object, std::size_t size)
{
    auto p = reinterpret_cast<std::uintptr_t>(pointer);
    auto o = reinterpret_cast<std::uintptr_t>(object);
    return p >= o && p < o + size;
}

// Returns the distinct capacities in the order they appeared. The array is declared after the
// guard and so destroyed before it, which lets its last free reach the counting allocator too.
template <class T> std::vector<int> CapacitiesWhileAdding(int adds, TestAllocator& counting)
{
    std::vector<int> capacities;
    {
        ScopedThreadAllocator use(&counting);
        Array<T> array;
        for (int i = 0; i < adds; ++i)
        {
            // The remainder keeps values within 0 to 99, so they survive the conversion to a byte
            // element.
            array.Add(T(i % 100));
            if (capacities.empty() || capacities.back() != array.GetCapacity())
            {
                capacities.push_back(array.GetCapacity());
            }
        }
        for (int i = 0; i < adds; ++i)
        {
            EXPECT_EQ(static_cast<int>(array[i]), i % 100);
        }
        // Each growth frees the storage it leaves, so just the current block remains; this has to
        // be read before the array goes out of scope.
        EXPECT_EQ(counting.LiveBlocks(), 1);
    }
    return capacities;
}

TEST(ArrayGrowthTest, AddingOneAtATimeGrowsByAQuarter)
{
    // A new capacity appears when the count outgrows the last one: the 4th element gives 4 * 5 / 4
    // = 5, the 6th 30 / 4 = 7, and the 23rd 115 / 4 = 28, which holds all 25.
    const std::vector<int> expected = {1, 2, 3, 5, 7, 10, 13, 17, 22, 28};
    TestAllocator ints;
    EXPECT_EQ(CapacitiesWhileAdding<int>(25, ints), expected);
    // One allocation for each capacity. This is an ASSERT because the loop below indexes ten
    // recorded blocks.
    ASSERT_EQ(ints.Allocations(), 10);
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(ints.Taken()[i].size, expected[i] * 4);
        EXPECT_EQ(ints.Taken()[i].alignment, 4);
    }
    EXPECT_TRUE(ints.IsClean());

    TestAllocator bytes;
    // The rule counts elements, not bytes, so one-byte elements pass through the same capacities.
    EXPECT_EQ(CapacitiesWhileAdding<unsigned char>(25, bytes), expected);
    EXPECT_EQ(bytes.Taken()[0].alignment, 1);
    EXPECT_TRUE(bytes.IsClean());
}

// Inherits the int constructor and adds the conversion to int, the two things
// CapacitiesWhileAdding needs from an element type; construction and destruction still go through
// Tracked and are counted.
struct TrackedInt : Tracked
{
    using Tracked::Tracked;
    explicit operator int() const { return value; }
};

TEST(ArrayGrowthTest, ElementsAreMovedOneByOneAndDestroyedOnce)
{
    TestAllocator counting;
    EXPECT_EQ(CapacitiesWhileAdding<TrackedInt>(25, counting).back(), 28);
    // Zero means that temporaries, elements left behind by a growth and the final elements were
    // destroyed exactly as often as they were constructed.
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_TRUE(counting.IsClean());
}

TEST(ArrayGrowthTest, ReallocateFollowsTheHeapRule)
{
    struct Case
    {
        int capacity;
        int request;
        bool exact;
        int expected;
        bool kept;
    };
    const Case cases[] = {
        {10, 10, true, 10, true},   // exact, same capacity
        {10, 0, true, 0, false},    // exact 0: no storage
        {10, 4, true, 4, false},    // exact: exactly the count
        {10, 12, false, 15, false}, // growing: a quarter more
        {10, 8, false, 10, true},   // 8 * 4 / 3 = 10 still reaches the capacity
        {10, 7, false, 8, false},   // 7 * 4 / 3 = 9 does not: shrink to 7 * 6 / 5
        {10, 3, false, 3, false},   {3, 3, false, 3, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.capacity << " -> " << c.request << (c.exact ? " exact" : ""));
        Array<int> array;
        array.Reallocate(c.capacity, true);
        // begin() gives the storage even though the array has no elements; GetData() would return
        // null at count 0.
        const int* before = array.begin();
        array.Reallocate(c.request, c.exact);
        EXPECT_EQ(array.GetCapacity(), c.expected);
        // Reallocate takes the new block before it frees the old one, so replaced storage cannot
        // come back at the same address and pass for kept.
        EXPECT_EQ(array.begin() == before, c.kept);
        EXPECT_EQ(array.begin() == nullptr, c.expected == 0);
    }
}

TEST(ArrayInlineTest, EightInlineStringsMoveToTheHeapOnTheNinth)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        Array<String, 8, 1> array;
        std::vector<std::string> expected;
        // Counts the blocks taken so far, freed ones included, that have the alignment of a
        // String, as array storage does. Blocks of another alignment are left out.
        auto storageBlocks = [&]
        {
            int n = 0;
            for (const TestAllocator::Block& block : counting.Taken())
            {
                n += block.alignment == static_cast<int>(alignof(String)) ? 1 : 0;
            }
            return n;
        };
        for (int i = 0; i < 8; ++i)
        {
            expected.push_back("string number " + std::to_string(i));
            array.Add(String(expected.back().c_str()));
        }
        EXPECT_EQ(storageBlocks(), 0);
        // The first Add already reports all 8 inline places, since the inline form answers a
        // request of up to N with capacity N instead of applying the heap rule.
        EXPECT_EQ(array.GetCapacity(), 8);
        EXPECT_TRUE(Inside(array.GetData(), &array, sizeof(array)));

        expected.push_back("the ninth");
        array.Add(String("the ninth"));
        EXPECT_EQ(storageBlocks(), 1);
        // 9 * 5 / 4 = 11: the heap rule works from the requested count, not from the inline
        // capacity.
        EXPECT_EQ(array.GetCapacity(), 11);
        EXPECT_FALSE(Inside(array.GetData(), &array, sizeof(array)));
        for (int i = 0; i < 9; ++i)
        {
            EXPECT_STREQ(array[i].c_str(), expected[i].c_str());
        }

        // Back under the inline count, an exact request returns to the inline area and frees the heap.
        array.RemoveLast(5);
        array.Reallocate(4, true);
        // Four elements remain, yet the capacity is 8 and not 4, because the inline check comes
        // before the exact rule.
        EXPECT_EQ(array.GetCapacity(), 8);
        EXPECT_TRUE(Inside(array.GetData(), &array, sizeof(array)));
        EXPECT_STREQ(array[3].c_str(), expected[3].c_str());

        array.Add(String("x"));
        Array<String, 8, 1> copy(array);
        EXPECT_TRUE(Inside(copy.GetData(), &copy, sizeof(copy)));
        EXPECT_STREQ(copy[4].c_str(), "x");
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(ArrayFixedTest, NeverLeavesItsInlineArea)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        Array<unsigned char, 32, 0> digest;
        EXPECT_EQ(digest.GetData(), nullptr);
        // The first request finds capacity 0, so even the fixed form goes through Reallocate here
        // to put its inline area in force.
        digest.SetCount(32);
        EXPECT_EQ(digest.GetCapacity(), 32);
        EXPECT_TRUE(Inside(digest.GetData(), &digest, sizeof(digest)));
        // SetCount leaves new elements uninitialised; the fill gives the failure checks below a
        // known last byte.
        std::memset(digest.GetData(), 0x5A, 32);

        // Asking for more than the fixed capacity fails instead of writing past it.
        const unsigned char more[2] = {1, 2};
        // Reallocate hands back the same inline area with capacity 32, and RequireCapacity throws
        // before the count is changed.
        EXPECT_THROW(digest.SetCount(33), std::length_error);
        EXPECT_THROW(digest.Add(1), std::length_error);
        // The end would be 31 + 2 = 33. Room is reserved before any byte is copied, so byte 31
        // keeps its old value.
        EXPECT_THROW(digest.Write(31, more, 2), std::length_error);
        EXPECT_EQ(digest.GetCount(), 32);
        EXPECT_EQ(digest[31], 0x5A);
    }
    EXPECT_EQ(counting.Allocations(), 0);
}

TEST(ArrayTest, SetCountTakesExactStorageAndKeepsItWhenShrinking)
{
    Array<unsigned char> bytes;
    bytes.SetCount(100);
    EXPECT_EQ(bytes.GetCapacity(), 100);
    const unsigned char* storage = bytes.GetData();
    bytes.SetCount(10);
    EXPECT_EQ(bytes.GetCount(), 10);
    EXPECT_EQ(bytes.GetData(), storage);
    bytes.SetCount(100); // within the capacity: nothing moves
    EXPECT_EQ(bytes.GetData(), storage);
    bytes.SetCount(0);
    // Null reflects the count of 0, not a release: the storage is still held.
    EXPECT_EQ(bytes.GetData(), nullptr);
}

TEST(ArrayTest, GetAtExtendsWithEmptyStrings)
{
    Array<String> strings;
    // The reference stays good only while the storage does not move. The later GetAt(5) is below
    // the count and so reallocates nothing.
    String& sixth = strings.GetAt(5);
    EXPECT_EQ(strings.GetCount(), 6);
    EXPECT_EQ(&sixth, &strings[5]);
    sixth = "six";
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(strings[i].GetLength(), 0);
    }
    EXPECT_STREQ(strings.GetAt(5).c_str(), "six");
    EXPECT_EQ(strings.GetCount(), 6);
}

// EmplaceAt returns raw memory that the count already covers. The caller must construct there at
// once, or the array would later destroy an element that was never built.
TEST(ArrayTest, EmplaceAtReplacesOrFillsTheGap)
{
    {
        Array<Tracked> array;
        array.Add(Tracked(1));
        array.Add(Tracked(2));
        ::new (array.EmplaceAt(1)) Tracked(9); // the old element is destroyed first
        EXPECT_EQ(Tracked::live, 2);
        EXPECT_EQ(array[1].value, 9);

        ::new (array.EmplaceAt(4)) Tracked(5);
        EXPECT_EQ(array.GetCount(), 5);
        // The two from before, two empty elements at 2 and 3 that fill the gap, and the one
        // constructed at 4.
        EXPECT_EQ(Tracked::live, 5);
        EXPECT_EQ(array[2].value, 0);
        EXPECT_EQ(array[3].value, 0);
        EXPECT_EQ(array[4].value, 5);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(ArrayTest, WriteGrowsAndMovesOverlappingBytes)
{
    struct Case
    {
        const char* initial;
        int position;
        int sourceOffset; // into the array itself, or -1 for the outside text
        const char* outside;
        int length;
        const char* expected; // '?' marks bytes that are not specified
    };
    const Case cases[] = {
        {"abcd", 10, -1, "WXYZ", 4, "abcd??????WXYZ"},
        {"0123456789", 2, 0, nullptr, 5, "0101234789"},     // forward over itself
        {"0123456789", 0, 3, nullptr, 5, "3456756789"},     // backward over itself
        {"0123456789", 8, 0, nullptr, 6, "01234567012345"}, // from itself, while the storage moves
        {"", 0, -1, "new", 3, "new"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        Array<unsigned char> bytes;
        bytes.Append(c.initial, static_cast<int>(std::strlen(c.initial)));
        bytes.Reallocate(bytes.GetCount(), true); // full, so that growing moves the storage
        // Chosen only after the Reallocate above, which may move the storage and would leave an
        // earlier pointer dangling.
        const void* source = c.sourceOffset >= 0 ? static_cast<const void*>(bytes.GetData() + c.sourceOffset)
                                                 : static_cast<const void*>(c.outside);
        // In the fourth case the end is 8 + 6 = 14, past the capacity of 10. Write remembers the
        // source as an offset, grows, and points it into the new storage before copying.
        bytes.Write(c.position, source, c.length);
        ASSERT_EQ(bytes.GetCount(), static_cast<int>(std::strlen(c.expected)));
        for (int i = 0; i < bytes.GetCount(); ++i)
        {
            if (c.expected[i] != '?')
            {
                EXPECT_EQ(bytes[i], static_cast<unsigned char>(c.expected[i])) << "at " << i;
            }
        }
    }
}

TEST(ArrayTest, AddingItsOwnElementsWhileGrowing)
{
    Array<String> strings;
    strings.Add(String("first"));
    // 1 * 5 / 4 = 1, so the array is full and the next Add has to grow.
    ASSERT_EQ(strings.GetCapacity(), strings.GetCount());
    strings.Add(strings[0]); // the source lives in the storage that is about to move
    EXPECT_STREQ(strings[1].c_str(), "first");

    strings.Reallocate(strings.GetCount(), true);
    strings.AddN(strings.GetData(), strings.GetCount());
    ASSERT_EQ(strings.GetCount(), 4);
    EXPECT_STREQ(strings[3].c_str(), "first");

    // Integers take the memmove branch of AddN, while the strings above were copied one by one;
    // both rely on the source being found again after the growth.
    Array<int> ints;
    ints.Add(7);
    ints.Add(8);
    ints.Reallocate(2, true);
    ints.AddN(ints.GetData(), 2);
    EXPECT_EQ((std::vector<int>(ints.begin(), ints.end())), (std::vector<int>{7, 8, 7, 8}));
}

std::vector<int> Values(const Array<Tracked>& array)
{
    std::vector<int> values;
    for (const Tracked& t : array)
    {
        values.push_back(t.value);
    }
    return values;
}

TEST(ArrayTest, RemoveAtMovesTheRestDownAndClampsTheRange)
{
    {
        Array<Tracked> array;
        for (int i = 1; i <= 6; ++i)
        {
            array.Add(Tracked(i));
        }
        // Elements 4, 5 and 6 are assigned down over 2, 3 and 4, then the last two places are
        // destroyed, so four stay live.
        array.RemoveAt(1, 2);
        EXPECT_EQ(Values(array), (std::vector<int>{1, 4, 5, 6}));
        EXPECT_EQ(Tracked::live, 4);
        // The length is cut to 4 - 2 = 2. Below, an index past the end does nothing and
        // RemoveLast(5) is cut to the two left.
        array.RemoveAt(2, 10);
        EXPECT_EQ(Values(array), (std::vector<int>{1, 4}));
        array.RemoveAt(5);
        array.RemoveLast(5);
        EXPECT_EQ(array.GetCount(), 0);
        EXPECT_EQ(Tracked::live, 0);
        EXPECT_GT(array.GetCapacity(), 0); // the storage stays
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(ArrayTest, PointerArraysRemoveRangesAndRotate)
{
    int cells[6] = {};
    Array<int*, 4, 1> pointers;
    for (int& cell : cells)
    {
        pointers.Add(&cell);
    }
    pointers.RemoveRange(1, 2);
    EXPECT_EQ((std::vector<int*>(pointers.begin(), pointers.end())),
              (std::vector<int*>{&cells[0], &cells[3], &cells[4], &cells[5]}));

    struct Case
    {
        int n;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {0, {0, 1, 2, 3, 4}}, {2, {2, 3, 4, 0, 1}},  {5, {0, 1, 2, 3, 4}},
        {7, {2, 3, 4, 0, 1}}, {-1, {4, 0, 1, 2, 3}},
    };
    // Rotation is to the left, modulo the count: 7 % 5 = 2, and -1 becomes -1 + 5 = 4, which puts
    // the last element first.
    for (const Case& c : cases)
    {
        Array<int, 4, 1> values;
        for (int i = 0; i < 5; ++i)
        {
            values.Add(i);
        }
        values.Rotate(c.n);
        EXPECT_EQ((std::vector<int>(values.begin(), values.end())), c.expected) << "n = " << c.n;
    }
    Array<int> empty;
    // An empty array must return before the remainder is taken, which would divide by zero.
    empty.Rotate(3);
    EXPECT_EQ(empty.GetCount(), 0);
}

TEST(ArraySwapTest, HeapArraysExchangeStorageOthersExchangeCopies)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        Array<String> a;
        Array<String> b;
        a.Add(String("a1"));
        a.Add(String("a2"));
        b.Add(String("b1"));
        const String* aStorage = a.GetData();
        int taken = counting.Allocations();
        a.Swap(b);
        EXPECT_EQ(counting.Allocations(), taken); // nothing copied
        EXPECT_EQ(b.GetData(), aStorage);
        EXPECT_STREQ(a[0].c_str(), "b1");
        EXPECT_EQ(b.GetCount(), 2);

        Array<String, 2, 1> small;
        small.Add(String("s1"));
        // Exchanging pointers would leave b pointing into small's inline area, so elements are
        // copied through a temporary. Both of b's strings fit the two inline places.
        small.Swap(b);
        EXPECT_EQ(small.GetCount(), 2);
        EXPECT_STREQ(small[1].c_str(), "a2");
        EXPECT_TRUE(Inside(small.GetData(), &small, sizeof(small)));
        ASSERT_EQ(b.GetCount(), 1);
        EXPECT_STREQ(b[0].c_str(), "s1");

        b.Swap(small); // the heap form on the left: still copies, since the other keeps inline storage
        EXPECT_EQ(small.GetCount(), 1);
        EXPECT_STREQ(b[1].c_str(), "a2");
        EXPECT_TRUE(Inside(small.GetData(), &small, sizeof(small)));
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(ArrayTest, CopiesTakeTheGrowthRule)
{
    Array<String> strings;
    for (const char* text : {"w", "x", "y", "z"})
    {
        strings.Add(String(text));
    }
    // Trims the capacity from 5 to 4, so that the 5 checked on the copy comes from the rule, 4 * 5
    // / 4, and not from the source's capacity.
    strings.Reallocate(4, true);
    Array<String> copy(strings);
    EXPECT_EQ(copy.GetCapacity(), 5);
    EXPECT_STREQ(copy[3].c_str(), "z");

    Array<String> assigned;
    assigned.Add(String("old"));
    assigned = strings;
    EXPECT_EQ(assigned.GetCount(), 4);
    EXPECT_STREQ(assigned[0].c_str(), "w");
    // Without the self check, assignment would destroy the elements first and then find none to
    // copy.
    assigned = assigned;
    EXPECT_EQ(assigned.GetCount(), 4);
}

struct alignas(32) Wide
{
    double lanes[4] = {1, 2, 3, 4};
};

struct Polymorphic
{
    virtual ~Polymorphic() = default;
    virtual int Value() const { return 3; }
};

TEST(ArrayTest, StorageKeepsTheElementAlignment)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        Array<Wide> wide;
        Array<Wide, 2, 1> wideInline;
        Array<Polymorphic> objects;
        // Five elements push wideInline past its two inline places, so its alignment is checked
        // both inside the object and on the heap.
        for (int i = 0; i < 5; ++i)
        {
            wide.Add(Wide());
            wideInline.Add(Wide());
            objects.Add(Polymorphic());
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.GetData()) % 32, 0u);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wideInline.GetData()) % 32, 0u);
        }
        EXPECT_EQ(objects[4].Value(), 3);
        EXPECT_EQ(wideInline[4].lanes[3], 4);
    }
    for (const TestAllocator::Block& block : counting.Taken())
    {
        EXPECT_TRUE(block.alignment == 32 || block.alignment == 8) << block.alignment;
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(RefArrayTest, FreedOnlyOnTheLastRelease)
{
    TestAllocator counting;
    {
        ScopedThreadAllocator use(&counting);
        const unsigned char bytes[5] = {1, 2, 3, 4, 5};
        auto* shared = new RefArray<unsigned char>(bytes, 5);
        EXPECT_EQ(shared->GetRefCount(), 1);
        ASSERT_EQ(shared->GetCount(), 5);
        EXPECT_NE(shared->GetData(), bytes);
        EXPECT_EQ(std::memcmp(shared->GetData(), bytes, 5), 0);
        EXPECT_EQ(counting.LiveBlocks(), 2); // the object and its storage

        shared->AddRef(); // a second owner
        shared->Release();
        EXPECT_EQ(counting.LiveBlocks(), 2);
        // The last reference deletes the object, and its destructor frees the storage; this
        // happens inside the guard, and the pointer must not be used afterwards.
        shared->Release();
    }
    EXPECT_TRUE(counting.IsClean());
}

} // namespace
} // namespace TarnUtil
