// The baseform cloud: the one place where the stack decoder gets
// pronunciations.  It holds every baseform pool of the decoder's
// vocabularies, numbers them, groups them into pool sets (only the common
// set 0 is used), and answers spelling to baseform ids (exact case first,
// then case-folded), glues multi-word spellings that no pool holds into the
// glue pool, and turns ids into phones, decorated phones and alloarcs with
// the phonetic context of the neighbouring words.
//
// Baseform id: pool << 20 | index (pool 0 to 2047, index 0 to 0xFFFFF), or
// one of the special ids below.
//
// How the decoder uses it:
//   - Find_Baseform(it, spelling, glue, glueAllowed, poolSet, unused)
//     answers an id or kBaseformNone (-1); there is no "pool full" answer.
//     Both glue flags must be set for a phrase to be glued.
//   - Copy_Baseform of an id that names no pool gives the boundary phone
//     alone (count 1), after an ERROR record.
//   - Add_Pool answers the pool number, or -3 (no pool file), -5 (another
//     language tag), -6 (another alphabet), -7 (more than 2048 pools) or the
//     load's own code.
//   - The decoder's "user pool" is the cloud's glue pool, a temporary pool:
//     Add_Pool(params, 103, null) makes it with at most 3 baseforms per
//     glued segment and 10 glued baseforms per phrase; the silence words'
//     baseforms are added to it (BsfPool::Add, mode 2, length 1).
//
// The cloud runs on the decoder's thread; lookups and copies allocate
// nothing once the context buffer exists (the first Set_Context makes it).
#ifndef KADO_BSFCLOUD_KADO_H
#define KADO_BSFCLOUD_KADO_H

#include <string>

#include "baseform_cloud_core.h"
#include "bsfpool_kado.h"
#include "bsftrans_kado.h"
#include "growable_array.h"
#include "param_set_kado.h"
#include "wordlst_kado.h"

namespace Kado {

// Baseform ids, their parts, the phone type of a copy and the liaison
// flag bits are the cloud core's; the library adds the special ids of its
// decoder.
using kado_baseform::kBaseformIndexMask;
using kado_baseform::kBaseformMumble;
using kado_baseform::kBaseformNone;
using kado_baseform::kBaseformPoolMask;
using kado_baseform::kBaseformPoolShift;
using kado_baseform::kCopyPhones;
using kado_baseform::kLiaisonAccepts;
using kado_baseform::kLiaisonClassMask;
using kado_baseform::kLiaisonClassShift;
using kado_baseform::kMaxBaseformPools;
constexpr int kBaseformSilence = -2;
constexpr int kBaseformBoundary = -3;
constexpr int kBaseformExternal = -4;
constexpr int kCopyAlloarcs = 1;

// Phone type of a copy: phones, or anything else for alloarcs.
typedef int PhoneType;
typedef int PhoneTypeA;

}  // namespace Kado

// A search position: inside the answering pool, and that pool's number.
using BsfCloudIterator = kado_baseform::BsfCloudIterator;

// The cloud as the searches see it.
class BsfCloudApi {
public:
    virtual ~BsfCloudApi() = default;
    virtual char const* SilenceSpelling() = 0;
    virtual char const* BoundaryWordSpelling() = 0;
    virtual int Find_Baseform(void const* spelling) = 0;
    virtual int Copy_Baseform(int id, short const** out, Kado::PhoneTypeA type,
                              int liaisonClass) = 0;
    virtual int Copy_BaseformX(short const* phones, int n, short const** out, int flags) = 0;
    virtual int Set_Context(int position, long id) = 0;
    virtual int Set_ContextX(int position, short const* phones, int n) = 0;
    virtual int Silence_Phone() = 0;
    virtual int DDollar_Phone() = 0;
    virtual int Boundary_Phone() = 0;
    virtual char const* Phone(short phone) = 0;
    virtual int Trans_Probs(short alloarc, float& p1, float& p2) = 0;
    virtual int PhoneofAlloarc(short alloarc) = 0;
    virtual int Get_Liaison_Flag(char const*, int) { return 0; }
    virtual void Set_Liaison_Context(int) {}
    virtual int Liaison_Enabled() { return 0; }
};

namespace Kado {

class TelBsfCloud : public ::BsfCloudApi,
                    public kado_baseform::BaseformCloudCore<TelBsfCloud, BsfPool, BsfTrans> {
public:
    // Entries of the copy buffer at least.
    static constexpr int kCopyEntries = 1000;

    explicit TelBsfCloud(char const* language);
    ~TelBsfCloud() override;
    TelBsfCloud(TelBsfCloud const&) = delete;
    TelBsfCloud& operator=(TelBsfCloud const&) = delete;

    // The owner's transducer, set before the first copy or context.
    void Set_Transducer(BsfTrans* trans) { transM = trans; }
    BsfTrans* Transducer() const { return transM; }
    // The owner's external baseform (id -4) and key table; null and 0 to
    // clear.
    void Set_External(short const* phones, int length);
    void Set_Key_Table(char const** spellings, int* slots, int count);

    int Add_Pool(ParamSet const& params, int kind, growable_array<short>* poolSet);
    void Remove_Pool(int pool);
    int Find_Baseform(BsfCloudIterator& it, char const* spelling, int glue, int glueAllowed,
                      int poolSet, int unused);
    int Glue_Baseform(char const* phrase, int pool);
    void HandleBlanks(char const* spelling, int mode);
    int CopyBaseform(int id, short* out, PhoneType type, int liaisonClass);
    int CopyBaseformX(int n, short const* phones, short* out, int flags);
    int Set_Context_X(int position, unsigned char const* phones, int n);
    unsigned char const* PPhones(int id) const;
    char const* PhoneString(int id);
    int SameBaseform(int a, int b) const;
    char const* SoundsLike(int id);

    // What the core asks of this cloud: its messages, and the look-up that
    // gluing uses.
    void cloudNote(kado_baseform::CloudNote const& note);
    int cloudFind(BsfCloudIterator& it, char const* spelling)
    {
        return Find_Baseform(it, spelling, 0, 0, 0, 0);
    }

    // BsfCloudApi
    char const* SilenceSpelling() override { return "<silence>"; }
    char const* BoundaryWordSpelling() override { return "|"; }
    int Find_Baseform(void const* spelling) override;
    int Copy_Baseform(int id, short const** out, PhoneTypeA type, int liaisonClass) override;
    int Copy_BaseformX(short const* phones, int n, short const** out, int flags) override;
    int Set_Context(int position, long id) override;
    int Set_ContextX(int position, short const* phones, int n) override;
    int Silence_Phone() override { return transM ? transM->silencePhoneM : -1; }
    int DDollar_Phone() override { return transM ? transM->ddollarPhoneM : -1; }
    int Boundary_Phone() override { return transM ? transM->boundaryPhoneM : -1; }
    char const* Phone(short phone) override { return transM ? transM->Phone(phone) : nullptr; }
    int Trans_Probs(short alloarc, float& p1, float& p2) override;
    int PhoneofAlloarc(short alloarc) override;
    int Get_Liaison_Flag(char const* spelling, int id) override;
    void Set_Liaison_Context(int flags) override { liaisonContextM = flags; }
    int Liaison_Enabled() override { return transM ? transM->liaisonEnabledM : 0; }

private:
    int liaisonContextM;
    short copyBufferM[kCopyEntries];
    unsigned char contextBytesM[kWorkEntries];
    int specialLookupM;
    BsfCloudIterator ownIteratorM;
    short const* externalPhonesM;
    int externalLengthM;
    char const** keySpellingsM;
    int* keySlotsM;
    int keyCountM;
    char const* languageM;
    std::string phoneTextM;
};

}  // namespace Kado

#endif
