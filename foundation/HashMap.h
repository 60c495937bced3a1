#pragma once

#include "foundation/Allocation.h"
#include "foundation/HashKey.h"
#include "foundation/ObjectPool.h"

#include <new>
#include <utility>

namespace TarnUtil
{

// Chained hash table of B buckets. Add puts a new node at the head of its bucket without looking for an
// existing key (callers look up first), so equal keys may coexist; Find returns the newest of them. N = -1
// takes every node from the allocation hooks; N >= 0 embeds a node pool with N nodes inside the object.
template <typename K, typename V, int B, int N = -1> class HashMap;

template <typename K, typename V, int B> class HashMap<K, V, B, -1>
{
    static_assert(B > 0, "a hash table needs at least one bucket");

public:
    struct Node
    {
        template <typename KeyT, typename... Args>
        explicit Node(KeyT&& k, Args&&... args)
            : key(std::forward<KeyT>(k)), value(std::forward<Args>(args)...)
        {
        }

        K key;
        V value;
        Node* next = nullptr; // next in the bucket
    };

    HashMap() = default;
    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;
    virtual ~HashMap() { RemoveAll(); }

    // Adds a node for key with a value constructed from args.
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
        Node*& head = m_buckets[BucketOf(key)];
        node->next = head;
        head = node;
        ++m_count;
        return node;
    }

    Node* Find(const K& key) const
    {
        Node* node = m_buckets[BucketOf(key)];
        while (node && !HashKey<K>::Equal(node->key, key))
        {
            node = node->next;
        }
        return node;
    }
    // The next node after node that holds an equal key, or null.
    Node* FindNext(const Node* node) const
    {
        Node* other = node->next;
        while (other && !HashKey<K>::Equal(other->key, node->key))
        {
            other = other->next;
        }
        return other;
    }

    void Remove(Node* node)
    {
        Node** link = &m_buckets[BucketOf(node->key)];
        while (*link != node)
        {
            link = &(*link)->next;
        }
        *link = node->next;
        Destroy(node);
    }
    // Removes the newest node of key; false when there is none.
    bool RemoveKey(const K& key)
    {
        Node** link = &m_buckets[BucketOf(key)];
        while (*link && !HashKey<K>::Equal((*link)->key, key))
        {
            link = &(*link)->next;
        }
        if (!*link)
        {
            return false;
        }
        Node* node = *link;
        *link = node->next;
        Destroy(node);
        return true;
    }
    // Frees every node bucket by bucket, stopping once the table is empty.
    void RemoveAll()
    {
        for (int bucket = 0; bucket < B && m_count > 0; ++bucket)
        {
            while (Node* node = m_buckets[bucket])
            {
                m_buckets[bucket] = node->next;
                Destroy(node);
            }
        }
    }

    int GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    // Walks every node, bucket by bucket.
    Node* GetFirst() const { return FirstFrom(0); }
    Node* GetNext(const Node* node) const
    {
        return node->next ? node->next : FirstFrom(static_cast<int>(BucketOf(node->key)) + 1);
    }

    static size_t BucketOf(const K& key) { return HashKey<K>::Get(key) % static_cast<size_t>(B); }

protected:
    virtual void* AllocateNode() { return TarnUtil::Allocate(sizeof(Node), alignof(Node)); }
    virtual void FreeNode(void* node) { TarnUtil::Free(node, alignof(Node)); }

private:
    void Destroy(Node* node)
    {
        --m_count;
        node->~Node();
        FreeNode(node);
    }
    Node* FirstFrom(int bucket) const
    {
        for (; bucket < B; ++bucket)
        {
            if (m_buckets[bucket])
            {
                return m_buckets[bucket];
            }
        }
        return nullptr;
    }

    int m_count = 0;
    Node* m_buckets[B] = {};
};

template <typename K, typename V, int B, int N> class HashMap : public HashMap<K, V, B, -1>
{
    static_assert(N >= 0, "the node count of a pooled hash table is 0 or more");
    using Base = HashMap<K, V, B, -1>;

public:
    using typename Base::Node;

    HashMap() = default;
    ~HashMap() override { this->RemoveAll(); }

protected:
    void* AllocateNode() override { return static_cast<void*>(m_pool.Allocate()); }
    void FreeNode(void* node) override { m_pool.Free(static_cast<Node*>(node)); }

private:
    ObjectPool<Node, N> m_pool;
};

// The int-keyed form.
template <typename V, int B, int N = -1> using Hash = HashMap<int, V, B, N>;

} // namespace TarnUtil
