#include "netlog/udp/LogicalPacket.h"

#include <climits>
#include <cstring>

namespace UdpLibrary
{

void LogicalPacket::FillParts(uint8_t* storage, const void* data, int length, const void* data2, int length2)
{
    if (data != nullptr && length > 0)
    {
        std::memcpy(storage, data, static_cast<size_t>(length));
    }
    if (data2 != nullptr && length2 > 0)
    {
        std::memcpy(storage + (length > 0 ? length : 0), data2, static_cast<size_t>(length2));
    }
}

int LogicalPacket::ClampLength(int length, int capacity)
{
    if (length < 0)
    {
        return 0;
    }
    return length > capacity ? capacity : length;
}

namespace
{

// The total of two part lengths, or -1 when either is negative or the sum does not fit in an int.
int TotalLength(int length, int length2)
{
    if (length < 0 || length2 < 0 || length > INT_MAX - length2)
    {
        return -1;
    }
    return length + length2;
}

} // namespace

SimpleLogicalPacket::SimpleLogicalPacket(const void* data, int length, const void* data2, int length2)
{
    length = length < 0 ? 0 : length;
    length2 = length2 < 0 ? 0 : length2;
    int total = TotalLength(length, length2);
    if (total < 0)
    {
        length2 = INT_MAX - length;
        total = INT_MAX;
    }
    if (total > 0)
    {
        m_data = static_cast<uint8_t*>(TarnUtil::Allocate(total, 0));
        if (m_data == nullptr)
        {
            return;
        }
        m_capacity = total;
        m_length = total;
        FillParts(m_data, data, length, data2, length2);
    }
}

SimpleLogicalPacket::~SimpleLogicalPacket()
{
    if (m_data != nullptr)
    {
        TarnUtil::Free(m_data, 0);
    }
}

LogicalPacket* CreateLogicalPacket(const void* data, int length, const void* data2, int length2)
{
    int total = TotalLength(length, length2);
    if (total < 0)
    {
        return nullptr;
    }
    if (total <= 128)
    {
        return new FixedLogicalPacket<128>(data, length, data2, length2);
    }
    if (total <= 256)
    {
        return new FixedLogicalPacket<256>(data, length, data2, length2);
    }
    if (total <= 512)
    {
        return new FixedLogicalPacket<512>(data, length, data2, length2);
    }
    if (total <= 1024)
    {
        return new FixedLogicalPacket<1024>(data, length, data2, length2);
    }
    return new SimpleLogicalPacket(data, length, data2, length2);
}

PooledLogicalPacket::PooledLogicalPacket(UdpPacketPool* pool) : m_pool(pool)
{
    m_pool->AddRef();
    m_capacity = pool->GetPooledPacketSize();
    if (m_capacity > 0)
    {
        m_data = static_cast<uint8_t*>(TarnUtil::Allocate(m_capacity, 0));
        if (m_data == nullptr)
        {
            m_capacity = 0;
        }
    }
    m_pool->Register(this);
}

PooledLogicalPacket::~PooledLogicalPacket()
{
    m_pool->Unregister(this);
    if (m_data != nullptr)
    {
        TarnUtil::Free(m_data, 0);
    }
    m_pool->Release();
}

void PooledLogicalPacket::Release()
{
    // A count of 1 means the caller holds the only reference, so nobody can take one meanwhile.
    if (GetRefCount() == 1 && m_pool->TakeBack(this))
    {
        return;
    }
    LogicalPacket::Release();
}

UdpPacketPool::UdpPacketPool(int pooledPacketSize, int maximum, int initial)
    : m_pooledPacketSize(pooledPacketSize < 0 ? 0 : pooledPacketSize), m_maximum(maximum < 0 ? 0 : maximum)
{
    int count = initial < m_maximum ? initial : m_maximum;
    for (int i = 0; i < count; ++i)
    {
        PooledLogicalPacket* packet = new PooledLogicalPacket(this);
        UdpGuard guard(m_lock);
        m_free.PushBack(packet);
    }
}

LogicalPacket* UdpPacketPool::CreatePacket(const void* data, int length, const void* data2, int length2)
{
    int total = TotalLength(length, length2);
    if (total < 0)
    {
        return nullptr;
    }
    if (m_maximum <= 0 || total > m_pooledPacketSize)
    {
        return CreateLogicalPacket(data, length, data2, length2);
    }
    PooledLogicalPacket* packet;
    {
        UdpGuard guard(m_lock);
        packet = m_open ? m_free.PopFront() : nullptr;
    }
    if (packet == nullptr)
    {
        packet = new PooledLogicalPacket(this);
        if (packet->m_capacity < total)
        {
            // Its storage could not be had: it is not kept, and a plain packet serves instead.
            packet->LogicalPacket::Release();
            return CreateLogicalPacket(data, length, data2, length2);
        }
    }
    LogicalPacket::FillParts(packet->m_data, data, length, data2, length2);
    packet->m_length = total;
    return packet;
}

void UdpPacketPool::Detach()
{
    UdpLinkedList<PooledLogicalPacket, &PooledLogicalPacket::m_freeLink> released;
    {
        UdpGuard guard(m_lock);
        m_open = false;
        while (PooledLogicalPacket* packet = m_free.PopFront())
        {
            released.PushBack(packet);
        }
    }
    // Deleted outside the lock; each one's Release finds the pool closed.
    while (PooledLogicalPacket* packet = released.PopFront())
    {
        packet->Release();
    }
}

int UdpPacketPool::GetFreeCount() const
{
    UdpGuard guard(m_lock);
    return m_free.Count();
}

int UdpPacketPool::GetTotalCount() const
{
    UdpGuard guard(m_lock);
    return m_all.Count();
}

bool UdpPacketPool::TakeBack(PooledLogicalPacket* packet)
{
    UdpGuard guard(m_lock);
    if (!m_open || m_free.Count() >= m_maximum || packet->m_capacity != m_pooledPacketSize)
    {
        return false;
    }
    packet->m_length = 0;
    m_free.PushBack(packet);
    return true;
}

void UdpPacketPool::Register(PooledLogicalPacket* packet)
{
    UdpGuard guard(m_lock);
    m_all.PushBack(packet);
}

void UdpPacketPool::Unregister(PooledLogicalPacket* packet)
{
    UdpGuard guard(m_lock);
    m_free.Remove(packet);
    m_all.Remove(packet);
}

} // namespace UdpLibrary
