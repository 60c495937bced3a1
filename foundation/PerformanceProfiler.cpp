/*
 * Records nested timings and stat values per thread and prints them as a text report. BeginSample
 * finds or creates the entry for a name under the thread's open sample, EndSample adds the elapsed
 * time to that entry and to its parent's child time, and AddStat records a value without opening
 * anything. TakeSnapshot copies the entries into separate tables, and Print works on that copy,
 * asking the profiler only for names. Where locks nest, they are taken in the order thread list,
 * thread context, names; new code must keep that order to avoid a deadlock.
 */
#include "foundation/PerformanceProfiler.h"

#include "foundation/Array.h"
#include "foundation/Log.h"

#include <unistd.h>

#include <new>

namespace TarnGems
{

namespace
{

// Reached at depth 26, where 2 * 25 is 50; deeper samples share that column.
constexpr int kMaxIndent = 50;

void StoreMax(std::atomic<int64_t>& field, int64_t value)
{
    int64_t seen = field.load(std::memory_order_relaxed);
    // A failed exchange reloads seen with the field's present value, so the loop compares again
    // and stops once the field holds something at least as large.
    while (value > seen && !field.compare_exchange_weak(seen, value, std::memory_order_relaxed))
    {
    }
}

void StoreMin(std::atomic<int64_t>& field, int64_t value)
{
    int64_t seen = field.load(std::memory_order_relaxed);
    while (value < seen && !field.compare_exchange_weak(seen, value, std::memory_order_relaxed))
    {
    }
}

// Returns the tail of one static string, so an indent needs no allocation. Depth 3 gives width 4
// and a pointer to the last four blanks; depth 1 or less gives an empty string.
const char* Indent(int depth)
{
    static const char blanks[] = "                                                  "; // 50
    static_assert(sizeof(blanks) == kMaxIndent + 1, "one blank per column of the deepest indent");
    int width = 2 * (depth - 1);
    width = width < 0 ? 0 : (width > kMaxIndent ? kMaxIndent : width);
    return blanks + (kMaxIndent - width);
}

int ThreadKey(uint64_t threadId)
{
    // Folds both halves of the id into the int key of the snapshot's thread list. An id below 2^32
    // has a zero high half, so its key is just its low word.
    return static_cast<int>(static_cast<uint32_t>(threadId) ^ static_cast<uint32_t>(threadId >> 32));
}

} // namespace

// --- SampleEntry ---

void PerformanceProfiler::SampleEntry::ClearValues()
{
    count.store(0, std::memory_order_relaxed);
    totalNs.store(0, std::memory_order_relaxed);
    longestNs.store(0, std::memory_order_relaxed);
    // The largest possible value, so that the first recorded one replaces it.
    shortestNs.store(INT64_MAX, std::memory_order_relaxed);
    childTotalNs.store(0, std::memory_order_relaxed);
}

// Called for a timing sample by EndSample and for a stat by AddStat. Child time is not touched
// here, because it belongs to the parent's entry and EndSample adds it there.
void PerformanceProfiler::SampleEntry::Record(int64_t value)
{
    count.fetch_add(1, std::memory_order_relaxed);
    totalNs.fetch_add(value, std::memory_order_relaxed);
    StoreMax(longestNs, value);
    StoreMin(shortestNs, value);
}

// --- SampleTable ---

template <int N>
PerformanceProfiler::SampleEntry*
PerformanceProfiler::SampleTable<N>::Find(int key, const SampleEntry* parent, int nameHash, bool isStat) const
{
    // The cast keeps the bucket index in range for negative keys: -1 becomes 4294967295, which
    // lands in bucket 2047, while a signed remainder would be negative.
    for (SampleEntry* entry = m_buckets[static_cast<uint32_t>(key) % 2048]; entry;
         entry = entry->nextInBucket)
    {
        if (entry->key == key && entry->parent == parent && entry->nameHash == nameHash &&
            entry->isStat == isStat)
        {
            return entry;
        }
    }
    return nullptr;
}

// Puts the entry in its bucket but not in the order list. The caller must Link it as well, because
// Clear finds the entries to free through that list.
template <int N>
PerformanceProfiler::SampleEntry* PerformanceProfiler::SampleTable<N>::Create(SampleEntry* parent, int key,
                                                                              int nameHash, int depth,
                                                                              bool isStat)
{
    SampleEntry* entry = ::new (static_cast<void*>(m_pool.Allocate())) SampleEntry();
    entry->parent = parent;
    entry->key = key;
    entry->nameHash = nameHash;
    entry->depth = depth;
    entry->isStat = isStat;
    // Counts from 0 without gaps, so TakeSnapshot can use it as an array index.
    entry->index = m_count++;
    SampleEntry*& head = m_buckets[static_cast<uint32_t>(key) % 2048];
    entry->nextInBucket = head;
    head = entry;
    return entry;
}

template <int N> void PerformanceProfiler::SampleTable<N>::Link(SampleEntry* entry, SampleEntry* before)
{
    // The order list is singly linked; find the entry that precedes `before`.
    if (!before)
    {
        (m_last ? m_last->orderNext : m_first) = entry;
        // The entry's orderNext is still null from its construction, which ends the list.
        m_last = entry;
        return;
    }
    // Walking the links rather than the entries lets an insertion at the head work like one in the
    // middle. The walk ends only at before, which must therefore be in this list. m_last stays
    // right, since the new entry never becomes the last one here.
    SampleEntry** link = &m_first;
    while (*link != before)
    {
        link = &(*link)->orderNext;
    }
    entry->orderNext = before;
    *link = entry;
}

template <int N>
PerformanceProfiler::SampleEntry* PerformanceProfiler::SampleTable<N>::Insert(SampleEntry* parent, int key,
                                                                              int nameHash, int depth,
                                                                              bool isStat)
{
    SampleEntry* before = nullptr;
    if (parent)
    {
        // Skips the parent's whole subtree: everything deeper that directly follows it. With Root
        // at depth 1, First at 2 and Other at 1, a new child of Root stops at Other and goes in
        // front of it. A top-level sample leaves before null and goes to the end.
        before = parent->orderNext;
        while (before && before->depth > parent->depth)
        {
            before = before->orderNext;
        }
    }
    SampleEntry* entry = Create(parent, key, nameHash, depth, isStat);
    Link(entry, before);
    return entry;
}

template <int N>
PerformanceProfiler::SampleEntry* PerformanceProfiler::SampleTable<N>::Append(SampleEntry* parent, int key,
                                                                              int nameHash, int depth,
                                                                              bool isStat)
{
    // Needs no search for the place, so the caller must add samples in call-tree order already, as
    // TakeSnapshot does.
    SampleEntry* entry = Create(parent, key, nameHash, depth, isStat);
    Link(entry, nullptr);
    return entry;
}

template <int N> void PerformanceProfiler::SampleTable<N>::Clear()
{
    SampleEntry* entry = m_first;
    while (entry)
    {
        // Read before the entry is destroyed, because its memory then goes back to the pool.
        SampleEntry* next = entry->orderNext;
        entry->~SampleEntry();
        m_pool.Free(entry);
        entry = next;
    }
    // The heads still point at freed entries and a later Find would follow them.
    for (auto& bucket : m_buckets)
    {
        bucket = nullptr;
    }
    m_first = nullptr;
    m_last = nullptr;
    m_count = 0;
}

// The member functions are defined in this source file only, so the two sizes in use, 512 for live
// threads and 0 for snapshots, are instantiated here for other sources to link against.
template class PerformanceProfiler::SampleTable<512>;
template class PerformanceProfiler::SampleTable<0>;

// --- PerformanceProfiler ---

PerformanceProfiler::PerformanceProfiler(NanosecondClock clock) : m_clock(clock)
{
    // Stamps the start time, so the first delta runs from construction. There are no thread
    // contexts yet to clear.
    Reset();
}

PerformanceProfiler::~PerformanceProfiler()
{
    // Uninstalls this profiler only if it is still the global one; a handler installed since then
    // stays in place. The exchange needs a variable for the expected value, which it overwrites on
    // failure.
    TarnUtil::ProfilerHandler* self = this;
    TarnUtil::GlobalProfiler.compare_exchange_strong(self, nullptr);
}

PerformanceProfiler::ThreadContext* PerformanceProfiler::GetContext()
{
    auto* context = static_cast<ThreadContext*>(m_context.Get());
    if (!context)
    {
        // Taken only on a thread's first use, because Reset and TakeSnapshot walk the list under
        // this lock. Later calls get the context from the thread-local pointer.
        TarnUtil::ScopedLock lock(m_threadMutex);
        auto* node = m_threads.Emplace(static_cast<uint64_t>(gettid()), IsEnabled());
        context = &node->value;
        m_context.Set(context);
    }
    else if (context->depth == 0)
    {
        // AddStat outside any scope comes through here too and so also picks up the flag.
        context->enabled = IsEnabled();
    }
    return context;
}

PerformanceProfiler::SampleEntry* PerformanceProfiler::FindOrCreate(ThreadContext& context, const char* name,
                                                                    int nameHash, int depth, bool isStat)
{
    SampleEntry* parent = context.current;
    // A top-level sample's key is its own hash. With hashes 5 for A and 3 for B, both B inside A
    // and A inside B get key 6, which is why Find compares the parent and the name as well.
    const int key = (parent ? parent->key : 0) ^ nameHash;
    // No lock is needed to search, as only the owning thread adds entries to its table. The lock
    // below keeps a snapshot or reset from walking the order list while it changes.
    if (SampleEntry* entry = context.samples.Find(key, parent, nameHash, isStat))
    {
        return entry;
    }
    TarnUtil::ScopedLock lock(context.mutex);
    SampleEntry* entry = context.samples.Insert(parent, key, nameHash, depth, isStat);
    TarnUtil::ScopedLock names(m_nameMutex);
    // The first name given for a hash is kept, and a null name is stored as an empty one.
    if (!m_names.Find(nameHash))
    {
        m_names.Add(nameHash, name ? name : "");
    }
    return entry;
}

void PerformanceProfiler::BeginSample(const char* name, int nameHash, bool isStat)
{
    ThreadContext* context = GetContext();
    // Counted even while disabled, so that the matching EndSample brings the depth back to 0,
    // where the flag is read again.
    ++context->depth;
    if (!context->enabled)
    {
        return;
    }
    SampleEntry* entry = FindOrCreate(*context, name, nameHash, context->depth, isStat);
    if (!isStat)
    {
        // Read after the lookup, so the cost of finding or creating the entry is not part of its
        // time. A recursive call has a different parent and so its own entry, and cannot overwrite
        // the start time of an open one.
        entry->startNs = m_clock();
    }
    context->current = entry;
}

void PerformanceProfiler::EndSample()
{
    // Read directly rather than through GetContext, so a stray end does not create a context for
    // the thread.
    auto* context = static_cast<ThreadContext*>(m_context.Get());
    // An end without a matching begin on this profiler is ignored.
    if (!context || context->depth <= 0)
    {
        return;
    }
    --context->depth;
    SampleEntry* entry = context->current;
    if (!context->enabled || !entry)
    {
        return;
    }
    if (!entry->isStat)
    {
        const int64_t elapsed = m_clock() - entry->startNs;
        entry->Record(elapsed);
        if (entry->parent)
        {
            // The same elapsed value goes to the parent, so that the report can subtract it from
            // the parent's total to get its self time.
            entry->parent->childTotalNs.fetch_add(elapsed, std::memory_order_relaxed);
        }
    }
    context->current = entry->parent;
}

void PerformanceProfiler::AddStat(const char* name, int nameHash, int64_t value)
{
    ThreadContext* context = GetContext();
    if (!context->enabled)
    {
        return;
    }
    // Sits at the depth a nested timing sample would have: inside a sample at depth 2 the stat
    // gets depth 3. Neither depth nor current changes, so no EndSample belongs to it.
    FindOrCreate(*context, name, nameHash, context->depth + 1, true)->Record(value);
}

void PerformanceProfiler::Reset()
{
    m_startNs.store(m_clock(), std::memory_order_relaxed);
    TarnUtil::ScopedLock lock(m_threadMutex);
    for (ThreadContext& context : m_threads)
    {
        TarnUtil::ScopedLock samples(context.mutex);
        // Entries are cleared in place and never removed, because the owning thread searches them
        // without a lock and may hold one as its current sample.
        for (SampleEntry* entry = context.samples.GetFirst(); entry; entry = entry->orderNext)
        {
            entry->ClearValues();
        }
    }
}

void PerformanceProfiler::TakeSnapshot(Snapshot& out) const
{
    out.Clear();
    out.m_owner = this;
    out.m_timeNs = m_clock();
    out.m_deltaNs = out.m_timeNs - m_startNs.load(std::memory_order_relaxed);
    TarnUtil::ScopedLock lock(m_threadMutex);
    for (const ThreadContext& context : m_threads)
    {
        auto* node = out.m_threads.Add(ThreadKey(context.threadId), context.threadId);
        SampleTable<0>& copies = node->value.samples;
        TarnUtil::ScopedLock samples(context.mutex);
        // Parents come before their children, so each parent's copy exists when a child is copied.
        TarnUtil::Array<SampleEntry*> copyOf;
        // Indexed by creation order, which can differ from list order: after A, B and then C
        // inside A, the list reads A, C, B, but C has index 2.
        copyOf.SetCount(context.samples.GetCount());
        for (const SampleEntry* entry = context.samples.GetFirst(); entry; entry = entry->orderNext)
        {
            SampleEntry* parent = entry->parent ? copyOf[entry->parent->index] : nullptr;
            SampleEntry* copy =
                copies.Append(parent, entry->key, entry->nameHash, entry->depth, entry->isStat);
            copy->count.store(entry->GetCount(), std::memory_order_relaxed);
            copy->totalNs.store(entry->GetTotal(), std::memory_order_relaxed);
            copy->longestNs.store(entry->GetLongest(), std::memory_order_relaxed);
            copy->shortestNs.store(entry->GetShortest(), std::memory_order_relaxed);
            copy->childTotalNs.store(entry->GetChildTotal(), std::memory_order_relaxed);
            copyOf[entry->index] = copy;
        }
    }
}

void PerformanceProfiler::LogSnapshot(const char* channel, bool reset)
{
    Snapshot snapshot;
    TakeSnapshot(snapshot);
    TarnUtil::IString<char> text;
    snapshot.Print(text);
    // Passed as an argument and not as the format, because the report contains percent signs.
    TarnUtil::LogInfo(channel, "%s", text.c_str());
    if (reset)
    {
        Reset();
    }
}

bool PerformanceProfiler::GetName(int nameHash, TarnUtil::IString<char>& out) const
{
    // The text is copied out while the lock is held, as other threads may be adding names.
    TarnUtil::ScopedLock lock(m_nameMutex);
    auto* node = m_names.Find(nameHash);
    if (!node)
    {
        out.Clear();
        return false;
    }
    out.Assign(node->value.c_str());
    return true;
}

// --- Snapshot ---

void PerformanceProfiler::Snapshot::Clear()
{
    m_threads.RemoveAll();
    // Without an owner Print has nowhere to look up names and reports that there is no data.
    m_owner = nullptr;
    m_timeNs = 0;
    m_deltaNs = 0;
}

void PerformanceProfiler::Snapshot::Print(TarnUtil::IString<char>& out) const
{
    if (!m_owner)
    {
        out.Assign("No profiling data");
        return;
    }
    // Keeps the percentages from dividing by zero when the clock has not moved since the reset.
    const int64_t delta = m_deltaNs == 0 ? 1 : m_deltaNs;
    out.Format("DeltaTime=%lld (all times are microseconds)\n", static_cast<long long>(delta / 1000));
    for (auto* node = m_threads.GetFirst(); node; node = node->next)
    {
        PrintThread(node->value, delta, out);
    }
    out.Append("======================================================================================\n");
}

// Collects the three sections in one pass and writes a section's heading only if it got rows, so a
// thread without any prints nothing.
void PerformanceProfiler::Snapshot::PrintThread(const ThreadEntry& thread, int64_t delta,
                                                TarnUtil::IString<char>& out) const
{
    TarnUtil::IString<char> callStack;
    TarnUtil::IString<char> flat;
    TarnUtil::IString<char> stats;
    TarnUtil::IString<char> name;
    TarnUtil::Array<int> flatSeen;
    for (const SampleEntry* entry = thread.samples.GetFirst(); entry; entry = entry->orderNext)
    {
        m_owner->GetName(entry->nameHash, name);
        const long long count = static_cast<long long>(entry->GetCount());
        const long long total = entry->GetTotal();
        const long long longest = entry->GetLongest();
        if (entry->isStat)
        {
            // Stat values are printed as recorded, not scaled like times. The check also protects
            // the division by count.
            if (count > 0)
            {
                stats.AppendFormat("%9lld %11lld %11lld %11lld %10lld  %s%s\n", count, longest,
                                   static_cast<long long>(entry->GetShortest()), total, total / count,
                                   Indent(entry->depth), name.c_str());
            }
            else
            {
                stats.AppendFormat("%60s%s%s\n", "", Indent(entry->depth), name.c_str());
            }
            continue;
        }
        // A call is counted when it ends, so a sample that is still open for the first time has no
        // row.
        if (count <= 0)
        {
            continue;
        }
        const long long child = entry->GetChildTotal();
        // A top-level sample is measured against the whole delta, so its two percentages agree. A
        // parent still in its first call has a total of 0, and its children then show 0% in the
        // Child column.
        const long long parentTotal = entry->parent ? entry->parent->GetTotal() : delta;
        callStack.AppendFormat("%9lld %11lld %11lld %11lld %11lld %4lld%% %4lld%%  %s%s\n", count,
                               longest / 1000, (total - child) / 1000, total / 1000, total / count / 1000,
                               total * 100 / delta, parentTotal > 0 ? total * 100 / parentTotal : 0LL,
                               Indent(entry->depth), name.c_str());

        bool seen = false;
        for (int hash : flatSeen)
        {
            seen = seen || hash == entry->nameHash;
        }
        if (seen)
        {
            continue;
        }
        flatSeen.Add(entry->nameHash);
        long long sumCount = count;
        long long sumTotal = total;
        long long sumChild = child;
        long long maxLongest = longest;
        // Only a name found in more than one place gets a flat row, as the row would otherwise
        // repeat the call stack one. Two calls totalling 500 us and one of 100 us elsewhere give 3
        // calls, 600 us in total and an average of 200.
        int others = 0;
        for (const SampleEntry* later = entry->orderNext; later; later = later->orderNext)
        {
            if (later->isStat || later->nameHash != entry->nameHash || later->GetCount() == 0)
            {
                continue;
            }
            ++others;
            sumCount += static_cast<long long>(later->GetCount());
            sumTotal += later->GetTotal();
            sumChild += later->GetChildTotal();
            maxLongest = later->GetLongest() > maxLongest ? later->GetLongest() : maxLongest;
        }
        if (others > 0)
        {
            flat.AppendFormat("%9lld %11lld %11lld %11lld %11lld %4lld%%  %s\n", sumCount, maxLongest / 1000,
                              (sumTotal - sumChild) / 1000, sumTotal / 1000, sumTotal / sumCount / 1000,
                              sumTotal * 100 / delta, name.c_str());
        }
    }

    const unsigned long long id = thread.threadId;
    if (!callStack.IsEmpty())
    {
        out.AppendFormat("Callstack Timing (ThreadId=%llu)\n", id);
        out.Append("    Calls     Longest        Self       Total     Average   All Child  CallStack\n");
        out.Append("    -----     -------        ----       -----     -------   --- -----  ---------\n");
        out.Append(callStack.c_str());
    }
    if (!flat.IsEmpty())
    {
        out.AppendFormat("Flat Timing (callstack agnostic)(ThreadId=%llu)\n", id);
        out.Append("    Calls     Longest        Self       Total     Average   All  FlatName\n");
        out.Append("    -----     -------        ----       -----     -------   ---  ---------\n");
        out.Append(flat.c_str());
    }
    if (!stats.IsEmpty())
    {
        out.AppendFormat("Stats (ThreadId=%llu)\n", id);
        out.Append("    Calls     Largest    Smallest       Total    Average  CallStack\n");
        out.Append("    -----     -------    --------       -----    -------  ---------\n");
        out.Append(stats.c_str());
    }
}

} // namespace TarnGems
