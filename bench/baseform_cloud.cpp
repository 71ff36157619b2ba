// The baseform cloud and pools as the stack decoder uses them:
//   - a word hypothesis over a 100,000-word package pool: Find_Baseform,
//     Copy_Baseform, Set_Context with the previous word and
//     Copy_BaseformX (ns per hypothesis, allocations once warm);
//   - the worst glue of an 80-character phrase of one-letter words, three
//     baseforms each;
//   - loading a 100,000-record pool file;
//   - Add in mode 2 to a writable pool file: adds per second, bytes written
//     per Add and the share of Adds that rewrite the whole file.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "baseform_pool_writer.h"
#include "bsfcloud_kado.h"
#include "stack_package.h"

namespace {

// Size of both the package pool and the pool file, so the lookup and the load work on equally many
// words.
int const kWords = 100000;

using kado_tools::Pronunciation;

// Six phones: X, D$, |, a, b, c; a asks about the phone before it, b about
// the one after.
struct Transducer {
    // Goes from recipe to built objects to a packed package, whose parameters then initialize the
    // transducer.
    Transducer()
    {
        kado_tools::TransducerRecipe recipe;
        // A phone's code is its position here, so a, b and c are 3, 4 and 5; the word generators
        // below rely on these numbers.
        recipe.phones = {"X", "D$", "|", "a", "b", "c"};
        recipe.arcs = {{{0, 1}}, {{1, 1}}, {{2, 1}}, {{3, 1}}, {{4, 1}}, {{5, 1}}};
        auto tree = [](kado_tools::TransducerTree t) {
            return std::make_shared<kado_tools::TransducerTree const>(std::move(t));
        };
        using kado_tools::Ask;
        using kado_tools::Leaf;
        // Trees follow the order of the phones: the fourth and fifth, for a and b, ask a question,
        // while the others are a single leaf and ignore their context.
        recipe.trees = {tree(Leaf()),
                        tree(Leaf()),
                        tree(Leaf()),
                        tree(Ask(-2, {"a"}, Leaf(), Leaf())),
                        tree(Ask(1, {"c"}, Leaf(), Leaf())),
                        tree(Leaf())};
        kado_tools::TransducerObjects objects;
        std::string error;
        kado_tools::BuildTransducer(recipe, objects, error);
        package.load(kado_tools::PackTransducer(objects));
        trans.Initialize(package.params);
    }
    // Declared before the transducer, so it is destroyed after the object that was initialized
    // from its parameters.
    kado_tools::TransducerPackage package;
    Kado::BsfTrans trans;
};

// Makes a repeatable list: the same seed gives the same words in every run. Spellings have 4 to 11
// random letters followed by the index, which keeps them distinct even when the letters coincide.
std::vector<Pronunciation> Words(int count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<Pronunciation> out;
    for (int i = 0; i < count; ++i) {
        Pronunciation p;
        p.spelling.assign(4 + random() % 8, 'a');
        for (char& c : p.spelling)
            c = char('a' + random() % 26);
        p.spelling += std::to_string(i);
        // Each word gets 3 to 8 phones with codes 3 to 5, so the first three phones never occur in
        // it.
        p.phones.resize(3 + random() % 6);
        for (unsigned char& ph : p.phones)
            ph = (unsigned char)(3 + random() % 3);
        out.push_back(p);
    }
    return out;
}

// Creates a fresh directory, mkdtemp filling in the X characters in place; falls back to the
// current directory if that fails.
std::string TempDirectory()
{
    char const* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kado-bench-XXXXXX";
    if (!mkdtemp(&pattern[0])) return ".";
    return pattern;
}

void WordHypothesis(benchmark::State& state)
{
    Transducer t;
    std::vector<Pronunciation> const words = Words(kWords, 5);
    kado_tools::PoolPackage package;
    package.load(words);
    // The cloud is given a pointer to the transducer, so the transducer is declared earlier and
    // outlives it.
    Kado::TelBsfCloud cloud(nullptr);
    cloud.Set_Transducer(&t.trans);
    if (cloud.Add_Pool(package.params, 0, nullptr) < 0) {
        state.SkipWithError("pool refused");
        return;
    }
    std::mt19937 random(9);
    // The random picks are drawn ahead of time, so the generator is not timed; after 4096 lookups
    // the sequence starts over.
    std::vector<int> order(4096);
    for (int& i : order)
        i = int(random() % kWords);
    // No word precedes the first hypothesis, so that one skips Set_Context; every later one passes
    // the id found just before it.
    int previous = -1;
    size_t at = 0;
    auto hypothesis = [&] {
        BsfCloudIterator it;
        int const id = cloud.Find_Baseform(
            it, words[size_t(order[at++ % order.size()])].spelling.c_str(), 1, 1, 0, 0);
        short const* phones = nullptr;
        int const n = cloud.Copy_Baseform(id, &phones, Kado::kCopyPhones, 0);
        int side = -1;
        if (previous >= 0) side = cloud.Set_Context(-1, previous);
        short const* alloarcs = nullptr;
        int const k = cloud.Copy_BaseformX(phones, n, &alloarcs, 0);
        benchmark::DoNotOptimize(side + k);
        previous = id;
    };
    // Warm-up rounds let buffers grow before allocations are counted. The position and the
    // previous word carry over, so the timed loop goes on from the 65th pick.
    for (int i = 0; i < 64; ++i)
        hypothesis();
    long const before = kado_bench::allocations();
    long count = 0;
    for (auto _ : state) {
        hypothesis();
        ++count;
    }
    state.counters["allocs_per_hypothesis"] =
        double(kado_bench::allocations() - before) / double(count > 0 ? count : 1);
}
BENCHMARK(WordHypothesis);

void GlueWorstCase(benchmark::State& state)
{
    Transducer t;
    // 26 letters with three baseforms each make 78 entries; each baseform is one phone doubled, so
    // the three of a letter differ.
    std::vector<Pronunciation> letters;
    for (char c = 'a'; c <= 'z'; ++c) {
        for (unsigned char ph = 3; ph <= 5; ++ph)
            letters.push_back({std::string(1, c), "", {ph, ph}});
    }
    kado_tools::PoolPackage package;
    package.load(letters);
    Kado::TelBsfCloud cloud(nullptr);
    cloud.Set_Transducer(&t.trans);
    cloud.Add_Pool(package.params, 0, nullptr);
    Kado::ParamSet params;
    params.insert("BsfPool.Standard_Baseforms.File-Prefix", "user");
    // This second pool receives the glued results, and its index is what Glue_Baseform and the
    // count below use.
    int const glue = cloud.Add_Pool(params, 103, nullptr);
    std::string phrase;
    // Each round adds a letter and a space. The loop stops at 80 characters with 40 letters, a to
    // z and then a to n; dropping the last space leaves 79.
    while (phrase.size() + 2 <= 80)
        phrase += std::string(1, char('a' + phrase.size() / 2 % 26)) + " ";
    phrase.pop_back();
    long glued = 0;
    for (auto _ : state) {
        // Emptying the pool first makes countM the yield of this one phrase; the cost of emptying
        // is part of the measured time.
        cloud.Pool(glue)->Delete(nullptr, nullptr, 0);
        benchmark::DoNotOptimize(cloud.Glue_Baseform(phrase.c_str(), glue));
        glued += cloud.Pool(glue)->countM;
    }
    state.counters["glued_per_phrase"] = double(glued) / double(state.iterations());
    state.counters["phrase_chars"] = double(phrase.size());
}
BENCHMARK(GlueWorstCase);

void LoadPoolFile(benchmark::State& state)
{
    std::string const dir = TempDirectory();
    std::string const path = dir + "/words.ppl";
    kado_tools::PoolFileOptions options;
    options.version = 1;
    std::string const bytes = kado_tools::PoolFileBytes(Words(kWords, 7), options);
    FILE* file = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    for (auto _ : state) {
        // A new pool each round makes every load start from nothing, and the language buffer is
        // set afresh because Load gets it writable.
        Kado::BsfPool pool(6);
        char language[16] = "En_USR";
        if (pool.Load(path.c_str(), 0, language, sizeof language) != 0)
            state.SkipWithError("pool file refused");
        benchmark::DoNotOptimize(pool.countM);
    }
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir.c_str());
}
BENCHMARK(LoadPoolFile)->Unit(benchmark::kMillisecond);

// Adds cycle over 1,000 spellings: the first two baseforms of a spelling
// are appended, every later one drops the oldest and rewrites the file.
void AddMode2(benchmark::State& state)
{
    std::string const dir = TempDirectory();
    std::string const path = dir + "/user.ppl";
    Kado::BsfPool pool(6);
    char language[16] = "En_USR";
    pool.Load(path.c_str(), 1, language, sizeof language);
    std::vector<Pronunciation> const words = Words(1000, 11);
    std::mt19937 random(3);
    long adds = 0, rewrites = 0;
    double written = 0;
    struct stat before {};
    // Baseline for the first Add: inode and size as they stand after Load.
    stat(path.c_str(), &before);
    for (auto _ : state) {
        Pronunciation const& w = words[size_t(adds) % words.size()];
        unsigned char phones[4];
        for (unsigned char& p : phones)
            p = (unsigned char)(3 + random() % 3);
        pool.Add(w.spelling.c_str(), "", phones, 2, 4);
        ++adds;
        // The file check is kept out of the measured time.
        state.PauseTiming();
        struct stat after {};
        stat(path.c_str(), &after);
        // A changed inode means the file was replaced, so its whole size counts as written;
        // otherwise only the growth does. Going from 1000 to 1040 bytes counts 40 in the same file
        // but 1040 in a new one.
        if (after.st_ino != before.st_ino) {
            ++rewrites;
            written += double(after.st_size);
        } else {
            written += double(after.st_size - before.st_size);
        }
        // Must advance on every Add, or later differences would span several Adds.
        before = after;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(adds);
    state.counters["bytes_per_add"] = written / double(adds > 0 ? adds : 1);
    state.counters["rewrites_per_add"] = double(rewrites) / double(adds > 0 ? adds : 1);
    unlink(path.c_str());
    rmdir(dir.c_str());
}
// The fixed count gives six passes over the 1,000 spellings: two that append and four that
// rewrite, so about two thirds of the Adds are rewrites. A different count would shift that share
// and the bytes per Add.
BENCHMARK(AddMode2)->Iterations(6000);

}  // namespace
