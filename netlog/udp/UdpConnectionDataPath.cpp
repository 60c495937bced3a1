// The data path of a connection: packets handed to it become datagrams (channels, ordered stamps, the multi
// buffer, the encryption passes and the CRC), and received datagrams become packets again.

#include "netlog/udp/LogicalPacket.h"
#include "netlog/udp/UdpConnection.h"
#include "netlog/udp/UdpReliableChannel.h"
#include "netlog/udp/UdpUtility.h"

#include <algorithm>
#include <cstring>

namespace UdpLibrary
{

namespace
{

// Packets inside packets (multi, group, reliable, ordered) are processed recursively. Our own senders nest
// at most four deep; anything deeper is ignored, so that a peer cannot exhaust the stack with a
// reassembled packet of nested groups.
constexpr int cMaxPacketNesting = 8;

// Received datagrams whose acknowledgements may share one multi buffer before it is sent, while the path
// loses, doubles or reorders datagrams.
constexpr int cAckFlushDatagrams = 4;
// How long after the last sign of that (a datagram ahead of order, or one already received) the
// acknowledgements keep leaving after every few datagrams.
constexpr int cPromptAckTime = 1000;

// Joins the two parts back to back. The caller must make sure out holds length + length2 bytes,
// and an empty part may be null because its memcpy is skipped.
void CopyParts(uint8_t* out, const uint8_t* data, int length, const uint8_t* data2, int length2)
{
    if (length > 0)
    {
        std::memcpy(out, data, static_cast<size_t>(length));
    }
    if (length2 > 0)
    {
        std::memcpy(out + length, data2, static_cast<size_t>(length2));
    }
}

} // namespace

// The lock is held through the whole send path below, which shares the multi buffer and the
// scratch buffers. True means the packet was accepted by a channel; a datagram dropped later in
// PhysicalSend is not reported back.
bool UdpConnection::Send(int channel, const void* data, int length)
{
    UdpGuard guard(m_lock);
    if (m_status != cStatusConnected || length <= 0 || data == nullptr)
    {
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (bytes[0] == 0)
    {
        // A packet starting with 0 would read as an internal one: it travels behind one more 0.
        static const uint8_t escape = 0;
        // Passing the extra byte as a first part avoids building a copy here: 0 5 6 travels as 0 0
        // 5 6, and its size counts as 4 bytes from now on.
        return InternalSend(channel, &escape, 1, bytes, length);
    }
    return InternalSend(channel, bytes, length, nullptr, 0);
}

bool UdpConnection::SendPacket(int channel, const LogicalPacket* packet)
{
    if (packet == nullptr)
    {
        return false;
    }
    return Send(channel, packet->GetData(), packet->GetDataLen());
}

// The most bytes a packet may have before the passes and the CRC, so that the finished datagram
// still fits the raw size. With a raw size of 512, an expansion of 1 and 2 CRC bytes this is 509.
int UdpConnection::ReliableRoom() const
{
    return m_maxRawPacketSize - m_encryptExpansion - m_crcBytes;
}

bool UdpConnection::InternalSend(int channel, const uint8_t* data, int length, const uint8_t* data2,
                                 int length2)
{
    // Counted before the arguments are checked, so refused calls are included.
    ++m_stats.sends;
    Count(cCounterSendCalls);
    if (channel < 0 || channel > 7 || length < 0 || length2 < 0)
    {
        return false;
    }
    int total = length + length2;
    int room = ReliableRoom();
    // Channels 0 to 3 need the packet to fit one datagram. With a room of 509, a packet of 509
    // bytes stays on channel 0 and one of 510 goes to the first reliable channel instead.
    if ((channel == 0 || channel == 1) && total > room)
    {
        channel = 4;
    }
    else if ((channel == 2 || channel == 3) && total > room - OrderedPacket::cHeaderSize)
    {
        // A packet moved here takes no ordered stamp, so nothing orders it against the stamped
        // packets of the channel it was meant for.
        channel = 4;
    }

    switch (channel)
    {
    case 0:
        BufferedSend(data, length, data2, length2);
        return true;
    case 1:
        PhysicalSend(data, length, data2, length2);
        return true;
    case 2:
    case 3:
    {
        int index = channel - 2;
        uint8_t type = index == 0 ? cUdpPacketOrdered : cUdpPacketOrdered2;
        // Each ordered channel counts for itself. The first stamp sent is 1, against a receiver
        // that starts at 0, and after 65535 the counter wraps to 0.
        uint16_t stamp = ++m_orderedStampSend[index];
        // The ordered packet needs a buffer of its own: BufferedSend may first flush older items
        // through PhysicalSend, which overwrites the send scratch buffers while this packet still
        // waits.
        uint8_t* out = m_orderedScratch.data();
        OrderedPacket::EncodeHeader(out, cScratchSize, type, stamp);
        CopyParts(out + OrderedPacket::cHeaderSize, data, length, data2, length2);
        if (index == 0)
        {
            BufferedSend(out, OrderedPacket::cHeaderSize + total);
        }
        else
        {
            PhysicalSend(out, OrderedPacket::cHeaderSize + total);
        }
        return true;
    }
    default:
        GetReliableChannel(channel - 4)->Send(data, length, data2, length2);
        return true;
    }
}

// Channels are created on first use, whether by a send or by an incoming reliable packet. The
// number is not range checked, so callers must derive it from a checked channel or packet type.
UdpReliableChannel* UdpConnection::GetReliableChannel(int number)
{
    if (m_channel[number] == nullptr)
    {
        m_channel[number] = new UdpReliableChannel(number, this, m_params.reliable[number]);
    }
    return m_channel[number];
}

// Returns where the item's bytes lie in the multi buffer, or null when they have already left. The
// pointer is good only until the next flush, after which new items overwrite the place.
uint8_t* UdpConnection::BufferedSend(const uint8_t* data, int length, const uint8_t* data2, int length2)
{
    int total = length + length2;
    int limit = std::min(m_maxRawPacketSize, m_params.multiBufferLimit);
    // An item's length is stored in one byte, hence 255, and a lone item costs 3 more bytes: the
    // two header bytes and its length. With a limit of 200, an item of 197 bytes is buffered and
    // one of 198 goes out directly.
    if (total > 255 || total + 3 > limit)
    {
        if (m_multiPosition > 0)
        {
            // Older items leave first, so that the direct datagram does not overtake them.
            FlushMultiBuffer();
        }
        PhysicalSend(data, length, data2, length2);
        return nullptr;
    }
    // The new item adds its length byte and its data. With a room of 509 and 400 bytes used, an
    // item of 108 just fits (400 + 1 + 108), while one of 109 starts a new buffer.
    if (m_multiPosition > 0 && m_multiPosition + 1 + total > ReliableRoom())
    {
        FlushMultiBuffer();
    }
    uint8_t* buffer = m_multiBuffer.data();
    if (m_multiPosition == 0)
    {
        buffer[0] = 0;
        buffer[1] = cUdpPacketMulti;
        m_multiPosition = 2;
        m_multiCount = 0;
        // The start time belongs to the oldest item in the buffer, and the time slice is requested
        // so that the buffer does not wait for another send to push it out.
        m_multiStartTime = Now();
        RequestImmediateTimeSlice();
    }
    buffer[m_multiPosition] = static_cast<uint8_t>(total);
    uint8_t* where = buffer + m_multiPosition + 1;
    CopyParts(where, data, length, data2, length2);
    m_multiPosition += 1 + total;
    ++m_multiCount;
    if (m_multiPosition >= limit)
    {
        FlushMultiBuffer();
        return nullptr;
    }
    return where;
}

void UdpConnection::FlushMultiBuffer()
{
    if (m_multiPosition == 0)
    {
        return;
    }
    const uint8_t* buffer = m_multiBuffer.data();
    // A lone item goes without the multi wrapping, which saves 3 bytes: its length is at offset 2
    // and its data starts at offset 3.
    if (m_multiCount == 1)
    {
        PhysicalSend(buffer + 3, buffer[2]);
    }
    else
    {
        PhysicalSend(buffer, m_multiPosition);
    }
    // The buffer counts as empty even if PhysicalSend dropped the datagram; its items are not kept
    // for another try.
    m_multiPosition = 0;
    m_multiCount = 0;
    m_multiHoldsReliable = false;
    m_datagramsSinceFlush = 0;
    // Places handed out by BufferedSend are stale from here on, so no channel may go on using an
    // acknowledgement it left in this buffer.
    for (UdpReliableChannel* channel : m_channel)
    {
        if (channel != nullptr)
        {
            channel->ForgetPendingAck();
        }
    }
}

// The leading bytes that ClearByteCount reports stay unencrypted, so the receiving side can work
// out the same split before it decrypts. The in and out buffers must not overlap, since memcpy is
// used between them.
int UdpConnection::CryptPass(int method, bool decrypt, uint8_t* out, int capacity, const uint8_t* in,
                             int length)
{
    int clear = ClearByteCount(in, length);
    std::memcpy(out, in, static_cast<size_t>(clear));
    int part = length - clear;
    auto xorPass = decrypt ? &XorDecrypt : &XorEncrypt;
    switch (method)
    {
    case cEncryptMethodUserSupplied:
    case cEncryptMethodUserSupplied2:
    {
        // Only this kind of pass may change the length, so its result is checked against the space
        // left behind the clear bytes.
        int result = m_manager->UserSuppliedCrypt(this, method, decrypt, out + clear, in + clear, part);
        if (result < 0 || result > capacity - clear)
        {
            return -1;
        }
        return clear + result;
    }
    case cEncryptMethodXorBuffer:
        if (!xorPass(out + clear, in + clear, part, m_encryptCode, m_xorKey.data(),
                     static_cast<int>(m_xorKey.size())))
        {
            return -1;
        }
        return length;
    case cEncryptMethodXor:
        xorPass(out + clear, in + clear, part, m_encryptCode, nullptr, 0);
        return length;
    // Without a pass the bytes are still copied, because the caller goes on with out, not with in.
    default:
        std::memcpy(out + clear, in + clear, static_cast<size_t>(part));
        return length;
    }
}

// Drops the packet silently unless the connection is connected, so packets of the negotiation
// cannot take this path.
void UdpConnection::PhysicalSend(const uint8_t* data, int length, const uint8_t* data2, int length2)
{
    if (m_manager == nullptr || m_status != cStatusConnected)
    {
        return;
    }
    int total = length + length2;
    if (total <= 0 || total > cScratchSize)
    {
        return;
    }
    // The caller's bytes are copied first, so that the passes never change them.
    int which = 0;
    uint8_t* current = m_sendScratch[which].data();
    CopyParts(current, data, length, data2, length2);
    // Each pass reads one scratch buffer and writes the other. With two methods set the data goes
    // from buffer 0 to 1 and back to 0; a skipped method swaps nothing.
    for (int method : m_encryptMethod)
    {
        if (method == cEncryptMethodNone)
        {
            continue;
        }
        uint8_t* out = m_sendScratch[1 - which].data();
        int produced = CryptPass(method, false, out, cScratchSize, current, total);
        // A failed pass drops the datagram, so half-processed bytes never reach the socket.
        if (produced < 0)
        {
            return;
        }
        which = 1 - which;
        current = out;
        total = produced;
    }
    // The CRC comes last and covers the encrypted bytes; ProcessRawPacket relies on this when it
    // checks the CRC before decrypting.
    total = AppendCrc(current, total, cScratchSize, m_crcBytes, m_encryptCode);
    if (total < 0)
    {
        return;
    }
    RawSend(current, total);
}

void UdpConnection::RawSend(const uint8_t* data, int length)
{
    if (m_manager == nullptr || length <= 0)
    {
        return;
    }
    if (m_inTimeSlice)
    {
        AppendToSendBatch(data, length);
    }
    else
    {
        // Datagrams still waiting in the batch were produced earlier and must leave before this
        // one.
        FlushSendBatch();
        m_manager->SendRaw(data, length, m_address, m_port);
    }
    // A datagram counts as sent once it is batched or handed to the manager; no result from the
    // socket is looked at here.
    int64_t now = Now();
    ++m_stats.packetsSent;
    m_stats.bytesSent += length;
    m_lastSendTime = now;
    m_outgoingWindow.Add(now, length);
    RequestImmediateTimeSlice();
}

void UdpConnection::AppendToSendBatch(const uint8_t* data, int length)
{
    // Datagrams of one size, the last one possibly shorter, go to the socket together.
    if (m_batchCount > 0 && (m_batchClosed || length > m_batchSegment || m_batchCount >= cBatchMaxDatagrams ||
                             m_batchLength + length > cBatchMaxBytes))
    {
        // For example 500, 500 and 300 bytes share one batch. The 300 closes it, so the next
        // datagram of whatever size flushes first, as does a 600 arriving after a 500.
        FlushSendBatch();
    }
    if (m_batch.empty())
    {
        m_batch.resize(static_cast<size_t>(cBatchMaxBytes));
    }
    if (m_batchCount == 0)
    {
        m_batchSegment = length;
    }
    std::memcpy(m_batch.data() + m_batchLength, data, static_cast<size_t>(length));
    m_batchLength += length;
    ++m_batchCount;
    // The batch is cut apart again every m_batchSegment bytes, so anything placed behind a shorter
    // datagram would be split at the wrong offset.
    m_batchClosed = length < m_batchSegment;
}

void UdpConnection::FlushSendBatch()
{
    if (m_batchCount == 0 || m_manager == nullptr)
    {
        return;
    }
    if (m_batchCount == 1)
    {
        m_manager->SendRaw(m_batch.data(), m_batchLength, m_address, m_port);
    }
    else
    {
        m_manager->SendRawSegments(m_batch.data(), m_batchLength, m_batchSegment, m_address, m_port);
    }
    // The segment size needs no reset, because the first datagram of the next batch sets it.
    m_batchCount = 0;
    m_batchLength = 0;
    m_batchClosed = false;
}

// Makes the connection due at the manager's cached time. It does nothing during a time slice or
// once the manager is gone, so callers need not check either.
void UdpConnection::RequestImmediateTimeSlice()
{
    if (m_manager != nullptr && !m_inTimeSlice)
    {
        m_manager->ScheduleConnection(this, m_manager->GetCachedClock());
    }
}

// Packets can still be created after the connection has lost its manager; they then come from the
// plain factory function.
LogicalPacket* UdpConnection::NewPacket(const void* data, int length, const void* data2, int length2)
{
    if (m_manager != nullptr)
    {
        return m_manager->CreatePacket(data, length, data2, length2);
    }
    return CreateLogicalPacket(data, length, data2, length2);
}

void UdpConnection::Count(UdpManagerCounter counter)
{
    if (m_manager != nullptr)
    {
        m_manager->CountStatistic(counter);
    }
}

void UdpConnection::ProcessRawPacket(const uint8_t* data, int length)
{
    // Declared before the guard, so it is destroyed after it: the lock is released before the
    // reference that may be the last one, since the lock is part of this object.
    RefHolder hold(this);
    UdpGuard guard(m_lock);
    if (m_manager == nullptr || length < 0 || (data == nullptr && length > 0))
    {
        return;
    }
    // Processing may end the connection and clear m_manager, so the manager is held until this
    // call is done with it.
    OwnerHolder holdOwner(m_manager);
    int64_t now = Now();
    m_lastClock = now;
    // An error report returns before the receive time and counters are touched, so it does not
    // pass for a sign of life from the peer.
    if (length == 0)
    {
        ProcessIcmpError();
        return;
    }
    bool internal = length >= 2 && data[0] == 0;
    if (!(internal && data[1] == cUdpPacketUnreachableConnection))
    {
        m_unreachableStart = 0;
    }
    m_icmpErrorStart = 0;
    m_lastReceiveTime = now;
    ++m_stats.packetsReceived;
    m_stats.bytesReceived += length;
    m_incomingWindow.Add(now, length);
    // A keep-alive has done its work by refreshing the times above, so it alone does not wake the
    // connection.
    if (!(internal && data[1] == cUdpPacketKeepAlive))
    {
        RequestImmediateTimeSlice();
    }

    // These packets skip the CRC and the decryption, and they are the only ones a connection
    // accepts while it is not connected.
    if (IsConnectionLevelPacket(data, length))
    {
        ProcessCookedPacket(data, length);
        return;
    }
    if (m_status != cStatusConnected)
    {
        return;
    }
    int body = CheckCrc(data, length, m_crcBytes, m_encryptCode);
    // The two failures end differently: a datagram too short to hold its CRC ends the connection,
    // while a CRC mismatch is counted, reported and dropped, and the connection goes on.
    if (body == -1)
    {
        PacketCorrupt(data, length, cCorruptReasonCrcTooShort);
        return;
    }
    if (body == -2)
    {
        ++m_stats.crcRejects;
        Count(cCounterCrcRejects);
        m_manager->ReportCrcReject(this, data, length);
        return;
    }
    const uint8_t* current = data;
    int currentLength = body;
    int which = 0;
    // The passes are undone in reverse: the sender applied method 0 and then 1, so 1 comes off
    // first.
    for (int pass = 1; pass >= 0; --pass)
    {
        int method = m_encryptMethod[pass];
        if (method == cEncryptMethodNone)
        {
            continue;
        }
        // A leading 0 marks an internal packet, which needs its type byte as well; any other
        // packet needs just one byte.
        if (currentLength < 1 || (current[0] == 0 && currentLength < 2))
        {
            PacketCorrupt(data, length, cCorruptReasonDecryptTooShort);
            return;
        }
        uint8_t* out = m_receiveScratch[which].data();
        int produced = CryptPass(method, true, out, cScratchSize, current, currentLength);
        if (produced < 0)
        {
            PacketCorrupt(data, length, cCorruptReasonDecryptFailed);
            return;
        }
        // The next pass reads this output and writes the other buffer. The received bytes stay
        // unchanged, so the corruption reports can pass on the original datagram.
        current = out;
        currentLength = produced;
        which = 1 - which;
    }
    ProcessCookedPacket(current, currentLength);
    // On a clean path one acknowledge-all at the end of the pass answers everything read in it. Once the
    // path has shown a hole, acknowledgements leave after every few datagrams instead: a burst is then
    // answered in several datagrams, the loss of one does not hide it, and the sender learns of holes
    // sooner.
    if (m_multiHoldsReliable && m_multiPosition > 0 && m_manager != nullptr && m_lastDisorderTime != 0 &&
        ClockAge(now, m_lastDisorderTime) < cPromptAckTime && ++m_datagramsSinceFlush >= cAckFlushDatagrams)
    {
        // With cAckFlushDatagrams at 4, the fourth datagram that meets all these conditions causes
        // the flush, which also sets the count back to 0.
        FlushMultiBuffer();
    }
}

// Reports first and disconnects afterwards, while the manager is still there to take the report.
// Once the connection has ended, further corruption is ignored, and callers must stop reading the
// packet when this returns.
void UdpConnection::PacketCorrupt(const uint8_t* data, int length, int reason)
{
    if (m_status != cStatusConnected || m_manager == nullptr)
    {
        return;
    }
    ++m_stats.corruptPackets;
    Count(cCounterCorruptPackets);
    m_manager->ReportPacketCorrupt(this, data, length, reason);
    Disconnect(cDisconnectReasonCorruptPacket);
}

void UdpConnection::ProcessOrdered(const uint8_t* data, int length, int depth)
{
    OrderedPacket ordered;
    if (!OrderedPacket::Decode(data, length, &ordered))
    {
        return;
    }
    // Turns the packet type into the index 0 or 1, which requires the two ordered types to have
    // consecutive values.
    int index = data[1] - cUdpPacketOrdered;
    if (!OrderedStampAccepted(ordered.stamp, m_orderedStampLast[index]))
    {
        // A late packet is dropped, not held for sorting: after stamp 7 a late 6 is lost, and the
        // gap it left is never waited for.
        ++m_stats.orderedStale;
        Count(cCounterOrderedStale);
        return;
    }
    m_orderedStampLast[index] = ordered.stamp;
    // The payload is a packet of its own, so an escaped application packet arrives unescaped.
    ProcessCookedPacket(ordered.data, ordered.dataLength, depth + 1);
}

void UdpConnection::ProcessCookedPacket(const uint8_t* data, int length, int depth)
{
    // The outermost packet has depth 0, so depths 0 to 8 are processed and the ninth level of
    // nesting is skipped without counting as corrupt.
    if (depth > cMaxPacketNesting)
    {
        return;
    }
    PacketView view = ClassifyPacket(data, length);
    if (view.kind == PacketView::cEmpty)
    {
        return;
    }
    if (view.kind == PacketView::cApplication)
    {
        // Application data that arrives before the connection is confirmed, or after it has ended,
        // is dropped without a report.
        if (m_status == cStatusConnected && m_manager != nullptr)
        {
            ++m_stats.applicationPackets;
            Count(cCounterApplicationPackets);
            m_manager->ReportRoutePacket(this, view.data, view.length);
        }
        return;
    }

    uint8_t type = view.type;
    switch (type)
    {
    case cUdpPacketConnect:
        ProcessConnectRequest(data, length);
        return;
    case cUdpPacketConfirm:
        ProcessConfirm(data, length);
        return;
    case cUdpPacketMulti:
    {
        MultiPacketReader reader(data, length);
        const uint8_t* item = nullptr;
        int itemLength = 0;
        for (;;)
        {
            MultiPacketReader::Result result = reader.Next(&item, &itemLength);
            if (result == MultiPacketReader::cEnd)
            {
                return;
            }
            if (result == MultiPacketReader::cOverrun)
            {
                // Items before the overrun have already been processed and are not taken back.
                PacketCorrupt(data, length, cCorruptReasonMultiPacket);
                return;
            }
            ProcessCookedPacket(item, itemLength, depth + 1);
            // The item may have ended the connection, for instance as a terminate packet, and the
            // rest must then not be processed.
            if (m_manager == nullptr)
            {
                return;
            }
        }
    }
    case cUdpPacketGroup:
    {
        GroupPacketReader reader(data, length);
        const uint8_t* item = nullptr;
        int itemLength = 0;
        for (;;)
        {
            GroupPacketReader::Result result = reader.Next(&item, &itemLength);
            if (result == GroupPacketReader::cEnd)
            {
                return;
            }
            if (result == GroupPacketReader::cOverrun)
            {
                PacketCorrupt(data, length, cCorruptReasonGroupPacket);
                return;
            }
            ProcessCookedPacket(item, itemLength, depth + 1);
            if (m_manager == nullptr)
            {
                return;
            }
        }
    }
    case cUdpPacketTerminate:
        ProcessTerminate(data, length);
        return;
    case cUdpPacketClockSync:
        ProcessClockSync(data, length);
        return;
    case cUdpPacketClockReflect:
        ProcessClockReflect(data, length);
        return;
    case cUdpPacketOrdered:
    case cUdpPacketOrdered2:
        // Checked here because this case returns before the general status check that guards the
        // reliable types below.
        if (m_status == cStatusConnected)
        {
            ProcessOrdered(data, length, depth);
        }
        return;
    case cUdpPacketUnreachableConnection:
        ProcessUnreachable();
        return;
    default:
        break;
    }

    if (m_status != cStatusConnected)
    {
        return;
    }
    if (type >= cUdpPacketReliable1 && type <= cUdpPacketFragment4)
    {
        // The reliable types come first and the fragment types follow in the same channel order,
        // so the remainder picks the channel for both: with four channels, offset 1 and offset 5
        // both mean channel 1.
        GetReliableChannel((type - cUdpPacketReliable1) % cReliableChannelCount)
            ->ProcessIncoming(data, length, depth);
    }
    else if (type >= cUdpPacketAck1 && type <= cUdpPacketAck4)
    {
        // An acknowledgement never creates a channel: where none exists nothing was sent, so there
        // is nothing to confirm.
        if (m_channel[type - cUdpPacketAck1] != nullptr)
        {
            m_channel[type - cUdpPacketAck1]->ProcessAck(data, length);
        }
    }
    else if (type >= cUdpPacketAckAll1 && type <= cUdpPacketAckAll4)
    {
        if (m_channel[type - cUdpPacketAckAll1] != nullptr)
        {
            m_channel[type - cUdpPacketAckAll1]->ProcessAckAll(data, length);
        }
    }
}

} // namespace UdpLibrary
