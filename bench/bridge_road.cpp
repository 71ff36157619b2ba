// The engine bridge's own share of recognition, over the scripted engine
// (which answers at once): what one 20 ms packet costs the bridge
// (load_pcm: the packet history, the prompt check, the engine's addAudio
// and run) with its heap allocations per packet, and the result message
// against n-best lists of hypotheses × tokens.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "corvane.h"
#include "kadolx_bridge.h"
#include "logfile.h"
#include "scripted_asr_engine.h"

namespace {

KadoLxEngineMade MakeScripted(Kado::AsrEngine::Callbacks* callbacks)
{
    auto* engine = new kado_test::ScriptedAsrEngine(callbacks);
    engine->answers["sample-rate"] = "16000";
    KadoLxEngineMade made;
    made.engine = engine;
    made.error = &engine->errorInfo;
    return made;
}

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
    auto* engine = static_cast<kado_test::ScriptedAsrEngine*>(BridgeState(*bridge).engineM);
    std::vector<char> packet(640, 0);
    bridge->Mic_On();
    int packets = 0;
    long allocations = 0;
    long counted = 0;
    for (auto _ : state) {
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
    s.grammarNamesM[1] = "G";
    s.grammarTagsM[1] = 0x51;
    s.enabledHandlesM = {1};
    s.msecPerFrameM = 10;
    s.samplesPerMsM = 16;
    for (int k = 1; k <= 100; ++k) {
        s.packetSamplesM.push_back(320.0 * k);
        s.packetTimesM.push_back(20.0 * k);
    }
    s.totalSamplesM = 32000;
    kado_test::ScriptedAsrEngine::Result canned(static_cast<size_t>(hyps));
    for (auto& hyp : canned) {
        hyp.handle = 1;
        hyp.confidence = 80;
        for (int t = 0; t < tokens; ++t) {
            kado_test::ScriptedAsrEngine::Token token;
            token.spelling = t == 0 ? "<s>" : "word" + std::to_string(t);
            token.handle = 1;
            token.id = t;
            token.start = 10 * t;
            token.end = 10 * t + 10;
            token.confidence = 80;
            hyp.tokens.push_back(token);
        }
    }
    Kado::BasicSearchResult<float> result;
    kado_test::ScriptedAsrEngine::fill(result, canned);
    for (auto _ : state)
        send_results_message(result, s);
    state.SetItemsProcessed(state.iterations());
    delete bridge;
}
BENCHMARK(BM_SendResults)->Args({1, 5})->Args({10, 10})->Args({100, 20});

}  // namespace
