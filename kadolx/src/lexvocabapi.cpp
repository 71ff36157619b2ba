// The view over a grammar's lexical vocabulary block.
#include "lexvocabapi.h"

#include <new>

using Kado::LoadI16;
using Kado::LoadI32;
using Kado::LoadU32;

namespace {

// Reads the header as sixteen 4-byte words and copies them over the struct, so _LVHeader may not
// be larger than 64 bytes.
_LVHeader LoadHeaderS(unsigned char const* p)
{
    int32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = LoadI32(p + 4 * i);
    _LVHeader h;
    std::memcpy(&h, words, sizeof(h));
    return h;
}

// Section offsets from the start of the block, in 64 bits.
struct SectionsS {
    int64_t lexemes;
    int64_t second;
    int64_t baseforms;
    int64_t perLexeme;  // -1 when absent
    int64_t spellings;
    int64_t end;  // end of the spelling text
};

// Each section starts where the one before it ends. A table at 64 with 3 lexemes, 2 second
// entries, 20 baseform bytes, the per-lexeme values present and 30 bytes of text gives 88, 104,
// 124, 136 and an end of 166.
SectionsS SectionsOfS(_LVHeader const& h)
{
    SectionsS s;
    s.lexemes = h.lexemeTableOffset;
    s.second = s.lexemes + 8 * static_cast<int64_t>(h.nLexemes);
    s.baseforms = s.second + 8 * static_cast<int64_t>(h.nSecondEntries);
    int64_t const afterBaseforms = s.baseforms + h.baseformLength;
    if (h.hasLexemeTable == 1) {
        s.perLexeme = afterBaseforms;
        s.spellings = afterBaseforms + 4 * static_cast<int64_t>(h.nLexemes);
    } else {
        s.perLexeme = -1;
        s.spellings = afterBaseforms;
    }
    s.end = s.spellings + static_cast<int64_t>(h.spellingLength) + h.externLength;
    return s;
}

}  // namespace

// Only sets pointers into the block, which is neither copied nor tested here. The block must
// therefore have passed check() and must outlive this view.
LexVocabAPI::LexVocabAPI(void const* block)
    : blockM(static_cast<unsigned char const*>(block)),
      hdrM(LoadHeaderS(blockM)),
      word2lexM(nullptr),
      garbageLexemeM(-1)
{
    SectionsS const s = SectionsOfS(hdrM);
    lexemeTableM = blockM + s.lexemes;
    secondTableM = blockM + s.second;
    baseformsM = blockM + s.baseforms;
    fHasLexemeValuesM = hdrM.hasLexemeTable == 1;
    perLexemeM = fHasLexemeValuesM ? blockM + s.perLexeme : nullptr;
    spellingsM = reinterpret_cast<char const*>(blockM + s.spellings);
    externsM = spellingsM + hdrM.spellingLength;
    range1StartM = hdrM.range1Start;
    // The end lies one past the range; the sum is made in 64 bits before it is narrowed.
    range1EndM = static_cast<int32_t>(static_cast<int64_t>(hdrM.range1Start) + hdrM.range1Length);
    range2StartM = hdrM.range2Start;
    range2EndM = static_cast<int32_t>(static_cast<int64_t>(hdrM.range2Start) + hdrM.range2Length);
}

LexVocabAPI::~LexVocabAPI() { delete[] word2lexM; }

// Tests the block in an order where each step makes the next read possible: size before header,
// header before sections, sections before their contents. On failure why names the first problem
// found.
bool LexVocabAPI::check(void const* block, int64_t size, std::string& why)
{
    unsigned char const* p = static_cast<unsigned char const*>(block);
    if (size < static_cast<int64_t>(sizeof(_LVHeader))) {
        why = "vocabulary block shorter than its header";
        return false;
    }
    _LVHeader const h = LoadHeaderS(p);
    if (h.lexemeTableOffset < static_cast<int32_t>(sizeof(_LVHeader)) || h.nLexemes < 0 ||
        h.nSpellings < 0 || h.nExterns < 0 || h.spellingLength < 0 || h.externLength < 0 ||
        h.baseformLength < 0 || h.nSecondEntries < 0) {
        why = "vocabulary header with a negative count or length";
        return false;
    }
    // Writers copy the block by its own length field.
    if (h.blockLength < 0 || h.blockLength > size) {
        why = "vocabulary block length field past the block";
        return false;
    }
    // With no negative count or length left, the sections only ascend, so comparing the last end
    // with the size covers them all.
    SectionsS const s = SectionsOfS(h);
    if (s.end > size) {
        why = "vocabulary sections past the end of the block";
        return false;
    }
    char const* text = reinterpret_cast<char const*>(p + s.spellings);
    int64_t const textLength = static_cast<int64_t>(h.spellingLength) + h.externLength;
    // Every spelling must end inside its own section: a lexeme's offset
    // lies inside the text, and the section it lies in ends with a NUL (a
    // spelling never runs on into the external words' text).
    int64_t const spellingEnd = h.spellingLength;
    if (h.nLexemes > 0 && (textLength == 0 || text[textLength - 1] != '\0')) {
        why = "vocabulary spelling text not NUL-terminated";
        return false;
    }
    // Baseforms are counted in 16-bit units; an odd last byte belongs to none.
    int64_t const baseformUnits = h.baseformLength / 2;
    for (int32_t j = 0; j < h.nLexemes; ++j) {
        unsigned char const* entry = p + s.lexemes + 8 * static_cast<int64_t>(j);
        // The first word of an 8-byte entry carries the spelling offset under a mask, and the
        // second word the baseform index.
        int64_t const offset = LoadU32(entry) & kSpellingMask;
        if (offset >= textLength) {
            why = "vocabulary spelling offset past the spelling text";
            return false;
        }
        // With 10 bytes of spellings, an offset of 4 needs a NUL at byte 9. An offset of 12 lies
        // in the external text, whose last byte was tested before the loop.
        if (offset < spellingEnd && text[spellingEnd - 1] != '\0') {
            why = "vocabulary spelling runs past the end of its section";
            return false;
        }
        int64_t const index = LoadI32(entry + 4);
        if (index < 0 || index >= baseformUnits) {
            why = "vocabulary baseform index past the baseform area";
            return false;
        }
        // A baseform is a count followed by that many phones. Index 4 with a count of 3 takes
        // units 4 to 7, so the area needs at least 8 units.
        int64_t const phones = LoadI16(p + s.baseforms + 2 * index);
        if (phones < 0 || index + 1 + phones > baseformUnits) {
            why = "vocabulary baseform past the baseform area";
            return false;
        }
    }
    return true;
}

// Maps word numbers, counted from 1, to the first lexeme of each word. It relies on the lexemes of
// a word standing together with the same spelling offset: offsets 0, 0, 5, 9 and three words give
// the table -1, 0, 2, 3.
bool LexVocabAPI::build_word2lex()
{
    int64_t const words = static_cast<int64_t>(hdrM.nSpellings) + hdrM.nExterns;
    // The old table goes first, so after a failure word2lexM is null and not out of date.
    delete[] word2lexM;
    word2lexM = nullptr;
    // Every word has at least one lexeme.
    if (words > hdrM.nLexemes) return false;
    int32_t* table = new (std::nothrow) int32_t[static_cast<size_t>(words) + 1];
    if (table == nullptr) return false;
    table[0] = -1;
    int64_t w = 1;
    int64_t previous = -1;
    for (int32_t j = 0; j < hdrM.nLexemes; ++j) {
        int64_t const offset = spelling_offset(j);
        if (offset == previous) continue;
        // Tested before the write, since the table has room for just words + 1 entries.
        if (w > words) {  // more words than the header declares
            delete[] table;
            return false;
        }
        table[w++] = j;
        previous = offset;
    }
    if (w != words + 1) {  // "wi == hdr->nSpellings + 1 + hdr->nExterns"
        delete[] table;
        return false;
    }
    word2lexM = table;
    return true;
}
