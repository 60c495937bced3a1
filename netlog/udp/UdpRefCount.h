#pragma once

#include "foundation/Allocation.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace UdpLibrary
{

// The library's locks are recursive critical sections of its own, kept apart from the rest of the program.
using UdpLock = std::recursive_mutex;

// Holds a lock for a scope and leaves it on every exit from the scope.
class UdpGuard
{
public:
    explicit UdpGuard(UdpLock* lock) : m_lock(lock) { m_lock->lock(); }
    explicit UdpGuard(UdpLock& lock) : UdpGuard(&lock) {}
    ~UdpGuard() { m_lock->unlock(); }

    UdpGuard(const UdpGuard&) = delete;
    UdpGuard& operator=(const UdpGuard&) = delete;

private:
    UdpLock* m_lock;
};

// A reference count whose creator holds the first reference. The last Release deletes the object. The
// count is atomic, so objects handed between threads with a reference of their own may be released on
// either. Objects are allocated through the foundation's allocation hooks.
class UdpRefCount : public TarnUtil::MemoryBase
{
public:
    UdpRefCount() = default;
    UdpRefCount(const UdpRefCount&) = delete;
    UdpRefCount& operator=(const UdpRefCount&) = delete;

    virtual void AddRef() { m_count.fetch_add(1, std::memory_order_relaxed); }
    virtual void Release()
    {
        if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        {
            delete this;
        }
    }
    // Sets the flag byte; nothing in the library reads it.
    virtual void SetFlag(uint8_t flag) { m_flag = flag; }
    virtual int GetRefCount() const { return m_count.load(std::memory_order_acquire); }
    virtual ~UdpRefCount() = default;

    uint8_t GetFlag() const { return m_flag; }

protected:
    // Drops one reference without deleting at 0; true when it was the last. For classes whose Release
    // decides what happens to the object.
    bool DropReference() { return m_count.fetch_sub(1, std::memory_order_acq_rel) == 1; }

private:
    std::atomic<int> m_count{1};
    uint8_t m_flag = 0;
};

// A reference count changed under a guard of its own; the object is deleted outside the guard. Base of the
// objects shared between the manager's thread and the owner's.
class UdpGuardedRefCount : public UdpRefCount
{
public:
    void AddRef() override
    {
        UdpGuard guard(m_refGuard);
        UdpRefCount::AddRef();
    }
    void Release() override
    {
        bool last;
        {
            UdpGuard guard(m_refGuard);
            last = DropReference();
        }
        if (last)
        {
            delete this;
        }
    }

private:
    UdpLock m_refGuard;
};

// The two links a member of a UdpLinkedList carries (one pair per list it can be on).
template <typename T> struct UdpListLink
{
    T* prev = nullptr;
    T* next = nullptr;
    bool linked = false;
};

// An intrusive doubly linked list over the link member Link of T. It never owns or frees its members.
template <typename T, UdpListLink<T> T::*Link> class UdpLinkedList
{
public:
    UdpLinkedList() = default;
    virtual ~UdpLinkedList() = default;
    UdpLinkedList(const UdpLinkedList&) = delete;
    UdpLinkedList& operator=(const UdpLinkedList&) = delete;

    T* First() const { return m_head; }
    T* Last() const { return m_tail; }
    static T* Next(const T* item) { return (item->*Link).next; }
    static T* Prev(const T* item) { return (item->*Link).prev; }
    int Count() const { return m_count; }
    static bool IsLinked(const T* item) { return (item->*Link).linked; }

    // Appends an item that is on no list of this link; an item already linked is left where it is.
    bool PushBack(T* item)
    {
        UdpListLink<T>& link = item->*Link;
        if (link.linked)
        {
            return false;
        }
        link.prev = m_tail;
        link.next = nullptr;
        link.linked = true;
        if (m_tail != nullptr)
        {
            (m_tail->*Link).next = item;
        }
        else
        {
            m_head = item;
        }
        m_tail = item;
        ++m_count;
        return true;
    }

    // Takes an item off; the caller knows it is on this list. An item on no list is left alone.
    void Remove(T* item)
    {
        UdpListLink<T>& link = item->*Link;
        if (!link.linked)
        {
            return;
        }
        if (link.prev != nullptr)
        {
            (link.prev->*Link).next = link.next;
        }
        else
        {
            m_head = link.next;
        }
        if (link.next != nullptr)
        {
            (link.next->*Link).prev = link.prev;
        }
        else
        {
            m_tail = link.prev;
        }
        link.prev = nullptr;
        link.next = nullptr;
        link.linked = false;
        --m_count;
    }

    T* PopFront()
    {
        T* item = m_head;
        if (item != nullptr)
        {
            Remove(item);
        }
        return item;
    }

private:
    T* m_head = nullptr;
    T* m_tail = nullptr;
    int m_count = 0;
};

} // namespace UdpLibrary
