// The rank labeler on generated models, not on the real-speech package:
// D 39 in 20 bands of 256 atoms, N1 256, N2 2048, N3 8000 or 16000
// Gaussians over 2000 leaves, rank_cutoff 200; with the generator's
// cut-offs and with settings that keep every prototype (arg 1).  The
// real-speech package's labeler is larger (5126 leaves, 138404 Gaussians)
// and real frames rank differently from frames drawn from the model, so
// these figures are the labeler's cost on this shape only and do not
// predict its cost on real speech (several times what they show):
// bench_real_speech_recognition measures that.
//
// BM_Compute: frames per second of RLabelBQ::compute (four frames a call).
// BM_PrepFrame: frames per second through the rank observation model as a
// search uses it: prep_frame, one get_log_prob per id, advance_frame; the
// labelling of the input in blocks of four is part of it.  A segment is 400
// frames.  The counter "allocs_per_frame" counts the allocations made while
// frames flow (segment openings included); the target is 0.  At 100 frames
// per second of audio the real-time factor is 100 / (frames per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "labeler_package.h"
#include "obsmodel_rlabelbq_kado.h"
#include "quiet_master_logger.h"
#include "rlabelbq_kado.h"

namespace {

int const kLeaves = 2000;
int const kFrames = 400;

// One generated model per size, with frames drawn from it.
struct Generated {
    kado_test::LabelerPackage package;
    std::vector<float> frames;
};

Generated& Model(int n3)
{
    static std::map<int, std::unique_ptr<Generated>> models;
    std::unique_ptr<Generated>& slot = models[n3];
    if (!slot) {
        slot.reset(new Generated());
        kado_tools::LabelerModelRecipe recipe =
            kado_test::DrawnRecipe(uint64_t(n3), n3, kLeaves, 39, 20);
        recipe.n1 = 256;
        recipe.n2 = 2048;
        recipe.rank_cutoff = 200;
        recipe.codebook_iterations = 2;
        if (!slot->package.build(recipe)) return *slot;
        slot->frames = kado_tools::DrawFrames(slot->package.model.level3, 17, kFrames);
    }
    return *slot;
}

// The keys of a run: the generator's cut-offs, or every prototype kept.
Kado::ParamSet Params(Generated& g, bool keep_everything)
{
    Kado::ParamSet params = g.package.params;
    if (keep_everything) {
        params.insert("delta_1", 1e30);
        params.insert("delta_2", 1e30);
        params.insert("level1_cutoff", g.package.model.n2());
        params.insert("level2_cutoff", g.package.model.n3());
    }
    return params;
}

// The drawn frames, over and over; segments of kFrames frames.
class DrawnFrames : public Kado::FrontEndItf<float> {
public:
    explicit DrawnFrames(std::vector<float> const& frames) : framesM(frames) {}
    int get_dim() const override { return 39; }
    int get_frame_index() const override { return indexM; }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        if (indexM >= kFrames) return Kado::statusEofE;
        float const* in = framesM.data() + size_t(indexM) * 39;
        std::copy(in, in + 39, out);
        if (status) *status = Kado::dataOkE;
        ++indexM;
        return Kado::statusOkE;
    }
    void rewind() { indexM = 0; }

private:
    std::vector<float> const& framesM;
    int indexM = 0;
};

}  // namespace

static void BM_Compute(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    Generated& g = Model(int(state.range(0)));
    if (g.frames.empty()) {
        state.SkipWithError(g.package.error.c_str());
        return;
    }
    Kado::RLabelBQ labeler;
    if (!labeler.init(Params(g, state.range(1) != 0))) {
        state.SkipWithError("init failed");
        return;
    }
    kado_tools::RankBlock lists(labeler.get_list_length());
    int block = 0;
    long frames = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        labeler.compute(g.frames.data() + size_t(block) * 4 * 39, lists.r, lists.s, nullptr);
        benchmark::DoNotOptimize(lists.ranks.data());
        block = (block + 1) % (kFrames / 4);
        frames += 4;
    }
    long const allocs = kado_bench::allocations() - before;
    state.SetItemsProcessed(frames);
    state.counters["allocs_per_frame"] = double(allocs) / double(frames);
    state.counters["l3_per_frame"] =
        double(labeler.get_statistic(2)) / double(labeler.get_frames_labelled());
}
BENCHMARK(BM_Compute)
    ->Args({8000, 0})
    ->Args({16000, 0})
    ->Args({8000, 1})
    ->Args({16000, 1})
    ->Unit(benchmark::kMicrosecond);

static void BM_PrepFrame(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    Generated& g = Model(int(state.range(0)));
    if (g.frames.empty()) {
        state.SkipWithError(g.package.error.c_str());
        return;
    }
    DrawnFrames input(g.frames);
    Kado::ParamSet params = Params(g, state.range(1) != 0);
    Kado::ObsModelRLabeBQ model(params, &input);
    if (model.get_error_info().is_error()) {
        state.SkipWithError(model.get_error_info().get_message().c_str());
        return;
    }
    model.get_likelihood_itf();
    model.get_rank_itf();
    int const ids = model.get_id_count();
    Kado::ParamSet const segment;
    // One segment first, so that the buffers have their storage.
    input.rewind();
    model.open_segment(segment);
    while (model.prep_frame(true, nullptr) == Kado::statusOkE)
        model.advance_frame();
    long frames = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        input.rewind();
        model.open_segment(segment);
        float sum = 0.0f;
        while (model.prep_frame(true, nullptr) == Kado::statusOkE) {
            for (int id = 0; id < ids; ++id)
                sum += model.get_log_prob(id);
            model.advance_frame();
            ++frames;
        }
        benchmark::DoNotOptimize(sum);
    }
    long const allocs = kado_bench::allocations() - before;
    state.SetItemsProcessed(frames);
    state.counters["allocs_per_frame"] = double(allocs) / double(frames);
}
BENCHMARK(BM_PrepFrame)
    ->Args({8000, 0})
    ->Args({16000, 0})
    ->Args({8000, 1})
    ->Args({16000, 1})
    ->Unit(benchmark::kMillisecond);
