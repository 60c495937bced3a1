#pragma once

#include "foundation/Mutex.h"
#include "foundation/ObjectPool.h"

#include <new>
#include <utility>

namespace TarnUtil
{

// A locked pool of reference-counted objects. T derives RefCountedImplicit. Objects are Nodes (T with a
// pointer back to their pool); the last Release runs the destructor and returns the memory to the pool, on
// whatever thread it happens. Nodes still alive when the pool is destroyed become invalid.
template <class T, int N = 0> class RefObjectPool
{
public:
    class Node final : public T
    {
    public:
        template <class... Args>
        explicit Node(RefObjectPool* pool, Args&&... args) : T(std::forward<Args>(args)...), m_pool(pool)
        {
        }

        RefObjectPool* GetPool() const { return m_pool; }

    protected:
        // Destroys the object without freeing its memory, then hands the memory back to the pool.
        void Destroy() override { ReturnToPool(); }

    private:
        void ReturnToPool()
        {
            RefObjectPool* pool = m_pool;
            this->~Node();
            pool->Free(this);
        }

        RefObjectPool* m_pool;
    };

    RefObjectPool() : m_mutex(4000) {}

    RefObjectPool(const RefObjectPool&) = delete;
    RefObjectPool& operator=(const RefObjectPool&) = delete;

    // Raw memory for one Node; the caller constructs a Node in it with this pool.
    Node* Allocate()
    {
        ScopedLock lock(m_mutex);
        return m_pool.Allocate();
    }

    // Gives back the memory of a destroyed Node.
    void Free(Node* node)
    {
        ScopedLock lock(m_mutex);
        m_pool.Free(node);
    }

    // Takes memory and constructs a Node in it, holding one reference.
    template <class... Args> Node* Create(Args&&... args)
    {
        Node* memory = Allocate();
        try
        {
            return ::new (static_cast<void*>(memory)) Node(this, std::forward<Args>(args)...);
        }
        catch (...)
        {
            Free(memory);
            throw;
        }
    }

    int CountItems() const
    {
        ScopedLock lock(m_mutex);
        return m_pool.CountItems();
    }
    int GetFreeCount() const
    {
        ScopedLock lock(m_mutex);
        return m_pool.GetFreeCount();
    }

private:
    ObjectPool<Node, N> m_pool;
    mutable Mutex m_mutex;
};

} // namespace TarnUtil
