// The front end of real speech: the system's own modules set up so that
// their output is the acoustic model's 39 features (13 cepstra with the
// energy term first, their deltas over +-2 frames and their double deltas).
//
//   PCM -> "prod_fft" (16 kHz, window 410, shift 160, FFT 512, Hamming,
//          pre-emphasis 0.97)
//       -> "prod_cep" (25 mel filters from the filter file below; 12
//          cepstra and the sum of the log filter outputs)
//       -> "matrix_mul" 14 x 14 (extended): the log sum copied into a
//          14th band
//       -> "block_adaptive_mnr2" (the copy as its energy band, so that all
//          13 cepstra get their mean removed, and a frame whose log sum is
//          below the package's floor, digital silence, takes the bands of
//          the last frame above it)
//       -> "matrix_mul" 39 x 126 over 4 context frames a side: the log
//          base, the cosine transform's scaling, the lifter, the order of
//          the energy term, deltas and double deltas in one product.
//
// Not linked into the product.
#ifndef KADO_TOOLS_REAL_SPEECH_FRONT_END_H
#define KADO_TOOLS_REAL_SPEECH_FRONT_END_H

#include <cstdint>
#include <string>
#include <vector>

namespace kado_tools {

constexpr int kRealRate = 16000;
constexpr int kRealWindow = 410;
constexpr int kRealShift = 160;
constexpr int kRealFftSize = 512;
constexpr int kRealCepstra = 13;
// The cepstra and the energy band.
constexpr int kRealBands = kRealCepstra + 1;
constexpr int kRealContext = 4;
constexpr int kRealStacked = (2 * kRealContext + 1) * kRealBands;
constexpr int kRealFeatures = 3 * kRealCepstra;

// Mel of a frequency in Hz, and back.
double HzToMel(double hz);
double MelToHz(double mel);

// The edges of filters triangles, in FFT bins: filters + 2 mel-spaced
// frequencies from lower_hz to upper_hz, each rounded to the nearest bin.
// Filter k rises from edge k to edge k + 1 and falls to edge k + 2.
std::vector<int32_t> MelEdgeBins(int32_t rate, int32_t fft_size, int32_t filters, double lower_hz,
                                 double upper_hz);

// The mel filter file of "prod_cep": the table size, then "bin channel
// weight" for every bin from the first edge to the last; weight is the
// bin's share on the falling side of filter "channel", the rest goes to the
// rising side of the next filter.  The triangles have unit height here;
// the unit-area scale of the model's filters is a constant per filter,
// which the normalisation removes (and which the initial mean carries).
std::string MelFilterFile(int32_t rate, int32_t fft_size, int32_t filters, double lower_hz,
                          double upper_hz);

// The scale of model cepstrum i (0 = the energy term) over the module's
// output: the log base, the cosine transform's scaling and the lifter.
double CepstrumScale(int32_t i, int32_t filters, int32_t lifter);

// The module's output index of model cepstrum i: the energy term is last.
int32_t ModuleIndexOfCepstrum(int32_t i);

// The 14 x 14 matrix that appends the energy band, a copy of the log sum
// (row-major, for the extended product: the last column multiplies the
// appended 1.0 and is zero).  The features do not read the band.
std::vector<float> EnergyBandMatrix();

// The 39 x 126 matrix from the stacked normalised bands (oldest frame
// first) to the model's features (row-major).
std::vector<float> FeatureMatrix(int32_t filters, int32_t lifter);

// The normaliser's initial mean (14 values) for the model's initial mean
// of the 13 cepstra: each cepstrum mapped back through its scale, less the
// constant the unit-area filters and the magnitude sums add; the energy
// band's entry is 1 (above the floor: the frames of digital silence that
// open a recording take the initial mean).
std::vector<float> NormaliserInitialMean(std::vector<float> const& model_mean, int32_t rate,
                                         int32_t fft_size, int32_t filters, double lower_hz,
                                         double upper_hz, int32_t lifter);

// A packed "matrix_float": int32 rows, int32 columns, row-major float32.
std::string PackedMatrix(int32_t rows, int32_t cols, std::vector<float> const& values);

}  // namespace kado_tools

#endif
