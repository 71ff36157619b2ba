// The bridge's save call-back per 10 ms frame of 16 kHz speech (160
// samples) in each save format, into a file in memory: microseconds per
// frame, allocations per frame after the first utterance, and the bytes
// stored per second of speech.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "kadolx_bridge.h"
#include "logfile.h"
#include "pap_direct.h"
#include "saved_recording.h"

namespace {

// Three registered benchmarks share saveFrames and differ only in the mode they pass. It fills in
// the state of a local PAP_Direct, publishes that object through the global PAP_Dir, and saves a
// short warm-up recording before it counts anything. Each iteration then hands one frame to
// SaveAudioCallBack. StartSavedRecording opens a recording and Stop_Saving ends it, and
// stored_bytes is read only after that stop.
const int kRate = 16000;
const int kFrame = 160;
const int kFramesPerRecording = 6000;  // one minute

std::vector<float> frames(int count)
{
    std::vector<float> out(static_cast<size_t>(count) * kFrame);
    for (size_t i = 0; i < out.size(); ++i) {
        double t = static_cast<double>(i) / kRate;
        // The two tones together stay within 7000 * 1.5 = 10500, inside the 16-bit range although
        // the samples are floats.
        out[i] = static_cast<float>(
            7000 * (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 730 * t)));
    }
    return out;
}

void saveFrames(benchmark::State& state, int mode)
{
    LoggerP->Set_Log_Level(0xffffffffu, 0);
    PAP_Direct audio;
    PAP_Dir = &audio;
    PapState& s = pap_state(audio);
    s.mode = mode;
    // Modes 1 and 2 pass this same block size to the converter below; mode 0 leaves the converter
    // uninitialized.
    s.source_block = mode == 0 ? 256 : mode == 1 ? 512 : 1010;
    s.dest_block = 256;
    if (mode != 0)
        s.conv.Initialize(mode == 1 ? 5 : 9, 8000, s.source_block, 256, 13, 36, nullptr, 220, 512,
                          512, 24, 1.0f);
    s.adpcm_size = 4096;
    s.adpcm_buffer = static_cast<char*>(std::malloc(4096));
    int fd = memfd_create("saved", 0);
    CallBack callback;
    std::vector<float> audio_frames = frames(kFramesPerRecording);

    // A first utterance: the converter's buffers and the label pool exist.
    kado_bench::StartSavedRecording(s, fd, kRate);
    for (int k = 0; k < 100; ++k)
        callback.SaveAudioCallBack(audio_frames.data() + k * kFrame, kFrame, k % 50 < 40);
    audio.Stop_Saving();
    kado_bench::StartSavedRecording(s, fd, kRate);

    long before = kado_bench::allocations();
    int frame = 0;
    int64_t stored = 0, speech_frames = 0;
    for (auto _ : state) {
        // Speech with a pause of 100 ms in every second.
        int is_speech = frame % 100 < 90;
        callback.SaveAudioCallBack(audio_frames.data() + frame * kFrame, kFrame, is_speech);
        speech_frames += is_speech;
        // The buffer holds 6000 frames, so the index has to return to 0 here or the next call
        // would read past its end.
        if (++frame == kFramesPerRecording) {
            // Only the clock stops: allocations made while one recording ends and the next starts
            // still count.
            state.PauseTiming();
            audio.Stop_Saving();
            stored += s.stored_bytes;
            kado_bench::StartSavedRecording(s, fd, kRate);
            frame = 0;
            state.ResumeTiming();
        }
    }
    long after = kado_bench::allocations();
    audio.Stop_Saving();
    stored += s.stored_bytes;
    s.pcm_state = PCM_IDLE;
    // The global must not keep the address of audio, which is destroyed on return.
    PAP_Dir = nullptr;
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(after - before) / state.iterations());
    // At 100 frames per second, the 5400 speech frames of a full recording count as 54 seconds;
    // pauses are left out of the divisor.
    state.counters["stored_bytes_per_speech_second"] =
        speech_frames ? static_cast<double>(stored) * 100.0 / speech_frames : 0.0;
}

void BM_SaveAudioLinear(benchmark::State& state) { saveFrames(state, 0); }
BENCHMARK(BM_SaveAudioLinear)->Unit(benchmark::kMicrosecond);

void BM_SaveAudioMuLaw(benchmark::State& state) { saveFrames(state, 1); }
BENCHMARK(BM_SaveAudioMuLaw)->Unit(benchmark::kMicrosecond);

void BM_SaveAudioAdpcm(benchmark::State& state) { saveFrames(state, 2); }
BENCHMARK(BM_SaveAudioAdpcm)->Unit(benchmark::kMicrosecond);

}  // namespace
