// The server's baseform pool: the pronunciations (baseforms) of a set of
// spellings for the server's baseform cloud and the decoder's baseform
// requests.  The pool model, the pool file and every operation but the
// loads are the library pool's (baseform_pool_core.h); this pool reads its
// tables through a stanza resolver or from the members of a grammar
// package, keeps its spellings in the server's word lists, and reports
// through the engine log with numbered messages.
//
// Three loads:
//   - a pool file (or, with an empty path, the temporary pool "temp.ppl");
//   - a package pool from the "bof" (offsets) and "pbc" (phone strings)
//     members of an older grammar package: no spellings, so Find finds
//     nothing while Iterate counts the baseforms and Phones serves each;
//   - a package pool described by a resolve file: "Spellings", optional
//     "Prints-like Offsets" and "Sounds-like Offsets", "Offsets" and
//     "Baseforms".
// A resolve-file pool points into the resolver's buffers; a pool from a
// package's members keeps copies of them, since pools are shared by name
// and may outlive the vocabulary whose image they came from.  Every offset
// of a package pool is checked to name a phone string wholly inside its
// table.
//
// The language buffer given to a load holds kLanguageBytes bytes unless a
// size is given; a language text that does not fit refuses the load
// (POOL_BAD_DATA).  The loads answer a kado_baseform::PoolLoad.
//
// A temporary pool that holds baseforms is saved as "temp.ppl" in the
// working directory when it is destroyed.
#ifndef KADO_ENGINE_BSFPOOL_H
#define KADO_ENGINE_BSFPOOL_H

#include <memory>

#include "baseform_pool_core.h"
#include "corvane.h"
#include "resolve.h"
#include "wordlst.h"

class FilePKG;
class Session;

class BsfPool : public Corvane, public kado_baseform::BaseformPoolCore<BsfPool, _Word_List> {
public:
    // Bytes of a language buffer when the caller gives no size.
    static const int kLanguageBytes = 64;

    // An empty pool; phone codes at or above phoneLimit are illegal;
    // session heads every message and owns the word lists' log identity.
    BsfPool(int phoneLimit, Session* session);
    ~BsfPool() override;
    BsfPool(BsfPool const&) = delete;
    BsfPool& operator=(BsfPool const&) = delete;

    // Package pool from the members "bof" and "pbc": POOL_BAD_DATA for a
    // member missing, of a negative size, or an offset outside "pbc".
    int Load(FilePKG* package, char* language, int languageSize = kLanguageBytes);
    // Pool file (mode above 0: for update) or, with an empty path, the
    // temporary pool: POOL_NO_FILE when there is none and mode is 0, or
    // one that is there but does not open; with
    // POOL_OTHER_LANGUAGE and POOL_OTHER_ALPHABET the buffer holds the pool's
    // language text.
    int Load(char const* path, int mode, char* language, int languageSize = kLanguageBytes);
    // Package pool described by a resolve file, its spellings list named
    // listName: POOL_NO_FILE when the file does not open; with
    // POOL_OTHER_ALPHABET the buffer's alphabet part names the pool's.
    int Load(char const* path, char* language, char const* listName,
             int languageSize = kLanguageBytes);

    // The pool's messages and traces, to the engine log.
    void poolNote(kado_baseform::PoolNote const& note);

    // The tables of a package or resolve-file pool (null otherwise).
    int const* offsetsM = nullptr;
    unsigned char const* baseformsM = nullptr;
    char const* spellingsM = nullptr;
    Resolve resolveM;
    Session* sessionM;

private:
    int packageTables(char const* offsets, int offsetBytes, char const* baseforms,
                      int baseformBytes, bool copy);
    void message(int number, char const* format, char const* text, char const* path, int a, int b);

    // Copies of the tables: the offsets when they were not aligned, or both
    // tables of a package pool.
    std::unique_ptr<int[]> offsetCopyM;
    std::unique_ptr<unsigned char[]> baseformCopyM;
};

#endif
