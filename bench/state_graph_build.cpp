// Building the state graph of a hypothesis: words of ten phones (plus the
// boundary that starts each pronunciation) over a 40-phone transducer whose
// phones have three arcs, each with a tree asking about both neighbours,
// until the chain holds 100 to 40,000 states; flat weights (the aligner's
// setting) and the transition model's.
//
// BM_BuildGraph: one build per iteration on a graph reused from the
// previous one; states per second, microseconds per build, and the heap
// allocations per build once the builder and the graph are warm.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alignment_fixture.h"
#include "alloc_counter.h"
#include "bench_logger.h"
#include "random_transducer.h"
#include "stack_package.h"
#include "state_graph_builder_kado.h"

namespace {

int const kPhones = 40;
int const kWordPhones = 10;
int const kArcsPerPhone = 3;

kado_tools::TransducerRecipe Recipe()
{
    std::mt19937 random(3);
    kado_tools::TransducerRecipe recipe;
    recipe.phones.push_back("|");  // the boundary: no arc
    for (int p = 1; p < kPhones; ++p)
        recipe.phones.push_back("p" + std::to_string(p));
    std::vector<std::vector<std::string>> const sets =
        kado_bench::RandomPhoneSets(recipe.phones, 12, random);
    recipe.arcs.push_back({});
    int arc = 0;
    for (int p = 1; p < kPhones; ++p) {
        std::vector<kado_tools::ArcRun> runs;
        for (int a = 0; a < kArcsPerPhone; ++a) {
            runs.push_back({arc++, 1});
            using kado_tools::Ask;
            using kado_tools::Leaf;
            kado_tools::TransducerTree tree =
                Ask(-1, sets[random() % sets.size()],
                    Ask(1, sets[random() % sets.size()], Leaf(), Leaf()),
                    Ask(1, sets[random() % sets.size()], Leaf(), Leaf()));
            recipe.trees.push_back(std::make_shared<kado_tools::TransducerTree const>(tree));
        }
        recipe.arcs.push_back(runs);
    }
    return recipe;
}

// Transitions -0.3 (self-loop) and -1.2 (forward) for every arc.
class FixedTransitions : public Kado::TransModelItf<float> {
public:
    int get_elem_count(int) const override { return 2; }
    float get_log_prob(int, int elem) override { return elem == 0 ? -0.3f : -1.2f; }
};

void BM_BuildGraph(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    int const target = int(state.range(0));
    bool const weighted = state.range(1) != 0;

    kado_tools::TransducerPackage package;
    std::string error;
    if (!kado_bench::PackRecipe(Recipe(), package, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Kado::StateGraphBuilder builder;
    if (builder.init_transducer(package.params) != 0) {
        state.SkipWithError("the transducer refused the objects");
        return;
    }
    builder.use_transition_prob = !weighted;

    // Words until the chain reaches the target; the last one shorter.
    std::mt19937 random(17);
    kado_test::TableDictionary dictionary;
    std::vector<int> tokens;
    for (int states = 0, word = 0; states < target; ++word) {
        int const phones =
            std::min(kWordPhones, (target - states + kArcsPerPhone - 1) / kArcsPerPhone);
        std::vector<short> pron(1, 0);
        for (int i = 0; i < phones; ++i)
            pron.push_back(short(1 + random() % (kPhones - 1)));
        dictionary.prons[word] = pron;
        tokens.push_back(word);
        states += phones * kArcsPerPhone;
    }
    Kado::BasicSearchResult<float> result;
    kado_test::OneHypothesis(result, tokens);
    FixedTransitions transitions;
    Kado::StateGraphKado graph;
    // One build to warm the builder's and the graph's storage.
    if (!builder.build_from_lexemes(&graph, &result, &dictionary, &transitions)) {
        state.SkipWithError(builder.get_error_info().get_message().c_str());
        return;
    }
    long allocations = 0;
    long built = 0;
    for (auto _ : state) {
        long const before = kado_bench::allocations();
        bool const ok = builder.build_from_lexemes(&graph, &result, &dictionary, &transitions);
        allocations += kado_bench::allocations() - before;
        if (!ok) {
            state.SkipWithError("the build failed");
            return;
        }
        built += graph.get_state_count();
        benchmark::DoNotOptimize(graph.statesM.begin());
    }
    state.counters["states"] = double(graph.get_state_count());
    state.counters["states_per_s"] = benchmark::Counter(double(built), benchmark::Counter::kIsRate);
    state.counters["allocs_per_build"] = double(allocations) / double(state.iterations());
}
BENCHMARK(BM_BuildGraph)
    ->ArgNames({"states", "weighted"})
    ->ArgsProduct({{100, 1000, 10000, 40000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
