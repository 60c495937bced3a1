#pragma once

// A counting allocator for tests. Install it with TarnUtil::ScopedThreadAllocator (or as the process-wide
// allocator) and check its counters afterwards for exact leak checks:
//
//     TarnUtil::TestAllocator counting;
//     {
//         TarnUtil::ScopedThreadAllocator use(&counting);
//         ... code under test ...
//     }
//     EXPECT_TRUE(counting.IsClean());
//
// The thread slot serves one thread only: for code that frees on other threads (reference-counted
// objects released by workers), install it with TarnUtil::SetProcessAllocator instead, and clear that
// again before the allocator goes.
//
// Blocks come from TarnUtil::HeapAllocate with the requested alignment, so a block that outlives the
// allocator may still be released to the heap. A free of a block that is not live (a double free, or a
// block from elsewhere) is counted and not passed on; a free with another alignment than the block was
// taken with is counted and then released with the right one.

#include "foundation/Allocation.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace TarnUtil
{

class TestAllocator : public Allocator
{
public:
    struct Block
    {
        void* address;
        int size;
        int alignment;
    };

    void* Allocate(int size, int alignment) override
    {
        void* address = HeapAllocate(size, alignment);
        if (address == nullptr)
        {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live[address] = Block{address, size, alignment};
        m_freed.erase(address);
        m_taken.push_back(Block{address, size, alignment});
        m_liveBytes += size;
        std::uintptr_t wanted = alignment > 1 ? static_cast<std::uintptr_t>(alignment) : 1;
        if (reinterpret_cast<std::uintptr_t>(address) % wanted != 0)
        {
            ++m_misaligned;
        }
        return address;
    }

    void Free(void* address, int alignment) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_live.find(address);
        if (it == m_live.end())
        {
            if (m_freed.count(address) != 0)
            {
                ++m_doubleFrees;
            }
            else
            {
                ++m_unknownFrees;
            }
            return;
        }
        if (it->second.alignment != alignment)
        {
            ++m_alignmentMismatches;
        }
        HeapFree(address, it->second.alignment);
        m_liveBytes -= it->second.size;
        ++m_frees;
        m_live.erase(it);
        m_freed.insert(address);
    }

    int LiveBlocks() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_live.size());
    }
    long long LiveBytes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_liveBytes;
    }
    // Blocks taken and released since construction (or the last ResetHistory).
    int Allocations() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_taken.size());
    }
    int Frees() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frees;
    }
    int DoubleFrees() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_doubleFrees;
    }
    int UnknownFrees() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_unknownFrees;
    }
    int AlignmentMismatches() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_alignmentMismatches;
    }
    // Blocks handed out at an address that is not a multiple of the requested alignment.
    int Misaligned() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_misaligned;
    }
    bool IsLive(const void* address) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_live.count(const_cast<void*>(address)) != 0;
    }
    // Every block taken, in order.
    std::vector<Block> Taken() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_taken;
    }
    // Forgets the list of blocks taken and the free count; live blocks stay tracked.
    void ResetHistory()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_taken.clear();
        m_frees = 0;
    }
    // Nothing live, nothing freed twice or from elsewhere, no alignment fault.
    bool IsClean() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_live.empty() && m_doubleFrees == 0 && m_unknownFrees == 0 && m_alignmentMismatches == 0 &&
               m_misaligned == 0;
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<void*, Block> m_live;
    std::unordered_set<void*> m_freed;
    std::vector<Block> m_taken;
    long long m_liveBytes = 0;
    int m_frees = 0;
    int m_doubleFrees = 0;
    int m_unknownFrees = 0;
    int m_alignmentMismatches = 0;
    int m_misaligned = 0;
};

} // namespace TarnUtil
