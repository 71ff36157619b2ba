// Cost of the parameter store's lookups: exact names, wildcard resolution
// and a view's first lookup (which marks the parent's entry); and of one
// formatted message.
#include <benchmark/benchmark.h>

#include <string>

#include "parameter_set_kado.h"
#include "printf_kado.h"

namespace {

// Gives entry i the value i and adds one wildcard entry. The lookups below ask for module7, so
// entries must be at least 8.
Kado::ParameterSet make_set(int entries)
{
    Kado::ParameterSet ps;
    for (int i = 0; i < entries; ++i)
        ps.insert("module" + std::to_string(i) + ".value", i);
    ps.insert("*.frame_rate", 100);
    return ps;
}

void BM_ExactIntLookup(benchmark::State& state)
{
    Kado::ParameterSet ps = make_set(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ps.find_int("module7.value", 0));
}
BENCHMARK(BM_ExactIntLookup)->Arg(16)->Arg(1024);

void BM_WildcardIntLookup(benchmark::State& state)
{
    Kado::ParameterSet ps = make_set(static_cast<int>(state.range(0)));
    // No entry has this exact name; only "*.frame_rate" fits it, which gives 100.
    for (auto _ : state)
        benchmark::DoNotOptimize(ps.find_int("a.b.c.frame_rate", 0));
}
BENCHMARK(BM_WildcardIntLookup)->Arg(16)->Arg(1024);

void BM_ViewCreation(benchmark::State& state)
{
    Kado::ParameterSet ps = make_set(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The view is made anew on each pass so that its lookup is its first; "value" under the
        // prefix module7 leads to module7.value, which is 7.
        Kado::ParameterSet view(ps, "module7", true);
        benchmark::DoNotOptimize(view.find_int("value", 0));
    }
}
BENCHMARK(BM_ViewCreation)->Arg(16)->Arg(1024);

void BM_FormatMessage(benchmark::State& state)
{
    for (auto _ : state) {
        // The arguments fill the conversions from left to right; %8.3f pads 3.142 to eight
        // characters with three spaces.
        std::string text = Kado::SPrintf("frame %d of %s: %8.3f") << 42 << "input" << 3.14159;
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormatMessage);

}  // namespace
