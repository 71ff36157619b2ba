// The Viterbi core's frame step on a 1,000-word loop over 50 units of 3
// states (3 to 6 units a word) made by the grammar compiler of the build
// tree, with seeded scores: frames per second, the real-time factor at 100
// frames a second, active states per frame and heap allocations per frame
// in steady state (utterances of 400 frames, the arena rewound between
// them as the grammar search does, which gives its buckets back: those
// are counted apart).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "ViteCore.h"
#include "alloc_counter.h"
#include "bench_grammar.h"
#include "bench_logger.h"
#include "vite_bench.h"

namespace {

constexpr int kUnits = 50;
constexpr int kLeaves = 3 * kUnits;
constexpr int kUtterance = 400;

std::string const& Image()
{
    static std::string const image = kado_bench::SeededWordLoop("vite_core", kUnits);
    return image;
}

void BM_AdvanceFrame(benchmark::State& state)
{
    std::string const& image = Image();
    Kado::ArcGraph graph;
    if (image.empty() || !graph.init(image.data(), static_cast<int>(image.size()))) {
        state.SkipWithError("no compiled word loop");
        return;
    }
    kado_bench::EnsureMasterLogger();
    Kado::Logger logger("Search");
    kado_bench::FlatModel model(kLeaves);
    Kado::ChunkAlloc arena;
    arena.init(262144);
    Kado::VirtMap map;
    Kado::ViteCoreShareData share;
    share.virtMap = &map;
    share.chunkAlloc = &arena;
    Kado::ParamSet params;
    Kado::ViteCore core;
    Kado::ParamSet withGraph;
    withGraph.insert("graph", "Kado::ArcGraph*", &graph);
    if (core.init(params, &model, logger) != 1 || core.load_vocab(share, withGraph, 0.0f) != 1) {
        state.SkipWithError("the core refused the loop");
        return;
    }
    core.allocate_search_space();
    kado_bench::SeededScores obs(kUtterance, kLeaves);
    int frame = 0;
    long bucketsOpened = 0;    // by the arena, freed again at each release
    long stepAllocations = 0;  // inside AdvanceFrame
    auto start = [&] {
        arena.mark();
        share.prevFrameBest = 0.0f;
        core.start_utterance(params, nullptr);
        frame = 0;
    };
    auto step = [&] {
        share.frameBest = Kado::ViteSearchBase::kNoScore;
        long const atStep = kado_bench::allocations();
        int const r = core.AdvanceFrame(&obs, frame);
        stepAllocations += kado_bench::allocations() - atStep;
        obs.advance_frame();
        share.prevFrameBest = share.frameBest;
        if (++frame == kUtterance) {
            bucketsOpened += arena.current_bucket;
            arena.release();
            start();
        }
        return r;
    };
    // One utterance to reach the steady sizes of every work area.
    start();
    for (int i = 0; i < kUtterance; ++i)
        step();
    double const succBefore = core.succCountSumM;
    long const framesBefore = core.frameCountM;
    long const before = kado_bench::allocations();
    bucketsOpened = 0;
    stepAllocations = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(step());
    double const allocations = double(kado_bench::allocations() - before);
    double const frames = double(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    // Seconds of computing per second of speech at 100 frames a second.
    state.counters["real_time_factor"] = benchmark::Counter(
        frames / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["active_states_per_frame"] =
        (core.succCountSumM - succBefore) / double(core.frameCountM - framesBefore);
    bucketsOpened += arena.current_bucket;
    // Inside the frame steps (the arena's buckets included), and in all,
    // utterance starts (parameter lookups) and arena rewinds included.
    state.counters["allocations_per_frame"] = double(stepAllocations) / frames;
    state.counters["bucket_allocations_per_frame"] = double(bucketsOpened) / frames;
    state.counters["all_allocations_per_frame"] = allocations / frames;
    arena.release();
}

BENCHMARK(BM_AdvanceFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
