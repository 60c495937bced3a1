#pragma once

#include "foundation/Allocation.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace TarnUtil
{

// Hands out raw memory for items of one type from blocks that grow with use, N of them inside the pool
// object. Freed items go on a free list (last freed, first handed out); blocks stay until the pool is
// destroyed. The caller constructs in the memory it takes and destroys before it gives it back. Not locked:
// one owner at a time.
template <class T, int N = 0> class ObjectPool
{
    static_assert(N >= 0, "the number of inline items is not negative");

public:
    // An item holds the free-list link in its first word while it is free.
    static constexpr int ItemSize = sizeof(T) < sizeof(void*) ? static_cast<int>(sizeof(void*)) : sizeof(T);
    static constexpr int ItemAlignment = alignof(T);

    ObjectPool() : m_root(nullptr), m_blockCount(0), m_freeHead(nullptr), m_freeCount(0)
    {
        PushInlineItems();
    }
    ~ObjectPool() { ReleaseBlocks(); }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // Raw memory for one item.
    T* Allocate()
    {
        if (m_freeHead == nullptr)
        {
            Grow(0);
        }
        void* item = m_freeHead;
        m_freeHead = LoadLink(item);
        --m_freeCount;
        return static_cast<T*>(item);
    }

    // Gives back an item taken from this pool, already destroyed. Null is ignored.
    void Free(T* item)
    {
        if (item != nullptr)
        {
            PushFree(item);
        }
    }

    // Adds one block of at least request items: the pool doubles what it owns (inline items included),
    // never below max(2, 64 / item size) nor above min(4096, 262144 / item size) items.
    void Grow(int request)
    {
        int items = CountItems();
        if (items < kLowerItems)
        {
            items = kLowerItems;
        }
        if (items > kUpperItems)
        {
            items = kUpperItems;
        }
        if (request > items)
        {
            items = request;
        }
        long long bytes = static_cast<long long>(kItemOffset) + static_cast<long long>(items) * ItemSize;
        if (bytes > INT32_MAX)
        {
            throw std::bad_alloc();
        }
        void* memory = TarnUtil::Allocate(static_cast<int>(bytes), kBlockAlignment);
        if (memory == nullptr)
        {
            throw std::bad_alloc();
        }
        Block* block = ::new (memory) Block();
        block->firstItem = static_cast<unsigned char*>(memory) + kItemOffset;
        block->itemCount = items;
        InsertBlock(block);
        ++m_blockCount;
        PushItems(block->firstItem, items);
    }

    // Items owned: the inline ones and those of every block.
    int CountItems() const
    {
        int count = N;
        for (const Block* block = Leftmost(m_root); block != nullptr; block = Successor(block))
        {
            count += block->itemCount;
        }
        return count;
    }

    int GetBlockCount() const { return m_blockCount; }
    int GetFreeCount() const { return m_freeCount; }

    // Frees every block; items still handed out become invalid. The inline items are free again.
    void ReleaseBlocks()
    {
        FreeBlockTree(m_root);
        m_root = nullptr;
        m_blockCount = 0;
        m_freeHead = nullptr;
        m_freeCount = 0;
        PushInlineItems();
    }

    // The block tree's invariants: keys in order, parent links, a black root, no red child of a red node,
    // the same number of black nodes on every path, and one node per block.
    bool CheckBlockTree() const
    {
        if (m_root != nullptr && (m_root->parent != nullptr || IsRed(m_root)))
        {
            return false;
        }
        int nodes = 0;
        return CheckSubtree(m_root, nullptr, nullptr, nodes) >= 0 && nodes == m_blockCount;
    }

private:
    // Block header; the items follow it, the first aligned like the rest.
    struct Block
    {
        unsigned char* firstItem; // the tree key
        Block* parent;
        Block* left;
        Block* right;
        unsigned int color; // bit 0: 1 = red
        int itemCount;
    };

    static constexpr unsigned int kRed = 1;
    static constexpr int kLowerItems = 64 / ItemSize > 2 ? 64 / ItemSize : 2;
    static constexpr int kUpperItems =
        262144 / ItemSize >= 4096 ? 4096 : (262144 / ItemSize > 0 ? 262144 / ItemSize : 1);
    static constexpr int kBlockAlignment = ItemAlignment > static_cast<int>(alignof(Block))
                                               ? ItemAlignment
                                               : static_cast<int>(alignof(Block));
    static constexpr int kItemOffset =
        (static_cast<int>(sizeof(Block)) + ItemAlignment - 1) / ItemAlignment * ItemAlignment;

    // Inline items; nothing at all when N is 0.
    template <int Bytes, int Align> struct InlineItems
    {
        alignas(Align) unsigned char bytes[Bytes];
        unsigned char* Get() { return bytes; }
    };
    template <int Align> struct InlineItems<0, Align>
    {
        unsigned char* Get() { return nullptr; }
    };

    // Items may be less aligned than a pointer, so the link is copied as bytes.
    static void* LoadLink(const void* item)
    {
        void* next;
        std::memcpy(&next, item, sizeof(next));
        return next;
    }
    void PushFree(void* item)
    {
        std::memcpy(item, &m_freeHead, sizeof(m_freeHead));
        m_freeHead = item;
        ++m_freeCount;
    }
    // In address order, so that the last of them is handed out first.
    void PushItems(unsigned char* first, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            PushFree(first + static_cast<std::size_t>(i) * ItemSize);
        }
    }
    void PushInlineItems()
    {
        if constexpr (N > 0)
        {
            PushItems(m_inline.Get(), N);
        }
    }

    static bool IsRed(const Block* block) { return block != nullptr && (block->color & kRed) != 0; }
    static std::uintptr_t Key(const Block* block)
    {
        return reinterpret_cast<std::uintptr_t>(block->firstItem);
    }

    static const Block* Leftmost(const Block* block)
    {
        while (block != nullptr && block->left != nullptr)
        {
            block = block->left;
        }
        return block;
    }
    static const Block* Successor(const Block* block)
    {
        if (block->right != nullptr)
        {
            return Leftmost(block->right);
        }
        const Block* parent = block->parent;
        while (parent != nullptr && block == parent->right)
        {
            block = parent;
            parent = parent->parent;
        }
        return parent;
    }

    void RotateLeft(Block* x)
    {
        Block* y = x->right;
        x->right = y->left;
        if (y->left != nullptr)
        {
            y->left->parent = x;
        }
        ReplaceChild(x, y);
        y->left = x;
        x->parent = y;
    }
    void RotateRight(Block* x)
    {
        Block* y = x->left;
        x->left = y->right;
        if (y->right != nullptr)
        {
            y->right->parent = x;
        }
        ReplaceChild(x, y);
        y->right = x;
        x->parent = y;
    }
    // Puts y where x hangs from its parent (or at the root).
    void ReplaceChild(Block* x, Block* y)
    {
        y->parent = x->parent;
        if (x->parent == nullptr)
        {
            m_root = y;
        }
        else if (x == x->parent->left)
        {
            x->parent->left = y;
        }
        else
        {
            x->parent->right = y;
        }
    }

    // Red-black insertion keyed by the first item address.
    void InsertBlock(Block* block)
    {
        Block* parent = nullptr;
        for (Block* at = m_root; at != nullptr;)
        {
            parent = at;
            at = Key(block) < Key(at) ? at->left : at->right;
        }
        block->parent = parent;
        block->left = nullptr;
        block->right = nullptr;
        block->color = kRed;
        if (parent == nullptr)
        {
            m_root = block;
        }
        else if (Key(block) < Key(parent))
        {
            parent->left = block;
        }
        else
        {
            parent->right = block;
        }

        Block* z = block;
        while (IsRed(z->parent))
        {
            Block* p = z->parent;
            Block* g = p->parent; // a red node is never the root
            if (p == g->left)
            {
                Block* uncle = g->right;
                if (IsRed(uncle))
                {
                    p->color = 0;
                    uncle->color = 0;
                    g->color = kRed;
                    z = g;
                    continue;
                }
                if (z == p->right)
                {
                    z = p;
                    RotateLeft(z);
                    p = z->parent;
                }
                p->color = 0;
                g->color = kRed;
                RotateRight(g);
            }
            else
            {
                Block* uncle = g->left;
                if (IsRed(uncle))
                {
                    p->color = 0;
                    uncle->color = 0;
                    g->color = kRed;
                    z = g;
                    continue;
                }
                if (z == p->left)
                {
                    z = p;
                    RotateRight(z);
                    p = z->parent;
                }
                p->color = 0;
                g->color = kRed;
                RotateLeft(g);
            }
        }
        m_root->color = 0;
    }

    // Post-order: children before their parent, each block exactly once.
    static void FreeBlockTree(Block* root)
    {
        Block* block = root;
        while (block != nullptr)
        {
            if (block->left != nullptr)
            {
                block = block->left;
                continue;
            }
            if (block->right != nullptr)
            {
                block = block->right;
                continue;
            }
            Block* parent = block->parent;
            if (parent != nullptr)
            {
                (parent->left == block ? parent->left : parent->right) = nullptr;
            }
            block->~Block();
            TarnUtil::Free(block, kBlockAlignment);
            block = parent;
        }
    }

    // Black height of the subtree, or -1 when an invariant fails.
    static int CheckSubtree(const Block* block, const Block* low, const Block* high, int& nodes)
    {
        if (block == nullptr)
        {
            return 0;
        }
        ++nodes;
        if ((low != nullptr && Key(block) < Key(low)) || (high != nullptr && Key(block) > Key(high)))
        {
            return -1;
        }
        if ((block->left != nullptr && block->left->parent != block) ||
            (block->right != nullptr && block->right->parent != block))
        {
            return -1;
        }
        if (IsRed(block) && (IsRed(block->left) || IsRed(block->right)))
        {
            return -1;
        }
        if (block->firstItem != reinterpret_cast<const unsigned char*>(block) + kItemOffset)
        {
            return -1;
        }
        int left = CheckSubtree(block->left, low, block, nodes);
        int right = CheckSubtree(block->right, block, high, nodes);
        if (left < 0 || right < 0 || left != right)
        {
            return -1;
        }
        return left + (IsRed(block) ? 0 : 1);
    }

    Block* m_root;
    int m_blockCount;
    void* m_freeHead;
    int m_freeCount;
    [[no_unique_address]] InlineItems<N * ItemSize, ItemAlignment> m_inline;
};

} // namespace TarnUtil
