// Recognition of real speech through the engine: the public model converted
// once (by the converter program, into the build tree beside this program),
// the five cards recordings with the cards grammar, fed in 20 ms packets,
// each followed by run(1), then the end of data, the 5-best result and the
// end of the segment.
//
// BM_RealSpeechCards reports the real-time factor (CPU seconds over audio
// seconds) and the allocations per 10 ms frame while an utterance runs
// (the packets after the segment's opening).  Skipped when the public model
// and recordings are not installed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_grammar.h"
#include "bench_logger.h"
#include "engine_driver.h"
#include "engine_feed.h"
#include "grammar_front.h"
#include "real_speech.h"
#include "speech_set.h"

namespace {

struct System {
    std::vector<uint32_t> package;
    size_t package_size = 0;
    kado_tools::SpeechGrammars grammars;
    std::vector<std::vector<int16_t>> utterances;
    double audio_seconds = 0.0;
    std::string error;
};

System const& TheSystem()
{
    static System* system = [] {
        kado_bench::EnsureMasterLogger();
        auto* s = new System;
        std::string const missing =
            kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
        if (!missing.empty()) {
            s->error = "the public model and recordings are not installed: missing " + missing;
            return s;
        }
        std::string const dir = kado_bench::ProgramDir();
        std::string const tools = dir + "/../tools/";
        if (kado_tools::RunProgram({tools + "real_speech_convert", dir}, dir + "/convert.errors",
                                   s->error) != 0) {
            if (s->error.empty()) s->error = "the converter failed (see convert.errors)";
            return s;
        }
        std::vector<kado_tools::Recording> recordings;
        if (!kado_tools::ReadImage(dir + "/real_speech.pkg", s->package, s->package_size)) {
            s->error = "no package from the converter";
            return s;
        }
        if (!kado_tools::BuildSpeechGrammars(kado_tools::kPublicModelDir,
                                             kado_tools::kPublicDataDir, tools + "grammar_compiler",
                                             dir, s->grammars, s->error) ||
            !kado_tools::ListRecordings(kado_tools::kPublicDataDir, recordings, s->error))
            return s;
        for (kado_tools::Recording const& r : recordings) {
            if (r.grammar != kado_tools::SpeechGrammar::kCards) continue;
            s->utterances.emplace_back();
            if (!kado_tools::ReadRecording(r.path, s->utterances.back(), s->error)) return s;
            s->audio_seconds += double(s->utterances.back().size()) / 16000.0;
        }
        return s;
    }();
    return *system;
}

void BM_RealSpeechCards(benchmark::State& state)
{
    System const& s = TheSystem();
    kado_tools::EngineDriver real_engine;
    std::string error = s.error;
    int id = -1;
    // The package names its filter file beside itself.
    Kado::ParamSet params = kado_tools::RecordingParams();
    params.insert("package_file", kado_bench::ProgramDir() + "/real_speech.pkg");
    if (!error.empty() ||
        !real_engine.initialize(s.package.data(), s.package_size, error, params) ||
        (id = real_engine.define_grammar("cards", kado_tools::kRealLanguage, s.grammars.cards,
                                         error)) < 0 ||
        !real_engine.activate({id}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Kado::KadoLxEngine& engine = real_engine.engine();
    int const packet = 320;
    double cpu = 0.0, audio = 0.0;
    long frames = 0, running_allocations = 0;
    for (auto _ : state) {
        double const start = kado_tools::ThreadCpuSeconds();
        for (std::vector<int16_t> const& samples : s.utterances) {
            if (!kado_bench::FeedUtterance(engine, samples, packet, false, running_allocations)) {
                state.SkipWithError(engine.errorInfoM.get_message().c_str());
                return;
            }
            frames += long(samples.size()) / 160;
        }
        cpu += kado_tools::ThreadCpuSeconds() - start;
        audio += s.audio_seconds;
    }
    state.counters["real_time_factor"] = audio > 0 ? cpu / audio : 0.0;
    state.counters["allocs_per_frame"] =
        frames > 0 ? double(running_allocations) / double(frames) : 0.0;
}
BENCHMARK(BM_RealSpeechCards)->Unit(benchmark::kMillisecond);

}  // namespace
