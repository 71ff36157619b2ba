// The merged lattice on lattices of the Viterbi core's benchmark grammar (a
// 1,000-word loop over 50 units of 3 states, made by the grammar compiler
// of the build tree): four utterances of 300 frames with seeded scores are
// searched once, each giving a lattice (lattice beam 5.0) that stands for
// one grammar.  One call merges the lattices of 1, 2 or 4 grammars (reset,
// add_lattice for each, forward_backward), scores the Viterbi best of the
// first (confidence_score) and cleans up.  Reported: time per call, union
// arcs, time per arc and heap allocations per call.  The lattice builder on
// the traces of one more such utterance, kept: time per build, arcs, time
// per arc and allocations per build.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ViteCore.h"
#include "alloc_counter.h"
#include "basic_search_result.h"
#include "bench_grammar.h"
#include "bench_logger.h"
#include "mergelattice.h"
#include "televit_lattice_builder.h"
#include "trace_container.h"
#include "vite_bench.h"

namespace {

constexpr int kUnits = 50;
constexpr int kLeaves = 3 * kUnits;
constexpr int kFrames = 300;
constexpr int kGrammars = 4;

std::string const& Image()
{
    static std::string const image = kado_bench::SeededWordLoop("merge_lattice", kUnits);
    return image;
}

// The searched utterances, one lattice each, and the best path of the
// first; why is set when the search failed.
struct Searched {
    Searched()
    {
        std::string const& image = Image();
        if (image.empty() || !graph.init(image.data(), static_cast<int>(image.size()))) {
            why = "no compiled word loop";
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
            why = "the core refused the loop";
            return;
        }
        core.allocate_search_space();
        Kado::ParamSet latticeParams;
        latticeParams.insert("lattice_beam", "5.0");
        Kado::TelevitLatticeBuilder builder(latticeParams);
        lattices.resize(kGrammars);
        // One table of scores read on through the utterances.
        kado_bench::SeededScores obs(kFrames * kGrammars, kLeaves);
        for (int g = 0; g < kGrammars; ++g) {
            arena.mark();
            share.prevFrameBest = 0.0f;
            core.start_utterance(params, nullptr);
            for (int frame = 0; frame < kFrames; ++frame) {
                share.frameBest = Kado::ViteSearchBase::kNoScore;
                core.AdvanceFrame(&obs, frame);
                obs.advance_frame();
                share.prevFrameBest = share.frameBest;
            }
            if (g == 0 && !core.finish_utterance(best, 1)) {
                why = "no best path";
                return;
            }
            Kado::TraceRecordContainer traces(&core);
            builder.build_lattice(traces, lattices[size_t(g)]);
            if (lattices[size_t(g)].arcs.empty()) {
                why = "no lattice";
                return;
            }
            arena.release();
        }
        // The tokens of the best path belong to grammar 1.
        for (int t = 0; t < best.get_tok_count(0); ++t)
            best(0, t)->set_vocabulary_handle(1);
    }

    Kado::ArcGraph graph;
    std::unique_ptr<Kado::Logger> logger;
    kado_bench::FlatModel model{kLeaves};
    Kado::ChunkAlloc arena;
    Kado::VirtMap map;
    Kado::ViteCoreShareData share;
    Kado::ParamSet params;
    Kado::ViteCore core;  // holds the graph the containers read
    std::vector<Kado::BasicLattice<float>> lattices;
    Kado::BasicSearchResult<float> best;
    std::string why;
};

Searched& Lattices()
{
    static Searched searched;
    return searched;
}

void BM_MergeForwardBackwardConfidence(benchmark::State& state)
{
    Searched& searched = Lattices();
    if (!searched.why.empty()) {
        state.SkipWithError(searched.why.c_str());
        return;
    }
    int const grammars = static_cast<int>(state.range(0));
    Kado::MergeLattice merged{Kado::ParamSet()};
    Kado::TraceRecordContainer traces(&searched.core);
    Kado::BasicSearchResult<float> result;
    long arcs = 0;
    long calls = 0;
    long allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        result.copy(searched.best);
        state.ResumeTiming();
        long const before = kado_bench::allocations();
        merged.reset();
        for (int g = 0; g < grammars; ++g)
            merged.add_lattice(searched.lattices[size_t(g)], traces, g + 1);
        merged.forward_backward();
        merged.confidence_score(result);
        arcs += static_cast<long>(merged.lattice.arcs.size());
        merged.cleanup();
        allocations += kado_bench::allocations() - before;
        ++calls;
    }
    double const c = double(calls);
    state.counters["union_arcs"] = double(arcs) / c;
    state.counters["time_per_arc"] =
        benchmark::Counter(double(arcs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations_per_call"] = double(allocations) / c;
}

BENCHMARK(BM_MergeForwardBackwardConfidence)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// One utterance of the word loop searched, its traces kept for the builder;
// why is set when the search failed.
struct Kept {
    Kept()
    {
        std::string const& image = Image();
        if (image.empty() || !graph.init(image.data(), static_cast<int>(image.size()))) {
            why = "no compiled word loop";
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
            why = "the core refused the loop";
            return;
        }
        core.allocate_search_space();
        kado_bench::SeededScores obs(kFrames, kLeaves);
        share.prevFrameBest = 0.0f;
        core.start_utterance(params, nullptr);
        for (int frame = 0; frame < kFrames; ++frame) {
            share.frameBest = Kado::ViteSearchBase::kNoScore;
            core.AdvanceFrame(&obs, frame);
            obs.advance_frame();
            share.prevFrameBest = share.frameBest;
        }
    }

    Kado::ArcGraph graph;
    std::unique_ptr<Kado::Logger> logger;
    kado_bench::FlatModel model{kLeaves};
    Kado::ChunkAlloc arena;
    Kado::VirtMap map;
    Kado::ViteCoreShareData share;
    Kado::ParamSet params;
    Kado::ViteCore core;
    std::string why;
};

void BM_BuildLattice(benchmark::State& state)
{
    static Kept kept;
    if (!kept.why.empty()) {
        state.SkipWithError(kept.why.c_str());
        return;
    }
    Kado::ParamSet latticeParams;
    latticeParams.insert("lattice_beam", "5.0");
    Kado::TelevitLatticeBuilder builder(latticeParams);
    Kado::TraceRecordContainer traces(&kept.core);
    Kado::BasicLattice<float> lattice;
    long arcs = 0;
    long calls = 0;
    long allocations = 0;
    for (auto _ : state) {
        long const before = kado_bench::allocations();
        builder.build_lattice(traces, lattice);
        allocations += kado_bench::allocations() - before;
        arcs += static_cast<long>(lattice.arcs.size());
        ++calls;
    }
    if (lattice.arcs.empty()) {
        state.SkipWithError("no lattice");
        return;
    }
    double const c = double(calls);
    state.counters["arcs"] = double(arcs) / c;
    state.counters["time_per_arc"] =
        benchmark::Counter(double(arcs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations_per_call"] = double(allocations) / c;
}

BENCHMARK(BM_BuildLattice)->Unit(benchmark::kMicrosecond);

}  // namespace
