// Kado::DC_Iter performs one step of the stack search each time the
// decoder top calls it: the paths the last decision chose are completed and
// expanded by the language models, the fast match proposes words at their
// common boundary, the candidates are ranked by fast-match and
// language-model score, the survivors go to the detailed match, and every
// scored word becomes an element inserted into the stack of its end time.
// The decision then chooses the paths of the next step.
//
// A matcher that waits for labels stops the step (code 3); the next call
// resumes it in the same phase.  When the decision found nothing better,
// a step runs a mumble match instead of a word match.
//
// The step state and the per-path work arrays (DC_IterState) live in the
// decoder's context.  The matchers are reached through FM_Class and
// DM_Port, so that a step can run against scripted matchers.
#ifndef KADO_STACK_DC_ITER_H
#define KADO_STACK_DC_ITER_H

#include <cstdint>
#include <memory>

#include "decoder_params.h"
#include "detailed_match.h"
#include "fm_base.h"
#include "logger_kado.h"
#include "search_pools.h"

class LabelBuffer;

namespace Kado {

class BsfTrans;
class DC_Decid;
class DC_Insel;
class DC_Print;
class DC_Vocab;
class DC_Vocab_List;
class LM_Caller;
class RankData;
class TelBsfCloud;
struct DecoderContext;

// The step state of the iteration and its work arrays, one a decoder.
struct DC_IterState {
    // Vocabularies taking part in one step at most.
    static constexpr int kMaxEnabled = 500;
    static constexpr int kMaxCandidates = FM_Shared::kMaxScores;
    // Word lists: one block a vocabulary, word 0 first.
    static constexpr int kMaxWords = kMaxCandidates + kMaxEnabled;

    int32_t enabled[kMaxEnabled] = {};
    int32_t num_enabled = 0;
    int32_t phase = 0;  // 0 no step; 1 fast match due; 2 detailed match due
    pathx* pathxp = nullptr;
    int32_t noVocabs = 0;
    int32_t dict_mode = 0;
    int32_t nomumble_gram = 0;
    int32_t mumbling = 0;
    int32_t paced_mode = 0;

    // The candidate range of enabled vocabulary j: [rangeStart, rangeEnd).
    int32_t rangeStart[kMaxEnabled] = {};
    int32_t rangeEnd[kMaxEnabled] = {};
    // Per vocabulary: the start of its word-list block, the language
    // model's answer and the path whose scores it gave.
    int32_t block[kMaxEnabled] = {};
    int32_t answer[kMaxEnabled] = {};
    int32_t scorePath[kMaxEnabled] = {};
    int32_t words[kMaxWords] = {};
    int16_t lmScores[kMaxWords] = {};
    // Per candidate (position in the fast-match list): combined score and
    // the enabled index of its vocabulary.
    int16_t combined[kMaxCandidates] = {};
    int16_t vocOf[kMaxCandidates] = {};
    WFM_ScoreStruct selection[kMaxCandidates] = {};
};

// The detailed match as a step drives it.  DM_HostPort is the real one.
class DM_Port {
public:
    virtual ~DM_Port();
    virtual int submitBaseform(sel* element, int context, TelBsfCloud* cloud) = 0;
    virtual void submitMumble(sel* element) = 0;
    virtual int getResults(bndy* b, dmResultsStem*& items, int dictation) = 0;
    virtual int abortMatch() = 0;
    // The label status of the last window read (1: the labels ended).
    virtual int labelStatus() const = 0;
    // The end time of the first result of the current batch; below the
    // boundary (-1) while a mumble match has scored nothing.
    virtual int32_t firstResultEnd() const = 0;
};

class DM_HostPort : public DM_Port {
public:
    explicit DM_HostPort(std::unique_ptr<detailedMatch> host);
    ~DM_HostPort() override;
    int submitBaseform(sel* element, int context, TelBsfCloud* cloud) override;
    void submitMumble(sel* element) override;
    int getResults(bndy* b, dmResultsStem*& items, int dictation) override;
    int abortMatch() override;
    int labelStatus() const override;
    int32_t firstResultEnd() const override;

    std::unique_ptr<detailedMatch> host;
};

// Step codes.
constexpr int kIterDone = 0;
constexpr int kIterGap = 2;
constexpr int kIterWait = 3;
constexpr int kIterMumble = 4;
constexpr int kIterError = 5;

class DC_Iter {
public:
    // context: the decoder's pools, matcher arrays and step state.
    DC_Iter(DecoderContext& context, deco_parms_struct* deco, reco_parms* reco);
    ~DC_Iter();
    DC_Iter(DC_Iter const&) = delete;
    DC_Iter& operator=(DC_Iter const&) = delete;

    // Stores its arguments and creates the detailed match, the fast match
    // and the decision: 0.
    int Initialize(TelBsfCloud* cloud, LabelBuffer* labels, RankData* ranks, DC_Vocab_List* vocabs,
                   LM_Caller* lm, ParamSet const& parms, DC_Insel* insel, int silence_vocabulary,
                   Logger* logger, DC_Print* print);
    // The same with the matchers given (owned from here on): 0.
    int Initialize(std::unique_ptr<FM_Class> fm, std::unique_ptr<DM_Port> dm, TelBsfCloud* cloud,
                   DC_Vocab_List* vocabs, LM_Caller* lm, DC_Insel* insel, int silence_vocabulary,
                   Logger* logger, DC_Print* print);
    // Hands the segment's parameters to the fast match and abandons any
    // step under way.
    void Start_Decoding(ParamSet const& parms);

    // Runs or resumes one step: 0 done (the decision chose the next paths),
    // 2 label gap, 3 waiting for labels, 4 a mumble step done (or an
    // invalid phase), 5 matcher error (or more than 500 vocabularies).
    int dc_iter(pathx* paths, BsfTrans* translator);
    // With a negative argument prunes and abandons any step; with a
    // vocabulary number (one that goes away) abandons the step under way
    // when it uses it, and no fast-match list is reused after it.
    void dc_iter(int vocabulary);

    FM_Class* fm() const { return fmM.get(); }
    DM_Port* dm() const { return dmM.get(); }
    DC_Decid* decision() const { return decidM.get(); }
    DC_IterState& state() const { return st; }

    DecoderContext& context;
    DC_Vocab_List* vocabs = nullptr;
    TelBsfCloud* cloud = nullptr;
    LM_Caller* lm = nullptr;
    DC_Insel* insel = nullptr;
    DC_Print* print = nullptr;
    int silence_vocabulary = -1;
    deco_parms_struct* deco;
    reco_parms* reco;
    Logger* logger = nullptr;

private:
    int preparePaths();
    int fastMatchPhase(BsfTrans* translator);
    int detailedMatchPhase();

    // A path element for path i: its index, or -1 when the insertion
    // refused it (it is then released).
    int addPath(int i, int word, int voc, uint32_t flags, int32_t lik, int lmScore, int32_t lmstate,
                sel* pending);
    // Releases the paths from the last down to `from` that are elements
    // with nchild 0.
    void releaseAdded(int from);
    // Room for one more vocabulary in enabled (logs when there is none).
    bool roomForVocabulary();
    void traceCandidates();
    // Silence-only lists of pass p.
    void squeeze(int pass);
    // Keeps the fast match from reusing its list, changed by the step.
    void forgetFastMatchList();
    // Candidates of every path of pass p; whether a path waits for pass 1.
    bool buildCandidates(int pass, BsfTrans* translator);
    void extendPath(int i, int cap, BsfTrans* translator);
    void extend(sel* e, dmResStruct const& r, int32_t c);
    void place(sel* e, dmResStruct const& r, const char* label);
    sel* newCandidate();
    uint32_t lexemeFlags(DC_Vocab const* v, int lexeme) const;
    bool debug() const;

    DC_IterState& st;
    std::unique_ptr<FM_Class> fmM;
    std::unique_ptr<DM_Port> dmM;
    std::unique_ptr<DC_Decid> decidM;
};

}  // namespace Kado

#endif
