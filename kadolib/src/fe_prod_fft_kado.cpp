// The power spectrum module "prod_fft".
#include "fe_prod_fft_kado.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Module pipelines and the composer name the module "prod_fft".
ObjectFactory<FrontEndTrivial<ProdFFT>, FrontEnd<float>, 0> fetProdFFTS("prod_fft");

}  // namespace

// Looks for the rate that a module publishes in its properties. An input that is null, is not a
// FrontEndCtrl or has no properties gives -1, the same answer as a missing entry, so a caller
// cannot tell these cases apart.
double InputSamplingRateG(FrontEndItf<float>* input)
{
    FrontEndCtrl<float>* const ctrl = dynamic_cast<FrontEndCtrl<float>*>(input);
    ParamSet const* const properties = ctrl ? ctrl->get_properties() : nullptr;
    return properties ? properties->find_float("sampling_rate", -1.0) : -1.0;
}

// Shared gate of read_frame() in the spectrum, cepstrum and pitch modules. The opened flag is
// tested first because input is dereferenced next, and init() treats a null input as dimension 0
// and fails, so a module with no input does not get past its first open.
bool SpectralInputReadyG(ErrorInfo& error, char const* module, bool opened,
                         FrontEndItf<float>* input, int dim)
{
    if (!opened) {
        KADO_SET_ERROR(error,
                       SPrintf("%s: read_frame() before a successful open_segment().") << module,
                       errorStepFailedE);
        return false;
    }
    // The buffers were sized for the dimension seen in init(); a larger one would make the next
    // pull write past them.
    if (input->get_dim() != dim) {
        KADO_SET_ERROR(error,
                       SPrintf("%s: input dimension changed from %d to %d.")
                           << module << dim << input->get_dim(),
                       errorStepFailedE);
        return false;
    }
    return true;
}

ProdFFT::ProdFFT(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                 FrontEndItf<float>* input)
    : FrontEndCtrl<float>(ParamSet()),
      inputM(input),
      iInputDimM(0),
      iOutputDimM(0),
      iFrameIndexM(0),
      iSamplingRateM(8000),
      szWindowTypeM("hamming"),
      iWindowSizeM(256),
      iWindowShiftM(80),
      iFFTSizeM(256),
      fPreemphasisM(0.0f),
      fPreemphasisMemoryM(0.0f),
      fInputFramesM(false),
      iFramesPerWindowM(0),
      iSamplesCollectedM(0),
      fEndOfInputM(false),
      fFirstOpenM(true)
{
    collectedStatusM.set_word(dataOkE);
    iSamplingRateM = params.find_int("sampling_rate", iSamplingRateM);
    iWindowSizeM = params.find_int("window_size", iWindowSizeM);
    iWindowShiftM = params.find_int("window_shift", iWindowShiftM);
    szWindowTypeM = params.find_string("window_type", szWindowTypeM);
    iFFTSizeM = params.find_int("fft_size", iFFTSizeM);
    if (iFFTSizeM > kProdFftMaxSizeC) {
        KADO_THROW(std::invalid_argument((SPrintf("prod_fft: fft_size %d is above the limit of %d")
                                          << iFFTSizeM << kProdFftMaxSizeC)
                                             .str()));
    }
    fPreemphasisM = static_cast<float>(params.find_float("preemphasis_factor", fPreemphasisM));
}

bool ProdFFT::init_failed(std::string const& text)
{
    KADO_SET_ERROR(errorInfoM, text, errorBadSetupE);
    return false;
}

// Fills windowTableM with the weights that compute_frame() multiplies in. An unknown window type
// falls back to hamming with a warning, so it does not fail the segment.
bool ProdFFT::make_window_table()
{
    int const w = iWindowSizeM;
    bool hamming = true;
    if (szWindowTypeM == "rectangular") {
        hamming = false;
    } else if (szWindowTypeM != "hamming") {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("Window type (%s) is not supported. Use hamming window.")
                       << szWindowTypeM);
    }
    // The hamming formula divides by w - 1, so a window of one sample is refused; a rectangular
    // window of one is accepted.
    if (hamming && w < 2) {
        return init_failed(SPrintf("Hamming window creation failed for window size (%d).") << w);
    }
    if (!hamming && w < 1) {
        return init_failed(SPrintf("Rectangular window creation failed for window size (%d).")
                           << w);
    }
    if (!ZeroFillG(windowTableM, w)) {
        KADO_SET_ERROR(errorInfoM, SPrintf("No memory for a window of (%d) values.") << w,
                       errorNoMemoryE);
        return false;
    }
    for (int n = 0; n < w; ++n) {
        // For w = 256 the hamming weights run from 0.54 - 0.46 = 0.08 at both ends to nearly 1 in
        // the middle.
        windowTableM[n] =
            hamming ? static_cast<float>(0.54 - 0.46 * std::cos(6.283185307179586 * n / (w - 1)))
                    : 1.0f;
    }
    return true;
}

// Runs at the first open; once it has succeeded, later opens call reset() and keep the tables and
// sizes made here. The sizes are checked before the allocations and the division that rely on
// them, and a failure leaves its message in errorInfoM.
bool ProdFFT::init()
{
    int const dim = inputM ? inputM->get_dim() : 0;
    int const w = iWindowSizeM;
    int const s = iWindowShiftM;
    int const n = iFFTSizeM;
    iInputDimM = dim;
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
    if (w < 1) return init_failed(SPrintf("Error: Window size (%d) is not greater than 0.") << w);
    // compute_frame() writes the whole window into the transform buffer of n values, so a longer
    // window would overrun it.
    if (w > n) {
        return init_failed(SPrintf("Error: Window size (%d) is greater than fft size (%d).")
                           << w << n);
    }
    // Doubling from 2 stops at the first power not below n: 256 passes, 300 stops at 512 and is
    // refused, and 1 is refused because the search starts at 2. The 64-bit counter cannot overflow
    // for an int n.
    long long power = 2;
    while (power < n)
        power *= 2;
    if (power != n) return init_failed(SPrintf("Error: fft size (%d) is not a power of 2.") << n);
    if (!make_window_table()) return false;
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
    // With frame input one pull puts iInputDimM values into inputFrameM, which is sized by the
    // shift, so both must be equal.
    if (fInputFramesM && s != dim) {
        return init_failed(SPrintf("Error: Window shift (%d) and dimension of frames (%d) from "
                                   "previous front end should match.")
                           << s << dim);
    }
    if (s < 1) return init_failed(SPrintf("Error: Window shift (%d) is not greater than 0.") << s);
    // ceil(w / s) without the rounding of a float division.
    long long const frames = (static_cast<long long>(w) + s - 1) / s;
    // A window of 256 with a shift of 80 takes (256 + 79) / 80 = 4 frames, so 3 lie to the right
    // of the current one. windowSamplesM then holds 320 samples, of which compute_frame() uses the
    // first 256.
    iFramesPerWindowM = static_cast<int32_t>(frames);
    ParamSet windowParams;
    windowParams.insert("input_data_size", s);
    windowParams.insert("right_size", static_cast<int>(frames - 1));
    if (!windowBufferM.init(windowParams)) {
        record_window_error("Initialization failed on window buffer.");
        return false;
    }
    if (!ZeroFillG(inputFrameM, s) || !ZeroFillG(windowSamplesM, frames * s)) {
        KADO_SET_ERROR(errorInfoM, "No memory for the window samples.", errorNoMemoryE);
        return false;
    }
    if (!fftM.init(n)) {
        KADO_SET_ERROR(errorInfoM, SPrintf("FFT initialization failed for fft size (%d).") << n,
                       errorNoMemoryE);
        return false;
    }
    iOutputDimM = n / 2;
    iSamplesCollectedM = 0;
    collectedStatusM.set_word(dataOkE);
    iFrameIndexM = 0;
    return true;
}

// Brings a module that was set up before back to its start without allocating again. The
// pre-emphasis memory, the buffered windows and a partly collected frame are cleared so that the
// last segment does not leak into the next.
bool ProdFFT::reset()
{
    if (fPreemphasisM > 0.0f) {
        std::fill(preemphasisedM.begin(), preemphasisedM.end(), 0.0f);
        fPreemphasisMemoryM = 0.0f;
    }
    if (!windowBufferM.reset()) {
        record_window_error("Window buffer failed to reset when reseting prod_fft.");
        return false;
    }
    std::fill(inputFrameM.begin(), inputFrameM.end(), 0.0f);
    std::fill(windowSamplesM.begin(), windowSamplesM.end(), 0.0f);
    iSamplesCollectedM = 0;
    collectedStatusM.set_word(dataOkE);
    iFrameIndexM = 0;
    return true;
}

// The first open builds the module with init(), later ones clear it with reset(). fFirstOpenM
// stays set when init() fails, so the next open tries it again, and read_frame() refuses to run
// until then.
bool ProdFFT::open_segment(ParamSet const& /*params*/)
{
    double const rate = InputSamplingRateG(inputM);
    if (rate != 0.0 && std::fabs(rate - iSamplingRateM) > 0.1) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("Sampling rate from previous module (%g) is different than sampling "
                           "rate in FFT module (%d).\nUse sampling rate defined in FFT module by "
                           "default :(%d).")
                       << rate << static_cast<int>(iSamplingRateM)
                       << static_cast<int>(iSamplingRateM));
    }
    propertiesM.insert("sampling_rate", static_cast<int>(iSamplingRateM));
    if (fFirstOpenM) {
        if (!init()) {
            KADO_ADD_INFO(errorInfoM, "Initialization failed in open segment.");
            return false;
        }
    } else if (!reset()) {
        KADO_ADD_INFO(errorInfoM, "Reset failed in open segment.");
        return false;
    }
    fFirstOpenM = false;
    // Without this, a module that had reached the end of its input would report the end again at
    // once.
    fEndOfInputM = false;
    iFrameIndexM = 0;
    return true;
}

ErrorInfo& ProdFFT::window_error()
{
    ErrorInfo& policy = windowBufferM.get_policy().get_error_info();
    return policy.is_error() ? policy : windowBufferM.get_error_info();
}

void ProdFFT::record_window_error(char const* context)
{
    // The copy has to come before the clearing, because window_error() returns a reference to one
    // of the two records cleared next.
    KADO_COPY_ERROR(errorInfoM, window_error(), context);
    windowBufferM.get_policy().get_error_info().clear();
    windowBufferM.get_error_info().clear();
}

void ProdFFT::trace_result(int rc)
{
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("prod_fft::read_frame() rc=(%d) get_frame_index()=(%d)")
                   << rc << static_cast<int>(iFrameIndexM));
}

namespace {

char const kProdFftUnsupportedC[] = "Status code (%d) from previous front end is not supported.";
FramePull const kCollectPullC{"prod_fft",
                              "Received error status code from previous front end while "
                              "collecting frame from stream front end.",
                              kProdFftUnsupportedC, errorStepFailedE};
FramePull const kProdFftPullC{"prod_fft", "Error status code received while reading frame.",
                              kProdFftUnsupportedC, errorStepFailedE};

}  // namespace

// Builds one frame of window_shift samples from a stream input. The count, the samples and the
// status live in members, so a statusWaitE part way through loses nothing and the next call
// carries on at the same index.
StatusCode ProdFFT::collect_frame(bool blocking, DataStatus& status)
{
    while (iSamplesCollectedM < iWindowShiftM) {
        DataStatus sample;
        sample = dataInvalidE;
        StatusCode const rc = PullFrameG(*inputM, &inputFrameM[iSamplesCollectedM], iInputDimM,
                                         blocking, &sample, errorInfoM, kCollectPullC);
        // Samples too few to fill a frame are dropped at the end: with one value per pull, 300
        // samples at a shift of 80 give three frames and leave 60 unused.
        if (rc == statusEofE) iSamplesCollectedM = 0;
        if (rc != statusOkE) return rc;
        ++iSamplesCollectedM;
        // A single silent sample makes the whole frame silent, and the memory is cleared so that
        // pre-emphasis does not reach back across the silence.
        if (sample == dataSilenceE) {
            collectedStatusM = dataSilenceE;
            fPreemphasisMemoryM = 0.0f;
        }
    }
    iSamplesCollectedM = 0;
    status = collectedStatusM;
    // The next frame's status comes from its own samples.
    collectedStatusM.set_word(dataOkE);
    return statusOkE;
}

// Pushes input frames until the buffer can give a window, then pops one and delivers its spectrum.
// A call yields at most one frame, and statusWaitE keeps what was gathered, so the caller can
// repeat the call. After the end of input, later calls empty the buffer before they return
// statusEofE.
StatusCode ProdFFT::read_frame(float* out, bool blocking, DataStatus* status)
{
    if (!SpectralInputReadyG(errorInfoM, "prod_fft", !fFirstOpenM, inputM, iInputDimM)) {
        trace_result(statusErrE);
        return statusErrE;
    }
    while (windowBufferM.empty() && !fEndOfInputM) {
        DataStatus frameStatus;
        frameStatus = dataInvalidE;
        StatusCode const rc = fInputFramesM
                                  ? PullFrameG(*inputM, &inputFrameM[0], iInputDimM, blocking,
                                               &frameStatus, errorInfoM, kProdFftPullC)
                                  : collect_frame(blocking, frameStatus);
        if (rc == statusErrE) {
            // The pull of a frame adds its own line; collected samples get it here.
            if (!fInputFramesM)
                KADO_ADD_INFO(errorInfoM, "Error status code received while reading frame.");
            trace_result(statusErrE);
            return statusErrE;
        }
        if (rc == statusWaitE) {
            trace_result(statusWaitE);
            return statusWaitE;
        }
        // A pull that succeeds but brings an invalid data status is refused before the push, so
        // its samples do not get into the windows that follow.
        if (rc == statusOkE && frameStatus == dataInvalidE) {
            KADO_COPY_ERROR(errorInfoM, inputM->get_error_info(),
                            "Received frame with dataInvalidE status.");
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("prod_fft::read_frame() rc=(%d) data_status[prev]=(%d) "
                               "get_frame_index()=(%d)")
                           << static_cast<int>(statusErrE)
                           << static_cast<int>(frameStatus.get_word())
                           << static_cast<int>(iFrameIndexM));
            return statusErrE;
        }
        // The end of input still goes through push_frame(), with its code, so that the buffer is
        // told; the flag keeps the loop from pulling again while the remaining windows are popped.
        if (rc == statusEofE) fEndOfInputM = true;
        if (!windowBufferM.push_frame(&inputFrameM[0], static_cast<StatusCode>(rc), frameStatus)) {
            record_window_error("Error while pushing frame into window buffer.");
            trace_result(statusErrE);
            return statusErrE;
        }
    }
    if (fEndOfInputM && windowBufferM.empty()) {
        trace_result(statusEofE);
        return statusEofE;
    }
    StatusCode windowCode = statusErrE;
    DataStatus windowStatus;
    windowStatus = dataInvalidE;
    if (!windowBufferM.pop_frame(&windowSamplesM[0], windowCode, windowStatus)) {
        record_window_error("Window buffer fails when trying to pop frame for processing");
        trace_result(statusErrE);
        return statusErrE;
    }
    if (windowCode == statusEofE) {
        trace_result(statusEofE);
        return statusEofE;
    }
    int delivered = 0;
    if (windowCode == statusOkE && windowStatus == dataOkE) {
        // Runs even for a null out, because the pre-emphasis memory has to advance with the
        // window; skipping it would change the first sample of the next one.
        compute_frame();
        if (out) std::copy(fftM.get_data(), fftM.get_data() + iOutputDimM, out);
        if (status) *status = dataOkE;
        delivered = dataOkE;
    } else if (windowCode == statusOkE && windowStatus == dataSilenceE) {
        if (status) *status = dataSilenceE;
        delivered = dataSilenceE;
    } else {
        KADO_SET_ERROR(errorInfoM, "Data status is not supported.", errorStepFailedE);
        trace_result(statusErrE);
        return statusErrE;
    }
    ++iFrameIndexM;
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("prod_fft::read_frame() rc=(%d) data_status=(%d) get_frame_index()=(%d)")
                   << static_cast<int>(statusOkE) << delivered << static_cast<int>(iFrameIndexM));
    return statusOkE;
}

// Applies pre-emphasis, window weights, zero padding and the transform, in that order. The result
// stays in the buffer of fftM, where read_frame() picks it up.
void ProdFFT::compute_frame()
{
    int const w = iWindowSizeM;
    float const* const x = &windowSamplesM[0];
    float const* y = x;
    if (fPreemphasisM > 0.0f) {
        double const a = fPreemphasisM;
        float* const p = &preemphasisedM[0];
        // The sample just before the window is not in windowSamplesM, so it comes from the memory.
        // With a factor of 0.5, a memory of 100 and x[0] = 200, p[0] is 150. For a shift of 80 the
        // next window begins at the present x[80], so the unfiltered x[79] is stored for it below.
        p[0] = static_cast<float>(x[0] - a * fPreemphasisMemoryM);
        for (int n = 1; n < w; ++n)
            p[n] = static_cast<float>(x[n] - a * x[n - 1]);
        // The next window starts window_shift samples further on.
        fPreemphasisMemoryM = x[iWindowShiftM - 1];
        y = p;
    }
    float* const z = fftM.get_data();
    float const* const table = &windowTableM[0];
    for (int n = 0; n < w; ++n)
        z[n] = table[n] * y[n];
    // The buffer still holds the previous result, so the tail must be cleared: a window of 200 in
    // a transform of 256 leaves 56 values to zero.
    std::fill(z + w, z + iFFTSizeM, 0.0f);
    fftM.compute();
}

}  // namespace Kado
