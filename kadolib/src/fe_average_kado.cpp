// The front-end module "averager": block or moving means of N frames.
#include "fe_average_kado.h"

#include <cstring>

#include "error_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

// Averages groups of consecutive frames, either block by block or over a moving window.
// open_segment() rereads the parameters and calls init(), which picks one of two state machine
// buffers and sizes the work vectors. read_frame() then pulls input frames into that buffer until
// it has a group to hand out, and averages the group. Grouping is left to the buffer, so the
// averaging code is the same for both methods.
Averager::Averager(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                   FrontEndItf<float>* input)
    : inputM(input),
      iDimM(0),
      iOutDimM(0),
      iFrameIndexM(0),
      fMovingM(false),
      iCountM(3),
      bufferM(&blockM),
      fEndM(false)
{
    read_params(params);
}

Averager::~Averager() {}

void Averager::read_params(ParamSet const& params)
{
    // The current values serve as defaults, so a parameter absent from a segment keeps its earlier
    // setting.
    iCountM = params.find_int("number_frame_averaging", iCountM);
    methodM = params.find_string("averaging_method", methodM);
}

bool Averager::init()
{
    // The dimensions are cleared first and set again only at the end, so after a failed init()
    // read_frame() stops at its dimension check.
    iDimM = 0;
    iOutDimM = 0;
    int const dim = inputM ? inputM->get_dim() : 0;
    if (dim < 1) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Dimension for features from previous front end is not valid (%d). "
                               "It should be at least >= 1.")
                           << dim,
                       errorBadSetupE);
        return false;
    }
    if (iCountM < 1) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Number of frames (%d) is not valid. It should be >= 1.") << iCountM,
                       errorInvalidValueE);
        return false;
    }
    // A group holds iCountM * dim values, and this product must fit an int. With dimension 40,
    // 53687091 frames (2147483640 values) pass and one frame more is refused.
    if (int64_t(iCountM) * dim > 0x7fffffff) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Number of frames (%d) is not valid for dimension (%d).")
                           << iCountM << dim,
                       errorInvalidValueE);
        return false;
    }
    if (methodM.empty()) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("No averaging method has been specified yet. Default to block average "
                           "of (%d) frames.")
                       << iCountM);
        // The default is stored, so the warning does not come back for later segments.
        methodM = "block";
    }
    if (methodM == "block") {
        fMovingM = false;
    } else if (methodM == "moving") {
        fMovingM = true;
    } else {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Averaging method (%s) is not valid . It should be either "
                               "\"moving\" or \"block\".")
                           << methodM,
                       errorInvalidValueE);
        return false;
    }
    // From here on the code uses only bufferM. The casts give both branches of the conditional one
    // common type.
    bufferM = fMovingM ? static_cast<StateMachineBufferBase<float>*>(&windowM)
                       : static_cast<StateMachineBufferBase<float>*>(&blockM);
    ParamSet init;
    init.insert("input_data_size", dim);
    // A group is one frame and the iCountM - 1 frames after it: averaging 3 frames asks for a
    // right size of 2.
    init.insert("right_size", iCountM - 1);
    if (!bufferM->init(init)) {
        KADO_COPY_ERROR(errorInfoM, bufferM->get_error_info(),
                        "Error while initializing state machine buffer.");
        return false;
    }
    inFrameM.clear();
    groupM.clear();
    meanM.clear();
    if (inFrameM.resize(size_t(dim), 0.0f) != 0 ||
        groupM.resize(size_t(bufferM->get_output_dim()), 0.0f) != 0 ||
        meanM.resize(size_t(dim), 0.0f) != 0) {
        KADO_SET_ERROR(errorInfoM, "Averager: no memory for the frames.", errorNoMemoryE);
        return false;
    }
    iDimM = dim;
    iOutDimM = dim;
    iFrameIndexM = 0;
    return true;
}

bool Averager::open_segment(ParamSet const& params)
{
    // The parameters must be read before init(), which checks them and sizes the buffers by them.
    read_params(params);
    if (!init()) return false;
    fEndM = false;
    iFrameIndexM = 0;
    return true;
}

namespace {

FramePull const kAveragerPullC{"Averager", "Error status code received while reading frame."};

}  // namespace

StatusCode Averager::read_frame(float* out, bool blocking, DataStatus* status)
{
    if (iDimM < 1) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Dimension for features from previous front end is not valid (%d). "
                               "It should be at least >= 1.")
                           << iDimM,
                       errorBadSetupE);
        return statusErrE;
    }
    // The end of the input alone does not end the output: groups still in the buffer are delivered
    // first.
    if (fEndM && bufferM->empty()) return statusEofE;
    while (!fEndM && bufferM->empty()) {
        DataStatus in(dataInvalidE);
        StatusCode const rc =
            PullFrameG(*inputM, &inFrameM[0], iDimM, blocking, &in, errorInfoM, kAveragerPullC);
        // On a wait the frames pushed so far stay in the buffer, so the next call carries on from
        // there.
        if (rc == statusErrE || rc == statusWaitE) return rc;
        if (rc == statusEofE) fEndM = true;
        // The end of input is pushed as well, with its status code, so that the buffer learns that
        // no more frames follow.
        if (!bufferM->push_frame(&inFrameM[0], rc, in)) {
            KADO_COPY_ERROR(errorInfoM, bufferM->get_error_info(),
                            "Error while pushing frame into state machine buffer.");
            return statusErrE;
        }
    }
    StatusCode code = statusErrE;
    DataStatus group(dataInvalidE);
    if (!bufferM->pop_frame(&groupM[0], code, group)) {
        KADO_COPY_ERROR(errorInfoM, bufferM->get_error_info(),
                        "State machine buffer fails when trying to pop frame for processing");
        return statusErrE;
    }
    // The end code comes back before the frame counter moves, so the counter covers only delivered
    // frames.
    if (code == statusEofE) return statusEofE;
    ++iFrameIndexM;
    if (group == dataOkE) {
        // With a null out the group is still consumed and counted; only the arithmetic is skipped.
        if (out) {
            size_t const dim = size_t(iDimM);
            for (size_t d = 0; d < dim; ++d)
                meanM[d] = groupM[d];
            for (int t = 1; t < iCountM; ++t) {
                // Frame t of the group starts at t * dim. For three frames with 1, 2 and 6 in one
                // coefficient, the sum is 9 and the mean 3.
                float const* x = &groupM[0] + size_t(t) * dim;
                for (size_t d = 0; d < dim; ++d)
                    meanM[d] = meanM[d] + x[d];
            }
            float const n = static_cast<float>(iCountM);
            for (size_t d = 0; d < dim; ++d)
                meanM[d] = meanM[d] / n;
            std::memcpy(out, &meanM[0], sizeof(float) * dim);
        }
        if (status) *status = dataOkE;
        return statusOkE;
    }
    // A group that is not marked as valid data is reported as silence, and out is left unwritten.
    if (status) *status = dataSilenceE;
    return statusOkE;
}

namespace {

// Module pipelines name the module "averager".
ObjectFactory<FrontEndTrivial<Averager>, FrontEnd<float>, 0> fetAveragerS("averager");

}  // namespace

}  // namespace Kado
