#pragma once

#include "foundation/Allocation.h"
#include "foundation/RefCounted.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace TarnUtil
{

// A growable array over T. N elements may live inside the object; with G = 1 the array grows past them
// onto the heap, with G = 0 it never grows past N. Every form derives the heap form Array<T> (N = 0,
// G = 1), so a function that takes an Array<T>& takes them all. Storage comes from the allocation hooks
// with the element alignment. Trivially copyable elements (bytes, pointers, plain records) are moved as
// memory; others are constructed, copied and destroyed one by one.
//
// Growth (the heap rule): asking for more than the capacity takes count * 5 / 4 elements; asking for no
// more keeps the storage while count * 4 / 3 reaches the capacity, else shrinks it to count * 6 / 5. An
// exact request keeps the storage at the same capacity, gives none for 0, else takes exactly the count.
template <class T, int N = 0, int G = 1> class Array;

template <class T> class Array<T, 0, 1>
{
public:
    Array() noexcept : m_data(nullptr), m_count(0), m_capacity(0) {}

    // A copy takes storage for the other's count by the growth rule. A derived form that replaces the
    // storage slots copies in its own constructor body instead, where its slots are in force.
    Array(const Array& other) : Array() { CopyFrom(other); }

    Array& operator=(const Array& other)
    {
        if (this != &other)
        {
            RemoveLast(m_count);
            AddN(other.m_data, other.m_count);
        }
        return *this;
    }

    virtual ~Array() { DestroyAndRelease(); }

    int GetCount() const { return m_count; }
    int GetCapacity() const { return m_capacity; }
    bool IsEmpty() const { return m_count == 0; }

    // The elements, or null when there are none.
    T* GetData() { return m_count > 0 ? m_data : nullptr; }
    const T* GetData() const { return m_count > 0 ? m_data : nullptr; }

    T& operator[](int index) { return m_data[index]; }
    const T& operator[](int index) const { return m_data[index]; }

    T* begin() { return m_data; }
    T* end() { return m_data + m_count; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_count; }

    // Asks the Allocate slot for storage for count elements; when it hands out other storage, moves the
    // elements there and gives the old storage to the Free slot. The count stays (unless the new storage
    // is smaller than it: the elements beyond it are destroyed).
    void Reallocate(int count, bool exact)
    {
        int capacity = 0;
        T* storage = Allocate(count, capacity, exact);
        if (storage == m_data)
        {
            m_capacity = m_data != nullptr ? capacity : 0;
            return;
        }
        if (storage == nullptr && capacity > 0)
        {
            throw std::bad_alloc();
        }
        int keep = std::min(m_count, capacity);
        if constexpr (std::is_trivially_copyable_v<T>)
        {
            if (keep > 0)
            {
                std::memcpy(static_cast<void*>(storage), static_cast<const void*>(m_data),
                            static_cast<std::size_t>(keep) * sizeof(T));
            }
        }
        else
        {
            for (int i = 0; i < keep; ++i)
            {
                ::new (static_cast<void*>(storage + i)) T(std::move(m_data[i]));
            }
            for (int i = m_count; i-- > 0;)
            {
                m_data[i].~T();
            }
        }
        if (m_data != nullptr)
        {
            Free(m_data, m_capacity);
        }
        m_data = storage;
        m_capacity = storage != nullptr ? capacity : 0;
        m_count = keep;
    }

    // Appends a copy and returns it. The element may be one of this array's own.
    T& Add(const T& element)
    {
        if (m_capacity < m_count + 1 && Holds(&element))
        {
            T copy(element);
            return Add(std::move(copy));
        }
        Reserve(m_count + 1);
        T* place = m_data + m_count;
        ::new (static_cast<void*>(place)) T(element);
        ++m_count;
        return *place;
    }

    T& Add(T&& element)
    {
        if (m_capacity < m_count + 1 && Holds(&element))
        {
            T moved(std::move(element));
            return Add(std::move(moved));
        }
        Reserve(m_count + 1);
        T* place = m_data + m_count;
        ::new (static_cast<void*>(place)) T(std::move(element));
        ++m_count;
        return *place;
    }

    // Appends copies of n elements, which may lie in this array.
    void AddN(const T* elements, int n)
    {
        if (n <= 0)
        {
            return;
        }
        if (m_capacity < m_count + n)
        {
            std::ptrdiff_t offset = Holds(elements) ? elements - m_data : -1;
            Reserve(m_count + n);
            if (offset >= 0)
            {
                elements = m_data + offset;
            }
        }
        if constexpr (std::is_trivially_copyable_v<T>)
        {
            std::memmove(static_cast<void*>(m_data + m_count), static_cast<const void*>(elements),
                         static_cast<std::size_t>(n) * sizeof(T));
            m_count += n;
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                ::new (static_cast<void*>(m_data + m_count)) T(elements[i]);
                ++m_count;
            }
        }
    }

    // Appends raw bytes to a byte array.
    void Append(const void* bytes, int length) requires(sizeof(T) == 1 && std::is_trivially_copyable_v<T>)
    {
        AddN(static_cast<const T*>(bytes), length);
    }

    // The place of element index for the caller to construct into. Below the count the element there is
    // destroyed first; at or past it the array grows to index + 1 with empty elements in the gap.
    T* EmplaceAt(int index)
    {
        if (index < m_count)
        {
            m_data[index].~T();
            return m_data + index;
        }
        Reserve(index + 1);
        for (; m_count < index; ++m_count)
        {
            ::new (static_cast<void*>(m_data + m_count)) T();
        }
        m_count = index + 1;
        return m_data + index;
    }

    // Element index; an index at or past the count first extends the array with empty elements.
    T& GetAt(int index)
    {
        if (index >= m_count)
        {
            Reserve(index + 1);
            for (; m_count <= index; ++m_count)
            {
                ::new (static_cast<void*>(m_data + m_count)) T();
            }
        }
        return m_data[index];
    }

    // Removes n elements from index on; the later ones move down.
    void RemoveAt(int index, int n = 1)
    {
        if (index < 0 || index >= m_count || n <= 0)
        {
            return;
        }
        n = std::min(n, m_count - index);
        for (int i = index; i + n < m_count; ++i)
        {
            m_data[i] = std::move(m_data[i + n]);
        }
        RemoveLast(n);
    }

    // Destroys the last n elements; the storage stays.
    void RemoveLast(int n = 1)
    {
        n = std::clamp(n, 0, m_count);
        for (int i = 0; i < n; ++i)
        {
            --m_count;
            m_data[m_count].~T();
        }
    }

    // Removes n elements from index on by moving the later ones down as memory.
    void RemoveRange(int index, int n) requires std::is_trivially_copyable_v<T>
    {
        if (index < 0 || index >= m_count || n <= 0)
        {
            return;
        }
        n = std::min(n, m_count - index);
        std::memmove(static_cast<void*>(m_data + index), static_cast<const void*>(m_data + index + n),
                     static_cast<std::size_t>(m_count - index - n) * sizeof(T));
        m_count -= n;
    }

    // Rotates left by n places (n modulo the count), in place.
    void Rotate(int n) requires std::is_trivially_copyable_v<T>
    {
        if (m_count == 0)
        {
            return;
        }
        n %= m_count;
        if (n < 0)
        {
            n += m_count;
        }
        if (n != 0)
        {
            std::rotate(m_data, m_data + n, m_data + m_count);
        }
    }

    // Sets the count; growing past the capacity takes exactly n. New elements are not initialised.
    void SetCount(int n) requires std::is_trivially_copyable_v<T>
    {
        n = std::max(n, 0);
        if (n > m_count && n > m_capacity)
        {
            Reallocate(n, true);
            RequireCapacity(n);
        }
        m_count = n;
    }

    // Writes length bytes at position, raising the count when they reach past it (the bytes between the
    // old count and position are not initialised). The source may lie in the array itself.
    void Write(int position, const void* bytes,
               int length) requires(sizeof(T) == 1 && std::is_trivially_copyable_v<T>)
    {
        if (position < 0 || length <= 0)
        {
            return;
        }
        long long end = static_cast<long long>(position) + length;
        if (end > INT_MAX)
        {
            throw std::bad_alloc();
        }
        const T* source = static_cast<const T*>(bytes);
        if (end > m_count)
        {
            std::ptrdiff_t offset = HoldsInStorage(source) ? source - m_data : -1;
            Reserve(static_cast<int>(end));
            if (offset >= 0)
            {
                source = m_data + offset;
            }
            m_count = static_cast<int>(end);
        }
        std::memmove(m_data + position, source, static_cast<std::size_t>(length));
    }

    // Exchanges contents. Two arrays of the same heap-backed type exchange their storage; any other pair
    // exchanges copies through a temporary.
    virtual void Swap(Array& other)
    {
        if (this == &other)
        {
            return;
        }
        if (typeid(*this) == typeid(other))
        {
            std::swap(m_data, other.m_data);
            std::swap(m_count, other.m_count);
            std::swap(m_capacity, other.m_capacity);
            return;
        }
        SwapByCopy(other);
    }

protected:
    // Storage for count elements (which may be the current one) and its capacity; null for none.
    virtual T* Allocate(int count, int& capacity, bool exact)
    {
        capacity = HeapCapacity(count, m_capacity, exact);
        if (capacity == m_capacity && m_data != nullptr)
        {
            return m_data;
        }
        if (capacity == 0)
        {
            return nullptr;
        }
        return static_cast<T*>(
            TarnUtil::Allocate(static_cast<int>(static_cast<std::size_t>(capacity) * sizeof(T)), alignof(T)));
    }

    virtual void Free(T* storage, int /*capacity*/) { TarnUtil::Free(storage, alignof(T)); }

    // The capacity the heap rule picks for a request of count elements at the current capacity; the current
    // capacity itself means "keep the storage", 0 means "no storage".
    static int HeapCapacity(int count, int capacity, bool exact)
    {
        count = std::max(count, 0);
        if (static_cast<std::size_t>(count) > static_cast<std::size_t>(INT_MAX) / sizeof(T))
        {
            throw std::bad_alloc();
        }
        long long wanted;
        if (exact)
        {
            wanted = count;
        }
        else if (count > capacity)
        {
            wanted = static_cast<long long>(count) * 5 / 4;
        }
        else if (static_cast<long long>(count) * 4 / 3 >= capacity)
        {
            wanted = capacity;
        }
        else
        {
            wanted = static_cast<long long>(count) * 6 / 5;
        }
        long long most = static_cast<long long>(INT_MAX / sizeof(T));
        return static_cast<int>(std::min(wanted, most));
    }

    // Destroys the elements and gives the storage to the Free slot of the form being destroyed.
    void DestroyAndRelease()
    {
        RemoveLast(m_count);
        if (m_data != nullptr)
        {
            Free(m_data, m_capacity);
        }
        m_data = nullptr;
        m_capacity = 0;
    }

    void CopyFrom(const Array& other)
    {
        if (other.m_count > 0)
        {
            Reallocate(other.m_count, false);
            RequireCapacity(other.m_count);
            AddN(other.m_data, other.m_count);
        }
    }

    // Other's elements to a temporary, own elements to other, the temporary's to self.
    void SwapByCopy(Array& other)
    {
        Array temporary(other);
        other = *this;
        *this = temporary;
    }

    // Makes room for at least needed elements by the growth rule.
    void Reserve(int needed)
    {
        if (m_capacity < needed)
        {
            Reallocate(needed, false);
            RequireCapacity(needed);
        }
    }

    // A form that never grows cannot hold more than its inline elements.
    void RequireCapacity(int needed) const
    {
        if (m_capacity < needed)
        {
            throw std::length_error("array cannot grow past its fixed capacity");
        }
    }

    bool Holds(const T* element) const
    {
        std::less_equal<const T*> le;
        std::less<const T*> lt;
        return m_data != nullptr && le(m_data, element) && lt(element, m_data + m_count);
    }
    bool HoldsInStorage(const T* element) const
    {
        std::less_equal<const T*> le;
        std::less<const T*> lt;
        return m_data != nullptr && le(m_data, element) && lt(element, m_data + m_capacity);
    }

    T* m_data;
    int m_count;
    int m_capacity;
};

// The forms with N elements inside the object: G = 1 takes the heap rule past N, G = 0 never grows.
template <class T, int N, int G> class Array : public Array<T, 0, 1>
{
    static_assert(N > 0, "an array with inline elements holds at least one");
    static_assert(G == 0 || G == 1, "G is 1 for a growing array, 0 for a fixed one");
    using Base = Array<T, 0, 1>;

public:
    Array() noexcept = default;
    Array(const Array& other) : Base() { this->CopyFrom(other); }
    explicit Array(const Base& other) : Base() { this->CopyFrom(other); }

    Array& operator=(const Array& other)
    {
        Base::operator=(other);
        return *this;
    }
    Array& operator=(const Base& other)
    {
        Base::operator=(other);
        return *this;
    }

    ~Array() override { this->DestroyAndRelease(); }

    void Swap(Base& other) override
    {
        if (this != &other)
        {
            this->SwapByCopy(other);
        }
    }

protected:
    T* Allocate(int count, int& capacity, bool exact) override
    {
        if (G == 0 || count <= N)
        {
            capacity = N;
            return Inline();
        }
        return Base::Allocate(count, capacity, exact);
    }

    void Free(T* storage, int capacity) override
    {
        if (storage != Inline())
        {
            Base::Free(storage, capacity);
        }
    }

private:
    T* Inline() { return reinterpret_cast<T*>(m_inline); }

    alignas(T) unsigned char m_inline[sizeof(T) * N];
};

// An array with a reference count; the creator holds the first reference and the last Release deletes it.
template <class T, int N = 0, int G = 1> class RefArray : public Array<T, N, G>, public RefCountedImplicit
{
public:
    RefArray() = default;
    // A copy of count elements.
    RefArray(const T* elements, int count) { this->AddN(elements, count); }
};

} // namespace TarnUtil
