// The phonetic side of a public acoustic model: its phone definition file
// (base phones, context-dependent triphones with their word position,
// transition matrix and tied states) and its pronunciation dictionary.
//
// The phone definition file is binary: the magic "BMDF", an int32 format
// version (1), an int32 length and that many bytes of text describing the
// layout, then the ten int32 counts, the base phone names (NUL-terminated,
// padded to 4 bytes), the context tree (nodes of int16 context, int16
// child count, int32 first child or phone id), the phones (int32 state
// sequence, int32 transition matrix, 4 int8 attributes), an int32 count of
// state-sequence entries and the state sequences (int16 tied-state ids).
// The version word gives the byte order: the file may have been written in
// either.  The tree's levels are word position, base phone, left and right
// context; its leaves give the triphones' phone ids.
//
// Not linked into the product: the tools and the tests use it.
#ifndef KADO_TOOLS_REAL_SPEECH_PHONETIC_H
#define KADO_TOOLS_REAL_SPEECH_PHONETIC_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kado_tools {

// The position of a phone in its word, numbered as in the context tree.
enum class WordPosition : int8_t { kInternal = 0, kBegin = 1, kEnd = 2, kSingle = 3 };
constexpr int kWordPositions = 4;

// "i", "b", "e", "s".
char const* WordPositionName(WordPosition position);

struct PhoneDefinition {
    // Base phone of the phone; for a triphone also its contexts and word
    // position (-1 and kInternal for a base phone).
    int32_t base = 0;
    int32_t left = -1;
    int32_t right = -1;
    WordPosition position = WordPosition::kInternal;
    int32_t tmat = 0;
    // Index of its state sequence.
    int32_t sequence = 0;
};

class PhoneSet {
public:
    int32_t base_count() const { return int32_t(baseM.size()); }
    int32_t phone_count() const { return int32_t(phonesM.size()); }
    int32_t states_per_phone() const { return statesM; }
    int32_t tied_state_count() const { return tiedM; }
    int32_t base_tied_state_count() const { return baseTiedM; }
    int32_t tmat_count() const { return tmatM; }
    int32_t silence() const { return silenceM; }

    std::string const& base_name(int32_t base) const { return baseM[size_t(base)]; }
    // The base phone named name, or -1.
    int32_t base_id(std::string const& name) const;
    PhoneDefinition const& phone(int32_t id) const { return phonesM[size_t(id)]; }
    // The triphone (base, left, right, position), or -1 when the model has
    // none.
    int32_t triphone(int32_t base, int32_t left, int32_t right, WordPosition position) const;
    // The tied states of phone id, in state order.
    std::vector<int32_t> tied_states(int32_t id) const;

    // Reads a phone definition file's bytes; false with the reason in error
    // when the file is damaged or of a layout this reader does not know.
    bool read(std::string const& bytes, std::string& error);

private:
    std::vector<std::string> baseM;
    std::vector<PhoneDefinition> phonesM;
    std::vector<int16_t> sequencesM;
    std::map<uint64_t, int32_t> triphonesM;
    int32_t statesM = 0, tiedM = 0, baseTiedM = 0, tmatM = 0, silenceM = -1;
};

// Where a tied state sits: the transition matrix of the phones that use it
// and its state position in them.
struct TiedStatePlace {
    int32_t tmat = -1;
    int32_t state = -1;
};

// Tied state id -> its place, for every tied state.  false with the reason
// when a tied state is used at two different places or by no phone.
bool TiedStatePlaces(PhoneSet const& phones, std::vector<TiedStatePlace>& places,
                     std::string& error);

// A pronunciation dictionary: lines "WORD PHONE...", variants of a word as
// "WORD(2) PHONE...", "WORD(3) ...".
class PronunciationDictionary {
public:
    // Reads the dictionary text; false with the reason (and line) in error.
    bool read(std::string const& text, std::string& error);
    // The pronunciations of word, the plain one first then the variants in
    // their numbers' order; null when the word is not in the dictionary.
    std::vector<std::vector<std::string>> const* find(std::string const& word) const;
    size_t size() const { return wordsM.size(); }

private:
    std::map<std::string, std::vector<std::vector<std::string>>> wordsM;
};

}  // namespace kado_tools

#endif
