// The server vocabulary's grammar buffer and word tables: DefineGramBuff
// of a compiled grammar buffer of 100,000 spellings (its checks and the
// word list laid over the spellings), and Add, Delete and In_Vocab on a
// vocabulary of 10,000 words with a lexeme each.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
// The server's records, not the stack decoder's of the same file names.
#include "../engine/decoder/dc_vocab.h"
#include "../engine/decoder/dc_vocab_read.h"
#include "../engine/decoder/dc_vocab_words.h"
#include "logfile.h"
#include "session.h"
#include "spchacom.h"
#include "wordlst.h"

namespace {

// Copies the bytes in the machine's own order, at an offset of any alignment; b must already reach
// at + 4, as nothing here grows it.
void putI32(std::string& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }

// A version "03" buffer: a chain of `words` states, one arc a word, and the
// spellings "w000000" ... in ascending order.
std::string grammarBuffer(int words)
{
    std::string b(64, '\0');
    std::string sectionB;
    auto add32 = [&](int32_t v) { sectionB.append(reinterpret_cast<const char*>(&v), 4); };
    int states = words + 1;
    add32(states);
    // One entry a state and a closing one: the arcs of state s run from entry s up to entry s + 1.
    // For 3 words that is 0 1 2 3, then 3, so the last state has no arc.
    for (int s = 0; s < states; ++s)
        add32(s < words ? s : words);
    add32(words);
    for (int a = 0; a < words; ++a) {
        uint16_t arc[4] = {static_cast<uint16_t>(a + 1), static_cast<uint16_t>(a + 1), 0, 0};
        sectionB.append(reinterpret_cast<const char*>(arc), 8);
    }
    std::string spellings;
    char word[16];
    for (int k = 0; k < words; ++k) {
        std::snprintf(word, sizeof(word), "w%06d", k);
        spellings.append(word, std::strlen(word) + 1);
    }
    b += sectionB + spellings;
    // Sizes go in once both sections are complete. For 100,000 words the states and arcs take
    // 1,200,012 bytes and the spellings 800,000 (seven characters and a NUL each), so with the 64
    // header bytes this is 2,000,076.
    putI32(b, 0, static_cast<int32_t>(b.size()));
    std::memcpy(&b[8], "SACOVR03", 8);
    putI32(b, 16, 64);
    putI32(b, 32, static_cast<int32_t>(sectionB.size()));
    putI32(b, 48, static_cast<int32_t>(spellings.size()));
    putI32(b, 52, words);
    return b;
}

// Measures construction and definition together; the buffer is built once, before the loop.
void BM_DefineGramBuff100k(benchmark::State& state)
{
    LoggerP->level = 0;
    Session session;
    sessionState = &session;
    std::string buffer = grammarBuffer(100000);
    long allocations = 0;
    long long heldBytes = 0;
    for (auto _ : state) {
        long before = kado_bench::allocations();
        size_t heapBefore = mallinfo2().uordblks;
        DC_Vocab* vocab = new DC_Vocab("g", DC_VOCAB_GRAMMAR);
        int rc = vocab->DefineGramBuff("g.fsg", &buffer[0], static_cast<int>(buffer.size()), 0,
                                       nullptr, nullptr);
        if (rc != 0) state.SkipWithError("buffer refused");
        allocations += kado_bench::allocations() - before;
        // Both readings are made signed first, so a round that ends with less heap in use counts
        // as negative instead of wrapping. vocab is still alive here, so what it holds is
        // included.
        heldBytes +=
            static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(heapBefore);
        state.PauseTiming();
        delete vocab;
        state.ResumeTiming();
    }
    state.counters["allocs_per_define"] =
        benchmark::Counter(static_cast<double>(allocations) / state.iterations());
    state.counters["bytes_held_per_define"] =
        benchmark::Counter(static_cast<double>(heldBytes) / state.iterations());
    sessionState = nullptr;
}
BENCHMARK(BM_DefineGramBuff100k)->Unit(benchmark::kMillisecond);

// 10,000 words, "w000000" ..., one lexeme each (word k + 1, baseform k).
struct WordTables {
    Session session;
    DC_Vocab* vocab;
    std::vector<std::string> spellings;
    static const int kWords = 10000;

    // Fills the tables directly, not through Add, and sets up what the benchmarks rely on:
    // spellings[k] is word k + 1.
    WordTables()
    {
        LoggerP->level = 0;
        sessionState = &session;
        vocab = new DC_Vocab("v", DC_VOCAB_COMMAND | DC_VOCAB_UPDATE);
        vocab->vocab_word_list->Initialize(kWords + 2, 8 * kWords, WL_GROWABLE | WL_SORTED);
        Word_ListIterator cursor;
        char word[16];
        // The empty spelling goes in first and takes index 0, which moves "w000000" to word 1.
        vocab->vocab_word_list->Add(cursor, "");
        for (int k = 0; k < kWords; ++k) {
            std::snprintf(word, sizeof(word), "w%06d", k);
            spellings.push_back(word);
            vocab->vocab_word_list->Add(cursor, word);
        }
        // Must precede the writes below, which index the lexeme tables up to kWords.
        vocab->Of_Expand(kWords + 1);
        vocab->lexeme_total = kWords + 1;
        vocab->lexeme_words[0] = 0;
        for (int k = 0; k < kWords; ++k) {
            vocab->lexeme_words[static_cast<size_t>(k + 1)] = k + 1;
            vocab->lexeme_baseforms[static_cast<size_t>(k + 1)] = k;
        }
        // The empty word is counted here but has no baseform: 10,001 words against 10,000
        // baseforms.
        vocab->word_total = kWords + 1;
        vocab->baseform_total = kWords;
    }
    ~WordTables()
    {
        // The vocabulary goes while sessionState still points at a live session; the session
        // member is destroyed only after this body.
        delete vocab;
        sessionState = nullptr;
    }
};

void BM_InVocab10k(benchmark::State& state)
{
    WordTables tables;
    unsigned w = 1;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        // The unsigned product wraps at 32 bits and scatters the lookups the same way in each run;
        // the remainder plus 1 stays in 1 to 10,000 and so skips the empty word. The first step
        // takes 1 to 5762.
        w = (w * 2654435761u) % WordTables::kWords + 1;
        benchmark::DoNotOptimize(tables.vocab->In_Vocab(static_cast<int>(w)));
    }
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(kado_bench::allocations() - before) / state.iterations());
}
BENCHMARK(BM_InVocab10k)->Unit(benchmark::kMicrosecond);

// Delete of a live word; its lexeme is made live again for the next round.
void BM_Delete10k(benchmark::State& state)
{
    WordTables tables;
    DC_Vocab* vocab = tables.vocab;
    unsigned w = 1;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        w = (w * 2654435761u) % WordTables::kWords + 1;
        benchmark::DoNotOptimize(vocab->Delete(static_cast<int>(w)));
        // Puts back the baseform the fixture gave lexeme w, and both totals, so that a later round
        // drawing the same w again finds it live. These few stores are part of the measured time.
        vocab->lexeme_baseforms[w] = static_cast<int32_t>(w - 1);
        vocab->word_total += 1;
        vocab->baseform_total += 1;
    }
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(kado_bench::allocations() - before) / state.iterations());
}
BENCHMARK(BM_Delete10k)->Unit(benchmark::kMicrosecond);

// Add of one known and one new word (both handed back: no baseforms here).
void BM_Add10k(benchmark::State& state)
{
    WordTables tables;
    std::string fresh = "x-new-word";
    int k = 0;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        // 7919 shares no factor with 10,000, so each known word comes up once before one repeats:
        // 7919, 5838, 3757 and so on.
        k = (k + 7919) % WordTables::kWords;
        _SM_VOCWORD words[2] = {{0, 0, tables.spellings[static_cast<size_t>(k)].c_str()},
                                {0, 0, fresh.c_str()}};
        int ignored = 0;
        benchmark::DoNotOptimize(tables.vocab->Add(2, words, &ignored, nullptr));
    }
    // The rate is words per second, two a round, and kInvert turns it into seconds per word: 1,000
    // rounds in 4 ms give 0.000002, or 2 microseconds.
    state.counters["us_per_word"] =
        benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(kado_bench::allocations() - before) / state.iterations());
}
BENCHMARK(BM_Add10k)->Unit(benchmark::kMicrosecond);

}  // namespace
