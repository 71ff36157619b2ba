// Kado::DC_Send turns the state of the stack search into delivered
// recognition results.  Whenever firm-up finds the point up to which all
// surviving paths agree, or the decoder top must flush at a gap in the
// labels, dc_send traces the best path back to the previous firm point,
// splits its words into firm and infirm ones, composes the phrase (its
// word records, the n-best alternates of DC_Nbest, per-hypothesis
// vocabulary names, numbers and scores), marks the new firm point, copies
// the newly firm words into the top words, cuts the path's older history
// so that the pools can reclaim it, and raises result_ready and
// phrase_complete.  getResult then builds the search result from the
// stored records and clears both flags.
//
// Nothing leaves the library here.  Scores are on the integer scale of
// score_arithmetic.h; times are label indices.
#ifndef KADO_STACK_DC_SEND_H
#define KADO_STACK_DC_SEND_H

#include <cstdint>
#include <memory>

#include "basic_search_result.h"
#include "decoder_params.h"
#include "growable_array.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "search_pools.h"

namespace Kado {

class DC_Nbest;
class DC_Print;
class DC_Vocab_List;
class LM_Caller;
class TelBsfCloud;

// One delivered word, in memory only (not a wire record).
struct _SM_EVENT_WORD {
    int32_t msgid;
    uint32_t selflags;  // low 24 bits of the element's flags
    int32_t score;
    int32_t start;
    int32_t end;
    int32_t voc;
    int32_t token;  // baseform; -2 for an implicit element
    int32_t word;
    int32_t special;  // 1 for context, transparent, mumble or silence-like elements
    int32_t phraseflags;
    const char* vocname;
    const char* spelling;
    int32_t gramval;
    const char* soundslike;
};

// The best path of a delivery: its end, the firm point, the words after
// the previous firm point and how many of them lie up to the firm point.
struct BestPath {
    sel* end;
    sel* firm;
    int16_t n;
    int16_t nfirm;
};

// Delivery's working records, kept in the decoder context (one set per
// decoder), reset at every segment start by the argumentless dc_send.
struct DeliveryRecords {
    BestPath bpath = {};
    int32_t phrase_flags = 0x20;     // 0x10 new, 0x20 complete, 0x04, 0x01 final, 0x02 not
    int32_t last_selid = 0;          // last element shown
    int32_t last_time = 0;           // its time
    sel* altwds[16] = {};            // command alternates
    growable_array<sel*> sels{10};   // the words of the current delivery
    growable_array<sel*> trail{10};  // top-word collection, newest first
};

class DC_Send {
public:
    static constexpr int kMaxCommandAlternates = 16;
    // Delivered history kept behind a firm point.
    static constexpr int kKeptAncestors = 30;

    // pools: the decoder's, which delivery prunes; records: its delivery
    // records (a member of the decoder context).
    DC_Send(deco_parms_struct* deco, reco_parms* reco, SearchPools* pools,
            DeliveryRecords& records);
    ~DC_Send();
    DC_Send(DC_Send const&) = delete;
    DC_Send& operator=(DC_Send const&) = delete;

    // Keeps the references and makes the n-best calculator from set: 0.
    int Initialize(TelBsfCloud* cloud, DC_Vocab_List* vocabs, DC_Print* printer, Logger* logger,
                   pathx* paths, int silence_voc, LM_Caller* lm, ParamSet const& set);
    void Start_Decoding();
    // Segment start: phrase flags 0x20, nothing shown yet.
    void dc_send();
    // Delivers what is firm now: firm null finds the firm point among the
    // living paths, else the path ending at firm is firm as a whole.  flush
    // below 0 delivers nothing, 0 is not final, above 0 final.  score is
    // not used.
    void dc_send(sel* firm, int flush, float score);
    // The waiting delivery as a result; clears both flags.  False when the
    // result cannot hold the hypotheses or there is none.  max not used.
    bool getResult(SearchResult<float>& result, int max);

    // A vocabulary name read as a C integer constant of any base; -1 when
    // empty or not wholly a number.
    static int ReadHandle(const char* name);

    DC_Vocab_List* vocabs = nullptr;
    TelBsfCloud* cloud = nullptr;
    deco_parms_struct* deco;
    reco_parms* reco;
    DC_Print* printer = nullptr;
    Logger* logger = nullptr;
    std::unique_ptr<DC_Nbest> nbest;
    pathx* paths = nullptr;
    int32_t silence_voc = -1;
    bool first_delivery = true;
    int32_t last_delivered_id = -1;
    bool result_ready = false;
    bool phrase_complete = false;
    growable_array<const char*> hyp_vocnames{10};
    growable_array<int32_t> hyp_vocnums{10};
    growable_array<int32_t> hyp_scores{10};
    growable_array<int32_t> hyp_ends{10};
    growable_array<_SM_EVENT_WORD> msg_words{10};
    growable_array<const char*> hyp_parses{10};
    growable_array<char> spell_buf{512};
    growable_array<const char*> hyp_spellings{10};
    growable_array<_SM_EVENT_WORD> top_words{10};

    DeliveryRecords& records;
    BestPath& bpath;
    int32_t& phrase_flags;

private:
    void dc_path(sel* firm);
    void send_msg(sel** words, int a, int b, sel* firm, int flush, int firmMode, float score);
    void GatherAlternatives(int& nhyp, int& nwords);
    void getTopResult(sel* end, growable_array<_SM_EVENT_WORD>& list, int flags);
    void CheckPaths(int flush, sel* firm);
    void behead(sel* firm);
    void phraseSpellings();
    void logMessage(int kind, int a, int b, sel** words);
    _SM_EVENT_WORD wordRecord(sel* e, const char** vocname) const;
    bool dumps() const;

    SearchPools* pools;
    growable_array<int32_t> spellOffsets{10};
};

}  // namespace Kado

#endif
