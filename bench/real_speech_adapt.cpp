// A whole call of per-call fMLLR adaptation on real speech: the five read
// sentences of the test data ("librivox"), read 1.1 times as fast (a
// speaker the model does not match), recognised in order through the
// engine's stack decoder with the public trigram, with adaptation off
// (argument 0) and on from the identity (argument 1).  The package and the
// dictation files are made outside the timing (converted once into the
// build tree, the adapting package on every run).
//
// Reports the real-time factor (thread CPU over audio) and the "fmllr"
// timer's share of the call's thread CPU with its mean per utterance.
// Without the public packages the benchmark stops with the reason.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench_logger.h"
#include "build_tree.h"
#include "real_speech_adapt.h"
#include "speech_set.h"

namespace {

struct AdaptBench {
    std::string error;
    kado_tools::RealAdapter adapter;
};

AdaptBench& TheBench()
{
    static AdaptBench* bench = [] {
        kado_bench::EnsureMasterLogger();
        auto* b = new AdaptBench;
        std::string const model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
        std::string const missing = kado_tools::MissingSpeechFiles(model, data);
        if (!missing.empty()) {
            b->error = "the public model or test data is not installed: missing " + missing;
            return b;
        }
        std::string const root = kado_test::binary_path("bench/adapt");
        std::string const dictation = root + "/dictation", package = root + "/package";
        for (std::string const& d : {root, dictation, package})
            mkdir(d.c_str(), 0755);
        kado_tools::DictationBuild build;
        if (!kado_tools::PrepareDictation(model, data, dictation, build, b->error) ||
            !kado_tools::WriteRealAdaptPackage(model, data, dictation, package, "", b->error))
            return b;
        kado_tools::LoadRealAdapter(model, data, package, kado_tools::RecordingParams(), b->adapter,
                                    b->error);
        return b;
    }();
    return *bench;
}

void BM_AdaptCall(benchmark::State& state)
{
    AdaptBench& b = TheBench();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    bool const adapt = state.range(0) != 0;
    kado_tools::RealAdapter& a = b.adapter;
    double cpu = 0.0, audio = 0.0, fmllr = 0.0;
    long utterances = 0;
    for (auto _ : state) {
        std::vector<kado_tools::AdaptedUtterance> call;
        std::string error;
        if (!kado_tools::RunAdaptCall(a, a.trigram, a.librivox_shifted, adapt, call, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (auto const& u : call) {
            cpu += u.cpu;
            audio += u.seconds;
            fmllr += u.fmllr_seconds;
            ++utterances;
        }
    }
    state.counters["real_time_factor"] = audio > 0 ? cpu / audio : 0.0;
    state.counters["fmllr_share"] = cpu > 0 ? fmllr / cpu : 0.0;
    state.counters["fmllr_ms_per_utterance"] = utterances ? 1000.0 * fmllr / utterances : 0.0;
}
BENCHMARK(BM_AdaptCall)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
