/*
 * Times the TarnUtil containers and two byte-block pools against std containers and malloc under
 * identical work. Small overloads give both families the same verbs, so each workload is written
 * once as a template and instantiated per type. Inputs come from generators with fixed seeds,
 * built on first use and then shared, so rival types see the same values in the same order. The
 * insert, push and allocate workloads undo their own work within each iteration, while the lookup
 * workloads fill the container once before timing starts.
 */
#include "foundation/DynamicMemoryPool.h"
#include "foundation/HashMap.h"
#include "foundation/List.h"
#include "foundation/Map.h"
#include "foundation/PooledAllocator.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace
{

constexpr int Count = 1000;

const std::vector<int>& Keys()
{
    static const std::vector<int> keys = []
    {
        // The fixed seed gives the same keys in every run. Draws are not made unique, so a key may
        // occur twice and the workloads must tolerate that.
        std::mt19937 random(1);
        std::vector<int> k(Count);
        for (int& key : k)
        {
            key = static_cast<int>(random() % 1000000);
        }
        return k;
    }();
    return keys;
}

// Hash tables: 1024 buckets for 1000 keys; the standard table is reserved alike.
using HashHeap = TarnUtil::HashMap<int, int, 1024>;
using HashPooled = TarnUtil::HashMap<int, int, 1024, 1024>;
using StdHash = std::unordered_map<int, int>;

template <typename H> void Add(H& table, int key, int value)
{
    table.Add(key, value);
}
// For a standard table this non-template overload wins over the equally good template. It has to
// stand before the benchmark templates: argument-dependent lookup searches only std for these
// types, so a later overload would not be found.
void Add(StdHash& table, int key, int value)
{
    // A repeated key leaves the first entry in place, and the second erase of that key then finds
    // nothing and does no harm.
    table.emplace(key, value);
}
template <typename H> bool Has(const H& table, int key)
{
    return table.Find(key) != nullptr;
}
bool Has(const StdHash& table, int key)
{
    return table.find(key) != table.end();
}
template <typename H> void Erase(H& table, int key)
{
    table.RemoveKey(key);
}
void Erase(StdHash& table, int key)
{
    table.erase(key);
}
template <typename H> std::unique_ptr<H> MakeTable()
{
    return std::make_unique<H>();
}
// A specialization rather than an overload, because there is no argument to choose by. Reserving
// up front keeps rehashing out of the timed inserts.
template <> std::unique_ptr<StdHash> MakeTable<StdHash>()
{
    auto table = std::make_unique<StdHash>();
    table->reserve(1024);
    return table;
}

template <typename H> void BM_HashInsertClear(benchmark::State& state)
{
    auto table = MakeTable<H>();
    for (auto _ : state)
    {
        for (int key : Keys())
        {
            Add(*table, key, key);
        }
        for (int key : Keys())
        {
            Erase(*table, key);
        }
    }
    // Counts calls, not stored entries: 1000 adds and 1000 erases make 2000 items per iteration,
    // even when keys repeat.
    state.SetItemsProcessed(state.iterations() * Count * 2);
}

template <typename H> void BM_HashFind(benchmark::State& state)
{
    auto table = MakeTable<H>();
    for (int key : Keys())
    {
        Add(*table, key, key);
    }
    int found = 0;
    for (auto _ : state)
    {
        for (int key : Keys())
        {
            found += Has(*table, key);
            // Mostly the miss case: 1000 keys spread over a million values seldom include a direct
            // neighbour, so about half of the lookups fail.
            found += Has(*table, key + 1);
        }
    }
    // Using the sum keeps the compiler from discarding the lookups as dead code.
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * Count * 2);
}

BENCHMARK(BM_HashInsertClear<StdHash>);
BENCHMARK(BM_HashInsertClear<HashHeap>);
BENCHMARK(BM_HashInsertClear<HashPooled>);
BENCHMARK(BM_HashFind<StdHash>);
BENCHMARK(BM_HashFind<HashHeap>);
BENCHMARK(BM_HashFind<HashPooled>);

// Ordered maps with equal keys allowed.
using MapHeap = TarnUtil::Map<int, int>;
using MapPooled = TarnUtil::Map<int, int, 1024>;
using StdMap = std::multimap<int, int>;

template <typename M> void Insert(M& map, int key)
{
    map.Insert(key, key);
}
void Insert(StdMap& map, int key)
{
    map.emplace(key, key);
}
template <typename M> void EraseOne(M& map, int key)
{
    map.Erase(map.LowerBound(key));
}
// Removes a single entry, whereas erasing by key would remove all equal ones. The key must be
// present, since erasing end() is undefined.
void EraseOne(StdMap& map, int key)
{
    map.erase(map.lower_bound(key));
}
template <typename M> bool Lower(const M& map, int key)
{
    return map.LowerBound(key) != nullptr;
}
bool Lower(const StdMap& map, int key)
{
    return map.lower_bound(key) != map.end();
}

template <typename M> void BM_MapInsertErase(benchmark::State& state)
{
    auto map = std::make_unique<M>();
    for (auto _ : state)
    {
        for (int key : Keys())
        {
            Insert(*map, key);
        }
        // A key drawn twice was inserted twice and is erased twice here, so each lower bound finds
        // its entry and the map ends empty.
        for (int key : Keys())
        {
            EraseOne(*map, key);
        }
    }
    state.SetItemsProcessed(state.iterations() * Count * 2);
}

template <typename M> void BM_MapLowerBound(benchmark::State& state)
{
    auto map = std::make_unique<M>();
    for (int key : Keys())
    {
        Insert(*map, key);
    }
    int found = 0;
    for (auto _ : state)
    {
        for (int key : Keys())
        {
            // Searching for key + 1 lands on the next greater key, so the search runs off the end
            // only for the largest key.
            found += Lower(*map, key + 1);
        }
    }
    benchmark::DoNotOptimize(found);
    // One lookup per key, hence no factor of two as in the hash lookup.
    state.SetItemsProcessed(state.iterations() * Count);
}

BENCHMARK(BM_MapInsertErase<StdMap>);
BENCHMARK(BM_MapInsertErase<MapHeap>);
BENCHMARK(BM_MapInsertErase<MapPooled>);
BENCHMARK(BM_MapLowerBound<StdMap>);
BENCHMARK(BM_MapLowerBound<MapHeap>);
BENCHMARK(BM_MapLowerBound<MapPooled>);

// Lists as queues: push at the back, pop at the front.
using ListHeap = TarnUtil::List<int>;
using ListPooled = TarnUtil::List<int, 128>;
using StdList = std::list<int>;

template <typename L> void Push(L& list, int value)
{
    list.Add(value);
}
void Push(StdList& list, int value)
{
    list.push_back(value);
}
template <typename L> void Pop(L& list)
{
    list.RemoveFirst();
}
void Pop(StdList& list)
{
    list.pop_front();
}

template <typename L> void BM_ListPushPop(benchmark::State& state)
{
    auto list = std::make_unique<L>();
    for (auto _ : state)
    {
        for (int i = 0; i < Count; ++i)
        {
            Push(*list, i);
        }
        // Pops must match the pushes exactly, because pop_front on an empty std::list is
        // undefined.
        for (int i = 0; i < Count; ++i)
        {
            Pop(*list);
        }
    }
    state.SetItemsProcessed(state.iterations() * Count * 2);
}

BENCHMARK(BM_ListPushPop<StdList>);
BENCHMARK(BM_ListPushPop<ListHeap>);
BENCHMARK(BM_ListPushPop<ListPooled>);

// Byte blocks of packet-like sizes, rounded as the pooled buffers round them.
const std::vector<int>& Sizes()
{
    static const std::vector<int> sizes = []
    {
        std::mt19937 random(2);
        std::vector<int> s(256);
        for (int& size : s)
        {
            // Before rounding, sizes run from 16 to 1515 bytes.
            size = TarnGems::PooledAllocator::RoundSize(16 + static_cast<int>(random() % 1500));
        }
        return s;
    }();
    return sizes;
}

// Gives malloc the pools' interface so that Churn accepts it; the size passed to Free is ignored.
struct Malloc
{
    void* Allocate(int bytes) { return std::malloc(bytes); }
    void Free(void* block, int) { std::free(block); }
};

template <typename Pool> void Churn(Pool& pool)
{
    // Must hold as many entries as Sizes() returns; the item counts below repeat the same 256.
    void* blocks[256];
    const std::vector<int>& sizes = Sizes();
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        blocks[i] = pool.Allocate(sizes[i]);
        // Makes the pointer observable, so the compiler cannot remove a malloc and free pair whose
        // block is never used.
        benchmark::DoNotOptimize(blocks[i]);
    }
    // Freeing starts only when all 256 blocks are live, and goes in allocation order. Each block
    // is returned with the size it was requested with.
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        pool.Free(blocks[i], sizes[i]);
    }
}

void BM_BytesMalloc(benchmark::State& state)
{
    Malloc heap;
    for (auto _ : state)
    {
        Churn(heap);
    }
    state.SetItemsProcessed(state.iterations() * 256 * 2);
}

void BM_BytesDynamicMemoryPool(benchmark::State& state)
{
    // Local to the call, so threads would each get their own pool; it outlives the iterations,
    // which all churn the same one.
    TarnUtil::DynamicMemoryPool<0, 8> pool;
    for (auto _ : state)
    {
        Churn(pool);
    }
    state.SetItemsProcessed(state.iterations() * 256 * 2);
}

// The locked pool, shared by every thread of the run.
TarnGems::PooledAllocator* SharedPool()
{
    // Initialization of a local static is thread-safe, so threads arriving together get one pool.
    // It is never deleted, so no thread can outlive it.
    static TarnGems::PooledAllocator* pool = new TarnGems::PooledAllocator();
    return pool;
}

void BM_BytesPooledAllocator(benchmark::State& state)
{
    TarnGems::PooledAllocator* pool = SharedPool();
    for (auto _ : state)
    {
        Churn(*pool);
    }
    state.SetItemsProcessed(state.iterations() * 256 * 2);
}

BENCHMARK(BM_BytesMalloc);
BENCHMARK(BM_BytesDynamicMemoryPool);
BENCHMARK(BM_BytesPooledAllocator);
// Four threads run the loop at once, so rates are based on wall-clock time rather than CPU time.
BENCHMARK(BM_BytesMalloc)->Threads(4)->UseRealTime();
BENCHMARK(BM_BytesPooledAllocator)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
