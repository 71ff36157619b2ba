// Writer of the stack decoder's compiled grammar buffers ("SACOVR") and of
// grammar vocabulary packages ("fsg_stack") for the tests, benchmarks, fuzz
// seeds and the tone language.
//
// A grammar is described by its states (the last one is the final state),
// its arcs (from, word spelling or "" for an empty arc, next state, score,
// tag), optional further spellings, the option word and, in the narrow
// layout, the tag table.  Spellings are numbered 1 .. N in ascending byte
// order; "<silence>" is word N + 1.  Within a state the arcs are written
// in ascending word order (empty arcs first), stable otherwise.
//
// Buffer layout: a 64-byte header (total size, 0, "SACOVR", the version,
// header size 64, 0, then size and count of sections A, B, C, D and E),
// then section A (the option word when given), B (state count, state
// index, arc count, arcs; narrow: tag count and tags), D (the spellings,
// each ended by a NUL, no padding).  Sections C and E are empty.  The
// server's layout writes the narrow arcs for every version, and no tags
// for version "03".
//
// Not linked into the product.
#ifndef KADO_TOOLS_GRAMMAR_PACKAGE_WRITER_H
#define KADO_TOOLS_GRAMMAR_PACKAGE_WRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "baseform_pool_writer.h"
#include "param_set_kado.h"

namespace kado_tools {

struct GrammarArc {
    int from = 0;
    std::string word;  // "" for an empty arc
    int next = 0;
    int score = 0;  // log10 probability times 256
    int tag = 0;    // narrow: the tag index; wide: the tag
};

struct GrammarShape {
    int states = 2;
    std::vector<GrammarArc> arcs;
    std::vector<std::string> extra_words;
    bool wide = false;
    std::string version;  // two characters; empty: "03" wide, "02" narrow
    bool has_option = false;
    int32_t option_word = 0;
    std::vector<int32_t> tags;  // narrow tag table
    // The layout the server's grammar readers take: 8-byte arcs whatever
    // the version, and with version "03" no tag table after them.
    bool server = false;
};

// Faults the tests ask of a buffer.
enum class GrammarFlaw {
    none,
    header_63,          // header size 63
    bad_magic,          // "SACOVX"
    section_c_entries,  // section C count 1
    next_state_out,     // the first arc leads to state S
    word_out,           // the first arc's word is N + 2
    state_index_out,    // the final state's index is A + 1
    negative_section,   // section E size -4
    spelling_off,       // N + 1 words declared
};

struct GrammarBuffer {
    std::vector<unsigned char> bytes;
    std::vector<std::string> spellings;  // word k at index k - 1
    size_t section_b = 0;                // offsets into bytes
    size_t section_d = 0;
    // The word number of a spelling: 0 for "", N + 1 for "<silence>", -1
    // for an unknown one.
    int word(std::string const& spelling) const;
};

GrammarBuffer WriteGrammarBuffer(GrammarShape const& shape, GrammarFlaw flaw = GrammarFlaw::none);

// A grammar vocabulary package: the buffer ("fsg.data", "void*", and
// "fsg.length"), the lexeme tables ("tlb", "l2w", lengths in bytes), the
// tree ("fmc") and the baseform pool, with "package_type" "fsg_stack" and
// "file_name".  Words without pronunciations get no lexeme; the last
// lexeme names word N + 1.  Keep the package while its entries are used.
struct GrammarPackage {
    void load(GrammarShape const& shape,
              std::map<std::string, std::vector<std::vector<unsigned char>>> const& pronunciations,
              int pool, int phoneCount, int silencePhone, std::string const& fileName,
              GrammarFlaw flaw = GrammarFlaw::none);

    GrammarBuffer buffer;
    PoolPackage pool_package;
    std::vector<int32_t> tlb, l2w, tree;
    Kado::ParamSet params;
};

}  // namespace kado_tools

#endif
