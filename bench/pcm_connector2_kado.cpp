// Samples per second through the PCM connector: 16-bit audio at 8 kHz and
// 16 kHz (10 ms frames), in packets of 80 and 8,000 samples, each packet
// read out frame by frame as the front end would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_logger.h"
#include "pcm_connector2_kado.h"
#include "task_kado.h"

namespace {

void BM_PcmConnectorShortLinear(benchmark::State& state)
{
    int const rate = static_cast<int>(state.range(0));
    int const packet = static_cast<int>(state.range(1));
    int const frame_shift = rate / 100;
    kado_bench::EnsureMasterLogger();

    Kado::ParamSet params;
    params.insert("audio_format", "short_linear");
    params.insert("frame_shift", frame_shift);
    Kado::Task task("front_end");
    Kado::PcmConnector2 pcm(params, &task);
    pcm.open_segment(Kado::ParamSet());

    std::vector<int16_t> samples(packet);
    for (int i = 0; i < packet; ++i)
        samples[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    std::vector<float> frame(frame_shift);
    Kado::DataStatus status;

    for (auto _ : state) {
        if (pcm.load_data(samples.data(), packet, false) != packet) {
            state.SkipWithError("load_data failed");
            break;
        }
        while (pcm.read_frame(frame.data(), false, &status) == Kado::statusOkE) {}
        task.setReady();
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["samples_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * packet, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PcmConnectorShortLinear)
    ->ArgNames({"rate", "packet"})
    ->Args({8000, 80})
    ->Args({8000, 8000})
    ->Args({16000, 80})
    ->Args({16000, 8000});

}  // namespace
