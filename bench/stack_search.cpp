// The stack search's steps.
//
// Insertion: elements with random, slowly rising likelihoods go into one
// stack bounded at depth 50 (a full stack after warm-up); refused elements are released as
// the iteration does.  Counters: insertions per second, the mean elements
// the insertion walks over (the stack holds no duplicates and every element
// is counted, so the walk ends at the 50th element or the end of the
// stack), the share refused, and allocations per insertion after warm-up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "alloc_counter.h"
#include "dc_decid.h"
#include "dc_insel.h"
#include "iteration_world.h"
#include "search_scene.h"

namespace {

void BM_InsertAtDepth50(benchmark::State& state)
{
    kado_test::SearchScene scene;
    int const voc = scene.vocabulary({"a"});
    scene.decoder.reco.max_stack_depth = 50;
    Kado::DC_Insel insel(&scene.decoder.deco, &scene.decoder.reco, &scene.pools);
    insel.Initialize(nullptr, &scene.vocabs);
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> noise(0, 3000);
    int32_t serial = 0;
    auto once = [&](double* scanned) {
        // Scores drift upwards so that about half the newcomers get in.
        Kado::sel* e = scene.newSel(10, 1, voc, serial * 8 - noise(random));
        e->lmstate = ++serial;
        e->dmsum = serial;
        if (scanned) {
            int n = 0;
            if (Kado::stack* s = scene.stackAt(10))
                for (Kado::sel* x = s->sels; x && n < 50; x = x->next)
                    ++n;
            *scanned += n;
        }
        if (insel.dc_insel(e, scene.root)) return 0;
        Kado::dc_delete(scene.pools, e);
        return 1;
    };
    for (int i = 0; i < 2000; ++i)
        once(nullptr);
    double scanned = 0;
    long refused = 0;
    long calls = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        refused += once(&scanned);
        ++calls;
    }
    long const made = kado_bench::allocations() - before;
    state.SetItemsProcessed(calls);
    state.counters["insertions_per_s"] =
        benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
    state.counters["scanned_per_insertion"] = scanned / double(calls ? calls : 1);
    state.counters["refused_share"] = double(refused) / double(calls ? calls : 1);
    state.counters["allocs_per_insertion"] = double(made) / double(calls ? calls : 1);
}
BENCHMARK(BM_InsertAtDepth50);

void BM_DecisionByPhraseLength(benchmark::State& state)
{
    int const words = int(state.range(0));
    kado_test::SearchScene scene;
    int const voc = scene.vocabulary({"a", "b", "c", "d"});
    scene.decoder.reco.max_stack_depth = 50;
    scene.decoder.reco.envelope_delta = 896;
    scene.decoder.reco.extn_backup = 30000;
    Kado::DC_Insel insel(&scene.decoder.deco, &scene.decoder.reco, &scene.pools);
    insel.Initialize(nullptr, &scene.vocabs);
    Kado::Logger logger("stack");
    Kado::DC_Decid decid(&scene.decoder.deco, &scene.decoder.reco, &logger);
    decid.Initialize(&scene.vocabs, nullptr);
    Kado::sel* parent = scene.root;
    int32_t serial = 0;
    for (int i = 1; i <= words; ++i) {
        Kado::sel* best = nullptr;
        for (int k = 0; k < 4; ++k) {
            Kado::sel* e = scene.newSel(10 * i, 1 + k, voc, -300 * i - 200 * k);
            e->dmsum = ++serial;
            insel.dc_insel(e, parent);
            e->stk->bndy.time = e->time;
            if (k == 0) best = e;
        }
        parent = best;
    }
    Kado::stack* const dawn = scene.stackAt(0);
    Kado::pathx paths{};
    auto once = [&] {
        scene.decoder.deco.dawn = dawn;
        decid.dc_decid(&paths, 0);
    };
    once();
    long const before = kado_bench::allocations();
    long calls = 0;
    for (auto _ : state) {
        once();
        ++calls;
    }
    long const made = kado_bench::allocations() - before;
    state.counters["allocs_per_decision"] = double(made) / double(calls ? calls : 1);
    state.counters["paths"] = paths.count;
    Kado::pathx_release(paths);
}
BENCHMARK(BM_DecisionByPhraseLength)->Arg(10)->Arg(50)->Arg(200);

// Iteration: one whole step from the root of a short utterance (a
// two-phone word, then silence) with the real fast and detailed match over
// a vocabulary of 25 words and the small trigram: path preparation, the
// fast match, selection, the detailed match, insertion and the decision.
// The pools are rewound and the roots built again before each step, which
// allocates nothing.  With argument 0 the fast match reuses its list of the
// same boundary, as it does within reuse distance; with 1 it searches its
// trees every step.  Counters: steps per second, words inserted per step,
// allocations per step after warm-up.
void BM_IterationStep(benchmark::State& state)
{
    bool const fresh = state.range(0) != 0;
    kado_test::IterationWorld w;
    w.phones({5, 4, 0, 0, 0, 0, 0, 0});
    w.world.stream.end();
    for (int i = 0; i < 50; ++i) {
        w.restart();
        w.step();
    }
    long failed = 0;
    long calls = 0;
    long inserted = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        w.restart();
        if (fresh) w.iter->fm()->last_mlb = -99;
        if (w.step() != 0) ++failed;
        inserted += w.root->nchild;
        ++calls;
    }
    long const made = kado_bench::allocations() - before;
    state.SetItemsProcessed(calls);
    state.counters["iterations_per_s"] =
        benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
    state.counters["words_per_iteration"] = double(inserted) / double(calls ? calls : 1);
    state.counters["allocs_per_iteration"] = double(made) / double(calls ? calls : 1);
    state.counters["failed"] = double(failed);
}
BENCHMARK(BM_IterationStep)->Arg(0)->Arg(1);

}  // namespace
