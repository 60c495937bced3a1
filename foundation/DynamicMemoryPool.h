#pragma once

#include "foundation/Allocation.h"
#include "foundation/HashListMap.h"
#include "foundation/Map.h"

#include <cstdint>
#include <cstring>

namespace TarnUtil
{

// Hands out byte blocks of any size, carved from big blocks taken from the allocation hooks, and keeps freed
// blocks on free lists by size for reuse. Sizes are counted in units of Align bytes; memory goes back only
// when the pool is destroyed. With InlineBytes > 0 the first big block lies inside the object. Not locked:
// a pool belongs to one owner.
template <int InlineBytes, int Align> class DynamicMemoryPool
{
    static_assert(Align > 0 && (Align & (Align - 1)) == 0, "the unit is a power of two");
    static_assert(InlineBytes >= 0 && InlineBytes % Align == 0,
                  "the inline block is a whole number of units");

public:
    struct Block
    {
        DynamicMemoryPool* owner;
        unsigned char* memory;
        int size; // bytes
        int used; // bytes carved from the start
    };

    static constexpr int Unit = Align;
    // A free block holds the link to the next free block of its size, so no block is smaller than a pointer.
    static constexpr int MinUnits = static_cast<int>((sizeof(void*) + Align - 1) / Align);

    DynamicMemoryPool()
    {
        if constexpr (InlineBytes > 0)
        {
            m_blocks.Insert(InlineBytes, Block{this, m_inline.bytes, InlineBytes, 0});
        }
    }
    DynamicMemoryPool(const DynamicMemoryPool&) = delete;
    DynamicMemoryPool& operator=(const DynamicMemoryPool&) = delete;

    // Frees every big block but the inline one; blocks still handed out become invalid.
    ~DynamicMemoryPool()
    {
        for (BlockNode* node = m_blocks.GetFirst(); node; node = BlockMap::Successor(node))
        {
            if (!IsInline(node->value.memory))
            {
                TarnUtil::Free(node->value.memory, Align);
            }
        }
    }

    // A block of at least bytes bytes, Align-aligned; null when the heap is exhausted.
    void* Allocate(int bytes)
    {
        const int units = UnitsOf(bytes);
        if (units < 0)
        {
            return nullptr;
        }
        if (SizeClass* sizeClass = m_sizeClasses.Find(units); sizeClass && sizeClass->value)
        {
            void* block = sizeClass->value;
            std::memcpy(&sizeClass->value, block, sizeof(void*));
            return block;
        }
        const int size = units * Align;
        BlockNode* node = m_blocks.LowerBound(size);
        if (!node)
        {
            node = AddBlock(size);
            if (!node)
            {
                return nullptr;
            }
        }
        Block block = node->value;
        void* result = block.memory + block.used;
        block.used += size;
        m_blocks.Erase(node);
        m_blocks.Insert(block.size - block.used, block);
        return result;
    }

    // Puts a block back on the free list of its size; bytes is the count it was asked with.
    void Free(void* block, int bytes)
    {
        if (!block)
        {
            return;
        }
        const int units = UnitsOf(bytes);
        SizeClass* sizeClass = m_sizeClasses.Find(units);
        if (!sizeClass)
        {
            sizeClass = m_sizeClasses.Add(units, nullptr);
        }
        std::memcpy(block, &sizeClass->value, sizeof(void*));
        sizeClass->value = block;
    }

    // Takes up to max blocks from the free list of the size of bytes, in list order, as a chain linked
    // through their first words from first to last (last's link is left as it was). Returns how many were
    // taken.
    int TakeFree(int bytes, int max, void*& first, void*& last)
    {
        const int units = UnitsOf(bytes);
        SizeClass* sizeClass = units < 0 ? nullptr : m_sizeClasses.Find(units);
        if (!sizeClass || !sizeClass->value || max <= 0)
        {
            return 0;
        }
        first = sizeClass->value;
        last = first;
        int taken = 1;
        void* next;
        std::memcpy(&next, last, sizeof(void*));
        while (next && taken < max)
        {
            last = next;
            ++taken;
            std::memcpy(&next, last, sizeof(void*));
        }
        sizeClass->value = next;
        return taken;
    }

    // Puts a chain of blocks of the size of bytes, linked through their first words from first to last, on
    // top of that size's free list, first on top: as if they were freed one by one from last to first.
    void FreeChain(void* first, void* last, int bytes)
    {
        if (!first)
        {
            return;
        }
        const int units = UnitsOf(bytes);
        SizeClass* sizeClass = m_sizeClasses.Find(units);
        if (!sizeClass)
        {
            sizeClass = m_sizeClasses.Add(units, nullptr);
        }
        std::memcpy(last, &sizeClass->value, sizeof(void*));
        sizeClass->value = first;
    }

    // The units a request of bytes is served in (at least one pointer's worth), or -1 when it cannot be
    // served.
    static int UnitsFor(int bytes) { return UnitsOf(bytes); }

    void SetBlockLimit(int bytes) { m_blockLimit = bytes; }
    int GetBlockLimit() const { return m_blockLimit; }
    // The big blocks, the inline one included, in order of their free bytes.
    const Map<int, Block, 1>& GetBlocks() const { return m_blocks; }

private:
    using SizeClasses = HashList<void*, 113, 4>;
    using SizeClass = typename SizeClasses::Node;
    using BlockMap = Map<int, Block, 1>;
    using BlockNode = typename BlockMap::Node;

    // Units for a request, or -1 when the request cannot be served.
    static int UnitsOf(int bytes)
    {
        const int64_t units = (static_cast<int64_t>(bytes < 0 ? 0 : bytes) + Align - 1) / Align;
        if (units * Align > INT32_MAX)
        {
            return -1;
        }
        return units < MinUnits ? MinUnits : static_cast<int>(units);
    }

    // A new big block for a request of size bytes: (blocks + 1)^2 * 2 KiB, at most the limit and at least
    // the request; a request that would take half or more of it gets a block of exactly its size.
    BlockNode* AddBlock(int size)
    {
        const int64_t blocks = m_blocks.GetCount();
        int64_t candidate = (blocks + 1) * (blocks + 1) * 2048;
        if (candidate > m_blockLimit)
        {
            candidate = m_blockLimit;
        }
        if (candidate < size)
        {
            candidate = size;
        }
        if (candidate < 2 * static_cast<int64_t>(size))
        {
            candidate = size;
        }
        void* memory = TarnUtil::Allocate(static_cast<int>(candidate), Align);
        if (!memory)
        {
            return nullptr;
        }
        const int bytes = static_cast<int>(candidate);
        return m_blocks.Insert(bytes, Block{this, static_cast<unsigned char*>(memory), bytes, 0});
    }

    bool IsInline([[maybe_unused]] const unsigned char* memory) const
    {
        if constexpr (InlineBytes > 0)
        {
            return memory == m_inline.bytes;
        }
        return false;
    }

    template <int Bytes> struct InlineArea
    {
        alignas(Align > alignof(void*) ? Align : alignof(void*)) unsigned char bytes[Bytes];
    };
    struct NoInlineArea
    {
    };

    SizeClasses m_sizeClasses;
    BlockMap m_blocks;
    int m_blockLimit = 0x80000;
    [[no_unique_address]] std::conditional_t<(InlineBytes > 0), InlineArea<InlineBytes>, NoInlineArea>
        m_inline;
};

extern template class DynamicMemoryPool<0, 8>;
extern template class DynamicMemoryPool<32768, 4>;

} // namespace TarnUtil
