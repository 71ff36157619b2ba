// FeFuser: a running front-end module that reads one frame from each of its
// inputs, in order, and delivers them side by side as one wider frame.
//
// The fuser pulls its inputs itself when its consumer pulls it; it does not
// own them and does not open them (the composition opens every module on its
// own).  open_segment() takes the inputs' dimensions, so these must be known
// by then.  A frame being assembled survives a wait: the inputs already read
// are not read again, and the next read_frame() continues with the input
// that answered 0.
//
// Status: a fused frame is silence when any input delivered a silence frame
// (seen through the caller's status word), otherwise dataOkE.  An input frame
// marked invalid (without silence) fails the read.
#ifndef KADO_FE_FUSER_KADO_H
#define KADO_FE_FUSER_KADO_H

#include <algorithm>
#include <cstddef>
#include <string>

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// The reading shared by FeFuser and FeMerger: one frame from each input,
// from input resume on, into frame; input i is read at the position the
// inputs before it reached, and advance(i) is how far input i moves that
// position.  dims holds the inputs' dimensions as the segment was opened
// (empty while none is open); owner names the module in messages.
//
// fused gathers the frame's status: silence when any input gave silence.
// Returns statusOkE when every input gave a frame: the frame counts (resume
// 0 again, frame_index one more), status receives fused, which starts
// again from dataOkE, and out, when not null, the frame's values.  Else
// statusWaitE with resume at the input that is waiting, statusEofE, or
// statusErrE.  An input's own error
// is not recorded: failed is then set to its number and err left alone;
// every other error is written to err with failed -1.
template <class T, class Advance>
StatusCode FeReadInputFramesG(char const* owner, KadoLx::vector<FrontEndItf<T>*> const& inputs,
                              KadoLx::vector<int> const& dims, Advance advance,
                              KadoLx::vector<T>& frame, unsigned int& resume, DataStatus& fused,
                              int& frame_index, T* out, bool blocking, DataStatus* status,
                              ErrorInfo& err, int& failed)
{
    failed = -1;
    if (dims.size() != inputs.size() || inputs.empty()) {
        KADO_SET_ERROR(err, std::string(owner) + ": read_frame() without an open segment.",
                       errorStepFailedE);
        return statusErrE;
    }
    size_t pos = 0;
    for (unsigned int j = 0; j < resume; ++j)
        pos += static_cast<size_t>(advance(j));
    for (unsigned int i = resume; i < inputs.size(); ++i) {
        FrontEndItf<T>* input = inputs[i];
        if (input->get_dim() != dims[i]) {
            // The input would write past its place in the frame.
            KADO_SET_ERROR(
                err,
                SPrintf(std::string(owner) + ": dimension of input %d changed from %d to %d.")
                    << static_cast<int>(i) << dims[i] << input->get_dim(),
                errorStepFailedE);
            return statusErrE;
        }
        int const rc = input->read_frame(&frame[0] + pos, blocking, status);
        if (rc == statusOkE) {
            if (status) {
                if (*status == dataSilenceE) {
                    fused = dataSilenceE;
                } else if (*status == dataInvalidE) {
                    KADO_SET_ERROR(err, "Invalid data from previous front end", errorStepFailedE);
                    return statusErrE;
                }
            }
            pos += static_cast<size_t>(advance(i));
            continue;
        }
        if (rc == statusWaitE) {
            resume = i;
            return statusWaitE;
        }
        if (rc == statusEofE) return statusEofE;
        if (rc == statusErrE) {
            failed = static_cast<int>(i);
            return statusErrE;
        }
        KADO_SET_ERROR(err, SPrintf("Status code (%d) from read_frame() is not supported.") << rc,
                       errorInvalidValueE);
        return statusErrE;
    }
    resume = 0;
    if (status) *status = fused;
    fused = dataOkE;
    ++frame_index;
    if (out) std::copy(frame.begin(), frame.end(), out);
    return statusOkE;
}

template <class T>
class FeFuser : public FrontEndCtrl<T> {
public:
    // The inputs in frame order; none is owned.
    explicit FeFuser(KadoLx::vector<FrontEndItf<T>*> const& inputs)
        : iDimM(0), inputsM(inputs), statusM(dataInvalidE), iFrameIndexM(0), uResumeM(0)
    {}
    FeFuser(FrontEndItf<T>* input1, FrontEndItf<T>* input2)
        : iDimM(0), statusM(dataInvalidE), iFrameIndexM(0), uResumeM(0)
    {
        inputsM.push_back(input1);
        inputsM.push_back(input2);
    }
    ~FeFuser() override {}

    int get_frame_count() const override { return -1; }
    int get_dim() const override { return iDimM; }
    int get_frame_index() const override { return iFrameIndexM; }
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    // The parameters are not read; the inputs are not opened.
    bool open_segment(ParamSet const& params) override;

private:
    StatusCode trace(StatusCode rc, char const* file, int line);

    int iDimM;
    KadoLx::vector<T> frameM;
    KadoLx::vector<FrontEndItf<T>*> inputsM;
    DataStatus statusM;
    int iFrameIndexM;
    unsigned int uResumeM;
    // The inputs' dimensions as open_segment() found them; empty while no
    // segment is open.
    KadoLx::vector<int> dimsM;
};

template <class T>
bool FeFuser<T>::open_segment(ParamSet const& /*params*/)
{
    iFrameIndexM = 0;
    iDimM = 0;
    uResumeM = 0;
    statusM = dataOkE;
    dimsM.clear();
    frameM.clear();
    KadoLx::vector<int> dims;
    int dim = 0;
    for (size_t i = 0; i < inputsM.size(); ++i) {
        int const d = inputsM[i] ? inputsM[i]->get_dim() : 0;
        if (d <= 0 || d > 0x7fffffff - dim) {
            KADO_SET_ERROR(this->errorInfoM,
                           SPrintf("FeFuser: unable to obtain get_dim from the %d input")
                               << static_cast<int>(i),
                           errorGenericE);
            return false;
        }
        dims.push_back(d);
        dim += d;
    }
    if (frameM.resize(static_cast<size_t>(dim), T(0)) != 0) {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("FeFuser: no memory for a frame of %d values.") << dim,
                       errorInvalidValueE);
        return false;
    }
    iDimM = dim;
    dimsM.swap(dims);
    return true;
}

template <class T>
StatusCode FeFuser<T>::read_frame(T* out, bool blocking, DataStatus* status)
{
    int failed = -1;
    StatusCode const rc = FeReadInputFramesG(
        "FeFuser", inputsM, dimsM, [this](unsigned int i) { return dimsM[i]; }, frameM, uResumeM,
        statusM, iFrameIndexM, out, blocking, status, this->errorInfoM, failed);
    if (failed >= 0) {
        KADO_COPY_ERROR(this->errorInfoM, inputsM[static_cast<size_t>(failed)]->get_error_info(),
                        SPrintf("Error reading input number %d, frame number %d.")
                            << failed << iFrameIndexM);
    }
    if (rc != statusOkE) return trace(rc, KADO_HERE);
    if (status) {
        KADO_TRACE(this->loggerM, DEBUG,
                   SPrintf("fuser::read_frame() rc=(%d) data_status=(%d) get_frame_index()=(%d)")
                       << static_cast<int>(statusOkE) << static_cast<int>(statusM.get_word())
                       << iFrameIndexM);
    } else {
        KADO_TRACE(this->loggerM, DEBUG,
                   SPrintf("fuser::read_frame() rc=(%d) data_status=(null pointer) "
                           "get_frame_index()=(%d)")
                       << static_cast<int>(statusOkE) << iFrameIndexM);
    }
    return statusOkE;
}

template <class T>
StatusCode FeFuser<T>::trace(StatusCode rc, char const* file, int line)
{
    if (this->loggerM.iflog(DEBUG)) {
        TraceTextG(this->loggerM, DEBUG, file, line,
                   SPrintf("fuser::read_frame() rc=(%d) get_frame_index()=(%d)")
                       << static_cast<int>(rc) << iFrameIndexM);
    }
    return rc;
}

}  // namespace Kado

#endif
