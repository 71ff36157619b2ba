// The front-end module "stripsil": only the valid frames pass.
#include "fe_stripsil_kado.h"

#include <cstring>

#include "error_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Lets through the input frames whose status is dataOkE and drops the others. read_frame() goes
// through read_n_frames_internal() to find_valid_frame(), which pulls frames into the one-frame
// frame_store until a valid one is there. open_segment() must succeed first, since it fixes dim
// and sizes that store. The pointer given out by read_n_frames_internal() leads into the store, so
// the next pull overwrites its data.
FramePull const kStripSilPullC{"StripSil", "Error status code received while reading frame."};

// The caller's word marked valid: ok set, invalid and silence cleared.
void MarkValid(DataStatus& status)
{
    uint32_t const word = status.get_word() & ~static_cast<uint32_t>(dataInvalidE | dataSilenceE);
    status.set_word(word | dataOkE);
}

}  // namespace

StripSil::StripSil(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                   FrontEndItf<float>* input_)
    : FrontEndCtrl<float>(params),
      input(input_),
      output_frames(0),
      input_frames(0),
      frame_pending(false),
      dim(0),
      validStatusM(dataOkE)
{}

StripSil::~StripSil() {}

int StripSil::get_dim() const { return input ? input->get_dim() : 0; }

bool StripSil::open_segment(ParamSet const& /*params*/)
{
    output_frames = 0;
    input_frames = 0;
    frame_pending = false;
    frame_store.clear();
    dim = input ? input->get_dim() : 0;
    // A missing input ends here as dimension 0, so find_valid_frame() may use input unchecked once
    // dim is positive.
    if (dim <= 0) {
        KADO_SET_ERROR(errorInfoM, "StripSil: nonpositive feature dimension.", errorBadArgumentE);
        return false;
    }
    if (frame_store.resize(static_cast<size_t>(dim), 0.0f) != 0) {
        dim = 0;
        KADO_SET_ERROR(errorInfoM, "StripSil: no memory for a frame.", errorNoMemoryE);
        return false;
    }
    return true;
}

void StripSil::close_segment()
{
    KADO_TRACE(loggerM, INFO,
               SPrintf("StripSil::close_segment():  input frames: %d output frames %d")
                   << input_frames << output_frames);
}

StatusCode StripSil::find_valid_frame(bool blocking)
{
    if (dim <= 0 || frame_store.empty()) {
        KADO_SET_ERROR(errorInfoM, "StripSil: read_frame() without an open segment.",
                       errorStepFailedE);
        return statusErrE;
    }
    // Invalid, invalid, valid makes three pulls: input_frames rises by 3, output_frames later by
    // 1. A wait or an end returns with frame_pending still false, so the next call goes on
    // pulling.
    while (!frame_pending) {
        DataStatus in(dataInvalidE);
        StatusCode const rc =
            PullFrameG(*input, &frame_store[0], dim, blocking, &in, errorInfoM, kStripSilPullC);
        if (rc != statusOkE) return rc;
        ++input_frames;
        frame_pending = in == dataOkE;
    }
    return statusOkE;
}

int StripSil::read_n_frames_internal(float*& data, int /*n*/, bool blocking, DataStatus** status)
{
    StatusCode const rc = find_valid_frame(blocking);
    if (rc != statusOkE) return rc;
    frame_pending = false;
    ++output_frames;
    data = &frame_store[0];
    if (status) *status = &validStatusM;
    return statusOkE;
}

StatusCode StripSil::read_frame(float* out, bool blocking, DataStatus* status)
{
    // Done before the read, so the caller's word is changed even if no frame comes.
    if (status) MarkValid(*status);
    float* frame = nullptr;
    int const rc = read_n_frames_internal(frame, 1, blocking, nullptr);
    // A null out still uses up the frame and counts it; only the copy is left out.
    if (rc == statusOkE && out) std::memcpy(out, frame, sizeof(float) * static_cast<size_t>(dim));
    return static_cast<StatusCode>(rc);
}

namespace {

// Module pipelines name the module "stripsil".
ObjectFactory<FrontEndTrivial<StripSil>, FrontEnd<float>, 0> feStripSil("stripsil");

}  // namespace

}  // namespace Kado
