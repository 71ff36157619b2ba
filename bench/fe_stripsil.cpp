// Frames per second through "stripsil": segments of 100,000 input frames of
// 39 values, every other one silence, read to their end.  The rate counts
// input frames; "allocs_per_frame" counts allocations made while the frames
// flow (after open_segment) and must stay 0.
#include <benchmark/benchmark.h>

#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "fe_stripsil_kado.h"
#include "frame_rate.h"

namespace {

int const kDimC = 39;
int const kFramesC = 100000;

// kFramesC frames a segment; odd frames are silence.
class HalfSilence : public Kado::FrontEndItf<float> {
public:
    int get_dim() const override { return kDimC; }
    int get_frame_index() const override { return indexM; }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        if (indexM >= kFramesC) return Kado::statusEofE;
        if (out) {
            for (int i = 0; i < kDimC; ++i)
                out[i] = static_cast<float>(indexM + i);
        }
        if (status) *status = indexM % 2 ? Kado::dataSilenceE : Kado::dataOkE;
        ++indexM;
        return Kado::statusOkE;
    }
    void rewind() { indexM = 0; }

private:
    int indexM = 0;
};

}  // namespace

static void BM_StripSilHalfSilence(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    HalfSilence source;
    Kado::StripSil strip(Kado::ParamSet(), nullptr, &source);
    std::vector<float> out(kDimC);
    long frames = 0;
    long allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        source.rewind();
        if (!strip.open_segment(Kado::ParamSet())) {
            state.SkipWithError("open_segment failed");
            break;
        }
        long const before = kado_bench::allocations();
        state.ResumeTiming();
        Kado::DataStatus word(0);
        while (strip.read_frame(out.data(), true, &word) == Kado::statusOkE)
            benchmark::DoNotOptimize(out.data());
        allocations += kado_bench::allocations() - before;
        frames += kFramesC;
    }
    kado_bench::ReportFrameRate(state, frames, allocations);
}
BENCHMARK(BM_StripSilHalfSilence)->Unit(benchmark::kMillisecond);
