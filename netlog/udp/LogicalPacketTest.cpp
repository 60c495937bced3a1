/*
 * Checks how CreateLogicalPacket picks a storage class, how lengths are kept within the storage,
 * and how reference counts and the packet pool decide when memory goes back. Where allocations are
 * counted, a TestAllocator serves the thread inside an inner scope. Each packet and pool must be
 * released before that scope ends, because IsClean is asked right after it.
 */
#include "netlog/udp/LogicalPacket.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

using namespace UdpLibrary;

TEST(LogicalPacketTest, SizeChoosesTheClass)
{
    struct Case
    {
        int total;
        int capacity;
        bool simple;
    };
    // Each size limit is tried from both sides: 128 bytes still fit the smallest class, 129 move
    // on to 256. From 1025 on the capacity equals the total, as the heap buffer is made to
    // measure.
    const Case cases[] = {{0, 128, false},    {128, 128, false}, {129, 256, false},  {256, 256, false},
                          {257, 512, false},  {512, 512, false}, {513, 1024, false}, {1024, 1024, false},
                          {1025, 1025, true}, {5000, 5000, true}};
    std::vector<uint8_t> data(5000, 0x33);
    for (const Case& c : cases)
    {
        LogicalPacket* packet = CreateLogicalPacket(data.data(), c.total);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->GetCapacity(), c.capacity) << c.total;
        EXPECT_EQ(packet->GetDataLen(), c.total);
        EXPECT_EQ(dynamic_cast<SimpleLogicalPacket*>(packet) != nullptr, c.simple) << c.total;
        EXPECT_EQ(packet->GetRefCount(), 1);
        EXPECT_FALSE(packet->IsInternalPacket());
        packet->Release();
    }
}

TEST(LogicalPacketTest, TwoPartsFollowEachOtherAndLengthsAreChecked)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        // 3 + 5 = 8 bytes land in the 128-byte class, while 1020 + 5 = 1025 just pass the largest
        // fixed class, so both kinds of storage go through the same checks.
        for (int firstLength : {3, 1020})
        {
            std::vector<uint8_t> first(firstLength, 0xAA);
            const uint8_t second[] = {1, 2, 3, 4, 5};
            LogicalPacket* packet = CreateLogicalPacket(first.data(), firstLength, second, 5);
            ASSERT_EQ(packet->GetDataLen(), firstLength + 5);
            EXPECT_EQ(std::memcmp(packet->GetData(), first.data(), first.size()), 0);
            EXPECT_EQ(std::memcmp(packet->GetData() + firstLength, second, 5), 0);

            // The length moves within the storage only.
            packet->SetDataLen(2);
            EXPECT_EQ(packet->GetDataLen(), 2);
            // Far above either capacity, 128 or 1025, so the length stops at the capacity.
            packet->SetDataLen(1 << 20);
            EXPECT_EQ(packet->GetDataLen(), packet->GetCapacity());
            packet->SetDataLen(-1);
            EXPECT_EQ(packet->GetDataLen(), 0);
            packet->Release();
        }
        // Null parts reserve their bytes without writing them.
        LogicalPacket* reserved = CreateLogicalPacket(nullptr, 2000, nullptr, 10);
        EXPECT_EQ(reserved->GetDataLen(), 2010);
        reserved->Release();

        // Refused in turn: a negative first length, a negative second length, and a total of
        // INT_MAX + 1. Null means there is nothing to release.
        EXPECT_EQ(CreateLogicalPacket(nullptr, -1), nullptr);
        EXPECT_EQ(CreateLogicalPacket(nullptr, 10, nullptr, -1), nullptr);
        EXPECT_EQ(CreateLogicalPacket(nullptr, INT_MAX, nullptr, 1), nullptr);
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(LogicalPacketTest, ReferencesKeepThePacketAlive)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        LogicalPacket* packet = CreateLogicalPacket("abc", 3);
        packet->AddRef();
        EXPECT_EQ(packet->GetRefCount(), 2);
        packet->Release();
        // Three bytes fit inside the object, so the packet is a single block, and it must survive
        // the first of the two releases.
        EXPECT_EQ(counting.LiveBlocks(), 1);
        packet->Release();
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(UdpPacketPoolTest, LastReleaseReturnsThePacketWithACountOfOne)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        // No initial packets, so the first CreatePacket has to make one; at most two are kept
        // free.
        UdpPacketPool* pool = new UdpPacketPool(512, 2, 0);

        LogicalPacket* first = pool->CreatePacket("hello", 5, " you", 4);
        ASSERT_NE(dynamic_cast<PooledLogicalPacket*>(first), nullptr);
        EXPECT_EQ(first->GetCapacity(), 512);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->GetData()), first->GetDataLen()),
                  "hello you");

        first->AddRef();
        first->Release(); // not the last reference
        EXPECT_EQ(pool->GetFreeCount(), 0);
        first->Release();
        EXPECT_EQ(pool->GetFreeCount(), 1);
        // The pointer may still be read after the last release only because the free list now
        // holds the packet with its own count of 1.
        EXPECT_EQ(first->GetRefCount(), 1);

        // Reused as it is, with the new data and length.
        LogicalPacket* again = pool->CreatePacket("xy", 2);
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->GetDataLen(), 2);
        EXPECT_EQ(pool->GetFreeCount(), 0);

        // With the pool full a released packet is deleted.
        LogicalPacket* second = pool->CreatePacket(nullptr, 512);
        LogicalPacket* third = pool->CreatePacket(nullptr, 1);
        // The maximum of 2 limits the free list, not the packets alive, so a third can be in use.
        EXPECT_EQ(pool->GetTotalCount(), 3);
        again->Release();
        second->Release();
        EXPECT_EQ(pool->GetFreeCount(), 2);
        third->Release();
        EXPECT_EQ(pool->GetFreeCount(), 2);
        EXPECT_EQ(pool->GetTotalCount(), 2);

        // Both remaining packets are free, so Detach deletes them and the total falls to 0. The
        // pool itself lives until the creation reference is released.
        pool->Detach();
        EXPECT_EQ(pool->GetTotalCount(), 0);
        pool->Release();
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(UdpPacketPoolTest, OversizeOrUnpooledPacketsComeFromTheHeapAndLateReleasesFreeThem)
{
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        UdpPacketPool* pool = new UdpPacketPool(256, 10, 3);
        EXPECT_EQ(pool->GetFreeCount(), 3);

        // One byte above the pooled size, so CreateLogicalPacket serves it from the 512 class and
        // its release leaves the free list alone.
        LogicalPacket* large = pool->CreatePacket(nullptr, 257);
        EXPECT_EQ(dynamic_cast<PooledLogicalPacket*>(large), nullptr);
        EXPECT_EQ(large->GetCapacity(), 512);
        large->Release();
        EXPECT_EQ(pool->GetFreeCount(), 3);

        LogicalPacket* inUse = pool->CreatePacket("a", 1);
        EXPECT_EQ(pool->GetFreeCount(), 2);

        // The manager goes: the free packets go with it, the one in use stays valid until released.
        pool->Detach();
        // The packet in use holds a reference to the pool, so the pool survives this call.
        // Releasing the packet later finds the pool closed, deletes the packet and with it drops
        // the last pool reference.
        pool->Release();
        EXPECT_EQ(inUse->GetData()[0], 'a');
        inUse->Release();

        // A maximum of 0 turns pooling off: min(5, 0) makes no packets in advance, and even a
        // one-byte packet is an ordinary one.
        UdpPacketPool* unpooled = new UdpPacketPool(512, 0, 5);
        EXPECT_EQ(unpooled->GetFreeCount(), 0);
        LogicalPacket* plain = unpooled->CreatePacket("b", 1);
        EXPECT_EQ(dynamic_cast<PooledLogicalPacket*>(plain), nullptr);
        plain->Release();
        unpooled->Detach();
        unpooled->Release();
    }
    EXPECT_TRUE(counting.IsClean());
}
