// The pitch module "pitch_det" over 60 s of 8 kHz audio in frames of 80
// samples (6000 frames): voiced stretches of a pulse train through a
// resonance with a pitch gliding 90 .. 250 Hz, between gaps of noise.
// BM_PitchDet60s reads the segment out; "frames_per_sec" is frames over
// processing time, "rtf" the processing time over the 60 s, "voiced" the
// share of frames with a lag, "allocs_per_frame" the allocations once the
// segment runs (after a first segment, whose allocations are
// "first_segment_allocs": the window buffer's rings reach their size).
// BM_PitchLagSearch60s runs the lag search alone over the windows the module
// searches (loud enough and voicing candidates), each with the range the
// estimator had for it; its time over the module's is the search's share.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "fe_pitch_kado.h"
#include "logpitch_kado.h"

namespace {

int const kRate = 8000;
int const kShift = 80;
int const kFrames = 60 * kRate / kShift;

std::vector<float> Audio()
{
    std::vector<float> samples(size_t(kFrames) * kShift);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 200.0);
    double const a1 = 2.0 * 0.95 * std::cos(2.0 * M_PI * 600.0 / kRate);
    double const a2 = -0.95 * 0.95;
    double y1 = 0.0, y2 = 0.0, phase = 0.0;
    for (size_t i = 0; i < samples.size(); ++i) {
        double const within = std::fmod(static_cast<double>(i) / kRate, 1.0);
        double e = 0.0;
        if (within > 0.2 && within < 0.8) {
            phase += (90.0 + 160.0 * std::sin(M_PI * (within - 0.2) / 0.6)) / kRate;
            if (phase >= 1.0) {
                phase -= 1.0;
                e = 400.0;
            }
        }
        double const y = e + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        samples[i] = static_cast<float>(y + noise(rng));
    }
    return samples;
}

class AudioSource : public Kado::FrontEndItf<float> {
public:
    AudioSource() : samplesM(Audio()) {}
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
    std::vector<float> const& samples() const { return samplesM; }

private:
    std::vector<float> samplesM;
    int indexM = 0;
};

void BM_PitchDet60s(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    AudioSource source;
    Kado::PitchDet module(Kado::ParamSet(), nullptr, &source);
    long frames = 0, voiced = 0, allocations = 0;
    double seconds = 0.0;
    long const warm_up = kado_bench::allocations();
    float sink = 0.0f;
    if (!module.open_segment(Kado::ParamSet())) {
        state.SkipWithError("open_segment failed");
        return;
    }
    while (module.read_frame(&sink, true, nullptr) == Kado::statusOkE) {}
    state.counters["first_segment_allocs"] =
        static_cast<double>(kado_bench::allocations() - warm_up);
    for (auto _ : state) {
        source.rewind();
        if (!module.open_segment(Kado::ParamSet())) {
            state.SkipWithError("open_segment failed");
            return;
        }
        long const before = kado_bench::allocations();
        auto const start = std::chrono::steady_clock::now();
        float out = 0.0f;
        int rc;
        while ((rc = module.read_frame(&out, true, nullptr)) == Kado::statusOkE) {
            ++frames;
            voiced += module.get_last_lag() > 0.0f;
            benchmark::DoNotOptimize(out);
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
    state.counters["frames_per_sec"] = seconds > 0 ? frames / seconds : 0.0;
    state.counters["rtf"] = audio_seconds > 0 ? seconds / audio_seconds : 0.0;
    state.counters["voiced"] = frames > 0 ? static_cast<double>(voiced) / frames : 0.0;
    state.counters["allocs_per_frame"] =
        frames > 0 ? static_cast<double>(allocations) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_PitchDet60s)->Unit(benchmark::kMillisecond);

void BM_PitchLagSearch60s(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    std::vector<float> const samples = Audio();
    int const n = 3 * kShift;
    // The windows the module searches, with the range it searches them with.
    Kado::LogPitch pitch;
    pitch.init(kRate, n, kShift, 0);
    std::vector<float> windows;
    std::vector<int> imin, imax;
    for (int t = 0; t + 3 <= kFrames; ++t) {
        float* const w = const_cast<float*>(samples.data()) + size_t(t) * kShift;
        double energy = 0.0;
        for (int i = 0; i < n; ++i)
            energy += static_cast<double>(w[i]) * w[i];
        if (std::sqrt(energy / n) > 30.0 &&
            pitch.is_voicing_candidate(w, static_cast<float>(1.0 / energy))) {
            windows.insert(windows.end(), w, w + n);
            imin.push_back(pitch.get_imin());
            imax.push_back(pitch.get_imax());
        }
        float feature = 0.0f;
        pitch.Compute_Pitch(w, &feature, nullptr);
    }
    state.counters["searched_windows"] = static_cast<double>(imin.size());
    long searches = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < imin.size(); ++k) {
            double peak = 0.0;
            int const lag =
                Kado::PitchLagSearchG(windows.data() + k * n, n, imin[k], imax[k], &peak);
            benchmark::DoNotOptimize(lag);
            benchmark::DoNotOptimize(peak);
        }
        searches += static_cast<long>(imin.size());
    }
    state.SetItemsProcessed(searches);
}
BENCHMARK(BM_PitchLagSearch60s)->Unit(benchmark::kMillisecond);

}  // namespace
