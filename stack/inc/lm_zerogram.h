// LM_Zerogram: a uniform distribution over the words of a vocabulary, the
// model of command vocabularies.  Its flag word (bits 0x1, 0x100 and 0x200
// of the vocabulary's definition) decides which paths may continue into it.
#ifndef KADO_STACK_LM_ZEROGRAM_H
#define KADO_STACK_LM_ZEROGRAM_H

#include <cstdint>
#include <vector>

#include "lm_list.h"

namespace Kado {

class LM_Zerogram : public LM_Base {
public:
    LM_Zerogram(int flags, DC_Vocab_List* list, LM_Caller* caller, reco_parms* reco);

    int Fetch(LM_List* list, pathx* paths, int path, int implicit) override;
    int Lookup(LM_List* list, int vocab, short path, int n, int* words, short base,
               short* out) override;
    short Complete(sel* element) override;

    std::vector<int32_t> table;  // per path: 9999, -1, -2 or a path index
    int32_t flags;
    reco_parms* reco;
    DC_Vocab_List* vocab_list;
    LM_Caller* caller;

private:
    void UpdateMass();
};

}  // namespace Kado

#endif
