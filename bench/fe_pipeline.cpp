// Frames per second read through the pipeline
// "identity + subrange_online + subrange_online" over 100,000 frames of 39
// floats: the identity module takes over the segment when it opens, each
// sub-range drops the first element of its input's frames.  The counters
// report the allocations made while the frames are read (per frame) and
// those of opening the segment.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "fe_pipeline_kado.h"
#include "front_end_kado.h"
#include "masterlogger_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "parameter_set_kado.h"

namespace {

// Drains a pipeline of chained modules over an in-memory source and reports frame rate and
// allocation counts. Each iteration rewinds the source, opens the pipeline and reads until a
// status other than statusOkE. Differences between snapshots of one running allocation counter
// split the cost of opening from that of reading. The source is passed to the pipeline by address,
// so it is declared first and destroyed after it.
constexpr int kFrames = 100000;
constexpr int kDim = 39;

void EnsureMasterLogger()
{
    // Static and never deleted, so the parameters stay valid for a logger that outlives this call.
    static Kado::ParameterSet* params = new Kado::ParameterSet();
    if (!Kado::MasterLogger::getSingleton()) Kado::MasterLogger::getCommonLogger(params);
}

// A segment of frames in memory, delivered one frame per read.
class MemorySource : public Kado::FrontEndCtrl<float> {
public:
    MemorySource() : valuesM(static_cast<size_t>(kFrames) * kDim)
    {
        // The values cycle through 0 to 999, which a float holds exactly; frame 1 starts at
        // element 39 with the value 39.
        for (size_t i = 0; i < valuesM.size(); ++i)
            valuesM[i] = static_cast<float>(i % 1000);
    }
    int get_frame_count() const override { return kFrames; }
    int get_dim() const override { return kDim; }
    int get_frame_index() const override { return indexM; }
    // At the end it returns statusEofE and leaves the buffer, the status and the index untouched.
    // A null out still consumes a frame.
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        if (indexM >= kFrames) return Kado::statusEofE;
        if (out) {
            float const* from = valuesM.data() + static_cast<size_t>(indexM) * kDim;
            std::copy(from, from + kDim, out);
        }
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
    std::vector<float> valuesM;
    int indexM = 0;
};

void BM_PipelineIdentitySubRangeSubRange(benchmark::State& state)
{
    EnsureMasterLogger();
    Kado::ParamSet params;
    params.insert("modules", "identity + subrange_online + subrange_online");
    params.insert("subrange_online.min", 1);
    std::unique_ptr<Kado::FrontEnd<float>> type(Kado::NewFrontEndG<float>(params));
    MemorySource source;
    std::unique_ptr<Kado::FrontEndCtrl<float>> pipeline(
        type->new_front_end_ctrl(Kado::ParamSet(), &source));
    // Sized for the source's 39 values, which also covers the shorter output: with min 1 the two
    // sub-ranges take 39 to 38 to 37.
    std::vector<float> frame(kDim);
    Kado::DataStatus status;
    long open_allocations = 0;
    long read_allocations = 0;
    for (auto _ : state) {
        // The previous iteration left the source at frame 100000; rewinding it before the first
        // snapshot keeps this call out of the open count.
        source.open_segment(Kado::ParamSet());
        long const before_open = kado_bench::allocations();
        if (!pipeline->open_segment(Kado::ParamSet())) state.SkipWithError("open failed");
        long const before_reads = kado_bench::allocations();
        int read = 0;
        while (pipeline->read_frame(frame.data(), true, &status) == Kado::statusOkE)
            ++read;
        read_allocations += kado_bench::allocations() - before_reads;
        open_allocations += before_reads - before_open;
        // The read loop ends on errors as well as on the end of the segment, so only the count
        // shows that all frames came through.
        if (read != kFrames) state.SkipWithError("frames lost");
        benchmark::DoNotOptimize(frame.data());
    }
    double const iterations = static_cast<double>(state.iterations());
    // kIsRate divides the total by the elapsed time: 10 iterations in 2 seconds give 500,000
    // frames per second.
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(kFrames) * iterations, benchmark::Counter::kIsRate);
    state.counters["allocations_per_frame"] =
        static_cast<double>(read_allocations) / (iterations * kFrames);
    state.counters["allocations_per_open"] = static_cast<double>(open_allocations) / iterations;
}

}  // namespace

BENCHMARK(BM_PipelineIdentitySubRangeSubRange)->Unit(benchmark::kMillisecond);
