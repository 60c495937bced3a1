#pragma once

#include "foundation/Allocation.h"

#include <atomic>

namespace TarnUtil
{

// An intrusive reference count. The count changes only by atomic operations, so an object may be released
// on any thread; Destroy runs on the thread that drops the last reference. Objects are allocated through
// the allocation hooks. A plain RefCounted starts at 0; a copy starts afresh and keeps no count of the
// original.
class RefCounted : public MemoryBase
{
public:
    RefCounted() noexcept : m_count(0) {}
    RefCounted(const RefCounted&) noexcept : m_count(0) {}
    RefCounted& operator=(const RefCounted&) noexcept { return *this; }
    virtual ~RefCounted() = default;

    void AddRef() noexcept { m_count.fetch_add(1, std::memory_order_relaxed); }

    // Drops one reference; the last one destroys the object. The holder clears its pointer afterwards.
    void Release()
    {
        if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        {
            Destroy();
        }
    }

    int GetRefCount() const noexcept { return m_count.load(std::memory_order_relaxed); }

protected:
    explicit RefCounted(int initialCount) noexcept : m_count(initialCount) {}

    // Called when the last reference goes. Deletes the object; pooled objects return to their pool instead.
    virtual void Destroy() { delete this; }

private:
    std::atomic<int> m_count;
};

// A reference count whose creator holds the first reference: it starts at 1.
class RefCountedImplicit : public RefCounted
{
public:
    RefCountedImplicit() noexcept : RefCounted(1) {}
    RefCountedImplicit(const RefCountedImplicit&) noexcept : RefCounted(1) {}
    RefCountedImplicit& operator=(const RefCountedImplicit&) noexcept { return *this; }
};

} // namespace TarnUtil
