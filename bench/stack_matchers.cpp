// The stack decoder's matchers.
//
// Detailed match: a batch of 80 strings of 12 to 30 alloarcs scored over a
// 400-frame window of 60 labels a frame, with 200 and 5,000 alloarcs in
// the transducer, the per-frame rank index cleared whole (full) or only
// where the frame before wrote (partial).  Counters: state updates per
// second, frames x batch per millisecond, allocations per frame after the
// first match; BM_RankIndexReset gives the reset's own time per frame,
// whose share of a frame's time follows from the two.
//
// Fast match: Run_Match over one vocabulary of 1,000, 10,000 and 60,000
// lexemes with windows of 50 and 200 frames, the boundary moving on by 3
// (most matches reuse the list) or 11 frames (every match searches).  Counters: milliseconds per
// match, phones visited per search, the share of matches that reused the last list and of searches
// that were run again with lowered cutoffs, allocations per match.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "dm_host.h"
#include "fm_host.h"
#include "matcher_fixture.h"

namespace {

constexpr int kLabels = 60;
constexpr int kWindow = 400;

kado_test::MatcherWorld::Options Options(int leaves)
{
    kado_test::MatcherWorld::Options o;
    o.labelsPerFrame = kLabels;
    o.rankProbs = 80;
    o.leaves = leaves;
    return o;
}

// Leaves a non-silence arc for about the given alloarcs in all.
int LeavesFor(int alloarcs) { return std::max(1, (alloarcs - 4) / 23); }

// Random frames of distinct alloarcs.
void FillStream(kado_test::MatcherWorld& world, int frames, int alloarcs, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<int16_t> all(static_cast<size_t>(alloarcs));
    for (int a = 0; a < alloarcs; ++a)
        all[size_t(a)] = int16_t(a);
    for (int f = 0; f < frames; ++f) {
        std::shuffle(all.begin(), all.end(), random);
        world.frame(std::vector<int16_t>(all.begin(), all.begin() + std::min(kLabels, alloarcs)));
    }
    world.stream.end();
}

void BM_DetailedMatch(benchmark::State& state)
{
    int const wanted = int(state.range(0));
    bool const full = state.range(1) != 0;
    kado_test::MatcherWorld world(Options(LeavesFor(wanted)));
    world.params.insert("DM_Implicit_XX", 0);
    world.params.insert("DM_Match_Cutoff", 1e200);
    world.params.insert("DM_Row_Factor", 1e200);
    world.params.insert("DM_Relative_Factor", 1e300);
    world.decoder.deco.speech_started = 0;
    int const alloarcs = world.transducer.trans.alloarcCountM;
    Kado::DM_HOST dm(*world.context, &world.cloud, &world.labels, &world.ranks, &world.vocabs,
                     world.params, &world.decoder.deco, &world.decoder.reco, nullptr);
    if (!world.rankOk || !dm.ok()) {
        state.SkipWithError("matcher world did not load");
        return;
    }
    Kado::DM_Shared& shared = world.context->dm;
    shared.fullProbIndexClear = full;
    FillStream(world, kWindow, alloarcs, 5);
    if (dm.getLabels(0, kWindow, kWindow, kWindow) != 0) {
        state.SkipWithError("no window");
        return;
    }
    // 80 sorted strings sharing some beginnings.
    std::mt19937 random(9);
    std::vector<std::vector<int16_t>> strings(Kado::DM_Shared::kBatch);
    for (auto& s : strings) {
        int const n = 12 + int(random() % 19);
        s.push_back(int16_t(n));
        for (int k = 0; k < n; ++k)
            s.push_back(int16_t(k < 3 ? random() % 4 : random() % uint32_t(alloarcs)));
    }
    std::sort(strings.begin(), strings.end(), [](auto const& a, auto const& b) {
        return std::lexicographical_compare(a.begin() + 1, a.end(), b.begin() + 1, b.end());
    });
    std::vector<std::vector<int16_t>> arcs;
    for (auto const& s : strings) {
        std::vector<int16_t> a{s[0]};
        for (size_t k = 1; k < s.size(); ++k)
            a.push_back(world.transducer.trans.ArcofAlloarc(s[k]));
        arcs.push_back(a);
    }
    auto prepare = [&] {
        for (int i = 0; i < Kado::DM_Shared::kBatch; ++i) {
            Kado::dmResStruct& r = shared.res[i];
            r = Kado::dmResStruct();
            r.alloarcs = strings[size_t(i)].data() + 1;
            r.arcs = arcs[size_t(i)].data() + 1;
            int p = 0;
            if (i > 0)
                while (p < r.alloarcs[-1] && p < strings[size_t(i - 1)][0] &&
                       r.alloarcs[p] == strings[size_t(i - 1)][size_t(p) + 1])
                    ++p;
            r.prefix = uint16_t(p);
        }
    };
    Kado::bndy b = Kado::bndy();
    b.count = 1;
    prepare();
    dm.runMatch(&b, Kado::DM_Shared::kBatch);  // warm-up
    long made = 0;
    int64_t const updates0 = shared.stateUpdates;
    int64_t const frames0 = shared.framesScored;
    for (auto _ : state) {
        prepare();
        long const before = kado_bench::allocations();
        benchmark::DoNotOptimize(dm.runMatch(&b, Kado::DM_Shared::kBatch));
        made += kado_bench::allocations() - before;
    }
    double const frames = double(shared.framesScored - frames0);
    state.counters["alloarcs"] = alloarcs;
    state.counters["state_updates_per_s"] =
        benchmark::Counter(double(shared.stateUpdates - updates0), benchmark::Counter::kIsRate);
    state.counters["frames_x_batch_per_ms"] =
        benchmark::Counter(frames * Kado::DM_Shared::kBatch / 1000.0, benchmark::Counter::kIsRate);
    state.counters["ns_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] = double(made) / std::max(frames, 1.0);
}
BENCHMARK(BM_DetailedMatch)
    ->ArgNames({"alloarcs", "full_clear"})
    ->Args({200, 1})
    ->Args({200, 0})
    ->Args({5000, 1})
    ->Args({5000, 0})
    ->Unit(benchmark::kMillisecond);

// The rank index's reset alone, per frame: the whole index, or the
// entries the frame before wrote.
void BM_RankIndexReset(benchmark::State& state)
{
    int const alloarcs = int(state.range(0));
    bool const full = state.range(1) != 0;
    std::vector<uint8_t> index(size_t(alloarcs) + 1, 0);
    std::vector<int16_t> written(kLabels);
    std::mt19937 random(3);
    for (auto& w : written)
        w = int16_t(random() % uint32_t(alloarcs));
    for (auto _ : state) {
        if (full) {
            std::fill(index.begin(), index.end(), uint8_t(0));
        } else {
            for (int16_t a : written)
                index[size_t(a)] = 0;
        }
        for (int k = 0; k < kLabels; ++k)
            index[size_t(written[size_t(k)])] = uint8_t(k + 1);
        benchmark::DoNotOptimize(index.data());
    }
}
BENCHMARK(BM_RankIndexReset)
    ->ArgNames({"alloarcs", "full_clear"})
    ->Args({200, 1})
    ->Args({200, 0})
    ->Args({5000, 1})
    ->Args({5000, 0});

void BM_FastMatch(benchmark::State& state)
{
    int const lexemes = int(state.range(0));
    int const window = int(state.range(1));
    int const step = int(state.range(2));
    kado_test::MatcherWorld world(Options(1));
    // Words of seven phones over a to e: up to 78,125 distinct ones.
    auto const words = kado_test::Words(lexemes, 7);
    world.addPool("p", words);
    int const v = world.addVocabulary(kado_test::Spellings(words));
    world.params.insert("FM_Static_Path_Cutoff", -20.0);
    world.params.insert("FM_Dynamic_Path_Cutoff", -20.0);
    world.params.insert("FM_Max_Extendable", window - 1);
    Kado::FM_Host fm(*world.context, &world.cloud, &world.labels, &world.ranks, &world.vocabs,
                     world.params, nullptr);
    if (!world.rankOk || !fm.ok()) {
        state.SkipWithError("matcher world did not load");
        return;
    }
    // Phones in runs of three frames, each frame's labels those of its
    // phone first.
    std::mt19937 random(17);
    int const frames = 600;
    for (int f = 0; f < frames; f += 3) {
        int const p = 3 + int(random() % 5);
        for (int16_t a : kado_test::AlloarcsOf({p})) {
            std::vector<int16_t> l{a};
            for (int k = 1; k < kLabels; ++k)
                l.push_back(int16_t(random() % kado_test::kMatcherAlloarcs));
            world.frame(l);
        }
    }
    world.stream.end();
    int vocs[1] = {v};
    Kado::bndy b = Kado::bndy();
    b.count = 1;
    int mlb = 0;
    long matches = 0, searches = 0, rematches = 0, visited = 0, made = 0;
    int const reused0 = fm.work.total_reused;
    auto match = [&] {
        b.first = mlb;
        b.time = mlb;
        int const reused = fm.work.total_reused;
        long const before = kado_bench::allocations();
        fm.Run_Match(1, vocs, &b, 0);
        made += kado_bench::allocations() - before;
        ++matches;
        if (fm.work.total_reused == reused) {
            ++searches;
            visited += fm.phones_extended;
            if (fm.static_path_cutoff != Kado::FmX256(fm.FM_Static_Path_Cutoff)) ++rematches;
        }
        mlb = (mlb + step) % (frames - window - 1);
    };
    match();  // warm-up
    matches = searches = rematches = visited = made = 0;
    for (auto _ : state)
        match();
    state.counters["ms_per_match"] = benchmark::Counter(
        double(matches) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["phones_per_search"] = double(visited) / double(std::max(searches, 1L));
    state.counters["reuse_rate"] =
        double(fm.work.total_reused - reused0) / double(std::max(matches, 1L));
    state.counters["rematch_rate"] = double(rematches) / double(std::max(searches, 1L));
    state.counters["allocs_per_match"] = double(made) / double(std::max(matches, 1L));
}
// A step of 3 frames lets most matches reuse the list before; one of 11
// searches every time.
BENCHMARK(BM_FastMatch)
    ->ArgNames({"lexemes", "window", "step"})
    ->Args({1000, 50, 3})
    ->Args({1000, 200, 3})
    ->Args({1000, 200, 11})
    ->Args({10000, 50, 3})
    ->Args({10000, 200, 3})
    ->Args({10000, 200, 11})
    ->Args({60000, 50, 3})
    ->Args({60000, 200, 3})
    ->Args({60000, 200, 11})
    ->Unit(benchmark::kMillisecond);

}  // namespace
