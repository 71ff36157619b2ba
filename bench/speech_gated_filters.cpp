// The two speech-gated filters over 60 s of 10 ms PCM frames (6000 frames
// of 80 samples at 8 kHz) and a detector status stream of one second of
// silence, then speech.  SpdetFilter stores the detector's frames in a ring
// of 64 frames and hands every frame to a client's save-audio call-back.
// "frames_per_second" is the rate of the frames the filter delivers;
// "allocs_per_frame" counts the allocations while the frames flow (the
// segment is opened outside the count).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "alloc_counter.h"
#include "asr_engine_kado.h"
#include "bench_logger.h"
#include "callback_kado.h"
#include "frame_rate.h"
#include "front_end_kado.h"
#include "spdet_filter_impl_kado.h"
#include "spdet_mnr_filter_impl_kado.h"

namespace {

// Pulls a minute of audio through a speech-gated filter that reads from two in-memory sources, one
// with samples and one with only a status word per frame. Both sources are the same class, rewound
// at the start of each iteration, so one pair serves the whole run. A shared template builds the
// call-back and the parameters, opens the sources and then the filter, and reads until the end of
// the segment. The benchmarks differ only in the filter type and in whether reads may block.
int const kFrames = 6000;
int const kSamples = 80;
int const kLeadingSilence = 100;

// A segment of frames held in memory, seekable; it allocates nothing while
// it is read.
class Frames : public Kado::FrontEndCtrl<float> {
public:
    // The number of statuses sets the length of the segment, so values must hold dim entries for
    // each status; with dim 0 it may be empty.
    Frames(int dim, std::vector<float> values, std::vector<uint32_t> statuses)
        : dimM(dim), valuesM(std::move(values)), statusesM(std::move(statuses))
    {}
    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return indexM; }
    // Either output may be null and is then skipped. The index moves only when a frame is
    // delivered, so reads at the end keep returning statusEofE. The blocking argument is ignored
    // because the data is always there.
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        if (indexM >= static_cast<int>(statusesM.size())) return Kado::statusEofE;
        // Frame i starts at i * dimM: with 80 samples, frame 2 starts at value 160.
        if (out && dimM > 0) std::copy_n(valuesM.begin() + long(indexM) * dimM, dimM, out);
        if (status) status->set_word(statusesM[size_t(indexM)]);
        ++indexM;
        return Kado::statusOkE;
    }
    // Takes the position unchecked, so it must not be negative; one past the end makes the next
    // read return statusEofE.
    bool set_frame_index(int frame) override
    {
        indexM = frame;
        return true;
    }
    bool open_segment(Kado::ParamSet const&) override
    {
        indexM = 0;
        return true;
    }

private:
    int dimM;
    std::vector<float> valuesM;
    std::vector<uint32_t> statusesM;
    // The frame that the next read will deliver, not the last one delivered.
    int indexM = 0;
};

Frames Pcm()
{
    std::vector<float> samples(size_t(kFrames) * kSamples);
    // A repeatable pattern of whole numbers from -1000 to 1000: sample 0 is -1000, and sample 1 is
    // 7919 % 2001 - 1000 = 916.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>((i * 7919) % 2001) - 1000.0f;
    return Frames(kSamples, samples, std::vector<uint32_t>(size_t(kFrames), Kado::dataOkE));
}

Frames Detector()
{
    std::vector<uint32_t> statuses(size_t(kFrames), Kado::dataOkE);
    // Overwrites the first 100 of the 6000 statuses, which is one second at 10 ms a frame.
    std::fill_n(statuses.begin(), kLeadingSilence, uint32_t(Kado::dataSilenceE));
    return Frames(0, {}, statuses);
}

class AcceptingClient : public Kado::AsrEngine::Callbacks {
public:
    bool AudioCallBack(int, int) override { return true; }
    bool SpeechCallBack(int, int) override { return true; }
    bool SaveAudioCallBack(float* samples, int, int) override
    {
        benchmark::DoNotOptimize(samples);
        return true;
    }
};

class FramePeriod : public Kado::CallBackEngineItf {
public:
    int get_frame_period() const override { return 10; }
};

template <class Filter>
void Run(benchmark::State& state, bool blocking)
{
    kado_bench::EnsureMasterLogger();
    Frames pcm = Pcm();
    Frames detector = Detector();
    AcceptingClient client;
    FramePeriod period;
    Kado::CallBack callback(&client, &period);
    Kado::ParamSet params;
    // The call-back travels as an untyped pointer beside its type name, so the string must match
    // the real type. The objects behind it are declared before the filter and so outlive it.
    params.insert("engine_callback", "Kado::CallBack*", static_cast<void const*>(&callback));
    params.insert("make_save_audio_callback", true);
    params.insert("store_spdet_features", true);
    params.insert("spdet_buffer.circular", true);
    params.insert("spdet_buffer.size", 64);
    Filter filter(params, &pcm, &detector);
    Kado::ParamSet segment;
    std::vector<float> frame(static_cast<size_t>(kSamples));
    long frames = 0;
    long allocations = 0;
    for (auto _ : state) {
        // Rewinds both sources to frame 0; without this, a later iteration would go on from where
        // the last one stopped reading.
        pcm.open_segment(segment);
        detector.open_segment(segment);
        if (!filter.open_segment(segment)) {
            state.SkipWithError("open_segment failed");
            return;
        }
        long const before = kado_bench::allocations();
        Kado::DataStatus status;
        int rc;
        // A wait code keeps the loop going, and only lower codes end it. The return code itself is
        // added to the count, which therefore relies on a delivered frame being worth 1 and a wait
        // 0.
        while ((rc = filter.read_frame(frame.data(), blocking, &status)) >= Kado::statusWaitE) {
            frames += rc;
            benchmark::DoNotOptimize(status);
        }
        allocations += kado_bench::allocations() - before;
        // A segment that ends in anything but the regular end would give a rate over too few
        // frames, so the run is reported as failed.
        if (rc != Kado::statusEofE) {
            state.SkipWithError("read failed");
            return;
        }
    }
    kado_bench::ReportFrameRate(state, frames, allocations);
}

}  // namespace

static void BM_SpdetFilter60s(benchmark::State& state)
{
    Run<Kado::SpdetFilter<float>>(state, true);
}
BENCHMARK(BM_SpdetFilter60s)->Unit(benchmark::kMicrosecond);

static void BM_SpdetMNRFilter60s(benchmark::State& state)
{
    Run<Kado::SpdetMNRFilter<float>>(state, true);
}
BENCHMARK(BM_SpdetMNRFilter60s)->Unit(benchmark::kMicrosecond);

// Asks for reads that may not block. The sources here never return a wait code, so any wait comes
// from the filter itself.
static void BM_SpdetMNRFilter60sNonBlocking(benchmark::State& state)
{
    Run<Kado::SpdetMNRFilter<float>>(state, false);
}
BENCHMARK(BM_SpdetMNRFilter60sNonBlocking)->Unit(benchmark::kMicrosecond);
