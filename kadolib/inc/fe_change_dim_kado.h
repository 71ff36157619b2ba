// FeChangeDim: the front-end module "change_dim".  It treats the values of
// its input frames, frame after frame, as one running sequence and cuts it
// into output frames of exactly "output_dim" values, without dropping or
// repeating a value inside a segment.  An incomplete last output frame at the
// end of data is never delivered.
//
// Parameters: "output_dim" (int, required: a missing key throws).  A value
// below 1 is recorded in the module's error record (code 10) at
// construction; such a module refuses open_segment() and every read with
// that error, so it never delivers frames.
//
// Status of an output frame: the word of the last input frame whose values
// went into it and that lacked dataOkE; when all had it, the plain ok word
// of open_segment.  An input frame counts for an output frame only when some
// of its values go into it, so a used-up silence frame never marks the
// speech frame after it.
//
// A wait (0) from the input in mid-frame returns 0 to a non-blocking read;
// the values gathered stay and the next read completes the same frame.  To a
// blocking read it is an error (-2).
#ifndef KADO_FE_CHANGE_DIM_KADO_H
#define KADO_FE_CHANGE_DIM_KADO_H

#include <algorithm>
#include <cstddef>

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

template <class T>
class FeChangeDim : public FrontEndCtrl<T> {
public:
    // The module type (owner) is not kept; input is not owned.
    FeChangeDim(ParamSet const& params, FrontEnd<T> const* owner, FrontEndItf<T>* input);
    ~FeChangeDim() override {}

    // "output_dim", or 0 after a refused value.
    int get_dim() const override { return static_cast<int>(outFrameM.size()); }
    int get_frame_index() const override { return iFrameIndexM; }
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    // The parameters are not read; the input is not opened.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

private:
    // Records the refusal of "output_dim" (again: the record may have been
    // reused since construction).
    void refuse_output_dim();

    FrontEndItf<T>* inputM;
    int iInPosM;
    int outPosM;
    int iFrameIndexM;
    KadoLx::vector<T> inFrameM;
    KadoLx::vector<T> outFrameM;
    DataStatus outStatusM;
    DataStatus inStatusM;
    // The word an output frame starts from: ok, with the caller's other bits.
    DataStatus okStatusM;
    // "output_dim" as given.
    int iOutputDimM;
};

template <class T>
FeChangeDim<T>::FeChangeDim(ParamSet const& params, FrontEnd<T> const* /*owner*/,
                            FrontEndItf<T>* input)
    : inputM(input),
      iInPosM(0),
      outPosM(0),
      iFrameIndexM(0),
      outStatusM(dataInvalidE),
      inStatusM(dataInvalidE),
      okStatusM(dataInvalidE),
      iOutputDimM(0)
{
    iOutputDimM = params.find_int_must("output_dim");
    if (iOutputDimM <= 0) {
        refuse_output_dim();
        return;
    }
    outFrameM.resize(static_cast<size_t>(iOutputDimM), T(0));
}

template <class T>
void FeChangeDim<T>::refuse_output_dim()
{
    KADO_SET_ERROR(this->errorInfoM,
                   SPrintf("FeChangeDim: Output dimension must be > 0: %d:") << iOutputDimM,
                   errorInvalidValueE);
}

template <class T>
bool FeChangeDim<T>::open_segment(ParamSet const& /*params*/)
{
    iFrameIndexM = 0;
    if (outFrameM.empty()) {
        refuse_output_dim();
        return false;
    }
    int const dim = inputM ? inputM->get_dim() : 0;
    if (dim <= 0) {
        // Nothing of an earlier segment may be read on.
        inFrameM.clear();
        iInPosM = 0;
        outPosM = 0;
        KADO_SET_ERROR(this->errorInfoM, "Input dimension <= 0", errorGenericE);
        return false;
    }
    inFrameM.clear();
    if (inFrameM.resize(static_cast<size_t>(dim), T(0)) != 0) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("FeChangeDim: no memory for an input frame of %d values.") << dim,
                       errorInvalidValueE);
        return false;
    }
    iInPosM = dim;
    outPosM = 0;
    outStatusM.set_word(outStatusM.get_word() & ~static_cast<uint32_t>(8u | 16u));
    outStatusM = dataOkE;
    okStatusM = outStatusM;
    return true;
}

template <class T>
StatusCode FeChangeDim<T>::read_frame(T* out, bool blocking, DataStatus* status)
{
    if (outFrameM.empty()) {
        refuse_output_dim();
        return statusErrE;
    }
    if (inFrameM.empty()) {
        KADO_SET_ERROR(this->errorInfoM, "FeChangeDim: read_frame() without an open segment.",
                       errorStepFailedE);
        return statusErrE;
    }
    int const outDim = static_cast<int>(outFrameM.size());
    int const inDim = static_cast<int>(inFrameM.size());
    while (outPosM < outDim) {
        if (iInPosM < inDim) {
            int const n = std::min(outDim - outPosM, inDim - iInPosM);
            std::copy(inFrameM.begin() + iInPosM, inFrameM.begin() + iInPosM + n,
                      outFrameM.begin() + outPosM);
            iInPosM += n;
            outPosM += n;
            if (inStatusM != dataOkE) outStatusM = inStatusM;
            continue;
        }
        // Reading again after a status code of no meaning would loop for as
        // long as the input answers so: the pull takes it as an error.
        StatusCode const rc =
            PullFrameG(*inputM, &inFrameM[0], inDim, blocking, &inStatusM, this->errorInfoM,
                       FramePull{"FeChangeDim", "Error reading input."});
        if (rc != statusOkE) return rc;
        iInPosM = 0;
    }
    if (out) std::copy(outFrameM.begin(), outFrameM.end(), out);
    if (status) *status = outStatusM;
    outStatusM = okStatusM;
    outPosM = 0;
    ++iFrameIndexM;
    return statusOkE;
}

}  // namespace Kado

#endif
