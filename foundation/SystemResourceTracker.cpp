#include "foundation/SystemResourceTracker.h"

namespace
{

// part * 100 / whole, kept within 0..100: figures of two snapshots that do not add up (counters read at
// different moments, more available than the limit, more committed than memory and swap) give the
// nearest bound rather than a negative or overlarge percentage. 0 when whole is not positive.
int32_t Percent(int64_t part, int64_t whole)
{
    if (whole <= 0 || part <= 0)
    {
        return 0;
    }
    if (part >= whole)
    {
        return 100;
    }
    return static_cast<int32_t>(static_cast<__int128>(part) * 100 / whole);
}

// Signed difference of two unsigned readings.
int64_t Difference(uint64_t later, uint64_t earlier)
{
    return later >= earlier ? static_cast<int64_t>(later - earlier) : -static_cast<int64_t>(earlier - later);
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
    int64_t total = Difference(l.systemTotalTime, p.systemTotalTime);
    int64_t process =
        Difference(l.processKernelTime + l.processUserTime, p.processKernelTime + p.processUserTime);
    int64_t system =
        Difference(l.systemKernelBusyTime + l.systemUserTime, p.systemKernelBusyTime + p.systemUserTime);
    out->processCpu = Percent(process, total);
    out->systemCpu = Percent(system, total);
    out->commitUsed =
        Percent(Difference(l.commitLimit, l.commitAvailable), static_cast<int64_t>(l.commitLimit));
    out->physicalUsed =
        Percent(Difference(l.physicalTotal, l.physicalAvailable), static_cast<int64_t>(l.physicalTotal));
}
