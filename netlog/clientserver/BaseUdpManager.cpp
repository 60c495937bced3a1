/*
 * Sets up the parameters of a UDP manager for one protocol and runs it under a start count, so
 * that several users can share one instance. The constructor fills the parameters, and a start
 * that finds no manager builds one from them. GiveTime is the regular pump: without a thread it
 * drives the traffic, and in both modes it hands out queued events. Stop takes the manager apart
 * once the count is back at 0.
 */
#include "netlog/clientserver/BaseUdpManager.h"

#include "foundation/Log.h"

namespace ClientServerCore
{

BaseUdpManager::BaseUdpManager(const char* protocolName, bool threading, bool compression, bool clientMode,
                               const char* logChannel, TarnUtil::MillisecondClock clock)
    : m_threading(threading), m_compression(compression), m_params(clientMode ? 2 : 4),
      m_logChannel(logChannel != nullptr ? logChannel : ""), m_clock(clock)
{
    m_params.packetPoolMax = 20000;
    m_params.eventPoolMax = 20000;
    m_params.keepAliveDelay = 29000;
    m_params.unacknowledgedTimeout = 120000;
    m_params.socketCloseDelay = 5;
    if (threading)
    {
        m_params.eventQueuing = true;
        m_params.threadSleep = 25;
    }
    m_params.SetProtocolName(protocolName);
    if (compression)
    {
        m_params.encryptMethod1 = UdpLibrary::cEncryptMethodUserSupplied;
        m_params.encryptExpansion1 = 1;
    }
    m_params.handler = this;
    if (clientMode)
    {
        UdpLibrary::UdpReliableConfig& channel = m_params.reliable[0];
        channel.earlyArrivalSlots = 4000;
        channel.maxOutstandingBytes = 4194304;
        channel.maxOutstandingPackets = 4000;
        channel.minCongestionWindow = 16384;
        channel.initialCongestionWindow = 65536;
        channel.resendDelayBase = 500;
        m_params.multiBufferFlushDelay = 0;
    }
}

BaseUdpManager::~BaseUdpManager()
{
    if (m_manager != nullptr)
    {
        // However many starts are still open, a count of 1 lets the single Stop below reach 0 and
        // release the manager.
        m_startCount = 1;
        Stop();
    }
}

void BaseUdpManager::Start()
{
    // The count rises even when a manager already runs, so two starts need two stops before it
    // ends.
    if (++m_startCount > 1 || m_manager != nullptr)
    {
        return;
    }
    m_manager = new UdpLibrary::UdpManager(m_params, m_clock);
    TarnUtil::LogInfo(GetLogChannel(), "BaseUdpManager service started (%s) threading=%d compression=%d",
                      m_params.protocolName, m_threading ? 1 : 0, m_compression ? 1 : 0);
    if (m_manager->GetSocketResult() == 2)
    {
        TarnUtil::LogError(GetLogChannel(),
                           "BaseUdpManager (%s) Error, could not bind socket (port=%d range=%d)",
                           m_params.protocolName, m_params.port, m_params.portRange);
    }
    if (m_threading)
    {
        m_manager->StartThread();
    }
}

void BaseUdpManager::Stop()
{
    if (m_startCount > 0)
    {
        --m_startCount;
    }
    if (m_startCount > 0 || m_manager == nullptr)
    {
        return;
    }
    UdpLibrary::UdpManager* manager = m_manager;
    // Cleared first, so that GetManager and GiveTime see a stopped object while the teardown below
    // runs.
    m_manager = nullptr;
    if (m_threading)
    {
        manager->StopThread();
    }
    manager->DisconnectAll();
    // A GiveTime further up the stack may still hold a reference, so the manager can outlive
    // Release; it must not keep pointing at a handler that may be gone by then.
    manager->SetHandler(nullptr);
    manager->Release();
    TarnUtil::LogInfo(GetLogChannel(), "BaseUdpManager service stopped (%s)", m_params.protocolName);
}

void BaseUdpManager::GiveTime(int milliseconds)
{
    UdpLibrary::UdpManager* manager = m_manager;
    if (manager == nullptr)
    {
        return;
    }
    // A handler may stop this object while its events are delivered; the manager lives until this returns.
    manager->AddRef();
    bool switched = false;
    // For 0 with queuing off, queuing is on for this call alone, so that events raised by the pump
    // wait for DeliverEvents below.
    if (milliseconds == 0 && !manager->GetEventQueuing())
    {
        manager->SetEventQueuing(true);
        switched = true;
    }
    if (!m_threading)
    {
        manager->GiveTime(milliseconds == 0 ? -1 : milliseconds, true);
    }
    if (manager->GetEventQueuing())
    {
        manager->DeliverEvents(milliseconds);
    }
    if (switched)
    {
        manager->SetEventQueuing(false);
    }
    manager->Release();
}

} // namespace ClientServerCore
