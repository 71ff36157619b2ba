// Frames per CPU second through the FMMI feature transform: 39 features,
// 512 Gaussians, "octx" 2, "ictx" 4, blocks of 100 frames; float and byte
// forms of the level-1 transforms, exact posteriors and fast ones from a
// rank labeler whose leaves are the Gaussians.  The input cycles through
// 1,000 frames drawn near the means.  Reports the heap allocations per
// frame once the segment runs (after its first block), and those of the
// first block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "blob_object_builder.h"
#include "fe_fmmi_impl_kado.h"
#include "fmmi_model.h"
#include "front_end_kado.h"
#include "labeler_package.h"

namespace {

// Measures frame reads through the transform for the four pairings of level-1 form and posterior
// method. TheSetup makes one random model, a labeler package built from the same means and
// variances, and a table of noisy frames, which all runs share. Each run copies the package's
// parameters, adds the model through its own blob builder and connects the module to a source that
// never ends. The first read is counted apart from the loop, so that the per-frame figure shows
// the running state.
int const kDim = 39, kGaussians = 512;

// Frames of a fixed table, served in a cycle.
class CyclicFrames : public Kado::FrontEndCtrl<float> {
public:
    // The members are initialised in their declared order, so countM reads the size before values
    // is moved from; valuesM must stay declared after countM. The table must hold at least one
    // whole frame, since read_frame divides by countM. Here 39000 values / 39 give 1000 frames.
    CyclicFrames(int dim, std::vector<float> values)
        : dimM(dim), countM(static_cast<int>(values.size()) / dim), valuesM(std::move(values))
    {}
    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return indexM; }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        // Only the table position wraps: at indexM = 1000 frame 0 is served again, while
        // get_frame_index goes on counting.
        float const* frame = &valuesM[static_cast<size_t>(indexM % countM) * dimM];
        if (out) std::copy(frame, frame + dimM, out);
        if (status) *status = Kado::dataOkE;
        ++indexM;
        return Kado::statusOkE;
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

// The model, its labeler package and the frames, made once.
struct Setup {
    kado_test::FmmiModel model;
    kado_test::LabelerPackage package;
    std::vector<float> frames;
    bool ok = false;
};

// Builds everything on the first call and keeps it for the life of the process. A failed package
// build leaves ok false and is not tried again, so callers must check ok before using the frames.
Setup& TheSetup()
{
    static Setup* setup = [] {
        auto* s = new Setup;
        s->model = kado_test::RandomFmmiModel(7, kGaussians, kDim, 4, 2);
        kado_tools::LabelerModelRecipe recipe;
        recipe.dim = kDim;
        recipe.bands = 13;
        recipe.atoms = 256;
        for (int g = 0; g < kGaussians; ++g) {
            kado_tools::LabelerGaussian gaussian;
            // The leaf number equals the Gaussian's index in the model, so a leaf ranked by the
            // labeler names a Gaussian directly.
            gaussian.leaf = g;
            // Gaussian 0 is alone in class 0; the other 511 share class 1.
            gaussian.cls = g == 0 ? 0 : 1;
            double det = 0;
            for (int j = 0; j < kDim; ++j) {
                // The model stores inverse variances and the recipe takes variances: an inverse of
                // 4 becomes 0.25.
                double const var = 1.0 / s->model.ivars[size_t(g * kDim + j)];
                gaussian.mean.push_back(s->model.means[size_t(g * kDim + j)]);
                gaussian.var.push_back(var);
                // Adds up the log of 2 * pi * variance over the dimensions, the log-determinant
                // term of a diagonal Gaussian. With every variance at 1 the sum would be 39 *
                // 1.8379, about 71.68.
                det += std::log(2 * M_PI * var);
            }
            // Replaces the model's own value, so that the term agrees with the variances handed to
            // the labeler.
            s->model.det[size_t(g)] = float(det);
            recipe.gaussians.push_back(gaussian);
        }
        if (!s->package.build(recipe, "RLabelBQ")) return s;
        std::mt19937 engine(5);
        std::normal_distribution<float> noise(0.0f, 0.5f);
        for (int f = 0; f < 1000; ++f) {
            // 512 is a power of two, so the remainder picks each Gaussian equally often. The fixed
            // seed gives the same frames in every process.
            int const g = int(engine() % kGaussians);
            for (int j = 0; j < kDim; ++j)
                s->frames.push_back(s->model.means[size_t(g * kDim + j)] + noise(engine));
        }
        s->ok = true;
        return s;
    }();
    return *setup;
}

void BM_FmmiReadFrame(benchmark::State& state)
{
    bool const quantized = state.range(0) != 0;
    bool const fast = state.range(1) != 0;
    kado_bench::EnsureMasterLogger();
    Setup& setup = TheSetup();
    if (!setup.ok) {
        state.SkipWithError("the labeler model was not made");
        return;
    }
    kado_test::BlobObjectBuilder builder;
    // A copy, because the run adds its own builder, model and scoring choice, which must not reach
    // the shared setup or the next run.
    Kado::ParamSet params = setup.package.params;
    builder.attach(params, "blob");
    params.insert("builder_type", "blob");
    kado_test::PutFmmiModel(builder, params, setup.model, quantized);
    params.insert("useFastScoring", fast);
    CyclicFrames input(kDim, setup.frames);
    // builder, params and input are declared before the module and so are destroyed after it,
    // which keeps the input pointer valid for the module's whole life.
    Kado::FMMIZ<float> module(params, nullptr, &input);
    if (module.get_error_info().is_error() || !module.open_segment(Kado::ParamSet())) {
        state.SkipWithError("the module did not open");
        return;
    }
    std::vector<float> out(kDim);
    Kado::DataStatus status;
    // Taken after open_segment, so the first-block figure holds only what the first read
    // allocates.
    long const start = kado_bench::allocations();
    if (module.read_frame(out.data(), true, &status) != Kado::statusOkE) {
        state.SkipWithError("read_frame failed");
        return;
    }
    long const first = kado_bench::allocations() - start;
    long allocations = 0;
    for (auto _ : state) {
        // The count is taken around each read, which leaves out anything the benchmark loop itself
        // might allocate.
        long const before = kado_bench::allocations();
        if (module.read_frame(out.data(), true, &status) != Kado::statusOkE) {
            state.SkipWithError("read_frame failed");
            break;
        }
        allocations += kado_bench::allocations() - before;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames_per_cpu_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["first_block_allocations"] = static_cast<double>(first);
    state.counters["allocations_per_frame"] =
        state.iterations() > 0 ? static_cast<double>(allocations) / state.iterations() : 0.0;
}
BENCHMARK(BM_FmmiReadFrame)
    ->ArgNames({"bytes", "fast"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

}  // namespace
