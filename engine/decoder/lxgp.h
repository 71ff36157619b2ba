// Grammar-process functions: compiled grammars of the older family opened
// from memory, by plain functions on an opaque handle.
//
// A grammar package is a "PKG1" container (file_pkg.h).  Its member "bgf"
// holds the binary grammar, marked "LBG1" or "LBG2" at byte 8: a header of
// 32-bit words, a token array, a string area and, for "LBG2", precomputed
// tables.  All words are little-endian and may sit at any offset.
//
// The images are untrusted: lxgpOpen refuses (LXGP_NOT_A_GRAMMAR) one whose
// header, tokens, strings or tables do not lie inside the length given,
// whose numbers name rules, groups or strings beyond their tables, or whose
// definitions run past the token array.  An opened handle points into the image, which must
// stay in memory, unchanged, until lxgpClose.
#ifndef KADO_ENGINE_LXGP_H
#define KADO_ENGINE_LXGP_H

#include <cstdint>

#include "file_pkg.h"
#include "growable_array.h"

extern "C" {

// Opens the binary grammar in `image` (`length` bytes): a bare "LBG1" or
// "LBG2" image, or a "PKG1" package with a "bgf" member.  Flags: 1 ignore
// case in look-ups, 2 map the one-character words "*" and "#" in lxgpMatch,
// 4 the distance between lxgpMatch's word pointers in bits 16-31, 8 stop at
// the first complete parse.  0 and the handle, or why not.
enum LxgpOpenRefusal {
    LXGP_NOT_A_GRAMMAR = 1,  // (also a package without a non-empty "bgf")
    LXGP_NO_MARK = 3,        // a "bgf" member without the mark
};
int lxgpOpen(const void* image, int length, int flags, void** handle);
// Releases a handle (null is accepted), never the image.
void lxgpClose(void* handle);
// The first string number from 1 whose string equals word; 0 when none.
int lxgpFind(void* handle, const char* word);
// Header word 9; name: the grammar's language (inside the image).
int lxgpLanguage(void* handle, const char** name);
// The binary grammar's header.
const void* lxgpBgHead(void* handle);
// Parses the string numbers `ids` (ended by 0) against the grammar; nested:
// the parse texts of nested grammars in phrase order, ended by null (null
// for none).  1 and a text to release with lxgpDelete, or 0 and no text;
// more: 1 when the grammar expects a word after the last one, 0 when it
// does not, 8 with flag 8 when the first complete parse came first.
int lxgpMatchN(void* handle, const int* ids, const char* const* nested, int* more, char** text);
// lxgpMatchN over `count` word texts, looked up first; `words` points at
// the first word's text pointer (see flags 2 and 4).
int lxgpMatch(void* handle, int count, const char* const* words, int* more, char** text);
// Releases a text of lxgpMatchN, lxgpMatch or lxgpExpand (null is
// accepted).
void lxgpDelete(char* text);
// Translates a parse text (a blank and the tag-format name, then the text
// lxgpMatchN writes) into an ECMAScript program whose value is the parse's
// semantic result: " semantics/1.0" and " ECMAScript-ActionTags/1.0" are
// understood, any other text becomes a function returning it as a string.
// 1 and the program in *out (release with lxgpDelete), or 0 and a fixed
// message in *out (never released): "No rulename terminator", "Missing
// closing \"", "Missing closing }}!}", "Missing (){\"", "Missing final )",
// "Invalid parse - unexpected separator - expected ( ) {!{ \"", "Invalid
// parse - truncated?" or "Out of memory".  A ")" that closes no rule fails
// with "Missing (){\"" (semantics/1.0) or the separator message; a
// semantics/1.0 text must end with its outermost rule closed.  A null text
// reads as empty.
int lxgpExpand(const char* text, char** out);

// Steps a match may take before it gives up (0, no text, more 0; noted once
// per handle in the engine log).  No sentence of a sound grammar comes
// near it; the tests lower it.
extern long lxgpStepBudget;
}

// An item of the parse stack.
struct parsRul {
    int parent;                   // item that invoked this one; -1 for the root
    const unsigned char* caller;  // the invoking token in the parent's sequence
    const unsigned char* cursor;  // this item's current token
    int start;                    // input position at which it began
    // 0 none; bit 30: a mandatory repetition, bits 0-23 how many more must
    // come; bit 29: a pending repetition not taken, bits 0-23 how many more
    // may be taken; neither bit: a taken optional repetition, bits 0-23 how
    // many more may follow.
    int repeat;
};

// The grammar handle.  Tables are arrays of 32-bit words read in place
// ("LBG2") or owned by the handle ("LBG1").
struct fsgHandle {
    int flags;
    int stringCount;                     // N
    const char* strings;                 // the string area
    const unsigned char* stringOffsets;  // N words
    int more;                            // during a match
    int (*compare)(const char*, const char*);
    const unsigned char* ruleStart;      // N words: token index after the header, or 0
    const unsigned char* groupStart;     // G words, or null
    int groupCount;                      // G
    const unsigned char* startSequence;  // k + 4 words
    int prologueLength;                  // k
    const unsigned char* header;
    const unsigned char* tokens;
    growable_array<parsRul> stack;
    const char* const* nested;  // during a match: the next unread nested text

    int tokenCount;         // E, the tokens that hold the grammar
    uint32_t* ownedTables;  // "LBG1": the four tables in one block
    int stackHighWater;     // the most items a match has used
    bool budgetReported;    // a match ran out of steps and was logged
};

#endif
