// The lexical vocabulary block of a compiled grammar: its header, and the
// read-only view over the block's lexeme table, baseforms and spellings.
//
// The block lies inside a grammar image that may start at any address and
// is never written, so every field is read through the little-endian
// loaders below, never through a cast.
#ifndef KADO_LEXVOCABAPI_H
#define KADO_LEXVOCABAPI_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Kado {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "grammar images are read in the host's order, which must be little endian");

// Loaders of little-endian fields at any address.
template <class T>
inline T LoadLE(void const* p)
{
    T v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
inline int32_t LoadI32(void const* p) { return LoadLE<int32_t>(p); }
inline uint32_t LoadU32(void const* p) { return LoadLE<uint32_t>(p); }
inline uint16_t LoadU16(void const* p) { return LoadLE<uint16_t>(p); }
inline int16_t LoadI16(void const* p) { return LoadLE<int16_t>(p); }
inline float LoadF32(void const* p) { return LoadLE<float>(p); }

}  // namespace Kado

// The sixteen header words of a vocabulary block; offsets and lengths in
// bytes.  Words 0 and 6, the second table, the per-lexeme table and the two
// id ranges are carried along and read by nothing.
struct _LVHeader {
    int32_t word0;
    int32_t lexemeTableOffset;  // from the start of the block, 64 or more
    int32_t blockLength;        // what image writers copy
    int32_t nLexemes;
    int32_t nSpellings;      // ordinary words
    int32_t spellingLength;  // ordinary spelling text; the external spellings follow
    int32_t word6;
    int32_t baseformLength;  // bytes of 16-bit units
    int32_t nSecondEntries;  // entries of 8 bytes
    int32_t nExterns;        // external words
    int32_t externLength;    // external spelling text
    int32_t range1Start;
    int32_t range1Length;
    int32_t range2Start;
    int32_t range2Length;
    int32_t hasLexemeTable;  // 1: the per-lexeme table is present
};
static_assert(sizeof(_LVHeader) == 64, "the vocabulary header is sixteen 32-bit words");

// The view over one vocabulary block.  It owns only its word-to-lexeme
// table; the block belongs to the graph image (or to the graph that read it
// from a stream) and must outlive the view.
class LexVocabAPI {
public:
    static constexpr uint32_t kTransparentBit = 0x80000000u;
    static constexpr uint32_t kSpellingMask = 0x7FFFFFFFu;

    // Lays the view over the block; performs no check (see check()).
    explicit LexVocabAPI(void const* block);
    ~LexVocabAPI();
    LexVocabAPI(LexVocabAPI const&) = delete;
    LexVocabAPI& operator=(LexVocabAPI const&) = delete;

    // Whether a block of size bytes is sound: every section inside the
    // block, every lexeme's spelling NUL-terminated inside the spelling
    // text and its baseform inside the baseform area.  On a fault why
    // names it.
    static bool check(void const* block, int64_t size, std::string& why);

    _LVHeader const& header() const { return hdrM; }
    unsigned char const* block() const { return blockM; }

    int32_t lexeme_count() const { return hdrM.nLexemes; }
    // nSpellings + nExterns.
    int32_t word_count() const { return hdrM.nSpellings + hdrM.nExterns; }

    // Word 0 of lexeme j's entry: transparent flag and spelling offset.
    uint32_t lexeme_word(int32_t j) const
    {
        return Kado::LoadU32(lexemeTableM + 8 * static_cast<int64_t>(j));
    }
    bool is_transparent(int32_t j) const { return (lexeme_word(j) & kTransparentBit) != 0; }
    // The offset of j's spelling in the spelling text: the id of its word.
    int32_t spelling_offset(int32_t j) const
    {
        return static_cast<int32_t>(lexeme_word(j) & kSpellingMask);
    }
    // The index of j's baseform in the baseform area, in 16-bit units.
    int32_t baseform_index(int32_t j) const
    {
        return Kado::LoadI32(lexemeTableM + 8 * static_cast<int64_t>(j) + 4);
    }
    // The phone count of the baseform at a unit index, and its phone i.
    int32_t baseform_length(int32_t index) const
    {
        return Kado::LoadI16(baseformsM + 2 * static_cast<int64_t>(index));
    }
    int16_t baseform_phone(int32_t index, int32_t i) const
    {
        return Kado::LoadI16(baseformsM + 2 * (static_cast<int64_t>(index) + 1 + i));
    }
    // The unit that holds the phone count of a baseform (phones follow it).
    unsigned char const* baseform_units(int32_t index) const
    {
        return baseformsM + 2 * static_cast<int64_t>(index);
    }

    char const* spelling_text() const { return spellingsM; }
    char const* extern_text() const { return externsM; }
    // The spelling at an offset of the spelling text.
    char const* spelling(int32_t offset) const { return spellingsM + offset; }
    char const* spelling_of(int32_t j) const { return spellingsM + spelling_offset(j); }
    // Whether a spelling offset lies in the external words' range.
    bool is_external_offset(int32_t offset) const
    {
        return offset >= hdrM.spellingLength &&
               static_cast<int64_t>(offset) <
                   static_cast<int64_t>(hdrM.spellingLength) + hdrM.externLength;
    }

    // The per-lexeme table (null when the block has none).
    unsigned char const* lexeme_values() const { return perLexemeM; }
    bool has_lexeme_values() const { return perLexemeM != nullptr; }
    unsigned char const* second_table() const { return secondTableM; }
    // The two id ranges as [start, end).
    int32_t range1_start() const { return range1StartM; }
    int32_t range1_end() const { return range1EndM; }
    int32_t range2_start() const { return range2StartM; }
    int32_t range2_end() const { return range2EndM; }

    int32_t garbage_lexeme() const { return garbageLexemeM; }
    void set_garbage_lexeme(int32_t lexeme) { garbageLexemeM = lexeme; }

    // Builds the word-to-lexeme table: entry 0 is -1, entry w (1-based, in
    // table order) the first lexeme of word w.  False, with no table, when
    // the block's distinct consecutive spelling offsets do not number
    // nSpellings + nExterns or no storage could be had.
    bool build_word2lex();
    // The table (null until built), word_count() + 1 entries.
    int32_t const* word2lex() const { return word2lexM; }

private:
    unsigned char const* blockM;
    _LVHeader hdrM;
    unsigned char const* lexemeTableM;
    unsigned char const* secondTableM;
    unsigned char const* baseformsM;
    char const* spellingsM;
    char const* externsM;
    int32_t* word2lexM;
    int32_t range1StartM;
    int32_t range1EndM;
    int32_t range2StartM;
    int32_t range2EndM;
    unsigned char const* perLexemeM;
    bool fHasLexemeValuesM;
    int32_t garbageLexemeM;
};

#endif
