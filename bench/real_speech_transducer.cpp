// The stack decoder's transducer of the public model: BM_RealTransducerBuild
// times its making from the phone definition (the context tables of every
// arc, the trees and the packed objects), the converter's share of it.
// Skipped when the public model is not installed.
#include <benchmark/benchmark.h>

#include <string>

#include "model_files.h"
#include "phonetic.h"
#include "speech_set.h"
#include "transducer.h"

namespace {

void BM_RealTransducerBuild(benchmark::State& state)
{
    std::string bytes, error;
    kado_tools::PhoneSet phones;
    std::string const folder = kado_tools::AcousticModelFolder(kado_tools::kPublicModelDir);
    if (!kado_tools::ReadModelFile(folder + "/mdef", bytes, error) || !phones.read(bytes, error)) {
        state.SkipWithError(("the public model is not installed: " + error).c_str());
        return;
    }
    size_t nodes = 0;
    for (auto _ : state) {
        kado_tools::RealTransducer transducer;
        if (!kado_tools::BuildRealTransducer(phones, transducer, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        nodes = transducer.objects.nodes.size();
        benchmark::DoNotOptimize(transducer.packed.data());
    }
    state.counters["tree_nodes"] = double(nodes);
}
BENCHMARK(BM_RealTransducerBuild)->Unit(benchmark::kMillisecond);

}  // namespace
