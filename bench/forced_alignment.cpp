// The Viterbi aligner on left-to-right chains of 100 to 40,000 states (flat
// weights, 1,000 leaves shared round the chain) over seeded scores.
//
// BM_Align: one alignment of "frames" frames per iteration, without pruning
// and with a beam of 10 and top-N 100; aligned frames per second, the
// real-time factor at 100 frames a second, the heap allocations per frame
// once the aligner is warm, and the bytes of back-pointer storage per
// active state per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "alignment_fixture.h"
#include "alloc_counter.h"
#include "bench_logger.h"
#include "state_posteriors_alpha_impl_kado.h"

namespace {

constexpr int kLeaves = 1000;

class SeededScores : public Kado::ObsModelItf<float> {
public:
    explicit SeededScores(int frames) : framesM(frames), scoresM(size_t(frames) * kLeaves)
    {
        unsigned seed = 11;
        for (float& v : scoresM) {
            seed = seed * 1103515245u + 12345u;
            v = -float((seed >> 16) % 1000u) * 0.01f;
        }
    }
    int get_id_count() const override { return kLeaves; }
    int get_frame_index() const override { return frameM; }
    bool set_frame_index(int frame) override
    {
        frameM = frame;
        return true;
    }
    Kado::StatusCode prep_frame(bool, Kado::DataStatus* status) override
    {
        if (frameM >= framesM) return Kado::statusEofE;
        if (status) status->set_word(Kado::dataOkE);
        return Kado::statusOkE;
    }
    float get_log_prob(int id) override { return scoresM[size_t(frameM) * kLeaves + size_t(id)]; }
    bool advance_frame() override
    {
        ++frameM;
        return true;
    }

private:
    int framesM;
    std::vector<float> scoresM;
    int frameM = 0;
};

void BM_Align(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    int const states = int(state.range(0));
    int const frames = int(state.range(1));
    bool const pruned = state.range(2) != 0;
    std::vector<int> obs;
    for (int j = 0; j < states; ++j)
        obs.push_back(j % kLeaves);
    Kado::StateGraphKado graph;
    kado_test::MakeChain(graph, obs);
    SeededScores scores(frames);
    Kado::ParamSet params;
    if (pruned) {
        params.insert("viterbi_log_beam", 10.0);
        params.insert("viterbi_top_N", 100);
    }
    Kado::StatePost<Kado::StateGraphKado> aligner(params, &graph, &scores);
    // Two alignments to warm the aligner's storage: the second is the first
    // to hand the previous path's item lists on.
    for (int warm = 0; warm < 2; ++warm) {
        aligner.open_segment(params);
        if (aligner.compute(false, true) == Kado::statusErrE) {
            state.SkipWithError("the alignment failed");
            return;
        }
    }
    long allocations = 0;
    long aligned = 0;
    double hypotheses = 0;
    double bytes = 0;
    for (auto _ : state) {
        aligner.open_segment(params);
        long const before = kado_bench::allocations();
        Kado::StatusCode const answer = aligner.compute(false, true);
        allocations += kado_bench::allocations() - before;
        if (answer == Kado::statusErrE) {
            state.SkipWithError("the alignment failed");
            return;
        }
        aligned += frames;
        for (size_t f = 0; f < size_t(frames) && f < aligner.bpArrayM.size(); ++f)
            hypotheses += double(aligner.bpArrayM[f].size());
        bytes += double(aligner.get_backpointer_bytes());
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(double(aligned), benchmark::Counter::kIsRate);
    state.counters["rtf"] = benchmark::Counter(
        double(aligned) / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] = aligned ? double(allocations) / double(aligned) : 0.0;
    state.counters["bp_bytes_per_state_frame"] = hypotheses > 0 ? bytes / hypotheses : 0.0;
    state.counters["active_states"] = aligned ? hypotheses / double(aligned) : 0.0;
}
BENCHMARK(BM_Align)
    ->ArgNames({"states", "frames", "pruned"})
    ->ArgsProduct({{100, 1000, 10000, 40000}, {300, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
