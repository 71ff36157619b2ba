// The stack decoder's vocabularies: the fast-match tree built from 100,000
// baseforms (ms per build and the bytes of tree and bitmap), the definition
// of a 60,000-word static vocabulary from its package (ms; its tables are
// used in place, "table_copies" counts the tables that are not), and the
// merge of ten 1,000-word grammar trees into a state-zero tree; the load of
// the same vocabulary's package file (the image checked and turned into the
// vocabulary's entries, ms per image), alone and with the definition.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "fm_item.h"
#include "quiet_master_logger.h"
#include "recording_lm_caller.h"
#include "stack_lexicon_fixture.h"
#include "vocabulary_package.h"
#include "vocabulary_package_writer.h"

namespace {

// Returns 40 names, "X" at index 0 and "p1" to "p39" after it. RandomPhones draws its codes from 1
// to 39, so "X" never occurs in a generated pronunciation.
std::vector<std::string> PhoneNames()
{
    std::vector<std::string> names = {"X"};
    for (int i = 1; i < 40; ++i)
        names.push_back("p" + std::to_string(i));
    return names;
}

// Steps a linear congruential generator whose state is the caller's seed, so successive calls give
// different words while a fixed starting seed repeats the same list on every run. The unsigned
// arithmetic wraps modulo 2^32 by definition.
std::vector<unsigned char> RandomPhones(uint32_t& seed)
{
    seed = seed * 1103515245u + 12345u;
    // Uses the bits from 16 up because the low bits of such a generator repeat with short periods.
    // The length is 3 to 8: a seed of 3 becomes 3310558080, shifted 50515, remainder 1, so 4
    // phones.
    int const n = 3 + int((seed >> 16) % 6);
    std::vector<unsigned char> phones;
    for (int k = 0; k < n; ++k) {
        seed = seed * 1103515245u + 12345u;
        phones.push_back((unsigned char)(1 + (seed >> 16) % 39));
    }
    return phones;
}

void BM_FmItemBuild100k(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    kado_test::StackLexicon lexicon(PhoneNames());
    std::vector<kado_tools::Pronunciation> list;
    uint32_t seed = 3;
    for (int i = 0; i < 100000; ++i)
        list.push_back({"w" + std::to_string(i), "", RandomPhones(seed)});
    int const pool = lexicon.add("b", list);
    // Slot 0 holds -1, so word i sits at index i + 1 and the count passed to Define_Vocab is
    // 100001.
    std::vector<int> bsfs = {-1};
    // A baseform number carries the pool above bit 20 and the index below it; an index must stay
    // under 1048576 or it would run into the pool bits. Pool 1, index 5 gives 1048581.
    for (int i = 0; i < 100000; ++i)
        bsfs.push_back((pool << 20) | i);
    double bytes = 0;
    for (auto _ : state) {
        // Made anew in each iteration, so its construction and destruction are timed with the
        // build.
        FM_Item item(0, "b");
        if (item.Define_Vocab(int(bsfs.size()), bsfs.data(), 0, &lexicon.cloud) != 0) {
            state.SkipWithError("build failed");
            return;
        }
        // Four bytes for each node, spare node and two more, then a bitmap of one bit per node in
        // 32-bit words, with two words added. With 1000 nodes and no spares: 4008 + 132 = 4140
        // bytes.
        bytes =
            double(item.num_nodes + item.spare_nodes + 2) * 4 + double(item.num_nodes / 32 + 2) * 4;
        benchmark::DoNotOptimize(item.tree);
    }
    // The rate divides thousandths of iterations by seconds, and the inversion turns that into
    // milliseconds per build: 20 builds in 0.5 s give 0.02 / 0.5 = 0.04, inverted 25.
    state.counters["ms_per_build"] =
        benchmark::Counter(double(state.iterations()) * 1e-3,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tree_bytes"] = bytes;
}
BENCHMARK(BM_FmItemBuild100k)->Unit(benchmark::kMillisecond);

void BM_DefineStatic60k(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    kado_test::StackLexicon lexicon(PhoneNames());
    std::vector<kado_tools::VocabularyWord> words;
    // The same seed and word count as in BM_VocabularyImageLoad60k, so both benchmarks work on the
    // same vocabulary.
    uint32_t seed = 5;
    for (int i = 0; i < 60000; ++i) {
        kado_tools::VocabularyWord w;
        w.spelling = "w" + std::to_string(i);
        w.pronunciations.push_back(RandomPhones(seed));
        words.push_back(w);
    }
    kado_tools::VocabularyOptions options;
    // Must cover the codes of RandomPhones, which reach 39, and agrees with the length of
    // PhoneNames.
    options.phone_count = 40;
    kado_tools::StaticVocabularyPackage package;
    package.load(words, options);
    // The pool stays loaded between definitions.
    lexicon.cloud.Add_Pool(package.params, 0, nullptr);
    kado_test::RecordingLmCaller lm;
    Kado::DC_Vocab_List list;
    long copies = 0;
    for (auto _ : state) {
        auto* v = new Kado::DC_Vocab("s", &lm, &list, &lexicon.cloud, nullptr, 0);
        int const n = list.Add(v, 1);
        if (v->DefineGrammar(package.params, int(0x80000000u), nullptr) != 0) {
            state.SkipWithError("definition failed");
            return;
        }
        // Each comparison adds 1 when the vocabulary's pointer is not the package's own, so an
        // iteration adds 0 to 4. The pointers have to be read before Drop.
        copies += (v->lexeme_to_word != package.lexeme_to_word.data()) +
                  (v->lexeme_to_baseform != package.lexeme_to_baseform.data()) +
                  (v->word_flags != package.word_flags.data()) +
                  (v->fm_tree->tree != reinterpret_cast<uint32_t const*>(package.tree.data() + 8));
        list.Drop(n);
        // Keeps the recorded calls from piling up over the iterations.
        lm.calls.clear();
    }
    // A total over all iterations, not a mean: one copied table in each of 10 iterations shows as
    // 10.
    state.counters["table_copies"] = double(copies);
}
BENCHMARK(BM_DefineStatic60k)->Unit(benchmark::kMillisecond);

// range(0): 1 defines the vocabulary from each image read.
void BM_VocabularyImageLoad60k(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    kado_test::StackLexicon lexicon(PhoneNames());
    std::vector<kado_tools::VocabularyWord> words;
    uint32_t seed = 5;
    for (int i = 0; i < 60000; ++i) {
        kado_tools::VocabularyWord w;
        w.spelling = "w" + std::to_string(i);
        w.pronunciations.push_back(RandomPhones(seed));
        words.push_back(w);
    }
    kado_tools::VocabularyOptions options;
    options.phone_count = 40;
    kado_tools::StaticVocabularyPackage package;
    package.load(words, options);
    std::vector<uint32_t> const image = package.image();
    bool const define = state.range(0) != 0;
    kado_test::RecordingLmCaller lm;
    Kado::DC_Vocab_List list;
    for (auto _ : state) {
        // Declared before the vocabulary and destroyed at the end of the iteration, so the tables
        // it holds outlive the definition and the Drop.
        kado_tools::VocabularyPackage read;
        std::string error;
        if (!read.read(image.data(), image.size() * 4, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        // With argument 0 the iteration ends here, and only the reading and the release of the
        // package are timed.
        if (!define) continue;
        // No Add_Pool call precedes this loop, unlike in BM_DefineStatic60k, so the pool is not
        // loaded ahead of the definition.
        auto* v = new Kado::DC_Vocab("s", &lm, &list, &lexicon.cloud, nullptr, 0);
        int const n = list.Add(v, 1);
        if (v->DefineGrammar(read.params, int(0x80000000u), nullptr) != 0) {
            state.SkipWithError("definition failed");
            return;
        }
        list.Drop(n);  // releases the pool loaded from the image
        lm.calls.clear();
    }
    state.counters["image_bytes"] = double(image.size() * 4);
}
BENCHMARK(BM_VocabularyImageLoad60k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MergeTenGrammarTrees(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    kado_test::StackLexicon lexicon(PhoneNames());
    std::vector<std::unique_ptr<FM_Item>> trees;
    // One seed runs on through all ten grammars, so each gets its own sequence of pronunciations.
    uint32_t seed = 9;
    for (int g = 0; g < 10; ++g) {
        std::vector<kado_tools::Pronunciation> list;
        for (int i = 0; i < 1000; ++i)
            list.push_back(
                {"g" + std::to_string(g) + "w" + std::to_string(i), "", RandomPhones(seed)});
        int const pool = lexicon.add("g" + std::to_string(g), list);
        std::vector<int> bsfs = {-1};
        for (int i = 0; i < 1000; ++i)
            bsfs.push_back((pool << 20) | i);
        trees.emplace_back(new FM_Item(g, "g"));
        trees.back()->Define_Vocab(int(bsfs.size()), bsfs.data(), 0, &lexicon.cloud);
    }
    FM_Item zero(0, "z");
    for (auto _ : state) {
        // One target item serves all iterations; Init_Merge has to come before the ten Merge_Tree
        // calls, and its count matches the number of trees built above, outside the timing.
        zero.Init_Merge(10, &lexicon.trans);
        for (int g = 0; g < 10; ++g)
            zero.Merge_Tree(*trees[size_t(g)], g, &lexicon.trans);
        benchmark::DoNotOptimize(zero.tree);
    }
    state.counters["nodes"] = double(zero.num_nodes);
}
BENCHMARK(BM_MergeTenGrammarTrees)->Unit(benchmark::kMillisecond);

}  // namespace
