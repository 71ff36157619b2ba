// The grammar-process functions over grammars of the package writer:
// lxgpMatchN per phrase against the grammar's size (10 and 1,000 rules) and
// the phrase's length (1 to 20 words) with the parse stack's high-water
// mark; lxgpFind per look-up among 10,000 and 100,000 strings; lxgpOpen of
// the "LBG1" and the "LBG2" form of one grammar.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "grammar_package.h"
#include "lxgp.h"

namespace {

// R rules of two words each, chosen 1 .. 20 times in a row:
//   <s> = <item>{1,20};  <item> = <r0> | ... ;  <ri> = ai | bi;
std::string ruleGrammar(int rules)
{
    // With two rules, item chooses between r0 and r1, r0 accepts a0 or b0, and r1 accepts a1 or
    // b1. Each word belongs to one rule only.
    std::string text = "<s> = <item>{1,20};\n<item> =";
    for (int i = 0; i < rules; ++i)
        text += (i ? " | <r" : " <r") + std::to_string(i) + ">";
    text += ";\n";
    for (int i = 0; i < rules; ++i)
        text += "<r" + std::to_string(i) + "> = a" + std::to_string(i) + " | b" +
                std::to_string(i) + ";\n";
    return text;
}

// One rule whose alternatives are `words` words.
std::string wordGrammar(int words)
{
    std::string text = "<s> = w0";
    // Starts at 1 because w0 is already in the text and takes no bar before it.
    for (int i = 1; i < words; ++i)
        text += " | w" + std::to_string(i);
    return text + ";\n";
}

// Builds each grammar once and keeps it. The key's first letter picks the kind and the digits
// after it the size: "r10" is the rule grammar with 10 rules, stored as "r102" in the LBG2 form
// and as "r101" in the other. The reference stays valid as the map grows, since std::map does not
// move its elements. After a failed write the entry is left empty, and the next call tries again.
const std::string& image(const std::string& key, bool lbg2)
{
    static std::map<std::string, std::string> images;
    std::string& out = images[key + (lbg2 ? "2" : "1")];
    if (out.empty()) {
        std::string error;
        bool ok = false;
        if (key[0] == 'r')
            ok = kado_tools::WriteBinaryGrammar(ruleGrammar(std::stoi(key.substr(1))), lbg2, out,
                                                error);
        if (key[0] == 'w')
            ok = kado_tools::WriteBinaryGrammar(wordGrammar(std::stoi(key.substr(1))), lbg2, out,
                                                error);
        if (!ok) out.clear();
    }
    return out;
}

// Returns null when lxgpOpen reports anything but 0. The caller owns the handle and gives it back
// with lxgpClose.
void* open(const std::string& bytes, int flags)
{
    void* handle = nullptr;
    if (lxgpOpen(bytes.data(), int(bytes.size()), flags, &handle) != 0) return nullptr;
    return handle;
}

void BM_MatchN(benchmark::State& state)
{
    const int rules = int(state.range(0));
    const int length = int(state.range(1));
    void* handle = open(image("r" + std::to_string(rules), true), 8);
    if (!handle) {
        state.SkipWithError("the grammar did not open");
        return;
    }
    std::mt19937 random(5);
    // The phrases are turned into ids ahead of the loop, so neither the look-ups nor the string
    // building are timed.
    std::vector<std::vector<int>> phrases(64);
    for (std::vector<int>& ids : phrases) {
        for (int i = 0; i < length; ++i) {
            std::string word = (random() % 2 ? "a" : "b") + std::to_string(random() % rules);
            ids.push_back(lxgpFind(handle, word.c_str()));
        }
        // A 0 ends the list; lxgpMatchN is given no length.
        ids.push_back(0);
    }
    size_t next = 0;
    int parsed = 0;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        int more = 0;
        char* text = nullptr;
        // Each phrase has to add exactly 1, as the sum is compared with the number of iterations
        // after the loop.
        parsed += lxgpMatchN(handle, phrases[next].data(), nullptr, &more, &text);
        // The text belongs to the caller, so freeing it is part of the measured time.
        lxgpDelete(text);
        next = (next + 1) % phrases.size();
    }
    long after = kado_bench::allocations();
    if (parsed != int(state.iterations())) state.SkipWithError("a phrase did not parse");
    // Has to be read before lxgpClose, because the mark is kept in the handle.
    state.counters["stack_high_water"] = double(static_cast<fsgHandle*>(handle)->stackHighWater);
    state.counters["allocs_per_phrase"] = double(after - before) / double(state.iterations());
    lxgpClose(handle);
}
BENCHMARK(BM_MatchN)
    ->ArgsProduct({{10, 1000}, {1, 5, 10, 20}})
    ->ArgNames({"rules", "words"})
    ->Unit(benchmark::kMicrosecond);

void BM_Find(benchmark::State& state)
{
    const int words = int(state.range(0));
    void* handle = open(image("w" + std::to_string(words), true), 8);
    if (!handle) {
        state.SkipWithError("the grammar did not open");
        return;
    }
    std::vector<std::string> keys;
    std::mt19937 random(3);
    // Every key is a word of the grammar, so only successful look-ups are timed; a word may be
    // drawn more than once.
    for (int i = 0; i < 256; ++i)
        keys.push_back("w" + std::to_string(random() % words));
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lxgpFind(handle, keys[next].c_str()));
        next = (next + 1) % keys.size();
    }
    lxgpClose(handle);
}
BENCHMARK(BM_Find)->Arg(10000)->Arg(100000)->ArgName("strings")->Unit(benchmark::kMicrosecond);

void BM_Open(benchmark::State& state)
{
    const bool lbg2 = state.range(0) == 2;
    // Fetched before the allocation counter is read, so that writing the grammar is not charged to
    // the opens.
    const std::string& bytes = image("w10000", lbg2);
    long before = kado_bench::allocations();
    for (auto _ : state) {
        void* handle = open(bytes, 8);
        benchmark::DoNotOptimize(handle);
        lxgpClose(handle);
    }
    long after = kado_bench::allocations();
    state.counters["allocs_per_open"] = double(after - before) / double(state.iterations());
    state.SetLabel(lbg2 ? "LBG2" : "LBG1");
}
BENCHMARK(BM_Open)->Arg(1)->Arg(2)->ArgName("form")->Unit(benchmark::kMicrosecond);

// Nested optional repetitions over one word and 40 words that never
// complete: the match runs to the step budget and gives up.
void BM_Budget(benchmark::State& state)
{
    std::string bytes, error;
    if (!kado_tools::WriteBinaryGrammar("<s> = ((a*)*)* b;", true, bytes, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    void* handle = open(bytes, 8);
    // The three nested stars can divide the 40 words in a great many ways, and the missing final b
    // rules out each of them.
    std::vector<int> ids(40, lxgpFind(handle, "a"));
    ids.push_back(0);
    for (auto _ : state) {
        int more = 0;
        char* text = nullptr;
        benchmark::DoNotOptimize(lxgpMatchN(handle, ids.data(), nullptr, &more, &text));
        lxgpDelete(text);
    }
    // This is the configured limit, not a count of the steps taken.
    state.counters["steps"] = double(lxgpStepBudget);
    lxgpClose(handle);
}
BENCHMARK(BM_Budget)->Unit(benchmark::kMillisecond);

}  // namespace
