// FeMerger: a running front-end module that reads one frame from each of its
// inputs, in order, and lays them into one frame where each input after the
// first may start inside the span of the one before it.  Where two inputs
// cover the same positions, the later input's values win.
//
// Layout, inputs numbered from 0, d(i) the dimension of input i and o(i) its
// overlap: input 0 starts at position 0, input i + 1 at the start of input i
// plus o(i) - 1.  So o(i) = d(i) + 1 puts the next input right after input i
// (plain concatenation) and a smaller value lets it overwrite the last
// d(i) - o(i) + 1 values of input i.  The overlap of the last input has no
// effect.  An overlap of 0 means d(i) + 1, with d(i) taken when the merger is
// made (or, when the input does not know its dimension yet, at the first
// open_segment()).  A negative overlap is refused: the merger then records
// the error at construction and refuses open_segment() and every read.
//
// Inputs are pulled, not owned and not opened by the merger; a frame being
// assembled survives a wait as in FeFuser.  A silence frame of any input
// makes the merged frame silence; an input frame marked invalid (without
// silence) fails the read.
#ifndef KADO_FE_MERGER_KADO_H
#define KADO_FE_MERGER_KADO_H

#include <algorithm>
#include <cstddef>
#include <string>

#include "error_kado.h"
#include "fe_fuser_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

template <class T>
class FeMerger : public FrontEndCtrl<T> {
public:
    // The inputs in order and one overlap per input (see above).
    FeMerger(KadoLx::vector<FrontEndItf<T>*> const& inputs, KadoLx::vector<int> const& overlaps)
        : iDimM(0),
          inputsM(inputs),
          overlapsM(overlaps),
          statusM(dataInvalidE),
          iFrameIndexM(0),
          uResumeM(0),
          fRefusedM(false)
    {
        setup();
    }
    // Two inputs with the overlaps of "input.1.overlap" and "input.2.overlap".
    FeMerger(FrontEndItf<T>* input1, FrontEndItf<T>* input2, int overlap1, int overlap2)
        : iDimM(0), statusM(dataInvalidE), iFrameIndexM(0), uResumeM(0), fRefusedM(false)
    {
        inputsM.push_back(input1);
        inputsM.push_back(input2);
        overlapsM.push_back(overlap1);
        overlapsM.push_back(overlap2);
        setup();
    }
    ~FeMerger() override {}

    int get_frame_count() const override { return -1; }
    int get_dim() const override { return iDimM; }
    int get_frame_index() const override { return iFrameIndexM; }
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    // The parameters are not read; the inputs are not opened.
    bool open_segment(ParamSet const& params) override;

    // The overlap of input i as the layout uses it (0: not known yet).
    int get_overlap(int i) const { return overlapsM[static_cast<size_t>(i)]; }

private:
    // Checks the overlaps and resolves the defaults that can be resolved now.
    void setup();
    // Records the construction error again (the record may have been reused)
    // and answers a refused call.
    void refuse();
    bool resolve_defaults();

    int iDimM;
    KadoLx::vector<T> frameM;
    KadoLx::vector<FrontEndItf<T>*> inputsM;
    KadoLx::vector<int> overlapsM;
    DataStatus statusM;
    int iFrameIndexM;
    unsigned int uResumeM;
    // Inputs' dimensions as open_segment() found them; empty while no
    // segment is open.
    KadoLx::vector<int> dimsM;
    // Overlaps given as 0 whose input had no dimension at construction.
    KadoLx::vector<int> pendingM;
    bool fRefusedM;
    std::string szRefusalM;
};

template <class T>
void FeMerger<T>::setup()
{
    if (overlapsM.size() != inputsM.size()) {
        szRefusalM = SPrintf("FeMerger: %d overlaps given for %d inputs.")
                     << static_cast<int>(overlapsM.size()) << static_cast<int>(inputsM.size());
        fRefusedM = true;
        KADO_SET_ERROR(this->errorInfoM, szRefusalM, errorInvalidValueE);
        return;
    }
    for (size_t i = 0; i < overlapsM.size(); ++i) {
        if (overlapsM[i] < 0) {
            szRefusalM = SPrintf("FeMerger: overlap of input %d must not be negative: %d")
                         << static_cast<int>(i) << overlapsM[i];
            fRefusedM = true;
            KADO_SET_ERROR(this->errorInfoM, szRefusalM, errorInvalidValueE);
            return;
        }
    }
    for (size_t i = 0; i < overlapsM.size(); ++i) {
        if (overlapsM[i] != 0) continue;
        int const d = inputsM[i] ? inputsM[i]->get_dim() : 0;
        if (d > 0 && d < 0x7fffffff) {
            overlapsM[i] = d + 1;
        } else {
            pendingM.push_back(static_cast<int>(i));
        }
    }
}

template <class T>
void FeMerger<T>::refuse()
{
    KADO_SET_ERROR(this->errorInfoM, szRefusalM, errorInvalidValueE);
}

template <class T>
bool FeMerger<T>::resolve_defaults()
{
    KadoLx::vector<int> still;
    for (size_t k = 0; k < pendingM.size(); ++k) {
        size_t const i = static_cast<size_t>(pendingM[k]);
        int const d = inputsM[i] ? inputsM[i]->get_dim() : 0;
        if (d > 0 && d < 0x7fffffff) {
            overlapsM[i] = d + 1;
        } else {
            still.push_back(pendingM[k]);
        }
    }
    pendingM.swap(still);
    return pendingM.empty();
}

template <class T>
bool FeMerger<T>::open_segment(ParamSet const& /*params*/)
{
    iFrameIndexM = 0;
    iDimM = 0;
    uResumeM = 0;
    statusM = dataOkE;
    dimsM.clear();
    frameM.clear();
    if (fRefusedM) {
        refuse();
        return false;
    }
    resolve_defaults();
    KadoLx::vector<int> dims;
    long long dim = 0;
    long long start = 0;  // where input i starts
    long long end = 0;    // where input i - 1 ends
    for (size_t i = 0; i < inputsM.size(); ++i) {
        int const d = inputsM[i] ? inputsM[i]->get_dim() : 0;
        if (d <= 0) {
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("FeMerger: unable to obtain get_dim from the %d input")
                               << static_cast<int>(i),
                           errorGenericE);
            return false;
        }
        if (i == 0) {
            dim = d;
        } else {
            start += overlapsM[i - 1] - 1;
            dim += std::max(0LL, start + d - end);
        }
        end = start + d;
        dims.push_back(d);
    }
    if (dim > 0x7fffffff) {
        KADO_SET_ERROR(this->errorInfoM, "FeMerger: merged dimension is too large.",
                       errorInvalidValueE);
        return false;
    }
    if (frameM.resize(static_cast<size_t>(dim), T(0)) != 0) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("FeMerger: no memory for a frame of %d values.")
                           << static_cast<int>(dim),
                       errorInvalidValueE);
        return false;
    }
    iDimM = static_cast<int>(dim);
    dimsM.swap(dims);
    return true;
}

template <class T>
StatusCode FeMerger<T>::read_frame(T* out, bool blocking, DataStatus* status)
{
    if (fRefusedM) {
        refuse();
        return statusErrE;
    }
    // An input's own error stays in that input's record.
    int failed = -1;
    return FeReadInputFramesG(
        "FeMerger", inputsM, dimsM, [this](unsigned int i) { return overlapsM[i] - 1; }, frameM,
        uResumeM, statusM, iFrameIndexM, out, blocking, status, this->errorInfoM, failed);
}

}  // namespace Kado

#endif
