/*
 * Provides an ordered map and an ordered set on one red-black tree. RedBlackTree holds the link
 * and color algorithms as static functions, TreeBase adds the root, the count and node creation,
 * and Map and Set search for the insert position and pass it to Link. Nodes come from the virtual
 * AllocateNode and FreeNode, which PooledTree overrides to use an embedded pool. Erasing moves
 * links and never values, so pointers to other nodes stay valid.
 */
#pragma once

#include "foundation/Allocation.h"
#include "foundation/ObjectPool.h"

#include <cstdint>
#include <new>
#include <utility>

namespace TarnUtil
{

namespace Detail
{

// Red-black tree with parent links over nodes that have the members parent, left, right and color (bit 0 of
// the color word, 1 = red). A missing child is black.
template <typename Node> struct RedBlackTree
{
    static bool IsRed(const Node* node) { return node && (node->color & 1); }
    static void SetRed(Node* node) { node->color |= 1; }
    static void SetBlack(Node* node) { node->color &= ~uintptr_t(1); }
    static void CopyColor(Node* to, const Node* from)
    {
        to->color = (to->color & ~uintptr_t(1)) | (from->color & 1);
    }

    static Node* Minimum(Node* node)
    {
        while (node->left)
        {
            node = node->left;
        }
        return node;
    }
    static Node* Maximum(Node* node)
    {
        while (node->right)
        {
            node = node->right;
        }
        return node;
    }
    // In-order neighbour: the leftmost node of the right subtree, or else the first ancestor
    // reached from a left child. For the last node the climb runs off the root and gives null.
    static Node* Successor(const Node* node)
    {
        if (node->right)
        {
            return Minimum(node->right);
        }
        Node* parent = node->parent;
        while (parent && node == parent->right)
        {
            node = parent;
            parent = parent->parent;
        }
        return parent;
    }
    static Node* Predecessor(const Node* node)
    {
        if (node->left)
        {
            return Maximum(node->left);
        }
        Node* parent = node->parent;
        while (parent && node == parent->left)
        {
            node = parent;
            parent = parent->parent;
        }
        return parent;
    }

    // Lifts x's right child y, which must not be null, into x's place. y's left subtree lies
    // between x and y in order, so it becomes x's right subtree.
    static void RotateLeft(Node*& root, Node* x)
    {
        Node* y = x->right;
        x->right = y->left;
        if (y->left)
        {
            y->left->parent = x;
        }
        // Reads x->parent, so it has to run before x->parent is set to y.
        Replace(root, x, y);
        y->left = x;
        x->parent = y;
    }
    static void RotateRight(Node*& root, Node* x)
    {
        Node* y = x->left;
        x->left = y->right;
        if (y->right)
        {
            y->right->parent = x;
        }
        Replace(root, x, y);
        y->right = x;
        x->parent = y;
    }

    // Puts v (possibly null) where u hangs from its parent.
    static void Replace(Node*& root, Node* u, Node* v)
    {
        if (!u->parent)
        {
            root = v;
        }
        else if (u == u->parent->left)
        {
            u->parent->left = v;
        }
        else
        {
            u->parent->right = v;
        }
        // u's own links stay untouched, so Unlink can still read z's children after this. A null v
        // stores no parent, which is why Unlink tracks xParent separately.
        if (v)
        {
            v->parent = u->parent;
        }
    }

    // Links node below parent (null for an empty tree) on the given side, red, and restores the colors.
    static void Link(Node*& root, Node* node, Node* parent, bool left)
    {
        node->parent = parent;
        node->left = nullptr;
        node->right = nullptr;
        // A red node leaves the number of black nodes on each path unchanged, so the only faults
        // left to repair are a red parent above it and a red root.
        SetRed(node);
        if (!parent)
        {
            root = node;
        }
        else if (left)
        {
            parent->left = node;
        }
        else
        {
            parent->right = node;
        }
        InsertFixup(root, node);
    }

    static void InsertFixup(Node*& root, Node* z)
    {
        while (IsRed(z->parent))
        {
            Node* parent = z->parent;
            // Not null: the parent is red and the root is black, so the parent is not the root.
            Node* grand = parent->parent;
            if (parent == grand->left)
            {
                Node* uncle = grand->right;
                if (IsRed(uncle))
                {
                    // Red uncle: exchanging colors between grand and its children keeps the black
                    // count of each path, but may put a red grand under a red parent, so the check
                    // goes on two levels up.
                    SetBlack(parent);
                    SetBlack(uncle);
                    SetRed(grand);
                    z = grand;
                    continue;
                }
                // z is the inner grandchild and is first rotated to the outside. With 10 as grand,
                // 5 as parent and 7 as z, 7 takes 5's place; then the rotation at 10 puts 7 on top
                // of 5 and 10.
                if (z == parent->right)
                {
                    RotateLeft(root, parent);
                    z = parent;
                    parent = z->parent;
                }
                SetBlack(parent);
                SetRed(grand);
                RotateRight(root, grand);
            }
            else
            {
                Node* uncle = grand->left;
                if (IsRed(uncle))
                {
                    SetBlack(parent);
                    SetBlack(uncle);
                    SetRed(grand);
                    z = grand;
                    continue;
                }
                if (z == parent->left)
                {
                    RotateRight(root, parent);
                    z = parent;
                    parent = z->parent;
                }
                SetBlack(parent);
                SetRed(grand);
                RotateLeft(root, grand);
            }
        }
        // The recoloring can leave the root red, and a new first node is red as well.
        SetBlack(root);
    }

    // Unlinks z. A node with two children first trades places with its in-order successor, so that every
    // other node keeps its address.
    static void Unlink(Node*& root, Node* z)
    {
        Node* x;
        Node* xParent;
        // The color lost to the tree decides whether a repair is needed: a removed red node
        // changes no black count.
        bool removedRed = IsRed(z);
        if (!z->left)
        {
            x = z->right;
            xParent = z->parent;
            Replace(root, z, z->right);
        }
        else if (!z->right)
        {
            x = z->left;
            xParent = z->parent;
            Replace(root, z, z->left);
        }
        else
        {
            // y takes over z's place and color, so the color that goes missing is y's, at y's old
            // position. y has no left child, so its right child x can move up there.
            Node* y = Minimum(z->right);
            removedRed = IsRed(y);
            x = y->right;
            if (y->parent == z)
            {
                // x stays below y, and y moves with it. Using y->parent would name z, which is
                // leaving the tree.
                xParent = y;
            }
            else
            {
                xParent = y->parent;
                Replace(root, y, y->right);
                y->right = z->right;
                y->right->parent = y;
            }
            Replace(root, z, y);
            y->left = z->left;
            y->left->parent = y;
            CopyColor(y, z);
        }
        if (!removedRed)
        {
            EraseFixup(root, x, xParent);
        }
    }

    // Repairs a subtree whose paths lack one black node. x is its top and may be null, so the
    // parent comes as an argument. A red x is just painted black at the end; otherwise the loop
    // works on the sibling w, which cannot be null because its side holds at least one more black
    // node.
    static void EraseFixup(Node*& root, Node* x, Node* parent)
    {
        while (x != root && !IsRed(x))
        {
            if (x == parent->left)
            {
                Node* w = parent->right;
                if (IsRed(w))
                {
                    // A red sibling is rotated above the parent, so that the new w is black as the
                    // cases below need.
                    SetBlack(w);
                    SetRed(parent);
                    RotateLeft(root, parent);
                    w = parent->right;
                }
                if (!IsRed(w->left) && !IsRed(w->right))
                {
                    // Takes one black from the sibling's side too. Now the whole subtree of parent
                    // is short by one, and the repair moves up.
                    SetRed(w);
                    x = parent;
                    parent = x->parent;
                }
                else
                {
                    // The red child is the inner one; this rotation moves it to the outside, where
                    // the final rotation needs it.
                    if (!IsRed(w->right))
                    {
                        SetBlack(w->left);
                        SetRed(w);
                        RotateRight(root, w);
                        w = parent->right;
                    }
                    // w takes the parent's place and color, and the parent goes down as the black
                    // node that x's side was missing. Setting x to root then ends the loop.
                    CopyColor(w, parent);
                    SetBlack(parent);
                    SetBlack(w->right);
                    RotateLeft(root, parent);
                    x = root;
                    parent = nullptr;
                }
            }
            else
            {
                Node* w = parent->left;
                if (IsRed(w))
                {
                    SetBlack(w);
                    SetRed(parent);
                    RotateRight(root, parent);
                    w = parent->left;
                }
                if (!IsRed(w->left) && !IsRed(w->right))
                {
                    SetRed(w);
                    x = parent;
                    parent = x->parent;
                }
                else
                {
                    if (!IsRed(w->left))
                    {
                        SetBlack(w->right);
                        SetRed(w);
                        RotateLeft(root, w);
                        w = parent->left;
                    }
                    CopyColor(w, parent);
                    SetBlack(parent);
                    SetBlack(w->left);
                    RotateRight(root, parent);
                    x = root;
                    parent = nullptr;
                }
            }
        }
        // x is null here only when the last node was erased and the tree is empty.
        if (x)
        {
            SetBlack(x);
        }
    }

    // The leftmost node whose key is not less than key, or null.
    template <typename K> static Node* LowerBound(Node* node, const K& key)
    {
        // Equal keys go left, so the search ends at the first of several. With keys 10, 20, 20,
        // 30, the key 20 gives the first 20, 25 gives 30 and 31 gives null.
        Node* result = nullptr;
        while (node)
        {
            if (node->key < key)
            {
                node = node->right;
            }
            else
            {
                result = node;
                node = node->left;
            }
        }
        return result;
    }

    // Visits every node children first, so that the visitor may free it.
    template <typename Visit> static void PostOrder(Node* root, Visit&& visit)
    {
        Node* node = root;
        while (node)
        {
            if (node->left)
            {
                node = node->left;
            }
            else if (node->right)
            {
                node = node->right;
            }
            else
            {
                // Read before the visit, which may free the node. Clearing the parent's link makes
                // the parent count as a leaf once both sides are done, so no stack is needed.
                Node* parent = node->parent;
                if (parent)
                {
                    (parent->left == node ? parent->left : parent->right) = nullptr;
                }
                visit(node);
                node = parent;
            }
        }
    }
};

// The parts that Map and Set share: a node type with key, links and color, the root and the count.
template <typename Node> class TreeBase
{
    using Tree = RedBlackTree<Node>;

public:
    TreeBase() = default;
    TreeBase(const TreeBase&) = delete;
    TreeBase& operator=(const TreeBase&) = delete;
    // Frees no nodes: by this point the FreeNode override of a derived class is out of reach, so
    // the derived destructors call RemoveAll.
    virtual ~TreeBase() = default;

    // True for the heap form, false for the pooled form.
    virtual bool IsHeapForm() const { return true; }

    template <typename K> Node* LowerBound(const K& key) const { return Tree::LowerBound(m_root, key); }
    // The leftmost node of key, or null.
    template <typename K> Node* Find(const K& key) const
    {
        Node* node = Tree::LowerBound(m_root, key);
        // LowerBound already rules out node->key < key, so ruling out the reverse as well means
        // the keys are equal.
        return node && !(key < node->key) ? node : nullptr;
    }

    Node* GetFirst() const { return m_root ? Tree::Minimum(m_root) : nullptr; }
    Node* GetLast() const { return m_root ? Tree::Maximum(m_root) : nullptr; }
    static Node* Successor(const Node* node) { return Tree::Successor(node); }
    static Node* Predecessor(const Node* node) { return Tree::Predecessor(node); }
    Node* GetRoot() const { return m_root; }
    int GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }

    // Frees every node in post-order.
    void RemoveAll()
    {
        // Destroy lowers the count node by node. A further call on the null root does nothing, so
        // the destructors of a pooled tree and of its heap-form base can both call this.
        Tree::PostOrder(m_root, [this](Node* node) { Destroy(node); });
        m_root = nullptr;
    }

protected:
    virtual void* AllocateNode() { return TarnUtil::Allocate(sizeof(Node), alignof(Node)); }
    virtual void FreeNode(void* node) { TarnUtil::Free(node, alignof(Node)); }

    // Runs before the node is linked, so a throwing constructor leaves the tree and the count as
    // they were.
    template <typename K, typename... Args> Node* Create(const K& key, Args&&... args)
    {
        void* memory = AllocateNode();
        try
        {
            return new (memory) Node(key, std::forward<Args>(args)...);
        }
        catch (...)
        {
            FreeNode(memory);
            throw;
        }
    }
    void Link(Node* node, Node* parent, bool left)
    {
        Tree::Link(m_root, node, parent, left);
        ++m_count;
    }
    void Unlink(Node* node)
    {
        Tree::Unlink(m_root, node);
        Destroy(node);
    }

    Node* m_root = nullptr;

private:
    void Destroy(Node* node)
    {
        --m_count;
        node->~Node();
        FreeNode(node);
    }

    int m_count = 0;
};

template <typename Base, typename Node, int N> class PooledTree : public Base
{
public:
    // Has to empty the tree here, while m_pool still exists and FreeNode still resolves to the
    // pool.
    ~PooledTree() override { this->RemoveAll(); }
    bool IsHeapForm() const override { return false; }

protected:
    void* AllocateNode() override { return static_cast<void*>(m_pool.Allocate()); }
    void FreeNode(void* node) override { m_pool.Free(static_cast<Node*>(node)); }

private:
    ObjectPool<Node, N> m_pool;
};

template <typename K, typename V> struct MapNode
{
    template <typename KeyT, typename... Args>
    explicit MapNode(KeyT&& k, Args&&... args)
        : value(std::forward<Args>(args)...), key(std::forward<KeyT>(k))
    {
    }

    V value;
    K key;
    MapNode* parent = nullptr;
    MapNode* left = nullptr;
    MapNode* right = nullptr;
    uintptr_t color = 0;
};

template <typename K> struct SetNode
{
    template <typename KeyT> explicit SetNode(KeyT&& k) : key(std::forward<KeyT>(k)) {}

    K key;
    SetNode* parent = nullptr;
    SetNode* left = nullptr;
    SetNode* right = nullptr;
    uintptr_t color = 0;
};

} // namespace Detail

// Ordered map on a red-black tree; keys compare with operator< and equal keys are allowed (a new one goes
// behind the existing ones). N = -1 takes every node from the allocation hooks; N >= 0 embeds a node pool
// with N nodes inside the object. M is reserved and always 0.
template <typename K, typename V, int N = -1, int M = 0> class Map;

template <typename K, typename V, int M>
class Map<K, V, -1, M> : public Detail::TreeBase<Detail::MapNode<K, V>>
{
    static_assert(M == 0, "M is reserved");

public:
    using Node = Detail::MapNode<K, V>;

    ~Map() override { this->RemoveAll(); }

    template <typename... Args> Node* Insert(const K& key, Args&&... args)
    {
        Node* node = this->Create(key, std::forward<Args>(args)...);
        Node* parent = nullptr;
        bool left = false;
        for (Node* at = this->m_root; at;)
        {
            parent = at;
            // An equal key goes right, so a second 20 lands behind the first one in order.
            left = key < at->key;
            at = left ? at->left : at->right;
        }
        this->Link(node, parent, left);
        return node;
    }
    void Erase(Node* node) { this->Unlink(node); }
};

template <typename K, typename V, int N, int M>
class Map : public Detail::PooledTree<Map<K, V, -1, M>, Detail::MapNode<K, V>, N>
{
    static_assert(N >= 0, "the node count of a pooled map is 0 or more");
};

// Ordered set of unique keys on a red-black tree.
template <typename K, int N = -1, int M = 0> class Set;

template <typename K, int M> class Set<K, -1, M> : public Detail::TreeBase<Detail::SetNode<K>>
{
    static_assert(M == 0, "M is reserved");

public:
    using Node = Detail::SetNode<K>;

    ~Set() override { this->RemoveAll(); }

    // The node that holds key, inserted when it is not there yet.
    Node* Add(const K& key)
    {
        Node* parent = nullptr;
        bool left = false;
        for (Node* at = this->m_root; at;)
        {
            if (key < at->key)
            {
                left = true;
            }
            else if (at->key < key)
            {
                left = false;
            }
            else
            {
                return at;
            }
            parent = at;
            at = left ? at->left : at->right;
        }
        // Created only after the search found no equal key, so adding a present key allocates
        // nothing.
        Node* node = this->Create(key);
        this->Link(node, parent, left);
        return node;
    }
    void Remove(Node* node) { this->Unlink(node); }
};

template <typename K, int N, int M>
class Set : public Detail::PooledTree<Set<K, -1, M>, Detail::SetNode<K>, N>
{
    static_assert(N >= 0, "the node count of a pooled set is 0 or more");
};

} // namespace TarnUtil
