/*
 * Checks ObjectFactory in its New and RefPool modes, largely by counting the blocks that pass
 * through a test allocator. Shapes come from new mode and are deleted by the test; Commands come
 * from a pool and go back to it by Release. Tests that count memory install the allocator first
 * and build the factory after it in the same scope, so the factory dies while the allocator is
 * still installed, and IsClean is read after both are gone. g_liveCommands is shared between
 * tests, and each test that creates a Ping brings it back to zero.
 */
#include "foundation/ObjectFactory.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace TarnGems
{
namespace
{

// Has no reference count, so it suits New mode, and RefPool mode refuses its subclasses.
class Shape : public TarnUtil::MemoryBase
{
public:
    // Has to be virtual: the tests delete Circle and Square objects through a Shape pointer.
    virtual ~Shape() = default;
    virtual const char* Name() const = 0;
};

class Circle : public Shape
{
public:
    const char* Name() const override { return "circle"; }
    double radius = 1.0;
};

class Square : public Shape
{
public:
    const char* Name() const override { return "square"; }
    // Four ints give Square a different size from Circle, whose data is one double, so a size
    // check can tell them apart.
    int side[4] = {};
};

// Reference-counted objects for the pooled mode.
class Command : public TarnUtil::RefCountedImplicit
{
public:
    virtual const char* Name() const = 0;
};

// Number of Ping objects now constructed. Pong does not touch it, and it is a plain int because
// these tests run on one thread.
int g_liveCommands = 0;

class Ping : public Command
{
public:
    Ping() { ++g_liveCommands; }
    ~Ping() override { --g_liveCommands; }
    const char* Name() const override { return "ping"; }
    long long payload[3] = {};
};

class Pong : public Command
{
public:
    const char* Name() const override { return "pong"; }
};

TEST(ObjectFactoryTest, UnknownKeyGivesNullAndTakesNothing)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        ObjectFactory<Shape> factory;
        ASSERT_TRUE(factory.Register<Circle>(1));
        // Registering may take memory of its own; clearing the history leaves only what Create
        // does to be counted.
        counting.ResetHistory();
        EXPECT_EQ(factory.Create(2), nullptr);
        EXPECT_EQ(counting.Allocations(), 0);
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(ObjectFactoryTest, FirstRegistrationOfAKeyWins)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        ObjectFactory<Shape> factory;
        EXPECT_TRUE(factory.Register<Circle>(7));
        // Baseline with key 7 registered. Both refusals below must leave it unchanged, whether the
        // second class differs from the first or is the same.
        const int live = counting.LiveBlocks();
        EXPECT_FALSE(factory.Register<Square>(7));
        EXPECT_FALSE(factory.Register<Circle>(7));
        EXPECT_EQ(counting.LiveBlocks(), live); // nothing kept for the refused registrations
        EXPECT_TRUE(factory.Register<Square>(8));
        Shape* a = factory.Create(7);
        Shape* b = factory.Create(8);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(a->Name(), "circle");
        EXPECT_STREQ(b->Name(), "square");
        // Deleted inside the scope, while counting is still the thread's allocator.
        delete a;
        delete b;
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(ObjectFactoryTest, NewModeMakesDistinctHeapObjectsTheFactoryDoesNotKeep)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        ObjectFactory<Shape> factory(FactoryPoolMode::New);
        ASSERT_TRUE(factory.Register<Square>(3));
        counting.ResetHistory();

        // The vector grows through the standard allocator, not through counting, so its own
        // storage does not show up in Taken.
        std::vector<Shape*> shapes;
        for (int i = 0; i < 3; ++i)
        {
            shapes.push_back(factory.Create(3));
        }
        // One block of the object's own size per Create, nothing else.
        auto taken = counting.Taken();
        ASSERT_EQ(taken.size(), 3u);
        for (const auto& block : taken)
        {
            EXPECT_EQ(block.size, static_cast<int>(sizeof(Square)));
        }
        // A set drops equal pointers. All three objects are still alive here, so a size of 3 means
        // three separate addresses.
        EXPECT_EQ(std::set<Shape*>(shapes.begin(), shapes.end()).size(), 3u);

        // The owner deletes them; the factory holds no reference, so deleting one early is fine.
        delete shapes[1];
        EXPECT_EQ(counting.Frees(), 1);
        delete shapes[0];
        delete shapes[2];
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(ObjectFactoryTest, RefPoolModeDrawsFromOnePoolPerClassAndObjectsReturnOnRelease)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        ObjectFactory<Command> factory(FactoryPoolMode::RefPool);
        ASSERT_TRUE(factory.Register<Ping>(1));
        ASSERT_TRUE(factory.Register<Ping>(2)); // same class, second key: shares the pool
        ASSERT_TRUE(factory.Register<Pong>(3));
        const auto* pingPool = factory.FindPool<Ping>();
        ASSERT_NE(pingPool, nullptr);
        // The two pools have different types, so their addresses can only be compared as void
        // pointers.
        EXPECT_NE(static_cast<const void*>(factory.FindPool<Pong>()), static_cast<const void*>(pingPool));

        // Forgets what registration took; the pool's own first block is taken only when the first
        // object is created.
        counting.ResetHistory();
        Command* first = factory.Create(1);
        Command* second = factory.Create(2);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_STREQ(first->Name(), "ping");
        EXPECT_EQ(g_liveCommands, 2);
        EXPECT_EQ(first->GetRefCount(), 1);
        // The pool took one block for both objects.
        EXPECT_EQ(counting.Allocations(), 1);
        // Ping has two objects out, one for each key, so the shared pool must be exactly two items
        // short of full.
        const int items = pingPool->GetPool().CountItems();
        EXPECT_EQ(pingPool->GetPool().GetFreeCount(), items - 2);

        // The count goes from 1 to 2 and back to 1, so the object has to survive this Release.
        first->AddRef();
        first->Release();
        EXPECT_EQ(g_liveCommands, 2);
        // The count reaches 0: the destructor runs and the slot goes back, which moves the free
        // count from items - 2 to items - 1.
        first->Release();
        EXPECT_EQ(g_liveCommands, 1);
        EXPECT_EQ(pingPool->GetPool().GetFreeCount(), items - 1);

        // The returned memory is handed out again, without a new block.
        Command* third = factory.Create(1);
        // The free list hands out the last freed item first, hence the very same address.
        EXPECT_EQ(third, first);
        EXPECT_EQ(counting.Allocations(), 1);
        third->Release();
        second->Release();
        EXPECT_EQ(g_liveCommands, 0);
        // Every object is gone but the pool keeps its block; it is freed only with the factory,
        // before IsClean is read.
        EXPECT_EQ(counting.Frees(), 0);
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(ObjectFactoryTest, PooledObjectsOutlivingTheFactoryStillReturnSafely)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        // Declared outside the factory's scope so that it can still be released after the factory
        // is destroyed.
        Command* late = nullptr;
        {
            ObjectFactory<Command> factory(FactoryPoolMode::RefPool);
            ASSERT_TRUE(factory.Register<Ping>(1));
            late = factory.Create(1);
            // Created and released at once, so the pool has had an item returned before the
            // factory goes and only late is still out.
            factory.Create(1)->Release();
        }
        ASSERT_EQ(g_liveCommands, 1);
        EXPECT_GT(counting.LiveBlocks(), 0); // the pool is kept for the object still out
        late->Release();
        EXPECT_EQ(g_liveCommands, 0);
        // Must give 0 once late has been returned, and is called while counting is still
        // installed.
        EXPECT_EQ(FactoryOrphanPools::Sweep(), 0);
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(ObjectFactoryTest, RefPoolModeRefusesClassesWithoutReferenceCount)
{
    ObjectFactory<Shape> factory(FactoryPoolMode::RefPool);
    // The refusal also leaves key 1 unregistered, which is why Create gives null below.
    EXPECT_FALSE(factory.Register<Circle>(1));
    EXPECT_EQ(factory.Create(1), nullptr);
}

// Each N makes a separate type, a cheap way to get hundreds of classes.
template <int N> struct Numbered
{
};

// Expands to one TypeId call per N: for 0, 1, 2 the set is built from three calls. Equal ids would
// collapse, so a clash shows up as a smaller set.
template <int... N> std::set<int32_t> NumberedIds(std::integer_sequence<int, N...>)
{
    return {FactoryDetail::TypeId<Numbered<N>>()...};
}

TEST(ObjectFactoryTest, TypeIdsDifferPerClass)
{
    EXPECT_NE(FactoryDetail::TypeId<Shape>(), FactoryDetail::TypeId<Command>());
    EXPECT_NE(FactoryDetail::TypeId<Circle>(), FactoryDetail::TypeId<Square>());
    EXPECT_EQ(FactoryDetail::TypeId<Circle>(), FactoryDetail::TypeId<Circle>());
    EXPECT_NE(FactoryDetail::TypeId<Circle>(), 0);

    // Ids are drawn from one counter: many classes, no two alike, and none like the ones above.
    std::set<int32_t> ids = NumberedIds(std::make_integer_sequence<int, 200>());
    EXPECT_EQ(ids.size(), 200u);
    // These ids were already drawn above; asking again yields the same values, so they can be
    // looked up among the 200 new ones.
    for (int32_t known : {FactoryDetail::TypeId<Shape>(), FactoryDetail::TypeId<Command>(),
                          FactoryDetail::TypeId<Circle>(), FactoryDetail::TypeId<Square>()})
        EXPECT_EQ(ids.count(known), 0u);
}

} // namespace
} // namespace TarnGems
