// The search's storage primitives: a 32-byte record from the trace arena
// (bucket openings included), an append to a growable array, and one
// insertion plus one removal on a heap holding 1,000 entries.  Each reports
// heap allocations per operation.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "alloc_counter.h"
#include "chunkalloc.h"
#include "rarray_kado.h"

namespace {

constexpr unsigned kRecord = 32;
constexpr long kBucket = 262144;

void ReportAllocations(benchmark::State& state, long before, int64_t operations)
{
    state.counters["allocs_per_op"] =
        double(kado_bench::allocations() - before) / double(operations ? operations : 1);
}

// One segment's worth of records per round: the arena is marked, filled and
// released, as the search does per segment.  100,000 records open 12 buckets
// beyond bucket 0 each round; 8,192 stay within bucket 0.
void BM_ChunkAllocAllocate32(benchmark::State& state)
{
    int const kRecords = int(state.range(0));
    Kado::ChunkAlloc arena;
    arena.init(kBucket);
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        arena.mark();
        for (int i = 0; i < kRecords; ++i) {
            char* record = arena.allocate(kRecord);
            benchmark::DoNotOptimize(record);
        }
        arena.release();
    }
    int64_t const operations = int64_t(state.iterations()) * kRecords;
    state.SetItemsProcessed(operations);
    ReportAllocations(state, before, operations);
}

// Appends to an array kept from round to round, emptied with resize(0, 0)
// as the searches' work areas are.
void BM_RArrayPushBack(benchmark::State& state)
{
    constexpr int kItems = 10000;
    Kado::RArray<long> array;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        array.resize(0, 0);
        for (int i = 0; i < kItems; ++i)
            array.push_back(i);
        benchmark::DoNotOptimize(array.data());
    }
    int64_t const operations = int64_t(state.iterations()) * kItems;
    state.SetItemsProcessed(operations);
    ReportAllocations(state, before, operations);
}

// A heap of 1,000 entries: each operation adds one and removes the best.
void BM_TEHeapSortAddRemove1000(benchmark::State& state)
{
    constexpr int kEntries = 1000;
    Kado::TEHeapSort<Kado::DetNbestArcPtr> heap;
    heap.make_space(kEntries + 1);
    uint32_t seed = 12345;
    auto next_score = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / 16777216.0f;
    };
    for (int i = 0; i < kEntries; ++i)
        heap.add_to_heap(Kado::DetNbestArcPtr{i, next_score()});
    int arc = kEntries;
    Kado::DetNbestArcPtr out{};
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        heap.add_to_heap(Kado::DetNbestArcPtr{arc++, next_score()});
        heap.remove_from_heap(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    ReportAllocations(state, before, int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(BM_ChunkAllocAllocate32)->Arg(100000)->Arg(8192);
BENCHMARK(BM_RArrayPushBack);
BENCHMARK(BM_TEHeapSortAddRemove1000);
