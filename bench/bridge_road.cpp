// The engine bridge's own share of recognition, over the scripted engine
// (which answers at once): what one 20 ms packet costs the bridge
// (load_pcm: the packet history, the prompt check, the engine's addAudio
// and run) with its heap allocations per packet, and the result message
// against n-best lists of hypotheses × tokens.
//
// BM_ToneRoadThroughTheBridge and BM_ToneRoadThroughTheEngine: the tone
// language's isolated words (20 generated utterances) through the bridge
// with the real engine (Mic_On, 20 ms packets to load_pcm, Mic_Off, the
// result message) and the same packets straight through the engine as the
// engine driver feeds them: audio seconds per CPU second each, the
// difference being the bridge's share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_grammar.h"
#include "bench_logger.h"
#include "corvane.h"
#include "engine_driver.h"
#include "engine_feed.h"
#include "grammar_package.h"
#include "kadolx_bridge.h"
#include "labeler_model.h"
#include "logfile.h"
#include "scripted_asr_engine.h"
#include "tone_language.h"

namespace {

// `error` points into the engine itself, so it is valid only while the engine lives. The rate of
// 16000 agrees with the benchmark's packets: 640 bytes are 320 samples, or 20 ms.
KadoLxEngineMade MakeScripted(Kado::AsrEngine::Callbacks* callbacks)
{
    auto* engine = new kado_test::ScriptedAsrEngine(callbacks);
    engine->answers["sample-rate"] = "16000";
    KadoLxEngineMade made;
    made.engine = engine;
    made.error = &engine->errorInfo;
    return made;
}

// The factory is a global, swapped just for this construction and then put back, so that bridges
// made later, as in BM_ToneRoadThroughTheBridge, get the real engine. The caller owns the bridge
// and must delete it.
KadoLxEngineWrapper* MakeBridge()
{
    kado_bench::EnsureMasterLogger();
    if (LoggerP) LoggerP->level = 0;
    kadolxEngineFactory = MakeScripted;
    KadoLxEngineWrapper* bridge = new KadoLxEngineWrapper();
    kadolxEngineFactory = MakeKadoLxEngine;
    return bridge;
}

// A 20 ms packet at 16 kHz, 640 bytes, with the engine run after it; the
// microphone goes off and on again (not timed) every minute of audio.
void BM_PacketThroughTheBridge(benchmark::State& state)
{
    KadoLxEngineWrapper* bridge = MakeBridge();
    // The cast is unchecked and holds only because MakeBridge had MakeScripted build this engine.
    auto* engine = static_cast<kado_test::ScriptedAsrEngine*>(BridgeState(*bridge).engineM);
    engine->keepSamples = false;  // the samples kept would be the double's cost
    std::vector<char> packet(640, 0);
    bridge->Mic_On();
    int packets = 0;
    long allocations = 0;
    long counted = 0;
    for (auto _ : state) {
        // 3,000 packets of 20 ms are 60 seconds. The pause covers the whole restart, and `packets`
        // returns to zero while `counted` runs on, since the average needs the total over all
        // minutes.
        if (packets == 3000) {
            state.PauseTiming();
            bridge->Mic_Off();
            engine->audio.clear();
            engine->prompts.clear();
            bridge->Mic_On();
            packets = 0;
            state.ResumeTiming();
        }
        // The scripted engine's own records are not the bridge's.
        engine->audio.clear();
        // Both clears run on the clock but before the allocation count is read, so they add a
        // little time and nothing to allocs_per_packet.
        engine->prompts.clear();
        long before = kado_bench::allocations();
        benchmark::DoNotOptimize(bridge->load_pcm(packet.data(), 640, 1));
        allocations += kado_bench::allocations() - before;
        ++counted;
        ++packets;
    }
    state.counters["allocs_per_packet"] =
        counted ? static_cast<double>(allocations) / static_cast<double>(counted) : 0.0;
    state.SetItemsProcessed(state.iterations());
    delete bridge;
}
BENCHMARK(BM_PacketThroughTheBridge);

// send_results_message over hypotheses × tokens, with one enabled grammar.
void BM_SendResults(benchmark::State& state)
{
    const int hyps = static_cast<int>(state.range(0));
    const int tokens = static_cast<int>(state.range(1));
    KadoLxEngineWrapper* bridge = MakeBridge();
    KadoLxBridgeState& s = BridgeState(*bridge);
    // Handle 1 ties the parts together: it has a name and a tag, it is the one enabled handle, and
    // every hypothesis and token below carries it.
    s.grammarNamesM[1] = "G";
    s.grammarTagsM[1] = 0x51;
    s.enabledHandlesM = {1};
    s.msecPerFrameM = 10;
    s.samplesPerMsM = 16;
    // Packet k ends at sample 320k and at 20k ms, so the hundredth ends at 32,000 samples and
    // 2,000 ms, the total set below. The longest hypothesis, 20 tokens of 10 frames at 10 ms, also
    // ends at 2,000 ms, so its times stay inside the history.
    for (int k = 1; k <= 100; ++k) {
        s.packetSamplesM.push_back(320.0 * k);
        s.packetTimesM.push_back(20.0 * k);
    }
    s.totalSamplesM = 32000;
    // Distinct hypotheses (the last word names its hypothesis): each is a
    // phrase of its own.
    kado_test::ScriptedAsrEngine::Result canned(static_cast<size_t>(hyps));
    for (int h = 0; h < hyps; ++h) {
        auto& hyp = canned[static_cast<size_t>(h)];
        hyp.handle = 1;
        hyp.confidence = 80;
        for (int t = 0; t < tokens; ++t) {
            kado_test::ScriptedAsrEngine::Token token;
            token.spelling = t == 0 ? "<s>" : "word" + std::to_string(t);
            // With 5 tokens, hypothesis 3 reads "<s> word1 word2 word3 word4_3". The suffix falls
            // on a real word only if there are at least 2 tokens, as in all the registered
            // arguments.
            if (t == tokens - 1) token.spelling += "_" + std::to_string(h);
            token.handle = 1;
            token.id = t;
            token.start = 10 * t;
            token.end = 10 * t + 10;
            token.confidence = 80;
            hyp.tokens.push_back(token);
        }
    }
    Kado::BasicSearchResult<float> result;
    // Filled once before the loop, so each iteration sends the same result and the filling is not
    // timed.
    kado_test::ScriptedAsrEngine::fill(result, canned);
    for (auto _ : state)
        send_results_message(result, s);
    // An item is one message, whatever its number of hypotheses, so rates of different argument
    // pairs are not per token.
    state.SetItemsProcessed(state.iterations());
    delete bridge;
}
BENCHMARK(BM_SendResults)->Args({1, 5})->Args({10, 10})->Args({100, 20});

// Holds the same material in two forms: files for the bridge, and the package image and graph in
// memory for the engine driver. An empty `error` is the sign of success, since other fields may be
// filled before a later step fails.
struct ToneRoad {
    std::vector<uint32_t> package;
    std::string packageFile, grammarFile, graph;
    std::vector<std::vector<int16_t>> utterances;
    double audioSeconds = 0;
    std::string error;
};

// Made on the first call and shared by both road benchmarks, so they hear identical samples. A
// failure is kept and reported by each of them.
const ToneRoad& Road()
{
    static ToneRoad* road = [] {
        kado_bench::EnsureMasterLogger();
        auto* r = new ToneRoad;
        kado_tools::ToneLanguage language = kado_tools::MakeToneLanguage(1);
        kado_tools::ToneTraining training;
        training.utterances = 20;
        training.kmeans_rounds = 2;
        if (!kado_tools::TrainTonePackage(language, training, r->package, r->error)) return r;
        const std::string dir = kado_bench::ProgramDir();
        r->packageFile = dir + "/bridge_road_tone.pkg";
        std::ofstream(r->packageFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(r->package.data()),
                   static_cast<std::streamsize>(r->package.size() * 4));
        const std::string leaves = dir + "/bridge_road_leaves.txt";
        // The unnamed stream is destroyed at the end of the statement, so the table is flushed to
        // disk before the grammar compiler is given its path.
        std::ofstream(leaves) << kado_tools::ToneLeafTable(language);
        r->graph =
            kado_bench::CompileGrammar("--grammar", kado_tools::ToneIsolatedGrammar(language),
                                       "bridge_road_isolated", {"--leaf-table", leaves});
        kado_tools::GrammarRules rules;
        std::string grammar;
        // The graph is checked first, so nothing is packaged after a failed compile. As callers
        // judge by `error` alone, a failure that left it empty must be given a text here.
        if (r->graph.empty() ||
            !kado_tools::ParseGrammarRules(kado_tools::ToneIsolatedRules(language), rules,
                                           r->error) ||
            !kado_tools::GraphGrammarPackage(rules, r->graph, grammar, r->error)) {
            if (r->error.empty()) r->error = "the grammar compiler refused the isolated grammar";
            return r;
        }
        r->grammarFile = dir + "/bridge_road_isolated.gpk";
        std::ofstream(r->grammarFile, std::ios::binary) << grammar;
        kado_tools::ToneConditions conditions;
        // Words are taken in turn, wrapping round when there are fewer than 20, and seeds 900 to
        // 919 make each utterance repeatable.
        for (int u = 0; u < 20; ++u) {
            int w = u % static_cast<int>(language.words.size());
            std::vector<int16_t> samples(4000, 0);
            std::vector<int16_t> said =
                kado_tools::GenerateToneUtterance(language, {w}, conditions, 900 + u).samples;
            // Inserting in the middle of 4,000 zeros leaves 2,000 samples of silence on each side:
            // speech of 6,000 samples gives 10,000 in all, with the speech at 2,000 to 9,999 less
            // the closing silence.
            samples.insert(samples.begin() + 2000, said.begin(), said.end());
            r->audioSeconds += static_cast<double>(samples.size()) / kado_tools::kToneRate;
            r->utterances.push_back(samples);
        }
        return r;
    }();
    return *road;
}

void BM_ToneRoadThroughTheBridge(benchmark::State& state)
{
    const ToneRoad& road = Road();
    if (!road.error.empty()) {
        state.SkipWithError(road.error.c_str());
        return;
    }
    if (LoggerP) LoggerP->level = 0;
    // Built directly, not through MakeBridge, so the factory in force supplies the engine. The
    // grammar must be defined before it can be enabled under the same name, and both come before
    // the first Mic_On.
    KadoLxEngineWrapper bridge;
    if (!bridge.initialize(road.packageFile.c_str(), "", kado_tools::kToneLanguageName, nullptr,
                           "") ||
        bridge.Define_Grammar("isolated", road.grammarFile.c_str(), 1, nullptr, 0) != 1 ||
        !bridge.Enable_Vocab("isolated")) {
        state.SkipWithError("the bridge refused the tone language");
        return;
    }
    // A fiftieth of a second, counted in samples; load_pcm is given bytes, hence 2 * count below.
    const size_t packet = kado_tools::kToneRate / 50;
    double cpu = 0, audio = 0;
    for (auto _ : state) {
        double start = kado_tools::ThreadCpuSeconds();
        for (const std::vector<int16_t>& samples : road.utterances) {
            bridge.Mic_On();
            for (size_t at = 0; at < samples.size(); at += packet) {
                // The last packet may be short. With packets of 160 samples, an utterance of 400
                // goes out as 160, 160 and 80.
                int count = static_cast<int>(std::min(samples.size() - at, packet));
                bridge.load_pcm(samples.data() + at, 2 * count, 1);
            }
            bridge.Mic_Off();
        }
        // CPU time and audio are both summed over all iterations, so the counter is an overall
        // ratio and not an average of ratios.
        cpu += kado_tools::ThreadCpuSeconds() - start;
        audio += road.audioSeconds;
    }
    state.counters["audio_s_per_cpu_s"] = cpu > 0 ? audio / cpu : 0.0;
}
BENCHMARK(BM_ToneRoadThroughTheBridge)->Unit(benchmark::kMillisecond);

void BM_ToneRoadThroughTheEngine(benchmark::State& state)
{
    const ToneRoad& road = Road();
    // A copy, because the road is const while the driver's calls write their own messages here.
    std::string error = road.error;
    kado_tools::EngineDriver driver;
    int id = -1;
    // The order matters: a failed road stops before its package is used, and `id` is assigned by
    // define_grammar before activate reads it. The package size is turned from 32-bit words into
    // bytes.
    if (!error.empty() || !driver.initialize(road.package.data(), road.package.size() * 4, error) ||
        (id = driver.define_grammar("isolated", kado_tools::kToneLanguageName, road.graph, error)) <
            0 ||
        !driver.activate({id}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The same packet length as in the bridge's benchmark; the two figures can be compared only
    // while these agree.
    const int packet = kado_tools::kToneRate / 50;
    double cpu = 0, audio = 0;
    long allocations = 0;
    for (auto _ : state) {
        double start = kado_tools::ThreadCpuSeconds();
        // FeedUtterance needs somewhere to add its allocations; the sum is not reported.
        for (const std::vector<int16_t>& samples : road.utterances)
            kado_bench::FeedUtterance(driver.engine(), samples, packet, false, allocations);
        cpu += kado_tools::ThreadCpuSeconds() - start;
        audio += road.audioSeconds;
    }
    state.counters["audio_s_per_cpu_s"] = cpu > 0 ? audio / cpu : 0.0;
}
BENCHMARK(BM_ToneRoadThroughTheEngine)->Unit(benchmark::kMillisecond);

}  // namespace
