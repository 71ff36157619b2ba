// The search wrap's cost on the frame path: process_frames and get_result
// through the wrap with a vocabulary enabled, against the same search
// called directly (through its search interface).  The search does no work
// of its own, so the difference is the wrap's overhead per call.
// Reported: time per call and heap allocations per call.
#include <benchmark/benchmark.h>

#include <memory>

#include "alloc_counter.h"
#include "basic_search_result.h"
#include "quiet_master_logger.h"
#include "search_wrap_kado.h"

namespace {
namespace search_wrap_bench {

// Answers every call at once: one frame processed, a result that is kept.
class IdleSearch : public Kado::SearchCtrl<float> {
public:
    int process_frames(int, bool) override { return 1; }
    bool get_result(Kado::SearchResult<float>&, int) override { return true; }
    bool define_vocabulary(int, Kado::ParamSet const&, Kado::ParamSet&) override { return true; }
    bool enable_vocabulary(int, Kado::ParamSet const&, int, int) override { return true; }
    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}
    int get_buffered_frame_count() override { return 0; }
    Kado::ParamSet* get_properties() override { return &propertiesM; }

private:
    Kado::ParamSet propertiesM;
};

// A wrap over two idle searches with one vocabulary of kind (1 or 2)
// enabled; direct is the search of that kind.
struct Rig {
    explicit Rig(int kind)
    {
        kado_test::quiet_master_logger();
        auto* viterbi = new IdleSearch;
        auto* stack = new IdleSearch;
        wrap.adopt(std::unique_ptr<Kado::SearchCtrl<float>>(viterbi),
                   std::unique_ptr<Kado::SearchCtrl<float>>(stack));
        direct = kind == 1 ? static_cast<Kado::SearchCtrl<float>*>(viterbi) : stack;
        Kado::ParamSet package;
        if (kind == 2) package.insert("package_type", "slm_stack");
        Kado::ParamSet out(package);
        ok = wrap.define_vocabulary(0, package, out) && wrap.enable_vocabulary(0, out, 1, 1);
    }
    Kado::SearchWrap wrap;
    Kado::SearchCtrl<float>* direct = nullptr;
    bool ok = false;
};

// Times call(search) on the search the arguments choose (below) and
// reports the heap allocations per call.
template <class Call>
void RunOnSearch(benchmark::State& state, Call call)
{
    bool const wrapped = state.range(0) != 0;
    Rig rig(int(state.range(1)));
    if (!rig.ok) {
        state.SkipWithError("the vocabulary was not enabled");
        return;
    }
    Kado::SearchCtrl<float>* search = wrapped ? &rig.wrap : rig.direct;
    benchmark::DoNotOptimize(search);
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(*search));
    }
    long const allocs = kado_bench::allocations() - before;
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(allocs) / double(state.iterations() ? state.iterations() : 1));
}

void BM_ProcessFrames(benchmark::State& state)
{
    RunOnSearch(state,
                [](Kado::SearchCtrl<float>& search) { return search.process_frames(1, false); });
}

void BM_GetResult(benchmark::State& state)
{
    Kado::BasicSearchResult<float> result;
    RunOnSearch(
        state, [&result](Kado::SearchCtrl<float>& search) { return search.get_result(result, 1); });
}

// Arguments: wrapped (0 direct, 1 through the wrap), kind (1 grammar
// search, 2 stack decoder).
BENCHMARK(BM_ProcessFrames)->ArgNames({"wrapped", "kind"})->ArgsProduct({{0, 1}, {1, 2}});
BENCHMARK(BM_GetResult)->ArgNames({"wrapped", "kind"})->ArgsProduct({{0, 1}, {1, 2}});

}  // namespace search_wrap_bench
}  // namespace
