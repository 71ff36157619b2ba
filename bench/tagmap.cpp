// Tag maps: the cost of TagMap::Define_Tag per tag, writing tag files of
// 50 tags each (the file written back and opened anew between files, out
// of the measure); and the allocations per tag.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "alloc_counter.h"
#include "tagmap.h"

namespace {

const int kTagsPerFile = 50;

void BM_DefineTag(benchmark::State& state)
{
    const char* base = std::getenv("TMPDIR");
    const std::string path = std::string(base && *base ? base : "/tmp") + "/kado-bench-tags-" +
                             std::to_string(getpid()) + ".tag";
    TagMap map;
    if (map.Open_For_Update(path.c_str()) != 0) {
        state.SkipWithError("the tag file cannot be opened");
        return;
    }
    int tag = 0;
    long allocations = 0;
    for (auto _ : state) {
        if (tag == kTagsPerFile) {
            state.PauseTiming();
            map.Close_File();
            map.Open_For_Update(path.c_str());
            tag = 0;
            state.ResumeTiming();
        }
        ++tag;
        long before = kado_bench::allocations();
        int result = map.Define_Tag(tag, "seventeen", "digits", 100 * tag, 100 * tag + 60,
                                    100 * tag, 100 * tag + 10, 100 * tag + 20, 4, 100 * tag + 40,
                                    100 * tag + 50, 100 * tag + 60, -312);
        allocations += kado_bench::allocations() - before;
        if (result != 0) {
            state.SkipWithError("Define_Tag failed");
            break;
        }
    }
    map.Close_File();
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_tag"] =
        benchmark::Counter((double)allocations / (double)state.iterations());
}
BENCHMARK(BM_DefineTag)->Unit(benchmark::kMicrosecond);

}  // namespace
