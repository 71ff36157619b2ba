// Frames per second through the context frame-assembly buffer: 40-value
// input frames stacked with 4 frames of context on each side (9 x 40 values
// per output frame), in runs of speech frames between silence frames.
// The counter "allocs_per_frame" counts allocations made while frames flow;
// it must stay 0.
#include <benchmark/benchmark.h>

#include <vector>

#include "alloc_counter.h"
#include "param_set_kado.h"
#include "state_machine_buffer_context_kado.h"

static void BM_ContextBuffer9x40(benchmark::State& state)
{
    int const dim = 40;
    int const run = static_cast<int>(state.range(0));  // speech frames between silences
    Kado::ParamSet params;
    params.insert("input_data_size", dim);
    params.insert("left_size", 4);
    params.insert("right_size", 4);
    Kado::StateMachineBuffer<Kado::StateMachineBufferContext<float>, float> buffer;
    if (!buffer.init(params)) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<float> frame(dim);
    for (int i = 0; i < dim; ++i)
        frame[i] = static_cast<float>(i);
    std::vector<float> out(static_cast<size_t>(buffer.get_output_dim()));
    Kado::DataStatus const speech(2);
    Kado::DataStatus const silence(4);
    long outputs = 0;
    long pushed = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        bool const is_silence = pushed % (run + 1) == run;
        ++pushed;
        if (!buffer.push_frame(frame.data(), Kado::statusOkE, is_silence ? silence : speech)) {
            state.SkipWithError("push failed");
            break;
        }
        while (buffer.size() > 0) {
            Kado::StatusCode status;
            Kado::DataStatus word(1);
            buffer.pop_frame(out.data(), status, word);
            ++outputs;
        }
        benchmark::DoNotOptimize(out.data());
    }
    long const allocations = kado_bench::allocations() - before;
    state.SetItemsProcessed(outputs);
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(outputs), benchmark::Counter::kIsRate);
    state.counters["allocs_per_frame"] =
        outputs > 0 ? static_cast<double>(allocations) / static_cast<double>(outputs) : 0.0;
}
BENCHMARK(BM_ContextBuffer9x40)->Arg(100)->Arg(10000);
