// The example batch modules: a text table of numbers to frames
// ("read_text"), a sample stream to windowed frames ("example_window"), mel
// filter-bank binning of spectra ("example_melbin"), cepstra by a cosine
// transform ("example_dct") and scaling ("example_scale", and as the
// running-module factory "example_scale_alt").  Each computes its whole
// segment when the segment opens and serves it from the base's frame matrix.
#ifndef KADO_FE_EXAMPLE_KADO_H
#define KADO_FE_EXAMPLE_KADO_H

#include "fe_ctrl_buffer_kado.h"

namespace Kado {

// "read_text": the segment parameter "file" names a text file of numbers,
// one frame a line; blank lines and lines whose first character other than
// a space or tab is "#" are skipped, and every frame line must have as many
// fields as the first.  "frames_per_sec" (default 0), when above 0, is
// published as the property of that name.
class FEExampleReadText : public FECtrlBuffer<float> {
public:
    // An input module is kept but never read (a warning says so).
    FEExampleReadText(ParamSet const& params, FrontEnd<float> const* owner,
                      FrontEndItf<float>* input);
    ~FEExampleReadText() override;

protected:
    bool process_segment(ParamSet const& params) override;
};

// "example_window": windows of "window_size" (100 ns units, default 250000)
// every 1 / "frames_per_sec" seconds (default 100) cut from a stream of
// one-dimensional frames (samples) whose rate is its "frames_per_sec"
// property; "hamming" (default true) applies the Hamming window.  Publishes
// "frames_per_sec" and "sampling_period" (100 ns units).
class FEExampleWindow : public FECtrlBuffer<float> {
public:
    FEExampleWindow(ParamSet const& params, FrontEnd<float> const* owner,
                    FrontEndItf<float>* input);
    ~FEExampleWindow() override;

protected:
    bool process_segment(ParamSet const& params) override;

private:
    double framesPerSecM;
    double windowSizeM;
    bool fHammingM;
};

// "example_melbin": frames of D values read as D / 2 (real, imaginary)
// pairs of a transform of length D over samples of the input's
// "sampling_period"; their magnitudes are summed into "bins" (default 26)
// triangular mel channels, of which "log" (default true) takes the natural
// logarithm (0 for sums at or below 1).
class FEExampleMelBin : public FECtrlBuffer<float> {
public:
    FEExampleMelBin(ParamSet const& params, FrontEnd<float> const* owner,
                    FrontEndItf<float>* input);
    ~FEExampleMelBin() override;

protected:
    bool process_segment(ParamSet const& params) override;

private:
    int cBinsM;
    bool fLogM;
};

// "example_dct": coefficients 1 ... "coeffs" (default 12) of the DCT-II of
// each frame, scaled by sqrt(2 / D).
class FEExampleDCT : public FECtrlBuffer<float> {
public:
    FEExampleDCT(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~FEExampleDCT() override;

protected:
    bool process_segment(ParamSet const& params) override;

private:
    int cCoeffsM;
};

// "example_scale": every value times "factor" (default 1).
class FEExampleScale : public FECtrlBuffer<float> {
public:
    FEExampleScale(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~FEExampleScale() override;

protected:
    bool process_segment(ParamSet const& params) override;

private:
    float factorM;
};

}  // namespace Kado

#endif
