// The online lxfloat reader over a file of 100,000 frames of 39 floats:
// reading in order (frames and bytes per second, allocations per frame) and
// one random seek followed by a read.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "fe_velt_kado.h"
#include "front_end_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"
#include "velt_file_builder.h"

namespace {

// Writes one temporary file and times two ways of reading it through a front-end control: whole
// passes and random jumps. File() creates the file on its first call and both benchmarks share it;
// they ask for it before their loops, so writing it is not timed. MakeReader builds the front end
// and, from it, the control that does the reading.
int const kFrames = 100000;
int const kDim = 39;

// The file, written once per process and removed at exit.
class LxFloatFile {
public:
    // The process id keeps two runs at the same time from overwriting or removing each other's
    // file.
    LxFloatFile() : nameM("/tmp/kado_bench_lxfloat_" + std::to_string(::getpid()) + ".lx")
    {
        kado_test::VeltBytes bytes;
        // The layout is the frame count, then for each frame its dimension and its values. At four
        // bytes a value that is 4 + 100,000 * 160 = 16,000,004 bytes.
        bytes.i32(kFrames);
        for (int f = 0; f < kFrames; ++f) {
            bytes.i32(kDim);
            for (int i = 0; i < kDim; ++i)
                bytes.f32(static_cast<float>(f) + i * 0.01f);
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a reader opens it.
        std::ofstream(nameM, std::ios::binary) << bytes.str();
        sizeM = static_cast<int64_t>(bytes.str().size());
    }
    ~LxFloatFile() { std::remove(nameM.c_str()); }
    std::string const& name() const { return nameM; }
    int64_t size() const { return sizeM; }

private:
    std::string nameM;
    int64_t sizeM = 0;
};

LxFloatFile const& File()
{
    static LxFloatFile file;
    return file;
}

// The control is made by the front end and is declared after it, so it is destroyed first.
struct Reader {
    std::unique_ptr<Kado::FrontEnd<float>> type;
    std::unique_ptr<Kado::FrontEndCtrl<float>> ctrl;
};

Reader MakeReader()
{
    kado_bench::EnsureMasterLogger();
    Kado::ParamSet params;
    params.insert("type", "lxfloat");
    Reader r;
    r.type.reset(Kado::NewFrontEndG<float>(params));
    r.ctrl.reset(r.type->new_front_end_ctrl(Kado::ParamSet(), nullptr));
    return r;
}

void BM_LxFloatInOrder(benchmark::State& state)
{
    Reader r = MakeReader();
    Kado::ParamSet segment;
    segment.insert("file", File().name());
    std::vector<float> frame(kDim);
    Kado::DataStatus status;
    long readAllocations = 0;
    for (auto _ : state) {
        if (!r.ctrl->open_segment(segment)) state.SkipWithError("open failed");
        // Only the reading is counted; opening and closing the segment are timed but their
        // allocations are left out.
        long const before = kado_bench::allocations();
        int read = 0;
        // Any status but statusOkE ends the pass, an error as well as the end of the file; the
        // count below tells them apart.
        while (r.ctrl->read_frame(frame.data(), true, &status) == Kado::statusOkE)
            ++read;
        readAllocations += kado_bench::allocations() - before;
        if (read != kFrames) state.SkipWithError("frames lost");
        r.ctrl->close_segment();
        benchmark::DoNotOptimize(frame.data());
    }
    double const iterations = static_cast<double>(state.iterations());
    state.counters["frames_per_second"] =
        benchmark::Counter(kFrames * iterations, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(iterations) * File().size());
    state.counters["allocations_per_frame"] =
        static_cast<double>(readAllocations) / (iterations * kFrames);
}

void BM_LxFloatRandomSeek(benchmark::State& state)
{
    Reader r = MakeReader();
    Kado::ParamSet segment;
    segment.insert("file", File().name());
    if (!r.ctrl->open_segment(segment)) state.SkipWithError("open failed");
    // The fixed seed gives the same order of targets in every run.
    std::mt19937 random(37);
    std::uniform_int_distribution<int> pick(0, kFrames - 1);
    std::vector<float> frame(kDim);
    for (auto _ : state) {
        int const target = pick(random);
        // A failed seek skips the read. The segment stays open between iterations, so no opening
        // is timed.
        if (!r.ctrl->set_frame_index(target) ||
            r.ctrl->read_frame(frame.data(), true, nullptr) != Kado::statusOkE)
            state.SkipWithError("seek failed");
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["seeks_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LxFloatInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LxFloatRandomSeek)->Unit(benchmark::kMicrosecond);

}  // namespace
