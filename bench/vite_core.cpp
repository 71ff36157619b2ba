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

namespace {

constexpr int kUnits = 50;
constexpr int kLeaves = 3 * kUnits;
constexpr int kUtterance = 400;

std::string const& Image()
{
    static std::string const image = [] {
        std::ostringstream list;
        unsigned seed = 29;
        auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
        for (int w = 0; w < 1000; ++w) {
            list << "word" << w;
            int const units = 3 + static_cast<int>(next() % 4);
            for (int u = 0; u < units; ++u)
                list << " " << next() % kUnits;
            list << "\n";
        }
        return kado_bench::CompileWordLoop("vite_core", list.str());
    }();
    return image;
}

// Seeded scores, a table of frames used in turn.
class SeededScores : public Kado::ObsModelItf<float> {
public:
    SeededScores() : scoresM(size_t(kUtterance) * kLeaves)
    {
        unsigned seed = 7;
        for (float& v : scoresM) {
            seed = seed * 1103515245u + 12345u;
            v = -float((seed >> 16) % 1000u) * 0.008f;
        }
    }
    int get_frame_index() const override { return frameM; }
    Kado::StatusCode prep_frame(bool, Kado::DataStatus*) override { return Kado::statusOkE; }
    float get_log_prob(int id) override { return scoresM[size_t(frameM) * kLeaves + size_t(id)]; }
    bool advance_frame() override
    {
        frameM = (frameM + 1) % kUtterance;
        return true;
    }

private:
    std::vector<float> scoresM;
    int frameM = 0;
};

class FlatTransitions : public Kado::TransModelItf<float> {
public:
    FlatTransitions() : selfM(kLeaves, -0.4f), forwardM(kLeaves, -1.1f) {}
    float get_log_prob(int, int elem) override { return elem == 0 ? -0.4f : -1.1f; }
    float* get_elem_log_probs(int elem) override
    {
        return elem == 0 ? selfM.data() : forwardM.data();
    }

private:
    std::vector<float> selfM;
    std::vector<float> forwardM;
};

class BenchModel : public Kado::AcModelItf<float> {
public:
    Kado::TransModelItf<float>* get_trans_model() override { return &transM; }
    int get_id_count() const override { return kLeaves; }

private:
    FlatTransitions transM;
};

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
    BenchModel model;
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
    SeededScores obs;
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
