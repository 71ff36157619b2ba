// Sample-rate conversion: output samples per second of Aud_Res::gen_pcm
// (through Resample_Audio) at 8000, 8011 and 11025 Hz, converting a stream
// of speech-like noise in blocks of 20 ms; and the allocations per block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "aud_res.h"

namespace {

void BM_Resample(benchmark::State& state)
{
    const int rate = (int)state.range(0);
    const int block = rate / 50;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::vector<int16_t> samples((size_t)block * 50);
    for (int16_t& sample : samples)
        sample = (int16_t)std::max(-32768.0, std::min(32767.0, noise(random)));

    Aud_Res converter;
    if (converter.Initialize(rate, 2 * block) != 0) {
        state.SkipWithError("Initialize failed");
        return;
    }
    size_t at = 0;
    long outputs = 0;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        const int16_t* out = nullptr;
        int produced = 0;
        converter.Resample_Audio(samples.data() + at, block, out, produced);
        benchmark::DoNotOptimize(out);
        outputs += produced;
        at = (at + (size_t)block) % samples.size();
    }
    long after = kado_bench::allocations();
    converter.Terminate();
    state.SetItemsProcessed(outputs);
    state.counters["allocs_per_block"] =
        benchmark::Counter((double)(after - before) / (double)state.iterations());
}
BENCHMARK(BM_Resample)->Arg(8000)->Arg(8011)->Arg(11025)->Unit(benchmark::kMicrosecond);

}  // namespace
