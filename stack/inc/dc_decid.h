// Kado::DC_Decid chooses, after every step of the stack search, the
// elements the next step extends.  It keeps a likelihood envelope over the
// stack times and takes the open elements within "DC-envelope-delta" of it
// from the earliest stack after the dawn that has any; in paced steps it
// takes instead the one open element whose likelihood grew fastest per
// label over its last word; with neither, the best unextended element
// nearest the tail starts a mumble step.  It also moves the dawn, the
// earliest stack that still has work.
#ifndef KADO_STACK_DC_DECID_H
#define KADO_STACK_DC_DECID_H

#include "decoder_params.h"
#include "logger_kado.h"
#include "search_pools.h"

namespace Kado {

class DC_Print;
class DC_Vocab_List;

// The envelope of a stack that takes no part.
constexpr int32_t kNoEnvelope = 0x7fffffff;

class DC_Decid {
public:
    DC_Decid(deco_parms_struct* deco, reco_parms* reco, Logger* logger);
    // 0.
    int Initialize(DC_Vocab_List* vocabs, DC_Print* print);
    // Fills paths with the paths of the next step.
    void dc_decid(pathx* paths, int paced);

    DC_Vocab_List* vocabs = nullptr;
    deco_parms_struct* deco;
    reco_parms* reco;
    Logger* logger;
    DC_Print* print = nullptr;

private:
    int32_t latestExtension() const;
    bool counts(sel const* e) const;
    void spread(sel* x, stack* t, stack* fence);
    bool debug() const;
};

}  // namespace Kado

#endif
