// The baseform transducer's conversion: 10-phone words of a 40-phone
// inventory, each phone realised by three arcs (runs of 1, 2 and 1
// alloarcs) whose trees ask three levels of questions; alloarcs per second
// and allocations per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bsftrans_kado.h"
#include "masterlogger_kado.h"
#include "random_transducer.h"
#include "stack_package.h"

namespace {

int const kPhones = 40;
int const kWordLength = 10;

// Everything random is drawn from one generator with a fixed seed, so repeated runs measure the
// same trees.
kado_tools::TransducerRecipe Recipe()
{
    std::mt19937 random(5);
    kado_tools::TransducerRecipe recipe;
    for (int p = 0; p < kPhones; ++p)
        recipe.phones.push_back("p" + std::to_string(p));
    // Twenty questions: random halves of the inventory.
    std::vector<std::vector<std::string>> const sets =
        kado_bench::RandomPhoneSets(recipe.phones, 20, random);
    auto ask = [&](int position, kado_tools::TransducerTree yes, kado_tools::TransducerTree no) {
        return kado_tools::Ask(position, sets[random() % sets.size()], yes, no);
    };
    for (int p = 0; p < kPhones; ++p) {
        // Phone 2, for example, gets arcs 6, 7 and 8 with runs of 1, 2 and 1: four alloarcs for
        // each phone. The trees are pushed in the same order, so tree 3p + a belongs to arc a of
        // phone p.
        recipe.arcs.push_back({{3 * p, 1}, {3 * p + 1, 2}, {3 * p + 2, 1}});
        for (int a = 0; a < 3; ++a) {
            using kado_tools::Leaf;
            // Each path asks three questions, so a tree has 7 questions and 8 leaves. Positions
            // reach from -2 to 2, so a phone's result can depend on two neighbours on each side.
            kado_tools::TransducerTree tree =
                ask(-1, ask(1, ask(-2, Leaf(), Leaf()), ask(2, Leaf(), Leaf())),
                    ask(1, ask(2, Leaf(), Leaf()), ask(-2, Leaf(), Leaf())));
            recipe.trees.push_back(std::make_shared<kado_tools::TransducerTree const>(tree));
        }
    }
    return recipe;
}

void BM_Phones2Alloarcs(benchmark::State& state)
{
    // Static because the logger is given its address, which must stay valid after this function
    // returns.
    static Kado::ParameterSet logging;
    logging.insert("Logger.Default.FileName", "/dev/null");
    if (!Kado::MasterLogger::getSingleton()) Kado::MasterLogger::getCommonLogger(&logging);
    kado_tools::TransducerPackage package;
    std::string error;
    if (!kado_bench::PackRecipe(Recipe(), package, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Kado::BsfTrans trans;
    if (trans.Initialize(package.params) != 0) {
        state.SkipWithError("the transducer refused the objects");
        return;
    }
    int left = 0, right = 0;
    trans.ContextBounds(left, right);
    // 256 words with their context, back to back.
    std::mt19937 random(9);
    // With 2 phones of context on each side, a word would take 14 entries and the table 3,584.
    int const stride = left + kWordLength + right;
    std::vector<short> words(size_t(256 * stride));
    for (short& p : words)
        p = short(random() % kPhones);
    // Room for one word: 10 phones of 4 alloarcs each. Every call overwrites it.
    std::vector<short> out(size_t(4 * kWordLength));
    size_t next = 0;
    long written = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        // Points past the left context, so the conversion can look back from the word's first
        // phone and ahead of its last without leaving this word's stretch.
        short const* word = words.data() + next * size_t(stride) + size_t(left);
        written += trans.Phones2Alloarcs(kWordLength, word, out.data());
        benchmark::DoNotOptimize(out.data());
        next = (next + 1) % 256;
    }
    long const after = kado_bench::allocations();
    // Items are alloarcs, not calls, so the reported rate is alloarcs per second.
    state.SetItemsProcessed(written);
    state.counters["alloarcs_per_call"] =
        benchmark::Counter(double(written) / double(state.iterations()));
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(after - before) / double(state.iterations()));
}
BENCHMARK(BM_Phones2Alloarcs);

}  // namespace
