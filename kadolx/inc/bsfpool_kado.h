// Kado::BsfPool, a baseform pool: the pronunciations (baseforms) of a set of
// spellings.  Every baseform has its spelling, optionally a sounds-like
// spelling, and its phone string: one length byte n, then n phone codes of
// the transducer's alphabet, one byte each, no terminator (at most 255
// phones).  A spelling with several pronunciations has several baseforms.
//
// A pool comes from one of three sources, which decide its kind:
//   - package parameters under "BsfPool.Standard_Baseforms." (read-only);
//   - a pool file, read-only or, opened for update, kept in step with the
//     file by Add and Delete (rewrites go through a temporary name and
//     rename);
//   - the temporary pool "temp.ppl" (an empty path), writable and never
//     written to disk.
//
// The index of a baseform is its word number in the spellings list, which
// never changes; a deleted baseform keeps its entry as a hole that a later
// Add of the spelling fills.  An index is below 0x100000: the baseform
// cloud puts the pool number above it.
//
// Pool file: an optional header (byte 0x00, "%d.%s" of version and
// language text, byte 0x00), then records to the end of the file: the
// spelling, 0x00, (version 1) the sounds-like spelling, 0x00, the phone
// codes, 0x00.
//
// Package pools and pool files are untrusted: counts, offsets and lengths
// are checked at load, and a pool that loads never reads outside its data.
// The loads copy the pool's language text into the caller's buffer of
// languageSize bytes; a text that does not fit refuses the load (-4).
#ifndef KADO_BSFPOOL_KADO_H
#define KADO_BSFPOOL_KADO_H

#include <cstdio>
#include <string>
#include <vector>

#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"
#include "wordlst_kado.h"

namespace Kado {

class BsfPool {
public:
    // A pool holds at most this many entries (indexes 0 to 0xFFFFF).
    static constexpr int kMaxBaseforms = 0x100000;
    // The length byte of a phone string.
    static constexpr int kMaxPhones = 255;
    // Kind bits.
    static constexpr int kWritable = 1;
    static constexpr int kRewritable = 2;
    static constexpr int kTemporary = 4;

    // An empty pool; phone codes at or above phoneLimit are illegal.
    explicit BsfPool(int phoneLimit);
    ~BsfPool();
    BsfPool(BsfPool const&) = delete;
    BsfPool& operator=(BsfPool const&) = delete;

    // Package pool: 0; -2 loaded already; -4 missing or inconsistent data;
    // -6 another alphabet (the buffer's alphabet part then names the pool's).
    int Load(ParamSet const& params, char* language, int languageSize);
    // Package pool without spellings ("from_package"): 0, -2 or -4.
    int _Load(ParamSet const& params, char* language, int languageSize);
    // Pool file (mode above 0: for update) or, with an empty path, the
    // temporary pool: 0; -2; -3 no file and mode 0; -4 bad data; -5 another
    // language tag, -6 another alphabet (the buffer then holds the pool's
    // language text).
    int Load(char const* path, int mode, char* language, int languageSize);
    // Fills v from the packed object name of the given type: its byte size,
    // or -1 (logged).  The handle joins handlesM.
    template <class T>
    int initializeVector(KadoLx::vector<T>& v, ParamSet const& params, char const* name,
                         char const* type);

    // With a spelling: its first live baseform; with null: the next one.
    // exact: only entries spelled byte for byte as the last spelling.  -1
    // when none is left.
    int Find(Word_ListIterator& it, char const* spelling, int exact);
    // The phone string of an index; null outside the pool or for a hole.
    unsigned char const* Phones(int index) const;
    // The phone count; the phones widened into out when given.  0 outside
    // the pool, for a hole or an empty string.
    int Copy(int index, short* out) const;
    // The sounds-like spelling of an index; null when it has none.
    char const* SoundsLike(int index);
    // The spelling of an index; null outside the pool or for a hole.
    char const* Spelling(int index);
    // Restarts the walk in sorted order; the number of live baseforms.
    int Iterate();
    // The next live baseform of the walk; -1 at the end.
    int Next();

    // Adds a baseform; mode is the most baseforms the spelling keeps; a
    // length below 0 takes the phones as a NUL-terminated text.  -9
    // read-only pool; 0 an identical baseform is present; -1 limit, illegal
    // phone, too many phones or failed flush; 1 stored beside or over
    // others; 2 stored into the spelling's first entry, a hole.
    int Add(char const* spelling, char const* soundsLike, unsigned char const* phones, int mode,
            int length);
    // Deletes the live baseforms of a spelling (with a sounds-like spelling
    // in a version-1 pool: only those that have it); null empties a
    // temporary pool.  The number deleted.
    int Delete(char const* spelling, char const* soundsLike, int flush);
    // Stores a phone string of length phones at an index: 0, or -1 (index
    // at the limit, an illegal phone, more than 255 phones).
    int Insert(int index, char const* spelling, int length, unsigned char const* phones);
    // Moves a spelling's live baseforms over its holes, keeping their order;
    // the first entry left free, or -1.
    int Compact(char const* spelling);
    // Brings a writable pool file up to date: appends the baseform of index,
    // or rewrites the file (index -1 or a pending rewrite).  0 or -1.
    int Flush(int index);
    // Writes the record of index to fileM: 0, or -1 (the file is closed).
    int Write(int index, unsigned char const* phones);

    char* fileNameM;
    char* tempFileNameM;
    std::FILE* fileM;
    int kindM;
    int countM;
    int capacityM;
    int phoneLimitM;
    KadoLx::vector<int> offsetsM;
    KadoLx::vector<unsigned char> baseformsM;
    int versionM;
    int rewriteM;
    char* languageM;
    KadoLx::vector<char> spellingsM;
    KadoLx::vector<int> printsLikeOffsetsM;
    KadoLx::vector<int> soundsLikeOffsetsM;
    std::vector<ObjectBuilderHandle*> handlesM;
    Word_List spellingListM;
    Word_List soundsLikeListM;
    unsigned char** phoneTableM;
    std::string lastSpellingM;  // kept as a copy: the caller's text may go
    int usersM;

private:
    bool isPackage() const { return offsetsM.size() > 0; }
    bool live(int index) const;
    // Grows phoneTableM to hold index; false at the limit.
    bool growTable(int index);
    // Checks every offset of a package pool against "Baseforms".
    bool checkPackageBaseforms();
    // Finds the first entry spelled byte for byte as spelling; the iterator
    // stands on it.  -1 when none.
    int firstIdentical(Word_ListIterator& it, char const* spelling);
    // Adds an entry for spelling after its identical entries; its index.
    int addEntry(char const* spelling);
    void makeSoundsLikeList();
    int languageFault(char* language, int languageSize, char const* text);
    int readFile(char const* path, char* language, int languageSize, bool& opened);
};

}  // namespace Kado

#endif
