// Word lists over a 100,000-word spellings buffer: loading it with the order
// check (which re-sorts it), and exact lookups in it.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "logfile.h"
#include "nlsfunc.h"
#include "wordlst.h"

namespace {

const int kWords = 100000;

struct Pool {
    std::string buffer;  // spellings in random order, each with its NUL
    std::vector<std::string> spellings;
};

// Built on the first call and then shared by both benchmarks; the fixed seed gives the same words
// in each run.
const Pool& pool()
{
    static const Pool p = [] {
        Pool out;
        std::mt19937 random(11);
        for (int i = 0; i < kWords; ++i) {
            // Lengths run from 3 to 12. Nothing filters duplicates, and short words will repeat:
            // about 10,000 draws fall on the 17,576 possible three-letter spellings.
            std::string s(3 + random() % 10, 'a');
            for (char& c : s)
                c = (char)('a' + random() % 26);
            out.spellings.push_back(s);
            out.buffer += s;
            out.buffer += '\0';
        }
        return out;
    }();
    return p;
}

void quietLog()
{
    vt_set_cp(1252);
    LoggerP->Set_Log_Level(0xffffffffu, 0);
}

void BM_LoadAndResort(benchmark::State& state)
{
    quietLog();
    const Pool& p = pool();
    for (auto _ : state) {
        // A fresh list each round, so its construction and destruction are timed along with the
        // load.
        _Word_List list("bench", nullptr);
        int n = list.Initialize((int)p.buffer.size(), p.buffer.data(), WL_SORTED | WL_CHECK_ORDER,
                                0, nullptr, 0, nullptr, nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_LoadAndResort)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State& state)
{
    quietLog();
    const Pool& p = pool();
    _Word_List list("bench", nullptr);
    list.Initialize((int)p.buffer.size(), p.buffer.data(), WL_SORTED | WL_CHECK_ORDER, 0, nullptr,
                    0, nullptr, nullptr);
    std::vector<const char*> keys;
    // The step shares no factor with 100,000, so the 4,096 keys come from different positions,
    // scattered over the pool. Each is a word of the list, so only successful lookups are
    // measured. The pointers stay valid because the pool is static.
    for (size_t i = 0; i < 4096; ++i)
        keys.push_back(p.spellings[(i * 7919) % p.spellings.size()].c_str());
    size_t next = 0;
    // Read after the list and keys are built, which keeps their allocations out of the count.
    long before = kado_bench::allocations();
    for (auto _ : state) {
        Word_ListIterator it;
        benchmark::DoNotOptimize(list.Find(it, keys[next]));
        next = (next + 1) % keys.size();
    }
    long after = kado_bench::allocations();
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_find"] =
        benchmark::Counter((double)(after - before) / (double)state.iterations());
}
BENCHMARK(BM_Find);

}  // namespace
