#include "foundation/PooledAllocator.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace TarnGems
{

namespace
{

std::atomic<PooledAllocator*> s_instance{nullptr};
// The deleted instance while blocks taken from it are still out.
std::atomic<PooledAllocator*> s_retired{nullptr};
std::atomic<bool> s_created{false};

// Its address tells this module apart in the creation lock's name.
const char s_moduleTag = 0;

} // namespace

PooledAllocator::PooledAllocator()
{
    m_pool.SetBlockLimit(0x100000);
}

PooledAllocator::~PooledAllocator() = default;

void* PooledAllocator::Allocate(int bytes)
{
    TarnUtil::ScopedLock lock(m_mutex);
    void* block = m_pool.Allocate(bytes);
    if (block)
    {
        ++m_outstanding;
    }
    return block;
}

void PooledAllocator::Free(void* block, int bytes)
{
    if (!block)
    {
        return;
    }
    bool last;
    {
        TarnUtil::ScopedLock lock(m_mutex);
        m_pool.Free(block, bytes);
        --m_outstanding;
        last = m_retired && m_outstanding == 0;
    }
    if (last)
    {
        PooledAllocator* self = this;
        s_retired.compare_exchange_strong(self, nullptr);
        delete this;
    }
}

int PooledAllocator::RoundSize(int bytes)
{
    if (bytes < 16)
    {
        return bytes;
    }
    int64_t granule = 1;
    while (granule < bytes / 8)
    {
        granule <<= 1;
    }
    const int64_t rounded = (bytes + granule - 1) / granule * granule;
    return rounded > INT32_MAX ? bytes : static_cast<int>(rounded);
}

void PooledAllocator::CreateInstance()
{
    const uint64_t tag = reinterpret_cast<uintptr_t>(&s_moduleTag);
    char name[64];
    std::snprintf(name, sizeof(name), "TarnGemsSingleton%llu_%llu", static_cast<unsigned long long>(getpid()),
                  static_cast<unsigned long long>((tag >> 8) | (tag << 56)));
    TarnUtil::Mutex creation(name);
    TarnUtil::ScopedLock lock(creation);
    if (s_created.load(std::memory_order_acquire))
    {
        return;
    }
    // Should the named lock be unavailable, the exchange still lets only one instance through.
    PooledAllocator* created = new PooledAllocator();
    PooledAllocator* expected = nullptr;
    if (s_instance.compare_exchange_strong(expected, created, std::memory_order_acq_rel))
    {
        s_created.store(true, std::memory_order_release);
    }
    else
    {
        delete created;
    }
}

PooledAllocator* PooledAllocator::Instance()
{
    return s_instance.load(std::memory_order_acquire);
}

bool PooledAllocator::InstanceCreated()
{
    return s_created.load(std::memory_order_acquire);
}

void PooledAllocator::DeleteInstance()
{
    s_created.store(true, std::memory_order_release);
    PooledAllocator* instance = s_instance.load(std::memory_order_acquire);
    if (!instance)
    {
        return;
    }
    // Published as retired before the instance pointer clears, so a release never finds neither.
    s_retired.store(instance, std::memory_order_release);
    s_instance.store(nullptr, std::memory_order_release);
    bool unused;
    {
        TarnUtil::ScopedLock lock(instance->m_mutex);
        instance->m_retired = true;
        unused = instance->m_outstanding == 0;
    }
    if (unused)
    {
        s_retired.store(nullptr, std::memory_order_release);
        delete instance;
    }
}

void PooledAllocator::FreeToInstance(void* block, int bytes)
{
    PooledAllocator* pool = s_instance.load(std::memory_order_acquire);
    if (!pool)
    {
        pool = s_retired.load(std::memory_order_acquire);
    }
    // A block from the instance keeps it (live or retired) in existence, so a pool is always found; should
    // none be, the block is left alone rather than handed to an allocator it never came from.
    if (pool)
    {
        pool->Free(block, bytes);
    }
}

} // namespace TarnGems
