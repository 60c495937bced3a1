/*
 * Adapts a BaseApi client to the LoggingConnection interface. Construction copies the settings
 * into the UDP manager's parameters; after that the owner sets a handler and calls GiveTime, and
 * BaseApi's events pass through the On methods to that handler. Sends go the other way, to
 * BaseApi, and GetUnacknowledgedReliableBytes tells how much reliable data is still pending.
 */
#include "netlog/logging/LoggingUdpConnection.h"

namespace Logging
{

namespace
{

// A negative value means not given and keeps what the manager already has; zero counts as given
// and is written.
void SetIfGiven(int& target, int value)
{
    if (value >= 0)
    {
        target = value;
    }
}

} // namespace

LoggingUdpConnection::LoggingUdpConnection(const LoggingConnectionSettings& settings,
                                           TarnUtil::MillisecondClock clock)
    : ClientServerCore::BaseApi(settings.protocolName ? settings.protocolName : "LOGAPI_100",
                                settings.threading, settings.compression, settings.clientMode,
                                settings.defaultPort, nullptr, settings.rpcByteOrderMode, clock)
{
    UdpLibrary::UdpManager::Params& params = GetUdpManager().GetParams();
    // These three are written as they are; a negative number here would not keep the preset.
    params.threadSleep = settings.threadSleepMs;
    params.outgoingBufferSize = settings.outgoingSocketBufferBytes;
    params.incomingBufferSize = settings.incomingSocketBufferBytes;
    SetIfGiven(params.multiBufferFlushDelay, settings.multiBufferFlushDelayMs);
    UdpLibrary::UdpReliableConfig& reliable = params.reliable[0];
    SetIfGiven(reliable.maxOutstandingBytes, settings.reliable0MaxOutstandingBytes);
    SetIfGiven(reliable.maxOutstandingPackets, settings.reliable0MaxOutstandingPackets);
    SetIfGiven(reliable.minCongestionWindow, settings.reliable0MinCongestionWindow);
    SetIfGiven(reliable.initialCongestionWindow, settings.reliable0InitialCongestionWindow);
}

LoggingUdpConnection::~LoggingUdpConnection()
{
    m_handler = nullptr;
}

LoggingConnection::State LoggingUdpConnection::GetState() const
{
    if (IsConnected())
    {
        // An ended connection gives None here, not Negotiating, although BaseApi still counts as
        // connected until the end is delivered.
        UdpLibrary::UdpConnection* connection = GetConnection();
        return connection && connection->GetStatus() == UdpLibrary::UdpConnection::cStatusConnected
                   ? State::Connected
                   : State::None;
    }
    return IsAttempting() ? State::Negotiating : State::None;
}

bool LoggingUdpConnection::Send(const unsigned char* data, int length, bool reliable)
{
    return ClientServerCore::BaseApi::Send(static_cast<const void*>(data), length, reliable);
}

int64_t LoggingUdpConnection::GetUnacknowledgedReliableBytes() const
{
    UdpLibrary::UdpConnection* connection = GetConnection();
    if (!connection)
    {
        // Zero also stands for no connection, so on its own it does not prove delivery.
        return 0;
    }
    // Send channel 4 is reliable channel 0, the one Send uses.
    UdpLibrary::UdpConnection::ChannelStatus status;
    connection->GetChannelStatus(4, &status);
    return status.totalPendingBytes;
}

// Without a handler this event is dropped, as are the three below; none is kept for a handler set
// later.
void LoggingUdpConnection::OnConnectFailed()
{
    if (m_handler)
    {
        m_handler->OnConnectFailed();
    }
}

void LoggingUdpConnection::OnConnected()
{
    if (m_handler)
    {
        m_handler->OnConnected();
    }
}

void LoggingUdpConnection::OnDisconnected()
{
    if (m_handler)
    {
        m_handler->OnDisconnected();
    }
}

void LoggingUdpConnection::OnApplicationPacket(const uint8_t* data, int length)
{
    if (m_handler)
    {
        m_handler->OnApplicationPacket(data, length);
    }
}

} // namespace Logging
