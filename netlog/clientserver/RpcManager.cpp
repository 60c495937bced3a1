/*
 * Keeps packet handlers in a small hash table keyed by packet id and passes each incoming packet,
 * without its four header bytes, to the handler registered for its id.
 */
#include "netlog/clientserver/RpcManager.h"

#include <algorithm>

namespace ClientServerCore
{

RpcManager::RpcManager(int byteOrderMode, RpcManagerHandler* sender) : m_mode(byteOrderMode), m_sender(sender)
{
}

RpcManager::~RpcManager() = default;

void RpcManager::RegisterPacket(uint16_t packetId, BasePacket* packet)
{
    // Ids 64 apart share a bucket (0x0102 and 0x0142 both land in bucket 2), so each lookup
    // compares the full id as well.
    std::vector<Entry>& bucket = m_buckets[packetId % cBucketCount];
    auto it =
        std::find_if(bucket.begin(), bucket.end(), [packetId](const Entry& e) { return e.id == packetId; });
    if (it != bucket.end())
    {
        if (packet != nullptr)
        {
            it->packet = packet;
            return;
        }
        bucket.erase(it);
        --m_count;
        return;
    }
    if (packet != nullptr)
    {
        bucket.push_back({packetId, packet});
        ++m_count;
    }
}

uint16_t RpcManager::ReadId(const uint8_t* data) const
{
    // The bytes 01 02 read as 0x0102 here and as 0x0201 in the other modes.
    if (m_mode == 0)
    {
        return static_cast<uint16_t>((data[0] << 8) | data[1]);
    }
    return static_cast<uint16_t>(data[0] | (data[1] << 8));
}

bool RpcManager::ProcessPacket(const uint8_t* data, int length)
{
    if (m_count == 0 || m_mode < 0 || m_mode > 2 || data == nullptr || length < 0)
    {
        return false;
    }
    // A packet of 0 or 1 bytes counts as id 0, so a handler registered under 0 receives it with an
    // empty payload.
    uint16_t id = length >= 2 ? ReadId(data) : 0;
    const std::vector<Entry>& bucket = m_buckets[id % cBucketCount];
    auto it = std::find_if(bucket.begin(), bucket.end(), [id](const Entry& e) { return e.id == id; });
    if (it == bucket.end())
    {
        return false;
    }
    // The id and the second 16-bit field are skipped; a packet too short for them hands over nothing.
    int skip = std::min(length, 4);
    it->packet->Handle(data + skip, length - skip);
    return true;
}

} // namespace ClientServerCore
