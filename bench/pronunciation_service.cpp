// The pronunciation service's hot paths: the sounds-like conversion of a
// spelling (BSI_Direct::Make_Soundslike: the sounds-like part taken from
// the spelling and converted through a table of 60 pairs, the longest
// sounds-like of 80 characters), and the listing of a user pool of 10,000
// baseforms (BSI_Direct::Query_Baseforms) in a cloud the benchmark builds.
// Reported: conversions (listings) per second, characters per second, and
// allocations per call.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bsfcloud.h"
#include "bsi_direct.h"
#include "session.h"

namespace {

// A folder of its own, removed with the object.
struct PronunciationBenchDir {
    std::string path;
    PronunciationBenchDir()
    {
        const char* base = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both lead to /tmp. mkdtemp overwrites the six X characters
        // in place, which is why it gets the string's own buffer.
        path = std::string(base && *base ? base : "/tmp") + "/kado-bench-pron-XXXXXX";
        // Without a folder of its own, the files go to the working directory.
        if (!mkdtemp(&path[0])) path = ".";
    }
    ~PronunciationBenchDir()
    {
        // The files go first, since rmdir removes only an empty directory.
        std::remove(file("user.ppl").c_str());
        std::remove(file("builder.ini").c_str());
        rmdir(path.c_str());
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

void putLittle32(std::string& bytes, size_t at, uint32_t value)
{
    // Lowest byte first: 0x0102 is stored as 02 01 00 00. The four bytes must already exist, as
    // nothing is appended.
    for (int i = 0; i < 4; ++i)
        bytes[at + (size_t)i] = (char)(value >> (8 * i) & 0xFF);
}

// Letters, letter pairs and a blank, each to a phone-like replacement;
// the pairs come first so that they win.
std::string conversionTable()
{
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* const digraphs[] = {"th", "sh", "ch", "ph", "ee", "oo", "ou", "ai", "ay",
                                    "ea", "ie", "oa", "ng", "ck", "wh", "qu", "gh", "kn",
                                    "wr", "au", "aw", "ew", "ow", "oi", "oy", "er", "ir",
                                    "ur", "ar", "or", "ll", "ss", "ff", "zz"};
    for (const char* d : digraphs)
        pairs.push_back({d, std::string(d) + "_P"});
    for (char c = 'a'; c <= 'z'; ++c)
        pairs.push_back({std::string(1, c), std::string(1, (char)(c - 'a' + 'A'))});
    // An empty replacement makes blanks disappear from the result.
    pairs.push_back({" ", ""});
    // The 32 header bytes are reserved as zeros and filled in last, once the total size, the pair
    // count and the longest replacement are known.
    std::string bytes(32, '\0');
    size_t longest = 0;
    for (const auto& p : pairs) {
        // Each entry is two NUL-terminated strings; "th" with "th_P" takes 2 + 1 + 4 + 1 = 8
        // bytes.
        bytes += p.first + '\0' + p.second + '\0';
        if (p.second.size() > longest) longest = p.second.size();
    }
    putLittle32(bytes, 0, (uint32_t)bytes.size());
    putLittle32(bytes, 8, (uint32_t)pairs.size());
    putLittle32(bytes, 12, (uint32_t)longest);
    return bytes;
}

void BM_MakeSoundslike(benchmark::State& state)
{
    BSI_Direct service;
    const std::string table = conversionTable();
    if (service.slsRead(reinterpret_cast<const unsigned char*>(table.data()), table.size()) != 0) {
        state.SkipWithError("the conversion table was refused");
        return;
    }
    // The fixed seed gives the same spellings in every run, so results can be compared.
    std::mt19937 random(11);
    std::vector<std::string> spellings;
    for (int i = 0; i < 256; ++i) {
        std::string sounds;
        // Lengths run from 40 to 80, as the remainder lies between 0 and 40.
        const int n = 40 + (int)(random() % 41);
        for (int k = 0; k < n; ++k)
            sounds += (random() % 6 == 0) ? '_' : (char)('a' + random() % 26);
        spellings.push_back("Word" + std::to_string(i) + "~" + sounds);
    }
    std::string given, converted;
    // Reserved before the allocation count starts, so that growth of these strings within the
    // reserve does not show up in it. The sounds-like part has at most 80 characters, and the
    // table at most doubles a text, "th" to "th_P" being the extreme.
    given.reserve(128);
    converted.reserve(1024);
    size_t i = 0;
    long characters = 0;
    long allocations = kado_bench::allocations();
    for (auto _ : state) {
        const std::string& spelling = spellings[i];
        if (service.Make_Soundslike(spelling.c_str(), given, converted, 1) != 0) {
            state.SkipWithError("a conversion failed");
            break;
        }
        // Counts the sounds-like text taken from the spelling, not the converted output.
        characters += (long)given.size();
        benchmark::DoNotOptimize(converted.data());
        if (++i == spellings.size()) i = 0;
    }
    allocations = kado_bench::allocations() - allocations;
    const double n = (double)state.iterations();
    state.counters["conversions/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["chars/s"] = benchmark::Counter((double)characters, benchmark::Counter::kIsRate);
    state.counters["allocs_per_conversion"] = (double)allocations / n;
}
BENCHMARK(BM_MakeSoundslike);

// A pool file of version 1: header, then spelling, sounds-like and phones.
std::string poolFile(int baseforms)
{
    // An octal escape takes at most three digits, so this is a NUL followed by the character 1,
    // not a single code. The explicit length of 10 keeps the leading and closing NULs.
    std::string bytes("\0001.En_USR\000", 10);
    std::mt19937 random(7);
    for (int i = 0; i < baseforms; ++i) {
        // Neighbours share a spelling: baseforms 0 and 1 are both "word0", the first with an empty
        // sounds-like and the second with "sounds1". So 10,000 baseforms give 5,000 spellings.
        bytes += "word" + std::to_string(i / 2) + '\0';
        bytes += (i % 2 ? "sounds" + std::to_string(i) : std::string()) + '\0';
        for (int k = 0; k < 6; ++k)
            bytes += (char)(1 + random() % 40);
        bytes += '\0';
    }
    return bytes;
}

void BM_QueryBaseforms(benchmark::State& state)
{
    PronunciationBenchDir dir;
    const std::string pool = dir.file("user.ppl");
    const std::string settings = dir.file("builder.ini");
    {
        // Both files are written and closed before the cloud and the service open them, so no data
        // is left in a stdio buffer.
        FILE* out = std::fopen(pool.c_str(), "wb");
        const std::string bytes = poolFile(10000);
        if (out) std::fwrite(bytes.data(), 1, bytes.size(), out), std::fclose(out);
        out = std::fopen(settings.c_str(), "wb");
        if (out)
            std::fputs("Phonetic Baseform Builder:\n\tBuild Baseforms = 1\n", out),
                std::fclose(out);
    }
    Session session;
    BsfCloud cloud(&session, "En_USR");
    // The session holds a plain pointer to a local that is destroyed before it, so both ways out
    // of this function reset it to null.
    session.bsf_cloud = &cloud;
    BSI_Direct service;
    const int number = cloud.Add_Pool(pool.c_str(), -1, nullptr, nullptr);
    // A negative pool number stops the test before Open_Session is called with it.
    if (number < 0 || service.Open_Session(settings.c_str(), number, &session, 0) != 0) {
        session.bsf_cloud = nullptr;
        state.SkipWithError("the user pool did not load");
        return;
    }
    int count = 0;
    char** spellings = nullptr;
    char** sounds = nullptr;
    // One listing is made before counting starts, so that work done only on the first call stays
    // out of the time and the allocation figure.
    service.Query_Baseforms(&count, &spellings, &sounds, 0);
    long listed = 0;
    long allocations = kado_bench::allocations();
    for (auto _ : state) {
        service.Query_Baseforms(&count, &spellings, &sounds, 0);
        // Adds the number of baseforms returned by each call, which makes baseforms/s follow what
        // was really listed rather than an assumed 10,000.
        listed += count;
        benchmark::DoNotOptimize(spellings);
    }
    allocations = kado_bench::allocations() - allocations;
    const double n = (double)state.iterations();
    state.counters["listings/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["baseforms/s"] = benchmark::Counter((double)listed, benchmark::Counter::kIsRate);
    state.counters["allocs_per_listing"] = (double)allocations / n;
    // The service is closed while the session still points to the cloud; only then is the pointer
    // cleared.
    service.Close_Session();
    session.bsf_cloud = nullptr;
}
BENCHMARK(BM_QueryBaseforms);

}  // namespace
