// Kado::DC_Firmup commits a phrase.  After an iteration it looks at the
// paths the decision chose, measures the silence that follows each, and
// once enough silence has passed (or when the caller forces it) picks the
// best finished phrase among the recent stacks, decides between the best
// text hypothesis and the best command hypothesis, submits a command to a
// rejection test, completes the chosen path with non-acoustic elements
// (leaving nested units, the language-model end of the phrase, trailing
// silence), hands it to delivery and restarts the search from that one
// element.
//
// It owns no search records: elements come from the decoder's pools and go
// into the stacks through DC_Insel.  Its candidates and silence cache are
// members of the decoder context.
#ifndef KADO_STACK_DC_FIRMUP_H
#define KADO_STACK_DC_FIRMUP_H

#include <cstdint>

#include "decoder_params.h"
#include "logger_kado.h"
#include "search_pools.h"

namespace Kado {

class DC_Insel;
class DC_Print;
class DC_Send;
class DC_Vocab;
class DC_Vocab_List;
class DM_HOST;
class LM_Caller;
struct dmResStruct;

// Firm-up's candidates of the current call and its silence cache.
struct FirmupCandidates {
    sel* bestTselP = nullptr;  // best text candidate
    int32_t bestTlik = 0;
    sel* bestCselP = nullptr;  // best command candidate
    int32_t bestClik = 0;
    int32_t bestflgs = 0;        // 0x1 no flag 0x80, 0x2 complete, 0x8 unambiguous
    int32_t bestNoH = 0;         // flag 0x40 of the command's vocabulary
    sel* bestselP = nullptr;     // the element being committed
    dmResStruct* res = nullptr;  // last silence match
    int32_t silscore = 0;
    int32_t siltime = -1;  // boundary time of the cached score; -1 empty
    int32_t mlbtime = 0;   // end of the cached padded silence
};

class DC_Firmup {
public:
    // pools: the decoder's, which the completion elements come from; cand:
    // its firm-up candidates (a member of the decoder context).
    DC_Firmup(deco_parms_struct* deco, reco_parms* reco, SearchPools* pools,
              FirmupCandidates& cand);
    virtual ~DC_Firmup();
    DC_Firmup(DC_Firmup const&) = delete;
    DC_Firmup& operator=(DC_Firmup const&) = delete;

    void Initialize(DC_Vocab_List* vocabs, LM_Caller* lm, DM_HOST* dm, DC_Insel* insel,
                    DC_Send* send, Logger* logger, DC_Print* printer);

    // 1 when a phrase was committed and delivered, 0 when nothing was, -1
    // when every path already ends in a firm element.  upto: a later time
    // up to which stacks are searched (0: none).
    int dc_firmup(pathx* px, int forced, int upto);

    // --- the steps, public for tests
    // Scores e on the common time mlb and updates the text or command
    // candidate.
    void check_sel(sel* e, stack* stk, int32_t mlb);
    // The silence score after stk's boundary, its end in *end; stk null
    // empties the cache.
    int32_t score_silence(stack* stk, int32_t* end);
    // Writes the silence state of each path end into its xflags; how many
    // reached the unambiguous-command time-out.
    int compute_silence(int n, sel** sels, int32_t now);
    sel* check_grammar_priority(sel* cmd);
    // The value of complete when the command is accepted, 0 when rejected.
    int check_scores(sel* c, int complete, int* score, int* attn);
    void zap_cmds(int32_t from, int32_t to);
    void jump_bndy(stack* stk, int32_t t);
    void check_multiple_silences(pathx* px);

    DC_Vocab_List* vocabs = nullptr;
    LM_Caller* lm = nullptr;
    DM_HOST* dm = nullptr;
    DC_Insel* insel = nullptr;
    deco_parms_struct* deco;
    reco_parms* reco;
    DC_Send* send = nullptr;
    DC_Print* printer = nullptr;
    Logger* logger = nullptr;
    FirmupCandidates& cand;

protected:
    // The silence match from a boundary: 0 or a negative code, result set.
    virtual int getSilence(bndy* b, dmResStruct*& result);

private:
    DC_Vocab* phraseVocab(sel const* e) const;
    int16_t complete(sel* e, int all);
    // Adds a non-acoustic element after s; null when insertion refused it.
    sel* addAfter(sel* s, int32_t time, int32_t lik);
    bool dumps() const;
    bool debug() const;

    SearchPools* pools;
};

}  // namespace Kado

#endif
