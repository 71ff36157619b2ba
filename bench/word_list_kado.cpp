// The library's word list over 100,000 words: lookups, exact and
// case-folded; a command vocabulary grown word by word with AddSorted; and
// laying a list over a spellings buffer, without and with an order map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "nlsfunc.h"
#include "wordlst_kado.h"

namespace {

int const kWords = 100000;

struct Pool {
    std::vector<std::string> spellings;  // random order, mixed case
    std::string buffer;                  // the spellings, each with its NUL
    std::vector<int> map;                // word indexes in byte order
    std::vector<std::string> sorted;     // the spellings in byte order
};

Pool const& pool()
{
    static Pool const p = [] {
        Pool out;
        std::mt19937 random(23);
        for (int i = 0; i < kWords; ++i) {
            std::string s(3 + random() % 10, 'a');
            for (char& c : s)
                c = char((random() % 4 == 0 ? 'A' : 'a') + random() % 26);
            out.spellings.push_back(s);
            out.buffer += s;
            out.buffer += '\0';
        }
        out.map.resize(size_t(kWords));
        std::iota(out.map.begin(), out.map.end(), 0);
        std::sort(out.map.begin(), out.map.end(), [&](int a, int b) {
            return std::strcmp(out.spellings[size_t(a)].c_str(), out.spellings[size_t(b)].c_str()) <
                   0;
        });
        for (int i : out.map)
            out.sorted.push_back(out.spellings[size_t(i)]);
        return out;
    }();
    return p;
}

// Lookups of words of the list, in a scattered order; with folding, keys in
// upper case.
void Find(benchmark::State& state, int flags, bool upper)
{
    vt_set_cp(1252);
    Pool const& p = pool();
    Word_List list("bench");
    list.Initialize(int(p.buffer.size()), p.buffer.data(), flags, 0, nullptr, 4 * kWords,
                    p.map.data());
    std::vector<std::string> keys;
    for (size_t i = 0; i < 4096; ++i) {
        std::string key = p.spellings[(i * 7919) % p.spellings.size()];
        if (upper)
            for (char& c : key)
                c = char(std::toupper((unsigned char)c));
        keys.push_back(key);
    }
    size_t next = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        Word_ListIterator it;
        benchmark::DoNotOptimize(list.Find(it, keys[next].c_str()));
        next = (next + 1) % keys.size();
    }
    long const after = kado_bench::allocations();
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_find"] =
        benchmark::Counter(double(after - before) / double(state.iterations()));
}

void BM_FindExact(benchmark::State& state) { Find(state, WL_SORTED, false); }
BENCHMARK(BM_FindExact);

// The map is in byte order, which case folding keeps for these words only
// where no upper-case letter decides: the folding list re-sorts once.
void BM_FindFolded(benchmark::State& state)
{
    Find(state, WL_SORTED | WL_NOCASE | WL_CHECK_ORDER, true);
}
BENCHMARK(BM_FindFolded);

void BM_AddSortedTo100k(benchmark::State& state)
{
    Pool const& p = pool();
    for (auto _ : state) {
        Word_List list("commands");
        list.Initialize(kWords + 1, 8 * kWords, 0x0D);
        for (std::string const& s : p.sorted)
            list.AddSorted(s.c_str(), int(s.size()) + 1, 0);
        benchmark::DoNotOptimize(list.Get(kWords - 1));
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_AddSortedTo100k)->Unit(benchmark::kMillisecond);

void BM_LoadBuffer(benchmark::State& state, bool withMap)
{
    Pool const& p = pool();
    for (auto _ : state) {
        Word_List list("load");
        int n =
            list.Initialize(int(p.buffer.size()), p.buffer.data(), withMap ? WL_SORTED : 0x18C, 0,
                            nullptr, withMap ? 4 * kWords : 0, withMap ? p.map.data() : nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK_CAPTURE(BM_LoadBuffer, vocabulary, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadBuffer, with_map, true)->Unit(benchmark::kMillisecond);

}  // namespace
