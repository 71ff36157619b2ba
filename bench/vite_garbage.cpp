// Garbage absorption and lattices on the Viterbi core's benchmark loop: the
// 1,000-word loop over 50 units of 3 states, here with 0, 1 or 4 garbage
// entries on the loop state, each with its own mini-search over a garbage
// graph of all 50 units, re-entering the loop.  Frames per second and heap
// allocations per frame of the frame step with that many active garbage
// searches; then the time of build_lattice per second of audio (100 frames a
// second) for utterances of 300 frames with the four entries.
#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <vector>

#include "ViteCore.h"
#include "alloc_counter.h"
#include "bench_logger.h"
#include "mini_vite_core_kado.h"
#include "televit_lattice_builder.h"
#include "trace_container.h"
#include "vite_bench.h"

namespace {

constexpr int kUnits = 50;
constexpr int kLeaves = 3 * kUnits;
constexpr int kUtterance = 300;

// The loop: null state 0 with every word back into it, an epsilon arc to the
// final state 1, and garbage entries from 0 into the states 2, 3 ... that
// re-enter at 0.
std::string const& LoopImage(int entries)
{
    static std::string images[5];
    std::string& image = images[entries];
    if (!image.empty()) return image;
    std::string text = "nulls " + std::to_string(2 + entries) + "\n";
    std::vector<std::vector<int>> const words = kado_bench::SeededWords(1000, kUnits, 29);
    for (size_t w = 0; w < words.size(); ++w) {
        text += "word word" + std::to_string(w);
        for (int u : words[w])
            text += " " + std::to_string(u);
        text += "\nedge 0 0 word" + std::to_string(w) + "\n";
    }
    text += "edge 0 1 <epsilon>\nstart 0\nfinal 1\n";
    for (int k = 0; k < entries; ++k) {
        text += "external 0 " + std::to_string(2 + k) + " " + std::to_string(k) + " 0\n";
        text += "reenter " + std::to_string(2 + k) + " 0\n";
    }
    image = kado_bench::CompileGrammar("--grammar", text,
                                       "vite_garbage_loop" + std::to_string(entries));
    return image;
}

std::string const& MiniImage()
{
    static std::string const image = [] {
        std::string units;
        for (int u = 0; u < kUnits; ++u)
            units += std::to_string(u) + "\n";
        return kado_bench::CompileGrammar("--garbage", units, "vite_garbage_mini");
    }();
    return image;
}

// A core over the loop with its garbage entries, driven as the grammar
// search drives it; utterances of kUtterance frames, the arena rewound
// between them.
struct Search {
    explicit Search(int entries) : logger("Search")
    {
        arena.init(262144);
        share.virtMap = &map;
        share.chunkAlloc = &arena;
        std::string const& image = LoopImage(entries);
        std::string const& mini = MiniImage();
        if (image.empty() || mini.empty() || !graph.init(image.data(), int(image.size())) ||
            !miniGraph.init(mini.data(), int(mini.size())))
            return;
        Kado::ParamSet withGraph;
        withGraph.insert("graph", "Kado::ArcGraph*", &graph);
        if (entries > 0) withGraph.insert("minigraph", "Kado::ArcGraph*", &miniGraph);
        ok = core.init(params, &model, logger) == 1 && core.load_vocab(share, withGraph, 0.0f) == 1;
        if (ok) core.allocate_search_space();
    }
    void start()
    {
        arena.mark();
        share.prevFrameBest = 0.0f;
        core.start_utterance(params, nullptr);
        frame = 0;
    }
    int step()
    {
        share.frameBest = Kado::ViteSearchBase::kNoScore;
        int const r = core.AdvanceFrame(&obs, frame++);
        obs.advance_frame();
        share.prevFrameBest = share.frameBest;
        return r;
    }
    // Active garbage searches now.
    int active_garbage() const
    {
        int n = 0;
        for (auto const& g : core.garbageSearchesM)
            n += g.second->activeCountM > 0;
        return n;
    }

    Kado::Logger logger;
    kado_bench::FlatModel model{kLeaves};
    Kado::ChunkAlloc arena;
    Kado::VirtMap map;
    Kado::ViteCoreShareData share;
    Kado::ArcGraph graph;
    Kado::ArcGraph miniGraph;
    Kado::ParamSet params;
    Kado::ViteCore core;
    kado_bench::SeededScores obs{kUtterance, kLeaves};
    int frame = 0;
    bool ok = false;
};

// The search, or null when it cannot be made (the benchmark skipped).
std::unique_ptr<Search> MakeSearch(benchmark::State& state, int entries)
{
    kado_bench::EnsureMasterLogger();
    std::unique_ptr<Search> s(new Search(entries));
    if (s->ok) return s;
    state.SkipWithError("the core refused the loop");
    return nullptr;
}

void BM_GarbageFrameStep(benchmark::State& state)
{
    std::unique_ptr<Search> s = MakeSearch(state, int(state.range(0)));
    if (!s) return;
    // One utterance to reach the steady sizes of every work area.
    s->start();
    for (int i = 0; i < kUtterance; ++i)
        s->step();
    s->arena.release();
    s->start();
    long stepAllocations = 0;
    long activeSum = 0;
    for (auto _ : state) {
        long const at = kado_bench::allocations();
        benchmark::DoNotOptimize(s->step());
        stepAllocations += kado_bench::allocations() - at;
        activeSum += s->active_garbage();
        if (s->frame == kUtterance) {
            state.PauseTiming();
            s->arena.release();
            s->start();
            state.ResumeTiming();
        }
    }
    double const frames = double(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["active_garbage_searches"] = double(activeSum) / frames;
    // The arena's buckets included.
    state.counters["allocations_per_frame"] = double(stepAllocations) / frames;
    s->arena.release();
}

BENCHMARK(BM_GarbageFrameStep)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_BuildLattice(benchmark::State& state)
{
    std::unique_ptr<Search> s = MakeSearch(state, 4);
    if (!s) return;
    s->start();
    for (int i = 0; i < kUtterance; ++i)
        s->step();
    Kado::ParamSet params;
    params.insert("debug_lat", 0);
    Kado::TelevitLatticeBuilder builder(params);
    Kado::BasicLattice<float> lattice;
    Kado::TraceRecordContainer traces(&s->core);
    for (auto _ : state) {
        builder.build_lattice(traces, lattice);
        benchmark::DoNotOptimize(lattice.arcs.data());
    }
    double const seconds = double(kUtterance) / 100.0;
    // Seconds of lattice building per second of audio.
    state.counters["per_audio_second"] =
        benchmark::Counter(double(state.iterations()) * seconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["lattice_states"] = double(lattice.state_times.size());
    state.counters["lattice_arcs"] = double(lattice.arcs.size());
    state.counters["traces_per_frame"] = double(traces.traces_per_frame());
    s->arena.release();
}

BENCHMARK(BM_BuildLattice)->Unit(benchmark::kMillisecond);

}  // namespace
