// A 20 MB package of float vectors: checking the image, turning it into
// parameter entries, and serving and unpacking every object, shared (in
// place) and copied.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "vector_kadolx.h"

namespace {

int const kObjects = 20;
int const kFloats = 1 << 18;  // 1 MB each

// Packs one vector once and adds the same bytes under the names obj0 to obj19, so the objects
// differ only in name.
struct Package {
    Package()
    {
        KadoLx::vector<float> v;
        v.resize(kFloats, 0.25f);
        // The packer writes through a bare pointer, so the buffer must have its full size first.
        blob.resize(static_cast<size_t>(Kado::size_memory_kado(v)));
        Kado::pack_memory_kado(v, blob.data());
        Kado::PackageBuilder b;
        // Growing the vector would move the strings, and a name as short as "obj0" is usually
        // stored inside the string object itself, so pointers taken earlier would dangle.
        names.reserve(kObjects);  // the builder keeps pointers to the names
        b.addParamString("objects = 20;", nullptr);
        for (int i = 0; i < kObjects; ++i) {
            names.push_back("obj" + std::to_string(i));
            b.addComponent("LIST", blob.data(), static_cast<int>(blob.size()),
                           names.back().c_str());
        }
        // Words instead of bytes keep the image aligned to 4. The division rounds down and the
        // extra word makes up for it: 10 bytes give 3 words, 12 bytes. Because of that slack the
        // exact length is kept in size.
        image.resize(static_cast<size_t>(b.size()) / 4 + 1);
        b.dump(image.data(), b.size());
        size = static_cast<size_t>(b.size());
    }
    char const* data() const { return reinterpret_cast<char const*>(image.data()); }

    std::vector<char> blob;
    std::vector<std::string> names;
    std::vector<uint32_t> image;
    size_t size = 0;
};

// Built on the first call and shared by the benchmarks, which call this before their loops so that
// building is not timed.
Package const& ThePackage()
{
    static Package const package;
    return package;
}

void BM_Validate(benchmark::State& state)
{
    Package const& p = ThePackage();
    for (auto _ : state) {
        Kado::PackageMngr m(p.data(), p.size);
        benchmark::DoNotOptimize(m.is_valid());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size));
}

void BM_ExtractParam(benchmark::State& state)
{
    Package const& p = ThePackage();
    for (auto _ : state) {
        // A new manager on each pass, so nothing an earlier one worked out can be reused.
        Kado::PackageMngr m(p.data(), p.size);
        // Starts empty each time; otherwise later passes would insert over existing entries.
        Kado::ParamSet params;
        m.extractParam(params, "");
        benchmark::DoNotOptimize(params.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size));
}

// create, bounded unpack and release of every object.
void CreateAndUnpack(benchmark::State& state, bool share)
{
    Package const& p = ThePackage();
    Kado::PackageMngr m(p.data(), p.size);
    Kado::ParamSet params;
    m.extractParam(params, "");
    Kado::PackageObjectBuilder builder;
    double sum = 0;
    long allocations = 0;
    for (auto _ : state) {
        long const before = kado_bench::allocations();
        for (std::string const& name : p.names) {
            Kado::ObjectBuilderHandle* h = builder.create(name, params, "vector_float", share);
            KadoLx::vector<float> v;
            // The unpacker has to consume exactly the size the handle reports; any other count
            // marks the run as failed.
            if (Kado::unpack_memory_kado(v, h->get_data(), h->get_size()) != h->get_size())
                state.SkipWithError("unpack");
            // Reading a value makes the unpacked data count as used; each pass adds 20 times 0.25,
            // which is 5. The read comes before the handle is released.
            sum += v[0];
            builder.release(h);
        }
        allocations += kado_bench::allocations() - before;
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size));
    // Divides by passes times 20 names, so the figure covers create, unpack and release of one
    // object.
    state.counters["allocs_per_object"] =
        double(allocations) / double(state.iterations() * p.names.size());
}

void BM_CreateUnpackShared(benchmark::State& state) { CreateAndUnpack(state, true); }
void BM_CreateUnpackCopied(benchmark::State& state) { CreateAndUnpack(state, false); }

BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtractParam)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateUnpackShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateUnpackCopied)->Unit(benchmark::kMillisecond);

}  // namespace
