// The dictionary compressor: compression and expansion of English text (the
// license texts of the system, about 90 KB) and of 128 KB of random bytes,
// in bytes of the original per second, with the size of the code stream
// against the original ("ratio") and the allocations per call.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "terse.h"

namespace {

std::string englishText()
{
    std::string text;
    for (const char* name : {"GPL-3", "GPL-2", "LGPL-2.1", "Apache-2.0"}) {
        std::ifstream in(std::string("/usr/share/common-licenses/") + name, std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

std::string randomBytes()
{
    std::mt19937 random(1);
    std::string bytes(128 * 1024, '\0');
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

const std::string& input(bool text)
{
    static const std::string english = englishText();
    static const std::string random = randomBytes();
    return text ? english : random;
}

// Compresses (mode "c") or expands (mode null) the text or the random
// bytes; the rate counts the bytes of the original either way.
void runTerse(benchmark::State& state, const char* mode, bool text)
{
    const std::string& data = input(text);
    if (data.empty()) return state.SkipWithError("no license texts in /usr/share/common-licenses");
    std::string stream((data.size() + 2) * 3 / 2 + 1, '\0');
    stream.resize(terse("c", (int)data.size(), data.data(), (int)stream.size(), &stream[0]));
    const std::string& in = mode ? data : stream;
    std::vector<char> out(mode ? stream.size() : data.size());
    long before = kado_bench::allocations();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            terse(mode, (int)in.size(), in.data(), (int)out.size(), out.data()));
    long allocations = kado_bench::allocations() - before;
    state.SetBytesProcessed(state.iterations() * (int64_t)data.size());
    state.counters["ratio"] = (double)stream.size() / (double)data.size();
    state.counters["allocs_per_call"] = (double)allocations / (double)state.iterations();
}

void BM_Compress(benchmark::State& state, bool text) { runTerse(state, "c", text); }
BENCHMARK_CAPTURE(BM_Compress, text, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Compress, random, false)->Unit(benchmark::kMicrosecond);

void BM_Expand(benchmark::State& state, bool text) { runTerse(state, nullptr, text); }
BENCHMARK_CAPTURE(BM_Expand, text, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Expand, random, false)->Unit(benchmark::kMicrosecond);

}  // namespace
