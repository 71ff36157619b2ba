// The forced aligner: a processing module that aligns hypothesis 0 of a
// result to the frames of the utterance, through the pronunciations of its
// tokens in a dictionary.  A caller sets pResultM and pDictionaryM, calls
// compute(true, true) (-2: failed, any other answer: aligned), then reads
// startFrameM, the first frame of the aligned hypothesis, and the alignment
// through pStatePostM, whose frame f is frame startFrameM + f of the
// observation model.
//
// The members are public: callers read and write them directly.  The
// pointers are not owned here.  The class declares what its callers use;
// its module operations are the concrete aligner's.
#ifndef KADO_ALIGN_CTRL_KADO_H
#define KADO_ALIGN_CTRL_KADO_H

#include "basic_search_result.h"
#include "dictionary_kado.h"
#include "front_end_kado.h"
#include "state_posteriors_itf_kado.h"

namespace Kado {

class AlignCtrl : public CtrlBase {
public:
    AlignCtrl() {}
    AlignCtrl(AlignCtrl const&) = delete;
    AlignCtrl& operator=(AlignCtrl const&) = delete;
    ~AlignCtrl() override {}

    bool open_segment(ParamSet const& params) override = 0;
    void close_segment() override = 0;
    // Aligns hypothesis 0 of pResultM completely; both flags are ignored.
    StatusCode compute(bool single, bool blocking) override = 0;

    SearchResult<float>* pResultM = nullptr;           // result to align
    Dictionary<short> const* pDictionaryM = nullptr;   // its pronunciations
    int startFrameM = 0;                               // first aligned frame
    StatePosteriorsItf<float>* pStatePostM = nullptr;  // the alignment
};

}  // namespace Kado

#endif
