// Kado::DC_Insel puts a new search element into the stack of its end time.
// It keeps each stack's elements best first, refuses an element that is no
// better than an equivalent one already there, replaces an equivalent open
// one that it beats, and bounds each stack's depth by "DC-max-stack-depth".
// Only a stack for a time not seen before is allocated (from the pools).
#ifndef KADO_STACK_DC_INSEL_H
#define KADO_STACK_DC_INSEL_H

#include <cstdint>

#include "decoder_params.h"
#include "search_pools.h"

namespace Kado {

class DC_Vocab_List;
class TelBsfCloud;

// Flag bit of an element that language-model predecessor tests pass over.
constexpr uint32_t kSelTransparent = 0x40000000u;

class DC_Insel {
public:
    // Phone units the equivalence test compares at most.
    static constexpr int kPhoneBudget = 5;

    // pools: the decoder's, which new stacks come from and released
    // elements go back to.
    DC_Insel(deco_parms_struct* deco, reco_parms* reco, SearchPools* pools);
    // Stores both; 0.
    int Initialize(TelBsfCloud* cloud, DC_Vocab_List* vocabs);
    void Start_Decoding() {}

    // 1 when e went into the stack of its time as a child of parent; 0 when
    // it was refused (it is then in no stack and not counted in parent's
    // nchild: the caller releases it).  The caller has filled e's time,
    // word, voc, bsf, lmstate, lik, dmsum and other scores; parent is not
    // null.
    int dc_insel(sel* e, sel* parent);
    // Whether a and b (same word, vocabulary and language-model state) may
    // stand for each other.
    int equivalent(sel* a, sel* b);
    // Releases the element at the link: the link takes its next, its
    // parent's nchild goes down, it goes back to the pool.  The element now
    // at the link.
    sel* freeSel(sel** link);
    // The pools new stacks come from and released elements go back to.
    SearchPools* pools() const { return poolsM; }

    DC_Vocab_List* vocabs = nullptr;
    deco_parms_struct* deco;
    reco_parms* reco;
    TelBsfCloud* cloud = nullptr;

private:
    // The stack of time t, made and linked in when none has it.
    stack* stackOf(int32_t time);
    void insertAt(sel** link, sel* e, sel* parent, stack* s);

    SearchPools* poolsM;
};

}  // namespace Kado

#endif
