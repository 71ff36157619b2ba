// The file object builder: a 50 MB "matrix_float" file loaded and packed
// (in the host's byte order, one block read, and in the other order, value
// by value), with the peak memory of one load; and a shared request served
// from the cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "binary_io_kado.h"
#include "file_header_kado.h"
#include "file_object_builder_kado.h"
#include "param_set_kado.h"

namespace {

// Writes object files to a temporary directory, loads them through FileObjectBuilder and reports
// time, throughput, allocations and memory growth. The two matrix benchmarks share LoadMatrix,
// which probes one load for its peak memory before it times repeated pairs of create and release.
// The shared benchmark holds one handle across its loop, so each timed request finds the object
// already loaded. File names carry the process id, and each benchmark removes its file on failure
// as well as at the end.
int const kRows = 3125;
int const kCols = 4000;  // 3125 x 4000 floats: 50 000 000 bytes

// A "matrix_float" file of kRows x kCols written row by row, so that writing
// it holds no matrix in memory.
std::string MatrixFile(bool little)
{
    // An unset and an empty TMPDIR both fall back to /tmp.
    char const* dir = std::getenv("TMPDIR");
    std::string const name = std::string(dir && *dir ? dir : "/tmp") + "/bench_file_object_" +
                             (little ? "le." : "be.") + std::to_string(getpid());
    std::ofstream os(name.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
    Kado::write_header(os, "matrix_float", 1, little, nullptr, nullptr);
    // The column count goes before the row count, and the values follow row by row.
    Kado::WriteIntG(os, kCols, true, little);
    Kado::WriteIntG(os, kRows, true, little);
    // One row is encoded once, 4000 floats or 16,000 bytes, and the same bytes are written 3125
    // times, so all rows are equal.
    std::ostringstream row;
    for (int c = 0; c < kCols; ++c)
        Kado::WriteFloatG(row, 0.001f * static_cast<float>(c), true, little);
    std::string const bytes = row.str();
    for (int r = 0; r < kRows; ++r)
        os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream closes on return, which flushes the file before the caller loads it.
    return name;
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 when absent.
long StatusKb(char const* field)
{
    std::ifstream is("/proc/self/status");
    std::string line;
    std::string const key = field;
    // The key must start the line; atol then skips the blanks and stops at the unit, so "VmRSS:
    // 1234 kB" gives 1234.
    while (std::getline(is, line))
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

// Resets the peak resident size to the current one.
bool ResetPeak()
{
    std::ofstream os("/proc/self/clear_refs");
    os << "5";
    // Without the flush the text could still sit in the stream's buffer, and good() would not show
    // whether the kernel took the write.
    os.flush();
    return os.good();
}

void LoadMatrix(benchmark::State& state, bool little)
{
    std::string const name = MatrixFile(little);
    Kado::ParamSet params;
    params.insert("matrix_file", name);
    Kado::FileObjectBuilder builder;
    // 50,000,024 bytes, the basis of the reported throughput.
    int64_t const fileBytes = 24 + int64_t(4) * kRows * kCols;

    // One load measured for its peak memory beyond what the process held.
    long const before = StatusKb("VmRSS:");
    // The order matters: the current size is read first, then the peak is reset, so that VmHWM
    // afterwards covers this load and not the writing of the file or an earlier benchmark.
    bool const peakKnown = ResetPeak();
    Kado::ObjectBuilderHandle* probe = builder.create("matrix_file", params, "matrix_float", false);
    long const peak = StatusKb("VmHWM:");
    // Evaluated before the release, since the handle must not be used after it.
    bool const ok = probe && !probe->fail();
    builder.release(probe);
    if (!ok) {
        state.SkipWithError("the matrix file did not load");
        std::remove(name.c_str());
        return;
    }

    long allocations = 0;
    for (auto _ : state) {
        long const a = kado_bench::allocations();
        Kado::ObjectBuilderHandle* h = builder.create("matrix_file", params, "matrix_float", false);
        // Counted before the release, so the figure covers create alone, while the measured time
        // includes both.
        allocations += kado_bench::allocations() - a;
        benchmark::DoNotOptimize(h->get_data());
        builder.release(h);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * fileBytes);
    state.counters["blob_MB"] = double(8 + int64_t(4) * kRows * kCols) / 1e6;
    // StatusKb gives -1 for a missing field, and the counter is then left out. The fields are in
    // units of 1024 bytes: a growth of 48,829 kB is reported as about 50.0 MB.
    if (peakKnown && before > 0 && peak > 0)
        state.counters["peak_growth_MB"] = double(peak - before) * 1024.0 / 1e6;
    // Divides by 1 when no iteration ran, which avoids 0 / 0.
    state.counters["allocs_per_load"] =
        double(allocations) / double(state.iterations() ? state.iterations() : 1);
    std::remove(name.c_str());
}

void BM_LoadMatrixFloat50MBHostOrder(benchmark::State& state)
{
    LoadMatrix(state, Kado::IsLittleEndian());
}

void BM_LoadMatrixFloat50MBOtherOrder(benchmark::State& state)
{
    // Negating the host's order makes the file foreign on either kind of machine, which forces the
    // conversion of each value.
    LoadMatrix(state, !Kado::IsLittleEndian());
}

void BM_SharedRequestFromTheCache(benchmark::State& state)
{
    char const* dir = std::getenv("TMPDIR");
    std::string const name = std::string(dir && *dir ? dir : "/tmp") + "/bench_file_object_v." +
                             std::to_string(getpid());
    {
        // The enclosing block closes the stream, so the 40 values are on file before the first
        // request.
        std::ofstream os(name.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
        Kado::write_header(os, "vector_float", 1, Kado::IsLittleEndian(), nullptr, nullptr);
        Kado::WriteIntG(os, 40, true, Kado::IsLittleEndian());
        for (int i = 0; i < 40; ++i)
            Kado::WriteFloatG(os, 0.5f, true, Kado::IsLittleEndian());
    }
    Kado::ParamSet params;
    params.insert("mean_file", name);
    Kado::FileObjectBuilder builder;
    // This first request does the loading. Its handle is released only after the loop, so the
    // releases inside the loop never give up the last one.
    Kado::ObjectBuilderHandle* held = builder.create("mean_file", params, "vector_float", true);
    if (!held || held->fail()) {
        state.SkipWithError("the vector file did not load");
        std::remove(name.c_str());
        return;
    }
    long allocations = 0;
    for (auto _ : state) {
        long const a = kado_bench::allocations();
        Kado::ObjectBuilderHandle* h = builder.create("mean_file", params, "vector_float", true);
        allocations += kado_bench::allocations() - a;
        benchmark::DoNotOptimize(h);
        builder.release(h);
    }
    builder.release(held);
    state.counters["allocs_per_request"] =
        double(allocations) / double(state.iterations() ? state.iterations() : 1);
    std::remove(name.c_str());
}

BENCHMARK(BM_LoadMatrixFloat50MBHostOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMatrixFloat50MBOtherOrder)->Unit(benchmark::kMillisecond);
// Keeps the default time unit, as a request without a file load is far shorter than the loads
// shown in milliseconds.
BENCHMARK(BM_SharedRequestFromTheCache);

}  // namespace
