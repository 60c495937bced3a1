#pragma once

// The foundation's profiler, hang watchdog, resource tracker and rate tracker behind the seams through
// which KestrixClient uses them.

#include "foundation/Clock.h"
#include "foundation/InfiniteLoopMonitor.h"
#include "foundation/PerformanceProfiler.h"
#include "foundation/RateTracker.h"
#include "foundation/SystemResourceTracker.h"
#include "launcher/interfaces/ClientComponents.h"

#include <string>

// The performance profiler. Enable installs it as the process's profiler; it is uninstalled when it goes.
class ProfilerAdapter : public ProfilerInterface
{
public:
    explicit ProfilerAdapter(
        TarnGems::PerformanceProfiler::NanosecondClock clock = TarnUtil::GetTimeNanoseconds);

    void Enable() override;
    void BeginSample(const char* name) override;
    void EndSample() override;
    std::string SnapshotText() override;
    void Reset() override;

    TarnGems::PerformanceProfiler& GetProfiler() { return m_profiler; }

private:
    TarnGems::PerformanceProfiler m_profiler;
};

// The system resource tracker and the snapshot source it reads.
class SystemResourceTrackerAdapter : public SystemResourceTrackerInterface
{
public:
    explicit SystemResourceTrackerAdapter(
        int intervalMs, TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds,
        SystemResourceTracker::SnapshotSource source = TarnUtil::GetSystemResourceSnapshot);

    void GiveTime() override;
    ResourceUsage GetUsage() const override;
    // A fresh snapshot of the process's and the machine's memory.
    ResourceSnapshot TakeSnapshot() const override;

private:
    SystemResourceTracker m_tracker;
    SystemResourceTracker::SnapshotSource m_source;
};

// A rate tracker of 128 slots for an owner that adds samples; readers see it through the const seam.
class RateTrackerAdapter : public RateTrackerInterface
{
public:
    explicit RateTrackerAdapter(int windowMs = 1000,
                                TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds);

    void AddSample(int value) { m_tracker.AddSample(value); }
    void Reset(int windowMs) { m_tracker.Reset(windowMs); }
    int GetWindowMs() const { return m_tracker.GetWindowMs(); }

    int64_t GetCountRate(int periodMs) const override { return m_tracker.GetCountRate(periodMs); }
    int64_t GetValueRate(int periodMs) const override { return m_tracker.GetValueRate(periodMs); }
    int64_t GetAverage() const override { return m_tracker.GetAverage(); }

private:
    // Reading moves the window on, which changes no value a reader can see.
    mutable TarnGems::TRateTracker<128> m_tracker;
};

// The hang watchdog thread. A stop request wakes the thread from its wait between polls, so that the
// teardown does not wait out a whole poll period. The thread holds its own reference while it runs, so
// the adapter may go before the thread has ended.
class InfiniteLoopMonitorAdapter : public InfiniteLoopMonitorInterface
{
public:
    InfiniteLoopMonitorAdapter(int timeoutMs, const std::string& triggerFile, int pollMs,
                               TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds,
                               TarnGems::InfiniteLoopMonitor::CrashAction crash = nullptr);
    // Requests a stop and lets go of the monitor.
    ~InfiniteLoopMonitorAdapter() override;

    InfiniteLoopMonitorAdapter(const InfiniteLoopMonitorAdapter&) = delete;
    InfiniteLoopMonitorAdapter& operator=(const InfiniteLoopMonitorAdapter&) = delete;

    void Start() override;
    void SetHeartbeat() override;
    void RequestStop() override;
    void WaitForStop(int maxMs) override;

    TarnGems::InfiniteLoopMonitor& GetMonitor();

private:
    class WakeableMonitor;
    WakeableMonitor* m_monitor;
};
