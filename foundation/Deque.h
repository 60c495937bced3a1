#pragma once

#include "foundation/Allocation.h"
#include "foundation/Array.h"

#include <climits>
#include <cstring>

namespace TarnUtil
{

// First-in first-out queue of elements (bytes in practice) in fixed blocks of BlockBytes elements. Writes
// append at the end; readers take the contiguous run at the front (GetReadPointer) and then Consume it.
// Consumed blocks are not freed: they move to the end of the block list and are written again.
template <typename T = unsigned char, int BlockBytes = 32768> class Deque
{
    static_assert(BlockBytes > 0, "a block holds at least one element");

public:
    Deque() = default;
    Deque(const Deque&) = delete;
    Deque& operator=(const Deque&) = delete;
    virtual ~Deque()
    {
        for (T* block : m_blocks)
        {
            FreeBlock(block);
        }
    }

    // Stores length elements from position on (positions count from the first held element); the size
    // grows to cover them. The one user always writes at the current size, which appends.
    void Write(int position, const T* data, int length)
    {
        if (position < 0 || length <= 0)
        {
            return;
        }
        const long long end = static_cast<long long>(position) + length;
        if (end + m_front > INT_MAX)
        {
            throw std::bad_alloc();
        }
        if (end > m_size)
        {
            const long long lastBlock = (end - 1 + m_front) / BlockBytes;
            if (lastBlock >= m_blocks.GetCount())
            {
                AddBlocks(static_cast<int>(lastBlock + 1 - m_blocks.GetCount()));
            }
            m_size = static_cast<int>(end);
        }
        for (int at = position; at < end;)
        {
            const int offset = (at + m_front) % BlockBytes;
            const int run = static_cast<int>(std::min<long long>(BlockBytes - offset, end - at));
            std::memcpy(m_blocks[(at + m_front) / BlockBytes] + offset, data, sizeof(T) * run);
            data += run;
            at += run;
        }
    }

    // Drops n elements from the front; an empty queue starts again at the beginning of its first block.
    void Consume(int n)
    {
        if (n <= 0)
        {
            return;
        }
        if (n > m_size)
        {
            n = m_size;
        }
        m_front += n;
        m_size -= n;
        if (m_size == 0)
        {
            m_front = 0;
        }
    }

    // The first held element and, in length, how many follow it contiguously in its block (0 when empty).
    const T* GetReadPointer(int& length) const
    {
        if (m_size == 0)
        {
            length = 0;
            return nullptr;
        }
        const int offset = m_front % BlockBytes;
        length = std::min(m_size, BlockBytes - offset);
        return m_blocks[m_front / BlockBytes] + offset;
    }

    int GetSize() const { return m_size; }
    bool IsEmpty() const { return m_size == 0; }
    // Offset of the first held element from the start of the first block.
    int GetFront() const { return m_front; }
    int GetBlockCount() const { return m_blocks.GetCount(); }
    const T* GetBlock(int index) const { return m_blocks[index]; }

protected:
    virtual T* AllocateBlock()
    {
        return static_cast<T*>(TarnUtil::Allocate(sizeof(T) * BlockBytes, alignof(T)));
    }
    virtual void FreeBlock(T* block) { TarnUtil::Free(block, alignof(T)); }

private:
    // Fully consumed leading blocks move to the end first; only the rest are allocated.
    void AddBlocks(int n)
    {
        const int reused = std::min(m_front / BlockBytes, n);
        if (reused > 0)
        {
            m_blocks.Rotate(reused);
            m_front -= reused * BlockBytes;
        }
        for (int i = reused; i < n; ++i)
        {
            T* block = AllocateBlock();
            if (!block)
            {
                throw std::bad_alloc();
            }
            m_blocks.Add(block);
        }
    }

    Array<T*, 4, 1> m_blocks;
    int m_size = 0;
    int m_front = 0;
};

} // namespace TarnUtil
