#include "foundation/InfiniteLoopMonitor.h"

#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/System.h"

#include <utility>

namespace TarnGems
{

InfiniteLoopMonitor::InfiniteLoopMonitor(int timeoutMs, const char* triggerFilePath, int pollMs,
                                         TarnUtil::MillisecondClock clock, CrashAction crash)
    : Thread(0, TarnUtil::ThreadPriorityNormal, nullptr), m_timeoutMs(timeoutMs), m_lastHeartbeatMs(clock()),
      m_triggerFile(triggerFilePath), m_pollMs(pollMs), m_clock(clock), m_crash(std::move(crash))
{
    m_checkFile = !m_triggerFile.IsEmpty();
}

void InfiniteLoopMonitor::GiveTime()
{
    m_lastHeartbeatMs.store(m_clock(), std::memory_order_release);
}

void InfiniteLoopMonitor::FormatTriggerFileName(const char* productName, TarnUtil::IString<char>& out)
{
    out.Format("%s.crash.txt", productName ? productName : "");
    out.ReplaceAll("/", "_");
    out.ReplaceAll("\\", "_");
}

void InfiniteLoopMonitor::Crash()
{
    if (m_crash)
    {
        m_crash();
        return;
    }
    TarnUtil::ForceCrash();
}

bool InfiniteLoopMonitor::Poll()
{
    if (m_timeoutMs > 0)
    {
        // A heartbeat stamped after this reading gives a negative span, which never crashes.
        const int64_t now = m_clock();
        if (TarnUtil::ElapsedMilliseconds(m_lastHeartbeatMs.load(std::memory_order_acquire), now) >
            m_timeoutMs)
        {
            Crash();
            return true;
        }
    }
    if (m_checkFile && TarnUtil::FileExists(m_triggerFile.c_str()))
    {
        // Crash only once the file is gone: a trigger that cannot be removed would crash every run.
        if (!TarnUtil::DeleteFile(m_triggerFile.c_str()))
        {
            TarnUtil::LogWarning(
                nullptr,
                "InfiniteLoopMonitor - Could not delete the crash trigger file, filename=%s; "
                "the trigger file is no longer checked.",
                m_triggerFile.c_str());
            m_checkFile = false;
            return false;
        }
        Crash();
        return true;
    }
    return false;
}

void InfiniteLoopMonitor::WaitBetweenPolls(int waitMs)
{
    TarnUtil::SleepMilliseconds(waitMs);
}

void InfiniteLoopMonitor::Run()
{
    if (m_timeoutMs > 0)
    {
        GiveTime(); // the silence counts from the start of the thread
    }
    int64_t nextPoll = m_clock() + m_pollMs;
    while (!IsStopRequested())
    {
        const int64_t now = m_clock();
        if (now >= nextPoll)
        {
            Poll();
            nextPoll = now + m_pollMs;
            continue;
        }
        // Never longer than one period, even when the clock has gone back.
        const int64_t wait = nextPoll - now;
        WaitBetweenPolls(static_cast<int>(wait < m_pollMs ? wait : m_pollMs));
    }
}

} // namespace TarnGems
