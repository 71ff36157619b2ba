// The grammar search controller on the Viterbi core's benchmark grammar (a
// 1,000-word loop over 50 units of 3 states, made by the grammar compiler
// of the build tree) with seeded scores.
//
// BM_ProcessFrames: one utterance of 300 frames (3 seconds at 100 frames a
// second) per iteration with 1, 2 and 4 enabled copies of the loop; the
// real-time factor and the heap allocations per frame.
// BM_GetResult: the assembly of the result of a 3-second utterance
// (lattices, merged lattice, n-best, confidences) for "nbest_size" 1, 10
// and 100, in milliseconds per call, two grammars enabled.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "basic_search_result.h"
#include "bench_grammar.h"
#include "bench_logger.h"
#include "blob_object_builder.h"
#include "multi_televit_kado.h"
#include "vite_bench.h"

namespace {

constexpr int kUnits = 50;
constexpr int kLeaves = 3 * kUnits;
constexpr int kFrames = 300;

std::string const& Image()
{
    static std::string const image = kado_bench::SeededWordLoop("multi_televit", kUnits);
    return image;
}

// Seeded scores that the search can seek in (it sets the frame index
// before each frame); frames repeat after the table.
class SeekableScores : public Kado::ObsModelItf<float> {
public:
    SeekableScores() : scoresM(size_t(kFrames) * kLeaves)
    {
        unsigned seed = 7;
        for (float& v : scoresM) {
            seed = seed * 1103515245u + 12345u;
            v = -float((seed >> 16) % 1000u) * 0.008f;
        }
    }
    int get_frame_index() const override { return frameM; }
    bool set_frame_index(int frame) override
    {
        frameM = frame;
        return true;
    }
    Kado::StatusCode prep_frame(bool, Kado::DataStatus* status) override
    {
        if (status) status->set_word(Kado::dataOkE);
        return Kado::statusOkE;
    }
    float get_log_prob(int id) override
    {
        return scoresM[size_t(frameM % kFrames) * kLeaves + size_t(id)];
    }
    bool advance_frame() override
    {
        ++frameM;
        return true;
    }

private:
    std::vector<float> scoresM;
    int frameM = 0;
};

struct Search {
    explicit Search(int grammars, int nbestSize = 100) : model(kLeaves)
    {
        kado_bench::EnsureMasterLogger();
        Kado::ParamSet params;
        params.insert("nbest_size", nbestSize);
        params.insert("Command-Timeout", 100000);
        params.insert("Unambiguous-Command-Timeout", 100000);
        params.insert("silence_only_timeout", 100000);
        search.reset(new Kado::MultiTelevit(params, &scores, &model, nullptr, nullptr, nullptr));
        builder.put_bytes("loop", "ArcGraph", Image());
        Kado::ParamSet g;
        builder.attach(g);
        g.insert("graph_file", "loop");
        Kado::ParamSet unused;
        for (int h = 0; h < grammars; ++h)
            ok = ok && search->define_vocabulary(h, g, unused) &&
                 search->enable_vocabulary(h, unused, 1, 1);
    }

    kado_test::BlobObjectBuilder builder;
    SeekableScores scores;
    kado_bench::FlatModel model;
    std::unique_ptr<Kado::MultiTelevit> search;
    bool ok = true;
};

void BM_ProcessFrames(benchmark::State& state)
{
    if (Image().empty()) {
        state.SkipWithError("no compiled word loop");
        return;
    }
    Search s(int(state.range(0)));
    if (!s.ok) {
        state.SkipWithError("the search refused the loop");
        return;
    }
    Kado::ParamSet const none;
    long allocations = 0;
    long frames = 0;
    for (auto _ : state) {
        s.search->open_segment(none);
        long const before = kado_bench::allocations();
        int const done = s.search->process_frames(kFrames, false);
        allocations += kado_bench::allocations() - before;
        s.search->close_segment();
        if (done != kFrames) {
            state.SkipWithError("the utterance ended early");
            return;
        }
        frames += done;
    }
    double const seconds = double(frames) / 100.0;
    state.counters["rtf"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] = frames ? double(allocations) / double(frames) : 0.0;
}
BENCHMARK(BM_ProcessFrames)
    ->ArgName("grammars")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond);

void BM_GetResult(benchmark::State& state)
{
    if (Image().empty()) {
        state.SkipWithError("no compiled word loop");
        return;
    }
    int const nbest = int(state.range(0));
    Search s(2, nbest);
    if (!s.ok) {
        state.SkipWithError("the search refused the loop");
        return;
    }
    s.search->open_segment(Kado::ParamSet());
    if (s.search->process_frames(kFrames, false) != kFrames) {
        state.SkipWithError("the utterance ended early");
        return;
    }
    s.search->finishedM = 1;
    Kado::BasicSearchResult<float> result;
    long hyps = 0;
    for (auto _ : state) {
        // Assemble again from the same traces.
        s.search->resultCurrentM = false;
        if (!s.search->get_result(result, nbest)) {
            state.SkipWithError("no result");
            break;
        }
        hyps += result.get_hyp_count();
    }
    s.search->close_segment();
    state.counters["hyps"] = state.iterations() ? double(hyps) / double(state.iterations()) : 0.0;
}
BENCHMARK(BM_GetResult)
    ->ArgName("nbest_size")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace
