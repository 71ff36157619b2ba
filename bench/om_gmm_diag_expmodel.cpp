// Frames per CPU second through the exp-model observation model: frames of
// 39 features, each scored against 3 classes of 64 Gaussians by read_frame.
// The input cycles through 1,000 frames drawn from the model.  Reports the
// heap allocations per frame after the first, and those of the first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "adaptation_fixtures.h"
#include "alloc_counter.h"
#include "bench_logger.h"
#include "blob_object_builder.h"
#include "front_end_kado.h"
#include "om_gmm_diag_expmodel_kado.h"

namespace {

// Frames of a fixed table, served in a cycle; seekable.
class CyclicFrames : public Kado::FrontEndCtrl<float> {
public:
    CyclicFrames(int dim, std::vector<float> values)
        : dimM(dim), countM(static_cast<int>(values.size()) / dim), valuesM(std::move(values))
    {}
    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return indexM; }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        float const* frame = &valuesM[static_cast<size_t>(indexM % countM) * dimM];
        if (out) std::copy(frame, frame + dimM, out);
        if (status) *status = Kado::dataOkE;
        ++indexM;
        return Kado::statusOkE;
    }
    bool set_frame_index(int frame) override
    {
        indexM = frame;
        return true;
    }
    bool open_segment(Kado::ParamSet const&) override
    {
        indexM = 0;
        return true;
    }

private:
    int dimM;
    int countM;
    std::vector<float> valuesM;
    int indexM = 0;
};

void BM_ExpModelReadFrame(benchmark::State& state)
{
    int const dim = 39;
    kado_bench::EnsureMasterLogger();
    kado_tools::ExpModelRecipe const recipe = kado_tools::SeededExpModel(dim, 3, 64, 11);
    kado_tools::FrameGenerator generator(recipe, 5);
    std::vector<float> values(static_cast<size_t>(1000) * dim);
    for (int f = 0; f < 1000; ++f)
        generator.next(&values[static_cast<size_t>(f) * dim]);
    CyclicFrames input(dim, values);

    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    builder.attach(params);
    params.insert("expmodel_file", "model");
    builder.put_bytes("model", "ExpModel", kado_tools::ExpModelBlob(recipe));
    Kado::OMCtrlGmmDiagExpmodel model(params, &input);
    if (model.get_error_info().is_error() || !model.open_segment(Kado::ParamSet())) {
        state.SkipWithError("the model did not load");
        return;
    }
    float scores[3];
    Kado::DataStatus status;
    // The first frame sets up what the model keeps for good (the posterior
    // array, the logger's level); counted apart.
    long const start = kado_bench::allocations();
    if (model.read_frame(scores, true, &status) != Kado::statusOkE) {
        state.SkipWithError("read_frame failed");
        return;
    }
    long const first = kado_bench::allocations() - start;
    long allocations = 0;
    for (auto _ : state) {
        long const before = kado_bench::allocations();
        if (model.read_frame(scores, true, &status) != Kado::statusOkE) {
            state.SkipWithError("read_frame failed");
            break;
        }
        allocations += kado_bench::allocations() - before;
        benchmark::DoNotOptimize(scores);
    }
    state.counters["frames_per_cpu_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["first_frame_allocations"] = static_cast<double>(first);
    state.counters["allocations_per_frame"] =
        state.iterations() > 0 ? static_cast<double>(allocations) / state.iterations() : 0.0;
}
BENCHMARK(BM_ExpModelReadFrame);

}  // namespace
