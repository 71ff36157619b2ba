// The server's readers of compiled grammars (members of DC_Vocab, declared
// in dc_vocab.h): ReadFSG maps a grammar file, DefineGramBuff loads the
// spellings of a finite-state grammar buffer into the word list, and the
// dumps write a compiled grammar to the engine log.  Also the output file
// that a resolver names (fileClass).
//
// The FSG buffer, all numbers 32-bit little-endian, offsets from its start:
//    0 total size T         4 private word       8 "SACOVR"   14 version
//   16 header size H (> 63) 24 size A, section 1 at H; 28 its count
//   32 size B, section 2 at H + A               40 size C, 44 its count (<= 0)
//   48 size D, the spellings at H + A + B + C   52 number of spellings
//   56 size E;  T >= H + A + B + C + D + E
// Section 2: a count m and m 32-bit first-arc indices, a count r and r arcs
// of 8 bytes; unless the version is "03", a count and a table of 32-bit
// words follow the arcs.
//
// Files and buffers are untrusted: every size is checked in 64-bit
// arithmetic before anything is read, and mapped bytes are never written.
#ifndef KADO_ENGINE_DC_VOCAB_READ_H
#define KADO_ENGINE_DC_VOCAB_READ_H

#include <cstdint>
#include <cstdio>

#include "dc_vocab.h"

class Resolve;

// A compiled grammar's arc: word, next state, score (log10 x 256) and a
// field of two bytes (printed as two numbers).
struct FSGarc_ {
    uint16_t word;
    uint16_t next;
    int16_t score;
    uint16_t extra;
};
static_assert(sizeof(FSGarc_) == 8, "compiled arcs are 8 bytes");

// The extended arc: wider word and state numbers and one extra field.
struct FSGarcX_ {
    int32_t word;
    int32_t next;
    int32_t extra;
    int16_t spare;
    int16_t score;
};
static_assert(sizeof(FSGarcX_) == 16, "extended compiled arcs are 16 bytes");

// A state with arcs of its own.
struct fsgState {
    FSGarc_* arcs;
    int count;
};

// A compiled grammar as the dumps read it: `states` states (the last is
// final), and either a table of first-arc indices (`states` 32-bit words,
// state s's arcs run up to the next state's first arc or to arc_count)
// over arc_count arcs (FSGarcX_ when `extended`), or, without the table, a
// list of states with their own arcs.  The table and arcs may lie at any
// address inside a buffer.
struct FSGram_ {
    int states = 0;
    const unsigned char* first_arcs = nullptr;
    const unsigned char* arcs = nullptr;
    int arc_count = 0;
    bool extended = false;
    growable_array<fsgState>* state_list = nullptr;
};

// The sections of an FSG buffer, once its header was checked.
struct FsgLayout {
    int64_t total = 0, header = 0;
    int64_t size_a = 0, count_a = 0, size_b = 0, size_c = 0, size_d = 0, size_e = 0;
    int64_t spellings = 0;    // the count the header claims
    bool old_layout = false;  // version "03": no table after the arcs
};

// Header checks of an FSG buffer of `available` bytes (at least 64): 0
// accepted, or the refusal, numbered as the message that reports it.
enum FsgHeaderRefusal {
    FSG_NOT_SACOVR = 166,  // no "SACOVR", or a positive count at 44
    FSG_BAD_SIZES = 158,   // sizes that do not fit (negative, overlapping the
                           // header, past T or past the buffer)
};
int fsgCheckHeader(const unsigned char* buffer, int64_t available, FsgLayout& layout);
// Section 2 of a checked buffer as a compiled grammar (8-byte arcs).
// False when its tables do not lie inside the section or the first-arc
// indices are not ascending within the arcs.
bool fsgSectionTwo(const unsigned char* buffer, const FsgLayout& layout, FSGram_& grammar);

// An output file named through a resolver: tag = "name.extension" is set in
// the resolver's "Vocabulary" stanza and resolved to a path there, which is
// opened for binary writing (DRQAE0004W when it cannot be).
class fileClass {
public:
    fileClass(const char* tag, const char* name, const char* extension, Resolve* resolver);
    ~fileClass();
    fileClass(const fileClass&) = delete;
    fileClass& operator=(const fileClass&) = delete;

    FILE* file = nullptr;
    int count = 0;
    char file_name[512];
};

#endif
