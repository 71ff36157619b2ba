// The stack decoder's vocabulary of a public acoustic model: the words of a
// language model that a pronunciation dictionary pronounces, each
// pronunciation ("WORD", "WORD(2)", ...) a lexeme of the word, in the
// transducer's phones; the fillers of the model's noise dictionary; the
// sentence boundary; and the class table that maps the words to the tokens
// of the language model's n-gram store.
//
// Word 0 is reserved: the empty spelling without lexemes, class 0 (the
// store's unknown word).  Word flags: a filler ("<sil>", "[NOISE]", ...) is silence-like and
// transparent to the language model (its class-table entry is the
// transparent token, outside the history); the sentence boundary "</s>" is
// a boundary element with one lexeme without baseform, which the decoder
// enters by itself; "<s>" shares its token and is no word of its own.
//
// Not linked into the product: the converters, the tests and the
// benchmarks use it.
#ifndef KADO_TOOLS_REAL_SPEECH_REAL_VOCABULARY_H
#define KADO_TOOLS_REAL_SPEECH_REAL_VOCABULARY_H

#include <cstdint>
#include <string>
#include <vector>

#include "phonetic.h"
#include "vocabulary_package_writer.h"

namespace kado_tools {

// The transducer's phones of a model: names by phone number, and the
// number of each base phone of the phone definition.  Phone 0 is the
// boundary phone "|", which no pronunciation holds.
struct StackPhones {
    std::vector<std::string> names;
    std::vector<int> of_base;
    int boundary = 0;
    int silence = -1;       // the model's silence phone
    int silence_word = -1;  // the silence word's phone ("D$"); -1: none
    int count() const { return int(names.size()); }
};

// The numbering of the transducer that the model's conversion writes
// (BuildRealTransducer).  The silence filler ("<sil>", the silence phone
// alone) is spelled with the silence word's phone.
StackPhones ModelStackPhones(PhoneSet const& phones);

constexpr uint32_t kFillerWordFlags = 0x50000000u;    // silence-like, transparent
constexpr uint32_t kBoundaryWordFlags = 0x80000000u;  // boundary element
constexpr int32_t kTransparentClass = 0x1FFFFF;       // transparent token, outside the history
constexpr char kSentenceEnd[] = "</s>";
constexpr char kSentenceStart[] = "<s>";

// The language model's words as its store numbers them: the class table's
// words (entry 0 the unknown word) and the token of each.
struct LanguageModelWords {
    std::vector<std::string> words;
    std::vector<int32_t> tokens;
};

// Reads the store converter's word list (STEM.voc, one a line) and class
// table (STEM.cls, int32 little-endian per word); false with the reason
// when a file is missing or the two differ in length.
bool ReadStoreWords(std::string const& stem, LanguageModelWords& out, std::string& error);

struct RealVocabularyReport {
    int lm_words = 0;  // the language model's words (the unknown word and "<s>" aside)
    int words = 0;     // words of the vocabulary, fillers and boundary included, word 0 not
    int lexemes = 0;   // lexemes with a baseform
    int variants = 0;  // lexemes beyond a word's first
    int fillers = 0;
    int unpronounced = 0;            // language-model words left out: no usable pronunciation
    int dropped_pronunciations = 0;  // a phone the model lacks, or more than 62 phones
    std::vector<std::string> unpronounced_examples;  // the first few
};

// A filler dictionary's entry: a word and its phones.
struct FillerWord {
    std::string spelling;
    std::vector<std::string> phones;
};

// Reads a noise dictionary (lines "WORD PHONE...", blank lines skipped);
// false with the line when a line has a word without phones.
bool ReadFillers(std::string const& text, std::vector<FillerWord>& out, std::string& error);

struct RealVocabularyInput {
    StackPhones const* phones = nullptr;
    PronunciationDictionary const* dictionary = nullptr;
    std::vector<FillerWord> fillers;  // "<s>" and "</s>" among them are left out
    LanguageModelWords const* lm = nullptr;
    std::string store;           // the store files' stem (a plain file name)
    std::string pool = "vocab";  // the baseform pool's file prefix
};

// The vocabulary's words in the transducer's phones, its class table by
// word number (ascending spelling) and a report; false with the reason
// (no phones, no language model, no sentence boundary, no word).
bool BuildRealVocabulary(RealVocabularyInput const& input, StaticVocabularyPackage& vocabulary,
                         RealVocabularyReport& report, std::string& error);

}  // namespace kado_tools

#endif
