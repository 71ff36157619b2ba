// Frames per second through a frame buffer: one writer pushes 100,000 frames
// of 40 floats, two readers with their own cursors read each frame as it
// arrives (zero-copy) and with a copy.
#include <benchmark/benchmark.h>

#include <vector>

#include "frame_buffer_kado.h"
#include "masterlogger_kado.h"
#include "param_set_kado.h"
#include "parameter_set_kado.h"

namespace {

// Pushes numbered frames into one buffer and, after each push, lets two cursors take what has
// arrived: one copies into out, the other only receives a pointer. Both cursors are held by the
// loop, not by the buffer, and move on by the count that each call returns. The circular and the
// growable benchmark share this loop and differ only in one parameter.
constexpr int kFrames = 100000;
constexpr int kDim = 40;

void EnsureMasterLogger()
{
    // Kept for the life of the process, because the logger is handed this pointer.
    static Kado::ParameterSet* params = new Kado::ParameterSet();
    if (!Kado::MasterLogger::getSingleton()) Kado::MasterLogger::getCommonLogger(params);
}

void RunBuffer(benchmark::State& state, bool circular)
{
    EnsureMasterLogger();
    Kado::ParamSet params;
    params.insert("circular", circular);
    params.insert("size", 64);
    std::vector<float> frame(kDim, 0.5f);
    std::vector<float> out(kDim);
    Kado::FrameBuffer<float> buffer(params);
    for (auto _ : state) {
        // The cursors restart at 0 with each segment.
        buffer.open_segment(params);
        int copying = 0;
        int zero_copy = 0;
        for (int i = 0; i < kFrames; ++i) {
            frame[0] = static_cast<float>(i);
            buffer.push_frame(frame.data(), kDim, Kado::DataStatus(Kado::dataOkE), false);
            // A read that returns 0 leaves its cursor in place, so a missed frame shows up in the
            // totals below.
            copying += buffer.get_n_frames(copying, 1, out.data(), nullptr);
            float* data = nullptr;
            Kado::DataStatus* status = nullptr;
            int const n = buffer.get_n_frames_internal(zero_copy, data, 1, &status);
            benchmark::DoNotOptimize(data);
            zero_copy += n;
        }
        if (copying != kFrames || zero_copy != kFrames) state.SkipWithError("frames lost");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_FrameBufferCircularTwoReaders(benchmark::State& state) { RunBuffer(state, true); }
void BM_FrameBufferGrowableTwoReaders(benchmark::State& state) { RunBuffer(state, false); }

}  // namespace

BENCHMARK(BM_FrameBufferCircularTwoReaders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameBufferGrowableTwoReaders)->Unit(benchmark::kMillisecond);
