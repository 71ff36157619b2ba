// The engine bridge's grammar definition through the real engine: a grammar
// package mapped, read in place (only "Word-Nums" would be copied) and
// defined, with the engine building its search over the package's graph.
//
// BM_DefineToneWords: a package of 10,000 words of the tone language (its
// model trained small; the grammar compiled once beside this program).
// BM_DefineRealSpeechCards: the cards grammar package over the converted
// public model; BM_InitializeRealSpeech: the converted package through
// initialize.  The real-speech benchmarks are skipped when the public model
// is not installed.  Each iteration starts from a fresh bridge (not timed).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_grammar.h"
#include "bench_logger.h"
#include "corvane.h"
#include "grammar_front.h"
#include "grammar_package.h"
#include "kadolx_engine_wrapper.h"
#include "labeler_model.h"
#include "logfile.h"
#include "real_speech.h"
#include "run_program.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

// Binary mode keeps newline translation away from the package bytes, and an existing file is
// truncated. The stream closes on return, so the path can be read straight afterwards.
void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The level is set through LoggerP with no null check, so the logger has to be ensured first.
void Quiet()
{
    kado_bench::EnsureMasterLogger();
    LoggerP->level = 0;
}

// A non-empty `words` is the sign of success. `package` is filled earlier, before the grammar is
// compiled, so it can be set while `error` is set too.
struct ToneSystem {
    std::string package;  // path of the acoustic package
    std::string words;    // path of the 10,000-word grammar package
    std::string error;
};

// The lambda runs on the first call only, and its result is kept for the life of the process. A
// failure is kept as well: later calls return the same error without training again.
const ToneSystem& Tone()
{
    static ToneSystem* system = [] {
        Quiet();
        auto* s = new ToneSystem;
        kado_tools::ToneLanguage language = kado_tools::MakeToneLanguage(1);
        kado_tools::ToneTraining training;
        training.utterances = 20;
        training.kmeans_rounds = 2;
        std::vector<uint32_t> image;
        if (!kado_tools::TrainTonePackage(language, training, image, s->error)) return s;
        std::string const dir = kado_bench::ProgramDir();
        s->package = dir + "/bridge_tone.pkg";
        // The image is counted in 32-bit words and the file in bytes, hence the factor: 1,000
        // words become 4,000 bytes.
        WriteBytes(s->package,
                   std::string(reinterpret_cast<const char*>(image.data()), image.size() * 4));

        // 10,000 words of 2 to 4 units.
        kado_tools::ToneLanguage big = language;
        // Only the word list is replaced. The units stay those of the trained language, so the
        // leaf table written from `language` below also fits the graph compiled from `big`.
        big.words.clear();
        // The fixed seed gives the same 10,000 words on each run, which keeps timings comparable.
        std::mt19937 random(5);
        std::vector<std::string> spellings;
        for (int w = 0; w < 10000; ++w) {
            kado_tools::ToneWord word;
            word.spelling = "w" + std::to_string(w);
            // The length n is drawn once, in the loop's initialiser: a remainder of 0, 1 or 2
            // gives 2, 3 or 4 units. Unit numbers start at 1, so 0 is not drawn.
            for (int k = 0, n = 2 + int(random() % 3); k < n; ++k)
                word.units.push_back(1 + int(random() % unsigned(language.units)));
            spellings.push_back(word.spelling);
            big.words.push_back(word);
        }
        std::string const leaves = dir + "/bridge_tone_leaves.txt";
        WriteBytes(leaves, kado_tools::ToneLeafTable(language));
        std::string const graph =
            kado_bench::CompileGrammar("--grammar", kado_tools::ToneIsolatedGrammar(big),
                                       "bridge_tone_words", {"--leaf-table", leaves});
        std::string package;
        // An empty graph means the compiler failed, and the short circuit then keeps it from the
        // packager. That path leaves `error` unset, which is why a default text is filled in.
        if (graph.empty() ||
            !kado_tools::GraphGrammarPackage(
                kado_tools::WordSequenceRules("words", spellings, kado_tools::kToneLanguageName),
                graph, package, s->error)) {
            if (s->error.empty()) s->error = "the grammar compiler refused the word grammar";
            return s;
        }
        // Set last, because BM_DefineToneWords takes a non-empty path as leave to run.
        s->words = dir + "/bridge_tone_words.gpk";
        WriteBytes(s->words, package);
        return s;
    }();
    return *system;
}

// Both paths are set together after the last step that can fail, so either one being empty means
// that `error` tells why.
struct RealSystem {
    std::string package;
    std::string cards;
    std::string error;
};

// Built once, like Tone(), in a fixed order: look for the installed files, convert the model, then
// build the grammars. The first step to fail ends the work, and its error is returned on later
// calls too.
const RealSystem& Real()
{
    static RealSystem* system = [] {
        Quiet();
        auto* s = new RealSystem;
        std::string const missing =
            kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
        if (!missing.empty()) {
            s->error = "the public model is not installed: missing " + missing;
            return s;
        }
        std::string const dir = kado_bench::ProgramDir();
        std::string const tools = dir + "/../tools/";
        if (kado_tools::RunProgram({tools + "real_speech_convert", dir}, dir + "/convert.errors",
                                   s->error) != 0) {
            if (s->error.empty()) s->error = "the converter failed (see convert.errors)";
            return s;
        }
        kado_tools::SpeechGrammars grammars;
        if (!kado_tools::BuildSpeechGrammars(kado_tools::kPublicModelDir,
                                             kado_tools::kPublicDataDir, tools + "grammar_compiler",
                                             dir, grammars, s->error))
            return s;
        // These names are not reported back by the two steps above, so they must match what those
        // write into `dir`.
        s->package = dir + "/real_speech.pkg";
        s->cards = dir + "/cards.gpk";
        return s;
    }();
    return *system;
}

// Defines the grammar package in a fresh bridge initialised with the
// acoustic package for language, each iteration.
void DefineEach(benchmark::State& state, const std::string& package, const std::string& grammar,
                const char* language)
{
    // Only Define_Grammar is on the clock; building, initialising and destroying the bridge are
    // not. SkipWithError does not leave the loop by itself, so each failure also breaks, and the
    // unique_ptr then frees the bridge.
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<KadoLxEngineWrapper> bridge(new KadoLxEngineWrapper());
        if (!bridge->initialize(package.c_str(), "", language, nullptr, "")) {
            state.SkipWithError("initialize failed");
            break;
        }
        state.ResumeTiming();
        char defined[KADOLX_LANGUAGE_SIZE];
        if (bridge->Define_Grammar("g", grammar.c_str(), 1, defined, 0) != 1) {
            state.SkipWithError("Define_Grammar failed");
            break;
        }
        // The bridge is destroyed off the clock, and timing resumes because the next pass starts
        // with PauseTiming, which needs a running timer.
        state.PauseTiming();
        bridge.reset();
        state.ResumeTiming();
    }
}

void BM_DefineToneWords(benchmark::State& state)
{
    const ToneSystem& s = Tone();
    if (s.words.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    DefineEach(state, s.package, s.words, kado_tools::kToneLanguageName);
}
// The count is fixed because the untimed initialise in each pass does not count towards the
// library's minimum time, so an automatic count could run far longer than the figures suggest.
BENCHMARK(BM_DefineToneWords)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DefineRealSpeechCards(benchmark::State& state)
{
    const RealSystem& s = Real();
    if (s.cards.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    DefineEach(state, s.package, s.cards, kado_tools::kRealLanguage);
}
BENCHMARK(BM_DefineRealSpeechCards)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_InitializeRealSpeech(benchmark::State& state)
{
    const RealSystem& s = Real();
    if (s.package.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    // Here initialize is the timed step, with construction and destruction kept off the clock.
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<KadoLxEngineWrapper> bridge(new KadoLxEngineWrapper());
        state.ResumeTiming();
        if (!bridge->initialize(s.package.c_str(), "", kado_tools::kRealLanguage, nullptr, "")) {
            state.SkipWithError("initialize failed");
            break;
        }
        state.PauseTiming();
        bridge.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InitializeRealSpeech)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
