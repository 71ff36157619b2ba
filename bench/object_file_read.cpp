// Reading a float vector body in the host's byte order (one block) and in
// the other order (value by value), and a Velt array.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "binary_io_kado.h"
#include "file_io_kado.h"

namespace {

// Lets the writer produce the input, n values of 0.5 in the byte order asked for, so the reader
// gets the layout it is told to expect.
std::string VectorBody(int n, bool little)
{
    KadoLx::vector<float> v;
    v.resize(static_cast<size_t>(n), 0.5f);
    std::ostringstream os;
    Kado::write_vector_select_kado(v, Kado::FalseType(), os, little, nullptr);
    return os.str();
}

// The same flag goes to the writer and the reader; the two callers differ only in whether that
// order is the host's.
void ReadVectorBody(benchmark::State& state, bool little)
{
    int const n = static_cast<int>(state.range(0));
    std::string const body = VectorBody(n, little);
    for (auto _ : state) {
        // A stream that has been read is at its end, so each pass needs a new one; its copy of the
        // body and the growth of the empty vector are part of the measured time.
        std::istringstream is(body);
        KadoLx::vector<float> v;
        benchmark::DoNotOptimize(
            Kado::read_vector_select_kado(v, Kado::FalseType(), is, little, nullptr));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

void BM_VectorBodyHostOrder(benchmark::State& state)
{
    ReadVectorBody(state, Kado::IsLittleEndian());
}
void BM_VectorBodyOtherOrder(benchmark::State& state)
{
    ReadVectorBody(state, !Kado::IsLittleEndian());
}

void BM_VeltFloatArray(benchmark::State& state)
{
    Kado::Array<float> arr;
    arr.set_size(static_cast<size_t>(state.range(0)));
    std::ostringstream os;
    Kado::WriteBinaryVeltG(os, arr, true);
    std::string const bytes = os.str();
    for (auto _ : state) {
        std::istringstream is(bytes);
        // arr already has the written size here, while the vector above starts empty on each pass.
        benchmark::DoNotOptimize(Kado::ReadBinaryVeltG(is, arr, true));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

BENCHMARK(BM_VectorBodyHostOrder)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_VectorBodyOtherOrder)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_VeltFloatArray)->Arg(40)->Arg(1 << 16);

}  // namespace
