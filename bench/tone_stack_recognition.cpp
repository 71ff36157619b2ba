// Whole recognition through the engine with the stack decoder: held-out
// sentences of the tone language's word process (clean), fed in 20 ms
// packets, each followed by a run until idle, then the end of data, the
// 5-best result and the end of the segment.
//
// BM_ToneStackRecognition reports the real-time factor (CPU seconds over
// audio seconds), the shares of the run time spent in the front end (the
// labeler's reads of features) and in the labeler with the stack decoder
// (the search's frame processing less the front end; the decoder computes
// the labels as it reads them), from the engine's own profiling timers,
// allocations per frame while the utterance runs (the
// packets after the segment's opening), and the latency from the last
// speech frame (the end of the last word's last state) to the run that
// answers the end of the utterance, in frames.
//
// BM_ToneStackResidentMemory recognises 1,000 utterances (the held-out
// sentences in turn) through one engine and reports the resident set after
// the first 100 and after all 1,000, and its growth between them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "clock_timer.h"
#include "engine_driver.h"
#include "tone_language.h"
#include "tone_stack.h"
#include "vocabulary_package.h"

namespace {

struct StackBenchSystem {
    kado_tools::ToneStackSystem system;
    std::vector<std::vector<int16_t>> utterances;
    std::vector<long> last_speech_frames;
    double audio_seconds = 0.0;
    std::string error;
};

StackBenchSystem const& TheStackSystem()
{
    static StackBenchSystem* system = [] {
        kado_bench::EnsureMasterLogger();
        auto* s = new StackBenchSystem;
        if (!kado_tools::BuildToneStackSystem(s->system, s->error)) return s;
        kado_tools::ToneConditions conditions;
        conditions.level_range_db = 0.0;
        for (int u = 0; u < 40; ++u) {
            uint64_t const seed = 63000000 + uint64_t(u);
            kado_tools::ToneUtterance const utterance = kado_tools::GenerateToneUtterance(
                s->system.language, kado_tools::DrawToneSentence(s->system.process, seed),
                conditions, seed);
            int64_t last = 0;
            for (kado_tools::ToneSegment const& segment : utterance.segments)
                if (segment.unit != 0) last = std::max(last, segment.end);
            s->last_speech_frames.push_back(long(last / kado_tools::kToneShift));
            s->utterances.push_back(utterance.samples);
            s->audio_seconds += double(utterance.samples.size()) / kado_tools::kToneRate;
        }
        return s;
    }();
    return *system;
}

double Elapsed(ClockTimerUnit* timer) { return timer ? timer->ElapsedSec(0) : 0.0; }

// The engine over the stack package with the words' vocabulary (and the
// trigram) defined and activated.
struct StackBenchEngine {
    kado_tools::EngineDriver driver;
    kado_tools::VocabularyPackage vocabulary;
    Kado::ParamSet lm;
    std::string error;

    bool start(StackBenchSystem const& s)
    {
        error = s.error;
        s.system.trigram.publish(lm);
        int id = -1;
        return error.empty() &&
               driver.initialize(s.system.stack_package.data(), s.system.stack_package.size() * 4,
                                 error) &&
               vocabulary.read(s.system.vocabulary_image.data(),
                               s.system.vocabulary_image.size() * 4, error) &&
               (id = driver.define_vocabulary("words", "Tone", vocabulary.params, lm, error)) >=
                   0 &&
               driver.activate({id}, error);
    }
};

long ResidentKb()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ToneStackRecognition(benchmark::State& state)
{
    StackBenchSystem const& s = TheStackSystem();
    StackBenchEngine e;
    if (!e.start(s)) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    Kado::KadoLxEngine& engine = e.driver.engine();
    int const packet = kado_tools::kToneRate / 50;
    double cpu = 0.0, audio = 0.0;
    long frames = 0, running_allocations = 0, latency = 0, utterances = 0;
    double const run0 = Elapsed(runTimerS), search0 = Elapsed(searchTimerS);
    double const fe0 = Elapsed(feTimerS);
    for (auto _ : state) {
        double const start = kado_tools::ThreadCpuSeconds();
        for (size_t u = 0; u < s.utterances.size(); ++u) {
            std::vector<int16_t> const& samples = s.utterances[u];
            long ended_at = -1;
            for (size_t at = 0; at < samples.size(); at += size_t(packet)) {
                int const count = int(std::min(samples.size() - at, size_t(packet)));
                long const before = kado_bench::allocations();
                if (!engine.addAudio(const_cast<int16_t*>(samples.data() + at), count, false)) {
                    state.SkipWithError(engine.errorInfoM.get_message().c_str());
                    return;
                }
                int const rc = engine.run(Kado::runUntilIdleE);
                if (rc == Kado::statusErrE) {
                    state.SkipWithError(engine.errorInfoM.get_message().c_str());
                    return;
                }
                if (at > 0) running_allocations += kado_bench::allocations() - before;
                if (rc == Kado::statusEofE && ended_at < 0)
                    ended_at = long((at + size_t(count)) / kado_tools::kToneShift);
            }
            Kado::BasicSearchResult<float> result;
            if (!engine.addAudio(nullptr, 0, false) ||
                engine.run(Kado::runUntilIdleE) == Kado::statusErrE ||
                !engine.get_result(result, 5) || !engine.stop(Kado::stopSegmentE)) {
                state.SkipWithError(engine.errorInfoM.get_message().c_str());
                return;
            }
            long const total = long(samples.size()) / kado_tools::kToneShift;
            if (ended_at < 0) ended_at = total;
            latency += ended_at - s.last_speech_frames[u];
            frames += total;
            ++utterances;
        }
        cpu += kado_tools::ThreadCpuSeconds() - start;
        audio += s.audio_seconds;
    }
    double const run = Elapsed(runTimerS) - run0;
    double const search = Elapsed(searchTimerS) - search0;
    double const fe = Elapsed(feTimerS) - fe0;
    state.counters["real_time_factor"] = audio > 0 ? cpu / audio : 0.0;
    if (run > 0) {
        state.counters["front_end_share"] = fe / run;
        state.counters["labeler_and_decoder_share"] = (search - fe) / run;
    }
    state.counters["allocs_per_frame"] =
        frames > 0 ? double(running_allocations) / double(frames) : 0.0;
    state.counters["latency_frames"] = utterances > 0 ? double(latency) / double(utterances) : 0.0;
}
BENCHMARK(BM_ToneStackRecognition)->Unit(benchmark::kMillisecond);

void BM_ToneStackResidentMemory(benchmark::State& state)
{
    StackBenchSystem const& s = TheStackSystem();
    StackBenchEngine e;
    if (!e.start(s)) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    int const packet = kado_tools::kToneRate / 50;
    long after100 = 0, after1000 = 0;
    for (auto _ : state) {
        for (int u = 0; u < 1000; ++u) {
            kado_tools::Recognition result;
            if (!e.driver.recognize(s.utterances[size_t(u) % s.utterances.size()], packet, 5,
                                    result, e.error)) {
                state.SkipWithError(e.error.c_str());
                return;
            }
            if (u == 99) after100 = ResidentKb();
        }
        after1000 = ResidentKb();
    }
    state.counters["rss_kb_after_100"] = double(after100);
    state.counters["rss_kb_after_1000"] = double(after1000);
    state.counters["rss_growth_kb"] = double(after1000 - after100);
}
BENCHMARK(BM_ToneStackResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
