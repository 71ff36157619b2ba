// Reading a recognised phrase of 10 words with 5 alternatives of 10 words
// each through SmGetNextPhraseAlt to its end, with the annotations expanded
// against a loaded vocabulary.  Each iteration takes a fresh copy of the
// message (the cursor and the converted tables belong to one copy).
// Reported: time per message, allocations of the copy and of the reading.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "annotation_file.h"
#include "smannot.h"
#include "smlayout.h"
#include "smmsg.h"
#include "smmsgcnv.h"

namespace {

// Builds one message as a flat byte image, then times how long it takes to copy that image and
// walk its alternatives. The image is made once, outside the timing, and stays unchanged, because
// reading alters the message it works on. A Vocabulary object puts its connection into the global
// client list and must live as long as the loop reads, since the annotations are expanded from it.
// Message and connection carry the same appid, 3.
const int WORDS = 10;
const int ALTERNATIVES = 5;

std::vector<char> build_phrase()
{
    // All spellings are stored before any c_str() is taken below: a later push_back could move the
    // strings and leave the words with dangling pointers.
    std::vector<std::string> spellings;
    for (int i = 0; i < WORDS * ALTERNATIVES; ++i)
        spellings.push_back("word" + std::to_string(i));
    std::vector<_SM_WORD> words(WORDS * ALTERNATIVES);
    for (size_t i = 0; i < words.size(); ++i) {
        words[i].tag = static_cast<int32_t>(i);
        words[i].spelling = spellings[i].c_str();
        words[i].text = "v";
    }
    std::vector<int32_t> times(words.size()), positions(words.size());
    std::vector<int16_t> scores(ALTERNATIVES, -10);
    // One entry more than there are alternatives: 0, 10, 20, 30, 40, 50. Alternative i owns the
    // words from index[i] up to but not including index[i + 1], so the final 50 closes the last
    // one.
    std::vector<int32_t> index;
    for (int i = 0; i <= ALTERNATIVES; ++i)
        index.push_back(i * WORDS);
    for (size_t i = 0; i < words.size(); ++i) {
        times[i] = static_cast<int32_t>(10 * i);
        // Cycles through 1, 7 and 13, the entry starts in the vocabulary that Vocabulary loads;
        // word 4 gives 1 + 1 * 6 = 7.
        positions[i] = 1 + static_cast<int32_t>(i % 3) * 6;
    }
    std::vector<const char*> vocabs(ALTERNATIVES, "v");
    std::vector<const char*> texts(WORDS, "t");

    _SPCH_MSG* m = make_spch_msg_with_data_area(8192);
    // Running size of the data area, shared by all the copy calls below; their order therefore
    // sets the layout, and the final value goes into the message length.
    int used = 0;
    std::memcpy(m->magic, "Lx80", 4);
    m->type = SM_RECOGNIZED_PHRASE;
    m->appid = 3;
    using L = SmRecognizedPhrase;
    spch_set_body_int16(m, L::WORD_COUNT, WORDS);
    // The phrase itself takes the first 10 of the 50 words, so it equals the first alternative.
    spch_set_body_int32(m, L::WORDS, spch_copy_word_array(nullptr, m, WORDS, words.data(), used));
    spch_set_body_int32(m, L::VOCAB, spch_copy_string(nullptr, m, "v", used));
    spch_set_body_int32(m, L::END_TIMES, spch_copy_int_array(m, WORDS, times.data(), used));
    spch_set_body_int32(m, L::START_TIMES, spch_copy_int_array(m, WORDS, times.data(), used));
    spch_set_body_int32(m, L::PRONUNCIATIONS,
                        spch_copy_array_of_strings(nullptr, m, WORDS, texts.data(), used));
    spch_set_body_int32(m, L::ANNOTATIONS, spch_copy_annot_array(m, WORDS, positions.data(), used));
    int n = WORDS * ALTERNATIVES;
    spch_set_body_int32(m, L::ALT_WORD_COUNT, n);
    spch_set_body_int32(m, L::ALTERNATIVE_COUNT, ALTERNATIVES);
    spch_set_body_int32(m, L::ALTERNATIVE_SCORES,
                        spch_copy_short_array(m, ALTERNATIVES, scores.data(), used));
    spch_set_body_int32(m, L::ALTERNATIVE_INDICES,
                        spch_copy_int_array(m, ALTERNATIVES + 1, index.data(), used));
    spch_set_body_int32(m, L::ALT_WORDS, spch_copy_word_array(nullptr, m, n, words.data(), used));
    spch_set_body_int32(m, L::ALTERNATIVE_VOCABS,
                        spch_copy_array_of_strings(nullptr, m, ALTERNATIVES, vocabs.data(), used));
    spch_set_body_int32(m, L::ALT_END_TIMES, spch_copy_int_array(m, n, times.data(), used));
    spch_set_body_int32(m, L::ALT_START_TIMES, spch_copy_int_array(m, n, times.data(), used));
    spch_set_body_int32(m, L::ALT_ANNOTATIONS, spch_copy_annot_array(m, n, positions.data(), used));
    m->length = 116 + used;
    // The copy stops at the message length, leaving out the unused rest of the 8192 bytes, and has
    // to be made before the message is freed.
    std::vector<char> bytes(reinterpret_cast<char*>(m), reinterpret_cast<char*>(m) + m->length);
    spch_free_msg(m);
    return bytes;
}

// A connection with a version-4 vocabulary "v" whose entries start at 1, 7
// and 13.
struct Vocabulary {
    sm_connection connection{};
    Vocabulary()
    {
        const char area[] = "\0first\0secnd\0third";
        // The length is passed explicitly because the text starts with a NUL and has others
        // inside. sizeof counts the closing NUL too, giving 19 bytes, so "third" at 13 is also
        // terminated.
        kado_test::load_annotation_bytes(
            &connection.annotations, "v",
            kado_test::annotation_file("04 GB   ", std::string(area, sizeof(area))));
        connection.appid = 3;
        client_connections = &connection;
        nclient_connections = 1;
    }
    ~Vocabulary()
    {
        // The vocabulary is taken off the chain while the connection still exists; the globals are
        // then cleared, as they point into this object.
        SmRemoveVocabFromChain(&connection.annotations, "v");
        client_connections = nullptr;
        nclient_connections = 0;
    }
};

}  // namespace

static void BM_NextPhraseAltToTheEnd(benchmark::State& state)
{
    std::vector<char> phrase = build_phrase();
    Vocabulary vocabulary;
    long copy_allocations = 0, read_allocations = 0, messages = 0, alternatives = 0;
    for (auto _ : state) {
        long before = kado_bench::allocations();
        _SPCH_MSG* m = spch_alloc_msg(static_cast<int>(phrase.size()));
        std::memcpy(m, phrase.data(), phrase.size());
        // Splits the counts: allocations up to here belong to the copy, those from here to the end
        // of the loop to the reading. Freeing the message falls outside both counts but inside the
        // time.
        long copied = kado_bench::allocations();
        const char* vocab = nullptr;
        short score = 0;
        int count = 0;
        _SM_WORD* words = nullptr;
        const uint32_t *start = nullptr, *end = nullptr;
        _SM_ANNOTATION* annotations = nullptr;
        // A nonzero return or a null vocab ends the walk, so vocab is only tested after a
        // successful call. A complete walk makes alternatives_per_msg 5.
        while (SmGetNextPhraseAlt(m, &vocab, &score, &count, &words, &start, &end, &annotations) ==
                   0 &&
               vocab) {
            benchmark::DoNotOptimize(annotations[count - 1].text);
            ++alternatives;
        }
        long read = kado_bench::allocations();
        spch_free_msg(m);
        copy_allocations += copied - before;
        read_allocations += read - copied;
        ++messages;
    }
    state.counters["allocs_copy_per_msg"] =
        static_cast<double>(copy_allocations) / static_cast<double>(messages);
    state.counters["allocs_read_per_msg"] =
        static_cast<double>(read_allocations) / static_cast<double>(messages);
    state.counters["alternatives_per_msg"] =
        static_cast<double>(alternatives) / static_cast<double>(messages);
}
BENCHMARK(BM_NextPhraseAltToTheEnd)->Unit(benchmark::kMicrosecond);
