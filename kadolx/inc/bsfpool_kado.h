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

#include "baseform_pool_core.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"
#include "wordlst_kado.h"

namespace Kado {

class BsfPool : public kado_baseform::BaseformPoolCore<BsfPool, Word_List> {
public:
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
    // temporary pool: 0; -2; -3 no file and mode 0, or a file that is there
    // but does not open; -4 bad data; -5 another language tag, -6 another
    // alphabet (the buffer then holds the pool's language text).
    int Load(char const* path, int mode, char* language, int languageSize)
    {
        return loadFile(path, mode, language, languageSize);
    }
    // Fills v from the packed object name of the given type: its byte size,
    // or -1 (logged).  The handle joins handlesM.
    template <class T>
    int initializeVector(KadoLx::vector<T>& v, ParamSet const& params, char const* name,
                         char const* type);

    // The pool's messages, to the library's default logger.
    void poolNote(kado_baseform::PoolNote const& note);

    KadoLx::vector<int> offsetsM;
    KadoLx::vector<unsigned char> baseformsM;
    KadoLx::vector<char> spellingsM;
    KadoLx::vector<int> printsLikeOffsetsM;
    KadoLx::vector<int> soundsLikeOffsetsM;
    std::vector<ObjectBuilderHandle*> handlesM;

private:
    // Checks every offset of a package pool against "Baseforms" and views
    // the two tables.
    bool checkPackageBaseforms();
};

}  // namespace Kado

#endif
