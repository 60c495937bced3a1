#pragma once

#include "foundation/Allocation.h"
#include "foundation/HashKey.h"
#include "foundation/ObjectPool.h"

#include <new>
#include <utility>

namespace TarnUtil
{

// Chained hash table of B buckets that also keeps its nodes in insertion order. Add appends a node to the
// order list and puts it at the head of its bucket without looking for an existing key; Find returns the
// newest node of a key. N = -1 takes every node from the allocation hooks; N >= 0 embeds a node pool with N
// nodes inside the object.
template <typename K, typename V, int B, int N = -1> class HashListMap;

template <typename K, typename V, int B> class HashListMap<K, V, B, -1>
{
    static_assert(B > 0, "a hash table needs at least one bucket");

public:
    struct Node
    {
        template <typename KeyT, typename... Args>
        explicit Node(KeyT&& k, Args&&... args)
            : value(std::forward<Args>(args)...), key(std::forward<KeyT>(k))
        {
        }

        V value;
        Node* next = nullptr; // insertion order
        Node* prev = nullptr;
        K key;
        Node* nextInBucket = nullptr;
    };

    HashListMap() = default;
    HashListMap(const HashListMap&) = delete;
    HashListMap& operator=(const HashListMap&) = delete;
    virtual ~HashListMap() { RemoveAll(); }

    // Appends a node for key with a value constructed from args.
    template <typename... Args> Node* Add(const K& key, Args&&... args)
    {
        void* memory = AllocateNode();
        Node* node;
        try
        {
            node = new (memory) Node(key, std::forward<Args>(args)...);
        }
        catch (...)
        {
            FreeNode(memory);
            throw;
        }
        node->prev = m_last;
        (m_last ? m_last->next : m_first) = node;
        m_last = node;
        Node*& head = m_buckets[BucketOf(key)];
        node->nextInBucket = head;
        head = node;
        ++m_count;
        return node;
    }

    Node* Find(const K& key) const
    {
        Node* node = m_buckets[BucketOf(key)];
        while (node && !HashKey<K>::Equal(node->key, key))
        {
            node = node->nextInBucket;
        }
        return node;
    }
    // The next node after node in its bucket that holds an equal key, or null.
    Node* FindNext(const Node* node) const
    {
        Node* other = node->nextInBucket;
        while (other && !HashKey<K>::Equal(other->key, node->key))
        {
            other = other->nextInBucket;
        }
        return other;
    }

    // Unlinks the node from its bucket and from the order, destroys it and frees it.
    void Remove(Node* node)
    {
        Node** link = &m_buckets[BucketOf(node->key)];
        while (*link != node)
        {
            link = &(*link)->nextInBucket;
        }
        *link = node->nextInBucket;
        (node->prev ? node->prev->next : m_first) = node->next;
        (node->next ? node->next->prev : m_last) = node->prev;
        --m_count;
        node->~Node();
        FreeNode(node);
    }
    // Removes the newest node of key; false when there is none.
    bool RemoveKey(const K& key)
    {
        Node* node = Find(key);
        if (!node)
        {
            return false;
        }
        Remove(node);
        return true;
    }
    void RemoveAll()
    {
        while (m_first)
        {
            Remove(m_first);
        }
    }

    Node* GetFirst() const { return m_first; }
    Node* GetLast() const { return m_last; }
    int GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    static size_t BucketOf(const K& key) { return HashKey<K>::Get(key) % static_cast<size_t>(B); }

protected:
    virtual void* AllocateNode() { return TarnUtil::Allocate(sizeof(Node), alignof(Node)); }
    virtual void FreeNode(void* node) { TarnUtil::Free(node, alignof(Node)); }

private:
    Node* m_first = nullptr;
    Node* m_last = nullptr;
    int m_count = 0;
    Node* m_buckets[B] = {};
};

template <typename K, typename V, int B, int N> class HashListMap : public HashListMap<K, V, B, -1>
{
    static_assert(N >= 0, "the node count of a pooled hash table is 0 or more");
    using Base = HashListMap<K, V, B, -1>;

public:
    using typename Base::Node;

    HashListMap() = default;
    ~HashListMap() override { this->RemoveAll(); }

protected:
    void* AllocateNode() override { return static_cast<void*>(m_pool.Allocate()); }
    void FreeNode(void* node) override { m_pool.Free(static_cast<Node*>(node)); }

private:
    ObjectPool<Node, N> m_pool;
};

// The int-keyed form.
template <typename V, int B, int N = -1> using HashList = HashListMap<int, V, B, N>;

} // namespace TarnUtil
