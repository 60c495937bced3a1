/*
 * Hands out type ids and keeps the pools that outlive their factories. Keep and Sweep share one
 * list under one mutex; Sweep takes idle pools off the list and deletes them afterwards.
 */
#include "foundation/ObjectFactory.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace TarnGems
{

namespace
{

std::mutex& OrphanMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<FactoryOrphanPools::Pool*>& Orphans()
{
    static std::vector<FactoryOrphanPools::Pool*> orphans;
    return orphans;
}

} // namespace

int32_t FactoryDetail::NextTypeId()
{
    static std::atomic<int32_t> s_last{0};
    // fetch_add returns the old value, so the first id is 1.
    return s_last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void FactoryOrphanPools::Keep(Pool* pool)
{
    std::lock_guard<std::mutex> lock(OrphanMutex());
    Orphans().push_back(pool);
}

int FactoryOrphanPools::Sweep()
{
    std::vector<Pool*> idle;
    int kept = 0;
    {
        std::lock_guard<std::mutex> lock(OrphanMutex());
        auto& orphans = Orphans();
        for (size_t i = 0; i < orphans.size();)
        {
            if (orphans[i]->IsIdle())
            {
                idle.push_back(orphans[i]);
                // The last entry fills the gap, so i stays put to examine it next.
                orphans[i] = orphans.back();
                orphans.pop_back();
            }
            else
            {
                ++i;
            }
        }
        kept = static_cast<int>(orphans.size());
    }
    // Deleted after the mutex is released, so pool destructors do not run under it.
    for (Pool* pool : idle)
    {
        delete pool;
    }
    return kept;
}

} // namespace TarnGems
