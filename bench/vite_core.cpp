// The Viterbi core's frame step on a 1,000-word loop over 50 units of 3
// states (3 to 6 units a word) made by the grammar compiler of the build
// tree, with seeded scores: frames per second, the real-time factor at 100
// frames a second, active states per frame and heap allocations per frame
// in steady state (utterances of 400 frames, the arena rewound between
// them as the grammar search does, which gives its buckets back: those
// are counted apart).  Then the step followed by its trace pass redone in
// place or through the core's own array, for the cost of the copy.
#include <benchmark/benchmark.h>

#include <memory>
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

// The core on the compiled loop, driven as the grammar search drives it,
// utterance after utterance; the arena is rewound between them.
struct CoreBench {
    // The step's trace pass redone by the benchmark after AdvanceFrame.
    enum Retrace { kNone, kInPlace, kCopy };

    explicit CoreBench(benchmark::State& state) : model(kLeaves), obs(kUtterance, kLeaves)
    {
        std::string const& image = Image();
        if (image.empty() || !graph.init(image.data(), static_cast<int>(image.size()))) {
            state.SkipWithError("no compiled word loop");
            return;
        }
        kado_bench::EnsureMasterLogger();
        logger.reset(new Kado::Logger("Search"));
        arena.init(262144);
        share.virtMap = &map;
        share.chunkAlloc = &arena;
        Kado::ParamSet withGraph;
        withGraph.insert("graph", "Kado::ArcGraph*", &graph);
        if (core.init(params, &model, *logger) != 1 ||
            core.load_vocab(share, withGraph, 0.0f) != 1) {
            state.SkipWithError("the core refused the loop");
            return;
        }
        core.allocate_search_space();
        ready = true;
    }

    void start()
    {
        arena.mark();
        share.prevFrameBest = 0.0f;
        core.start_utterance(params, nullptr);
        frame = 0;
    }

    // One frame step (and the redone pass, with nothing pruned); the step's
    // result.
    int step(Retrace retrace = kNone)
    {
        share.frameBest = Kado::ViteSearchBase::kNoScore;
        long const atStep = kado_bench::allocations();
        int r = core.AdvanceFrame(&obs, frame);
        if (retrace != kNone) {
            core.listCountM = core.activeCountM = core.emittingCountM;
            float const all = Kado::ViteSearchBase::kNoScore;
            bool const placed = retrace == kCopy ? core.make_lattice_records(frame, all)
                                                 : core.make_lattice_records_nocopy(frame, all);
            if (!placed) r = -2;
            recordsMade += core.frameTraceCountM[frame + 1];
        }
        stepAllocations += kado_bench::allocations() - atStep;
        obs.advance_frame();
        share.prevFrameBest = share.frameBest;
        if (++frame == kUtterance) {
            bucketsOpened += arena.current_bucket;
            arena.release();
            start();
        }
        return r;
    }

    // One utterance to reach the steady sizes of every work area, then the
    // counts from zero.
    void warm_up(Retrace retrace)
    {
        start();
        for (int i = 0; i < kUtterance; ++i)
            step(retrace);
        bucketsOpened = 0;
        stepAllocations = 0;
        recordsMade = 0;
    }

    // Per frame: allocations inside the frame steps (the arena's buckets
    // included), and the arena's buckets alone.
    void count_allocations(benchmark::State& state)
    {
        double const frames = double(state.iterations());
        bucketsOpened += arena.current_bucket;
        state.counters["allocations_per_frame"] = double(stepAllocations) / frames;
        state.counters["bucket_allocations_per_frame"] = double(bucketsOpened) / frames;
    }

    Kado::ArcGraph graph;
    std::unique_ptr<Kado::Logger> logger;
    kado_bench::FlatModel model;
    Kado::ChunkAlloc arena;
    Kado::VirtMap map;
    Kado::ViteCoreShareData share;
    Kado::ParamSet params;
    Kado::ViteCore core;
    kado_bench::SeededScores obs;
    bool ready = false;
    int frame = 0;
    long bucketsOpened = 0;    // by the arena, freed again at each release
    long stepAllocations = 0;  // inside the frame steps
    long recordsMade = 0;      // by the redone passes
};

void BM_AdvanceFrame(benchmark::State& state)
{
    CoreBench bench(state);
    if (!bench.ready) return;
    Kado::ViteCore const& core = bench.core;
    bench.warm_up(CoreBench::kNone);
    double const succBefore = core.succCountSumM;
    long const framesBefore = core.frameCountM;
    long const before = kado_bench::allocations();
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.step());
    double const allocations = double(kado_bench::allocations() - before);
    double const frames = double(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    // Seconds of computing per second of speech at 100 frames a second.
    state.counters["real_time_factor"] = benchmark::Counter(
        frames / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["active_states_per_frame"] =
        (core.succCountSumM - succBefore) / double(core.frameCountM - framesBefore);
    bench.count_allocations(state);
    // In all, utterance starts (parameter lookups) and arena rewinds included.
    state.counters["all_allocations_per_frame"] = allocations / frames;
    bench.arena.release();
}

BENCHMARK(BM_AdvanceFrame)->Unit(benchmark::kMicrosecond);

// The frame step followed by its trace pass redone with nothing pruned:
// in place in the arena (0) or collected in the core's own array and copied
// (1).  Records per frame of the redone pass.
void BM_AdvanceFrameAndTracePass(benchmark::State& state)
{
    CoreBench bench(state);
    if (!bench.ready) return;
    CoreBench::Retrace const retrace = state.range(0) ? CoreBench::kCopy : CoreBench::kInPlace;
    bench.warm_up(retrace);
    for (auto _ : state) {
        if (bench.step(retrace) == -2) {
            state.SkipWithError("the trace arena refused a pass");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["records_per_frame"] = double(bench.recordsMade) / double(state.iterations());
    bench.count_allocations(state);
    bench.arena.release();
}

BENCHMARK(BM_AdvanceFrameAndTracePass)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("copy")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
