// The fMLLR estimators' hot paths at d = 39 and d = 60, on 2,000 frames of
// a model of 40 classes of 2 Gaussians under a known distortion:
// - the MAP estimator's update (10 iterations, a prior of d basis vectors)
//   in milliseconds, with "allocs_per_call";
// - the stochastic estimator (blocks of 25 frames, 2 iterations): the time
//   per frame amortised over its blocks, with "frames_per_second" and
//   "allocs_per_frame", and the latency of one block's steps.
// The BLAS runs on one thread.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <vector>

#include "adapt_fmllr_algo_kado.h"
#include "adaptation_fixtures.h"
#include "alloc_counter.h"
#include "bench_logger.h"
#include "expmodel_kado.h"
#include "fmllr_fixture.h"
#include "frame_rate.h"

namespace {

// The model served with a prior of d basis vectors and a preconditioner,
// and seeded frames drawn under a distortion.
struct Setup {
    explicit Setup(int dim)
        : ready(Init()), recipe(kado_tools::SeededExpModel(dim, 40, 2, 7)), objects(recipe)
    {
        size_t const n = size_t(dim) * size_t(dim + 1);
        kado_tools::FmllrPriorRecipe prior;
        prior.basis = dim;
        prior.d.assign(n, 1.0f);
        prior.y.assign(size_t(dim) * n, 0.0f);
        for (size_t i = 0; i < prior.y.size(); i += 7)
            prior.y[i] = 0.01f;
        prior.k.assign(n, 0.0f);
        objects.put_prior(kado_tools::FmllrPriorBlob(prior));
        objects.put_preconditioner(std::vector<float>(n, 0.05f));
        kado_tools::FrameGenerator frames(recipe, 3);
        frames.set_distortion(kado_tools::SeededDistortion(dim, 0.05, 0.5, 4));
        for (int t = 0; t < kFrames; ++t) {
            std::vector<float> x(static_cast<size_t>(dim));
            labels.push_back(frames.next(x.data()));
            values.push_back(x);
        }
    }
    static bool Init()
    {
        kado_bench::EnsureMasterLogger();
        openblas_set_num_threads(1);
        return true;
    }
    static constexpr int kFrames = 2000;
    bool ready;
    kado_tools::ExpModelRecipe recipe;
    kado_test::FmllrFixture objects;
    std::vector<std::vector<float>> values;
    std::vector<int> labels;
};

// The identity transform as the estimators take it: At, then b.
void Identity(int d, std::vector<float>& at, std::vector<float>& b)
{
    at.assign(size_t(d) * size_t(d), 0.0f);
    b.assign(size_t(d), 0.0f);
    for (int i = 0; i < d; ++i)
        at[size_t(i) * size_t(d) + size_t(i)] = 1.0f;
}

}  // namespace

// One update from the identity over the statistics of 2,000 frames.
static void BM_FmaplrUpdate(benchmark::State& state)
{
    int const d = static_cast<int>(state.range(0));
    Setup setup(d);
    Kado::Fmaplr<Kado::ExpModel> est(d, &setup.objects.model, setup.objects.params, 10);
    for (int t = 0; t < Setup::kFrames; ++t) {
        float const* x = setup.values[size_t(t)].data();
        est.bufferM.store(x, setup.labels[size_t(t)], x);
        if (est.bufferM.cur_buf_size == est.bufferM.max_buf_size)
            est.betaM += est.bufferM.update_stats(est.gM, est.kM, est.modelM, est.thresholdM);
    }
    std::vector<float> at, b;
    Identity(d, at, b);
    bool changed = false;
    long calls = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        state.PauseTiming();
        Identity(d, at, b);
        est.betaLastUpdateM = 0.0f;
        state.ResumeTiming();
        if (est.update(true, at.data(), b.data(), changed) != 0 || !changed) {
            state.SkipWithError("no estimate");
            break;
        }
        ++calls;
    }
    // Identity() reuses its storage: every allocation counted is update's.
    state.counters["allocs_per_call"] =
        calls > 0 ? double(kado_bench::allocations() - before) / double(calls) : 0.0;
}
BENCHMARK(BM_FmaplrUpdate)->ArgName("d")->Arg(39)->Arg(60)->Unit(benchmark::kMillisecond);

// Frames one by one; every 25th runs the block's two iterations.
static void BM_StochFmllrFrame(benchmark::State& state)
{
    int const d = static_cast<int>(state.range(0));
    Setup setup(d);
    Kado::StochFmllr<Kado::ExpModel> est(&setup.objects.model, setup.objects.params, d, 25,
                                         0.00004f, 0.9f, 2, 1);
    est.reset();
    long frames = 0;
    auto next = [&] {
        size_t const i = static_cast<size_t>(frames++ % Setup::kFrames);
        est.accumulate(setup.values[i].data(), setup.labels[i], setup.values[i].data());
    };
    for (int t = 0; t < 50; ++t)
        next();
    frames = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state)
        next();
    kado_bench::ReportFrameRate(state, frames, kado_bench::allocations() - before);
}
BENCHMARK(BM_StochFmllrFrame)->ArgName("d")->Arg(39)->Arg(60)->Unit(benchmark::kMicrosecond);

// The steps of one full block of 25 frames.
static void BM_StochFmllrBlock(benchmark::State& state)
{
    int const d = static_cast<int>(state.range(0));
    Setup setup(d);
    Kado::StochFmllr<Kado::ExpModel> est(&setup.objects.model, setup.objects.params, d, 25,
                                         0.00004f, 0.9f, 2, 1);
    est.reset();
    for (size_t i = 0; i < 25; ++i)
        est.accumulate(setup.values[i].data(), setup.labels[i], setup.values[i].data());
    for (auto _ : state)
        benchmark::DoNotOptimize(est.incremental_acc(25));
}
BENCHMARK(BM_StochFmllrBlock)->ArgName("d")->Arg(39)->Arg(60)->Unit(benchmark::kMicrosecond);
