/*
 * Checks that a pooled byte buffer takes its storage from the right place and gives it back there.
 * The tests that own a pool note the storage pointer and capacity, drop the last reference, then
 * ask the pool for the same size and expect the same pointer, which shows that the block came
 * back. Buffers are made with new and ended with Release, since the creator holds the first
 * reference. The process-wide pool is shared state, so it is deleted only in a child process.
 */
#include "foundation/RefArrayPooled.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Buffer = TarnGems::RefArrayPooled<unsigned char>;

// Values step by 3 modulo 256, so index 84 gives 253 and index 85 gives 0; a shifted copy does not
// match.
std::vector<unsigned char> Bytes(int length)
{
    std::vector<unsigned char> bytes(length);
    for (int i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<unsigned char>(i * 3 + 1);
    }
    return bytes;
}

bool Holds(const Buffer& buffer, const std::vector<unsigned char>& bytes)
{
    // The counts are compared first, so std::equal never reads past the buffer's elements.
    return buffer.GetCount() == static_cast<int>(bytes.size()) &&
           std::equal(bytes.begin(), bytes.end(), buffer.GetData());
}

TEST(RefArrayPooledTest, PoolStorageHasEvenRoundedCapacity)
{
    TarnGems::PooledAllocator pool;
    const auto bytes = Bytes(100);
    auto* buffer = new Buffer(&pool);
    buffer->Write(0, bytes.data(), 100); // the array rule asks 125, the pool rounds it to 128
    EXPECT_EQ(buffer->GetCapacity(), 128);
    EXPECT_TRUE(Holds(*buffer, bytes));
    for (int i = 0; i < 300; ++i)
    {
        buffer->Add(static_cast<unsigned char>(i));
        ASSERT_EQ(buffer->GetCapacity() % 2, 0);
    }
    void* storage = buffer->GetData();
    const int capacity = buffer->GetCapacity();
    buffer->Release();
    EXPECT_EQ(pool.Allocate(capacity), storage); // the block went back to its pool
}

TEST(RefArrayPooledTest, LastReleaseOnAnotherThreadReturnsTheBlockToItsPool)
{
    TarnGems::PooledAllocator pool;
    const auto bytes = Bytes(1000);
    auto* buffer = new Buffer(&pool, bytes.data(), 1000);
    EXPECT_TRUE(Holds(*buffer, bytes));
    void* storage = buffer->GetData();
    const int capacity = buffer->GetCapacity();
    // The count goes from 1 to 2, so the first thread's release leaves the contents alone and the
    // second one destroys the buffer on its own thread.
    buffer->AddRef();
    std::thread other([buffer] { buffer->Release(); });
    other.join();
    EXPECT_TRUE(Holds(*buffer, bytes));
    std::thread last([buffer] { buffer->Release(); });
    last.join();
    EXPECT_EQ(pool.Allocate(capacity), storage);
}

TEST(RefArrayPooledTest, SwapCarriesThePoolWithTheStorage)
{
    TarnGems::PooledAllocator poolA;
    TarnGems::PooledAllocator poolB;
    const auto bytes = Bytes(100);
    auto* a = new Buffer(&poolA, bytes.data(), 100);
    auto* b = new Buffer(&poolB, bytes.data(), 50);
    void* storageA = a->GetData();
    const int capacityA = a->GetCapacity();
    a->Swap(*b);
    EXPECT_EQ(a->GetPool(), &poolB);
    EXPECT_EQ(b->GetPool(), &poolA);
    EXPECT_EQ(b->GetData(), storageA);
    a->Release();
    b->Release();
    // b held storageA and poolA after the swap, so its release must have handed that block to
    // poolA.
    EXPECT_EQ(poolA.Allocate(capacityA), storageA);
}

TEST(RefArrayPooledTest, ProcessWideInstanceIsMadeOnFirstUse)
{
    const auto bytes = Bytes(100);
    auto* buffer = new Buffer(nullptr, bytes.data(), 100);
    EXPECT_NE(TarnGems::PooledAllocator::Instance(), nullptr);
    EXPECT_TRUE(TarnGems::PooledAllocator::InstanceCreated());
    EXPECT_EQ(buffer->GetCapacity() % 2, 0);
    buffer->Release();
}

// After the process-wide pool is deleted, a buffer that outlived it stays valid and its release creates no
// new pool; the old pool goes with that release, and new buffers take odd capacities from the heap.
TEST(RefArrayPooledDeathTest, BufferThatOutlivesTheProcessWidePool)
{
    // The threadsafe style starts the test binary afresh for the child, so a process-wide pool
    // made by an earlier test is not there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto scenario = []
    {
        TarnUtil::TestAllocator counting;
        TarnUtil::SetProcessAllocator(&counting);
        const auto bytes = Bytes(100);
        auto* kept = new Buffer(nullptr, bytes.data(), 100);
        if (!TarnGems::PooledAllocator::Instance() || kept->GetCapacity() != 128)
        {
            _exit(2);
        }
        TarnGems::PooledAllocator::DeleteInstance();
        if (TarnGems::PooledAllocator::Instance() || !Holds(*kept, bytes))
        {
            _exit(3);
        }
        auto* late = new Buffer(nullptr, bytes.data(), 100);
        // 125 is already odd, so it is kept as it is, and the odd value later sends Free to the
        // allocation hooks.
        if (late->GetCapacity() != 125 || TarnGems::PooledAllocator::Instance())
        {
            _exit(4);
        }
        const int beforeRelease = counting.LiveBlocks();
        kept->Release();
        // The buffer object is itself one counted block, so the count must fall by at least two:
        // from 10 to 8 or fewer.
        if (TarnGems::PooledAllocator::Instance() || counting.LiveBlocks() >= beforeRelease - 1)
        {
            _exit(5); // the retired pool's blocks went with the kept buffer's release
        }
        late->Release();
        TarnUtil::SetProcessAllocator(nullptr);
        _exit(counting.IsClean() ? 0 : 6);
    };
    EXPECT_EXIT(scenario(), testing::ExitedWithCode(0), "");
}

} // namespace
