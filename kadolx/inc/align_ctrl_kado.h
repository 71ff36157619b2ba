// The forced aligner: a processing module that aligns hypothesis 0 of a
// result to the frames of the utterance, through the pronunciations of its
// tokens in a dictionary.  A caller sets pResultM and pDictionaryM, calls
// compute(true, true) (-2: failed, -1: aligned), then reads startFrameM, the
// first frame of the aligned hypothesis, and the alignment through
// pStatePostM, whose frame f is frame startFrameM + f of the observation
// model.
//
// It owns a state graph, the builder of that graph (with a baseform
// transducer of its own, loaded from the "StateGraphBuilder" view of its
// parameters) and the Viterbi aligner (parameters of the "StatePost" view).
// Every compute rebuilds the graph from the result's words; the aligner
// keeps a completed alignment of the same frame range made on the same
// graph (another graph over the same frames is aligned afresh).
//
// The members are public: callers read and write them directly.  The
// observation model, the acoustic model, the result and the dictionary are
// not owned.
#ifndef KADO_ALIGN_CTRL_KADO_H
#define KADO_ALIGN_CTRL_KADO_H

#include <vector>

#include "basic_search_result.h"
#include "dictionary_kado.h"
#include "front_end_kado.h"
#include "obs_model_itf_kado.h"
#include "state_graph_builder_kado.h"
#include "state_posteriors_alpha_impl_kado.h"
#include "state_posteriors_itf_kado.h"
#include "trans_model_itf_kado.h"

namespace Kado {

class AlignCtrl : public CtrlBase {
public:
    // Every pointer null; init fills them.
    AlignCtrl() {}
    AlignCtrl(AlignCtrl const&) = delete;
    AlignCtrl& operator=(AlignCtrl const&) = delete;
    ~AlignCtrl() override;

    // Sets up the control over obs with the acoustic model of the entry
    // "acmodelitf"; false with the error record set.  A control whose init
    // failed refuses every call.
    bool init(ParamSet const& params, ObsModelItf<float>* obs);

    bool open_segment(ParamSet const& params) override;
    void close_segment() override;
    // Aligns hypothesis 0 of pResultM completely; both flags are ignored.
    // -1 when aligned, -2 on error (the aligner then holds no alignment).
    StatusCode compute(bool single, bool blocking) override;
    int get_buffered_frame_count() override { return 0; }
    ParamSet* get_properties() override { return &propertiesM; }
    ErrorInfo& get_error_info() override { return errorInfoM; }

    ObsModelItf<float>* pObsModelM = nullptr;          // scores the frames
    SearchResult<float>* pResultM = nullptr;           // result to align
    Dictionary<short> const* pDictionaryM = nullptr;   // its pronunciations
    int startFrameM = 0;                               // first aligned frame
    AcModelItf<float>* pAcModelM = nullptr;            // source of the transitions
    StateGraphKado* pStateGraphM = nullptr;            // owned
    StateGraphBuilder* pGraphBuilderM = nullptr;       // owned
    StatePosteriorsItf<float>* pStatePostM = nullptr;  // the alignment callers read
    StatePost<StateGraphKado>* pAlignerM = nullptr;    // owned; pStatePostM after init
    ParamSet propertiesM;
    ErrorInfo errorInfoM;

private:
    // The alloarcs of the graph the aligner's stored alignment was made on.
    std::vector<short> alignedArcsM;

    bool init_sub(ParamSet const& params, ObsModelItf<float>* obs);
    StatusCode compute_sub();
    bool ready();
    void release();
};

}  // namespace Kado

#endif
