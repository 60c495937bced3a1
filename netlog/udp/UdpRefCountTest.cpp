/*
 * Exercises the guarded reference count, the intrusive list and the thread object built on that
 * count. The counted classes report their destruction through atomics owned by the test body,
 * which can still be read once the object is gone. The thread tests cover both ends of a thread
 * object's life: the last reference dropped by the running thread itself, and the last one dropped
 * by the owner.
 */
#include "netlog/udp/UdpRefCount.h"
#include "netlog/udp/UdpPlatformThreadObject.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace UdpLibrary;

namespace
{

class Counted : public UdpGuardedRefCount
{
public:
    explicit Counted(std::atomic<int>* deleted) : m_deleted(deleted) {}
    ~Counted() override { m_deleted->fetch_add(1); }

private:
    std::atomic<int>* m_deleted;
};

struct Item
{
    int value;
    UdpListLink<Item> link;
};

// Run spins until the test sets the flag, so the test decides how long the thread keeps its
// reference. The destructor is protected, so a Worker is made with new and goes away through
// Release.
class Worker : public UdpPlatformThreadObject
{
public:
    Worker(std::atomic<bool>* release, std::atomic<int>* destroyed)
        : m_release(release), m_destroyed(destroyed)
    {
    }
    std::atomic<int> runs{0};

protected:
    ~Worker() override { m_destroyed->fetch_add(1); }
    void Run() override
    {
        runs.fetch_add(1);
        while (!m_release->load())
        {
            std::this_thread::yield();
        }
    }

private:
    std::atomic<bool>* m_release;
    std::atomic<int>* m_destroyed;
};

} // namespace

TEST(UdpRefCountTest, GuardedCountsFromManyThreadsDeleteOnce)
{
    TarnUtil::TestAllocator counting;
    TarnUtil::SetProcessAllocator(&counting);
    std::atomic<int> deleted{0};
    {
        Counted* object = new Counted(&deleted);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
        {
            // Taken here for the thread about to start, which gives it back with its final
            // Release: the count goes from 1 to 5 over the loop and is back at 1 after the joins.
            object->AddRef();
            threads.emplace_back(
                [object]()
                {
                    for (int i = 0; i < 1000; ++i)
                    {
                        object->AddRef();
                        object->Release();
                    }
                    object->Release();
                });
        }
        for (std::thread& thread : threads)
        {
            thread.join();
        }
        EXPECT_EQ(object->GetRefCount(), 1);
        EXPECT_EQ(deleted.load(), 0);
        object->SetFlag(7);
        EXPECT_EQ(object->GetFlag(), 7);
        object->Release();
    }
    // The object and the vector are both gone by now, so the allocator is taken out only after the
    // last Release has freed through it.
    TarnUtil::SetProcessAllocator(nullptr);
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_TRUE(counting.IsClean());
}

TEST(UdpRefCountTest, LinkedListKeepsOrderAndCounts)
{
    Item a{1, {}};
    Item b{2, {}};
    Item c{3, {}};
    UdpLinkedList<Item, &Item::link> list;
    EXPECT_TRUE(list.PushBack(&a));
    EXPECT_TRUE(list.PushBack(&b));
    EXPECT_TRUE(list.PushBack(&c));
    EXPECT_FALSE(list.PushBack(&b)); // already on it
    EXPECT_EQ(list.Count(), 3);
    list.Remove(&b);
    // The first removal cleared the linked flag, so this one returns early and the count stays at
    // 2.
    list.Remove(&b); // no longer on it: nothing happens
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.First(), &a);
    EXPECT_EQ(list.Next(&a), &c);
    EXPECT_EQ(list.Last(), &c);
    EXPECT_EQ(list.PopFront(), &a);
    EXPECT_EQ(list.PopFront(), &c);
    EXPECT_EQ(list.PopFront(), nullptr);
    EXPECT_EQ(list.Count(), 0);
    using ItemList = UdpLinkedList<Item, &Item::link>;
    EXPECT_FALSE(ItemList::IsLinked(&a));
}

TEST(UdpPlatformThreadObjectTest, RunHoldsItsOwnReference)
{
    std::atomic<bool> release{false};
    std::atomic<int> destroyed{0};
    Worker* worker = new Worker(&release, &destroyed);
    ASSERT_TRUE(worker->Start());
    EXPECT_TRUE(worker->IsRunning());
    // The thread is still joinable, so this start is refused before it takes a reference, and the
    // count below stays at 2: the creator's and the thread's.
    EXPECT_FALSE(worker->Start());
    EXPECT_EQ(worker->GetRefCount(), 2);

    // The creator lets go while Run still runs: the thread's reference keeps it.
    worker->Release();
    EXPECT_EQ(destroyed.load(), 0);
    release.store(true);
    // The worker is deleted on its own, detached thread, which leaves nothing to join, so the test
    // polls, sleeping 1 ms up to 5000 times.
    for (int i = 0; i < 5000 && destroyed.load() == 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(UdpPlatformThreadObjectTest, OwnerReleasingLastJoinsTheThread)
{
    // Set from the beginning, so Run returns without waiting.
    std::atomic<bool> release{true};
    std::atomic<int> destroyed{0};
    Worker* worker = new Worker(&release, &destroyed);
    ASSERT_TRUE(worker->Start());
    // The thread marks itself finished before it drops its own reference: wait for the reference too, so
    // that the owner's release is the last one.
    while (worker->IsRunning() || worker->GetRefCount() > 1)
    {
        std::this_thread::yield();
    }
    EXPECT_EQ(worker->runs.load(), 1);
    worker->Release();
    // No polling is needed: the last Release deletes the worker on this thread before it returns.
    EXPECT_EQ(destroyed.load(), 1);
}
