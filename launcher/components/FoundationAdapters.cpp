/*
 * Implements the adapters that put the foundation's tools behind the client's interfaces. Most
 * calls pass straight to the wrapped object; the work done here is hashing sample names, printing
 * snapshots and mapping resource figures. The loop monitor needs more, since it runs on its own
 * thread: a derived class replaces its wait by one that a stop can end early, and the adapter
 * holds one counted reference to it.
 */
#include "launcher/components/FoundationAdapters.h"

#include "foundation/ProfilerHandler.h"
#include "foundation/StringHash.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

// ---------------------------------------------------------------------------------------------------------
// Profiler

ProfilerAdapter::ProfilerAdapter(TarnGems::PerformanceProfiler::NanosecondClock clock) : m_profiler(clock) {}

void ProfilerAdapter::Enable()
{
    m_profiler.SetEnabled(true);
    // From here on other code can reach the profiler through the global pointer, which leads into
    // this adapter. The release order makes the enabling above visible to a thread that loads the
    // pointer with acquire.
    TarnUtil::GlobalProfiler.store(&m_profiler, std::memory_order_release);
}

void ProfilerAdapter::BeginSample(const char* name)
{
    m_profiler.BeginSample(name, TarnUtil::HashString(name), false);
}

void ProfilerAdapter::EndSample()
{
    m_profiler.EndSample();
}

std::string ProfilerAdapter::SnapshotText()
{
    TarnGems::PerformanceProfiler::Snapshot snapshot;
    m_profiler.TakeSnapshot(snapshot);
    TarnUtil::IString<char> text;
    snapshot.Print(text);
    return std::string(text.c_str());
}

void ProfilerAdapter::Reset()
{
    m_profiler.Reset();
}

// ---------------------------------------------------------------------------------------------------------
// System resources

SystemResourceTrackerAdapter::SystemResourceTrackerAdapter(int intervalMs, TarnUtil::MillisecondClock clock,
                                                           SystemResourceTracker::SnapshotSource source)
    : m_tracker(intervalMs, clock, source), m_source(source)
{
}

void SystemResourceTrackerAdapter::GiveTime()
{
    m_tracker.GiveTime();
}

ResourceUsage SystemResourceTrackerAdapter::GetUsage() const
{
    SystemResourceUsage usage;
    m_tracker.GetUsage(&usage);
    ResourceUsage out;
    out.processCpuPercent = usage.processCpu;
    out.systemCpuPercent = usage.systemCpu;
    out.systemMemoryCommittedPercent = usage.commitUsed;
    out.systemMemoryLoadPercent = usage.physicalUsed;
    return out;
}

// Asks the source itself and not m_tracker, whose figures change only after its interval, so the
// result may be newer than that of GetUsage.
ResourceSnapshot SystemResourceTrackerAdapter::TakeSnapshot() const
{
    SystemResourceSnapshot snapshot;
    m_source(&snapshot);
    // The source counts unsigned and the result is signed. A value above INT64_MAX is held at that
    // limit and does not turn negative: 2^63 becomes 2^63 - 1.
    auto bytes = [](uint64_t value) { return value > INT64_MAX ? INT64_MAX : static_cast<int64_t>(value); };
    ResourceSnapshot out;
    out.processMemoryBytes = bytes(snapshot.workingSet);
    out.physicalMemoryTotalBytes = bytes(snapshot.physicalTotal);
    out.physicalMemoryAvailableBytes = bytes(snapshot.physicalAvailable);
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Rate tracker

RateTrackerAdapter::RateTrackerAdapter(int windowMs, TarnUtil::MillisecondClock clock) : m_tracker(clock)
{
    m_tracker.Reset(windowMs);
}

// ---------------------------------------------------------------------------------------------------------
// Infinite-loop monitor

// The monitor with its wait between polls cut short by a stop request.
class InfiniteLoopMonitorAdapter::WakeableMonitor final : public TarnGems::InfiniteLoopMonitor
{
public:
    using InfiniteLoopMonitor::InfiniteLoopMonitor;

    void Stop()
    {
        {
            // The request is made under the mutex that the waiting thread holds while it checks
            // for it. Without the lock the stop could fall between that check and the start of the
            // wait, and its notification would be lost until the poll period ran out.
            std::lock_guard<std::mutex> lock(m_mutex);
            RequestStop();
        }
        m_wake.notify_all();
    }

protected:
    void WaitBetweenPolls(int waitMs) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before the first wait, so an earlier stop returns at once, and a
        // spurious wake-up goes on waiting for the rest of the period.
        m_wake.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return IsStopRequested(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

InfiniteLoopMonitorAdapter::InfiniteLoopMonitorAdapter(int timeoutMs, const std::string& triggerFile,
                                                       int pollMs, TarnUtil::MillisecondClock clock,
                                                       TarnGems::InfiniteLoopMonitor::CrashAction crash)
    : m_monitor(new WakeableMonitor(timeoutMs, triggerFile.c_str(), pollMs, clock, std::move(crash)))
{
}

InfiniteLoopMonitorAdapter::~InfiniteLoopMonitorAdapter()
{
    // The stop must come first, since Release may drop the last reference.
    m_monitor->Stop();
    m_monitor->Release();
}

void InfiniteLoopMonitorAdapter::Start()
{
    m_monitor->Start();
}

void InfiniteLoopMonitorAdapter::SetHeartbeat()
{
    m_monitor->GiveTime();
}

void InfiniteLoopMonitorAdapter::RequestStop()
{
    m_monitor->Stop();
}

void InfiniteLoopMonitorAdapter::WaitForStop(int maxMs)
{
    // The result of Wait is dropped, so the caller does not learn here whether the thread ended
    // within maxMs.
    m_monitor->Wait(maxMs);
}

TarnGems::InfiniteLoopMonitor& InfiniteLoopMonitorAdapter::GetMonitor()
{
    return *m_monitor;
}
