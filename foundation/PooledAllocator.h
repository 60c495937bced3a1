#pragma once

#include "foundation/DynamicMemoryPool.h"
#include "foundation/Mutex.h"

#include <atomic>
#include <cstdint>

namespace TarnGems
{

// A byte pool whose blocks may be taken on one thread and given back on another. The shared pool is locked;
// in front of it every thread keeps a small cache of freed blocks per size, handed out again last freed
// first and returned to the shared pool in whole lists (when the cache grows past its byte budget, when the
// thread ends, and at once for a deleted instance), so that most calls take no lock. Seen from one
// thread the cache and the shared list behave as one list, in the same order as an unlocked pool's. One
// process-wide instance backs the pooled byte buffers (RefArrayPooled); it is created on first use and
// deleted at exit by DeleteInstance.
class PooledAllocator
{
public:
    PooledAllocator();
    ~PooledAllocator();

    PooledAllocator(const PooledAllocator&) = delete;
    PooledAllocator& operator=(const PooledAllocator&) = delete;

    void* Allocate(int bytes);
    // bytes is the count the block was asked with.
    void Free(void* block, int bytes);

    // n below 16 as it is; otherwise n rounded up to a multiple of the smallest power of two not below n / 8,
    // so at most an eighth more than asked and few distinct sizes.
    static int RoundSize(int bytes);

    // Creates the process-wide instance, once per process: after DeleteInstance it is not created again.
    static void CreateInstance();
    // The process-wide instance, or null before CreateInstance and after DeleteInstance.
    static PooledAllocator* Instance();
    // Whether CreateInstance has run (the flag that spares later callers the creation lock).
    static bool InstanceCreated();
    // Clears the instance. Its memory goes once the last block taken from it is given back, so buffers that
    // outlive the instance stay valid and are released to it (see FreeToInstance).
    static void DeleteInstance();
    // Gives back a block taken from the process-wide instance, also after DeleteInstance.
    static void FreeToInstance(void* block, int bytes);

private:
    friend struct PooledAllocatorCaches;
    using Pool = TarnUtil::DynamicMemoryPool<0, 8>;

    void* AllocateShared(int bytes);
    void FreeShared(void* block, int bytes);
    // Deletes a retired instance whose last block came back.
    void Retire();

    Pool m_pool;
    TarnUtil::Mutex m_mutex{4000};
    uint64_t m_id;                      // tells this pool apart from any earlier one at the same address
    int64_t m_outstanding = 0;          // blocks out of the shared pool: handed out, or in a thread's cache
    std::atomic<bool> m_retired{false}; // deleted as the instance; goes with its last block
};

} // namespace TarnGems
