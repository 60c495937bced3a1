#pragma once

#include "foundation/Allocation.h"
#include "foundation/ObjectPool.h"

#include <new>
#include <utility>

namespace TarnUtil
{

// Doubly linked list. N = -1 takes every node from the allocation hooks; N >= 0 embeds a node pool whose
// first N nodes lie inside the object and which grows by pool blocks beyond them. The pooled form derives
// the heap form, so either can be passed as List<T>&.
template <typename T, int N = -1> class List;

template <typename T> class List<T, -1>
{
public:
    struct Node
    {
        template <typename... Args> explicit Node(Args&&... args) : value(std::forward<Args>(args)...) {}

        T value;
        Node* next = nullptr;
        Node* prev = nullptr;
    };

    // Walks the values from first to last.
    template <typename NodeT, typename ValueT> class IteratorT
    {
    public:
        explicit IteratorT(NodeT* node) : m_node(node) {}
        ValueT& operator*() const { return m_node->value; }
        ValueT* operator->() const { return &m_node->value; }
        IteratorT& operator++()
        {
            m_node = m_node->next;
            return *this;
        }
        bool operator==(const IteratorT& other) const { return m_node == other.m_node; }
        NodeT* GetNode() const { return m_node; }

    private:
        NodeT* m_node;
    };
    using Iterator = IteratorT<Node, T>;
    using ConstIterator = IteratorT<const Node, const T>;

    List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    virtual ~List() { RemoveAll(); }

    // True for the heap form, false for the pooled form.
    virtual bool IsHeapForm() const { return true; }

    // Constructs a value at the end and returns its node.
    template <typename... Args> Node* Emplace(Args&&... args)
    {
        void* memory = AllocateNode();
        Node* node;
        try
        {
            node = new (memory) Node(std::forward<Args>(args)...);
        }
        catch (...)
        {
            FreeNode(memory);
            throw;
        }
        node->prev = m_last;
        if (m_last)
        {
            m_last->next = node;
        }
        else
        {
            m_first = node;
        }
        m_last = node;
        ++m_count;
        return node;
    }
    Node* Add(const T& value) { return Emplace(value); }
    Node* Add(T&& value) { return Emplace(std::move(value)); }

    // Unlinks the node, destroys its value and frees it.
    void Remove(Node* node)
    {
        (node->prev ? node->prev->next : m_first) = node->next;
        (node->next ? node->next->prev : m_last) = node->prev;
        --m_count;
        node->~Node();
        FreeNode(node);
    }
    void RemoveFirst()
    {
        if (m_first)
        {
            Remove(m_first);
        }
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

    Iterator begin() { return Iterator(m_first); }
    Iterator end() { return Iterator(nullptr); }
    ConstIterator begin() const { return ConstIterator(m_first); }
    ConstIterator end() const { return ConstIterator(nullptr); }

protected:
    // Raw memory for one node.
    virtual void* AllocateNode() { return TarnUtil::Allocate(sizeof(Node), alignof(Node)); }
    virtual void FreeNode(void* node) { TarnUtil::Free(node, alignof(Node)); }

private:
    Node* m_first = nullptr;
    Node* m_last = nullptr;
    int m_count = 0;
};

template <typename T, int N> class List : public List<T, -1>
{
    static_assert(N >= 0, "the node count of a pooled list is 0 or more");
    using Base = List<T, -1>;

public:
    using typename Base::Node;

    List() = default;
    // The nodes go back to the pool, which the base destructor can no longer reach.
    ~List() override { this->RemoveAll(); }

    bool IsHeapForm() const override { return false; }

protected:
    void* AllocateNode() override { return static_cast<void*>(m_pool.Allocate()); }
    void FreeNode(void* node) override { m_pool.Free(static_cast<Node*>(node)); }

private:
    ObjectPool<Node, N> m_pool;
};

} // namespace TarnUtil
