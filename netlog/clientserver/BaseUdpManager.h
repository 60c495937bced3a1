#pragma once

#include "foundation/Clock.h"
#include "netlog/clientserver/UdpCompressionHandler.h"
#include "netlog/udp/UdpManager.h"

#include <string>

namespace ClientServerCore
{

// Prepares the parameters of a UDP manager for one protocol and runs the manager (and its thread) while
// it is started: the first Start creates it, the Stop that brings the count back to 0 ends it. It is the
// manager's handler, so the manager's connections use its compression.
class BaseUdpManager : public UdpCompressionHandler
{
public:
    // logChannel null or empty: the default channel. clock null: the monotonic clock (the manager's driver
    // takes it too).
    BaseUdpManager(const char* protocolName, bool threading, bool compression, bool clientMode,
                   const char* logChannel, TarnUtil::MillisecondClock clock = nullptr);
    ~BaseUdpManager() override;

    BaseUdpManager(const BaseUdpManager&) = delete;
    BaseUdpManager& operator=(const BaseUdpManager&) = delete;

    void Start();
    void Stop();
    // Pumps the manager when not threaded and delivers its events when they are queued.
    void GiveTime(int milliseconds);

    // The parameters the next manager is made from; derived clients may change them before a start.
    UdpLibrary::UdpManager::Params& GetParams() { return m_params; }
    // Null while stopped.
    UdpLibrary::UdpManager* GetManager() const { return m_manager; }
    bool IsThreading() const { return m_threading; }
    bool IsCompressing() const { return m_compression; }
    int GetStartCount() const { return m_startCount; }
    const char* GetProtocolName() const { return m_params.protocolName; }
    // Null for the default channel.
    const char* GetLogChannel() const { return m_logChannel.empty() ? nullptr : m_logChannel.c_str(); }
    TarnUtil::MillisecondClock GetClock() const { return m_clock; }

private:
    int m_startCount = 0;
    bool m_threading;
    bool m_compression;
    UdpLibrary::UdpManager::Params m_params;
    UdpLibrary::UdpManager* m_manager = nullptr;
    std::string m_logChannel;
    TarnUtil::MillisecondClock m_clock;
};

} // namespace ClientServerCore
