// Alternates and semantic tag expansion: AltMap::Get_List over a dense
// alternates file whose chains reach the bound of 31999 per query (reading
// the file, gluing phrases, then words; ms per query, allocations per
// query, chains and nodes), and lxgpExpand of the parse text of a 50-rule
// phrase in either tag format (µs per text, allocations per text).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "alloc_counter.h"
#include "altmap.h"
#include "lxgp.h"
#include "spchacom.h"

namespace {

// Four alternative words at every second time point from 0 to 16: 4^8
// chains end at 16, more than the search takes.
std::string denseFile()
{
    std::string text;
    for (int t = 0; t < 16; t += 2) {
        text += std::to_string(t) + " " + std::to_string(t + 2) + " 4";
        for (int k = 0; k < 4; ++k)
            text += " word" + std::to_string(t) + "_" + std::to_string(k) + " " +
                    std::to_string(10 * k + t);
        text += "\n";
    }
    return text;
}

void BM_GluePhrase(benchmark::State& state)
{
    std::string path = "/tmp/kado-bench-alt-" + std::to_string(getpid()) + ".alt";
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        state.SkipWithError("no scratch file");
        return;
    }
    std::string text = denseFile();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    AltMap map;
    int phrases = 0, count = 0;
    int* indices = nullptr;
    _SM_WORD* words = nullptr;
    int tag = 1 << 16 | 1;
    map.Get_List(path.c_str(), 0, 0, 16, 16, nullptr, 1, &tag, &phrases, &indices, &count, &words);
    long before = kado_bench::allocations();
    for (auto _ : state) {
        int rc = map.Get_List(path.c_str(), 0, 0, 16, 16, nullptr, 1, &tag, &phrases, &indices,
                              &count, &words);
        benchmark::DoNotOptimize(rc);
    }
    long after = kado_bench::allocations();
    state.counters["allocs_per_query"] = double(after - before) / double(state.iterations());
    state.counters["chains"] = map.phrases_tried;
    state.counters["nodes"] = map.node_number;
    state.counters["phrases"] = phrases;
    std::remove(path.c_str());
}
BENCHMARK(BM_GluePhrase)->Unit(benchmark::kMillisecond);

// The parse text of a root rule over `rules` sub-rules of two words and a
// tag each.
std::string parseText(const char* format, int rules, bool actionTags)
{
    std::string text = std::string(" ") + format + "(root";
    for (int i = 0; i < rules; ++i) {
        std::string n = std::to_string(i);
        text += "(rule" + n + "\"first" + n + "\"\"second" + n + "\"{!{" +
                (actionTags ? "this.n" : "$.n") + " = " + n + "}}!})";
    }
    return text + "{!{" + (actionTags ? "this.done = 1" : "$.done = 1") + "}}!})";
}

void BM_Expand(benchmark::State& state)
{
    bool actionTags = state.range(0) == 1;
    std::string text =
        parseText(actionTags ? "ECMAScript-ActionTags/1.0" : "semantics/1.0", 50, actionTags);
    long before = kado_bench::allocations();
    size_t length = 0;
    for (auto _ : state) {
        char* out = nullptr;
        int rc = lxgpExpand(text.c_str(), &out);
        if (rc != 1) {
            state.SkipWithError(out ? out : "no program");
            return;
        }
        length = std::char_traits<char>::length(out);
        lxgpDelete(out);
    }
    long after = kado_bench::allocations();
    state.counters["allocs_per_text"] = double(after - before) / double(state.iterations());
    state.counters["program_bytes"] = double(length);
}
BENCHMARK(BM_Expand)->Arg(0)->Arg(1)->ArgName("actiontags")->Unit(benchmark::kMicrosecond);

}  // namespace
