// The stack decoder's base: the label window of a fast match read in place
// and its tail scales (per frame), search-pool segments of allocation and
// reset, and the selection of the 10 best of 6,000 fast-match entries.
// The "allocs" counters give heap allocations per frame, per segment or
// per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "fm_base.h"
#include "label_buffer.h"
#include "rank_data.h"
#include "rank_stream.h"
#include "search_pools.h"
#include "sort_family.h"
#include "stack_rank_fixture.h"

namespace {

constexpr int kArcsPerFrame = 250;
constexpr int kFrames = 2000;
constexpr int kWindow = 200;

// readLabels of a 200-frame window from every 200th frame of 2,000 speech
// frames of 250 labels, then GetArcTails over the window; time per frame.
void BM_ReadLabelsAndArcTailsPerFrame(benchmark::State& state)
{
    static kado_test::RankFixtureTransducer transducer;
    kado_test::RankFixture fixture;
    fixture.put_rank_probs(kado_test::RankFixture::RankProbs(300));
    fixture.put_tails(std::vector<float>(25, 0.5f));
    Kado::RankData rank(&fixture.model);
    if (!transducer.built || rank.Init(fixture.params, &transducer.trans) != 0) {
        state.SkipWithError("rank data did not load");
        return;
    }
    kado_test::RankStream stream(kArcsPerFrame);
    for (int f = 0; f < kFrames; ++f)
        stream.push(int16_t(f % kado_test::kRankFixtureAlloarcs), Kado::dataOkE);
    LabelBuffer labels;
    labels.rankItfM = &stream.buffer();
    std::vector<int16_t> tails(kWindow);
    int start = 0;
    long frames = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        int16_t* window = nullptr;
        int n = 0;
        labels.readLabels(kWindow, kWindow, 2, start, window, n);
        rank.GetArcTails(-1, window, n, tails.data());
        benchmark::DoNotOptimize(tails.data());
        frames += n;
        start = (start + kWindow) % (kFrames - kWindow - 1);
    }
    state.counters["frames"] = benchmark::Counter(double(frames));
    state.counters["ns_per_frame"] = benchmark::Counter(
        double(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] = benchmark::Counter(
        double(kado_bench::allocations() - before) / double(frames ? frames : 1));
}

// One segment: a reset through dc_free(null) and 300 to 1,500 sels and a
// stack per 20 sels.  1,000 segments after 256 of warm-up; the counters
// give allocations per segment (the trim every 256th reset gives the added
// blocks back, so a few come again) and the longest chain.
void BM_PoolSegments(benchmark::State& state)
{
    std::mt19937 random(11);
    std::vector<int> sizes(1000);
    for (int& n : sizes)
        n = 300 + int(random() % 1201u);
    for (auto _ : state) {
        state.PauseTiming();
        Kado::SearchPools pools;
        Kado::deco_parms_struct deco = {};
        auto segment = [&](int n) {
            Kado::dc_free(pools, nullptr, &deco, nullptr);
            for (int i = 0; i < n; ++i) {
                benchmark::DoNotOptimize(Kado::dc_new(pools, static_cast<Kado::sel*>(nullptr)));
                if (i % 20 == 0)
                    benchmark::DoNotOptimize(
                        Kado::dc_new(pools, static_cast<Kado::stack*>(nullptr)));
            }
        };
        for (int s = 0; s < 256; ++s)
            segment(1500);
        int longest = 0;
        state.ResumeTiming();
        long const before = kado_bench::allocations();
        for (int n : sizes) {
            segment(n);
            longest = std::max(longest, pools.sel_list.block_count());
        }
        long const made = kado_bench::allocations() - before;
        state.counters["allocs_per_segment"] = double(made) / double(sizes.size());
        state.counters["longest_chain"] = longest;
    }
}

struct WfmWord {
    int32_t operator()(WFM_ScoreStruct const& x) const { return WfmKey(x); }
};

void BM_NbestdTenOf6000(benchmark::State& state)
{
    std::mt19937 random(5);
    std::vector<WFM_ScoreStruct> entries(6000);
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = WFM_ScoreStruct{int16_t(i), int16_t(int(random() % 4000u) - 3000)};
    std::vector<WFM_ScoreStruct> work(entries.size());
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        state.PauseTiming();
        work = entries;
        state.ResumeTiming();
        Kado::Nbestd<WFM_ScoreStruct, Kado::ByKey<WfmWord, true>>(10, 6000, work.data());
        benchmark::DoNotOptimize(work.data());
    }
    state.counters["allocs"] = benchmark::Counter(double(kado_bench::allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_ReadLabelsAndArcTailsPerFrame);
BENCHMARK(BM_PoolSegments)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NbestdTenOf6000);
