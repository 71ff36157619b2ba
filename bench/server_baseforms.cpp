// The server's baseform pool and cloud: the load of a pool file of 100,000
// records (records per second, allocations per record), and a pool set
// taken and released in a cloud of 50 path pools (sets per second,
// allocations per set).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "baseform_pool_writer.h"
#include "bsfcloud.h"
#include "bsfpool.h"

namespace {

// A folder of its own with the pool files, removed with the object.
struct ServerPoolBenchDir {
    std::string path;
    // Paths in order of creation, so a folder comes before the files written into it.
    std::vector<std::string> files;
    ServerPoolBenchDir()
    {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR is treated like an unset one.
        path = std::string(base && *base ? base : "/tmp") + "/kado-bench-pool-XXXXXX";
        // mkdtemp replaces the six X characters inside the string itself, so path then holds the
        // real name. On failure the current directory is used instead.
        if (!mkdtemp(&path[0])) path = ".";
    }
    ~ServerPoolBenchDir()
    {
        // Going backwards deletes the contents of a folder before the folder, which std::remove
        // can delete only when it is empty.
        for (auto it = files.rbegin(); it != files.rend(); ++it)
            std::remove(it->c_str());
        rmdir(path.c_str());
    }
    // The name may include a subfolder, as in "common/p00.ppl", but folder() must have created it
    // first. The path is recorded and returned even when the file could not be opened.
    std::string write(std::string const& name, std::string const& bytes)
    {
        std::string file = path + "/" + name;
        if (FILE* f = std::fopen(file.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        files.push_back(file);
        return file;
    }
    std::string folder(std::string const& name)
    {
        std::string dir = path + "/" + name;
        mkdir(dir.c_str(), 0755);
        files.push_back(dir);
        return dir;
    }
};

// The same seed gives the same words on every run, because the output sequence of mt19937 is fixed
// by the standard.
std::vector<kado_tools::Pronunciation> randomWords(int n, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<kado_tools::Pronunciation> words;
    for (int i = 0; i < n; ++i) {
        kado_tools::Pronunciation p;
        // Spellings have 4 to 11 letters; the six phones below range from 1 to 38, so 0 never
        // occurs.
        int length = 4 + (int)(random() % 8);
        for (int k = 0; k < length; ++k)
            p.spelling.push_back((char)('a' + random() % 26));
        for (int k = 0; k < 6; ++k)
            p.phones.push_back((unsigned char)(1 + random() % 38));
        words.push_back(p);
    }
    return words;
}

void BM_ServerPoolLoad(benchmark::State& state)
{
    ServerPoolBenchDir dir;
    std::string const file =
        dir.write("big.ppl", kado_tools::PoolFileBytes(randomWords(100000, 7), {}));
    long allocations = 0;
    for (auto _ : state) {
        char language[BsfPool::kLanguageBytes] = "En_USR";
        long before = kado_bench::allocations();
        BsfPool pool(40, nullptr);
        if (pool.Load(file.c_str(), 0, language) != 0) state.SkipWithError("load failed");
        // The count is taken while the pool still exists, so it covers the constructor and Load.
        // The pool's destruction falls within the measured time but not within this count.
        allocations += kado_bench::allocations() - before;
        benchmark::DoNotOptimize(pool.countM);
    }
    // The figure has to match the number of words written to the file above.
    state.SetItemsProcessed(state.iterations() * 100000);
    state.counters["allocs_per_record"] =
        benchmark::Counter((double)allocations / ((double)state.iterations() * 100000));
}
BENCHMARK(BM_ServerPoolLoad)->Unit(benchmark::kMillisecond);

void BM_ServerGetPoolSet(benchmark::State& state)
{
    ServerPoolBenchDir dir;
    std::string const common = dir.folder("common");
    std::vector<kado_tools::Pronunciation> const words = randomWords(20, 9);
    kado_tools::PoolFileOptions options;
    for (int i = 0; i < 50; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "common/p%02d.ppl", i);
        dir.write(name, kado_tools::PoolFileBytes(words, options));
    }
    std::string const mine = dir.folder("mine");
    char cwd[4096];
    std::string back = getcwd(cwd, sizeof cwd) ? cwd : ".";
    if (chdir(dir.path.c_str()) != 0) state.SkipWithError("no folder");
    long allocations = 0;
    {
        // The inner block destroys the cloud before the working directory is restored and before
        // dir deletes the pool files.
        BsfCloud cloud(nullptr, "En_USR");
        // The temporary path string lives until Add_Pool returns.
        cloud.Add_Pool(dir.write("personal.ppl", kado_tools::PoolFileBytes(words, options)).c_str(),
                       2, nullptr, nullptr);
        cloud.AddPathPools(common.c_str(), "");
        cloud.AddPathPools(nullptr, nullptr);
        // One personal pool plus the 50 files in common makes 51; another number means the loop
        // would measure a different cloud.
        if (cloud.PoolCount() != 51) state.SkipWithError("path pools not loaded");
        for (auto _ : state) {
            long before = kado_bench::allocations();
            int const set = cloud.GetPoolSet(mine.c_str());
            cloud.ReleasePoolSet(set);
            allocations += kado_bench::allocations() - before;
        }
    }
    // This runs before dir is destroyed, so the process is no longer inside the folder when it is
    // removed.
    if (chdir(back.c_str()) != 0) state.SkipWithError("no way back");
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_set"] =
        benchmark::Counter((double)allocations / (double)state.iterations());
}
BENCHMARK(BM_ServerGetPoolSet);

}  // namespace

// This supplies the program's main, so no other source linked with it may define one.
BENCHMARK_MAIN();
