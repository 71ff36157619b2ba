// Seconds of audio per CPU second through the front end's main road: 16-bit
// audio into the PCM connector, power spectra ("prod_fft") and mel cepstra
// ("prod_cep"), one second of audio loaded and read out per iteration.  Two
// settings: 8 kHz with the defaults, and 16 kHz with windows of 400 samples
// every 160 and a transform of 512.  Reports the heap allocations per
// delivered frame of the reading path.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "fe_prod_cep_kado.h"
#include "fe_prod_fft_kado.h"
#include "object_factory_kado.h"
#include "pcm_connector2_kado.h"
#include "task_kado.h"

namespace {

void BM_CepstraFromPcm(benchmark::State& state)
{
    int const rate = static_cast<int>(state.range(0));
    bool const wide = rate == 16000;
    int const shift = wide ? 160 : 80;
    kado_bench::EnsureMasterLogger();

    Kado::ParamSet pcm_params;
    pcm_params.insert("audio_format", "short_linear");
    pcm_params.insert("frame_shift", shift);
    Kado::Task task("front_end");
    Kado::PcmConnector2 pcm(pcm_params, &task);

    Kado::ParamSet fft_params;
    fft_params.insert("type", "prod_fft");
    fft_params.insert("sampling_rate", rate);
    if (wide) {
        fft_params.insert("window_size", 400);
        fft_params.insert("window_shift", 160);
        fft_params.insert("fft_size", 512);
    }
    Kado::ParamSet cep_params;
    cep_params.insert("type", "prod_cep");
    cep_params.insert("sampling_rate", rate);
    std::unique_ptr<Kado::FrontEnd<float>> fft_type(Kado::NewFrontEndG<float>(fft_params));
    std::unique_ptr<Kado::FrontEnd<float>> cep_type(Kado::NewFrontEndG<float>(cep_params));
    std::unique_ptr<Kado::FrontEndCtrl<float>> fft(
        fft_type->new_front_end_ctrl(Kado::ParamSet(), &pcm));
    std::unique_ptr<Kado::FrontEndCtrl<float>> cep(
        cep_type->new_front_end_ctrl(Kado::ParamSet(), fft.get()));
    if (!pcm.open_segment(Kado::ParamSet()) || !fft->open_segment(Kado::ParamSet()) ||
        !cep->open_segment(Kado::ParamSet())) {
        state.SkipWithError("open_segment failed");
        return;
    }

    std::vector<int16_t> second(rate);
    for (int i = 0; i < rate; ++i)
        second[i] = static_cast<int16_t>(3000.0 * std::sin(0.05 * i + 0.00001 * i * i) +
                                         ((i * 7919) % 200) - 100);
    std::vector<float> out(cep->get_dim());
    Kado::DataStatus status;

    long frames = 0;
    long allocations = 0;
    for (auto _ : state) {
        if (pcm.load_data(second.data(), rate, false) != rate) {
            state.SkipWithError("load_data failed");
            break;
        }
        long const before = kado_bench::allocations();
        int rc = Kado::statusOkE;
        while ((rc = cep->read_frame(out.data(), false, &status)) == Kado::statusOkE)
            ++frames;
        allocations += kado_bench::allocations() - before;
        if (rc != Kado::statusWaitE) {
            state.SkipWithError("read_frame failed");
            break;
        }
        task.setReady();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["audio_seconds_per_cpu_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["allocations_per_frame"] =
        frames > 0 ? static_cast<double>(allocations) / frames : 0.0;
}

BENCHMARK(BM_CepstraFromPcm)->ArgName("rate")->Arg(8000)->Arg(16000);

}  // namespace
