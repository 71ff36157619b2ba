// The two model-based speech detectors over 60 s of scripted class scores
// (100 frames per second, 6000 frames: two seconds of speech, one second of
// quiet, with noise on the scores), with the engine call-back of a client
// that accepts everything.  "frames_per_second" is the detector's rate;
// "allocs_per_frame" counts the allocations while the frames flow (the
// segment is opened outside the count).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "asr_engine_kado.h"
#include "bench_logger.h"
#include "callback_kado.h"
#include "frame_rate.h"
#include "scripted_obs_model.h"
#include "spdet.h"
#include "spdet_block_avg.h"

namespace {

int const kFrames = 6000;

std::vector<kado_test::ScriptedScoreFrame> Scores()
{
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    std::vector<kado_test::ScriptedScoreFrame> frames;
    for (int f = 0; f < kFrames; ++f) {
        bool const speech = (f / 100) % 3 != 2;
        float const b = speech ? 4.0f : -4.0f;
        frames.push_back(
            {Kado::statusOkE, Kado::dataOkE, {noise(rng) - b / 2, noise(rng) - b, noise(rng) + b}});
    }
    return frames;
}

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

template <class Detector>
void Run(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    kado_test::ScriptedObsModel model(3, Scores());
    AcceptingClient client;
    FramePeriod period;
    Kado::CallBack callback(&client, &period);
    Kado::ParamSet params;
    params.insert("engine_callback", "Kado::CallBack*", static_cast<void const*>(&callback));
    params.insert("lead", 3);
    params.insert("lag", 2);
    params.insert("slack", 2);
    Detector detector(params, &model);
    Kado::ParamSet segment;
    long frames = 0;
    long allocations = 0;
    for (auto _ : state) {
        model.open_segment(segment);
        if (!detector.open_segment(segment)) {
            state.SkipWithError("open_segment failed");
            return;
        }
        long const before = kado_bench::allocations();
        Kado::DataStatus status;
        int rc;
        while ((rc = detector.read_frame(nullptr, true, &status)) == Kado::statusOkE) {
            ++frames;
            benchmark::DoNotOptimize(status);
        }
        allocations += kado_bench::allocations() - before;
        detector.close_segment();
        if (rc != Kado::statusEofE) {
            state.SkipWithError("read failed");
            return;
        }
    }
    kado_bench::ReportFrameRate(state, frames, allocations);
}

}  // namespace

static void BM_SpDet60s(benchmark::State& state) { Run<Kado::SpDet>(state); }
BENCHMARK(BM_SpDet60s)->Unit(benchmark::kMillisecond);

static void BM_SpDetBlockAvg60s(benchmark::State& state) { Run<Kado::SpDetBlockAvg>(state); }
BENCHMARK(BM_SpDetBlockAvg60s)->Unit(benchmark::kMillisecond);
