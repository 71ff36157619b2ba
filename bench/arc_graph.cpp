// The compiled grammar graph on a 1,000-word loop made by the grammar
// compiler of the build tree: nanoseconds per decoded arc, for leaf-only
// arcs (inside word models) and general arcs (word entries and exits),
// and the time of the checked init per megabyte of image.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ArcGraph.h"
#include "alloc_counter.h"
#include "bench_grammar.h"

namespace {

// Compiles the word loop once: 1,000 words of 3 to 6 units, every fifth
// with a second pronunciation.
std::string const& Image()
{
    static std::string const image = [] {
        std::ostringstream list;
        unsigned seed = 17;
        auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
        for (int w = 0; w < 1000; ++w) {
            for (int variant = 0; variant < (w % 5 == 0 ? 2 : 1); ++variant) {
                list << "word" << w;
                int const units = 3 + static_cast<int>(next() % 4);
                for (int u = 0; u < units; ++u)
                    list << " " << next() % 45;
                list << "\n";
            }
        }
        return kado_bench::CompileWordLoop("arc_graph", list.str());
    }();
    return image;
}

// States whose arcs are one leaf-only arc, and the others with arcs.
void SplitStates(Kado::ArcGraph& g, std::vector<int32_t>& leafOnly, std::vector<int32_t>& general)
{
    for (int32_t s = 0; s < g.state_count(); ++s) {
        if (g.state_offset(s) == g.state_offset(s + 1)) continue;
        uint16_t unit;
        std::memcpy(&unit, g.arc_stream() + 2 * static_cast<size_t>(g.state_offset(s)), 2);
        (unit & 0x8000 ? leafOnly : general).push_back(s);
    }
}

void Decode(benchmark::State& state, bool leaf)
{
    std::string const& image = Image();
    Kado::ArcGraph g;
    if (image.empty() || !g.init(image.data(), static_cast<int>(image.size()))) {
        state.SkipWithError("no compiled word loop");
        return;
    }
    std::vector<int32_t> leafOnly, general;
    SplitStates(g, leafOnly, general);
    std::vector<int32_t> const& states = leaf ? leafOnly : general;
    int64_t arcs = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t s : states) {
            g.first_arc(s);
            Kado::ArcGraphArc a;
            bool last;
            do {
                last = g.next_arc(a);
                sum += a.label + a.arc;
                ++arcs;
            } while (!last);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(arcs);
    state.counters["ns_per_arc"] = benchmark::Counter(
        static_cast<double>(arcs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["arcs_per_walk"] =
        static_cast<double>(arcs) / static_cast<double>(state.iterations());
    state.counters["allocations_per_walk"] =
        static_cast<double>(kado_bench::allocations() - before) /
        static_cast<double>(state.iterations());
}

void BM_DecodeLeafOnlyArcs(benchmark::State& state) { Decode(state, true); }
void BM_DecodeGeneralArcs(benchmark::State& state) { Decode(state, false); }

void BM_InitPerMegabyte(benchmark::State& state)
{
    std::string const& image = Image();
    if (image.empty()) {
        state.SkipWithError("no compiled word loop");
        return;
    }
    for (auto _ : state) {
        Kado::ArcGraph g;
        bool const ok = g.init(image.data(), static_cast<int>(image.size()));
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(image.size()));
    double const megabytes = static_cast<double>(image.size()) / (1024.0 * 1024.0);
    state.counters["image_bytes"] = static_cast<double>(image.size());
    // Seconds per megabyte (printed with its time unit).
    state.counters["time_per_MB"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * megabytes,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_DecodeLeafOnlyArcs);
BENCHMARK(BM_DecodeGeneralArcs);
BENCHMARK(BM_InitPerMegabyte);

}  // namespace
