#pragma once

#include "foundation/Clock.h"
#include "foundation/HashListMap.h"
#include "foundation/List.h"
#include "foundation/Mutex.h"
#include "foundation/ObjectPool.h"
#include "foundation/ProfilerHandler.h"
#include "foundation/String.h"
#include "foundation/ThreadLocal.h"

#include <atomic>
#include <cstdint>

namespace TarnGems
{

// Times named scopes on every thread. A thread's samples are keyed by the chain of scope names that
// encloses them, so they form a call tree per thread. A thread updates only its own samples and takes no
// lock for it; locks guard the creation of samples, thread contexts and names, so that another thread can
// take a snapshot or reset the counters at any time. Sample values are relaxed atomics, so such a reader
// sees each value whole, though a sample's values may be from different moments.
class PerformanceProfiler : public TarnUtil::ProfilerHandler
{
public:
    using NanosecondClock = int64_t (*)();

    struct SampleEntry
    {
        std::atomic<uint64_t> count{0};
        std::atomic<int64_t> totalNs{0};
        std::atomic<int64_t> longestNs{0};
        std::atomic<int64_t> shortestNs{INT64_MAX};
        std::atomic<int64_t> childTotalNs{0}; // time spent in samples opened inside this one
        int depth = 0;                        // 1 at the top level; a stat is one deeper than its sample
        SampleEntry* parent = nullptr;
        int key = 0; // the parent's key XOR the name hash
        int nameHash = 0;
        bool isStat = false;
        int64_t startNs = 0; // of the open timing sample; the owning thread's only

        // Links of the table that holds the entry.
        SampleEntry* nextInBucket = nullptr;
        SampleEntry* orderNext = nullptr;
        int index = 0; // position in creation order

        void ClearValues();
        // Adds one call (a timing sample's elapsed time or a stat's value).
        void Record(int64_t value);
        uint64_t GetCount() const { return count.load(std::memory_order_relaxed); }
        int64_t GetTotal() const { return totalNs.load(std::memory_order_relaxed); }
        int64_t GetLongest() const { return longestNs.load(std::memory_order_relaxed); }
        int64_t GetShortest() const { return shortestNs.load(std::memory_order_relaxed); }
        int64_t GetChildTotal() const { return childTotalNs.load(std::memory_order_relaxed); }
    };

    // Samples by key in 2048 buckets, also kept in call-tree order: each sample follows its parent's
    // earlier descendants. The first N entries live inside the table.
    template <int N> class SampleTable
    {
    public:
        SampleTable() = default;
        SampleTable(const SampleTable&) = delete;
        SampleTable& operator=(const SampleTable&) = delete;
        ~SampleTable() { Clear(); }

        // The sample of key below parent with that name and kind; keys of different call chains can be
        // equal, so the parent and the name tell them apart.
        SampleEntry* Find(int key, const SampleEntry* parent, int nameHash, bool isStat) const;
        // Adds a sample below parent (null at the top level) in call-tree order.
        SampleEntry* Insert(SampleEntry* parent, int key, int nameHash, int depth, bool isStat);
        // Adds a sample at the end of the order.
        SampleEntry* Append(SampleEntry* parent, int key, int nameHash, int depth, bool isStat);
        void Clear();

        SampleEntry* GetFirst() const { return m_first; }
        int GetCount() const { return m_count; }

    private:
        SampleEntry* Create(SampleEntry* parent, int key, int nameHash, int depth, bool isStat);
        void Link(SampleEntry* entry, SampleEntry* before);

        SampleEntry* m_buckets[2048] = {};
        SampleEntry* m_first = nullptr;
        SampleEntry* m_last = nullptr;
        int m_count = 0;
        TarnUtil::ObjectPool<SampleEntry, N> m_pool;
    };

    // One per thread that ever touched the profiler; kept until the profiler goes.
    struct ThreadContext
    {
        explicit ThreadContext(uint64_t id, bool on) : threadId(id), enabled(on) {}

        uint64_t threadId;
        int depth = 0; // open BeginSample calls minus EndSample calls
        bool enabled;  // the profiler's flag as this thread last picked it up
        SampleEntry* current = nullptr;
        mutable TarnUtil::Mutex mutex{4000}; // guards the structure of the samples
        SampleTable<512> samples;
    };

    // A copy of every thread's samples at one moment.
    class Snapshot
    {
    public:
        struct ThreadEntry
        {
            explicit ThreadEntry(uint64_t id) : threadId(id) {}
            uint64_t threadId;
            SampleTable<0> samples;
        };

        Snapshot() = default;
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

        void Clear();
        // The report. The profiler that took the snapshot must still exist (it holds the names).
        void Print(TarnUtil::IString<char>& out) const;

        const PerformanceProfiler* GetOwner() const { return m_owner; }
        int64_t GetTime() const { return m_timeNs; }
        int64_t GetDelta() const { return m_deltaNs; }
        const TarnUtil::HashList<ThreadEntry, 32, 1>& GetThreads() const { return m_threads; }

    private:
        friend class PerformanceProfiler;
        void PrintThread(const ThreadEntry& thread, int64_t delta, TarnUtil::IString<char>& out) const;

        const PerformanceProfiler* m_owner = nullptr;
        int64_t m_timeNs = 0;
        int64_t m_deltaNs = 0;
        TarnUtil::HashList<ThreadEntry, 32, 1> m_threads; // keyed by the thread id's low word XOR its high
    };

    explicit PerformanceProfiler(NanosecondClock clock = TarnUtil::GetTimeNanoseconds);
    ~PerformanceProfiler() override;

    PerformanceProfiler(const PerformanceProfiler&) = delete;
    PerformanceProfiler& operator=(const PerformanceProfiler&) = delete;

    // A thread picks the flag up when it begins a sample at depth 0, so open scopes still close.
    void SetEnabled(bool enabled) { m_enabled.store(enabled, std::memory_order_relaxed); }
    bool IsEnabled() const { return m_enabled.load(std::memory_order_relaxed); }

    void BeginSample(const char* name, int nameHash, bool isStat) override;
    void EndSample() override;
    void AddStat(const char* name, int nameHash, int64_t value) override;

    // Zeroes every sample's values and restarts the delta time; samples, names and threads stay.
    void Reset();
    void TakeSnapshot(Snapshot& out) const;

    // Takes a snapshot, logs its report at INFO on channel and, with reset, resets the counters.
    void LogSnapshot(const char* channel, bool reset);

    // The name registered for hash; false (and out empty) when there is none.
    bool GetName(int nameHash, TarnUtil::IString<char>& out) const;

private:
    ThreadContext* GetContext();
    SampleEntry* FindOrCreate(ThreadContext& context, const char* name, int nameHash, int depth, bool isStat);

    TarnUtil::ThreadLocal m_context;
    TarnUtil::List<ThreadContext, 1> m_threads;
    TarnUtil::HashList<TarnUtil::StringFixed<32>, 2048, 1024> m_names;
    mutable TarnUtil::Mutex m_threadMutex{4000};
    mutable TarnUtil::Mutex m_nameMutex{4000};
    std::atomic<bool> m_enabled{false};
    std::atomic<int64_t> m_startNs{0};
    NanosecondClock m_clock;
};

} // namespace TarnGems
