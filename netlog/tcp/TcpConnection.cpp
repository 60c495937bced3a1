/*
 * Runs one TCP connection between a driver, which moves bytes, and a handler, which sees logical
 * packets. Outgoing packets are framed, offered to the driver and queued where it takes too
 * little; GiveTime later drains that queue and checks the timers. Incoming bytes pass from
 * OnReceive through the splitter for the framing mode to Deliver. Every ending while attached to a
 * manager clears m_manager, and that null pointer makes later calls to Send, GiveTime and the
 * disconnect methods do nothing. Callbacks can end the connection midway, so state is checked
 * again after them.
 */
#include "netlog/tcp/TcpConnection.h"

#include "foundation/Compression.h"
#include "netlog/tcp/TcpDriver.h"
#include "netlog/tcp/TcpManager.h"

#include <algorithm>
#include <cstring>

namespace TcpLibrary
{

namespace
{

// Indexed by the DisconnectReason value, so the order must match the enum: a new reason needs its
// name at the same position.
const char* const kReasonNames[] = {
    "DisconnectReasonNone",
    "DisconnectReasonConnectionRefused",
    "DisconnectReasonTooManyConnections",
    "DisconnectReasonApplication",
    "DisconnectReasonTimeout",
    "DisconnectReasonApplicationReleased",
    "DisconnectReasonSocketError",
    "DisconnectReasonSocketErrorDuringNegotiation",
    "DisconnectReasonOtherSideTerminated",
    "DisconnectReasonManagerDeleted",
    "DisconnectReasonConnectError",
    "DisconnectReasonConnectFail",
    "DisconnectReasonLogicalPacketTooShort",
    "DisconnectReasonLogicalPacketTooLong",
    "DisconnectReasonConnectTimeout",
    "DisconnectReasonConnectionReset",
    "DisconnectReasonConnectionAborted",
    "DisconnectReasonDnsFailure",
    "DisconnectReasonUnableToCreateSocket",
    "DisconnectReasonUnableToConfigureSocket",
};

// Writes the value with its highest byte first, whatever the host's order: 260 becomes 0, 0, 1, 4.
void PutU32(unsigned char* out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

uint32_t GetU32(const unsigned char* in)
{
    // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 128 or
    // more would be shifted into the sign bit.
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

} // namespace

const char* TcpConnection::GetDisconnectReasonName(int reason)
{
    if (reason < 0 || reason >= static_cast<int>(sizeof(kReasonNames) / sizeof(kReasonNames[0])))
    {
        return "UnknownReason";
    }
    return kReasonNames[reason];
}

TcpConnection::TcpConnection(TcpManager* manager, TcpConnectionDriver* driver, Status status,
                             int connectTimeoutMs)
    : m_driver(driver), m_status(status), m_manager(manager), m_connectTimeoutMs(connectTimeoutMs)
{
    // The settings are copied, so the connection keeps the values it was created with. The clock
    // must be chosen before the first time stamp is taken below.
    const TcpManager::Params& params = manager->GetParams();
    m_noDataTimeoutMs = params.noDataTimeoutMs;
    m_keepAliveMs = params.keepAliveMs;
    m_framingMode = params.framingMode;
    m_maxPacketSize = params.maxPacketSize;
    m_compressionLevel = params.compressionLevel;
    m_delimiter = params.delimiter;
    m_clock = params.clock ? params.clock : TarnUtil::GetTimeMilliseconds;
    m_connectStart = m_clock();
    // Both idle timers start at creation, so a connection that never receives anything still
    // reaches the no-data time-out.
    m_lastSend = m_connectStart;
    m_lastReceive = m_connectStart;
    if (m_driver)
    {
        m_driver->SetConnection(this);
    }
}

TcpConnection::~TcpConnection()
{
    if (m_manager)
    {
        // Only reachable when the last reference went while the manager still listed the connection,
        // so the list no longer counts: terminate without touching the reference count.
        if (m_reason == DisconnectReasonNone)
        {
            m_reason = DisconnectReasonApplicationReleased;
        }
        if (m_driver)
        {
            m_driver->SetConnection(nullptr);
        }
        m_status = StatusDisconnected;
        TcpManager* manager = m_manager;
        // Cleared before the manager and handler are called, so a Disconnect made from either
        // returns at once.
        m_manager = nullptr;
        manager->RemoveConnection(this, false);
        if (m_handler)
        {
            // The object is already being destroyed: the handler may read its reason, but a
            // reference taken here cannot keep it alive.
            m_handler->OnTerminated(this);
        }
    }
    // Terminate only detaches the driver, so address queries can still reach it until this point.
    delete m_driver;
}

int64_t TcpConnection::Now() const
{
    return m_clock();
}

bool TcpConnection::Send(const void* data, int length)
{
    // An empty packet is allowed, even with null data. A connection that is lingering before its
    // end accepts no new packets.
    if (!m_manager || m_status != StatusConnected || length < 0 || (length > 0 && !data))
    {
        return false;
    }
    WriteFramed(static_cast<const unsigned char*>(data), length);
    // Counts packets accepted, including those still queued. Keep-alives call WriteFramed directly
    // and are not counted.
    ++m_packetsSent;
    return true;
}

// Writes one packet in the form that the receiving side splits again. For 5 bytes, FramingLength
// sends the prefix 5, while FramingLengthWithPrefix sends 9 because its prefix counts itself.
void TcpConnection::WriteFramed(const unsigned char* data, int length)
{
    unsigned char prefix[8];
    switch (m_framingMode)
    {
    case FramingRaw:
        WriteBytes(data, length);
        break;
    case FramingDelimited:
        WriteBytes(data, length);
        WriteBytes(&m_delimiter, 1);
        break;
    case FramingLength:
        PutU32(prefix, static_cast<uint32_t>(length));
        WriteBytes(prefix, 4);
        WriteBytes(data, length);
        break;
    case FramingLengthWithPrefix:
        PutU32(prefix, static_cast<uint32_t>(length) + 4);
        WriteBytes(prefix, 4);
        WriteBytes(data, length);
        break;
    case FramingCompressed:
    {
        // Stays -1 for an empty packet, which then takes the uncompressed branch.
        int compressed = -1;
        if (length > 0)
        {
            m_scratch.SetCount(length);
            compressed =
                TarnUtil::ZlibCompress(data, length, m_scratch.GetData(), length, m_compressionLevel, false);
        }
        // Compression is used only when it saves more than 8 bytes. For 100 bytes, a result of 60
        // is sent as the fields 64 and 100 followed by the 60 bytes; a result of 92 is discarded
        // and the packet goes out plain.
        if (compressed >= 0 && compressed + 8 < length)
        {
            PutU32(prefix, static_cast<uint32_t>(compressed) + 4);
            PutU32(prefix + 4, static_cast<uint32_t>(length));
            WriteBytes(prefix, 8);
            WriteBytes(m_scratch.GetData(), compressed);
        }
        else
        {
            PutU32(prefix, static_cast<uint32_t>(length) + 4);
            // A zero in the second field marks the body as uncompressed; DeliverCompressed relies
            // on it. The first field counts this second field but not itself.
            PutU32(prefix + 4, 0);
            WriteBytes(prefix, 8);
            WriteBytes(data, length);
        }
        break;
    }
    default:
        WriteBytes(data, length);
        break;
    }
}

void TcpConnection::WriteBytes(const void* data, int length)
{
    if (length <= 0)
    {
        return;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    int taken = 0;
    // The driver is tried directly only while nothing is queued; otherwise new bytes would
    // overtake older ones.
    if (m_output.IsEmpty() && m_driver)
    {
        m_lastSend = Now();
        // The clamp turns a negative result into "nothing taken", so the bytes are queued. If the
        // driver takes 600 of 1000, the last 400 go to the end of the queue.
        taken = std::clamp(m_driver->Send(bytes, length), 0, length);
        m_bytesSent += taken;
    }
    if (taken < length)
    {
        m_output.Write(m_output.GetSize(), bytes + taken, length - taken);
    }
}

// Offers the front of the queue to the driver until the queue is empty or the driver takes
// nothing. Only bytes actually taken are consumed, so a partial send resumes at the right place.
void TcpConnection::FlushOutput()
{
    while (!m_output.IsEmpty() && m_driver)
    {
        int length = 0;
        const unsigned char* front = m_output.GetReadPointer(length);
        m_lastSend = Now();
        int taken = std::clamp(m_driver->Send(front, length), 0, length);
        if (taken == 0)
        {
            return;
        }
        m_bytesSent += taken;
        m_output.Consume(taken);
    }
}

void TcpConnection::Disconnect(int lingerMs)
{
    DisconnectWithReason(DisconnectReasonApplication, lingerMs);
}

void TcpConnection::DisconnectWithReason(DisconnectReason reason, int lingerMs)
{
    if (!m_manager)
    {
        return;
    }
    if (m_reason == DisconnectReasonNone)
    {
        m_reason = reason;
    }
    // With no linger time, bytes still queued are given up.
    if (m_output.IsEmpty() || lingerMs <= 0)
    {
        Terminate();
        return;
    }
    // A further lingering call while one is pending changes neither the start time nor the
    // duration, so repeated calls cannot postpone the end.
    if (m_status != StatusDisconnectPending)
    {
        m_status = StatusDisconnectPending;
        m_pendingStart = Now();
        m_lingerMs = lingerMs;
        m_manager->AddPending(this);
    }
}

// Needs m_manager to be set; DisconnectWithReason checks that. The driver is detached first so
// that it no longer refers to this connection, and the handler comes last so that it sees the
// final status and reason.
void TcpConnection::Terminate()
{
    // The manager's list may hold the last reference; keep the object alive until the handler is told.
    AddRef();
    if (m_driver)
    {
        m_driver->SetConnection(nullptr);
    }
    m_status = StatusDisconnected;
    TcpManager* manager = m_manager;
    // Cleared before RemoveConnection and OnTerminated, so a nested disconnect from either cannot
    // terminate a second time.
    m_manager = nullptr;
    manager->RemoveConnection(this, true);
    if (m_handler)
    {
        m_handler->OnTerminated(this);
    }
    // May delete this object, so nothing may touch a member afterwards.
    Release();
}

void TcpConnection::GiveTime()
{
    if (!m_manager)
    {
        return;
    }
    if (m_driver)
    {
        m_driver->GiveTime();
    }
    // The driver may have delivered data or reported an end, and a handler may have disconnected,
    // so the manager is checked again.
    if (!m_manager)
    {
        return;
    }
    int64_t now = Now();
    // While connecting only the connect time-out applies; the idle timers and the queue wait until
    // the connection is established.
    if (m_status == StatusConnecting)
    {
        if (m_connectTimeoutMs > 0 &&
            TarnUtil::ElapsedMilliseconds(m_connectStart, now) >= m_connectTimeoutMs)
        {
            DisconnectWithReason(DisconnectReasonConnectTimeout, 0);
        }
        return;
    }
    if (m_status != StatusConnected && m_status != StatusDisconnectPending)
    {
        return;
    }
    FlushOutput();
    // Runs after the flush because that renews m_lastSend. Raw mode is left out: an empty raw
    // packet has no bytes to send.
    if (m_framingMode != FramingRaw && m_keepAliveMs > 0 &&
        TarnUtil::ElapsedMilliseconds(m_lastSend, Now()) > m_keepAliveMs)
    {
        WriteFramed(nullptr, 0);
    }
    // Keep-alives sent from here do not reset this timer; only received bytes do.
    if (m_noDataTimeoutMs > 0 && TarnUtil::ElapsedMilliseconds(m_lastReceive, Now()) > m_noDataTimeoutMs)
    {
        DisconnectWithReason(DisconnectReasonTimeout, 0);
        return;
    }
    if (m_status == StatusDisconnectPending &&
        (m_output.IsEmpty() || TarnUtil::ElapsedMilliseconds(m_pendingStart, Now()) >= m_lingerMs))
    {
        // Reached once the queue has drained or the linger time is over. Passing 0 goes straight
        // to Terminate, and the reason set earlier stays.
        DisconnectWithReason(m_reason, 0);
    }
}

void TcpConnection::OnConnectComplete()
{
    // Only a connecting connection can complete, so a late or repeated report is ignored.
    if (!m_manager || m_status != StatusConnecting)
    {
        return;
    }
    // Set before the callback so that the handler can already call Send from ConnectComplete.
    m_status = StatusConnected;
    if (m_handler)
    {
        m_handler->ConnectComplete(this);
    }
}

void TcpConnection::OnReceive(const unsigned char* data, int length)
{
    if (!m_manager || length <= 0)
    {
        return;
    }
    // Any bytes count as activity, even a fragment that does not complete a packet.
    m_lastReceive = Now();
    m_bytesReceived += length;
    switch (m_framingMode)
    {
    case FramingRaw:
        Deliver(data, length);
        break;
    case FramingDelimited:
        ReceiveDelimited(data, length);
        break;
    default:
        // The three length-prefixed modes share one splitter; compressed bodies are unpacked
        // later, in Deliver.
        ReceiveLengthPrefixed(data, length);
        break;
    }
}

// Passes one complete packet on. The data may lie in the driver's buffer, the reassembly buffer or
// a temporary one, so the handler must copy whatever it needs after the call.
void TcpConnection::Deliver(const unsigned char* data, int length)
{
    if (m_framingMode == FramingCompressed)
    {
        DeliverCompressed(data, length);
        return;
    }
    ++m_packetsReceived;
    if (m_handler)
    {
        m_handler->OnRoutePacket(this, data, length);
    }
}

void TcpConnection::DeliverCompressed(const unsigned char* data, int length)
{
    // A body too short for its size field is dropped without being counted, and the connection
    // goes on; the other rejections below do the same.
    if (length < 4)
    {
        return;
    }
    uint32_t size = GetU32(data);
    // Zero means the rest is plain, as WriteFramed marks it.
    if (size == 0)
    {
        ++m_packetsReceived;
        if (m_handler)
        {
            m_handler->OnRoutePacket(this, data + 4, length - 4);
        }
        return;
    }
    // The announced size comes from the peer: it is held to the packet limit before anything is
    // allocated for it.
    if (size > static_cast<uint32_t>(std::max(m_maxPacketSize, 0)))
    {
        return;
    }
    // A local buffer rather than m_scratch, because the handler may call Send, which overwrites
    // m_scratch while compressing.
    TarnUtil::Array<unsigned char> inflated;
    // The room past the announced size lets an overlong result be noticed: with 100 announced, a
    // stream yielding 105 bytes fits but fails the comparison below.
    inflated.SetCount(static_cast<int>(size) + 16);
    int produced = TarnUtil::ZlibUncompress(data + 4, length - 4, inflated.GetData(), inflated.GetCount());
    if (produced != static_cast<int>(size))
    {
        return;
    }
    ++m_packetsReceived;
    if (m_handler)
    {
        m_handler->OnRoutePacket(this, inflated.GetData(), produced);
    }
}

// Splits at the delimiter and keeps an unfinished tail in m_reassembly. With newline as delimiter,
// "ab\ncd" delivers "ab" and keeps "cd"; a following "e\n" then delivers "cde".
void TcpConnection::ReceiveDelimited(const unsigned char* data, int length)
{
    // The handler may disconnect during Deliver; the remaining bytes are then dropped.
    while (length > 0 && m_status != StatusDisconnected)
    {
        const unsigned char* end = static_cast<const unsigned char*>(std::memchr(data, m_delimiter, length));
        if (!end)
        {
            // The sum is formed in a wider type so that it cannot overflow before the comparison.
            if (static_cast<long long>(m_reassembly.GetCount()) + length > m_maxPacketSize)
            {
                m_reassembly.RemoveLast(m_reassembly.GetCount());
                DisconnectWithReason(DisconnectReasonLogicalPacketTooLong, 0);
                return;
            }
            m_reassembly.Append(data, length);
            return;
        }
        int piece = static_cast<int>(end - data);
        if (m_reassembly.IsEmpty())
        {
            // With nothing kept from before, the packet is delivered straight from the input
            // without a copy.
            Deliver(data, piece);
        }
        else
        {
            if (static_cast<long long>(m_reassembly.GetCount()) + piece > m_maxPacketSize)
            {
                m_reassembly.RemoveLast(m_reassembly.GetCount());
                DisconnectWithReason(DisconnectReasonLogicalPacketTooLong, 0);
                return;
            }
            m_reassembly.Append(data, piece);
            Deliver(m_reassembly.GetData(), m_reassembly.GetCount());
            // Emptied only after Deliver, because the handler reads from this buffer.
            m_reassembly.RemoveLast(m_reassembly.GetCount());
        }
        // The extra one skips the delimiter itself.
        data += piece + 1;
        length -= piece + 1;
    }
}

// Alternates between a 4-byte length and a body, either of which may be split across calls.
// m_inBody tells which one m_reassembly is collecting, so the buffer must be empty at each switch.
void TcpConnection::ReceiveLengthPrefixed(const unsigned char* data, int length)
{
    while (length > 0 && m_status != StatusDisconnected)
    {
        if (!m_inBody)
        {
            // Takes only what the length field still lacks: after 1 byte in one call, at most 3
            // are taken from the next.
            int take = std::min(4 - m_reassembly.GetCount(), length);
            m_reassembly.Append(data, take);
            data += take;
            length -= take;
            if (m_reassembly.GetCount() < 4)
            {
                return;
            }
            // Read as signed, so a prefix of 0x80000000 or more turns negative and is refused
            // below. The 64-bit variable leaves room for the subtraction.
            int64_t size = static_cast<int32_t>(GetU32(m_reassembly.GetData()));
            m_reassembly.RemoveLast(m_reassembly.GetCount());
            if (m_framingMode == FramingLengthWithPrefix)
            {
                // This prefix counts itself: 9 announces a body of 5, while 3 gives -1 and ends
                // the connection.
                size -= 4;
            }
            if (size < 0)
            {
                DisconnectWithReason(DisconnectReasonLogicalPacketTooShort, 0);
                return;
            }
            if (size > m_maxPacketSize)
            {
                DisconnectWithReason(DisconnectReasonLogicalPacketTooLong, 0);
                return;
            }
            // An empty packet is skipped without reaching the handler; keep-alives arrive this way
            // in the two uncompressed length modes.
            if (size == 0)
            {
                continue;
            }
            m_inBody = true;
            m_missing = static_cast<int>(size);
            continue;
        }
        // A body wholly contained in the input is delivered without a copy. The state already
        // expects the next length field when the handler runs.
        if (m_reassembly.IsEmpty() && length >= m_missing)
        {
            int size = m_missing;
            m_inBody = false;
            m_missing = 0;
            Deliver(data, size);
            data += size;
            length -= size;
            continue;
        }
        int take = std::min(m_missing, length);
        m_reassembly.Append(data, take);
        data += take;
        length -= take;
        // A body of 10 that arrives as 4 and then 6 bytes takes m_missing from 10 to 6 to 0, and
        // only then is it delivered.
        m_missing -= take;
        if (m_missing == 0)
        {
            m_inBody = false;
            Deliver(m_reassembly.GetData(), m_reassembly.GetCount());
            m_reassembly.RemoveLast(m_reassembly.GetCount());
        }
    }
}

int TcpConnection::GetTimeSinceLastReceive() const
{
    // Counted from creation until the first bytes arrive.
    return TarnUtil::ElapsedMilliseconds(m_lastReceive, Now());
}

int TcpConnection::GetTimeSinceLastSend() const
{
    return TarnUtil::ElapsedMilliseconds(m_lastSend, Now());
}

bool TcpConnection::GetPeerAddress(IpAddress& out) const
{
    // Depends on the driver, not on the status, so it can still be asked from OnTerminated.
    return m_driver && m_driver->GetPeerAddress(out);
}

bool TcpConnection::GetLocalAddress(IpAddress& out) const
{
    return m_driver && m_driver->GetLocalAddress(out);
}

int TcpConnection::GetLocalPort() const
{
    return m_driver ? m_driver->GetLocalPort() : 0;
}

} // namespace TcpLibrary
