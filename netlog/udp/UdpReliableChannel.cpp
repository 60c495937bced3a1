#include "netlog/udp/UdpReliableChannel.h"

#include "netlog/udp/LogicalPacket.h"
#include "netlog/udp/UdpUtility.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace UdpLibrary
{

namespace
{

// The smallest payload a channel plans for: a first fragment must keep room for data after its total.
constexpr int cMinimumPayload = 8;
constexpr int cMaxWakeDelay = 600000;
constexpr size_t cDueListSize = 1000;
// The largest group: this many payloads, and no more than this many bytes.
constexpr int cGroupSpanPayloads = 64;
constexpr int cGroupSpanBytes = 65536;
// The least quiet time before the oldest unacknowledged entry is sent again to ask for an acknowledgement.
constexpr int64_t cMinProbeDelay = 10;

int ToInt(int64_t value)
{
    return value > 2147483647 ? 2147483647
                              : (value < -2147483647 - 1 ? -2147483647 - 1 : static_cast<int>(value));
}

} // namespace

UdpReliableChannel::UdpReliableChannel(int number, UdpConnection* connection, const UdpReliableConfig& config)
    : m_number(number), m_connection(connection), m_config(AdjustedReliableConfig(config))
{
    int packetSize = m_config.channelPacketSize;
    if (packetSize <= 0 || packetSize > connection->m_maxRawPacketSize)
    {
        packetSize = connection->m_maxRawPacketSize;
    }
    int payload = packetSize - connection->m_encryptExpansion - connection->m_crcBytes -
                  ReliablePacketHeader::cHeaderSize;
    if (m_config.sendCap > 0)
    {
        payload = std::min(payload, m_config.sendCap);
    }
    m_payloadSize = std::max(payload, cMinimumPayload);
    // Packets queued together share groups of up to a few payloads, cut into full-sized pieces when the
    // group is numbered, so that datagrams leave full; a packet too large for a group travels alone. The
    // peer reassembles such a group like any large packet, so it stays within the largest one accepted.
    // A peer that takes whole packets ahead of order gets groups of one payload, which stay whole.
    m_groupSpan = std::max(m_payloadSize, std::min({cGroupSpanPayloads * m_payloadSize, cGroupSpanBytes,
                                                    connection->m_params.maxReassembledSize}));
    if (m_config.deliverEarlyPackets)
    {
        m_groupSpan = m_payloadSize;
    }
    if (!m_config.groupSmallPackets)
    {
        m_groupSpan = 0;
    }
    // A channel that may never have one payload outstanding could never send.
    m_config.maxOutstandingBytes = std::max(m_config.maxOutstandingBytes, m_payloadSize);

    int64_t p = m_payloadSize;
    m_minimumWindow = std::max<int64_t>(p, m_config.minCongestionWindow);
    m_initialWindow = std::max({std::min<int64_t>(4 * p, std::max<int64_t>(2 * p, 4380)),
                                static_cast<int64_t>(m_config.initialCongestionWindow), m_minimumWindow});
    m_congestionWindow = m_initialWindow;
    m_slowStartThreshold =
        std::min<int64_t>(m_config.maxOutstandingBytes, p * m_config.maxOutstandingPackets);
    // What is in flight should fit the peer's receive buffer and our send buffer, or a socket drops the
    // excess and it comes back as resends. Both ends of a connection normally run with the same socket
    // buffer settings, so the smaller of ours stands for both (0 leaves a buffer at the system's size,
    // which sets no bound here). A buffer holds a little less than its size in full datagrams of a few
    // hundred bytes and more in larger ones, and the peer reads while a window arrives, so the window may
    // grow to the buffer's size.
    m_windowCap = std::numeric_limits<int64_t>::max();
    for (int buffer : {connection->m_params.incomingBufferSize, connection->m_params.outgoingBufferSize})
    {
        if (buffer > 0)
        {
            m_windowCap = std::min<int64_t>(m_windowCap, buffer);
        }
    }
    m_windowCap = std::max(m_windowCap, m_initialWindow);

    m_ring.resize(static_cast<size_t>(m_config.maxOutstandingPackets));
    m_early.resize(static_cast<size_t>(m_config.earlyArrivalSlots));
    m_dueList.reserve(cDueListSize);
}

UdpReliableChannel::~UdpReliableChannel()
{
    for (LogicalPacket* packet : m_queue)
    {
        packet->Release();
    }
    if (m_group != nullptr)
    {
        m_group->Release();
    }
    for (OutgoingEntry& entry : m_ring)
    {
        if (entry.packet != nullptr)
        {
            entry.packet->Release();
        }
    }
    for (EarlyEntry& entry : m_early)
    {
        if (entry.packet != nullptr)
        {
            entry.packet->Release();
        }
    }
    FreeReassembly();
}

void UdpReliableChannel::FreeReassembly()
{
    delete[] m_reassembly;
    m_reassembly = nullptr;
    m_reassemblyTotal = 0;
    m_reassemblyReceived = 0;
}

int64_t UdpReliableChannel::TotalPendingBytes() const
{
    return m_ringBytes + m_queuedBytes + (m_group != nullptr ? m_groupPosition : 0);
}

int UdpReliableChannel::ResendCap() const
{
    return m_config.resendDelayCap;
}

void UdpReliableChannel::Send(const uint8_t* data, int length, const uint8_t* data2, int length2)
{
    int total = length + length2;
    if (total <= 0)
    {
        return;
    }
    if (m_queue.empty() && m_group == nullptr)
    {
        m_nextProcessTime = 0;
        m_connection->RequestImmediateTimeSlice();
    }
    int member = VariableValueSize(static_cast<uint32_t>(total)) + total;
    if (m_group != nullptr && m_groupPosition + member > m_groupSpan)
    {
        CloseGroup();
    }
    if (2 + member <= m_groupSpan)
    {
        if (!MakeGroupRoom(member))
        {
            return;
        }
        uint8_t* bytes = m_group->GetData();
        m_groupPosition += PutVariableValue(bytes + m_groupPosition, m_groupCapacity - m_groupPosition,
                                            static_cast<uint32_t>(total));
        if (length > 0)
        {
            std::memcpy(bytes + m_groupPosition, data, static_cast<size_t>(length));
        }
        if (length2 > 0)
        {
            std::memcpy(bytes + m_groupPosition + length, data2, static_cast<size_t>(length2));
        }
        m_groupPosition += total;
        ++m_groupCount;
        return;
    }
    CloseGroup();
    LogicalPacket* packet = m_connection->NewPacket(data, length, data2, length2);
    if (packet == nullptr)
    {
        return;
    }
    m_queue.push_back(packet);
    m_queuedBytes += total;
}

bool UdpReliableChannel::MakeGroupRoom(int member)
{
    if (m_group != nullptr && m_groupPosition + member <= m_groupCapacity)
    {
        return true;
    }
    // A group starts at one payload and grows by doubling up to its span, keeping what it holds.
    int capacity = m_group != nullptr ? m_groupCapacity : m_payloadSize;
    int needed = (m_group != nullptr ? m_groupPosition : 2) + member;
    while (capacity < needed)
    {
        capacity = std::min(2 * capacity, m_groupSpan);
    }
    LogicalPacket* grown = m_connection->NewPacket(nullptr, capacity);
    if (grown == nullptr)
    {
        return false;
    }
    uint8_t* bytes = grown->GetData();
    if (m_group != nullptr)
    {
        std::memcpy(bytes, m_group->GetData(), static_cast<size_t>(m_groupPosition));
        m_group->Release();
    }
    else
    {
        bytes[0] = 0;
        bytes[1] = cUdpPacketGroup;
        m_groupPosition = 2;
        m_groupCount = 0;
    }
    m_group = grown;
    m_groupCapacity = capacity;
    return true;
}

void UdpReliableChannel::CloseGroup()
{
    if (m_group == nullptr)
    {
        return;
    }
    LogicalPacket* group = m_group;
    m_group = nullptr;
    uint8_t* bytes = group->GetData();
    if (m_groupCount == 1)
    {
        // A group of one travels as that member alone.
        uint32_t size = 0;
        int sizeBytes = GetVariableValue(bytes + 2, m_groupPosition - 2, &size);
        std::memmove(bytes, bytes + 2 + sizeBytes, size);
        group->SetDataLen(static_cast<int>(size));
    }
    else
    {
        group->SetDataLen(m_groupPosition);
    }
    m_groupPosition = 0;
    m_groupCount = 0;
    m_queue.push_back(group);
    m_queuedBytes += group->GetDataLen();
}

bool UdpReliableChannel::TakeFromQueue(int64_t budget)
{
    bool numbered = false;
    int64_t ringSize = static_cast<int64_t>(m_ring.size());
    while (m_nextId - m_oldestUnacked < ringSize && budget > 0)
    {
        if (m_queue.empty())
        {
            CloseGroup();
        }
        if (m_queue.empty())
        {
            break;
        }
        LogicalPacket* head = m_queue.front();
        int length = head->GetDataLen();
        int rest = length - m_headOffset;
        if (rest <= 0)
        {
            m_queue.pop_front();
            head->Release();
            m_headOffset = 0;
            continue;
        }
        bool whole = m_headOffset == 0 && length <= m_payloadSize;
        int piece = std::min(m_payloadSize, rest);
        if (!whole && m_headOffset == 0)
        {
            piece = m_payloadSize - 4; // room for the total length
        }
        OutgoingEntry& entry = m_ring[static_cast<size_t>(m_nextId % ringSize)];
        head->AddRef();
        entry = OutgoingEntry();
        entry.packet = head;
        entry.data = head->GetData() + m_headOffset;
        entry.length = piece;
        entry.fragment = !whole;
        entry.firstFragment = !whole && m_headOffset == 0;
        m_ringBytes += piece;
        m_queuedBytes -= piece;
        m_headOffset += piece;
        budget -= piece;
        ++m_nextId;
        numbered = true;
        if (m_headOffset >= length)
        {
            m_queue.pop_front();
            head->Release();
            m_headOffset = 0;
        }
    }
    return numbered;
}

void UdpReliableChannel::SendEntry(int64_t id, OutgoingEntry& entry, int64_t now, bool probe)
{
    if (entry.sendCount < 2147483647)
    {
        ++entry.sendCount;
    }
    entry.lastSend = now;
    entry.probed = probe;
    uint8_t header[ReliablePacketHeader::cHeaderSize + 4];
    uint32_t total = static_cast<uint32_t>(entry.packet->GetDataLen());
    int headerLength =
        ReliablePacketHeader::EncodeHeader(header, sizeof(header), m_number, entry.fragment,
                                           static_cast<uint16_t>(id), entry.firstFragment ? &total : nullptr);
    m_connection->BufferedSend(header, headerLength, entry.data, entry.length);
    m_connection->m_multiHoldsReliable = true;
    entry.lastSerial = ++m_sendSerial;
    if (entry.firstSerial == 0)
    {
        entry.firstSerial = entry.lastSerial;
    }
}

int UdpReliableChannel::GiveTime()
{
    int64_t now = m_connection->Now();
    if (now < m_nextProcessTime)
    {
        return ToInt(std::min<int64_t>(m_nextProcessTime - now, cMaxWakeDelay));
    }
    if (m_config.minPassInterval > 0)
    {
        int age = ClockAge(now, m_lastPassTime);
        if (age < m_config.minPassInterval)
        {
            return m_config.minPassInterval - age;
        }
    }
    int64_t resendDelay = std::min<int64_t>(
        static_cast<int64_t>(m_config.resendDelayPercent) * m_pingEstimate / 100 + m_config.resendDelayBase,
        m_config.resendDelayCap);
    resendDelay = std::max<int64_t>(resendDelay, 0);
    m_windowFull = false;
    int64_t wake = cMaxWakeDelay;
    int64_t ringSize = static_cast<int64_t>(m_ring.size());

    if (m_oldestUnacked == m_nextId && m_queue.empty() && m_group == nullptr)
    {
        m_congestionWindow = m_initialWindow;
    }
    else
    {
        int64_t sentThisSlice = 0;
        bool repeat = true;
        while (repeat)
        {
            repeat = false;
            int64_t window = std::min<int64_t>(m_congestionWindow, m_config.maxOutstandingBytes);
            int64_t budget = window;
            int64_t inFlight = 0;
            bool moreDue = false;
            m_dueList.clear();
            int64_t threshold = now - resendDelay;
            for (int64_t id = m_oldestUnacked;; ++id)
            {
                if (id == m_nextId && !TakeFromQueue(budget))
                {
                    break;
                }
                OutgoingEntry& entry = m_ring[static_cast<size_t>(id % ringSize)];
                if (entry.data == nullptr)
                {
                    continue;
                }
                budget -= entry.length;
                if (entry.lastSend >= threshold && entry.lastSerial >= m_lastAckedFirstSerial)
                {
                    inFlight += entry.length;
                    wake = std::min(wake, entry.lastSend + resendDelay - now);
                }
                else if (m_dueList.size() < cDueListSize)
                {
                    m_dueList.push_back(id);
                }
                else
                {
                    moreDue = true;
                }
                if (entry.lastSend == 0 && budget <= 0)
                {
                    break;
                }
            }

            bool reductionAllowed = ClockAge(now, m_lastReductionTime) > m_pingEstimate;
            int holeResendsThisPass = 0;
            bool capped = false;
            for (int64_t id : m_dueList)
            {
                if (inFlight >= window)
                {
                    break;
                }
                OutgoingEntry& entry = m_ring[static_cast<size_t>(id % ringSize)];
                if (entry.data == nullptr)
                {
                    continue;
                }
                if (entry.lastSend == 0)
                {
                    entry.firstSend = now;
                }
                else
                {
                    if (m_connection->m_params.unacknowledgedTimeout > 0 &&
                        ClockAge(now, entry.firstSend) > m_connection->m_params.unacknowledgedTimeout)
                    {
                        m_connection->Disconnect(cDisconnectReasonUnacknowledgedTimeout);
                        return 0;
                    }
                    if (entry.lastSerial >= m_lastAckedFirstSerial)
                    {
                        // Nothing sent after it was acknowledged: the path lost it, or the estimate is short.
                        if (reductionAllowed)
                        {
                            m_slowStartThreshold =
                                std::max(m_congestionWindow / 2, 2 * static_cast<int64_t>(m_payloadSize));
                            m_congestionWindow = m_initialWindow;
                            if (m_pingEstimate < ResendCap())
                            {
                                m_pingEstimate = std::min(m_pingEstimate + 100, ResendCap());
                            }
                            reductionAllowed = false;
                            m_lastReductionTime = now;
                        }
                        CountTimeoutResend();
                    }
                    else
                    {
                        // A later packet was acknowledged first: this one fell into a hole. The path still
                        // delivers, a milder sign than a time-out: the window steps back by a quarter, never
                        // below the window a time-out would leave, and grows back at the slow-start pace
                        // to where it was.
                        if (reductionAllowed && holeResendsThisPass > m_config.holeResendTolerance)
                        {
                            m_slowStartThreshold = m_congestionWindow;
                            m_congestionWindow = std::max(m_congestionWindow * 3 / 4, m_initialWindow);
                            reductionAllowed = false;
                            m_lastReductionTime = now;
                        }
                        ++holeResendsThisPass;
                        ++m_holeResends;
                        ++m_connection->m_stats.holeResends;
                        m_connection->Count(cCounterHoleResends);
                    }
                }
                SendEntry(id, entry, now);
                wake = std::min(wake, resendDelay);
                inFlight += entry.length;
                sentThisSlice += entry.length;
                m_lastPassTime = now;
                if (m_config.sendCap > 0 && sentThisSlice >= m_config.sendCap)
                {
                    capped = true;
                    break;
                }
            }
            if (inFlight >= window)
            {
                m_windowFull = true;
            }
            repeat = moreDue && !m_windowFull && !capped;
        }
        wake = std::min(wake, ProbeWhenQuiet(now, resendDelay));
    }

    int64_t delay = std::max<int64_t>(
        {0, wake, static_cast<int64_t>(m_config.minPassInterval) - ClockAge(now, m_lastPassTime)});
    m_nextProcessTime = now + delay;
    return ToInt(delay);
}

int64_t UdpReliableChannel::ProbeWhenQuiet(int64_t now, int64_t resendDelay)
{
    // Nothing is due and nothing has been heard for a while: a resent hole, the last datagram or the
    // acknowledgement of them may be lost, and with nothing new sent after them no hole would show. The
    // oldest entry goes once more: it arrives, or its acknowledgement tells what did. The others keep their
    // time-out resends.
    int64_t probeDelay = std::max<int64_t>(2 * static_cast<int64_t>(m_pingEstimate), cMinProbeDelay);
    if (probeDelay >= resendDelay)
    {
        return cMaxWakeDelay;
    }
    int64_t ringSize = static_cast<int64_t>(m_ring.size());
    for (int64_t id = m_oldestUnacked; id < m_nextId; ++id)
    {
        OutgoingEntry& entry = m_ring[static_cast<size_t>(id % ringSize)];
        if (entry.data == nullptr || entry.lastSend == 0)
        {
            continue;
        }
        int64_t quiet = now - std::max(entry.lastSend, m_lastAckTime);
        if (quiet < probeDelay)
        {
            return probeDelay - quiet;
        }
        SendEntry(id, entry, now, true);
        CountTimeoutResend();
        return probeDelay;
    }
    return cMaxWakeDelay;
}

void UdpReliableChannel::CountTimeoutResend()
{
    ++m_timeoutResends;
    ++m_connection->m_stats.timeoutResends;
    m_connection->Count(cCounterTimeoutResends);
}

int64_t UdpReliableChannel::ExpandAckId(uint16_t id16) const
{
    int64_t candidate = (m_nextId & ~static_cast<int64_t>(0xFFFF)) | id16;
    if (candidate > m_nextId)
    {
        candidate -= 0x10000;
    }
    return candidate;
}

void UdpReliableChannel::Acknowledge(int64_t id, bool named)
{
    if (id < m_oldestUnacked || id >= m_nextId)
    {
        return;
    }
    int64_t ringSize = static_cast<int64_t>(m_ring.size());
    OutgoingEntry& entry = m_ring[static_cast<size_t>(id % ringSize)];
    if (entry.data == nullptr)
    {
        return;
    }
    m_nextProcessTime = 0;
    m_lastAckTime = m_connection->Now();
    if (m_windowFull)
    {
        int64_t p = m_payloadSize;
        if (m_congestionWindow < m_slowStartThreshold)
        {
            m_congestionWindow += p;
        }
        else
        {
            m_congestionWindow += std::max<int64_t>(1, p * p / std::max<int64_t>(m_congestionWindow, 1));
        }
        m_congestionWindow = std::min(m_congestionWindow, m_windowCap);
    }
    // Only a packet sent once and named by the acknowledgement tells the round trip. One that was never
    // sent (an acknowledgement that came before it left) tells nothing, and neither do the ones an
    // acknowledge-all covers below the id it names: they may have arrived long before, early, behind a
    // hole.
    if (named && entry.firstSend != 0 && entry.firstSend == entry.lastSend)
    {
        int64_t sample = ClockAge(m_connection->Now(), entry.firstSend);
        m_pingEstimate = ToInt((sample + 3 * static_cast<int64_t>(m_pingEstimate)) / 4);
    }
    // A probe leaves after a quiet time in which any answer to earlier sends would have come back, so
    // its acknowledgement answers the probe itself: whatever was sent before it and is still missing was
    // lost, and is resent at once as a hole.
    m_lastAckedFirstSerial =
        std::max(m_lastAckedFirstSerial, named && entry.probed ? entry.lastSerial : entry.firstSerial);
    m_ringBytes -= entry.length;
    entry.packet->Release();
    entry = OutgoingEntry();
    while (m_oldestUnacked < m_nextId &&
           m_ring[static_cast<size_t>(m_oldestUnacked % ringSize)].data == nullptr)
    {
        ++m_oldestUnacked;
    }
}

void UdpReliableChannel::ProcessAck(const uint8_t* data, int length)
{
    AckPacket ack;
    if (length < AckPacket::cSize || !AckPacket::Decode(data, length, &ack))
    {
        m_connection->PacketCorrupt(data, length, cCorruptReasonAckTooShort);
        return;
    }
    Acknowledge(ExpandAckId(ack.reliableId), true);
}

void UdpReliableChannel::ProcessAckAll(const uint8_t* data, int length)
{
    AckPacket ack;
    if (length < AckPacket::cSize || !AckPacket::Decode(data, length, &ack))
    {
        m_connection->PacketCorrupt(data, length, cCorruptReasonAckTooShort);
        return;
    }
    int64_t id = ExpandAckId(ack.reliableId);
    if (id < m_oldestUnacked)
    {
        // A copy or a late arrival of one already taken: it tells nothing about the path.
        return;
    }
    for (int64_t each = m_oldestUnacked; each <= id && each < m_nextId; ++each)
    {
        Acknowledge(each, each == id);
    }
}

void UdpReliableChannel::ProcessIncoming(const uint8_t* data, int length, int depth)
{
    ReliablePacketHeader header;
    if (length < ReliablePacketHeader::cHeaderSize + 1 ||
        !ReliablePacketHeader::Decode(data, length, &header))
    {
        m_connection->PacketCorrupt(data, length, cCorruptReasonReliableTooShort);
        return;
    }
    int64_t slots = static_cast<int64_t>(m_early.size());
    int64_t id = (m_nextExpected & ~static_cast<int64_t>(0xFFFF)) | header.reliableId;
    if (id < m_nextExpected - 30000)
    {
        id += 0x10000;
    }
    else if (id > m_nextExpected + 30000)
    {
        id -= 0x10000;
    }
    if (id != m_nextExpected)
    {
        m_connection->m_lastDisorderTime = m_connection->Now();
    }

    if (id >= m_nextExpected + slots)
    {
        return; // too far ahead to keep: the sender resends it
    }

    if (id < m_nextExpected)
    {
        ++m_duplicates;
        ++m_connection->m_stats.duplicates;
        m_connection->Count(cCounterDuplicates);
    }
    else if (id == m_nextExpected)
    {
        EarlyEntry& own = m_early[static_cast<size_t>(id % slots)];
        if (own.state != EarlyEntry::cEmpty && own.id == id)
        {
            if (own.packet != nullptr)
            {
                own.packet->Release();
            }
            own = EarlyEntry();
        }
        // The id advances before the data is handed on, so that packets processed meanwhile see it.
        ++m_nextExpected;
        Deliver(header.payload, header.payloadLength, header.fragment, depth);
        while (m_connection->m_status == UdpConnection::cStatusConnected)
        {
            EarlyEntry& entry = m_early[static_cast<size_t>(m_nextExpected % slots)];
            if (entry.state == EarlyEntry::cEmpty || entry.id != m_nextExpected)
            {
                break;
            }
            EarlyEntry taken = entry;
            entry = EarlyEntry();
            ++m_nextExpected;
            if (taken.state == EarlyEntry::cHeld)
            {
                Deliver(taken.packet->GetData(), taken.packet->GetDataLen(), taken.fragment, depth);
            }
            if (taken.packet != nullptr)
            {
                taken.packet->Release();
            }
        }
    }
    else
    {
        ++m_earlyArrivals;
        ++m_connection->m_stats.earlyArrivals;
        m_connection->Count(cCounterEarlyArrivals);
        EarlyEntry& entry = m_early[static_cast<size_t>(id % slots)];
        if (entry.state != EarlyEntry::cEmpty && entry.id < m_nextExpected)
        {
            // Left behind by an id that was passed while the connection was ending.
            if (entry.packet != nullptr)
            {
                entry.packet->Release();
            }
            entry = EarlyEntry();
        }
        if (entry.state == EarlyEntry::cEmpty)
        {
            entry.id = id;
            entry.fragment = header.fragment;
            // While an earlier packet is being reassembled, a whole packet from further ahead is held for
            // its turn: it belongs after that packet, and a lost fragment is no fault of the sender.
            if (!header.fragment && m_config.deliverEarlyPackets && m_reassembly == nullptr)
            {
                entry.state = EarlyEntry::cDeliveredEarly;
                m_connection->ProcessCookedPacket(header.payload, header.payloadLength, depth + 1);
            }
            else
            {
                entry.packet = m_connection->NewPacket(header.payload, header.payloadLength);
                entry.state = entry.packet != nullptr ? EarlyEntry::cHeld : EarlyEntry::cEmpty;
            }
        }
        else
        {
            ++m_duplicates;
            ++m_connection->m_stats.duplicates;
            m_connection->Count(cCounterDuplicates);
        }
    }

    if (m_connection->m_status != UdpConnection::cStatusConnected)
    {
        return;
    }
    if (id >= m_nextExpected)
    {
        SendAck(false, id);
    }
    else
    {
        SendAck(true, m_nextExpected - 1);
    }
}

void UdpReliableChannel::Deliver(const uint8_t* data, int length, bool fragment, int depth)
{
    if (!fragment)
    {
        if (m_reassembly != nullptr)
        {
            m_connection->PacketCorrupt(data, length, cCorruptReasonReliableDuringReassembly);
            return;
        }
        m_connection->ProcessCookedPacket(data, length, depth + 1);
        return;
    }
    if (m_reassembly == nullptr)
    {
        uint32_t total = 0;
        if (!ReadFragmentTotal(data, length, &total))
        {
            m_connection->PacketCorrupt(data, length, cCorruptReasonFragmentBadLength);
            return;
        }
        int64_t limit = std::max(0, m_connection->m_params.maxReassembledSize);
        if (static_cast<int64_t>(total) > limit)
        {
            m_connection->PacketCorrupt(data, length, cCorruptReasonFragmentTooLarge);
            return;
        }
        m_reassembly = new (std::nothrow) uint8_t[total];
        if (m_reassembly == nullptr)
        {
            m_connection->PacketCorrupt(data, length, cCorruptReasonFragmentTooLarge);
            return;
        }
        m_reassemblyTotal = static_cast<int>(total);
        m_reassemblyReceived = 0;
        data += 4;
        length -= 4;
    }
    int take = std::min(length, m_reassemblyTotal - m_reassemblyReceived);
    if (take > 0)
    {
        std::memcpy(m_reassembly + m_reassemblyReceived, data, static_cast<size_t>(take));
        m_reassemblyReceived += take;
    }
    if (m_reassemblyReceived == m_reassemblyTotal)
    {
        // Taken out first: what the packet causes may start the next reassembly.
        uint8_t* whole = m_reassembly;
        int total = m_reassemblyTotal;
        m_reassembly = nullptr;
        m_reassemblyTotal = 0;
        m_reassemblyReceived = 0;
        m_connection->ProcessCookedPacket(whole, total, depth + 1);
        delete[] whole;
    }
}

void UdpReliableChannel::SendAck(bool all, int64_t id)
{
    AckPacket ack;
    ack.channel = m_number;
    ack.all = all;
    ack.reliableId = static_cast<uint16_t>(id);
    uint8_t bytes[AckPacket::cSize];
    ack.Encode(bytes, sizeof(bytes));
    // Only an acknowledge-all may take the place of the one waiting: a single acknowledge of an early
    // arrival says something the later acknowledge-all does not.
    if (all && m_pendingAck != nullptr && m_config.replacePendingAckAll)
    {
        std::memcpy(m_pendingAck, bytes, sizeof(bytes));
        return;
    }
    uint8_t* where = m_connection->BufferedSend(bytes, sizeof(bytes));
    m_connection->m_multiHoldsReliable = true;
    if (all && where != nullptr)
    {
        m_pendingAck = where;
    }
}

void UdpReliableChannel::GetStatus(UdpConnection::ChannelStatus* status) const
{
    int64_t now = m_connection->Now();
    status->totalPendingBytes = ToInt(TotalPendingBytes());
    status->queuedPackets = static_cast<int>(m_queue.size());
    status->queuedBytes = ToInt(m_queuedBytes);
    status->incomingLargeTotal = m_reassembly != nullptr ? m_reassemblyTotal : 0;
    status->incomingLargeSoFar = m_reassembly != nullptr ? m_reassemblyReceived : 0;
    status->earlyArrivals = ToInt(m_earlyArrivals);
    status->duplicates = ToInt(m_duplicates);
    status->holeResends = ToInt(m_holeResends);
    status->timeoutResends = ToInt(m_timeoutResends);
    status->slowStartThreshold = ToInt(m_slowStartThreshold);
    status->congestionWindowSize = ToInt(m_congestionWindow);
    status->ackAveragePing = m_pingEstimate;
    if (m_oldestUnacked < m_nextId)
    {
        const OutgoingEntry& oldest =
            m_ring[static_cast<size_t>(m_oldestUnacked % static_cast<int64_t>(m_ring.size()))];
        if (oldest.data != nullptr)
        {
            status->oldestUnacknowledgedAge = oldest.firstSend != 0 ? ClockAge(now, oldest.firstSend) : 0;
            status->oldestUnacknowledgedLastSend = oldest.lastSend != 0 ? ClockAge(now, oldest.lastSend) : 0;
            status->oldestUnacknowledgedSendCount = oldest.sendCount;
        }
    }
    status->nextIncomingReliableId = m_nextExpected;
    status->nextOutgoingReliableId = m_nextId;
    status->oldestUnacknowledgedId = m_oldestUnacked;
}

} // namespace UdpLibrary
