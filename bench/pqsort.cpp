// The labeler's partial sorts: a short list over the level-1 scores of a
// frame (256 prototypes) and over a level-2 candidate row (2,000 candidates,
// budget 500; 512 at real speech's budgets), the order of the best 100 and
// 500 of 2,000 leaves by comparison, and the sorter's order of a frame's
// leaves.  The "allocs" counter gives the heap allocations per call (the
// target is 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "pqsort.h"

namespace {

// Scores like a frame's: a spread of log-likelihoods, with some ties when
// rounded to eighths.
std::vector<float> Scores(size_t n, uint32_t seed, bool rounded = true)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> spread(-40.0f, 8.0f);
    std::vector<float> scores(n);
    for (float& s : scores)
        s = rounded ? std::round(spread(rng) * 8.0f) / 8.0f : spread(rng);
    return scores;
}

void ShortList(benchmark::State& state, size_t count, uint32_t budget, float beam,
               uint32_t fewest_children = 4, uint32_t most_children = 4, bool rounded = true,
               bool equal = false)
{
    // Rows of their own, taken in turn: the same row every time would let
    // the processor learn the branches of a comparison-driven selection.
    constexpr uint32_t kRows = 64;
    std::vector<std::vector<float>> rows;
    for (uint32_t r = 0; r < kRows; ++r)
        rows.push_back(equal ? std::vector<float>(count, -40.0f) : Scores(count, 7 + r, rounded));
    std::vector<uint32_t> children(count), ids(count), out(count);
    std::mt19937 rng(3);
    for (uint32_t& c : children)
        c = fewest_children + uint32_t(rng() % (most_children - fewest_children + 1));
    std::iota(ids.begin(), ids.end(), 0u);
    std::vector<float> thresholds;
    for (auto const& row : rows)
        thresholds.push_back(*std::max_element(row.begin(), row.end()) - beam);
    Kado::pqsort sorter;
    sorter.init(static_cast<int>(count));
    uint32_t r = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sorter.shortlist(rows[r].data(), uint32_t(count), out.data(),
                                                  budget, children.data(), ids.data(),
                                                  thresholds[r]));
        benchmark::ClobberMemory();
        r = (r + 1) % kRows;
    }
    state.counters["allocs"] = benchmark::Counter(double(kado_bench::allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
    state.counters["selected"] =
        sorter.shortlist(rows[0].data(), uint32_t(count), out.data(), budget, children.data(),
                         ids.data(), thresholds[0]);
}

// 256 level-1 scores: the beam alone fits the budget.
void BM_ShortList256Beam(benchmark::State& state) { ShortList(state, 256, 400, 10.0f); }
// 256 scores, a budget that the beam exceeds: the boundary search runs.
void BM_ShortList256Budget(benchmark::State& state) { ShortList(state, 256, 100, 40.0f); }
// A level-2 row of 2,000 candidates under a budget of 500.
void BM_ShortList2000Budget500(benchmark::State& state) { ShortList(state, 2000, 500, 40.0f); }
// A real-speech level-2 row: 512 candidates of 40 to 100 children, all in
// the beam, under a budget of 34,592 (the boundary near the end).
void BM_ShortList512Budget34592(benchmark::State& state)
{
    ShortList(state, 512, 34592, 50.0f, 40, 100);
}
// The same row at the grammar package's budget of 8,192, its scores sums
// whose every bit varies (the boundary near the top).
void BM_ShortList512Budget8192(benchmark::State& state)
{
    ShortList(state, 512, 8192, 50.0f, 40, 100, false);
}
// The same row with every score equal, as in a frame of digital silence.
void BM_ShortList512Budget8192Equal(benchmark::State& state)
{
    ShortList(state, 512, 8192, 50.0f, 40, 100, false, true);
}

void BM_FindOrderOf2000(benchmark::State& state)
{
    uint32_t const k = static_cast<uint32_t>(state.range(0));
    std::vector<float> const scores = Scores(2000, 11);
    std::vector<uint32_t> out(scores.size());
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        Kado::pqsort::find_order(scores.data(), uint32_t(scores.size()), out.data(), k);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs"] = benchmark::Counter(double(kado_bench::allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
}

// The sorter's order of a frame's 3,345 leaves: all of them (0) or the best
// 255.
void BM_OrderOf3345(benchmark::State& state)
{
    uint32_t const k = static_cast<uint32_t>(state.range(0));
    // Leaf scores are sums: every bit of the mantissa varies.
    std::vector<float> const scores = Scores(3345, 13, false);
    std::vector<uint32_t> out(scores.size());
    Kado::pqsort sorter;
    sorter.init(static_cast<int>(scores.size()));
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        sorter.order(scores.data(), uint32_t(scores.size()), out.data(), k);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs"] = benchmark::Counter(double(kado_bench::allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_ShortList256Beam);
BENCHMARK(BM_ShortList256Budget);
BENCHMARK(BM_ShortList2000Budget500);
BENCHMARK(BM_ShortList512Budget34592);
BENCHMARK(BM_ShortList512Budget8192);
BENCHMARK(BM_ShortList512Budget8192Equal);
BENCHMARK(BM_FindOrderOf2000)->Arg(100)->Arg(500);
BENCHMARK(BM_OrderOf3345)->Arg(0)->Arg(255);
