#pragma once

#include "foundation/DynamicMemoryPool.h"
#include "foundation/Mutex.h"

namespace TarnGems
{

// A byte pool whose every allocate and free is locked, so that blocks may be taken on one thread and given
// back on another. One process-wide instance backs the pooled byte buffers (RefArrayPooled); it is created
// on first use and deleted at exit by DeleteInstance.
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
    TarnUtil::DynamicMemoryPool<0, 8> m_pool;
    TarnUtil::Mutex m_mutex{4000};
    int m_outstanding = 0; // blocks handed out and not given back
    bool m_retired = false; // deleted as the instance; goes with its last block
};

} // namespace TarnGems
