// Spelling-tree look-ups (SpellCheck::Match) over a tree of 100,000 words
// with baseforms: warm (every spelling of one first letter, the subtree in
// memory) and cold (the first letter changes with every look-up, so every
// look-up reads a subtree).  Reported: look-ups per second, bytes read from
// the files per look-up (the process's read count, /proc/self/io) and
// allocations per look-up.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "spellcheck.h"
#include "spelling_tree_writer.h"

namespace {

// A folder of its own, removed with the object.
struct SpellingBenchDir {
    std::string path;
    SpellingBenchDir()
    {
        // An unset and an empty TMPDIR both fall back to /tmp.
        const char* base = std::getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/kado-bench-spell-XXXXXX";
        // mkdtemp fills in the name inside the string's own buffer. On failure the current
        // directory is used, and the destructor then deletes the two files but cannot remove "."
        // itself.
        if (!mkdtemp(&path[0])) path = ".";
    }
    ~SpellingBenchDir()
    {
        std::remove(file("w.tre").c_str());
        std::remove(file("w.bsf").c_str());
        rmdir(path.c_str());
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

struct SpellingBenchTree {
    // Declared first, so the folder exists before the constructor body writes into it.
    SpellingBenchDir dir;
    std::vector<std::string> spellings;
    SpellingBenchTree()
    {
        // The fixed seed gives the same word list on every run, so results can be compared.
        std::mt19937 random(3);
        std::vector<kado_tools::SpellingTreeWord> words;
        for (int i = 0; i < 100000; ++i) {
            kado_tools::SpellingTreeWord w;
            // Spellings are 4 to 11 letters long.
            int n = 4 + (int)(random() % 8);
            for (int k = 0; k < n; ++k)
                w.spelling.push_back((char)('a' + random() % 26));
            for (int k = 0; k < 6; ++k)
                w.phones.push_back((uint8_t)(1 + random() % 60));
            spellings.push_back(w.spelling);
            words.push_back(w);
        }
        kado_tools::SpellingTreeFiles files = kado_tools::WriteSpellingTree(words, -3);
        kado_tools::WriteSpellingTreeFile(dir.file("w.tre"), files.tree);
        kado_tools::WriteSpellingTreeFile(dir.file("w.bsf"), files.baseforms);
    }
};

SpellingBenchTree& benchTree()
{
    // Built on first use and then shared by the benchmarks, so the 100,000 words are generated and
    // written once per process. The files go when the static is destroyed at exit.
    static SpellingBenchTree tree;
    return tree;
}

// Reads the rchar count, which covers what read calls returned even when it came from the page
// cache, so it is not disk traffic. If the file cannot be opened the result is 0.
long bytesReadSoFar()
{
    FILE* io = std::fopen("/proc/self/io", "r");
    if (!io) return 0;
    char line[128];
    long value = 0;
    while (std::fgets(line, sizeof line, io))
        if (std::sscanf(line, "rchar: %ld", &value) == 1) break;
    std::fclose(io);
    return value;
}

// Walks through order again and again with a newly opened checker; order must not be empty, since
// its first entry is used before the loop.
void runLookups(benchmark::State& state, const std::vector<std::string>& order)
{
    SpellingBenchTree& tree = benchTree();
    SpellCheck check;
    if (check.Open(tree.dir.file("w.tre").c_str(), tree.dir.file("w.bsf").c_str()) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    // Loads the first subtree before the counters are read, so a run that stays on one letter does
    // not count that load.
    check.Match(order[0].c_str());
    size_t i = 0;
    long found = 0;
    long allocations = kado_bench::allocations();
    long bytes = bytesReadSoFar();
    for (auto _ : state) {
        const unsigned char* b = check.Match(order[i].c_str());
        // Adds 1 for each look-up that returned a baseform, so found_share is 1 when every look-up
        // succeeded.
        found += b != nullptr;
        benchmark::DoNotOptimize(b);
        if (++i == order.size()) i = 0;
    }
    bytes = bytesReadSoFar() - bytes;
    allocations = kado_bench::allocations() - allocations;
    double n = (double)state.iterations();
    state.counters["lookups/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["bytes_read_per_lookup"] = (double)bytes / n;
    state.counters["allocs_per_lookup"] = (double)allocations / n;
    state.counters["found_share"] = (double)found / n;
}

void BM_SpellCheckMatchWarm(benchmark::State& state)
{
    // One letter in 26 leaves roughly 3,800 of the words, all under the same first letter.
    std::vector<std::string> order;
    for (const std::string& s : benchTree().spellings)
        if (s[0] == 'm') order.push_back(s);
    runLookups(state, order);
}
BENCHMARK(BM_SpellCheckMatchWarm);

void BM_SpellCheckMatchCold(benchmark::State& state)
{
    std::vector<std::string> order;
    std::vector<std::vector<std::string>> byLetter(26);
    for (const std::string& s : benchTree().spellings)
        byLetter[s[0] - 'a'].push_back(s);
    // Takes one word per letter in turn, a to z, 200 times over, which makes 5,200 look-ups. The
    // list ends on z and restarts on a, so the letter changes at the wrap too. The modulo reuses
    // words if a letter has fewer than 200, and needs at least one word for each letter.
    for (size_t k = 0; k < 200; ++k)
        for (int letter = 0; letter < 26; ++letter)
            order.push_back(byLetter[letter][k % byLetter[letter].size()]);
    runLookups(state, order);
}
BENCHMARK(BM_SpellCheckMatchCold);

}  // namespace
