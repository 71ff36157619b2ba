// Latency counters of a benchmark that times single exchanges: "p50_us" and
// "p99_us" of the times given, in microseconds.
#ifndef KADO_BENCH_LATENCY_H
#define KADO_BENCH_LATENCY_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kado_bench {

// The value below which `fraction` of the values lie (the values are
// reordered).
inline double Percentile(std::vector<double>& values, double fraction)
{
    if (values.empty()) return 0;
    size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

inline void ReportLatency(benchmark::State& state, std::vector<double>& microseconds)
{
    state.counters["p50_us"] = Percentile(microseconds, 0.50);
    state.counters["p99_us"] = Percentile(microseconds, 0.99);
}

// The arguments of a round-trip benchmark: 1 or 63 attached clients, the
// API message log at level 1 or off.
inline void ClientsAndApiLog(benchmark::internal::Benchmark* bench)
{
    bench->Args({1, 1})->Args({63, 1})->Args({1, 0})->Args({63, 0})->ArgNames(
        {"clients", "api_log"});
}

}  // namespace kado_bench

#endif
