#include "foundation/PooledAllocator.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <unordered_set>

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

namespace
{

// The pools that exist, by id: a thread that ends, or evicts a pool from its cache, returns the cached blocks
// only to a pool that still exists. Never destroyed, so threads that end late still find it.
struct Registry
{
    std::mutex mutex;
    std::unordered_set<uint64_t> live;
    uint64_t lastId = 0;
};

Registry& Pools()
{
    static Registry* registry = new Registry();
    return *registry;
}

void* Next(void* block)
{
    void* next;
    std::memcpy(&next, block, sizeof(void*));
    return next;
}

void SetNext(void* block, void* next)
{
    std::memcpy(block, &next, sizeof(void*));
}

} // namespace

// The per-thread caches in front of the shared pools.
struct PooledAllocatorCaches
{
    static constexpr int MaxUnits = 512; // blocks of up to 4 KiB are cached
    static constexpr int Slots = 128;    // size classes per pool and thread (a power of two)
    static constexpr int SlotBits = 7;
    static constexpr int Probes = 4;
    static constexpr int RefillLimit = 16;           // blocks taken at once from a shared list
    static constexpr int64_t ByteLimit = 256 * 1024; // bytes held per pool and thread
    static constexpr int PoolSlots = 4;

    // One size's cached blocks, linked through their first words; head is the next one handed out.
    struct Class
    {
        int units = 0;
        int count = 0;
        void* head = nullptr;
        void* tail = nullptr;
    };
    struct PoolCache
    {
        PooledAllocator* pool = nullptr;
        uint64_t id = 0;
        int64_t bytes = 0;
        Class classes[Slots];
    };
    struct Thread
    {
        PoolCache pools[PoolSlots];
        int victim = 0;
    };
    // Returns the thread's cached blocks when the thread ends.
    struct Owner
    {
        bool armed = false;
        ~Owner();
    };

    static Thread* Start();
    // The calling thread's cache for pool, made when missing; null once the thread is ending.
    static PoolCache* Find(PooledAllocator* pool);
    [[gnu::noinline]] static PoolCache* FindOrClaim(PooledAllocator* pool);
    // The calling thread's cache for pool when it has one.
    static PoolCache* Existing(PooledAllocator* pool);
    // The cached list of units in entry, claimed when missing; null when its slots are all taken.
    static Class* ClassOf(PoolCache& entry, int units);
    static void* Refill(PooledAllocator* pool, PoolCache& entry, Class& sizeClass);
    // Under the pool's lock: every cached block of entry goes back to the shared lists.
    static void ReturnLocked(PoolCache& entry);
    static void Clear(PoolCache& entry);
    // Over the byte budget: the list of sizeClass goes back to entry's pool (which the caller knows to
    // exist), and every list when that is not enough.
    static void ReturnOverBudget(PoolCache& entry, Class& sizeClass);
    // Returns entry's blocks to its pool when that still exists, and empties entry.
    static void ReturnIfLive(PoolCache& entry);
};

namespace
{

thread_local PooledAllocatorCaches::Thread* t_thread = nullptr;
thread_local bool t_ended = false;
// The entry used last, tried first.
thread_local PooledAllocatorCaches::PoolCache* t_last = nullptr;

} // namespace

PooledAllocatorCaches::Owner::~Owner()
{
    Thread* thread = t_thread;
    t_ended = true;
    t_thread = nullptr;
    t_last = nullptr;
    if (thread)
    {
        for (PoolCache& entry : thread->pools)
        {
            ReturnIfLive(entry);
        }
        delete thread;
    }
}

PooledAllocatorCaches::Thread* PooledAllocatorCaches::Start()
{
    static thread_local Owner owner;
    owner.armed = true;
    t_thread = new Thread();
    return t_thread;
}

PooledAllocatorCaches::PoolCache* PooledAllocatorCaches::Find(PooledAllocator* pool)
{
    if (PoolCache* last = t_last; last && last->pool == pool && last->id == pool->m_id)
    {
        return last;
    }
    return t_last = FindOrClaim(pool);
}

PooledAllocatorCaches::PoolCache* PooledAllocatorCaches::FindOrClaim(PooledAllocator* pool)
{
    Thread* thread = t_thread;
    if (!thread)
    {
        if (t_ended)
        {
            return nullptr;
        }
        thread = Start();
    }
    for (PoolCache& entry : thread->pools)
    {
        if (entry.pool == pool && entry.id == pool->m_id)
        {
            return &entry;
        }
    }
    PoolCache* claimed = nullptr;
    for (PoolCache& entry : thread->pools)
    {
        if (!entry.pool)
        {
            claimed = &entry;
            break;
        }
    }
    if (!claimed)
    {
        claimed = &thread->pools[thread->victim];
        thread->victim = (thread->victim + 1) % PoolSlots;
        ReturnIfLive(*claimed);
    }
    claimed->pool = pool;
    claimed->id = pool->m_id;
    return claimed;
}

PooledAllocatorCaches::PoolCache* PooledAllocatorCaches::Existing(PooledAllocator* pool)
{
    if (Thread* thread = t_thread)
    {
        for (PoolCache& entry : thread->pools)
        {
            if (entry.pool == pool && entry.id == pool->m_id)
            {
                return &entry;
            }
        }
    }
    return nullptr;
}

PooledAllocatorCaches::Class* PooledAllocatorCaches::ClassOf(PoolCache& entry, int units)
{
    const unsigned start = (static_cast<unsigned>(units) * 0x9E3779B1u) >> (32 - SlotBits);
    Class* unused = nullptr;
    for (int i = 0; i < Probes; ++i)
    {
        Class& sizeClass = entry.classes[(start + i) & (Slots - 1)];
        if (sizeClass.units == units)
        {
            return &sizeClass;
        }
        if (!unused && sizeClass.count == 0)
        {
            unused = &sizeClass;
        }
    }
    if (unused)
    {
        unused->units = units;
    }
    return unused;
}

void* PooledAllocatorCaches::Refill(PooledAllocator* pool, PoolCache& entry, Class& sizeClass)
{
    const int size = sizeClass.units * PooledAllocator::Pool::Unit;
    // One block for the caller, the rest as far as the byte budget goes.
    int64_t room = (ByteLimit - entry.bytes) / size;
    const int wanted = 1 + static_cast<int>(room < 0 ? 0 : room < RefillLimit - 1 ? room : RefillLimit - 1);
    void* first = nullptr;
    void* last = nullptr;
    int taken;
    {
        TarnUtil::ScopedLock lock(pool->m_mutex);
        taken = pool->m_pool.TakeFree(size, wanted, first, last);
        if (taken == 0)
        {
            first = pool->m_pool.Allocate(size);
            if (first)
            {
                ++pool->m_outstanding;
            }
            return first;
        }
        pool->m_outstanding += taken;
    }
    if (taken > 1)
    {
        sizeClass.head = Next(first);
        sizeClass.tail = last;
        sizeClass.count = taken - 1;
        entry.bytes += static_cast<int64_t>(taken - 1) * size;
    }
    return first;
}

void PooledAllocatorCaches::ReturnLocked(PoolCache& entry)
{
    for (Class& sizeClass : entry.classes)
    {
        if (sizeClass.count > 0)
        {
            entry.pool->m_pool.FreeChain(sizeClass.head, sizeClass.tail,
                                         sizeClass.units * PooledAllocator::Pool::Unit);
            entry.pool->m_outstanding -= sizeClass.count;
        }
    }
}

void PooledAllocatorCaches::Clear(PoolCache& entry)
{
    entry = PoolCache();
}

void PooledAllocatorCaches::ReturnOverBudget(PoolCache& entry, Class& sizeClass)
{
    PooledAllocator* pool = entry.pool;
    const int64_t classBytes =
        static_cast<int64_t>(sizeClass.count) * sizeClass.units * PooledAllocator::Pool::Unit;
    const bool all = entry.bytes - classBytes > ByteLimit;
    bool last;
    {
        TarnUtil::ScopedLock lock(pool->m_mutex);
        if (all)
        {
            ReturnLocked(entry);
        }
        else
        {
            pool->m_pool.FreeChain(sizeClass.head, sizeClass.tail,
                                   sizeClass.units * PooledAllocator::Pool::Unit);
            pool->m_outstanding -= sizeClass.count;
        }
        last = pool->m_retired.load(std::memory_order_relaxed) && pool->m_outstanding == 0;
    }
    if (all)
    {
        Clear(entry);
    }
    else
    {
        entry.bytes -= classBytes;
        sizeClass = Class();
    }
    if (last)
    {
        pool->Retire();
    }
}

void PooledAllocatorCaches::ReturnIfLive(PoolCache& entry)
{
    PooledAllocator* pool = entry.pool;
    if (!pool)
    {
        return;
    }
    bool last = false;
    {
        Registry& registry = Pools();
        std::lock_guard<std::mutex> registryLock(registry.mutex);
        if (registry.live.count(entry.id) != 0)
        {
            TarnUtil::ScopedLock lock(pool->m_mutex);
            ReturnLocked(entry);
            last = pool->m_retired.load(std::memory_order_relaxed) && pool->m_outstanding == 0;
        }
    }
    Clear(entry);
    if (last)
    {
        pool->Retire();
    }
}

using Caches = PooledAllocatorCaches;

PooledAllocator::PooledAllocator()
{
    m_pool.SetBlockLimit(0x100000);
    Registry& registry = Pools();
    std::lock_guard<std::mutex> lock(registry.mutex);
    m_id = ++registry.lastId;
    registry.live.insert(m_id);
}

PooledAllocator::~PooledAllocator()
{
    {
        Registry& registry = Pools();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.live.erase(m_id);
    }
    // Other threads' caches of this pool are told apart by the id and dropped unread.
    if (Caches::PoolCache* entry = Caches::Existing(this))
    {
        Caches::Clear(*entry);
    }
}

void* PooledAllocator::Allocate(int bytes)
{
    const int units = Pool::UnitsFor(bytes);
    if (units > 0 && units <= Caches::MaxUnits)
    {
        if (Caches::PoolCache* entry = Caches::Find(this))
        {
            if (Caches::Class* sizeClass = Caches::ClassOf(*entry, units))
            {
                if (sizeClass->count == 0)
                {
                    return Caches::Refill(this, *entry, *sizeClass);
                }
                void* block = sizeClass->head;
                sizeClass->head = Next(block);
                if (--sizeClass->count == 0)
                {
                    sizeClass->head = sizeClass->tail = nullptr;
                }
                entry->bytes -= static_cast<int64_t>(units) * Pool::Unit;
                return block;
            }
        }
    }
    return AllocateShared(bytes);
}

void PooledAllocator::Free(void* block, int bytes)
{
    if (!block)
    {
        return;
    }
    const int units = Pool::UnitsFor(bytes);
    if (units > 0 && units <= Caches::MaxUnits && !m_retired.load(std::memory_order_relaxed))
    {
        if (Caches::PoolCache* entry = Caches::Find(this))
        {
            if (Caches::Class* sizeClass = Caches::ClassOf(*entry, units))
            {
                SetNext(block, sizeClass->head);
                if (sizeClass->count++ == 0)
                {
                    sizeClass->tail = block;
                }
                sizeClass->head = block;
                entry->bytes += static_cast<int64_t>(units) * Pool::Unit;
                if (entry->bytes > Caches::ByteLimit)
                {
                    // Over budget: this size's list goes back, and everything when that was not enough.
                    Caches::ReturnOverBudget(*entry, *sizeClass);
                }
                return;
            }
        }
    }
    FreeShared(block, bytes);
}

void* PooledAllocator::AllocateShared(int bytes)
{
    TarnUtil::ScopedLock lock(m_mutex);
    void* block = m_pool.Allocate(bytes);
    if (block)
    {
        ++m_outstanding;
    }
    return block;
}

void PooledAllocator::FreeShared(void* block, int bytes)
{
    bool last;
    {
        TarnUtil::ScopedLock lock(m_mutex);
        m_pool.Free(block, bytes);
        --m_outstanding;
        const bool retired = m_retired.load(std::memory_order_relaxed);
        // A deleted instance takes back what this thread holds of it, so that it can go.
        if (Caches::PoolCache* entry = retired ? Caches::Existing(this) : nullptr)
        {
            Caches::ReturnLocked(*entry);
            Caches::Clear(*entry);
        }
        last = retired && m_outstanding == 0;
    }
    if (last)
    {
        Retire();
    }
}

void PooledAllocator::Retire()
{
    PooledAllocator* self = this;
    s_retired.compare_exchange_strong(self, nullptr);
    delete this;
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
        instance->m_retired.store(true, std::memory_order_relaxed);
        if (Caches::PoolCache* entry = Caches::Existing(instance))
        {
            Caches::ReturnLocked(*entry);
            Caches::Clear(*entry);
        }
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
