// The fMLLR statistics' hot path: frames per second accumulated into the
// statistics at d = 39 and d = 60, full blocks of 16 through the SSE update
// (sse 1) against the same blocks through ssyrk (sse 0), with 50 classes of
// 16 Gaussians; and the class posteriors of one frame for 64 Gaussians per
// class.  The counter "allocs_per_frame" counts allocations made while
// frames flow; it must stay 0.  The BLAS runs on one thread.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <vector>

#include "adapt_fmllr_algo_kado.h"
#include "adaptation_fixtures.h"
#include "alloc_counter.h"
#include "bench_logger.h"
#include "blob_object_builder.h"
#include "expmodel_kado.h"
#include "frame_rate.h"
#include "param_set_kado.h"

namespace {

// A model of the recipe served to the statistics, and seeded frames of it.
struct Setup {
    Setup(int dim, int classes, int gaussians)
        : recipe(kado_tools::SeededExpModel(dim, classes, gaussians, 7))
    {
        kado_bench::EnsureMasterLogger();
        openblas_set_num_threads(1);
        builder.attach(params);
        params.insert("expmodel_file", "model");
        builder.put_bytes("model", "ExpModel", kado_tools::ExpModelBlob(recipe));
        model.init(params);
        kado_tools::FrameGenerator frames(recipe, 3);
        for (int t = 0; t < kFrames; ++t) {
            std::vector<float> x(static_cast<size_t>(dim));
            labels.push_back(frames.next(x.data()));
            values.push_back(x);
        }
    }
    static constexpr int kFrames = 1024;
    kado_tools::ExpModelRecipe recipe;
    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    Kado::ExpModel model;
    std::vector<std::vector<float>> values;
    std::vector<int> labels;
};

}  // namespace

// One frame staged per iteration; every 16th flushes the block.
static void BM_FmllrAccumulate(benchmark::State& state)
{
    int const d = static_cast<int>(state.range(0));
    Setup setup(d, 50, 16);
    Kado::Fmllr<Kado::ExpModel> stats(d, &setup.model, setup.params, 5);
    stats.bufferM.set_sse(state.range(1) != 0);
    if (stats.bufferM.uses_sse() != (state.range(1) != 0)) {
        state.SkipWithError("no SSE");
        return;
    }
    auto stage = [&](long t) {
        size_t const i = static_cast<size_t>(t % Setup::kFrames);
        stats.bufferM.store(setup.values[i].data(), setup.labels[i], setup.values[i].data());
        if (stats.bufferM.cur_buf_size == stats.bufferM.max_buf_size)
            stats.betaM +=
                stats.bufferM.update_stats(stats.gM, stats.kM, &setup.model, stats.thresholdM);
    };
    for (long t = 0; t < 32; ++t)
        stage(t);
    long frames = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state)
        stage(frames++);
    kado_bench::ReportFrameRate(state, frames, kado_bench::allocations() - before);
    benchmark::DoNotOptimize(stats.betaM);
}
BENCHMARK(BM_FmllrAccumulate)
    ->ArgNames({"d", "sse"})
    ->Args({39, 1})
    ->Args({39, 0})
    ->Args({60, 1})
    ->Args({60, 0});

// The posteriors of one frame's class of 64 Gaussians.
static void BM_ExpModelCalcPosteriors(benchmark::State& state)
{
    int const d = static_cast<int>(state.range(0));
    Setup setup(d, 8, 64);
    float* post = nullptr;
    int n = 0;
    setup.model.calc_posteriors(setup.values[0].data(), setup.labels[0], post, n);
    long frames = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        size_t const i = static_cast<size_t>(frames++ % Setup::kFrames);
        benchmark::DoNotOptimize(
            setup.model.calc_posteriors(setup.values[i].data(), setup.labels[i], post, n));
    }
    kado_bench::ReportFrameRate(state, frames, kado_bench::allocations() - before);
}
BENCHMARK(BM_ExpModelCalcPosteriors)->ArgName("d")->Arg(39)->Arg(60);
