// Frames per second through "block_adaptive_mnr2" on 13-value frames,
// through "matrix_mul" (13-value frames, 4 frames of
// context on each side, a 40 x 117 matrix object) and through the 40 x 117
// matrix-vector product alone.  The counter "allocs_per_frame" counts
// allocations made while frames flow; it must stay 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "block_adaptive_mnr2.h"
#include "fe_matrix_multiply_kado.h"
#include "frame_rate.h"
#include "matrix_util_kado.h"
#include "package_object_builder_kado.h"
#include "parameter_set_kado.h"

namespace {

// Endless 13-value frames; every 100th is silence.
class EndlessFrames : public Kado::FrontEndItf<float> {
public:
    int get_dim() const override { return 13; }
    int get_frame_index() const override { return indexM; }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        // The values run from 0 to 11 in steps of 0.5 and wrap: frame 20 begins 10, 10.5, 11, 0,
        // 0.5.
        for (int i = 0; i < 13; ++i)
            out[i] = static_cast<float>((indexM + i) % 23) * 0.5f;
        // Frames 99, 199 and so on are marked as silence but still carry values. The caller may
        // pass a null status.
        if (status) *status = indexM % 100 == 99 ? Kado::dataSilenceE : Kado::dataOkE;
        ++indexM;
        return Kado::statusOkE;
    }

private:
    int indexM = 0;
};

// The remainder is cast to int before 9 is taken off, since in size_t it would wrap to a huge
// number. The values cycle from -0.09 at i = 0 to 0.09 at i = 18, and i = 19 is back at -0.09.
std::vector<float> matrix_values(int rows, int cols)
{
    std::vector<float> v(size_t(rows) * size_t(cols));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(int(i % 19) - 9) * 0.01f;
    return v;
}

// Reads one frame per iteration and reports the rate and the allocations
// made per frame.
void ReadFrames(benchmark::State& state, Kado::FrontEndItf<float>& module, std::vector<float>& out)
{
    long frames = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        // A fresh status word for each read, so nothing carries over from the frame before.
        Kado::DataStatus word(0);
        if (module.read_frame(out.data(), true, &word) != Kado::statusOkE) {
            state.SkipWithError("read failed");
            break;
        }
        ++frames;
        benchmark::DoNotOptimize(out.data());
    }
    // The count is read here, after the loop has ended, and so covers all the reads. After a
    // failed read the report still uses the frames served until then.
    kado_bench::ReportFrameRate(state, frames, kado_bench::allocations() - before);
}

}  // namespace

static void BM_MatrixMul40x117(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    std::vector<float> const values = matrix_values(40, 117);
    // The matrix object is two 32-bit words, rows then columns, followed by 40 * 117 = 4680 floats
    // row by row, 4682 words in all. Words of 32 bits give the buffer the alignment that the
    // floats need.
    std::vector<uint32_t> object(2 + values.size());
    int32_t const shape[2] = {40, 117};
    std::memcpy(object.data(), shape, sizeof(shape));
    std::memcpy(object.data() + 2, values.data(), sizeof(float) * values.size());
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    // A void pointer has to be cast back to the very type it was made from, so the builder is
    // first turned into its interface pointer. Without the inner cast the address could be wrong
    // for a reader that expects ObjectBuilderItf.
    params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    // The parameter carries only an address, so object must neither be resized nor go away while
    // the module may read it.
    params.insert("matrix_filename.data", "void*", static_cast<void const*>(object.data()));
    // The length is in bytes: 4 * 4682 = 18728.
    params.insert("matrix_filename.length", static_cast<int>(4 * object.size()));
    // Four frames on each side and the current one make 9 * 13 = 117 inputs, the matrix's column
    // count. A change here needs another matrix width.
    params.insert("number_context_frames", 4);
    EndlessFrames input;
    Kado::MatrixMul module(params, nullptr, &input);
    // The output dimension is the row count, and the check makes sure that a frame fits the 40
    // floats of out.
    if (!module.open_segment(params) || module.get_dim() != 40) {
        state.SkipWithError("open_segment failed");
        return;
    }
    std::vector<float> out(40);
    ReadFrames(state, module, out);
}
BENCHMARK(BM_MatrixMul40x117);

static void BM_BlockAdaptiveMnr2(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    // One word for the dimension and 13 for the means, 56 bytes in all. Words of zero bits read as
    // 0.0f, so the starting mean is zero.
    std::vector<uint32_t> mean(1 + 13, 0);
    mean[0] = 13;
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    params.insert("init_file.data", "void*", static_cast<void const*>(mean.data()));
    params.insert("init_file.length", static_cast<int>(4 * mean.size()));
    // A bounded buffer: the frames flow through a ring.
    params.insert("buffer.circular", true);
    params.insert("buffer.size", 1024);
    EndlessFrames input;
    Kado::BlockAdaptiveMnr2 module(params, nullptr, &input);
    // An error in the constructor is looked for first, so open_segment is never called on a module
    // that was not set up.
    if (module.get_error_info().is_error() || !module.open_segment(params)) {
        state.SkipWithError("open_segment failed");
        return;
    }
    std::vector<float> out(13);
    // The first block is taken in before the clock runs.
    Kado::DataStatus first(0);
    module.read_frame(out.data(), true, &first);
    ReadFrames(state, module, out);
}
BENCHMARK(BM_BlockAdaptiveMnr2);

// A baseline for BM_MatrixMul40x117: the same matrix values and shape, with no module, parameters
// or frame source. The gap between the two rates shows what handling the frames costs.
static void BM_MatrixVecGen40x117(benchmark::State& state)
{
    std::vector<float> const a = matrix_values(40, 117);
    std::vector<float> x(117, 0.25f);
    std::vector<float> y(40);
    long products = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        Kado::matrix_vec_gen(40, 117, 1.0f, a.data(), x.data(), 0.0f, y.data());
        ++products;
        benchmark::DoNotOptimize(y.data());
    }
    long const allocations = kado_bench::allocations() - before;
    state.SetItemsProcessed(products);
    // One product stands for one frame, which lets this counter be compared with those of the
    // module benchmarks.
    state.counters["allocs_per_frame"] =
        products > 0 ? static_cast<double>(allocations) / static_cast<double>(products) : 0.0;
}
BENCHMARK(BM_MatrixVecGen40x117);
