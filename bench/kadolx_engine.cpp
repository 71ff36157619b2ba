// One 10 ms packet of 8 kHz audio per iteration through the engine facade
// (addAudio and run(1)) and, for the facade's share, through the same
// engine's composition directly (load_data and run): PCM connector ->
// change_dim -> circular frame buffer.  Reports microseconds per packet,
// the real-time factor (packet time over 10 ms) and allocations per packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "engine_package.h"
#include "kadolx_engine.h"
#include "recording_search.h"
#include "scripted_callbacks.h"

namespace {

// Times one 80-sample packet on two routes through the same kind of engine, so that the difference
// is the cost of the facade. Start registers the search by pointer, initializes the engine from
// the package image and runs 200 packets, and it must succeed before a benchmark enters its loop.
// BM_EnginePacket then feeds the engine itself, while BM_CompositionPacket takes the active
// composition out of the engine and feeds that. Both hand their packet and allocation counts to
// Report.
struct Rig {
    kado_test::ScriptedCallbacks client;
    kado_test::RecordingSearch search;
    // Declared after client and search, so it is destroyed before them; it holds pointers to both.
    Kado::KadoLxEngine engine{&client, Kado::ParamSet()};
    kado_test::PackageImage image;
    std::vector<int16_t> packet = std::vector<int16_t>(80);

    bool Start()
    {
        Kado::ParamSet d = kado_test::AudioDescription("En_US", "search");
        d.insert("front.buffer.circular", true);
        d.insert("front.buffer.size", 64);
        image = kado_test::PackageImage::Make(d);
        // The entry carries its type as text, so the pointer is cast to exactly that base type
        // first.
        engine.get_shared_params().insert("search.output.primary.itf", "Kado::SearchCtrl<float>*",
                                          static_cast<Kado::SearchCtrl<float>*>(&search));
        // A sawtooth within -1000 .. 999: sample 0 is -1000, sample 54 is 998, sample 55 falls
        // back to -965.
        for (size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
        if (!engine.initialize(image.data(), Kado::ParamSet())) return false;
        // Warm up: the first frames size the buffers.
        for (int i = 0; i < 200; ++i) {
            if (!engine.addAudio(packet.data(), 80, false)) return false;
            engine.run(Kado::runUntilIdleE);
        }
        return true;
    }
};

void Report(benchmark::State& state, long packets, long allocations)
{
    state.SetItemsProcessed(packets);
    // An inverted rate is elapsed seconds over the value: 1,000 packets in 0.02 s give 0.02 /
    // 0.001 = 20 microseconds.
    state.counters["us_per_packet"] =
        benchmark::Counter(static_cast<double>(packets) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The same 1,000 packets stand for 10 s of audio, so the factor is 0.02 / 10 = 0.002.
    state.counters["real_time_factor"] =
        benchmark::Counter(static_cast<double>(packets) * 0.010,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_packet"] =
        packets > 0 ? static_cast<double>(allocations) / static_cast<double>(packets) : 0.0;
}

void BM_EnginePacket(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    Rig rig;
    if (!rig.Start()) {
        state.SkipWithError(rig.engine.errorInfoM.get_message().c_str());
        return;
    }
    long packets = 0;
    // Read after Start, so that set-up and warm-up allocations stay out of the count.
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        if (!rig.engine.addAudio(rig.packet.data(), 80, false) ||
            rig.engine.run(Kado::runUntilIdleE) != 0) {
            state.SkipWithError(rig.engine.errorInfoM.get_message().c_str());
            break;
        }
        ++packets;
    }
    Report(state, packets, kado_bench::allocations() - before);
}
BENCHMARK(BM_EnginePacket);

void BM_CompositionPacket(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    Rig rig;
    if (!rig.Start()) {
        state.SkipWithError(rig.engine.errorInfoM.get_message().c_str());
        return;
    }
    Kado::EngineComposition& composition = *rig.engine.get_active_composition();
    long packets = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        // The run has to end in statusWaitE, out of input; even statusOkE counts as a failure
        // here.
        if (composition.load_data(rig.packet.data(), 80, false) != Kado::statusOkE ||
            composition.run(false) != Kado::statusWaitE) {
            state.SkipWithError(composition.get_error_info().get_message().c_str());
            break;
        }
        ++packets;
    }
    Report(state, packets, kado_bench::allocations() - before);
}
BENCHMARK(BM_CompositionPacket);

}  // namespace
