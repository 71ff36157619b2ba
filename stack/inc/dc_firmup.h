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
    // Where a firm-up looks: the later time up to which stacks are searched
    // (upto, or the paths' time), the last stack time searched (to), the
    // stack whose boundary's silence pads the candidates (context, may be
    // null) and the common time every candidate is scored at (mlb).
    struct Window {
        int32_t upto = 0;
        int32_t to = 0;
        stack* context = nullptr;
        int32_t mlb = 0;
    };
    // The element committed, the floor of its completion's likelihood, its
    // side, and what delivery is told: accepted and the rejection score.
    struct Choice {
        sel* s = nullptr;
        int64_t floor = 0;
        bool text = false;
        int accept = 0;
        int score = 0;
    };

    // The steps of dc_firmup, in order.  False when no path end has waited
    // long enough and nothing is forced: nothing to do.
    bool find_window(pathx* px, int forced, int upto, Window& w);
    // The silence after the context's boundary, and the common time.
    void pad_window(pathx* px, Window& w);
    // Scores the path ends; false when every one already ends firm.
    bool score_path_ends(pathx* px, Window const& w);
    void score_later_stacks(pathx* px, Window const& w);
    // Drops the candidates whose silence is not long enough yet; true when
    // text was considered.
    bool check_readiness(pathx* px, int forced, Window const& w);
    void command_joins_text();
    // The command candidate's rejection test: accepted or not, its score.
    int reject_command(pathx* px, Window const& w, bool textConsidered, int& score);
    // Text or command; false when there is neither.
    bool choose(pathx* px, int forced, Choice& c);
    int nothing_committed(pathx* px, int forced, Window const& w);
    void trace_choice(pathx* px, int forced, Choice const& c);
    // The completion of the committed element, each step adding an element
    // after s and answering the new end (s itself when none was added);
    // refused when insertion refused one.
    sel* leave_nested_units(sel* s, int64_t floor, bool& refused);
    sel* end_phrase(sel* s, int64_t floor, bool& refused);
    sel* add_trailing_silence(sel* s, int32_t to);
    // The boundary of stk from a silence match.
    void set_silence_bndy(stack* stk, dmResStruct const& r);
    // The search goes on from s alone; delivery gets the phrase.
    void restart_from(pathx* px, sel* s, Window const& w, Choice const& c);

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
