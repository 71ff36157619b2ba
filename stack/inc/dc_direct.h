// Kado::DC_Direct, the top of the stack search inside one decoder: it
// makes and owns the search's parts (iteration, insertion, firm-up, result
// delivery, dumps), holds the paths of the current iteration and the two
// context words that seed the next utterance, defines the silence
// vocabulary, builds the root of each segment and turns the outcome of each
// iteration step into the answer of the decoder's frame loop: iterate
// again (1), wait for labels (0), the utterance ended (-1) or failed (-2).
//
// Everything it works on lives in the decoder context it is given, so two
// decoders in one process never share search state.
#ifndef KADO_STACK_DC_DIRECT_H
#define KADO_STACK_DC_DIRECT_H

#include <cstdint>
#include <memory>
#include <string>

#include "decoder_params.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "search_pools.h"
#include "vector_kadolx.h"

class LabelBuffer;

namespace Kado {

class BsfTrans;
class DC_Firmup;
class DC_Insel;
class DC_Iter;
class DC_Print;
class DC_Send;
class DC_Vocab_List;
class FM_Class;
class DM_Port;
class LM_Caller;
class RankData;
class TelBsfCloud;
struct DecoderContext;

// Answers of Iterate.
constexpr int kDirectAgain = 1;
constexpr int kDirectWait = 0;
constexpr int kDirectEnded = -1;
constexpr int kDirectFailed = -2;

// Flags of the silence vocabulary and of its two words.
constexpr int kSilenceVocabFlags = 0x4102;
constexpr int32_t kMumbleWordFlags = 0x20000000;
constexpr int32_t kSilenceWordFlags = int32_t(0xd0000000u);

class DC_Direct {
public:
    // Context words Change_Context takes at most.
    static constexpr int kMaxContextWords = 10;

    // context: the decoder's pools, matcher arrays and delivery records.
    DC_Direct(ParamSet const& params, DecoderContext& context);
    ~DC_Direct();
    DC_Direct(DC_Direct const&) = delete;
    DC_Direct& operator=(DC_Direct const&) = delete;

    // Stores the pointers, defines the silence vocabulary, resets the
    // search state and creates the search's parts: 0.
    int Initialize(TelBsfCloud* cloud, LabelBuffer* labels, RankData* ranks, DC_Vocab_List* vocabs,
                   LM_Caller* lm, ParamSet const& params, deco_parms_struct* deco,
                   reco_parms* reco);
    // The same with the matchers given (owned from here on), for scripted
    // searches; labels, when given, serves the recovery read after a
    // mumble step and the skip over a label gap: 0.
    int Initialize(std::unique_ptr<FM_Class> fm, std::unique_ptr<DM_Port> dm, TelBsfCloud* cloud,
                   DC_Vocab_List* vocabs, LM_Caller* lm, ParamSet const& params,
                   deco_parms_struct* deco, reco_parms* reco, LabelBuffer* labels = nullptr);

    // Starts a segment: the parts are told, the pools reset and the root
    // built from the context words.  The three middle texts are not used.
    int Start_Decoding(ParamSet const& params, char const* name, char const*, char const*,
                       char const*, int uttno);
    // One iteration step: 1 again, 0 wait for labels, -1 ended, -2 failed.
    int Iterate();
    // Ends the utterance: final firm-up and context carry-over.
    void Send_EOU();
    // A new call: the context goes back to the sentence start, so that
    // the words of the call before are not carried into it.
    void New_Call();
    // A vocabulary that goes away: a context holding one of its words goes
    // back to the sentence start (as with a new call), so that the number,
    // given to the next vocabulary defined, brings no word of the old one.
    void Vocab_Gone(int vocabulary);
    // New context words (the last numleft of words): 0, or -1 when numleft
    // lies outside 0 .. 10.
    int Change_Context(int owner, char const* vocabulary, int numleft,
                       KadoLx::vector<std::string> const& words);
    int Bind_Vocab(char const* parent, char const* embedded, char const* label);
    void Query_Nbest_Depth(int* depth) const;
    void Set_Nbest_Depth(int depth);

    DC_Send* delivery() const { return sendM.get(); }
    DC_Iter* iteration() const { return iterM.get(); }
    int silenceVocabulary() const { return silenceVocabM; }
    ctext const& context() const { return ctextM; }
    pathx& paths() { return pathxM; }
    Logger& logger() { return loggerM; }

private:
    int initCommon(TelBsfCloud* cloud, DC_Vocab_List* vocabs, LM_Caller* lm, ParamSet const& params,
                   deco_parms_struct* deco, reco_parms* reco);
    void createParts(ParamSet const& params);
    void defineSilence(ParamSet const& params);
    void firmup(int forced, int upto);
    void speechGoesOn();
    void appendContext();
    int textVocabulary();

    DecoderContext& contextM;
    DC_Vocab_List* vocabsM = nullptr;
    BsfTrans* translatorM = nullptr;
    LM_Caller* lmM = nullptr;
    LabelBuffer* labelsM = nullptr;
    RankData* ranksM = nullptr;
    TelBsfCloud* cloudM = nullptr;
    deco_parms_struct* decoM = nullptr;
    reco_parms* recoM = nullptr;
    std::unique_ptr<DC_Iter> iterM;
    std::unique_ptr<DC_Firmup> firmupM;
    std::unique_ptr<DC_Send> sendM;
    std::unique_ptr<DC_Insel> inselM;
    std::unique_ptr<DC_Print> printM;
    ctext ctextM;
    // The context is the sentence start, its boundary word not yet known:
    // the decoder starts before its vocabularies are defined, so the
    // boundary is looked up when a segment starts, until a context is given
    // or carried over from an utterance.
    bool sentenceStartM = true;
    pathx pathxM;
    int32_t silenceVocabM = -1;
    Logger loggerM;
};

}  // namespace Kado

#endif
