// The stack decoder's trigram at dictation size: the public US-English
// trigram (72,547 tokens, about 3.5 million n-grams held) converted into a
// version-5 store and mapped from its data file.  The opening of the store
// (the trigram's definition: mapping, and its pass over the unigrams) and
// a run over the LibriVox transcriptions' 76 n-grams (fetch of their
// histories and look-up of their words), with the major page faults of
// each, the data file dropped from the page cache before every opening
// (cold) or not (warm); the look-up alone, per word, with the allocations
// per call; the fetch of the 76 histories.  Skipped when the public model
// or its test data is not installed.  The store is converted once per
// build of this program, into public_lm/ beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "lm_caller.h"
#include "lm_list.h"
#include "lm_trigram.h"
#include "public_trigram_store.h"
#include "quiet_master_logger.h"
#include "search_pools.h"

namespace {

long MajorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_majflt;
}

// Drops a file's pages from the page cache (it must not be mapped).
void DropFromCache(std::string const& name)
{
    int const fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// The kilobytes of a mapped store's data that are in memory.
double ResidentKb(Kado::LMOPNG const* store)
{
    if (!store || !store->image || !store->image->data || store->image->length <= 0) return 0;
    long const page = sysconf(_SC_PAGESIZE);
    uintptr_t const begin = reinterpret_cast<uintptr_t>(store->image->data);
    uintptr_t const first = begin & ~uintptr_t(page - 1);
    size_t const pages =
        (begin + size_t(store->image->length) - first + size_t(page) - 1) / size_t(page);
    std::vector<unsigned char> in(pages);
    if (mincore(reinterpret_cast<void*>(first), pages * size_t(page), in.data()) != 0) return -1;
    size_t resident = 0;
    for (unsigned char c : in)
        resident += c & 1;
    return double(resident) * double(page) / 1024.0;
}

std::string OwnFolder()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string const exe(path, size_t(n));
    return exe.substr(0, exe.rfind('/'));
}

// The store's tables and the transcriptions' n-grams: per n-gram the
// history (older word, last word; -1 for the sentence start) and the word.
struct PublicModel {
    PublicModel()
    {
        kado_test::quiet_master_logger();
        if (!std::ifstream(kado_test::PublicTrigramModel()) ||
            !std::ifstream(kado_test::LibriVoxTranscription())) {
            error = "the public model or its test data is not installed";
            return;
        }
        std::string const dir = OwnFolder() + "/public_lm";
        mkdir(dir.c_str(), 0755);
        if (!kado_test::PublicTrigramStore(dir + "/en-us", conversion, error)) return;
        if (!tables.Load(dir + "/en-us")) {
            error = "the converted store is incomplete";
            return;
        }
        std::istringstream text(kado_test::WholeFile(kado_test::LibriVoxTranscription()));
        for (std::string line; std::getline(text, line);) {
            std::istringstream words(line);
            int u = -1, t = -1;
            for (std::string w; words >> w;) {
                if (w == "<s>" || w[0] == '(') continue;
                int const token = tables.Token(w);
                ngrams.push_back({{u, t}, token});
                u = t;
                t = token;
            }
        }
        valid = true;
    }
    kado_test::PublicTrigramTables tables;
    std::vector<std::pair<std::pair<int, int>, int>> ngrams;
    double conversion = 0.0;
    std::string error;
    bool valid = false;
};

PublicModel& Model()
{
    static PublicModel* model = new PublicModel();
    return *model;
}

// The trigram over the mapped store, and one path per history.
struct Trigram {
    explicit Trigram(PublicModel const& model)
    {
        auto* v = new Kado::DC_Vocab("text", nullptr, &list, nullptr, nullptr, Kado::kVocabStatic);
        v->word_count = int(model.tables.vocabulary.size());
        number = list.Add(v, 1);
        Kado::ParamSet p;
        model.tables.Publish(p);
        lm.reset(new Kado::LM_List(1, number, Kado::ParamSet(), &list, &front, nullptr));
        lm->Create(0, Kado::LM_TYPE_TRIGRAM, 0);
        defined = lm->Define(v->word_count, p, nullptr, 0) == 0;
        sels.assign(2 * model.ngrams.size(), Kado::sel{});
        for (size_t k = 0; k < model.ngrams.size(); ++k) {
            Kado::sel& older = sels[2 * k];
            Kado::sel& last = sels[2 * k + 1];
            older.voc = last.voc = int16_t(number);
            older.word = model.ngrams[k].first.first;
            last.word = model.ngrams[k].first.second;
            older.mark = Kado::kRootMark;
            if (older.word < 0) older.flags = 1u << 30;  // transparent: the start
            if (last.word >= 0) last.parent = &older;
            pointers.push_back(last.word >= 0 ? &last : &older);
            words.push_back(model.ngrams[k].second);
        }
        px.paths = pointers.data();
        px.count = int16_t(pointers.size());
    }
    Kado::LM_Trigram* trigram() { return static_cast<Kado::LM_Trigram*>(lm->members[0].model); }
    void Fetch()
    {
        lm->fetched = 0;
        lm->Fetch(&px, -1, 0);
        lm->fetched = 1;
    }
    // Each path's own word; the sum of the scores.
    int64_t LookupAll()
    {
        int64_t sum = 0;
        for (size_t k = 0; k < words.size(); ++k) {
            short out = 0;
            lm->Lookup(number, short(k), 1, &words[k], 0, &out, &px);
            sum += out;
        }
        return sum;
    }

    Kado::DC_Vocab_List list;
    Kado::LM_Caller front{&list, nullptr, nullptr};
    int number = 0;
    std::unique_ptr<Kado::LM_List> lm;
    bool defined = false;
    std::vector<Kado::sel> sels;
    std::vector<Kado::sel*> pointers;
    std::vector<int> words;
    Kado::pathx px{};
};

// Arg 1: cold (the data file dropped from the page cache before each
// opening); 0: warm.  The iteration time is the opening's.
void BM_PublicStoreOpen(benchmark::State& state)
{
    PublicModel& model = Model();
    if (!model.valid) {
        state.SkipWithError(model.error.c_str());
        return;
    }
    bool const cold = state.range(0) != 0;
    std::string const data = model.tables.stem + ".dat";
    double openFaults = 0, runFaults = 0, runSeconds = 0, fetchSeconds = 0, residentKb = 0;
    for (auto _ : state) {
        if (cold) DropFromCache(data);
        long const f0 = MajorFaults();
        auto const t0 = std::chrono::steady_clock::now();
        std::unique_ptr<Trigram> trigram(new Trigram(model));
        auto const t1 = std::chrono::steady_clock::now();
        long const f1 = MajorFaults();
        if (!trigram->defined) {
            state.SkipWithError("the trigram was not defined");
            return;
        }
        trigram->Fetch();
        auto const tf = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(trigram->LookupAll());
        auto const t2 = std::chrono::steady_clock::now();
        residentKb += ResidentKb(trigram->trigram()->store);
        openFaults += double(f1 - f0);
        runFaults += double(MajorFaults() - f1);
        runSeconds += std::chrono::duration<double>(t2 - t1).count();
        fetchSeconds += std::chrono::duration<double>(tf - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    double const n = double(state.iterations());
    state.counters["major_faults_open"] = openFaults / n;
    state.counters["major_faults_run"] = runFaults / n;
    state.counters["run_us"] = 1e6 * runSeconds / n;
    state.counters["run_fetch_us"] = 1e6 * fetchSeconds / n;
    state.counters["data_resident_kb"] = residentKb / n;
    state.counters["conversion_s"] = model.conversion;
}
BENCHMARK(BM_PublicStoreOpen)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);

// Every block of the store opened (and checked) once after the opening:
// the whole data file read through the mapping, cold or warm as above.
void BM_PublicStoreEveryBlock(benchmark::State& state)
{
    PublicModel& model = Model();
    if (!model.valid) {
        state.SkipWithError(model.error.c_str());
        return;
    }
    bool const cold = state.range(0) != 0;
    double faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (cold) DropFromCache(model.tables.stem + ".dat");
        std::unique_ptr<Trigram> trigram(new Trigram(model));
        Kado::LMOPNG* store = trigram->defined ? trigram->trigram()->store : nullptr;
        if (!store) {
            state.SkipWithError("the trigram was not defined");
            return;
        }
        long const f0 = MajorFaults();
        state.ResumeTiming();
        int64_t sum = 0;
        for (int32_t t = 0; t < store->tokens; ++t) {
            int32_t h, k2;
            Kado::NgramList bigrams;
            if (store->OpenBlock(t, h, k2, bigrams)) sum += bigrams.count + h + store->Unigram(t);
        }
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        faults += double(MajorFaults() - f0);
        trigram.reset();
        state.ResumeTiming();
    }
    state.counters["major_faults"] = faults / double(state.iterations());
}
BENCHMARK(BM_PublicStoreEveryBlock)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

Trigram* Shared()
{
    static Trigram* trigram = Model().valid ? new Trigram(Model()) : nullptr;
    return trigram;
}

// The look-up of the 76 words after their fetched histories.
void BM_PublicTrigramLookup(benchmark::State& state)
{
    Trigram* trigram = Shared();
    if (!trigram || !trigram->defined) {
        state.SkipWithError(Model().valid ? "the trigram was not defined" : Model().error.c_str());
        return;
    }
    trigram->Fetch();
    trigram->LookupAll();  // warm-up: the blocks are checked and in memory
    long const before = kado_bench::allocations();
    for (auto _ : state)
        benchmark::DoNotOptimize(trigram->LookupAll());
    double const words = double(trigram->words.size());
    state.SetItemsProcessed(state.iterations() * int64_t(trigram->words.size()));
    state.counters["ns_per_word"] =
        benchmark::Counter(double(state.iterations()) * words,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] =
        double(kado_bench::allocations() - before) / (double(state.iterations()) * words);
}
BENCHMARK(BM_PublicTrigramLookup);

// The fetch of the 76 histories.
void BM_PublicTrigramFetch(benchmark::State& state)
{
    Trigram* trigram = Shared();
    if (!trigram || !trigram->defined) {
        state.SkipWithError(Model().valid ? "the trigram was not defined" : Model().error.c_str());
        return;
    }
    trigram->Fetch();  // warm-up: the path table has its size
    long const before = kado_bench::allocations();
    for (auto _ : state)
        trigram->Fetch();
    double const n = double(trigram->pointers.size());
    state.counters["ns_per_history"] = benchmark::Counter(
        double(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_fetch"] =
        double(kado_bench::allocations() - before) / double(state.iterations());
}
BENCHMARK(BM_PublicTrigramFetch);

}  // namespace
