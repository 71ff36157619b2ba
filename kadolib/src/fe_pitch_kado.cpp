// The pitch module "pitch_det".
#include "fe_pitch_kado.h"

#include <algorithm>
#include <cmath>

#include "fe_prod_fft_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Module pipelines and the composer name the module "pitch_det".
ObjectFactory<FrontEndTrivial<PitchDet>, FrontEnd<float>, 0> fetPitchDetS("pitch_det");

// Blocks in a window: the block of the frame and the two after it.
int const kBlocksPerWindowC = 3;

char const kPitchUnsupportedC[] = "Status code (%d) from previous front end is not supported.";
FramePull const kPitchPullC{
    "pitch_det", "Received error status code while reading frame from previous front end.",
    kPitchUnsupportedC, errorStepFailedE};
FramePull const kSamplePullC{"pitch_det",
                             "Received error status code from previous front end while "
                             "collecting frame from stream front end.",
                             kPitchUnsupportedC, errorStepFailedE};

}  // namespace

PitchDet::PitchDet(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                   FrontEndItf<float>* input)
    : FrontEndCtrl<float>(ParamSet()),
      inputM(input),
      iInputDimM(0),
      iOutputDimM(0),
      iFrameIndexM(0),
      iSamplingRateM(8000),
      estimatorM(new LogPitch()),
      iPitchTrainingM(0),
      iWindowSizeM(0),
      iWindowShiftM(80),
      fPreemphasisM(0.0f),
      fPreemphasisMemoryM(0.0f),
      fInputFramesM(false),
      iBlocksPerWindowM(0),
      iSamplesInBlockM(0),
      fInputEndedM(false),
      fOpenM(false),
      fLastLagM(0.0f)
{
    blockStatusM.set_word(dataOkE);
    iSamplingRateM = params.find_int("sampling_rate", iSamplingRateM);
    iPitchTrainingM = params.find_int("pitch_training", iPitchTrainingM);
    fPreemphasisM = static_cast<float>(params.find_float("preemphasis_factor", fPreemphasisM));
    iWindowShiftM = params.find_int("window_shift", iWindowShiftM);
    // The window is not a parameter; a shift too large for it is refused at
    // the segment start.
    long long const size = static_cast<long long>(kBlocksPerWindowC) * iWindowShiftM;
    // A shift of 80 gives a window of 240 samples. A shift of 715827883 would give 2147483649, too
    // large for int32_t, so the size becomes -1 and init() refuses it. The product is formed in 64
    // bits so that this test can see the overflow.
    iWindowSizeM = size <= 2147483647LL && size >= 0 ? static_cast<int32_t>(size) : -1;
}

PitchDet::~PitchDet() {}

bool PitchDet::init_failed(std::string const& text)
{
    KADO_SET_ERROR(errorInfoM, text, errorBadSetupE);
    return false;
}

// Runs at every open_segment(), so the buffers and the estimator are set up afresh for each
// segment. iOutputDimM stays 0 until the last step has succeeded.
bool PitchDet::init()
{
    int const dim = inputM ? inputM->get_dim() : 0;
    int const s = iWindowShiftM;
    iInputDimM = dim;
    iOutputDimM = 0;
    if (dim < 1) {
        return init_failed(SPrintf("Dimension for features from previous front end is not valid "
                                   "(%d). It should be at least >= 1.")
                           << dim);
    }
    if (dim > 1 && s != dim) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("Number of dimension for previous front end (%d) > 1\nIt is generally "
                           "expected that the window shift will be of (%d) samples instead of "
                           "specified (%d) samples.")
                       << dim << dim << s);
    }
    // The shift is the divisor of the block count below and the size of blockM, so zero or a
    // negative value must stop here.
    if (s < 1) return init_failed(SPrintf("Error: Window shift (%d) is not greater than 0.") << s);
    if (iWindowSizeM < 0) {
        return init_failed(SPrintf("Error: Window shift (%d) makes a window too large.") << s);
    }
    int const w = iWindowSizeM;
    if (fPreemphasisM > 0.0f) {
        if (!ZeroFillG(preemphasisedM, w)) {
            KADO_SET_ERROR(errorInfoM, "No memory for the pre-emphasised samples.", errorNoMemoryE);
            return false;
        }
        fPreemphasisMemoryM = 0.0f;
    }
    FrontEndOutputType type = feOutputStreamE;
    if (!FrontEndOutputTypeDetectG<float>(inputM, type)) {
        return init_failed("Error: Detection of front end output type failed.");
    }
    fInputFramesM = type == feOutputFramesE || type == feOutputFramesAlwaysValidE;
    // read_block() pulls iInputDimM values straight into blockM, which holds window_shift values,
    // so the two must agree for frame input.
    if (fInputFramesM && s != dim) {
        return init_failed(SPrintf("Error: Window shift (%d) and dimension of frames (%d) from "
                                   "previous front end should match.")
                           << s << dim);
    }
    // ceil(w / s) without the rounding of a float division.
    long long const blocks = (static_cast<long long>(w) + s - 1) / s;
    // For a window of 240 and a shift of 80 this is (240 + 79) / 80 = 3 blocks; the buffer is then
    // told that 2 of them lie to the right of the current one.
    iBlocksPerWindowM = static_cast<int32_t>(blocks);
    ParamSet windowParams;
    windowParams.insert("input_data_size", s);
    windowParams.insert("right_size", static_cast<int>(blocks - 1));
    if (!windowBufferM.init(windowParams)) {
        record_window_error("Initialization failed on window buffer.");
        return false;
    }
    if (!ZeroFillG(blockM, s) || !ZeroFillG(windowM, blocks * s)) {
        KADO_SET_ERROR(errorInfoM, "No memory for the window samples.", errorNoMemoryE);
        return false;
    }
    if (estimatorM->init(iSamplingRateM, w, s, iPitchTrainingM) != 0) {
        KADO_COPY_ERROR(errorInfoM, estimatorM->get_error_info(),
                        "Initialization of the pitch estimator failed.");
        return false;
    }
    iOutputDimM = 1;
    iSamplesInBlockM = 0;
    blockStatusM.set_word(dataOkE);
    iFrameIndexM = 0;
    return true;
}

// fOpenM drops first and rises again at the end, so read_frame() refuses to run after a failure at
// any step. init() prepares the estimator before put_state() hands it the state found in the
// segment parameters.
bool PitchDet::open_segment(ParamSet const& params)
{
    fOpenM = false;
    // InputSamplingRateG() answers -1 when the input publishes no rate, and the test for rate >= 0
    // keeps that case from raising a warning. A mismatch does not fail the segment: the module's
    // own rate is used and published.
    double const rate = InputSamplingRateG(inputM);
    if (rate >= 0.0 && std::fabs(rate - iSamplingRateM) >= 0.1) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("Sampling rate from previous module (%g) is different than sampling "
                           "rate in pitch module (%d).\nUse sampling rate defined in pitch module "
                           "by default :(%d).")
                       << rate << static_cast<int>(iSamplingRateM)
                       << static_cast<int>(iSamplingRateM));
    }
    propertiesM.insert("sampling_rate", static_cast<int>(iSamplingRateM));
    if (!init()) {
        KADO_ADD_INFO(errorInfoM, "Initialization failed in open segment.");
        return false;
    }
    if (!estimatorM->put_state(params)) {
        KADO_COPY_ERROR(errorInfoM, estimatorM->get_error_info(),
                        "The pitch state of the segment parameters is refused.");
        estimatorM->get_error_info().clear();
        return false;
    }
    iSamplesInBlockM = 0;
    blockStatusM.set_word(dataOkE);
    // A flag left over from the previous segment would make read_frame() report the end before
    // pulling anything.
    fInputEndedM = false;
    fPreemphasisMemoryM = 0.0f;
    iFrameIndexM = 0;
    fOpenM = true;
    return true;
}

bool PitchDet::get_state(ParamSet& state) { return estimatorM->get_state(state); }

// A failure may be recorded in the buffer's policy object or in the buffer itself; the policy's
// error wins when it has one. Both records are cleared after the copy, since policy is a reference
// to the live record, and an old error must not be reported again.
void PitchDet::record_window_error(char const* context)
{
    ErrorInfo& policy = windowBufferM.get_policy().get_error_info();
    KADO_COPY_ERROR(errorInfoM, policy.is_error() ? policy : windowBufferM.get_error_info(),
                    context);
    policy.clear();
    windowBufferM.get_error_info().clear();
}

void PitchDet::trace_result(int rc, int data_status)
{
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("pitch_det::read_frame() rc=(%d) data_status=(%d) get_frame_index()=(%d)")
                   << rc << data_status << static_cast<int>(iFrameIndexM));
}

// Gathers window_shift samples into blockM over one or more calls. The fill count and the block
// status are members, so when a pull returns statusWaitE after 50 of 80 samples, the next call
// goes on at index 50.
StatusCode PitchDet::collect_block(bool blocking, DataStatus& status)
{
    while (iSamplesInBlockM < iWindowShiftM) {
        DataStatus sample;
        sample = dataInvalidE;
        StatusCode const rc = PullFrameG(*inputM, &blockM[iSamplesInBlockM], iInputDimM, blocking,
                                         &sample, errorInfoM, kSamplePullC);
        // At the end of input a partly filled block is dropped: with one value per pull, 200
        // samples at a shift of 80 give two blocks and the last 40 are not used.
        if (rc == statusEofE) iSamplesInBlockM = 0;
        if (rc != statusOkE) return rc;
        ++iSamplesInBlockM;
        // One silent sample marks the whole block as silent. Clearing the memory keeps the next
        // pre-emphasis from subtracting a sample from before the silence.
        if (sample == dataSilenceE) {
            blockStatusM = dataSilenceE;
            fPreemphasisMemoryM = 0.0f;
        }
    }
    iSamplesInBlockM = 0;
    status = blockStatusM;
    // The next block's status comes from its own samples.
    blockStatusM.set_word(dataOkE);
    return statusOkE;
}

StatusCode PitchDet::read_block(bool blocking, DataStatus& status)
{
    if (!fInputFramesM) {
        StatusCode const rc = collect_block(blocking, status);
        if (rc == statusErrE) {
            KADO_ADD_INFO(errorInfoM,
                          "Received error status code while reading frame from "
                          "previous front end.");
        }
        return rc;
    }
    return PullFrameG(*inputM, &blockM[0], iInputDimM, blocking, &status, errorInfoM, kPitchPullC);
}

// Feeds blocks to windowBufferM until it can give a window, then pops one window per call and
// turns it into one pitch value. statusWaitE leaves the collected state in place, so the caller
// can simply call again.
StatusCode PitchDet::read_frame(float* out, bool blocking, DataStatus* status)
{
    if (!SpectralInputReadyG(errorInfoM, "pitch_det", fOpenM, inputM, iInputDimM)) {
        trace_result(statusErrE, 0);
        return statusErrE;
    }
    while (windowBufferM.empty() && !fInputEndedM) {
        DataStatus blockStatus;
        blockStatus = dataInvalidE;
        StatusCode const rc = read_block(blocking, blockStatus);
        if (rc == statusErrE || rc == statusWaitE) {
            trace_result(rc, 0);
            return rc;
        }
        // The end of input is pushed as well, with its status code, so that the buffer learns of
        // it. The flag stops further pulls while later calls pop the windows still held.
        if (rc == statusEofE) fInputEndedM = true;
        if (!windowBufferM.push_frame(&blockM[0], rc, blockStatus)) {
            record_window_error("Error while pushing frame into window buffer.");
            trace_result(statusErrE, 0);
            return statusErrE;
        }
    }
    if (fInputEndedM && windowBufferM.empty()) {
        trace_result(statusEofE, 0);
        return statusEofE;
    }
    StatusCode windowCode = statusErrE;
    DataStatus windowStatus;
    windowStatus = dataInvalidE;
    if (!windowBufferM.pop_frame(&windowM[0], windowCode, windowStatus)) {
        record_window_error("Window buffer fails when trying to pop frame for processing");
        trace_result(statusErrE, 0);
        return statusErrE;
    }
    if (windowCode == statusEofE) {
        trace_result(statusEofE, 0);
        return statusEofE;
    }
    if (windowCode != statusOkE || (windowStatus != dataOkE && windowStatus != dataSilenceE)) {
        KADO_SET_ERROR(errorInfoM, "Data status is not supported.", errorStepFailedE);
        trace_result(statusErrE, 0);
        return statusErrE;
    }
    ++iFrameIndexM;
    // compute_frame() runs even when out is null, since it moves the pre-emphasis memory and the
    // estimator forward for the frames that follow.
    if (windowStatus == dataOkE) {
        float const feature = compute_frame();
        if (out) out[0] = feature;
        if (status) *status = dataOkE;
        trace_result(statusOkE, dataOkE);
    } else {
        // A silent window: no value, and the estimator does not see it.
        if (status) *status = dataSilenceE;
        trace_result(statusOkE, dataSilenceE);
    }
    return statusOkE;
}

float PitchDet::compute_frame()
{
    float* const x = &windowM[0];
    float* y = x;
    if (fPreemphasisM > 0.0f) {
        float const a = fPreemphasisM;
        float* const p = &preemphasisedM[0];
        // The first sample is filtered against the one just before the window, which windowM does
        // not hold; right after an open it is 0 and p[0] equals x[0]. With a shift of 80 the next
        // window starts at the present x[80], so the unfiltered x[79] is kept for it below.
        p[0] = x[0] - a * fPreemphasisMemoryM;
        for (int i = 1; i < iWindowSizeM; ++i)
            p[i] = x[i] - a * x[i - 1];
        // The next window starts window_shift samples further on.
        fPreemphasisMemoryM = x[iWindowShiftM - 1];
        y = p;
    }
    float feature = 0.0f;
    estimatorM->Compute_Pitch(y, &feature, &fLastLagM);
    return feature;
}

}  // namespace Kado
