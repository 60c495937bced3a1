#include "foundation/SystemResourceTracker.h"

namespace
{

int32_t Percent(uint64_t part, uint64_t whole)
{
    if (whole == 0)
    {
        return 0;
    }
    return static_cast<int32_t>(static_cast<int64_t>(part) * 100 / static_cast<int64_t>(whole));
}

} // namespace

SystemResourceTracker::SystemResourceTracker(int intervalMs, TarnUtil::MillisecondClock clock,
                                             SnapshotSource source)
    : m_lastRefresh(clock()), m_intervalMs(intervalMs), m_clock(clock), m_source(source)
{
    m_source(&m_latest);
    m_previous = m_latest;
}

void SystemResourceTracker::GiveTime()
{
    int64_t now = m_clock();
    if (TarnUtil::ElapsedMilliseconds(m_lastRefresh, now) > m_intervalMs)
    {
        m_lastRefresh = now;
        m_previous = m_latest;
        m_source(&m_latest);
    }
}

void SystemResourceTracker::GetUsage(SystemResourceUsage* out) const
{
    const SystemResourceSnapshot& p = m_previous;
    const SystemResourceSnapshot& l = m_latest;
    int64_t total = static_cast<int64_t>(l.systemTotalTime - p.systemTotalTime);
    if (total <= 0)
    {
        out->processCpu = 0;
        out->systemCpu = 0;
    }
    else
    {
        int64_t process = static_cast<int64_t>((l.processKernelTime + l.processUserTime) -
                                               (p.processKernelTime + p.processUserTime));
        int64_t system = static_cast<int64_t>((l.systemKernelBusyTime + l.systemUserTime) -
                                              (p.systemKernelBusyTime + p.systemUserTime));
        out->processCpu = static_cast<int32_t>(process * 100 / total);
        out->systemCpu = static_cast<int32_t>(system * 100 / total);
    }
    out->commitUsed = Percent(l.commitLimit - l.commitAvailable, l.commitLimit);
    out->physicalUsed = Percent(l.physicalTotal - l.physicalAvailable, l.physicalTotal);
}
