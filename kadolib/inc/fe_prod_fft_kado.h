// ProdFFT: the front-end module "prod_fft".  It cuts the samples of a segment
// into overlapping analysis windows of "window_size" samples every
// "window_shift" samples, optionally pre-emphasises them, applies a Hamming
// or rectangular window, pads with zeros to "fft_size" and delivers the power
// spectrum |X_k|^2 of bins 0 .. fft_size/2 - 1, one output frame per window.
//
// The input is either a sample stream (dimension 1), collected into frames of
// "window_shift" samples, or frames of exactly "window_shift" samples.  A
// window of K = ceil(window_size / window_shift) input frames is complete
// once K frames have arrived; every further input frame completes the next
// window.  A window holding a silence frame is delivered as a silence frame
// without computation (the caller's values untouched).
//
// Parameters (read at construction): "sampling_rate" (8000, published as a
// property), "window_size" (256), "window_shift" (80), "window_type"
// ("hamming"; "rectangular"; anything else is Hamming with a warning),
// "fft_size" (256, a power of two not below the window size),
// "preemphasis_factor" (0.0; used when above 0).  The first open_segment
// checks them and sizes everything; a failure leaves the module unreadable
// and the next open_segment tries again.
//
// FrontEndOutputTypeDetectG classifies a frame source as a sample stream or
// as frames, and as always valid or not.
#ifndef KADO_FE_PROD_FFT_KADO_H
#define KADO_FE_PROD_FFT_KADO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "error_kado.h"
#include "fft_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"
#include "state_machine_buffer_impl_kado.h"
#include "state_machine_buffer_window_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// What a frame source delivers: samples (dimension 1) or frames, and whether
// its data is always valid.
enum FrontEndOutputType : int {
    feOutputStreamE = 1,
    feOutputStreamAlwaysValidE = 2,
    feOutputFramesE = 3,
    feOutputFramesAlwaysValidE = 4
};

// Classifies source by its get_dim(): 1 a stream, 2 or more frames; always
// valid when it is a running module whose is_data_always_valid() is true.
// A null source or a dimension below 1 gives false and leaves type alone.
template <class T>
bool FrontEndOutputTypeDetectG(FrontEndItf<T>* source, FrontEndOutputType& type)
{
    if (!source) return false;
    int const dim = source->get_dim();
    if (dim < 1) return false;
    FrontEndCtrl<T>* const ctrl = dynamic_cast<FrontEndCtrl<T>*>(source);
    bool const always_valid = ctrl && ctrl->is_data_always_valid();
    if (dim == 1) {
        type = always_valid ? feOutputStreamAlwaysValidE : feOutputStreamE;
    } else {
        type = always_valid ? feOutputFramesAlwaysValidE : feOutputFramesE;
    }
    return true;
}

// Steps the spectral modules share.

// The "sampling_rate" in the properties of input, -1 when it publishes none
// (also when it is not a running module).
double InputSamplingRateG(FrontEndItf<float>* input);

// v as n zeros (empty for n <= 0); false when there is no memory for it.
template <class T>
bool ZeroFillG(KadoLx::vector<T>& v, long long n)
{
    v.clear();
    if (n <= 0) return true;
    return v.resize(static_cast<size_t>(n), T(0)) == 0;
}

// Whether a module (named by module) may read from input: it has opened a
// segment, and the input still has the dimension dim taken then (else the
// input would write past the module's frame).  Records why not (code 13).
bool SpectralInputReadyG(ErrorInfo& error, char const* module, bool opened,
                         FrontEndItf<float>* input, int dim);

// The largest "fft_size" a module takes (parameters from packages and
// clients are refused above it).
int const kProdFftMaxSizeC = 1 << 16;

class ProdFFT : public FrontEndCtrl<float> {
public:
    // The module type (owner) is not kept; input is not owned.  An
    // "fft_size" above kProdFftMaxSizeC throws std::invalid_argument.
    ProdFFT(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~ProdFFT() override {}

    // fft_size / 2 once initialised, 0 before.
    int get_dim() const override { return iOutputDimM; }
    int get_frame_index() const override { return iFrameIndexM; }
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    // Publishes "sampling_rate"; initialises at the first call, resets at
    // later ones.  The parameters are not read.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

private:
    typedef StateMachineBuffer<StateMachineBufferWindow<float>, float> WindowBuffer;

    bool init();
    bool reset();
    bool make_window_table();
    // Gathers window_shift samples of a stream input into the input frame.
    StatusCode collect_frame(bool blocking, DataStatus& status);
    // Power spectrum of the current window samples into the transform's
    // data array.
    void compute_frame();
    // Records text (code 4) as the reason init failed.
    bool init_failed(std::string const& text);
    // The record of the window buffer that holds the last failure.
    ErrorInfo& window_error();
    // Records context over the window buffer's failure and clears the
    // buffer's records.
    void record_window_error(char const* context);
    void trace_result(int rc);

    FrontEndItf<float>* inputM;
    int32_t iInputDimM;
    int32_t iOutputDimM;
    int32_t iFrameIndexM;
    int32_t iSamplingRateM;
    KadoLx::vector<float> windowTableM;
    std::string szWindowTypeM;
    int32_t iWindowSizeM;
    int32_t iWindowShiftM;
    int32_t iFFTSizeM;
    FFT fftM;
    float fPreemphasisM;
    // The raw sample before the first sample of the next window.
    float fPreemphasisMemoryM;
    KadoLx::vector<float> preemphasisedM;
    bool fInputFramesM;
    int32_t iFramesPerWindowM;
    int32_t iSamplesCollectedM;
    DataStatus collectedStatusM;
    KadoLx::vector<float> inputFrameM;
    WindowBuffer windowBufferM;
    KadoLx::vector<float> windowSamplesM;
    bool fEndOfInputM;
    bool fFirstOpenM;
};

}  // namespace Kado

#endif
