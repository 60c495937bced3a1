#pragma once

#include "foundation/Allocation.h"
#include "foundation/HashMap.h"
#include "foundation/RefCounted.h"
#include "foundation/RefObjectPool.h"

#include <cstdint>
#include <type_traits>

namespace TarnGems
{

namespace FactoryDetail
{

// The next type id of the process: 1, 2, 3 ... in order of first use.
int32_t NextTypeId();

// A 32-bit value unique to the class within the process, drawn from one counter the first time the class
// asks for it (the class's address cut to 32 bits would not be unique on 64-bit systems).
template <class T> int32_t TypeId()
{
    static const int32_t id = NextTypeId();
    return id;
}

} // namespace FactoryDetail

// How a factory makes its objects.
enum class FactoryPoolMode
{
    // Made with new; the owner deletes them.
    New = 0,
    // Drawn from a reference-counted pool of their class (the class derives TarnUtil::RefCountedImplicit);
    // the last Release puts an object back into its pool.
    RefPool = 2,
};

// A pool wrapper that still lends objects when its factory goes is kept here, so that those objects can
// still return to it; it is freed by a later sweep once all of them are back.
class FactoryOrphanPools
{
public:
    class Pool;
    static void Keep(Pool* pool);
    // Frees every kept pool whose objects are all back. Returns how many are still kept.
    static int Sweep();
};

class FactoryOrphanPools::Pool : public TarnUtil::MemoryBase
{
public:
    virtual ~Pool() = default;
    // True when every object taken from the pool has come back.
    virtual bool IsIdle() const = 0;
};

// Creates objects of registered classes of a common Base (with a virtual destructor) by an int key. Each
// class is registered under a key; the first registration of a key wins. Registration and creation are
// not locked: a factory belongs to one thread, usually set up once and then asked for objects.
template <class Base, class Key = int> class ObjectFactory;

template <class Base> class ObjectFactory<Base, int>
{
public:
    using Key = int;

    // Creates an object of one registered class.
    class ICreator : public TarnUtil::MemoryBase
    {
    public:
        virtual ~ICreator() = default;
        virtual Base* Create() = 0;
    };

    // The pool of one class.
    class BasePool : public FactoryOrphanPools::Pool
    {
    public:
        // Runs the object's destructor and returns its memory to the pool.
        virtual void Destroy(Base* object) = 0;
    };

    // The reference-counted pool of class T, with no items inside.
    template <class T> class PoolWrapper final : public BasePool
    {
    public:
        using Pool = TarnUtil::RefObjectPool<T, 0>;

        T* Take() { return m_pool.Create(); }
        void Destroy(Base* object) override
        {
            auto* node = static_cast<typename Pool::Node*>(static_cast<T*>(object));
            node->~Node();
            m_pool.Free(node);
        }
        bool IsIdle() const override { return m_pool.GetFreeCount() == m_pool.CountItems(); }
        const Pool& GetPool() const { return m_pool; }

    private:
        Pool m_pool;
    };

    explicit ObjectFactory(FactoryPoolMode mode = FactoryPoolMode::New) : m_poolMode(mode) {}
    ObjectFactory(const ObjectFactory&) = delete;
    ObjectFactory& operator=(const ObjectFactory&) = delete;

    virtual ~ObjectFactory()
    {
        for (auto* node = m_creators.GetFirst(); node; node = m_creators.GetNext(node))
        {
            delete node->value;
        }
        // Objects still out return to their pool on their last release, so a pool they come from must
        // outlive the factory.
        for (auto* node = m_pools.GetFirst(); node; node = m_pools.GetNext(node))
        {
            if (node->value->IsIdle())
            {
                delete node->value;
            }
            else
            {
                FactoryOrphanPools::Keep(node->value);
            }
        }
        m_creators.RemoveAll();
        m_pools.RemoveAll();
        FactoryOrphanPools::Sweep();
    }

    // Registers class T under key. False when the key was taken already (the first class stays) or when
    // the factory pools its objects and T is not reference-counted.
    template <class T> bool Register(Key key)
    {
        static_assert(std::is_base_of_v<Base, T>, "a registered class derives the factory's base");
        const int creatorKey = key ^ FactoryDetail::TypeId<Base>();
        if (m_creators.Find(creatorKey))
        {
            return false;
        }
        ICreator* creator = nullptr;
        if (m_poolMode == FactoryPoolMode::RefPool)
        {
            if constexpr (std::is_base_of_v<TarnUtil::RefCountedImplicit, T>)
            {
                creator = new PooledCreator<T>(GetPool<T>());
            }
            else
            {
                return false;
            }
        }
        else
        {
            creator = new NewCreator<T>();
        }
        m_creators.Add(creatorKey, creator);
        return true;
    }

    // A new object of the class registered under key, or null when none is.
    Base* Create(Key key)
    {
        auto* node = m_creators.Find(key ^ FactoryDetail::TypeId<Base>());
        return node ? node->value->Create() : nullptr;
    }

    FactoryPoolMode GetPoolMode() const { return m_poolMode; }
    // The pool of class T, or null while T has no pool.
    template <class T>
    requires std::is_base_of_v<TarnUtil::RefCountedImplicit, T>
    const PoolWrapper<T>* FindPool() const
    {
        auto* node = m_pools.Find(FactoryDetail::TypeId<T>());
        return node ? static_cast<const PoolWrapper<T>*>(node->value) : nullptr;
    }

private:
    template <class T> class NewCreator final : public ICreator
    {
    public:
        Base* Create() override { return new T(); }
    };

    template <class T> class PooledCreator final : public ICreator
    {
    public:
        explicit PooledCreator(PoolWrapper<T>* pool) : m_pool(pool) {}
        Base* Create() override { return m_pool->Take(); }

    private:
        PoolWrapper<T>* m_pool;
    };

    template <class T> PoolWrapper<T>* GetPool()
    {
        const int typeId = FactoryDetail::TypeId<T>();
        if (auto* node = m_pools.Find(typeId))
        {
            return static_cast<PoolWrapper<T>*>(node->value);
        }
        auto* pool = new PoolWrapper<T>();
        m_pools.Add(typeId, pool);
        return pool;
    }

    TarnUtil::Hash<ICreator*, 1024> m_creators;
    TarnUtil::Hash<BasePool*, 1024> m_pools; // by the class's type id
    FactoryPoolMode m_poolMode;
};

// Keys given as texts are hashed by the caller; this form only names the purpose.
template <class Base> class ObjectFactory<Base, const char*> : public ObjectFactory<Base, int>
{
public:
    using ObjectFactory<Base, int>::ObjectFactory;
};

} // namespace TarnGems
