#pragma once

#include <cstdint>
#include <vector>

namespace ClientServerCore
{

// What an RpcManager sends through.
class RpcManagerHandler
{
public:
    virtual ~RpcManagerHandler() = default;
    virtual bool SendRpc(const void* data, int length) = 0;
};

// A handler for the packets of one 16-bit packet id.
class BasePacket
{
public:
    virtual ~BasePacket() = default;
    // The payload after the packet id and the second 16-bit field.
    virtual void Handle(const uint8_t* payload, int length) = 0;
};

// Dispatches packets that begin with a 16-bit packet id to handlers registered under that id. Byte-order
// mode 0 reads the id big-endian, modes 1 and 2 little-endian.
class RpcManager
{
public:
    static constexpr int cBucketCount = 64;

    RpcManager(int byteOrderMode, RpcManagerHandler* sender);
    ~RpcManager();

    RpcManager(const RpcManager&) = delete;
    RpcManager& operator=(const RpcManager&) = delete;

    // Registers a handler (not owned) under an id, replacing one registered before; null removes it.
    void RegisterPacket(uint16_t packetId, BasePacket* packet);
    int GetPacketCount() const { return m_count; }

    // True when a registered handler took the packet.
    bool ProcessPacket(const uint8_t* data, int length);

    RpcManagerHandler* GetSender() const { return m_sender; }

private:
    struct Entry
    {
        uint16_t id;
        BasePacket* packet;
    };

    uint16_t ReadId(const uint8_t* data) const;

    int m_mode;
    RpcManagerHandler* m_sender;
    std::vector<Entry> m_buckets[cBucketCount];
    int m_count = 0;
};

} // namespace ClientServerCore
