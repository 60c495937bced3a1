#pragma once

#include "netlog/udp/UdpRefCount.h"

#include <cstdint>

namespace UdpLibrary
{

// An application packet held as an object, for the reliable queues and for event data. Made with a count of
// 1 for its creator. Its length can be lowered or raised again within the storage it was made with.
class LogicalPacket : public UdpRefCount
{
public:
    virtual const uint8_t* GetData() const = 0;
    virtual uint8_t* GetData() = 0;
    virtual int GetDataLen() const = 0;
    // Sets the length; the storage is not resized, so the length is kept within 0 and the storage size.
    virtual void SetDataLen(int length) = 0;
    // False for every packet class here: a packet whose data begins with 0 is escaped when sent.
    virtual bool IsInternalPacket() const { return false; }
    // Bytes of storage the packet was made with.
    virtual int GetCapacity() const = 0;

    // Copies the two parts (a null part leaves its bytes unwritten) into storage.
    static void FillParts(uint8_t* storage, const void* data, int length, const void* data2, int length2);
    static int ClampLength(int length, int capacity);
};

// A heap buffer of exactly the packet's length.
class SimpleLogicalPacket : public LogicalPacket
{
public:
    SimpleLogicalPacket(const void* data, int length, const void* data2 = nullptr, int length2 = 0);
    ~SimpleLogicalPacket() override;

    const uint8_t* GetData() const override { return m_data; }
    uint8_t* GetData() override { return m_data; }
    int GetDataLen() const override { return m_length; }
    void SetDataLen(int length) override { m_length = ClampLength(length, m_capacity); }
    int GetCapacity() const override { return m_capacity; }

private:
    uint8_t* m_data = nullptr;
    int m_length = 0;
    int m_capacity = 0;
};

// N bytes inside the object.
template <int N> class FixedLogicalPacket : public LogicalPacket
{
public:
    static constexpr int cCapacity = N;

    // The two parts must fit in N bytes together (CreateLogicalPacket picks the size); longer parts are cut.
    FixedLogicalPacket(const void* data, int length, const void* data2 = nullptr, int length2 = 0)
    {
        length = ClampLength(length, N);
        length2 = ClampLength(length2, N - length);
        FillParts(m_data, data, length, data2, length2);
        m_length = length + length2;
    }

    const uint8_t* GetData() const override { return m_data; }
    uint8_t* GetData() override { return m_data; }
    int GetDataLen() const override { return m_length; }
    void SetDataLen(int length) override { m_length = ClampLength(length, N); }
    int GetCapacity() const override { return N; }

private:
    uint8_t m_data[N];
    int m_length = 0;
};

// A new packet (count 1) holding the two parts one after the other: a FixedLogicalPacket over 128, 256, 512
// or 1024 bytes, the smallest that holds the total, else a SimpleLogicalPacket. Null for a negative length
// or a total that does not fit in an int.
LogicalPacket* CreateLogicalPacket(const void* data, int length, const void* data2 = nullptr,
                                   int length2 = 0);

class UdpPacketPool;

// A packet of a manager's packet pool: storage of the pooled packet size. Releasing the last reference
// hands it back to the pool's free list (where it keeps a count of 1) while the pool is open and not full;
// otherwise it is deleted.
class PooledLogicalPacket : public LogicalPacket
{
public:
    const uint8_t* GetData() const override { return m_data; }
    uint8_t* GetData() override { return m_data; }
    int GetDataLen() const override { return m_length; }
    void SetDataLen(int length) override { m_length = ClampLength(length, m_capacity); }
    int GetCapacity() const override { return m_capacity; }
    void Release() override;

    UdpListLink<PooledLogicalPacket> m_allLink;
    UdpListLink<PooledLogicalPacket> m_freeLink;

private:
    friend class UdpPacketPool;
    explicit PooledLogicalPacket(UdpPacketPool* pool);
    ~PooledLogicalPacket() override;

    UdpPacketPool* m_pool; // holds a reference, so the pool outlives its packets
    uint8_t* m_data = nullptr;
    int m_length = 0;
    int m_capacity = 0;
};

// The packet pool a manager keeps: every pooled packet it made and the free ones ready for reuse. The
// manager holds the creation reference, calls Detach when it is destroyed and then releases it; packets
// still in use are deleted when their last reference goes.
class UdpPacketPool : public UdpGuardedRefCount
{
public:
    // Makes min(initial, maximum) packets into the free list. Negative sizes count as 0.
    UdpPacketPool(int pooledPacketSize, int maximum, int initial);

    // A packet holding the two parts: from the free list or a new pooled one when the maximum is above 0 and
    // the total fits the pooled packet size; otherwise CreateLogicalPacket. Null as CreateLogicalPacket.
    LogicalPacket* CreatePacket(const void* data, int length, const void* data2 = nullptr, int length2 = 0);

    // Stops pooling: the free packets are deleted and packets released later are deleted, not kept.
    void Detach();

    int GetPooledPacketSize() const { return m_pooledPacketSize; }
    int GetMaximum() const { return m_maximum; }
    int GetFreeCount() const;
    // Pooled packets alive, free or in use.
    int GetTotalCount() const;

private:
    friend class PooledLogicalPacket;
    ~UdpPacketPool() override = default;

    // Called by a packet whose last application reference goes: true when the pool keeps it.
    bool TakeBack(PooledLogicalPacket* packet);
    void Register(PooledLogicalPacket* packet);
    void Unregister(PooledLogicalPacket* packet);

    mutable UdpLock m_lock;
    int m_pooledPacketSize;
    int m_maximum;
    bool m_open = true;
    UdpLinkedList<PooledLogicalPacket, &PooledLogicalPacket::m_allLink> m_all;
    UdpLinkedList<PooledLogicalPacket, &PooledLogicalPacket::m_freeLink> m_free;
};

} // namespace UdpLibrary
