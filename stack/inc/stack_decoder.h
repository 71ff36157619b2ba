// Kado::StackDecoder, the stack decoder as a search module: the same search
// interface as the grammar search, so that the engine defines, enables and
// drops vocabularies, opens an utterance, feeds it and fetches its n-best
// result without knowing which search serves it.  It owns every long-lived
// part of the decoder: the baseform transducer and pool cloud, the rank
// tables and the label reader over the labeler's rank stream, the
// vocabularies, the language-model front, the decoder top with its search
// state, the two parameter records and the confidence machinery that
// post-processes its results.
//
// The engine names each vocabulary by an integer handle; the decoder keeps
// the vocabulary of handle 7 under the name "7".
#ifndef KADO_STACK_STACK_DECODER_H
#define KADO_STACK_STACK_DECODER_H

#include <memory>
#include <string>

#include "align_ctrl_kado.h"
#include "background_confidence_kado.h"
#include "basic_search_result.h"
#include "bsfcloud_kado.h"
#include "bsftrans_kado.h"
#include "dc_direct.h"
#include "dc_vocab_list.h"
#include "decoder_params.h"
#include "dictionary_cloud_kado.h"
#include "label_buffer.h"
#include "piecewise_linear_map.h"
#include "rank_data.h"
#include "search_itf_kado.h"

namespace Kado {

class DC_Send;
class LM_Caller;
struct DecoderContext;

class StackDecoder : public SearchCtrl<float> {
public:
    // ranks: the labeler's rank stream (a FrontEndItf<short>); scores,
    // background and align feed the background confidence.  None is owned;
    // any may be null.
    StackDecoder(ParamSet const& params, FrontEndItfBase* ranks, AcModelItf<float>* acmodel,
                 ObsModelItfBase* scores, ObsModelItfBase* background, AlignCtrl* align);
    ~StackDecoder() override;
    StackDecoder(StackDecoder const&) = delete;
    StackDecoder& operator=(StackDecoder const&) = delete;

    // Loads the transducer and rank tables and initialises the decoder top:
    // false with the reason in the error record.
    bool init(ParamSet const& params);

    // SearchItf: -2 error, -1 the utterance ended, 0 more input needed.
    int process_frames(int max_frames, bool blocking) override;
    bool get_result(SearchResult<float>& out, int nbest) override;

    bool define_vocabulary(int handle, ParamSet const& package, ParamSet& out) override;
    bool unload_vocabulary(int handle, ParamSet const& params) override;
    bool enable_vocabulary(int handle, ParamSet const& params, int weight, int total) override;
    bool disable_vocabulary(int handle) override;
    // Disables every vocabulary: true.
    bool disable_all() override;
    // The one dictionary view over the cloud, for every handle: true.
    bool get_dictionary(int handle, Dictionary<short>*& out) override;

    // CtrlBase
    bool open_segment(ParamSet const& segment) override;
    void close_segment() override {}
    StatusCode compute(bool single, bool blocking) override;
    int get_buffered_frame_count() override { return finishedM == 1 ? -1 : 0; }
    ParamSet* get_properties() override { return &propertiesM; }
    using CtrlBase::get_properties;
    ErrorInfo& get_error_info() override { return this->errorInfoM; }
    // The value in force of a parameter that a segment changes for the
    // segments after it ("nbest_size", the envelope, stack depth, fast-match
    // rank and timeouts, the fast match's cut-offs and reuse, the
    // background confidence weight); false for any other.
    bool get_segment_value(std::string const& name, std::string& value) const override;

    // For tests and tools.
    DC_Direct& direct() { return *directM; }
    DC_Vocab_List& vocabularies() { return vocabListM; }
    TelBsfCloud& cloud() { return cloudM; }
    DecoderParams& parameters() { return parmsM; }
    LM_Caller* languageModels() { return lmCallerM.get(); }
    RankData& rankData() { return rankDataM; }

private:
    bool fail(std::string const& text);
    bool checkArcsPerFrame();
    void bindVocabularies(ParamSet const& segment);
    bool openSegment(ParamSet const& segment);
    // Keeps the words of a delivery that does not complete the utterance.
    void holdDelivery(DC_Send& send);
    // Puts the held words before every hypothesis of resultM.
    void prependHeld();
    // The background confidence and the confidence map over the result.
    void scoreResult();
    // The words held in this utterance so far.
    int heldWords() const;

    ParamSet paramsM;
    ParamSet propertiesM;
    bool resultValidM = false;
    BasicSearchResult<float> resultM;
    // The words of the utterance delivered before its last delivery, one
    // hypothesis (the decoder top overwrites a delivery nobody collects):
    // hypothesis 0 of heldM while holdingM is set, its storage kept from
    // utterance to utterance.
    bool holdingM = false;
    BasicSearchResult<float> heldM;
    BasicSearchResult<float> partM;
    FrontEndItf<short>* rankStreamM;
    AcModelItf<float>* acModelM;
    BsfTrans bsfTransM;
    TelBsfCloud cloudM;
    RankData rankDataM;
    LabelBuffer labelBufferM;
    DC_Vocab_List vocabListM;
    std::unique_ptr<LM_Caller> lmCallerM;
    std::unique_ptr<DecoderContext> contextM;
    std::unique_ptr<DC_Direct> directM;
    DecoderParams parmsM;
    float backgroundWeightM = 0.6f;
    DictionaryCloud dictionaryM;
    BackGroundConfidence backgroundConfM;
    PiecewiseLinearMap confidenceMapM;
    int finishedM = 0;
    bool initializedM = false;
};

}  // namespace Kado

#endif
