// Whole recognition through the engine: the tone language's sequence test
// set (generated utterances of one to five words, held-out seeds) fed in
// 20 ms packets, each followed by run(1), then the end of data, the 5-best
// result and the end of the segment.
//
// BM_ToneRecognition reports the real-time factor (CPU seconds over audio
// seconds), audio seconds per CPU second, the shares of the run time spent
// in the front end (the labeler's reads), the labeler and the search (the
// engine's own profiling timers), and allocations per frame while the
// utterance runs (the packets after the segment's opening).
//
// BM_ToneAdaptedRecognition runs the same test set through the package with
// per-call adaptation (its second task adapts after every utterance), with
// adaptation off (0) and on (1): the real-time factor, the adaptation's time
// (the timer "fmllr") per utterance and as a share of the audio's duration,
// and allocations per frame while the utterance runs.
//
// BM_TonePacketsFacade and BM_TonePacketsComposition feed the same packets
// once through the engine's addAudio and run, once through its composition
// directly (load_data and run), for the facade's share per 10 ms packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bench_grammar.h"
#include "bench_logger.h"
#include "clock_timer.h"
#include "engine_composition_kado.h"
#include "engine_driver.h"
#include "engine_feed.h"
#include "fmllr_ctrl_kado.h"
#include "labeler_model.h"
#include "tone_language.h"

namespace {

struct System {
    std::vector<uint32_t> package;
    std::vector<uint32_t> adapting;
    std::string sequence;
    std::vector<std::vector<int16_t>> utterances;
    double audio_seconds = 0.0;
    std::string error;
};

System const& TheSystem()
{
    static System* system = [] {
        kado_bench::EnsureMasterLogger();
        auto* s = new System;
        kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(1);
        kado_tools::LabelerModelRecipe recipe;
        std::vector<float> init_mean;
        kado_tools::LabelerModel model;
        if (!kado_tools::TrainToneModel(language, kado_tools::ToneTraining(), recipe, init_mean,
                                        s->error) ||
            !kado_tools::BuildLabelerModel(recipe, model, s->error))
            return s;
        s->package = kado_tools::TonePackageImage(model, init_mean);
        kado_tools::ToneAdaptation adaptation;
        if (!kado_tools::ToneAdaptationObjects(
                language, recipe, init_mean, kado_tools::ToneTraining(), 100, adaptation, s->error))
            return s;
        s->adapting = kado_tools::ToneAdaptingPackageImage(language, model, init_mean, adaptation);
        std::string const table = kado_bench::ProgramDir() + "/tone_leaves.txt";
        std::ofstream(table) << kado_tools::ToneLeafTable(language);
        std::string const phones = kado_bench::ProgramDir() + "/tone_phones.txt";
        std::ofstream(phones) << kado_tools::TonePhoneTable(language);
        s->sequence = kado_bench::CompileGrammar(
            "--grammar", kado_tools::ToneSequenceGrammar(language, 5), "tone_sequence",
            {"--leaf-table", table, "--phone-table", phones});
        if (s->sequence.empty()) s->error = "the grammar compiler refused the sequence grammar";
        kado_tools::ToneConditions conditions;
        conditions.level_range_db = 0.0;
        for (int u = 0; u < 40; ++u) {
            s->utterances.push_back(kado_tools::GenerateRandomToneUtterance(language, 5, conditions,
                                                                            8000000 + uint64_t(u))
                                        .samples);
            s->audio_seconds += double(s->utterances.back().size()) / kado_tools::kToneRate;
        }
        return s;
    }();
    return *system;
}

// An engine over the package with the sequence grammar active; false with
// the benchmark skipped when it cannot be made.
bool Start(benchmark::State& state, kado_tools::EngineDriver& engine, bool adapting = false)
{
    System const& s = TheSystem();
    std::vector<uint32_t> const& package = adapting ? s.adapting : s.package;
    std::string error = s.error;
    int id = -1;
    if (error.empty() && engine.initialize(package.data(), package.size() * 4, error) &&
        (id = engine.define_grammar("sequence", "Tone", s.sequence, error)) >= 0 &&
        engine.activate({id}, error))
        return true;
    state.SkipWithError(error.c_str());
    return false;
}

double Accumulated(ClockTimerUnit* timer) { return timer ? timer->ElapsedSec(0) : 0.0; }

void BM_ToneRecognition(benchmark::State& state)
{
    kado_tools::EngineDriver tone_engine;
    if (!Start(state, tone_engine)) return;
    Kado::KadoLxEngine& engine = tone_engine.engine();
    System const& s = TheSystem();
    int const packet = kado_tools::kToneRate / 50;
    double cpu = 0.0, audio = 0.0;
    long frames = 0, running_allocations = 0;
    double const run0 = Accumulated(runTimerS), search0 = Accumulated(searchTimerS);
    double const model0 = Accumulated(obsmodelTimerS), fe0 = Accumulated(feTimerS);
    for (auto _ : state) {
        double const start = kado_tools::ThreadCpuSeconds();
        for (std::vector<int16_t> const& samples : s.utterances) {
            if (!kado_bench::FeedUtterance(engine, samples, packet, true, running_allocations)) {
                state.SkipWithError(engine.errorInfoM.get_message().c_str());
                return;
            }
            frames += long(samples.size()) / kado_tools::kToneShift;
        }
        cpu += kado_tools::ThreadCpuSeconds() - start;
        audio += s.audio_seconds;
    }
    double const run = Accumulated(runTimerS) - run0;
    double const search = Accumulated(searchTimerS) - search0;
    double const model = Accumulated(obsmodelTimerS) - model0;
    double const fe = Accumulated(feTimerS) - fe0;
    state.counters["real_time_factor"] = audio > 0 ? cpu / audio : 0.0;
    state.counters["audio_s_per_cpu_s"] = cpu > 0 ? audio / cpu : 0.0;
    if (run > 0) {
        state.counters["front_end_share"] = fe / run;
        state.counters["labeler_share"] = (model - fe) / run;
        state.counters["search_share"] = (search - model) / run;
    }
    state.counters["allocs_per_frame"] =
        frames > 0 ? double(running_allocations) / double(frames) : 0.0;
}
BENCHMARK(BM_ToneRecognition)->Unit(benchmark::kMillisecond);

void BM_ToneAdaptedRecognition(benchmark::State& state)
{
    kado_tools::EngineDriver tone_engine;
    if (!Start(state, tone_engine, true)) return;
    Kado::KadoLxEngine& engine = tone_engine.engine();
    bool const adapt = state.range(0) != 0;
    if (!adapt) {
        Kado::ParamSet off;
        off.insert("fmllr_ctrl.enable-adaptation", "false");
        engine.setParam(off);
    }
    System const& s = TheSystem();
    int const packet = kado_tools::kToneRate / 50;
    double cpu = 0.0, audio = 0.0;
    long frames = 0, utterances = 0, running_allocations = 0;
    double const fmllr0 = Accumulated(Kado::fmllrTimerS);
    for (auto _ : state) {
        double const start = kado_tools::ThreadCpuSeconds();
        for (std::vector<int16_t> const& samples : s.utterances) {
            if (!kado_bench::FeedUtterance(engine, samples, packet, true, running_allocations)) {
                state.SkipWithError(engine.errorInfoM.get_message().c_str());
                return;
            }
            frames += long(samples.size()) / kado_tools::kToneShift;
            ++utterances;
        }
        cpu += kado_tools::ThreadCpuSeconds() - start;
        audio += s.audio_seconds;
    }
    double const fmllr = Accumulated(Kado::fmllrTimerS) - fmllr0;
    state.counters["real_time_factor"] = audio > 0 ? cpu / audio : 0.0;
    state.counters["fmllr_share_of_audio"] = audio > 0 ? fmllr / audio : 0.0;
    state.counters["fmllr_ms_per_utterance"] =
        utterances > 0 ? 1e3 * fmllr / double(utterances) : 0.0;
    state.counters["allocs_per_frame"] =
        frames > 0 ? double(running_allocations) / double(frames) : 0.0;
}
BENCHMARK(BM_ToneAdaptedRecognition)
    ->ArgName("adapt")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// Feeds the test set's packets; through the composition directly when
// direct is set, the segment still opened and closed by the engine.
void Packets(benchmark::State& state, bool direct)
{
    kado_tools::EngineDriver tone_engine;
    if (!Start(state, tone_engine)) return;
    Kado::KadoLxEngine& engine = tone_engine.engine();
    Kado::EngineComposition& composition = *engine.get_active_composition();
    System const& s = TheSystem();
    int const packet = kado_tools::kToneRate / 100;
    long packets = 0;
    double cpu = 0.0;
    for (auto _ : state) {
        for (std::vector<int16_t> const& samples : s.utterances) {
            // The segment opens with the first packet, outside the measure.
            if (!engine.addAudio(const_cast<int16_t*>(samples.data()), packet, false)) {
                state.SkipWithError(engine.errorInfoM.get_message().c_str());
                return;
            }
            double const start = kado_tools::ThreadCpuSeconds();
            for (size_t at = size_t(packet); at + size_t(packet) <= samples.size();
                 at += size_t(packet)) {
                int16_t* data = const_cast<int16_t*>(samples.data() + at);
                bool const ok =
                    direct ? composition.load_data(data, packet, false) == Kado::statusOkE &&
                                 composition.run(false) != Kado::statusErrE
                           : engine.addAudio(data, packet, false) &&
                                 engine.run(Kado::runUntilIdleE) != Kado::statusErrE;
                if (!ok) {
                    state.SkipWithError("a packet failed");
                    return;
                }
                ++packets;
            }
            cpu += kado_tools::ThreadCpuSeconds() - start;
            Kado::BasicSearchResult<float> result;
            engine.addAudio(nullptr, 0, false);
            engine.run(Kado::runUntilIdleE);
            engine.get_result(result, 1);
            engine.stop(Kado::stopSegmentE);
        }
    }
    state.counters["us_per_packet"] = packets > 0 ? 1e6 * cpu / double(packets) : 0.0;
    state.counters["real_time_factor"] = packets > 0 ? cpu / (0.010 * double(packets)) : 0.0;
}

void BM_TonePacketsFacade(benchmark::State& state) { Packets(state, false); }
void BM_TonePacketsComposition(benchmark::State& state) { Packets(state, true); }
BENCHMARK(BM_TonePacketsFacade)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TonePacketsComposition)->Unit(benchmark::kMillisecond);

}  // namespace
