// Dictation of one read sentence of the test data ("librivox", the shortest)
// through the engine's stack decoder with the vocabulary of every word of
// the public trigram that the dictionary pronounces and the trigram's store
// mapped from its file (converted once into the build tree, outside the
// timing).  The sentence is fed in 20 ms packets, each followed by a run
// until idle, then the end of data, the best result and the end of the
// segment.
//
// Reports the real-time factor (thread CPU over audio), the shares of the
// run time in the front end (the labeler's reads of features) and in the
// labeler with the stack decoder (the search's frame processing less the
// front end), from the engine's own profiling timers, and the allocations
// per frame while the utterance runs (the packets after the segment's
// opening), counted from the second iteration on.  Without the public
// packages the benchmark stops with the reason.
//
// On the shared development machine, before and after the first utterance
// started at the sentence start (two runs each): real-time factor 0.060 /
// 0.045 before, 0.047 / 0.046 after; no allocation per frame either way.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "build_tree.h"
#include "clock_timer.h"
#include "real_speech_dictation.h"
#include "speech_set.h"

namespace {

struct DictationBench {
    std::string error;
    kado_tools::DictationFile file;
    std::vector<int16_t> samples;
    kado_tools::Dictation dictation;
};

DictationBench& TheBench()
{
    static DictationBench* bench = [] {
        kado_bench::EnsureMasterLogger();
        auto* b = new DictationBench;
        std::string const model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
        std::string const dir = kado_test::binary_path("bench/dictation");
        mkdir(dir.c_str(), 0755);
        kado_tools::DictationBuild build;
        std::vector<kado_tools::DictationFile> files;
        std::string const missing = kado_tools::MissingSpeechFiles(model, data);
        if (!missing.empty()) {
            b->error = "the public model or test data is not installed: missing " + missing;
            return b;
        }
        if (!kado_tools::PrepareDictation(model, data, dir, build, b->error) ||
            !kado_tools::ListLibriVox(data, files, b->error))
            return b;
        b->file = *std::min_element(
            files.begin(), files.end(),
            [](kado_tools::DictationFile const& x, kado_tools::DictationFile const& y) {
                return x.seconds < y.seconds;
            });
        if (!kado_tools::ReadRecording(b->file.path, b->samples, b->error)) return b;
        kado_tools::LoadDictation(dir, kado_tools::RecordingParams(), b->dictation, b->error);
        return b;
    }();
    return *bench;
}

double Elapsed(ClockTimerUnit* timer) { return timer ? timer->ElapsedSec(0) : 0.0; }

void BM_DictationRecognition(benchmark::State& state)
{
    DictationBench& b = TheBench();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    Kado::KadoLxEngine& engine = b.dictation.engine.engine();
    int const packet = 320;
    double cpu = 0.0, audio = 0.0;
    long frames = 0, allocations = 0, iteration = 0;
    double const run0 = Elapsed(runTimerS), search0 = Elapsed(searchTimerS);
    double const fe0 = Elapsed(feTimerS);
    for (auto _ : state) {
        double const start = kado_tools::ThreadCpuSeconds();
        bool const counted = iteration++ > 0;
        std::vector<int16_t> const& samples = b.samples;
        for (size_t at = 0; at < samples.size(); at += size_t(packet)) {
            int const count = int(std::min(samples.size() - at, size_t(packet)));
            long const before = kado_bench::allocations();
            if (!engine.addAudio(const_cast<int16_t*>(samples.data() + at), count, false) ||
                engine.run(Kado::runUntilIdleE) == Kado::statusErrE) {
                state.SkipWithError(engine.errorInfoM.get_message().c_str());
                return;
            }
            if (counted && at > 0) allocations += kado_bench::allocations() - before;
        }
        Kado::BasicSearchResult<float> result;
        if (!engine.addAudio(nullptr, 0, false) ||
            engine.run(Kado::runUntilIdleE) == Kado::statusErrE || !engine.get_result(result, 1) ||
            !engine.stop(Kado::stopSegmentE)) {
            state.SkipWithError(engine.errorInfoM.get_message().c_str());
            return;
        }
        if (counted) frames += long(samples.size()) / 160;
        cpu += kado_tools::ThreadCpuSeconds() - start;
        audio += double(samples.size()) / 16000.0;
    }
    double const run = Elapsed(runTimerS) - run0;
    double const search = Elapsed(searchTimerS) - search0;
    double const fe = Elapsed(feTimerS) - fe0;
    state.counters["real_time_factor"] = audio > 0 ? cpu / audio : 0.0;
    if (run > 0) {
        state.counters["front_end_share"] = fe / run;
        state.counters["labeler_and_decoder_share"] = (search - fe) / run;
    }
    state.counters["allocs_per_frame"] = frames > 0 ? double(allocations) / double(frames) : 0.0;
    state.counters["vocabulary_words"] = b.dictation.words;
}
BENCHMARK(BM_DictationRecognition)->Unit(benchmark::kMillisecond);

}  // namespace
