// ProdCep: the front-end module "prod_cep".  It reads power spectra of D bins
// (the output of "prod_fft", transform length N = 2D), turns them into
// magnitudes, sums them through F triangular filters spaced evenly on the
// mel scale, takes 20 log10 of each filter sum (-50 for a sum that is not
// above 0) and delivers C values per frame: cepstral coefficients 1 .. C - 1
// of the unnormalised cosine transform of the log filter outputs, then their
// sum.
//
// mel(f) = 2595 log10(1 + f / 700); bin k lies at k fs / N Hz.  With
// "vtl_factor" v not 0 every bin frequency is divided by 1 + v / 64 first.
//
// Parameters (read at construction): "sampling_rate" fs (8000),
// "filter_banks_number" F (24), "max_filter_banks_number" (24, a cap on the
// filters entering the cosine transform), "cepstra_number" C (13),
// "adjust_mel_range" (false: filters over the whole spectrum; true: between
// "low_cuttoff_freq" (0.0) and "high_cuttoff_freq" (4000.0)), "mel_rescale"
// (1.0, scale of the analysed bin range), "vtl_factor" (0.0) and "mel_filter"
// (a file name, resolved against the parameter file; a text file that
// replaces entries of the per-bin filter tables, see load_filter).  The first
// open_segment builds the tables and reads the file; a failure leaves the
// module unreadable and the next open_segment tries again.
#ifndef KADO_FE_PROD_CEP_KADO_H
#define KADO_FE_PROD_CEP_KADO_H

#include <cstdint>
#include <istream>
#include <string>

#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// The most filters ("filter_banks_number", "max_filter_banks_number") and
// cepstra ("cepstra_number") a module takes.
int const kProdCepMaxFiltersC = 512;
int const kProdCepMaxCepstraC = 512;

class ProdCep : public FrontEndCtrl<float> {
public:
    // The module type (owner) is not kept; input is not owned.  A count
    // above its limit throws std::invalid_argument.
    ProdCep(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~ProdCep() override {}

    // "cepstra_number", from construction on.
    int get_dim() const override { return iOutputDimM; }
    int get_frame_index() const override { return iFrameIndexM; }
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    // Publishes "sampling_rate"; initialises at the first successful call.
    // The parameters are not read.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

    double Hz2Mel(double f) const;
    double Bin2Mel(double k) const;
    double BinWarp2Mel(double k) const;

    // Reads a mel filter text file into the per-bin tables: a table size n,
    // then triples "bin channel weight" until the end or the first bin that
    // cannot be read.  Bin k then adds weight * a_k to filter `channel` and
    // (1 - weight) * a_k to filter `channel` + 1; the bins listed give the
    // range of bins used.  A file that does not fit the module (n < 1, a bin
    // outside 0 .. min(n, D) - 1, a channel outside -1 .. F - 1, a weight
    // beyond the float range, an incomplete last triple) is refused (code 4)
    // and nothing is changed.  Only after the tables are built (init).
    bool load_filter(std::istream& is);

private:
    bool init();
    // Records text (code 4) as the reason init failed.
    bool init_failed(std::string const& text);
    // Band, edges and numFilt; false for a band outside the spectrum.
    bool make_band(long double c);
    void make_bin_tables(long double c);
    void compute_frame(float* out);
    void trace_result(int rc);

    FrontEndItf<float>* inputM;
    int32_t iInputDimM;
    int32_t iOutputDimM;
    int32_t iFrameIndexM;
    KadoLx::vector<float> spectrumM;
    // Element f + 1 belongs to filter f; 0 and F + 1 take the outer slopes.
    KadoLx::vector<float> filterSumsM;
    int32_t iSamplingRateM;
    int32_t iFilterCountM;
    int32_t iMaxFilterCountM;
    int32_t numCepsM;
    bool fAdjustMelRangeM;
    double dMelRescaleM;
    float fLowCutoffM;
    float fHighCutoffM;
    int32_t iEndBinM;
    int32_t iFirstBinM;
    double dHzPerBinM;
    double dBinsPerHzM;
    double dLowerMelM;
    double dUpperMelM;
    KadoLx::vector<double> melEdgesM;
    KadoLx::vector<int> channelM;
    KadoLx::vector<float> weightM;
    int32_t iFFTSizeM;
    int32_t iSpectrumBinsM;
    float fVtlFactorM;
    bool fWarpM;
    double dBinFactorM;
    int32_t numFilt;
    std::string szMelFilterM;
    KadoLx::vector<float> dctM;
    bool fFirstOpenM;
};

}  // namespace Kado

#endif
