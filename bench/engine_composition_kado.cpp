// One 10 ms packet of 8 kHz audio through an engine composition per
// iteration: load_data and run(false) over PCM connector -> change_dim ->
// circular frame buffer; and the engine-side call-back with DEBUG off.
// Both report allocations per packet or call (target 0).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "audio_graph.h"
#include "bench_logger.h"
#include "callback_kado.h"
#include "engine_composition_kado.h"
#include "scripted_callbacks.h"

namespace {

// Times two engine paths driven by a scripted client: packets through a whole composition, and the
// engine-side callback object on its own. The composition is built and opened once, run through
// 200 untimed packets, and then given one packet per iteration, each load_data followed by a
// run(false). The callback benchmark calls its object directly and empties the client's records
// after each pair of calls. Both read the allocation count just outside the timed loop, so setup
// stays out of the figures.
void BM_CompositionPacket(benchmark::State& state)
{
    int const output_dim = static_cast<int>(state.range(0));
    kado_bench::EnsureMasterLogger();
    kado_test::ScriptedCallbacks client;
    Kado::EngineComposition composition(&client);
    Kado::ParamSet shared;
    kado_test::BuildAudioGraph(composition, shared, 80, output_dim);
    Kado::ParamSet segment;
    if (!composition.open_segment(segment)) {
        state.SkipWithError("open_segment failed");
        return;
    }
    std::vector<int16_t> packet(80);
    // The subtraction wraps in size_t and the cast to int16_t brings the negative value back: i =
    // 0 gives -1000, i = 54 gives 1998 - 1000 = 998, and i = 55 starts over at 35 - 1000 = -965.
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    // Warm up: the first frames size the buffers.
    for (int i = 0; i < 200; ++i) {
        composition.load_data(packet.data(), 80, false);
        composition.run(false);
    }

    long packets = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        // The good result of run(false) here is statusWaitE, not statusOkE. If load_data fails,
        // run is not called and the error message ends the benchmark.
        if (composition.load_data(packet.data(), 80, false) != Kado::statusOkE ||
            composition.run(false) != Kado::statusWaitE) {
            state.SkipWithError(composition.get_error_info().get_message().c_str());
            break;
        }
        ++packets;
    }
    long const allocations = kado_bench::allocations() - before;
    state.SetItemsProcessed(packets);
    // The rate divides by the elapsed seconds and the inversion turns it over: 1,000,000 packets
    // in 2 s give 1.0 / 2, inverted to 2 us per packet.
    state.counters["us_per_packet"] =
        benchmark::Counter(static_cast<double>(packets) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_packet"] =
        packets > 0 ? static_cast<double>(allocations) / static_cast<double>(packets) : 0.0;
}
BENCHMARK(BM_CompositionPacket)->ArgName("output_dim")->Arg(13)->Arg(80);

void BM_CallBack(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    kado_test::ScriptedCallbacks client;
    kado_test::FixedFramePeriod period(10);
    Kado::CallBack callback(&client, &period);
    // Room for one record in each list is set aside before counting starts; clearing the lists in
    // the loop keeps that room for the next pass.
    client.audio.reserve(1);
    client.speech.reserve(1);
    long calls = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        // calls grows by 2, so the frame runs 0, 2, 4 up to 65534 and then starts again at 0.
        int const frame = static_cast<int>(calls & 0xffff);
        bool ok = callback.AudioCallBack(frame, -1, 12.5f);
        // The call stands left of the && so that it is made even when the audio callback returned
        // false.
        ok = callback.SpeechCallBack(frame, -1, 1) && ok;
        client.audio.clear();
        client.speech.clear();
        benchmark::DoNotOptimize(ok);
        calls += 2;
    }
    long const allocations = kado_bench::allocations() - before;
    state.SetItemsProcessed(calls);
    state.counters["allocs_per_call"] =
        calls > 0 ? static_cast<double>(allocations) / static_cast<double>(calls) : 0.0;
}
BENCHMARK(BM_CallBack);

}  // namespace
