// The counters of a benchmark that moves frames: the rate
// "frames_per_second" and "allocs_per_frame", the allocations made while
// the frames flowed divided by their number.
#ifndef KADO_BENCH_FRAME_RATE_H
#define KADO_BENCH_FRAME_RATE_H

#include <benchmark/benchmark.h>

namespace kado_bench {

inline void ReportFrameRate(benchmark::State& state, long frames, long allocations)
{
    state.SetItemsProcessed(frames);
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["allocs_per_frame"] =
        frames > 0 ? static_cast<double>(allocations) / static_cast<double>(frames) : 0.0;
}

}  // namespace kado_bench

#endif
