// Real-time factor of the energy silence trace module on 60 s of 8 kHz
// audio in frames of 80 samples (6000 frames: noise with bursts of tone),
// with the engine call-backs of a client that accepts everything.  The
// counter "rtf" is the processing time over the 60 s of audio;
// "allocs_per_frame" counts the allocations while the frames flow, with
// the frame buffers as rings of 1024 frames so that their growth does not
// count.  A second run keeps the growable buffers and counts everything.
// The energy trace module, its passive twin (no call-backs), on the same
// audio with rings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "asr_engine_kado.h"
#include "bench_logger.h"
#include "callback_kado.h"
#include "energy_silence_trace.h"
#include "energy_trace_kado.h"

namespace {

int const kRate = 8000;
int const kShift = 80;
int const kFrames = 60 * kRate / kShift;

// 60 s of audio played frame by frame.
class AudioSource : public Kado::FrontEndItf<float> {
public:
    AudioSource() : samplesM(size_t(kFrames) * kShift)
    {
        std::mt19937 rng(11);
        std::normal_distribution<double> gauss(0.0, 50.0);
        for (size_t i = 0; i < samplesM.size(); ++i) {
            double v = gauss(rng);
            if ((i / kRate) % 3 == 1) v += 4000.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate);
            samplesM[i] = static_cast<float>(v);
        }
    }
    int get_dim() const override { return kShift; }
    int get_frame_index() const override { return indexM; }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        if (indexM >= kFrames) return Kado::statusEofE;
        float const* frame = samplesM.data() + size_t(indexM) * kShift;
        std::copy(frame, frame + kShift, out);
        if (status) *status = Kado::dataOkE;
        ++indexM;
        return Kado::statusOkE;
    }
    void rewind() { indexM = 0; }

private:
    std::vector<float> samplesM;
    int indexM = 0;
};

class AcceptingClient : public Kado::AsrEngine::Callbacks {
public:
    bool AudioCallBack(int, int) override { return true; }
    bool SpeechCallBack(int, int) override { return true; }
    bool SaveAudioCallBack(float*, int, int) override { return true; }
};

class FramePeriod : public Kado::CallBackEngineItf {
public:
    int get_frame_period() const override { return 10; }
};

template <class Module>
void Run(benchmark::State& state, bool rings)
{
    kado_bench::EnsureMasterLogger();
    AudioSource source;
    AcceptingClient client;
    FramePeriod period;
    Kado::CallBack callback(&client, &period);
    Kado::ParamSet params;
    params.insert("make_speech_callback", true);
    params.insert("engine_callback", "Kado::CallBack*", static_cast<void const*>(&callback));
    if (rings) {
        params.insert("speech_buffer.circular", true);
        params.insert("speech_buffer.size", 1024);
        params.insert("tracks_buffer.circular", true);
        params.insert("tracks_buffer.size", 1024);
    }
    Module module(params, nullptr, &source);
    std::vector<float> out(kShift);
    Kado::ParamSet segment;
    long frames = 0;
    long allocations = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        source.rewind();
        if (!module.open_segment(segment)) {
            state.SkipWithError("open_segment failed");
            return;
        }
        long const before = kado_bench::allocations();
        auto const start = std::chrono::steady_clock::now();
        int rc;
        while ((rc = module.read_frame(out.data(), true, nullptr)) == Kado::statusOkE) {
            ++frames;
            benchmark::DoNotOptimize(out.data());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        allocations += kado_bench::allocations() - before;
        if (rc != Kado::statusEofE) {
            state.SkipWithError("read failed");
            return;
        }
    }
    state.SetItemsProcessed(frames);
    double const audio_seconds = static_cast<double>(frames) * kShift / kRate;
    state.counters["rtf"] = audio_seconds > 0 ? seconds / audio_seconds : 0.0;
    state.counters["allocs_per_frame"] =
        frames > 0 ? static_cast<double>(allocations) / static_cast<double>(frames) : 0.0;
}

}  // namespace

static void BM_EnergySilenceTrace60s(benchmark::State& state)
{
    Run<Kado::EnergySilenceTrace>(state, true);
}
BENCHMARK(BM_EnergySilenceTrace60s)->Unit(benchmark::kMillisecond);

static void BM_EnergySilenceTrace60sGrowable(benchmark::State& state)
{
    Run<Kado::EnergySilenceTrace>(state, false);
}
BENCHMARK(BM_EnergySilenceTrace60sGrowable)->Unit(benchmark::kMillisecond);

static void BM_EnergyTrace60s(benchmark::State& state) { Run<Kado::EnergyTrace>(state, true); }
BENCHMARK(BM_EnergyTrace60s)->Unit(benchmark::kMillisecond);
