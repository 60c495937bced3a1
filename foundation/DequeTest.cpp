/*
 * Checks that the queue returns bytes in the order written while its blocks are reused, and that a
 * write inside the held range replaces bytes. ReadAll drains through GetReadPointer and Consume,
 * and its output is compared with expected bytes built outside the queue. Blocks of 64 or 4
 * elements make boundary crossings frequent.
 */
#include "foundation/Deque.h"

#include "foundation/TestAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

namespace
{

std::vector<unsigned char> Pattern(int length, int seed)
{
    std::vector<unsigned char> bytes(length);
    for (int i = 0; i < length; ++i)
    {
        // The value wraps to a byte and, as 7 is odd, repeats only after 256 bytes; different
        // seeds tell two writes apart.
        bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    }
    return bytes;
}

template <typename D> std::vector<unsigned char> ReadAll(D& queue, int most)
{
    std::vector<unsigned char> out;
    while (static_cast<int>(out.size()) < most && !queue.IsEmpty())
    {
        int length = 0;
        const unsigned char* run = queue.GetReadPointer(length);
        // A run ends at its block's edge, so a long read takes several turns; the cap keeps the
        // last one from passing most.
        length = std::min(length, most - static_cast<int>(out.size()));
        out.insert(out.end(), run, run + length);
        queue.Consume(length);
    }
    return out;
}

TEST(DequeTest, ConsumedBlockIsRotatedToTheEndAndReused)
{
    // Declared outside the inner scope so that the queue has freed its blocks before IsClean is
    // asked.
    TarnUtil::TestAllocator counting;
    {
        TarnUtil::ScopedThreadAllocator use(&counting);
        TarnUtil::Deque<> queue;
        const auto first = Pattern(40000, 1);
        queue.Write(0, first.data(), 40000);
        EXPECT_EQ(queue.GetBlockCount(), 2);
        const unsigned char* firstBlock = queue.GetBlock(0);

        EXPECT_EQ(ReadAll(queue, 32768), std::vector<unsigned char>(first.begin(), first.begin() + 32768));
        EXPECT_EQ(queue.GetFront(), 32768);
        const auto second = Pattern(32768, 2);
        // 7232 bytes are left from front 32768 on, so this write would end at offset 72768, in a
        // third block. AddBlocks rotates the consumed first block to the end instead, and the
        // front drops by 32768 to 0.
        queue.Write(queue.GetSize(), second.data(), 32768);
        EXPECT_EQ(queue.GetBlockCount(), 2);
        EXPECT_EQ(queue.GetBlock(1), firstBlock);
        EXPECT_EQ(queue.GetFront(), 0);
        EXPECT_EQ(queue.GetSize(), 40000);

        std::vector<unsigned char> expected(first.begin() + 32768, first.end());
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(ReadAll(queue, 40000), expected);

        // Empty again: the front returns to 0 and the next write starts at the first block.
        EXPECT_EQ(queue.GetFront(), 0);
        const unsigned char byte = 42;
        queue.Write(0, &byte, 1);
        int length = 0;
        EXPECT_EQ(queue.GetReadPointer(length), queue.GetBlock(0));
        EXPECT_EQ(length, 1);
        EXPECT_EQ(counting.Allocations(), 2); // two blocks in all; the block list stays inline
    }
    EXPECT_TRUE(counting.IsClean());
}

TEST(DequeTest, RandomChunksStayInOrderAcrossBlockBoundaries)
{
    constexpr int Block = 64;
    std::mt19937 random(13);
    TarnUtil::Deque<unsigned char, Block> queue;
    std::deque<unsigned char> expected;
    int largest = 0;
    unsigned char next = 0;
    for (int step = 0; step < 5000; ++step)
    {
        if (random() % 2)
        {
            // Lengths run from 0 to 191, so one chunk can touch four blocks; Write ignores an
            // empty one.
            std::vector<unsigned char> chunk(random() % (3 * Block));
            for (auto& byte : chunk)
            {
                byte = next++;
            }
            queue.Write(queue.GetSize(), chunk.data(), static_cast<int>(chunk.size()));
            expected.insert(expected.end(), chunk.begin(), chunk.end());
        }
        else
        {
            const int most = static_cast<int>(random() % (3 * Block));
            const auto got = ReadAll(queue, most);
            const int taken = std::min<int>(most, static_cast<int>(expected.size()));
            ASSERT_EQ(got, std::vector<unsigned char>(expected.begin(), expected.begin() + taken))
                << "step " << step;
            expected.erase(expected.begin(), expected.begin() + taken);
        }
        ASSERT_EQ(queue.GetSize(), static_cast<int>(expected.size()));
        largest = std::max(largest, queue.GetSize());
        // Blocks are allocated only when no consumed one is left to reuse.
        ASSERT_LE(queue.GetBlockCount(), largest / Block + 2) << "step " << step;
    }
}

TEST(DequeTest, WriteBelowTheSizeOverwritesInPlace)
{
    TarnUtil::Deque<unsigned char, 4> queue;
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6};
    queue.Write(0, bytes, 6);
    const unsigned char patch[] = {9, 9, 9};
    // Positions 2 and 3 go to the first block and 4 to the second; the end, 5, is below 6, so the
    // size stays.
    queue.Write(2, patch, 3); // across the first block boundary, within the size
    EXPECT_EQ(queue.GetSize(), 6);
    EXPECT_EQ(ReadAll(queue, 6), (std::vector<unsigned char>{1, 2, 9, 9, 9, 6}));
}

} // namespace
