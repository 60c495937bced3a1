/*
 * Keeps a body's bytes in one block of the C heap, so that Grow and Trim can resize it with
 * realloc while the array's own growth goes through the Allocate and Free hooks. Both paths use
 * the malloc family, so a block made by one can be resized or freed by the other.
 */
#include "netlog/http/ResponseBody.h"

#include <cstdlib>
#include <new>

namespace TinyHttp
{

namespace
{

unsigned char* Resize(unsigned char* storage, int capacity)
{
    // A failed realloc leaves the old block valid, and the throw comes before the callers change
    // m_data or m_capacity.
    void* block = std::realloc(storage, static_cast<size_t>(capacity));
    if (block == nullptr)
    {
        throw std::bad_alloc();
    }
    return static_cast<unsigned char*>(block);
}

} // namespace

ResponseBody::~ResponseBody()
{
    // The base destructor would hand the storage to the allocation hooks' Free.
    DestroyAndRelease();
}

unsigned char* ResponseBody::Allocate(int count, int& capacity, bool exact)
{
    capacity = HeapCapacity(count, m_capacity, exact);
    if (capacity == m_capacity && m_data != nullptr)
    {
        return m_data;
    }
    return capacity == 0 ? nullptr : static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity)));
}

void ResponseBody::Free(unsigned char* storage, int /*capacity*/)
{
    std::free(storage);
}

void ResponseBody::Grow(int capacity)
{
    if (capacity > m_capacity)
    {
        m_data = Resize(m_data, capacity);
        m_capacity = capacity;
    }
}

void ResponseBody::Trim()
{
    const int count = GetCount();
    if (count == m_capacity)
    {
        return;
    }
    // realloc to zero bytes may return null, which Resize would take for a failure.
    if (count == 0)
    {
        std::free(m_data);
        m_data = nullptr;
        m_capacity = 0;
        return;
    }
    m_data = Resize(m_data, count);
    m_capacity = count;
}

} // namespace TinyHttp
