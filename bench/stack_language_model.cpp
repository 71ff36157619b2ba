// The stack decoder's interpolated trigram over a 60,000-token store: the
// word lookup after a fetched history (ns per word), the fetch of a path set
// of distinct histories (ns per history, allocations per fetch after
// warm-up), and the opening of a 40 MB data file by mapping, with the major
// page faults of a first pass over its blocks against a second one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "lm_caller.h"
#include "lm_list.h"
#include "lm_trigram.h"
#include "lmopng.h"
#include "ngram_package.h"
#include "quiet_master_logger.h"
#include "search_pools.h"

namespace {

// Model size, vocabulary word count and the range of the drawn words all use this value, so that a
// drawn word always has a unigram and a block.
constexpr int kTokens = 60000;

// Linear congruential generator that advances the caller's seed, so a fixed seed repeats the same
// model and histories in each run. The low eight bits are dropped because they repeat with short
// periods; results stay below 2^24.
uint32_t Next(uint32_t& seed)
{
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// A random model: every token a unigram, bigrams to `bigrams` successors
// and `histories` trigram histories of `trigrams` successors each.
kado_test::NgramPackage RandomPackage(int tokens, int bigrams, int histories, int trigrams)
{
    uint32_t seed = 7;
    kado_tools::NgramModel m;
    m.unigrams.resize(size_t(tokens));
    m.blocks.resize(size_t(tokens));
    // Builds a strictly ascending list by random steps averaging about tokens / n, which spreads
    // it over the vocabulary. With 60,000 tokens and n = 50 a step is 1 to 2,400, so a list may
    // reach the end and stop with fewer than n entries. n must not exceed 2 * tokens, or the
    // modulus becomes zero.
    auto successors = [&](int n) {
        std::vector<kado_tools::NgramSuccessor> list;
        int token = 1;
        for (int k = 0; k < n && token < tokens; ++k) {
            token += 1 + int(Next(seed) % uint32_t(2 * tokens / n));
            if (token >= tokens) break;
            list.push_back({token, int16_t(-int(Next(seed) % 1000))});
        }
        return list;
    };
    for (int t = 0; t < tokens; ++t) {
        m.unigrams[size_t(t)] = int16_t(-200 - int(Next(seed) % 1500));
        kado_tools::NgramBlock& b = m.blocks[size_t(t)];
        b.key2 = uint16_t(1 + t % 50);
        b.bigrams = successors(bigrams);
        int u = 0;
        for (int h = 0; h < histories; ++h) {
            // Steps of 1 to tokens / histories keep the history tokens ascending and unique within
            // the block; for six histories a step is at most 10,000.
            u += 1 + int(Next(seed) % uint32_t(tokens / histories));
            if (u >= tokens) break;
            b.histories.push_back({u, uint16_t(1 + u % 40), successors(trigrams)});
        }
    }
    // Covers the keys given out above, 1 to 40 for histories and 1 to 50 for blocks, in ascending
    // order: 41 * 51 = 2,091 rows and a last one. All rows carry the same weights, so the row
    // chosen does not change a score.
    std::vector<kado_tools::LambdaRow> rows;
    for (uint16_t k1 = 0; k1 <= 40; ++k1)
        for (uint16_t k2 = 0; k2 <= 50; ++k2)
            rows.push_back({k1, k2, {-900, -60, -30, -10}});
    rows.push_back({0xFFFF, 0xFFFF, {-900, -60, -30, -10}});
    kado_test::NgramPackage p;
    p.store = kado_tools::WriteNgramStore(m, 5);
    // The identity map: a word id and its token are the same number, which lets the benchmarks
    // draw words directly as tokens.
    p.classes.resize(size_t(tokens));
    for (int w = 0; w < tokens; ++w)
        p.classes[size_t(w)] = w;
    p.lambdas = kado_tools::LambdaBytes(rows);
    return p;
}

// Holds one defined trigram model and the path set to query it with. Members are destroyed in
// reverse order, so lm goes before the front, list and package declared above it; keep that order.
// Callers check defined, then call Paths and Fetch before any Lookup.
struct Fixture {
    explicit Fixture(kado_test::NgramPackage const& given) : package(given)
    {
        kado_test::quiet_master_logger();
        auto* v = new Kado::DC_Vocab("text", nullptr, &list, nullptr, nullptr, Kado::kVocabStatic);
        // Set by hand, since no words are added to this vocabulary.
        v->word_count = kTokens;
        number = list.Add(v, 1);
        Kado::ParamSet p;
        package.Publish(p);
        lm.reset(new Kado::LM_List(1, number, Kado::ParamSet(), &list, &front, nullptr));
        lm->Create(0, Kado::LM_TYPE_TRIGRAM, 0);
        defined = lm->Define(kTokens, p, nullptr, 0) == 0;
    }
    // n paths of distinct two-word histories, each with trigrams.
    void Paths(int n)
    {
        // Both vectors get their full size before addresses are taken, so the pointers stay valid
        // until the next call. Path k uses the pair 2k and 2k + 1: for k = 3, element 7 is the
        // last word and its parent is element 6.
        sels.assign(size_t(2 * n), Kado::sel{});
        pointers.assign(size_t(n), nullptr);
        // The fixed seed makes a smaller set the beginning of a larger one: the 16 histories are
        // the first 16 of the 200.
        uint32_t seed = 11;
        for (int k = 0; k < n; ++k) {
            Kado::sel& older = sels[size_t(2 * k)];
            Kado::sel& last = sels[size_t(2 * k + 1)];
            older.voc = last.voc = int16_t(number);
            older.mark = Kado::kRootMark;
            last.parent = &older;
            last.word = int32_t(Next(seed) % kTokens);
            older.word = int32_t(Next(seed) % kTokens);
            pointers[size_t(k)] = &last;
        }
        px = Kado::pathx{};
        px.paths = pointers.data();
        px.count = int16_t(n);
    }
    void Fetch()
    {
        // The flag is kept by hand around the direct call, so each repeated fetch enters with the
        // same value and lookups find it set.
        lm->fetched = 0;
        lm->Fetch(&px, -1, 0);
        lm->fetched = 1;
    }

    kado_test::NgramPackage package;
    Kado::DC_Vocab_List list;
    Kado::LM_Caller front{&list, nullptr, nullptr};
    int number = 0;
    std::unique_ptr<Kado::LM_List> lm;
    bool defined = false;
    std::vector<Kado::sel> sels;
    std::vector<Kado::sel*> pointers;
    Kado::pathx px{};
};

// The store of every benchmark: about 40 MB of data.
kado_test::NgramPackage const& Package()
{
    // Built on first use and kept until the process ends, so the costly generation happens once. A
    // token gets up to 50 bigrams and 6 * 16 = 96 trigrams.
    static kado_test::NgramPackage* package =
        new kado_test::NgramPackage(RandomPackage(kTokens, 50, 6, 16));
    return *package;
}

Fixture& Shared()
{
    // Shared between the lookup and fetch benchmarks, which therefore set their own paths before
    // measuring instead of relying on what an earlier one left.
    static Fixture* f = new Fixture(Package());
    return *f;
}

void BM_TrigramLookup(benchmark::State& state)
{
    Fixture& f = Shared();
    if (!f.defined) {
        state.SkipWithError("model not defined");
        return;
    }
    f.Paths(16);
    f.Fetch();
    std::vector<int> words(1000);
    uint32_t seed = 3;
    for (int& w : words)
        w = int(Next(seed) % kTokens);
    std::vector<short> out(words.size());
    // Read after the fetch and the buffers are done, so that the loop's lookups alone are counted.
    long const before = kado_bench::allocations();
    int path = 0;
    for (auto _ : state) {
        f.lm->Lookup(f.number, short(path), int(words.size()), words.data(), 0, out.data(), &f.px);
        benchmark::DoNotOptimize(out.data());
        path = (path + 1) % 16;
    }
    state.SetItemsProcessed(state.iterations() * int64_t(words.size()));
    // An inverted rate is elapsed seconds per item: 2 s for a million calls of 1,000 words gives
    // 2e-9, shown as 2n.
    state.counters["ns_per_word"] =
        benchmark::Counter(double(state.iterations()) * double(words.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] =
        double(kado_bench::allocations() - before) / double(state.iterations());
}
BENCHMARK(BM_TrigramLookup);

void BM_TrigramFetch(benchmark::State& state)
{
    Fixture& f = Shared();
    if (!f.defined) {
        state.SkipWithError("model not defined");
        return;
    }
    int const n = int(state.range(0));
    f.Paths(n);
    f.Fetch();  // warm-up: the path table has its size
    long const before = kado_bench::allocations();
    for (auto _ : state)
        f.Fetch();
    state.counters["ns_per_history"] = benchmark::Counter(
        double(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_fetch"] =
        double(kado_bench::allocations() - before) / double(state.iterations());
}
BENCHMARK(BM_TrigramFetch)->Arg(16)->Arg(200);

// Page faults of the whole process that needed input from disk. The count only grows, so callers
// take differences.
long MajorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_majflt;
}

// Times the opening alone; dropping the cached file, walking the blocks and closing run with the
// timer paused. The index is passed from memory, the data by path.
void BM_OpenMappedStore(benchmark::State& state)
{
    kado_test::quiet_master_logger();
    kado_test::NgramPackage const* package = &Package();
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/kado_lm_bench.XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string const path = std::string(folder) + "/lm.dat";
    {
        // The enclosing scope closes the stream, so all data has reached the file before it is
        // opened below.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(package->store.data.data()),
                  std::streamsize(package->store.data.size()));
    }
    double firstFaults = 0, secondFaults = 0;
    int64_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            // Dirty pages are not dropped by the advice that follows, so they are written out
            // first. A length of 0 there means up to the end of the file.
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
        state.ResumeTiming();
        Kado::LMOPNG* store =
            Kado::lmopng("i", const_cast<uint8_t*>(package->store.index.data()),
                         int(package->store.index.size()), path.c_str(), nullptr, 0, nullptr);
        state.PauseTiming();
        if (!store) {
            state.SkipWithError("store not opened");
            break;
        }
        // The same walk twice: the first pass meets pages that were dropped from the cache, the
        // second finds them loaded.
        for (int pass = 0; pass < 2; ++pass) {
            long const faults = MajorFaults();
            int64_t sum = 0;
            // About 40 MB over 60,000 tokens is some 670 bytes a block, so a step of 7 moves on by
            // roughly 4.7 KB, a little more than a 4 KB page.
            for (int32_t t = 0; t < store->tokens; t += 7) {
                int32_t h, k2;
                Kado::NgramList bigrams;
                if (store->OpenBlock(t, h, k2, bigrams)) sum += bigrams.count + store->Unigram(t);
            }
            benchmark::DoNotOptimize(sum);
            (pass == 0 ? firstFaults : secondFaults) += double(MajorFaults() - faults);
        }
        ++passes;
        // Closed before the next round, because pages that are still mapped would not be dropped
        // from the cache.
        Kado::lmclng(store);
        state.ResumeTiming();
    }
    state.counters["data_mb"] = double(package->store.data.size()) / 1e6;
    if (passes > 0) {
        state.counters["major_faults_first_pass"] = firstFaults / double(passes);
        state.counters["major_faults_second_pass"] = secondFaults / double(passes);
    }
    unlink(path.c_str());
    rmdir(folder);
}
// The count is fixed because the timed part is short: left to itself the library would repeat it
// many times, each with two untimed passes over the file.
BENCHMARK(BM_OpenMappedStore)->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
