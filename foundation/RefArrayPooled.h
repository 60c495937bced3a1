#pragma once

#include "foundation/Array.h"
#include "foundation/PooledAllocator.h"

#include <utility>

namespace TarnGems
{

// A reference-counted array whose storage comes from a PooledAllocator: the one given at construction, else
// the process-wide instance (created on first use). The parity of the capacity records where the storage
// came from: even from a pool, odd from the allocation hooks (when no pool is available).
template <typename T = unsigned char> class RefArrayPooled : public TarnUtil::RefArray<T, 0, 1>
{
    using Base = TarnUtil::Array<T, 0, 1>;

public:
    explicit RefArrayPooled(PooledAllocator* pool = nullptr) : m_pool(pool) {}
    // A copy of length elements; the creator holds the first reference.
    RefArrayPooled(PooledAllocator* pool, const T* elements, int length) : m_pool(pool)
    {
        this->AddN(elements, length);
    }
    RefArrayPooled(const RefArrayPooled&) = delete;
    RefArrayPooled& operator=(const RefArrayPooled&) = delete;

    // Gives the storage back through this form's Free slot, before the base forms take over.
    ~RefArrayPooled() override { this->Reallocate(0, true); }

    // The pool given at construction (null: the process-wide instance).
    PooledAllocator* GetPool() const { return m_pool; }

    // Two pooled arrays exchange their pools with their storage, so that each block goes back where it came
    // from.
    void Swap(Base& other) override
    {
        Base::Swap(other);
        if (this != &other && typeid(*this) == typeid(other))
        {
            std::swap(m_pool, static_cast<RefArrayPooled&>(other).m_pool);
        }
    }

protected:
    T* Allocate(int count, int& capacity, bool exact) override
    {
        int wanted = Base::HeapCapacity(count, this->m_capacity, exact);
        if (wanted == this->m_capacity && this->m_data)
        {
            capacity = wanted;
            return this->m_data;
        }
        if (wanted == 0)
        {
            capacity = 0;
            return nullptr;
        }
        PooledAllocator* pool = m_pool;
        if (!pool)
        {
            if (!PooledAllocator::InstanceCreated())
            {
                PooledAllocator::CreateInstance();
            }
            pool = PooledAllocator::Instance();
        }
        if (!pool)
        {
            wanted += (wanted & 1) ? 0 : 1;
            capacity = wanted;
            return static_cast<T*>(TarnUtil::Allocate(Bytes(wanted), alignof(T)));
        }
        wanted = PooledAllocator::RoundSize(wanted);
        wanted += (wanted & 1) ? 1 : 0;
        capacity = wanted;
        return static_cast<T*>(pool->Allocate(Bytes(wanted)));
    }

    void Free(T* storage, int capacity) override
    {
        if (capacity & 1)
        {
            TarnUtil::Free(storage, alignof(T));
        }
        else if (m_pool)
        {
            m_pool->Free(storage, Bytes(capacity));
        }
        else
        {
            PooledAllocator::FreeToInstance(storage, Bytes(capacity));
        }
    }

private:
    static int Bytes(int capacity)
    {
        const long long bytes = static_cast<long long>(capacity) * static_cast<long long>(sizeof(T));
        if (bytes > INT_MAX)
        {
            throw std::bad_alloc();
        }
        return static_cast<int>(bytes);
    }

    PooledAllocator* m_pool;
};

extern template class RefArrayPooled<unsigned char>;

} // namespace TarnGems
