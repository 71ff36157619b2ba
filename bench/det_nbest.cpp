// N-best by lattice determinisation, plain (compute) and with merged
// determinised states (compute2), on the lattices of the Viterbi core's
// benchmark grammar: a 1,000-word loop over 50 units of 3 states (3 to 6
// units a word) made by the grammar compiler of the build tree.  Four
// utterances of 300 frames (3 seconds at 100 frames a second), read on
// through one table of seeded scores, are searched once; each gives its
// Viterbi best and its lattice (lattice beam 5.0).  Reported per call, for
// N = 1, 10 and 100: the time, the determinised states made, the sequences
// listed and the heap allocations.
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
#include "det_nbest_impl_kado.h"
#include "televit_lattice_builder.h"
#include "trace_container.h"
#include "vite_bench.h"

namespace {

constexpr int kUnits = 50;
constexpr int kLeaves = 3 * kUnits;
constexpr int kFrames = 300;
constexpr int kUtterances = 4;

// The Viterbi core benchmark's word loop.
std::string const& Image()
{
    static std::string const image = kado_bench::SeededWordLoop("det_nbest", kUnits);
    return image;
}

// One searched utterance: its Viterbi best and its lattice.
struct Utterance {
    Kado::BasicSearchResult<float> best;
    Kado::BasicLattice<float> lattice;
};

// The searched utterances; empty with why set when the search failed.
struct Searched {
    Searched()
    {
        std::string const& image = Image();
        if (image.empty() || !graph.init(image.data(), static_cast<int>(image.size()))) {
            why = "no compiled word loop";
            return;
        }
        kado_bench::EnsureMasterLogger();
        Kado::Logger logger("Search");
        kado_bench::FlatModel model(kLeaves);
        // One table of scores read on through the utterances.
        kado_bench::SeededScores obs(kFrames * kUtterances, kLeaves);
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
        if (core.init(params, &model, logger) != 1 ||
            core.load_vocab(share, withGraph, 0.0f) != 1) {
            why = "the core refused the loop";
            return;
        }
        core.allocate_search_space();
        Kado::ParamSet latticeParams;
        latticeParams.insert("lattice_beam", "5.0");
        Kado::TelevitLatticeBuilder builder(latticeParams);
        for (int u = 0; u < kUtterances; ++u) {
            arena.mark();
            share.prevFrameBest = 0.0f;
            core.start_utterance(params, nullptr);
            for (int frame = 0; frame < kFrames; ++frame) {
                share.frameBest = Kado::ViteSearchBase::kNoScore;
                core.AdvanceFrame(&obs, frame);
                obs.advance_frame();
                share.prevFrameBest = share.frameBest;
            }
            utterances.emplace_back(new Utterance);
            Utterance& out = *utterances.back();
            if (!core.finish_utterance(out.best, 1)) {
                why = "no best path";
                return;
            }
            Kado::TraceRecordContainer traces(&core);
            builder.build_lattice(traces, out.lattice);
            if (out.lattice.arcs.empty()) {
                why = "no lattice";
                return;
            }
            arena.release();
        }
    }

    Kado::ArcGraph graph;
    std::vector<std::unique_ptr<Utterance>> utterances;
    std::string why;
};

Searched& Lattices()
{
    static Searched searched;
    return searched;
}

// Determinised states of the last call: the largest state an arc leads to,
// plus state 0.
long DetStates(Kado::RArray<Kado::DetNbestArc> const& arcs)
{
    long most = 0;
    for (int32_t i = 0; i < arcs.size(); ++i)
        if (arcs[i].next > most) most = arcs[i].next;
    return most + 1;
}

void Run(benchmark::State& state, bool merged)
{
    Searched& searched = Lattices();
    if (!searched.why.empty()) {
        state.SkipWithError(searched.why.c_str());
        return;
    }
    int const n = static_cast<int>(state.range(0));
    Kado::DetNbest<Kado::LexVocabNorm> nbest{Kado::ParamSet()};
    Kado::LexVocabNorm norm(searched.graph.lexvocab());
    Kado::BasicSearchResult<float> result;
    long detStates = 0;
    long listed = 0;
    long arcs = 0;
    long calls = 0;
    long allocations = 0;
    for (auto _ : state) {
        Utterance& u = *searched.utterances[size_t(calls % kUtterances)];
        state.PauseTiming();
        result.copy(u.best);
        state.ResumeTiming();
        long const before = kado_bench::allocations();
        if (merged)
            nbest.compute2(u.lattice, norm, result, n);
        else
            nbest.compute(u.lattice, norm, result, n);
        allocations += kado_bench::allocations() - before;
        detStates += DetStates(merged ? nbest.det_arcs : nbest.search_arcs);
        listed += nbest.nbest_list.size();
        arcs += static_cast<long>(u.lattice.arcs.size());
        ++calls;
    }
    double const c = double(calls);
    state.counters["det_states_per_call"] = double(detStates) / c;
    state.counters["listed_per_call"] = double(listed) / c;
    state.counters["lattice_arcs"] = double(arcs) / c;
    state.counters["allocations_per_call"] = double(allocations) / c;
}

void BM_Compute(benchmark::State& state) { Run(state, false); }
void BM_Compute2(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_Compute)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compute2)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
