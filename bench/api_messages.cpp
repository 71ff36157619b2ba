// Building and writing engine-sent messages: an SM_AUDIO_LEVEL and a
// 10-word SM_RECOGNIZED_PHRASE with 5 alternatives of 10 words, each
// written to a socket pair that is drained after every message, with the
// API message log off (argument 0) and at level 1 (argument 1).  Reports
// the allocations per message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "corvane.h"
#include "logfile.h"
#include "message_line.h"
#include "spchqdpi.h"

namespace {

using Line = kado_bench::MessageLine;

// One instance, built on the first call, serves both benchmarks; a log level set by one run stays
// in force for the next, so each benchmark sets its own level before it measures.
Line& line()
{
    static Line instance;
    return instance;
}

void report(benchmark::State& state, long allocations)
{
    // The iteration count is the divisor, so this belongs after the timing loop, when the count is
    // final.
    state.counters["allocs_per_msg"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_AudioLevel(benchmark::State& state)
{
    Line& l = line();
    l.log_level(static_cast<int>(state.range(0)));
    long before = kado_bench::allocations();
    unsigned time = 0;
    for (auto _ : state) {
        // The drain sits inside the timed loop, so its cost is part of the reported time; without
        // it unread messages would pile up in the socket pair until its buffer was full.
        benchmark::DoNotOptimize(spch_notify_audio_level(l.slot(), 0, 42, ++time));
        l.drain();
    }
    report(state, kado_bench::allocations() - before);
}
BENCHMARK(BM_AudioLevel)->Arg(0)->Arg(1);

void BM_RecognizedPhrase(benchmark::State& state)
{
    Line& l = line();
    l.log_level(static_cast<int>(state.range(0)));
    const int n = 10, k = 5, m = k * n;
    // The word records below keep bare pointers into these strings, so the list is filled
    // completely first: growing it later could move short strings and leave the pointers dangling.
    std::vector<std::string> spellings;
    for (int i = 0; i < m; ++i)
        spellings.push_back("word" + std::to_string(i));
    std::vector<_SM_WORD> words(static_cast<size_t>(m));
    std::vector<uint32_t> starts(static_cast<size_t>(m)), ends(static_cast<size_t>(m));
    std::vector<int32_t> annotations(static_cast<size_t>(m));
    std::vector<const char*> prons(static_cast<size_t>(n), "W ER D");
    for (int i = 0; i < m; ++i) {
        words[static_cast<size_t>(i)] = _SM_WORD{
            i, i,        static_cast<int16_t>(-i), 0, spellings[static_cast<size_t>(i)].c_str(), 0,
            0, "grammar"};
        // Times restart with each alternative: entry 13 is word 3 of the second alternative and
        // runs from 90 to 119.
        starts[static_cast<size_t>(i)] = static_cast<uint32_t>(30 * (i % n));
        ends[static_cast<size_t>(i)] = static_cast<uint32_t>(30 * (i % n) + 29);
        annotations[static_cast<size_t>(i)] = i;
    }
    // Holds k + 1 = 6 offsets, 0, 10, ... 50; the last one equals m and closes the fifth
    // alternative.
    std::vector<int32_t> indices;
    for (int j = 0; j <= k; ++j)
        indices.push_back(j * n);
    std::vector<const char*> vocabs(static_cast<size_t>(k), "grammar");
    std::vector<int16_t> scores(static_cast<size_t>(k), -20);
    long before = kado_bench::allocations();
    for (auto _ : state) {
        // The arrays do double duty: the first n entries are the recognized phrase, and all m
        // entries are the alternatives, so the first alternative repeats the phrase.
        benchmark::DoNotOptimize(spch_recognized_phrase(
            l.slot(), 0, n, words.data(), -10, 0, "grammar", ends.data(), starts.data(),
            prons.data(), annotations.data(), k, indices.data(), m, words.data(), vocabs.data(),
            starts.data(), ends.data(), annotations.data(), scores.data()));
        l.drain();
    }
    report(state, kado_bench::allocations() - before);
}
BENCHMARK(BM_RecognizedPhrase)->Arg(0)->Arg(1);

}  // namespace
