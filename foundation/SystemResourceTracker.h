#pragma once

#include "foundation/Clock.h"
#include "foundation/System.h"

#include <cstdint>

struct SystemResourceUsage
{
    int32_t processCpu = 0;   // percent of the whole machine's processor time used by this process
    int32_t systemCpu = 0;    // percent of the machine's processor time spent busy
    int32_t commitUsed = 0;   // percent of memory plus swap committed
    int32_t physicalUsed = 0; // percent of physical memory in use
};

// Keeps two resource snapshots at least an interval apart and turns them into usage percentages. Pumped
// and read on one thread.
class SystemResourceTracker
{
public:
    using SnapshotSource = void (*)(SystemResourceSnapshot* out);

    // Takes one snapshot and keeps it as both previous and latest. The clock and the snapshot source can
    // be replaced in tests.
    explicit SystemResourceTracker(int intervalMs,
                                   TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds,
                                   SnapshotSource source = TarnUtil::GetSystemResourceSnapshot);

    // When more than the interval has passed since the last refresh, the latest snapshot becomes the
    // previous one and a new latest one is taken.
    void GiveTime();

    // The percentages between the previous and the latest snapshot.
    void GetUsage(SystemResourceUsage* out) const;

    const SystemResourceSnapshot& GetPrevious() const { return m_previous; }
    const SystemResourceSnapshot& GetLatest() const { return m_latest; }

private:
    int64_t m_lastRefresh;
    int m_intervalMs;
    SystemResourceSnapshot m_previous;
    SystemResourceSnapshot m_latest;
    TarnUtil::MillisecondClock m_clock;
    SnapshotSource m_source;
};
