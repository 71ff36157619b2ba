// The server's baseform cloud: numbered baseform pools, pool sets keyed by
// a path, phonetic context and decorated copies for the server's
// transducer, and the spelling checker of the language.  The pool table,
// the pool sets' users, the gluing and the context are the library cloud's
// (baseform_cloud_core.h); this cloud adds pool files found in directories
// of a ':'-separated path list ("%L" standing for the language) and pool
// sets composed per path, and reports through the engine log with numbered
// messages.
//
// Its look-ups find nothing: Find_Baseform answers -1 and PPhones null, so
// that gluing finds no segment either.
//
// Calling order: construct with the session; Add_Pool of the personal pool
// (kind 2); Add_Pool with an empty path for the temporary (glue) pool;
// AddPathPools(list, language) for the application pools, then
// AddPathPools(null, ...) to close the common pools; GetPoolSet and
// ReleasePoolSet per vocabulary, Add_Pool of package pools, Remove_Pool.
//
// Baseform id: pool << 20 | index (pool 0 to 2047).
#ifndef KADO_ENGINE_BSFCLOUD_H
#define KADO_ENGINE_BSFCLOUD_H

#include <string>

#include "baseform_cloud_core.h"
#include "bsfpool.h"
#include "bsftrans.h"
#include "corvane.h"
#include "growable_array.h"

class FilePKG;
class Session;
class SpellCheck;

// Phone type of a copy: phones (0), or anything else for alloarcs.
typedef int PhoneType;

// A search position of the cloud's look-ups.
using BsfCloudIterator = kado_baseform::BsfCloudIterator;

class BsfCloud : public Corvane,
                 public kado_baseform::BaseformCloudCore<BsfCloud, BsfPool, BsfTrans> {
public:
    // Longest path of a pool directory or pool file, and of an entry of a
    // path list after "%L" is replaced.
    static const int kPathLimit = 4096;

    BsfCloud(Session* session, char const* language);
    ~BsfCloud() override;
    BsfCloud(BsfCloud const&) = delete;
    BsfCloud& operator=(BsfCloud const&) = delete;

    // The owner's transducer (not owned), set before the first copy or
    // context; a change starts a new context.
    void Set_Transducer(BsfTrans* trans) { useTransducer(trans); }
    BsfTrans* Transducer() const { return transM; }
    // The spelling checker of the language (owned).
    SpellCheck* Spell_Checker() const { return spellCheckM; }
    Session* SessionOf() const { return sessionM; }

    // Adds a pool (path; kind: -1 from the path's ending, 0 a package pool,
    // 1 or above a writable pool file, with an empty path the temporary
    // pool whose kind gives the glue limits, 2 the personal pool) to
    // poolSet (null: the common pools).  A pool already loaded under the
    // path gains a user.  The pool number; -1 no path or an unknown ending;
    // else the kado_baseform::PoolLoad of the failed load (POOL_NO_ROOM:
    // more than 2048 pools).
    int Add_Pool(char const* path, int kind, growable_array<short>* poolSet, FilePKG* package);
    // Adds the pool files of a directory ("*.p?l", in name order).  0, or
    // negative when the directory cannot be listed.
    int AddPools(char const* directory, growable_array<short>* poolSet);
    // Loads the pools of each directory of the ':'-separated list, "%L"
    // replaced by language; null closes the common pools.
    void AddPathPools(char const* pathList, char const* language);
    // The pool set of a path (a directory of pools or one pool file): the
    // common pools before the path pools, the path's pools, then the common
    // pools added after the path list.  A set of the same path gains a user.
    int GetPoolSet(char const* path);
    // One user of the set fewer; the last releases its pools.
    void ReleasePoolSet(int poolSet);
    // One user of the pool fewer; the last deletes it.
    void Remove_Pool(int pool);

    // Look-ups: none answers.
    int Find_Baseform(BsfCloudIterator& it, char const* spelling, int glue, int glueAllowed,
                      int poolSet, int unused);
    unsigned char const* PPhones(int id) const;
    void HandleBlanks(char const* spelling, int mode);
    // The sounds-like spelling of an id; null for a pool number outside the
    // table or an empty slot.
    char const* SoundsLike(int id);
    // The phone names of PPhones(id), blank-separated (the empty text).
    char const* PhoneString(int id);
    int SameBaseform(int a, int b) const;
    // The liaison flags of a word and its baseform id (negative: none):
    // the liaison class of the transducer's patterns (bits 24 to 26) and
    // 0x8000000 when the baseform's first phone accepts a liaison.
    int Liaison_Flags(char const* spelling, int id);

    // Decorated phones or alloarcs of a baseform: their number.
    int Copy_Baseform(int id, short* out, PhoneType type, int liaisonClass);
    // Alloarcs of n phones whose first is the left context.
    int Copy_BaseformX(int n, short const* phones, short* out);
    // The context of the neighbouring words: the next position, or 0.
    int Set_Context(int position, int id);
    int Set_ContextX(int position, unsigned char const* phones, int n);
    // Glues a phrase of known words into pool: -1 here, since no word is
    // known.
    int Glue_Baseform(char const* phrase, int pool);

    // --- what the core asks of this cloud
    void cloudNote(kado_baseform::CloudNote const& note);
    int cloudFind(BsfCloudIterator& it, char const* spelling)
    {
        return Find_Baseform(it, spelling, 0, 0, 0, 0);
    }

private:
    void addFailure(int rc, char const* path, char const* language, bool quiet);
    void invalidParameter(char const* routine, char const* parameter);

    std::string languageM;  // a copy of the constructor's language text
    // The pool count when the last path list began to load and when it was
    // loaded, and the last common pool (-1 until the common pools close).
    short firstPathM = 0;
    short endPathM = 0;
    short lastCommonM = -1;
    SpellCheck* spellCheckM;
    Session* sessionM;
    static char phonetic_spell[256];
};

#endif
