/*
 * Carries one connection from its handshake through its timed upkeep to its end. An outgoing
 * connection repeats its request from GiveTime until a confirm brings the codes, checksum size and
 * encryption methods; an incoming one chooses these itself and is connected from the start.
 * GiveTime does whatever is due and tells the owner when to call again. Disconnect detaches the
 * connection by clearing m_manager, which the other methods read as the sign that it is over.
 * Connection state is guarded by m_lock, the handler pointer by m_handlerLock.
 */
#include "netlog/udp/UdpConnection.h"

#include "netlog/udp/LogicalPacket.h"
#include "netlog/udp/UdpReliableChannel.h"
#include "netlog/udp/UdpUtility.h"

#include <algorithm>
#include <cstring>

namespace UdpLibrary
{

namespace
{

// The smallest datagram size a connection works with. A peer that announces less (or 0) would leave no
// room for reliable payloads; its value is raised to this, and never above our own limit.
constexpr int cMinimumRawPacketSize = 64;

// The longest a connection sleeps between two time slices.
constexpr int cMaxWakeDelay = 600000;

int ClampInt(int value, int low, int high)
{
    return value < low ? low : (value > high ? high : value);
}

} // namespace

// Drops what has left the window: a ring of 40 slots of 25 clock units, together 1000. Moving from
// slot 100 to 103 (now = 2575) subtracts and clears cells 21, 22 and 23, so total stays the sum of
// the cells.
void UdpConnection::ByteWindow::Expire(int64_t now)
{
    int64_t slot = now / 25;
    // Within the same slot, or with a clock that went back, nothing has expired.
    if (slot <= lastSlot)
    {
        return;
    }
    // A whole turn of the ring or more makes every cell stale; clearing them together also spares
    // a long loop after an idle time.
    if (slot - lastSlot >= 40)
    {
        std::memset(slots, 0, sizeof(slots));
        total = 0;
    }
    else
    {
        for (int64_t s = lastSlot + 1; s <= slot; ++s)
        {
            int64_t& cell = slots[s % 40];
            total -= cell;
            cell = 0;
        }
    }
    lastSlot = slot;
}

void UdpConnection::ByteWindow::Add(int64_t now, int bytes)
{
    // Must come before the addition: the cell may still hold bytes from an earlier turn of the
    // ring, which would then be counted as new.
    Expire(now);
    slots[(now / 25) % 40] += bytes;
    total += bytes;
}

int UdpConnection::ByteWindow::Get(int64_t now)
{
    Expire(now);
    // The sum is kept in 64 bits and limited only here, so a huge total reads as the largest int
    // and not as a negative number.
    return total > 2147483647 ? 2147483647 : static_cast<int>(total);
}

// Brings the parameters into range before any buffer is sized from them. The owner is used at once
// and must not be null; both factory methods check that first.
UdpConnection::UdpConnection(UdpConnectionOwner* owner, uint32_t address, int port)
    : m_manager(owner), m_params(owner->GetParams()), m_address(address), m_port(port)
{
    // Comes first, because the multi-buffer limit and the buffer below are measured against the
    // corrected size.
    m_params.maxRawPacketSize =
        ClampInt(m_params.maxRawPacketSize, cMinimumRawPacketSize, cHardMaxRawPacketSize);
    if (m_params.multiBufferLimit < 0 || m_params.multiBufferLimit > m_params.maxRawPacketSize)
    {
        m_params.multiBufferLimit = m_params.maxRawPacketSize;
    }
    // Negative values become 0, so the sum made in SetupEncryptModel cannot fall below 0.
    m_params.encryptExpansion1 = std::max(0, m_params.encryptExpansion1);
    m_params.encryptExpansion2 = std::max(0, m_params.encryptExpansion2);
    m_maxRawPacketSize = m_params.maxRawPacketSize;
    m_lastClock = owner->GetCachedClock();
    m_creationTime = m_lastClock;
    m_keepAliveDelay = m_params.keepAliveDelay;
    m_noDataTimeout = m_params.noDataTimeout;
    m_multiBuffer.assign(static_cast<size_t>(m_params.maxRawPacketSize), 0);
    for (int i = 0; i < 2; ++i)
    {
        m_sendScratch[i].assign(cScratchSize, 0);
        m_receiveScratch[i].assign(cScratchSize, 0);
    }
    m_orderedScratch.assign(cScratchSize, 0);
}

UdpConnection::~UdpConnection()
{
    for (UdpReliableChannel*& channel : m_channel)
    {
        delete channel;
        channel = nullptr;
    }
}

// Starts a connection to a peer; null without an owner. The connect code is set before the first
// time slice because the request carries it, and the owner knows the connection before GiveTime
// schedules it. A connectTimeout of 0 or less means the attempt is not ended by time.
UdpConnection* UdpConnection::CreateOutgoing(UdpConnectionOwner* owner, uint32_t address, int port,
                                             int connectTimeout)
{
    if (owner == nullptr)
    {
        return nullptr;
    }
    UdpConnection* connection = new UdpConnection(owner, address, port);
    connection->m_connectTimeout = connectTimeout;
    connection->m_connectCode = owner->NextRandom();
    owner->AddConnection(connection);
    connection->GiveTime();
    return connection;
}

// Answers a peer's connect request with a connection that is already connected, or null when the
// bytes are not a valid request. The settings are chosen first and the same request is then
// processed as a received packet.
UdpConnection* UdpConnection::CreateIncoming(UdpConnectionOwner* owner, uint32_t address, int port,
                                             const uint8_t* request, int requestLength)
{
    ConnectRequestPacket packet;
    // The order of these tests matters: request[1] is read only once the buffer has been accepted
    // as a connection-level packet.
    if (owner == nullptr || !IsConnectionLevelPacket(request, requestLength) ||
        request[1] != cUdpPacketConnect || !ConnectRequestPacket::Decode(request, requestLength, &packet))
    {
        return nullptr;
    }
    UdpConnection* connection = new UdpConnection(owner, address, port);
    connection->m_status = cStatusConnected;
    connection->m_crcBytes = ClampInt(connection->m_params.crcBytes, 0, 4);
    connection->m_encryptMethod[0] = connection->m_params.encryptMethod1;
    connection->m_encryptMethod[1] = connection->m_params.encryptMethod2;
    for (int& method : connection->m_encryptMethod)
    {
        // An unknown method number becomes no encryption, which keeps the confirm within the range
        // ProcessConfirm accepts.
        if (method < 0 || method >= cEncryptMethodCount)
        {
            method = cEncryptMethodNone;
        }
    }
    connection->m_encryptCode = owner->NextRandom();
    // Must be taken over before the request is processed: ProcessConnectRequest treats a differing
    // code as a new attempt and ends the connection.
    connection->m_connectCode = packet.connectCode;
    // Needs the final methods and the encrypt code, from which the XOR key is built.
    connection->SetupEncryptModel();
    owner->AddConnection(connection);
    connection->ProcessRawPacket(request, requestLength);
    connection->GiveTime();
    return connection;
}

// Works out from the two methods how many bytes encryption may add, and builds the XOR key if one
// is needed. The sum starts again at 0 on each call. A user method chosen for both passes counts
// twice: with encryptExpansion1 = 8 the result is 16.
void UdpConnection::SetupEncryptModel()
{
    m_encryptExpansion = 0;
    for (int method : m_encryptMethod)
    {
        if (method == cEncryptMethodUserSupplied)
        {
            // The expansion belongs to the method, not to the pass: the first user method uses
            // encryptExpansion1 in either position.
            m_encryptExpansion += m_params.encryptExpansion1;
        }
        else if (method == cEncryptMethodUserSupplied2)
        {
            m_encryptExpansion += m_params.encryptExpansion2;
        }
        else if (method == cEncryptMethodXorBuffer && m_xorKey.empty())
        {
            // Built once even if both passes use it. Its size follows our own packet limit, which
            // the negotiated size never exceeds.
            m_xorKey.assign(static_cast<size_t>(XorKeyBufferSize(m_params.maxRawPacketSize)), 0);
            BuildXorKeyBuffer(m_xorKey.data(), static_cast<int>(m_xorKey.size()), m_encryptCode);
        }
    }
}

// Turns the size a peer announces into one both sides can use, from 64 up to our own limit. With a
// limit of 512, an announced 0 gives 64 and anything above 512 gives 512. The first comparison is
// unsigned, so a value above the int range cannot turn negative in the cast.
int UdpConnection::ClampPeerPacketSize(uint32_t peerSize) const
{
    int peer = peerSize > static_cast<uint32_t>(cHardMaxRawPacketSize) ? cHardMaxRawPacketSize
                                                                       : static_cast<int>(peerSize);
    peer = std::max(peer, cMinimumRawPacketSize);
    return std::min(peer, m_params.maxRawPacketSize);
}

// Ends the connection once; a later call finds m_manager null and returns. The reference is taken
// before the lock, so on return the lock is released before the object can go. The owner is held
// too, as it is still called after m_manager is cleared.
void UdpConnection::Disconnect(int reason)
{
    RefHolder hold(this);
    UdpGuard guard(m_lock);
    if (m_manager == nullptr)
    {
        return;
    }
    UdpConnectionOwner* owner = m_manager;
    OwnerHolder holdOwner(owner);
    // The first reason stays, even if another one is passed in later.
    if (m_disconnectReason == cDisconnectReasonNone)
    {
        m_disconnectReason = reason;
    }
    // Only a connected peer that has not ended the connection itself is told; an attempt still
    // negotiating ends silently.
    if (m_status == cStatusConnected && !m_otherSideTerminated)
    {
        TerminatePacket terminate;
        terminate.connectCode = m_connectCode;
        terminate.reason = static_cast<uint16_t>(m_disconnectReason);
        uint8_t bytes[TerminatePacket::cSize];
        int length = terminate.Encode(bytes, sizeof(bytes));
        PhysicalSend(bytes, length);
    }
    FlushSendBatch();
    // Fixes the moment of the end: without an owner, Now returns this value, so the age getters
    // stop growing.
    m_lastClock = owner->GetCachedClock();
    m_manager = nullptr;
    m_status = cStatusDisconnected;
    owner->RemoveConnection(this);
    // An owner that is being deleted gets no report back.
    if (reason != cDisconnectReasonManagerDeleted)
    {
        owner->ReportTerminated(this);
    }
}

// The Deliver methods call the handler with this lock held, so a change from another thread waits
// until a running callback has returned.
void UdpConnection::SetHandler(UdpConnectionHandler* handler)
{
    UdpGuard guard(m_handlerLock);
    m_handler = handler;
}

bool UdpConnection::HasHandler() const
{
    UdpGuard guard(m_handlerLock);
    return m_handler != nullptr;
}

UdpConnection::Status UdpConnection::GetStatus() const
{
    UdpGuard guard(m_lock);
    return m_status;
}

int UdpConnection::GetDisconnectReason() const
{
    UdpGuard guard(m_lock);
    return m_disconnectReason;
}

int UdpConnection::GetOtherSideDisconnectReason() const
{
    UdpGuard guard(m_lock);
    return m_otherSideDisconnectReason;
}

char* UdpConnection::GetDisconnectReasonText(char* buffer, int size) const
{
    UdpGuard guard(m_lock);
    return FormatDisconnectReason(m_disconnectReason, m_otherSideDisconnectReason, buffer, size);
}

// Callers hold m_lock where Disconnect could otherwise clear m_manager between the test and the
// use.
int64_t UdpConnection::Now() const
{
    return m_manager != nullptr ? m_manager->GetCachedClock() : m_lastClock;
}

int UdpConnection::LastSendAge() const
{
    UdpGuard guard(m_lock);
    return ClockAge(Now(), m_lastSendTime);
}

int UdpConnection::LastReceiveAge() const
{
    UdpGuard guard(m_lock);
    return ClockAge(Now(), m_lastReceiveTime);
}

int UdpConnection::GetConnectionAge() const
{
    UdpGuard guard(m_lock);
    return ClockAge(Now(), m_creationTime);
}

// Not const, because reading the window also expires its old slots.
int UdpConnection::GetOutgoingBytesLastSecond()
{
    UdpGuard guard(m_lock);
    return m_outgoingWindow.Get(Now());
}

int UdpConnection::GetIncomingBytesLastSecond()
{
    UdpGuard guard(m_lock);
    return m_incomingWindow.Get(Now());
}

int UdpConnection::TotalPendingBytes() const
{
    UdpGuard guard(m_lock);
    int64_t total = 0;
    for (const UdpReliableChannel* channel : m_channel)
    {
        if (channel != nullptr)
        {
            total += channel->TotalPendingBytes();
        }
    }
    return total > 2147483647 ? 2147483647 : static_cast<int>(total);
}

// The result is reset first, so an unknown channel number or a channel not yet made leaves default
// values. Reliable channels are numbered from 4, so channel 4 is index 0.
void UdpConnection::GetChannelStatus(int channel, ChannelStatus* status) const
{
    if (status == nullptr)
    {
        return;
    }
    *status = ChannelStatus();
    UdpGuard guard(m_lock);
    if (channel >= 4 && channel < 4 + cReliableChannelCount && m_channel[channel - 4] != nullptr)
    {
        m_channel[channel - 4]->GetStatus(status);
    }
}

UdpConnection::Statistics UdpConnection::GetStatistics() const
{
    UdpGuard guard(m_lock);
    return m_stats;
}

UdpConnection::PingStatistics UdpConnection::GetPingStatistics() const
{
    UdpGuard guard(m_lock);
    return m_ping;
}

uint32_t UdpConnection::GetAddress() const
{
    UdpGuard guard(m_lock);
    return m_address;
}

int UdpConnection::GetPort() const
{
    UdpGuard guard(m_lock);
    return m_port;
}

uint32_t UdpConnection::GetEncryptCode() const
{
    UdpGuard guard(m_lock);
    return m_encryptCode;
}

int UdpConnection::GetMaxRawPacketSize() const
{
    UdpGuard guard(m_lock);
    return m_maxRawPacketSize;
}

void UdpConnection::SetAddress(uint32_t address, int port)
{
    UdpGuard guard(m_lock);
    m_address = address;
    m_port = port;
}

// Hands application data to the handler; with none set nobody can receive it, and the connection
// is ended.
void UdpConnection::DeliverRoutePacket(const uint8_t* data, int length)
{
    RefHolder hold(this);
    bool delivered = false;
    {
        UdpGuard guard(m_handlerLock);
        if (m_handler != nullptr)
        {
            m_handler->OnRoutePacket(this, data, length);
            delivered = true;
        }
    }
    // Outside the block above on purpose: Disconnect takes m_lock, and the handler lock is given
    // up before that.
    if (!delivered)
    {
        Disconnect(cDisconnectReasonApplicationReleased);
    }
}

// The reference keeps the connection alive if the handler gives up its own during the callback. It
// is declared before the guard, so m_handlerLock is unlocked before the object can be deleted.
void UdpConnection::DeliverConnectComplete()
{
    RefHolder hold(this);
    UdpGuard guard(m_handlerLock);
    if (m_handler != nullptr)
    {
        m_handler->OnConnectComplete(this);
    }
}

void UdpConnection::DeliverTerminated()
{
    RefHolder hold(this);
    UdpGuard guard(m_handlerLock);
    if (m_handler != nullptr)
    {
        m_handler->OnTerminated(this);
    }
}

void UdpConnection::DeliverCrcReject(const uint8_t* data, int length)
{
    RefHolder hold(this);
    UdpGuard guard(m_handlerLock);
    if (m_handler != nullptr)
    {
        m_handler->OnCrcReject(this, data, length);
    }
}

void UdpConnection::DeliverPacketCorrupt(const uint8_t* data, int length, int reason)
{
    RefHolder hold(this);
    UdpGuard guard(m_handlerLock);
    if (m_handler != nullptr)
    {
        m_handler->OnPacketCorrupt(this, data, length, reason);
    }
}

void UdpConnection::ManagerGiveTime()
{
    // Must precede the count test, being one of the two references allowed there; an application
    // that still holds one brings the count to 3.
    RefHolder hold(this);
    // The manager's list and this slice: nobody else wants the connection any more.
    if (GetRefCount() <= 2)
    {
        Disconnect(cDisconnectReasonApplicationReleased);
        return;
    }
    GiveTime();
}

void UdpConnection::SendConnectRequest()
{
    ConnectRequestPacket request;
    request.connectCode = m_connectCode;
    request.maxRawPacketSize = static_cast<uint32_t>(m_params.maxRawPacketSize);
    CopyText(request.protocolName, m_params.protocolName, sizeof(request.protocolName));
    // Room for the header, the longest protocol name and its terminator.
    uint8_t bytes[ConnectRequestPacket::cHeaderSize + cProtocolNameMax + 1];
    int length = request.Encode(bytes, sizeof(bytes));
    RawSend(bytes, length);
}

// Tells the peer the settings to use. The peer learns the checksum size and methods only from this
// packet, so it goes through RawSend like the request, not through PhysicalSend.
void UdpConnection::SendConfirm()
{
    ConfirmPacket confirm;
    confirm.connectCode = m_connectCode;
    confirm.encryptCode = m_encryptCode;
    confirm.crcBytes = static_cast<uint8_t>(m_crcBytes);
    confirm.encryptMethod1 = static_cast<uint8_t>(m_encryptMethod[0]);
    confirm.encryptMethod2 = static_cast<uint8_t>(m_encryptMethod[1]);
    confirm.maxRawPacketSize = static_cast<uint32_t>(m_maxRawPacketSize);
    uint8_t bytes[ConfirmPacket::cSize];
    int length = confirm.Encode(bytes, sizeof(bytes));
    RawSend(bytes, length);
}

// Answers a request on an existing connection. A repeat with the same code gets the confirm again,
// which covers a lost one; another code means the peer has started afresh, so this connection
// ends.
void UdpConnection::ProcessConnectRequest(const uint8_t* data, int length)
{
    ConnectRequestPacket request;
    // A negotiating connection (one that connects to itself, for instance) ignores requests.
    if (m_status != cStatusConnected || !ConnectRequestPacket::Decode(data, length, &request))
    {
        return;
    }
    if (request.connectCode != m_connectCode)
    {
        Disconnect(cDisconnectReasonNewConnectionAttempt);
        return;
    }
    m_otherProtocolVersion = request.protocolVersion;
    // A request without a name leaves m_otherProtocolName as it was, which then has to pass the
    // comparison below.
    if (request.protocolVersion > 2 && length > ConnectRequestPacket::cHeaderSize)
    {
        CopyText(m_otherProtocolName, request.protocolName, sizeof(m_otherProtocolName));
    }
    // Repeated requests can only lower the size: after 512, a larger announcement leaves it at
    // 512. This precedes SendConfirm, which reports the result.
    m_maxRawPacketSize = std::min(m_maxRawPacketSize, ClampPeerPacketSize(request.maxRawPacketSize));
    SendConfirm();
    // Checked after the confirm was sent, so the peer has been given the settings before the
    // terminate packet follows. Without a name of our own, any peer name is accepted.
    if (m_params.protocolName[0] != '\0' && std::strcmp(m_params.protocolName, m_otherProtocolName) != 0)
    {
        Disconnect(cDisconnectReasonProtocolMismatch);
    }
}

// Takes over the settings chosen by the accepting side. Only a negotiating connection does so, so
// a late or repeated confirm cannot change the encryption of one already connected.
void UdpConnection::ProcessConfirm(const uint8_t* data, int length)
{
    ConfirmPacket confirm;
    if (m_status != cStatusNegotiating || !ConfirmPacket::Decode(data, length, &confirm) ||
        confirm.connectCode != m_connectCode)
    {
        return;
    }
    // A confirm naming methods this library does not have cannot be spoken; it is ignored like any other
    // confirm that does not fit, and the attempt ends by its time-out.
    if (confirm.encryptMethod1 >= cEncryptMethodCount || confirm.encryptMethod2 >= cEncryptMethodCount)
    {
        return;
    }
    m_encryptCode = confirm.encryptCode;
    m_crcBytes = std::min<int>(confirm.crcBytes, 4);
    m_encryptMethod[0] = confirm.encryptMethod1;
    m_encryptMethod[1] = confirm.encryptMethod2;
    m_maxRawPacketSize = ClampPeerPacketSize(confirm.maxRawPacketSize);
    m_otherProtocolVersion = confirm.protocolVersion;
    // Follows the assignments above, since the key depends on the received encrypt code and
    // methods.
    SetupEncryptModel();
    // Set before the report, so whoever is told already sees a connected status.
    m_status = cStatusConnected;
    m_manager->ReportConnectComplete(this);
}

void UdpConnection::ProcessTerminate(const uint8_t* data, int length)
{
    TerminatePacket terminate;
    if (!TerminatePacket::Decode(data, length, &terminate) || terminate.connectCode != m_connectCode)
    {
        return;
    }
    // Both fields are set before Disconnect: the flag keeps it from answering a terminate packet
    // with another one.
    m_otherSideDisconnectReason = terminate.reason;
    m_otherSideTerminated = true;
    Disconnect(cDisconnectReasonOtherSideTerminated);
}

void UdpConnection::SendClockSync()
{
    int64_t now = Now();
    ClockSyncPacket sync;
    // Only the low 16 bits travel, so a clock of 70000 is sent as 4464. The peer returns the stamp
    // unchanged, and ProcessClockReflect compares it with its clock cut to the same width.
    sync.timeStamp = static_cast<uint16_t>(now);
    sync.masterPingTime = static_cast<uint32_t>(m_ping.masterPing);
    sync.averagePingTime = static_cast<uint32_t>(m_ping.averagePing);
    sync.lowPingTime = static_cast<uint32_t>(m_ping.lowPing);
    sync.highPingTime = static_cast<uint32_t>(m_ping.highPing);
    sync.lastPingTime = static_cast<uint32_t>(m_ping.lastPing);
    // Counts the packet being built as well, ahead of its sending.
    sync.ourSent = static_cast<uint64_t>(m_stats.packetsSent + 1);
    sync.ourReceived = static_cast<uint64_t>(m_stats.packetsReceived);
    uint8_t bytes[ClockSyncPacket::cSize];
    int length = sync.Encode(bytes, sizeof(bytes));
    // Noted when sending, not when answered, so a lost reply does not cause a sync in every time
    // slice.
    m_lastClockSyncTime = now;
    PhysicalSend(bytes, length);
}

namespace
{

// A figure from the wire, kept as a non-negative int.
int WireFigure(uint32_t value)
{
    return value > 2147483647u ? 2147483647 : static_cast<int>(value);
}

// Larger values are limited before the cast, which would otherwise make them negative.
int64_t WireCount(uint64_t value)
{
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

} // namespace

// Stores the peer's ping figures and both sides' packet counts, then returns the time stamp with
// our clock. The figures are kept even when the reply is withheld.
void UdpConnection::ProcessClockSync(const uint8_t* data, int length)
{
    ClockSyncPacket sync;
    if (m_status != cStatusConnected || !ClockSyncPacket::Decode(data, length, &sync))
    {
        return;
    }
    m_ping.reportedMaster = WireFigure(sync.masterPingTime);
    m_ping.reportedAverage = WireFigure(sync.averagePingTime);
    m_ping.reportedLow = WireFigure(sync.lowPingTime);
    m_ping.reportedHigh = WireFigure(sync.highPingTime);
    m_ping.reportedLast = WireFigure(sync.lastPingTime);
    m_ping.syncOurSent = m_stats.packetsSent;
    m_ping.syncOurReceived = m_stats.packetsReceived;
    m_ping.syncTheirSent = WireCount(sync.ourSent);
    m_ping.syncTheirReceived = WireCount(sync.ourReceived);
    // A reply from a manager that has not emptied its socket for a while would measure its backlog, not
    // the path.
    if (m_manager->GetSocketEmptyAge() >= 1001)
    {
        return;
    }
    ClockReflectPacket reflect;
    reflect.timeStamp = sync.timeStamp;
    reflect.serverSyncStampLong = static_cast<uint32_t>(Now());
    reflect.yourSent = sync.ourSent;
    reflect.yourReceived = sync.ourReceived;
    reflect.ourSent = static_cast<uint64_t>(m_stats.packetsSent);
    reflect.ourReceived = static_cast<uint64_t>(m_stats.packetsReceived);
    uint8_t bytes[ClockReflectPacket::cSize];
    int encoded = reflect.Encode(bytes, sizeof(bytes));
    PhysicalSend(bytes, encoded);
}

// Measures the round trip from our returned stamp and, if the ping is good enough, sets the clock
// offset. All four packet counts come from the reply, so they belong to the same exchange.
void UdpConnection::ProcessClockReflect(const uint8_t* data, int length)
{
    ClockReflectPacket reflect;
    if (m_status != cStatusConnected || !ClockReflectPacket::Decode(data, length, &reflect))
    {
        return;
    }
    m_ping.syncOurSent = WireCount(reflect.yourSent);
    m_ping.syncOurReceived = WireCount(reflect.yourReceived);
    m_ping.syncTheirSent = WireCount(reflect.ourSent);
    m_ping.syncTheirReceived = WireCount(reflect.ourReceived);
    // The same rule for the way back: a reply that waited in our own socket would make the ping
    // too long.
    if (m_manager->GetSocketEmptyAge() >= 1001)
    {
        return;
    }
    int64_t now = Now();
    int ping = PingTimeFromStamp(reflect.timeStamp, static_cast<uint16_t>(now));
    if (m_ping.reflectCount < 2147483647)
    {
        ++m_ping.reflectCount;
    }
    m_pingSum += ping;
    // 0 means nothing measured yet, so the first ping is taken whatever its size.
    if (m_ping.lowPing == 0 || ping < m_ping.lowPing)
    {
        m_ping.lowPing = ping;
    }
    m_ping.highPing = std::max(m_ping.highPing, ping);
    m_ping.lastPing = ping;
    m_ping.averagePing = static_cast<int>(m_pingSum / m_ping.reflectCount);
    int offsetAge = ClockAge(now, m_clockOffsetTime);
    int64_t master = m_ping.masterPing;
    // A short ping gives the better offset, but an old offset is replaced by a worse one. With a
    // master ping of 100, a ping of 110 is taken at once, 130 only when the offset is older than
    // 120000, and 250 only after 240000. While the master ping is 0, only that last age lets a
    // ping through.
    if ((ping <= master + 20 || offsetAge > 120000) && (ping < 2 * master || offsetAge > 240000))
    {
        // Unsigned arithmetic: the clocks wrap at 32 bits and the offset is their difference.
        uint32_t offset =
            static_cast<uint32_t>(ping / 2) + reflect.serverSyncStampLong - static_cast<uint32_t>(now);
        // The peer's stamp is taken to be half a round trip old: a ping of 80, a stamp of 5000 and
        // our clock at 1000 give 40 + 5000 - 1000 = 4040. A peer clock behind ours gives a
        // negative offset.
        m_ping.clockOffset = static_cast<int32_t>(offset);
        m_ping.masterPing = ping;
        m_clockOffsetTime = now;
    }
    // The side that measured reports its own figures; the side that receives a sync takes them
    // from the packet.
    m_ping.reportedMaster = m_ping.masterPing;
    m_ping.reportedAverage = m_ping.averagePing;
    m_ping.reportedLow = m_ping.lowPing;
    m_ping.reportedHigh = m_ping.highPing;
    m_ping.reportedLast = m_ping.lastPing;
}

// For the first 5000 clock units after the first report, and if remapping is allowed, the peer is
// asked to remap, with both codes naming the connection. Later reports, or the first one without
// remapping, end the connection.
void UdpConnection::ProcessUnreachable()
{
    int64_t now = Now();
    if (m_unreachableStart == 0)
    {
        m_unreachableStart = now;
    }
    if (m_params.allowRemap && ClockAge(now, m_unreachableStart) < 5000)
    {
        RemapRequestPacket remap;
        remap.connectCode = m_connectCode;
        remap.encryptCode = m_encryptCode;
        uint8_t bytes[RemapRequestPacket::cSize];
        int length = remap.Encode(bytes, sizeof(bytes));
        RawSend(bytes, length);
        return;
    }
    Disconnect(cDisconnectReasonUnreachableConnection);
}

void UdpConnection::ProcessIcmpError()
{
    if (!m_params.handleIcmpErrors ||
        (m_status == cStatusNegotiating && !m_params.handleIcmpErrorsWhileNegotiating))
    {
        return;
    }
    int64_t now = Now();
    // The first error only starts the grace time, and a later error must arrive to end the
    // connection. With a grace of 3000, errors at 1000 and 3500 are tolerated and one at 4200 ends
    // it. A grace of 0 or less ends it at once.
    if (m_params.icmpErrorGrace > 0)
    {
        if (m_icmpErrorStart == 0)
        {
            m_icmpErrorStart = now;
            return;
        }
        if (ClockAge(now, m_icmpErrorStart) < m_params.icmpErrorGrace)
        {
            return;
        }
    }
    Disconnect(cDisconnectReasonIcmpError);
}

// One time slice: repeats the request while negotiating, or does the timed work of a connected
// peer. Each job lowers wake to the time left until it is due, so the earliest one decides when
// the owner calls again.
void UdpConnection::GiveTime()
{
    RefHolder hold(this);
    UdpGuard guard(m_lock);
    if (m_manager == nullptr)
    {
        return;
    }
    // Keeps the owner alive to the end of the slice, even if a Disconnect on the way clears
    // m_manager.
    OwnerHolder holdOwner(m_manager);
    // The flag outlives the call, so every return below has to clear it, and it is cleared before
    // each direct Disconnect.
    m_inTimeSlice = true;
    ++m_stats.timeSlices;
    int64_t now = Now();
    m_lastClock = now;
    int wake = cMaxWakeDelay;

    if (m_status == cStatusNegotiating)
    {
        if (m_connectTimeout > 0 && ClockAge(now, m_creationTime) > m_connectTimeout)
        {
            m_inTimeSlice = false;
            Disconnect(cDisconnectReasonConnectFail);
            return;
        }
        // A negative interval counts as 0, which sends a request in each slice.
        int retry = std::max(0, m_params.connectRetryInterval);
        if (ClockAge(now, m_lastSendTime) >= retry)
        {
            SendConnectRequest();
        }
        // The age is taken again, because the request just sent may have moved m_lastSendTime.
        wake = std::min(wake, retry - ClockAge(now, m_lastSendTime));
    }
    else if (m_status == cStatusConnected)
    {
        int syncDelay = m_params.clockSyncDelay;
        if (syncDelay > 0)
        {
            int age = ClockAge(now, m_lastClockSyncTime);
            // Slow or barely measured connections sync sooner than the set delay. With a delay of
            // 45000, a master ping of 1500 and an age of 6000 already send one; with fewer than
            // two replies so far, an age above 10000 does.
            if (age > syncDelay || (m_ping.masterPing > 3000 && age > 2000) ||
                (m_ping.masterPing > 1000 && age > 5000) || (m_ping.reflectCount < 2 && age > 10000))
            {
                SendClockSync();
            }
            wake = std::min(wake, syncDelay - ClockAge(now, m_lastClockSyncTime));
        }

        for (UdpReliableChannel* channel : m_channel)
        {
            if (channel != nullptr)
            {
                wake = std::min(wake, channel->GiveTime());
                // A channel's slice can end the connection; the remaining channels and jobs must
                // then be left alone.
                if (m_manager == nullptr)
                {
                    break;
                }
            }
        }
        if (m_manager == nullptr)
        {
            m_inTimeSlice = false;
            return;
        }
        // Tested after the channels had their turn to send. A limit of 0 or less turns the test
        // off.
        if (m_params.reliableOverflowSize > 0 && TotalPendingBytes() >= m_params.reliableOverflowSize)
        {
            m_inTimeSlice = false;
            Disconnect(cDisconnectReasonReliableOverflow);
            return;
        }

        if (m_multiPosition > 0)
        {
            int age = ClockAge(now, m_multiStartTime);
            // Reliable data does not wait beyond this slice. Other data may gather for the flush
            // delay: with 50 set and an age of 30, the connection wakes in 20.
            if (m_multiHoldsReliable || age >= m_params.multiBufferFlushDelay)
            {
                FlushMultiBuffer();
            }
            else
            {
                wake = std::min(wake, m_params.multiBufferFlushDelay - age);
            }
        }

        if (m_keepAliveDelay > 0)
        {
            // Comes after the flush, which may have sent something and made a keep-alive needless.
            if (ClockAge(now, m_lastSendTime) >= m_keepAliveDelay)
            {
                const uint8_t keepAlive[2] = {0, cUdpPacketKeepAlive};
                PhysicalSend(keepAlive, 2);
            }
            wake = std::min(wake, m_keepAliveDelay - ClockAge(now, m_lastSendTime));
        }

        if (m_params.portAliveDelay > 0)
        {
            // Either kind of sending counts, so the later time is used. The port-alive time is
            // kept apart from m_lastSendTime, so these packets do not put off the keep-alives
            // above.
            int64_t since = std::max(m_lastSendTime, m_lastPortAliveTime);
            if (ClockAge(now, since) >= m_params.portAliveDelay)
            {
                const uint8_t portAlive[2] = {0, cUdpPacketPortAlive};
                m_manager->SendPortAlive(portAlive, 2, m_address, m_port);
                m_lastPortAliveTime = now;
                since = now;
            }
            wake = std::min(wake, m_params.portAliveDelay - ClockAge(now, since));
        }

        if (m_noDataTimeout > 0)
        {
            int age = ClockAge(now, m_lastReceiveTime);
            // Only received data counts here; our own keep-alives do not prolong a connection
            // whose peer is silent.
            if (age >= m_noDataTimeout)
            {
                m_inTimeSlice = false;
                Disconnect(cDisconnectReasonTimeout);
                return;
            }
            wake = std::min(wake, m_noDataTimeout - age);
        }
    }

    m_inTimeSlice = false;
    FlushSendBatch();
    // Asked once more, in case the connection has ended by now. An overdue wake counts as 0 and 5
    // is added, so the next slice is at least 5 ahead: a job due in 20 is scheduled for 25.
    if (m_manager != nullptr)
    {
        m_manager->ScheduleConnection(this, m_manager->GetCachedClock() + std::max(0, wake) + 5);
    }
}

} // namespace UdpLibrary
