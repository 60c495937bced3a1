/*
 * Keeps at most one client connection and drives it from the owner's calls. Connect stores the
 * address and goes through Reconnect to EstablishConnection, which starts the manager and asks it
 * for a connection; GiveTime then pumps the manager, whose events come back through the handler
 * methods. When a connection ends, EndConnection clears the state and leaves the manager's stop
 * pending, for FinishPendingStop to carry out later. While nothing is started, GiveTime begins the
 * next automatic attempt instead. The wait methods loop around GiveTime, so callbacks can run
 * inside them.
 */
#include "netlog/clientserver/BaseApi.h"

#include "foundation/Log.h"
#include "netlog/udp/UdpUtility.h"

#include <chrono>
#include <thread>

namespace ClientServerCore
{

namespace
{

void SleepFiveMilliseconds()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

// The manager is only built here; EstablishConnection starts it. A null clock is passed to the
// manager as it is, while the rate trackers get the monotonic clock in its place.
BaseApi::BaseApi(const char* protocolName, bool threading, bool compression, bool clientMode, int defaultPort,
                 const char* logChannel, int rpcByteOrderMode, TarnUtil::MillisecondClock clock)
    : m_rpc(rpcByteOrderMode, this),
      m_udpManager(new BaseUdpManager(protocolName, threading, compression, clientMode, logChannel, clock)),
      m_defaultPort(defaultPort), m_clock(clock),
      m_receiveRate(clock != nullptr ? clock : TarnUtil::GetTimeMilliseconds),
      m_sendRate(clock != nullptr ? clock : TarnUtil::GetTimeMilliseconds)
{
    m_receiveRate.Reset(5000);
    m_sendRate.Reset(5000);
    TarnUtil::LogInfo(m_udpManager->GetLogChannel(), "BaseApi constructed (%s) defaultPort=%d",
                      m_udpManager->GetProtocolName(), m_defaultPort);
}

// Ends the connection without telling the derived class, whose part of the object is already
// destroyed. Unacknowledged data gets up to m_destroyFlushTime (5000 ms), so destruction can block
// for about that long.
BaseApi::~BaseApi()
{
    TarnUtil::LogInfo(m_udpManager->GetLogChannel(), "BaseApi destructed (%s)",
                      m_udpManager->GetProtocolName());
    FinishPendingStop();
    if (m_connection != nullptr)
    {
        // With the handler left in place, an event during the flush would end in a pure virtual
        // callback such as OnApplicationPacket.
        m_connection->SetHandler(nullptr);
        WaitForFlush(m_destroyFlushTime);
        // Ended here with the reason the manager's last stop gives, before the release: a manager thread
        // that saw the released connection first would end it as released by the application instead.
        m_connection->Disconnect(UdpLibrary::cDisconnectReasonApplication);
        m_connection->Release();
        m_connection = nullptr;
    }
    if (m_started)
    {
        m_started = false;
        m_udpManager->Stop();
    }
    if (m_ownsUdpManager)
    {
        delete m_udpManager;
    }
}

int64_t BaseApi::Now() const
{
    return m_clock != nullptr ? m_clock() : TarnUtil::GetTimeMilliseconds();
}

int BaseApi::Elapsed(int64_t start) const
{
    return TarnUtil::ElapsedMilliseconds(start, Now());
}

void BaseApi::Connect(const char* address, int connectTimeout, bool autoReconnect)
{
    TarnUtil::LogInfo(m_udpManager->GetLogChannel(),
                      "BaseApi connect request (%s) address=%s timeout=%d autoReconnect=%d",
                      m_udpManager->GetProtocolName(), address != nullptr ? address : "", connectTimeout,
                      autoReconnect ? 1 : 0);
    // A null address is kept as an empty one, which also rules out automatic attempts in GiveTime.
    m_address = address != nullptr ? address : "";
    m_connectTimeout = connectTimeout;
    Reconnect(autoReconnect);
}

void BaseApi::Reconnect(bool autoReconnect)
{
    // Set before the attempt, because a failure calls OnConnectFailed before EstablishConnection
    // returns, and a Disconnect made there must be able to switch the flag off for good.
    m_autoReconnect = autoReconnect;
    EstablishConnection();
}

// m_started and m_stopPending are not set together: EndConnection turns the first into the second,
// so each Start is matched by one Stop, made either here or where m_started is cleared.
void BaseApi::FinishPendingStop()
{
    if (m_stopPending)
    {
        m_stopPending = false;
        m_udpManager->Stop();
    }
}

void BaseApi::EstablishConnection()
{
    // A stop left over from the previous connection has to come before Start below; left pending,
    // it would stop the new manager at the next GiveTime.
    FinishPendingStop();
    // A connection still in place is replaced: it ends (reason 6) and its manager with it, so that the new
    // attempt starts on a socket of its own.
    if (m_connection != nullptr)
    {
        UdpLibrary::UdpConnection* old = m_connection;
        // Forgotten and stripped of its handler before it is told to disconnect, so the replaced
        // connection causes no OnDisconnected or OnConnectFailed.
        m_connection = nullptr;
        old->SetHandler(nullptr);
        old->Disconnect(UdpLibrary::cDisconnectReasonApplication);
        old->Release();
        m_connected = false;
        m_attempting = false;
    }
    if (m_started)
    {
        m_started = false;
        m_udpManager->Stop();
    }

    // The stored reasons belong to the latest attempt. When the address can't be resolved they
    // stay empty and 0, since no connection existed to give one.
    m_lastReason[0] = '\0';
    m_lastReasonCode = 0;
    m_lastOtherReasonCode = 0;
    // Automatic attempts are spaced from the start of the last attempt, not from its failure or
    // from the end of the connection.
    m_attemptTime = Now();
    m_udpManager->Start();
    m_started = true;
    UdpLibrary::UdpConnection* connection =
        m_udpManager->GetManager()->EstablishConnection(m_address.c_str(), m_defaultPort, m_connectTimeout);
    if (connection != nullptr)
    {
        // Set before the handler, since the handler methods compare with m_connection and ignore
        // events of a connection they don't know.
        m_connection = connection;
        m_attempting = true;
        connection->SetHandler(this);
        return;
    }
    TarnUtil::LogError(
        m_udpManager->GetLogChannel(),
        "BaseApi EstablishConnection failed (%s) most likely unable to resolve address (%s) to IP",
        m_udpManager->GetProtocolName(), m_address.c_str());
    // No connection was made, so the manager can be stopped directly. The state is settled before
    // OnConnectFailed, which runs before Connect, or the GiveTime that retried, returns.
    m_started = false;
    m_udpManager->Stop();
    OnConnectFailed();
}

// Also gives up an attempt in progress; EndConnection then reports it as OnConnectFailed, not
// OnDisconnected. The address is kept, so Reconnect still works afterwards.
void BaseApi::Disconnect()
{
    TarnUtil::LogInfo(m_udpManager->GetLogChannel(), "BaseApi disconnect request (%s)",
                      m_udpManager->GetProtocolName());
    m_autoReconnect = false;
    if (m_connection != nullptr)
    {
        m_connection->Disconnect(UdpLibrary::cDisconnectReasonApplication);
    }
    // If the connection reported its end during the call above, the stop it left pending is done
    // now that the call has returned.
    FinishPendingStop();
}

// After pumping a started manager this returns without looking at the retry, so a connection that
// ends here is tried again in a later call at the earliest.
void BaseApi::GiveTime(int milliseconds)
{
    if (m_started)
    {
        m_udpManager->GiveTime(milliseconds);
        FinishPendingStop();
        return;
    }
    FinishPendingStop();
    // With a time-out of 10000, a call 9999 ms after the last attempt began does nothing and one
    // at 10000 ms retries. A time-out of 0 retries on each call that gets here.
    if (m_autoReconnect && !m_address.empty() && Elapsed(m_attemptTime) >= m_connectTimeout)
    {
        TarnUtil::LogInfo(m_udpManager->GetLogChannel(), "BaseApi auto-reconnect initiated (%s) address=%s",
                          m_udpManager->GetProtocolName(), m_address.c_str());
        EstablishConnection();
    }
}

void BaseApi::PumpForWait()
{
    GiveTime(1000);
}

// Returns as soon as the attempt fails, even with auto-reconnect on. Running out of time leaves
// the attempt in progress, and a timeout of 0 returns without pumping.
bool BaseApi::WaitForConnect(int timeout, bool pumpLightly)
{
    TarnUtil::LogInfo(m_udpManager->GetLogChannel(), "BaseApi waiting for connect (%s) timeout=%d",
                      m_udpManager->GetProtocolName(), timeout);
    int64_t start = Now();
    while (IsAttempting() && (timeout < 0 || Elapsed(start) < timeout))
    {
        GiveTime(pumpLightly ? 0 : 1000);
        SleepFiveMilliseconds();
    }
    TarnUtil::LogInfo(m_udpManager->GetLogChannel(),
                      "BaseApi finished waiting for connect (%s) IsConnected=%d IsAttempting=%d",
                      m_udpManager->GetProtocolName(), IsConnected() ? 1 : 0, IsAttempting() ? 1 : 0);
    return IsConnected();
}

void BaseApi::WaitWhileConnected(int timeout, bool disconnectAfterwards)
{
    int64_t start = Now();
    while (IsConnected() && (timeout < 0 || Elapsed(start) < timeout))
    {
        PumpForWait();
        SleepFiveMilliseconds();
    }
    // Skipped when the connection has already ended and no new attempt runs, so auto-reconnect
    // then stays as it was set.
    if (disconnectAfterwards && (IsConnected() || IsAttempting()))
    {
        Disconnect();
    }
}

void BaseApi::WaitForFlush(int timeout)
{
    int64_t start = Now();
    // The pointer is tested each round because pumping can end the connection and clear it. The
    // status is needed for the destructor: with the handler removed, m_connected stays true even
    // after the connection has ended.
    while ((timeout < 0 || Elapsed(start) < timeout) && IsConnected() && m_connection != nullptr &&
           m_connection->GetStatus() == UdpLibrary::UdpConnection::cStatusConnected &&
           m_connection->TotalPendingBytes() > 0)
    {
        PumpForWait();
        SleepFiveMilliseconds();
    }
}

// Channel 4 is the reliable one and 0 the unreliable one. Only accepted data counts towards the
// send rate, by its length before compression; RPC data sent through SendRpc is included.
bool BaseApi::Send(const void* data, int length, bool reliable)
{
    if (m_connection == nullptr || !m_connection->Send(reliable ? 4 : 0, data, length))
    {
        return false;
    }
    m_sendRate.AddSample(length);
    return true;
}

bool BaseApi::SendPacket(const UdpLibrary::LogicalPacket* packet, bool reliable)
{
    if (m_connection == nullptr || packet == nullptr || !m_connection->SendPacket(reliable ? 4 : 0, packet))
    {
        return false;
    }
    m_sendRate.AddSample(packet->GetDataLen());
    return true;
}

void BaseApi::OnRoutePacket(UdpLibrary::UdpConnection* connection, const uint8_t* data, int length)
{
    if (connection != m_connection)
    {
        return;
    }
    // Counted before the RPC manager sees the packet, so the rate covers RPC traffic too. Packets
    // that ProcessPacket doesn't take go to the application.
    m_receiveRate.AddSample(length);
    if (!m_rpc.ProcessPacket(data, length))
    {
        OnApplicationPacket(data, length);
    }
}

void BaseApi::OnConnectComplete(UdpLibrary::UdpConnection* connection)
{
    if (connection != m_connection)
    {
        return;
    }
    TarnUtil::LogInfo(m_udpManager->GetLogChannel(), "BaseApi connection completed (%s) address=%s",
                      m_udpManager->GetProtocolName(), m_address.c_str());
    // Both flags change before the callback, so OnConnected already sees IsConnected and can send.
    m_attempting = false;
    m_connected = true;
    OnConnected();
}

void BaseApi::OnTerminated(UdpLibrary::UdpConnection* connection)
{
    if (connection != m_connection)
    {
        // The end of a connection that is no longer the current one must not touch the state of
        // its successor.
        connection->SetHandler(nullptr);
        return;
    }
    EndConnection(connection);
}

// Reasons, channel status and statistics are read first, while the connection is still held and
// the manager still runs; the log line below depends on them.
void BaseApi::EndConnection(UdpLibrary::UdpConnection* connection)
{
    connection->GetDisconnectReasonText(m_lastReason, sizeof(m_lastReason));
    m_lastReasonCode = connection->GetDisconnectReason();
    m_lastOtherReasonCode = connection->GetOtherSideDisconnectReason();

    UdpLibrary::UdpConnection::ChannelStatus channel;
    connection->GetChannelStatus(4, &channel);
    UdpLibrary::UdpManagerStatistics stats;
    int lastEventAge = 0;
    if (UdpLibrary::UdpManager* manager = m_udpManager->GetManager())
    {
        manager->GetStats(&stats);
        lastEventAge = manager->LastEventAge();
    }
    TarnUtil::LogInfo(
        m_udpManager->GetLogChannel(),
        "BaseApi connection terminated (%s) address=%s reason=%s LastReceive=%d LastSend=%d "
        "LastEventAge=%d IncomingBytes=%d OutgoingBytes=%d TotalPendingBytes=%d AckPing=%d "
        "WindowSize=%d QueuedBytes=%d OldestUnacknowledged(Age=%d LastSend=%d Attempt=%d) "
        "MaxPollingTimeExceeded=%lld MaxDeliveryTimeExceeded=%lld SocketOverflowErrors=%lld",
        m_udpManager->GetProtocolName(), m_address.c_str(), m_lastReason, connection->LastReceiveAge(),
        connection->LastSendAge(), lastEventAge, connection->GetIncomingBytesLastSecond(),
        connection->GetOutgoingBytesLastSecond(), channel.totalPendingBytes, channel.ackAveragePing,
        channel.congestionWindowSize, channel.queuedBytes, channel.oldestUnacknowledgedAge,
        channel.oldestUnacknowledgedLastSend, channel.oldestUnacknowledgedSendCount,
        static_cast<long long>(stats.pollingOverruns), static_cast<long long>(stats.deliveryOverruns),
        static_cast<long long>(stats.socketSendFailures));

    // Everything is put away before the callbacks, so that a callback may connect again at once. The
    // manager is stopped once the report that got here has returned (FinishPendingStop): this runs inside
    // the manager's delivery, or inside the connection's own lock, where the manager's locks must not be
    // taken.
    bool wasConnected = m_connected;
    bool wasAttempting = m_attempting;
    m_connected = false;
    m_attempting = false;
    connection->SetHandler(nullptr);
    m_connection = nullptr;
    if (m_started)
    {
        m_started = false;
        m_stopPending = true;
    }
    connection->Release();
    // At most one callback runs: an end after OnConnectComplete is a disconnect, one before it a
    // failed attempt.
    if (wasConnected)
    {
        OnDisconnected();
    }
    else if (wasAttempting)
    {
        OnConnectFailed();
    }
}

} // namespace ClientServerCore
