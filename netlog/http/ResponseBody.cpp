#include "netlog/http/ResponseBody.h"

#include <sys/mman.h>
#include <unistd.h>

namespace TinyHttp
{

namespace
{

size_t MappedLength(int capacity)
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (static_cast<size_t>(capacity) + page - 1) / page * page;
}

bool IsMapped(int capacity)
{
    return capacity >= ResponseBody::kMappedBytes;
}

} // namespace

ResponseBody::~ResponseBody()
{
    // The base destructor would hand the storage to the heap's Free slot.
    DestroyAndRelease();
}

unsigned char* ResponseBody::Allocate(int count, int& capacity, bool exact)
{
    capacity = HeapCapacity(count, m_capacity, exact);
    if (capacity == m_capacity && m_data != nullptr)
    {
        return m_data;
    }
    if (!IsMapped(capacity))
    {
        return RefArray::Allocate(count, capacity, exact);
    }
    void* block =
        mmap(nullptr, MappedLength(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<unsigned char*>(block);
}

void ResponseBody::Free(unsigned char* storage, int capacity)
{
    if (IsMapped(capacity))
    {
        munmap(storage, MappedLength(capacity));
    }
    else
    {
        RefArray::Free(storage, capacity);
    }
}

void ResponseBody::Grow(int capacity)
{
    if (capacity <= m_capacity)
    {
        return;
    }
    if (m_data != nullptr && IsMapped(m_capacity))
    {
        void* moved = mremap(m_data, MappedLength(m_capacity), MappedLength(capacity), MREMAP_MAYMOVE);
        if (moved != MAP_FAILED)
        {
            m_data = static_cast<unsigned char*>(moved);
            m_capacity = capacity;
            return;
        }
    }
    Reallocate(capacity, true);
}

void ResponseBody::Trim()
{
    const int count = GetCount();
    if (m_data != nullptr && IsMapped(m_capacity) && IsMapped(count))
    {
        if (MappedLength(count) < MappedLength(m_capacity))
        {
            // Shrinking in place always succeeds.
            mremap(m_data, MappedLength(m_capacity), MappedLength(count), 0);
        }
        m_capacity = count;
        return;
    }
    if (m_capacity - count > count / 8 + 64)
    {
        Reallocate(count, true);
    }
}

} // namespace TinyHttp
