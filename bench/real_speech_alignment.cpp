// Forced alignment of one read sentence of the test data (0880, "he was
// not an ill disposed young man", 3 s) with the public model: its
// one-sentence grammar defined, the recording recognised by the stack
// decoder and aligned by the composition's alignment control (the
// reference itself, two passes, when the decoder gives no complete
// sentence).  The aligning package is converted once into the build tree,
// outside the timing.
//
// Reports the real-time factor of the whole (thread CPU over audio), the
// control's share of it and its own real-time factor, and the allocations
// per frame of the whole call (the grammar's definition included).
// Without the public packages the benchmark stops with the reason.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "build_tree.h"
#include "real_speech_align.h"
#include "speech_set.h"

namespace {

struct AlignBench {
    std::string error;
    kado_tools::AlignItem item;
    kado_tools::RealAligner aligner;
};

AlignBench& TheBench()
{
    static AlignBench* bench = [] {
        kado_bench::EnsureMasterLogger();
        auto* b = new AlignBench;
        std::string const model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
        std::string const missing = kado_tools::MissingSpeechFiles(model, data);
        if (!missing.empty()) {
            b->error = "the public model or test data is not installed: missing " + missing;
            return b;
        }
        std::string const dir = kado_test::binary_path("bench/real_speech_align");
        mkdir(dir.c_str(), 0755);
        std::vector<kado_tools::AlignItem> items;
        if (!kado_tools::AlignmentSet(data, items, b->error) ||
            !kado_tools::WriteRealAlignPackage(model, data, dir, nullptr, b->error) ||
            !kado_tools::LoadRealAligner(model, dir, kado_tools::RecordingParams(), b->aligner,
                                         b->error))
            return b;
        for (kado_tools::AlignItem const& item : items)
            if (item.name == "sense_and_sensibility_01_austen_64kb-0880") b->item = item;
        if (b->item.path.empty()) b->error = "the sentence 0880 is not in the test data";
        return b;
    }();
    return *bench;
}

void BM_RealSpeechAlignment(benchmark::State& state)
{
    AlignBench& b = TheBench();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    double cpu = 0.0, align = 0.0, audio = 0.0;
    long frames = 0, allocations = 0, iteration = 0;
    std::string road;
    for (auto _ : state) {
        // Every iteration defines a grammar of its own name.
        kado_tools::AlignItem item = b.item;
        item.name += "_" + std::to_string(iteration);
        kado_tools::AlignedUtterance out;
        std::string error;
        long const before = kado_bench::allocations();
        if (!kado_tools::AlignRecording(b.aligner, item, out, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (iteration++ > 0) {
            allocations += kado_bench::allocations() - before;
            frames += out.frames;
        }
        cpu += out.cpu;
        align += out.align_cpu;
        audio += out.seconds;
        road = out.road;
    }
    state.counters["real_time_factor"] = audio > 0 ? cpu / audio : 0.0;
    state.counters["alignment_real_time_factor"] = audio > 0 ? align / audio : 0.0;
    state.counters["alignment_share"] = cpu > 0 ? align / cpu : 0.0;
    state.counters["allocs_per_frame"] = frames > 0 ? double(allocations) / double(frames) : 0.0;
    state.SetLabel("aligned: " + road);
}
BENCHMARK(BM_RealSpeechAlignment)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
