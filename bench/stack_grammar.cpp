// Grammar vocabularies of the stack decoder over a 10,000-arc grammar (100
// states of 100 word arcs and an empty arc each, 100 words): the fetch of
// one path with the lookup of every word after it through the
// language-model front (per path, allocations per path after warm-up), and
// the definition of the vocabulary from its package, with the buffer's
// check and the empty-arc walk (ms per definition).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "grammar_package_writer.h"
#include "lm_caller.h"
#include "quiet_master_logger.h"
#include "search_pools.h"
#include "stack_lexicon_fixture.h"

namespace {

constexpr int kWords = 100;
constexpr int kStates = 100;

// Twenty names, "X" at index 0 and p1 to p19 behind it. The pronunciation bytes in BigGrammar are
// indices into this list, so they have to stay between 1 and 19, and load() receives the list's
// size.
std::vector<std::string> PhoneNames()
{
    std::vector<std::string> names = {"X"};
    for (int i = 1; i < 20; ++i)
        names.push_back("p" + std::to_string(i));
    return names;
}

struct BigGrammar {
    BigGrammar() : lexicon(PhoneNames())
    {
        kado_tools::GrammarShape shape;
        // One state more than kStates, because the empty arcs lead to state number kStates.
        shape.states = kStates + 1;
        std::map<std::string, std::vector<std::vector<unsigned char>>> prons;
        for (int w = 0; w < kWords; ++w) {
            std::string const name = "w" + std::to_string(1000 + w);
            // The first two phones are the base-19 digits of w, so pronunciations stay distinct up
            // to 361 words. Word 45 gives 1 + 7, 1 + 2 and 1 + 315 % 19, that is {8, 3, 12}.
            prons[name] = {{(unsigned char)(1 + w % 19), (unsigned char)(1 + (w / 19) % 19),
                            (unsigned char)(1 + (w * 7) % 19)}};
            // For a fixed state the 100 words lead to 100 different states. State 3 with word 85
            // goes to (21 + 85) % 100 = 6 with the score -(35 * 8) = -280.
            for (int s = 0; s < kStates; ++s)
                shape.arcs.push_back({s, name, (s * 7 + w) % kStates, -(w % 50) * 8, 0});
        }
        for (int s = 0; s < kStates; ++s)
            shape.arcs.push_back({s, "", kStates, -300, 1});
        prons["<silence>"] = {{1, 1}};
        package.load(shape, prons, 0, int(PhoneNames().size()), 1, "big.fsg");
    }
    kado_test::StackLexicon lexicon;
    kado_tools::GrammarPackage package;
};

void BM_GrammarFetchLookup(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    BigGrammar g;
    Kado::LM_Caller lm(nullptr, nullptr, nullptr);
    Kado::DC_Vocab_List list;
    lm.vocab_list = &list;
    auto* v = new Kado::DC_Vocab("g", &lm, &list, &g.lexicon.cloud, nullptr, 0);
    list.Add(v, 1);
    if (v->DefineGrammar(g.package.params, int(0x80000000u), nullptr) != 0) {
        state.SkipWithError("grammar refused");
        return;
    }
    // Ten paths in ten states.
    std::vector<std::unique_ptr<Kado::sel>> elements;
    std::vector<Kado::sel*> paths;
    for (int k = 0; k < 10; ++k) {
        elements.emplace_back(new Kado::sel{});
        Kado::sel* e = elements.back().get();
        e->voc = v->number;
        // States 0, 9, 18 up to 81: all different and below kStates, so each path asks for the
        // arcs of another state.
        e->lmstate = k * 9;
        e->bsf = k;
        e->word = 1;
        paths.push_back(e);
    }
    Kado::pathx px{};
    // px borrows the array inside paths, and paths points to elements owned by the vector above;
    // neither may change size while cycle runs.
    px.paths = paths.data();
    px.count = int16_t(paths.size());
    std::vector<int> words(kWords + 2);
    for (int w = 0; w < kWords + 2; ++w)
        words[size_t(w)] = w;
    std::vector<short> scores(words.size());
    // The fetch comes first because Lookup names a path only by its index in the fetched px.
    auto cycle = [&] {
        int vocabs[1] = {v->number};
        int n = 1;
        lm.Fetch(&px, n, vocabs, -1);
        for (int k = 0; k < px.count; ++k)
            benchmark::DoNotOptimize(
                lm.Lookup(v->number, int16_t(k), int(words.size()), words.data(), scores.data()));
    };
    // Run once before the allocation count is read, so that first-use allocations stay out of the
    // figure.
    cycle();
    long const before = kado_bench::allocations();
    long iterations = 0;
    for (auto _ : state) {
        cycle();
        ++iterations;
    }
    long const made = kado_bench::allocations() - before;
    state.SetItemsProcessed(state.iterations() * px.count);
    // Each cycle handles ten paths, so 1,000 iterations divide the allocations by 10,000.
    state.counters["allocs_per_path"] =
        iterations > 0 ? double(made) / double(iterations * px.count) : 0.0;
    state.counters["arcs"] = double(kStates * (kWords + 1));
}
BENCHMARK(BM_GrammarFetchLookup);

void BM_GrammarDefinition(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    BigGrammar g;
    // The package is built once outside the loop. The front, the list and the vocabulary are new
    // in each round, so their construction and the teardown of the two locals are timed along with
    // DefineGrammar.
    for (auto _ : state) {
        Kado::LM_Caller lm(nullptr, nullptr, nullptr);
        Kado::DC_Vocab_List list;
        lm.vocab_list = &list;
        auto* v = new Kado::DC_Vocab("g", &lm, &list, &g.lexicon.cloud, nullptr, 0);
        list.Add(v, 1);
        if (v->DefineGrammar(g.package.params, int(0x80000000u), nullptr) != 0) {
            state.SkipWithError("grammar refused");
            return;
        }
    }
    state.counters["arcs"] = double(kStates * (kWords + 1));
}
BENCHMARK(BM_GrammarDefinition)->Unit(benchmark::kMillisecond);

}  // namespace
