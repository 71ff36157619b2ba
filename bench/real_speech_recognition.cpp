// Recognition of real speech through the engine: the public model converted
// once (by the converter program, into the build tree beside this program),
// the five cards recordings with the cards grammar, fed in 20 ms packets,
// each followed by run(1), then the end of data, the 5-best result and the
// end of the segment.
//
// BM_RealSpeechCards reports the real-time factor (CPU seconds over audio
// seconds), the processor time per utterance and the allocations per 10 ms
// frame while an utterance runs (the packets after the segment's opening),
// without the package's speech gate, with it, and with each utterance saved
// as the server saves it (and the bytes saved per utterance).  Skipped when
// the public model and recordings are not installed.
//
// BM_RealSpeechLongUtterance: one utterance of minutes (see below).
//
// BM_RealSpeechLabeler: the rank labeler alone on the cards recordings'
// features, with the converter's recipe at 3 codewords per stream (arg 0)
// or 4 (64 prototypes per tied state), at the given level-2 cut-off (arg
// 1) and list length (arg 2; 0: every active leaf): frames per second of
// RLabelBQ::compute, the allocations per frame (target 0), the prototypes
// scored per frame at levels 2 and 3 and the active leaves per frame.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_grammar.h"
#include "bench_logger.h"
#include "engine_driver.h"
#include "engine_feed.h"
#include "grammar_front.h"
#include "kadolx_bridge.h"
#include "labeler_package.h"
#include "logfile.h"
#include "pap_direct.h"
#include "real_speech.h"
#include "rlabelbq_kado.h"
#include "saved_recording.h"
#include "speech_set.h"
#include "tied_states.h"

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

// The engine's client as the server is: the bridge's save call-back into
// the audio controller's file (the other call-backs report nothing here).
class SavingClient : public Kado::AsrEngine::Callbacks {
public:
    bool AudioCallBack(int, int) override { return true; }
    bool SpeechCallBack(int, int) override { return true; }
    bool SaveAudioCallBack(float* samples, int count, int is_speech) override
    {
        return bridge.SaveAudioCallBack(samples, count, is_speech);
    }
    CallBack bridge;
};

// arg 0: the composition without its speech gate (the package before it
// named its end-pointed audio); 1: the package, the gate handing every
// frame to the server's save call-back with no file open (a client that
// does not save); 2: each utterance saved, as the server saves it (16-bit
// samples into a file in memory).
void BM_RealSpeechCards(benchmark::State& state)
{
    System const& s = TheSystem();
    LoggerP->Set_Log_Level(0xffffffffu, 0);
    PAP_Direct audio;
    PAP_Dir = &audio;
    PapState& saving = pap_state(audio);
    // 16-bit samples, as the run tree saves them.
    saving.mode = 0;
    saving.source_block = saving.dest_block = 256;
    int const memory = memfd_create("saved", 0);
    SavingClient client;
    kado_tools::EngineDriver real_engine(&client);
    std::string error = s.error;
    int id = -1;
    // The package names its filter file beside itself.
    Kado::ParamSet params = kado_tools::RecordingParams();
    params.insert("package_file", kado_bench::ProgramDir() + "/real_speech.pkg");
    if (state.range(0) == 0) {
        std::string const t = std::string(kado_tools::kRealTask) + ".";
        params.insert(t + "modules", "speech + fft + cep + band + norm + feat + labeler + search");
        params.insert(t + "fft.input.1.source", "speech");
        params.insert("composition.endpointed_audio.source", "");
    }
    if (!error.empty() ||
        !real_engine.initialize(s.package.data(), s.package_size, error, params) ||
        (id = real_engine.define_grammar("cards", kado_tools::kRealLanguage, s.grammars.cards,
                                         error)) < 0 ||
        !real_engine.activate({id}, error)) {
        PAP_Dir = nullptr;
        state.SkipWithError(error.c_str());
        return;
    }
    Kado::KadoLxEngine& engine = real_engine.engine();
    int const packet = 320;
    double cpu = 0.0, audio_seconds = 0.0;
    long frames = 0, running_allocations = 0, utterances = 0;
    double saved_bytes = 0.0;
    for (auto _ : state) {
        double const start = kado_tools::ThreadCpuSeconds();
        for (std::vector<int16_t> const& samples : s.utterances) {
            if (state.range(0) == 2) kado_bench::StartSavedRecording(saving, memory, 16000);
            if (!kado_bench::FeedUtterance(engine, samples, packet, false, running_allocations)) {
                PAP_Dir = nullptr;
                state.SkipWithError(engine.errorInfoM.get_message().c_str());
                return;
            }
            if (state.range(0) == 2) {
                audio.Stop_Saving();
                saved_bytes += double(lseek(memory, 0, SEEK_END));
            }
            frames += long(samples.size()) / 160;
            ++utterances;
        }
        cpu += kado_tools::ThreadCpuSeconds() - start;
        audio_seconds += s.audio_seconds;
    }
    saving.pcm_state = PCM_IDLE;
    PAP_Dir = nullptr;
    close(memory);
    state.counters["real_time_factor"] = audio_seconds > 0 ? cpu / audio_seconds : 0.0;
    state.counters["cpu_ms_per_utterance"] = utterances > 0 ? 1000.0 * cpu / double(utterances) : 0;
    state.counters["allocs_per_frame"] =
        frames > 0 ? double(running_allocations) / double(frames) : 0.0;
    state.counters["saved_bytes_per_utterance"] =
        utterances > 0 ? saved_bytes / double(utterances) : 0.0;
}
BENCHMARK(BM_RealSpeechCards)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The process's resident memory (KiB) from /proc/self/status: "VmRSS" now,
// "VmHWM" the peak since the last ResetPeakResident (0 when unreadable).
long StatusKib(char const* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0)
            return std::atol(line.c_str() + std::strlen(key) + 1);
    return 0;
}
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One long utterance: the five cards recordings one after another, looped
// arg 0 times (1: 9.65 s, 10: 96.5 s, 100: 965 s), recognised with the cards word loop
// and the run tree's settings for an utterance of any length
// (BoundedUtteranceParams).  Reports the real-time factor (which must not
// grow with the utterance), the allocations per 10 ms frame while the
// utterance runs and the process's peak resident memory (MB) from the
// engine's start to the utterance's end: its rise from one length to the
// next over the added audio is the growth per second of audio (the freed
// memory of an earlier benchmark stays resident, so the peaks of the
// shortest length read high; the utterance's own samples, 0.03 MB a
// second, count too).
void BM_RealSpeechLongUtterance(benchmark::State& state)
{
    ResetPeakResident();
    System const& s = TheSystem();
    kado_tools::EngineDriver real_engine;
    std::string error = s.error;
    int id = -1;
    Kado::ParamSet params = kado_tools::RecordingParams();
    params.insert(kado_tools::BoundedUtteranceParams(), "");
    params.insert("package_file", kado_bench::ProgramDir() + "/real_speech.pkg");
    if (!error.empty() ||
        !real_engine.initialize(s.package.data(), s.package_size, error, params) ||
        (id = real_engine.define_grammar("loop", kado_tools::kRealLanguage, s.grammars.loop,
                                         error)) < 0 ||
        !real_engine.activate({id}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<int16_t> utterance;
    for (int k = 0; k < state.range(0); ++k)
        for (std::vector<int16_t> const& samples : s.utterances)
            utterance.insert(utterance.end(), samples.begin(), samples.end());
    double const seconds = double(utterance.size()) / 16000.0;
    Kado::KadoLxEngine& engine = real_engine.engine();
    double cpu = 0.0, audio = 0.0, peak = 0.0;
    long frames = 0, running_allocations = 0;
    for (auto _ : state) {
        double const start = kado_tools::ThreadCpuSeconds();
        if (!kado_bench::FeedUtterance(engine, utterance, 320, false, running_allocations)) {
            state.SkipWithError(engine.errorInfoM.get_message().c_str());
            return;
        }
        cpu += kado_tools::ThreadCpuSeconds() - start;
        peak = std::max(peak, double(StatusKib("VmHWM")) / 1024.0);
        frames += long(utterance.size()) / 160;
        audio += seconds;
    }
    state.counters["real_time_factor"] = audio > 0 ? cpu / audio : 0.0;
    state.counters["allocs_per_frame"] =
        frames > 0 ? double(running_allocations) / double(frames) : 0.0;
    state.counters["peak_resident_mb"] = peak;
}
BENCHMARK(BM_RealSpeechLongUtterance)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The labeler's package at best codewords per stream and the cards
// recordings' features, made once per budget.
struct LabelerRun {
    kado_tools::LabelerModel labeler;
    std::vector<uint32_t> image;
    std::vector<float> frames;
    std::string error;
};

LabelerRun const& TheLabelerRun(int32_t best)
{
    static std::map<int32_t, std::unique_ptr<LabelerRun>> runs;
    std::unique_ptr<LabelerRun>& slot = runs[best];
    if (slot) return *slot;
    slot.reset(new LabelerRun());
    LabelerRun& r = *slot;
    kado_bench::EnsureMasterLogger();
    std::string const missing =
        kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
    if (!missing.empty()) {
        r.error = "the public model and recordings are not installed: missing " + missing;
        return r;
    }
    std::string const folder = kado_tools::AcousticModelFolder(kado_tools::kPublicModelDir);
    kado_tools::RealSpeechModel model;
    std::vector<kado_tools::TiedState> states;
    std::string phones;
    kado_tools::RouteOneSettings settings;
    settings.best = best;
    kado_tools::LabelerModelRecipe recipe;
    std::vector<kado_tools::Recording> recordings;
    std::string const mel = kado_bench::ProgramDir() + "/labeler_bench.mel";
    if (!kado_tools::LoadRealSpeechModel(folder, model, r.error) ||
        !kado_tools::ReadModelFile(folder + "/mdef", phones, r.error) ||
        !kado_tools::ReadTiedStates(phones, states, r.error) ||
        !kado_tools::RouteOneRecipe(model, states, settings, recipe, r.error) ||
        !kado_tools::BuildLabelerModel(recipe, r.labeler, r.error) ||
        !kado_tools::ListRecordings(kado_tools::kPublicDataDir, recordings, r.error))
        return r;
    std::ofstream(mel) << kado_tools::RealSpeechMelFilterFile(model);
    for (kado_tools::Recording const& rec : recordings) {
        if (rec.grammar != kado_tools::SpeechGrammar::kCards) continue;
        std::vector<int16_t> samples;
        std::vector<float> features;
        if (!kado_tools::ReadRecording(rec.path, samples, r.error) ||
            !kado_tools::RealSpeechFeatures(model, mel, samples, true, features, r.error))
            return r;
        size_t const whole = features.size() / (4 * 39) * (4 * 39);
        r.frames.insert(r.frames.end(), features.begin(), features.begin() + long(whole));
    }
    r.image = kado_tools::LabelerPackageImage(r.labeler, "");
    return r;
}

void BM_RealSpeechLabeler(benchmark::State& state)
{
    LabelerRun const& r = TheLabelerRun(int32_t(state.range(0)));
    if (!r.error.empty() || r.frames.empty()) {
        state.SkipWithError(r.error.empty() ? "no frames" : r.error.c_str());
        return;
    }
    // The labeler served from its package image, as the engine serves it.
    kado_test::LabelerPackage package;
    package.image = r.image;
    package.load();
    Kado::ParamSet& params = package.params;
    // The package's beams.
    params.insert("delta_1", 50.0);
    params.insert("delta_2", 50.0);
    params.insert("level2_cutoff", int(state.range(1)));
    params.insert("rank_cutoff", int(state.range(2)));
    Kado::RLabelBQ labeler;
    if (!labeler.init(params)) {
        state.SkipWithError(labeler.get_error_info().get_message().c_str());
        return;
    }
    kado_tools::RankBlock lists(labeler.get_list_length());
    size_t const blocks = r.frames.size() / (4 * 39);
    size_t block = 0;
    long frames = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        labeler.compute(r.frames.data() + block * 4 * 39, lists.r, lists.s, nullptr);
        benchmark::DoNotOptimize(lists.ranks.data());
        block = (block + 1) % blocks;
        frames += 4;
    }
    long const allocs = kado_bench::allocations() - before;
    state.SetItemsProcessed(frames);
    state.counters["allocs_per_frame"] = double(allocs) / double(frames);
    double const labelled = double(labeler.get_frames_labelled());
    state.counters["l2_per_frame"] = double(labeler.get_statistic(1)) / labelled;
    state.counters["l3_per_frame"] = double(labeler.get_statistic(2)) / labelled;
    state.counters["leaves_per_frame"] = double(labeler.get_statistic(3)) / labelled;
}
// 3 components per stream at the old cut-off, at two thirds of the
// labeler object's and at the object's, and the grammar package's budget
// (8,192 with lists of 1625 leaves); 4 at the old and the object's, and
// at the cut-off scaled with the prototypes (a twelfth of them).
BENCHMARK(BM_RealSpeechLabeler)
    ->Args({3, 11536, 0})
    ->Args({3, 23072, 0})
    ->Args({3, 34592, 0})
    ->Args({3, 8192, 1625})
    ->Args({3, 11536, 1625})
    ->Args({4, 11536, 0})
    ->Args({4, 27339, 0})
    ->Args({4, 34592, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
