// The mel cepstrum module "prod_cep".
#include "fe_prod_cep_kado.h"

#include "fe_prod_fft_kado.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "file_util_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Module pipelines and the composer name the module "prod_cep".
ObjectFactory<FrontEndTrivial<ProdCep>, FrontEnd<float>, 0> fetProdCepS("prod_cep");

// Truncation toward zero that stays defined for any value: NaN gives 0 and
// values beyond +-1e15 are clamped (far outside every spectrum).
long long TruncG(long double x)
{
    // A NaN fails both range tests below as well, so without this line it would reach the cast,
    // where converting it is undefined.
    if (!(x == x)) return 0;
    if (x > 1e15L) return 1000000000000000LL;
    if (x < -1e15L) return -1000000000000000LL;
    return static_cast<long long>(x);
}

// The argument is the frequency divided by 700, and callers fold that division into their factors.
// For 1000 Hz, x is 1.4286 and the result is about 1000 mel.
long double MelOfG(long double x) { return 2595.0L * std::log10(1.0L + x); }

}  // namespace

ProdCep::ProdCep(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                 FrontEndItf<float>* input)
    : FrontEndCtrl<float>(ParamSet()),
      inputM(input),
      iInputDimM(0),
      iOutputDimM(0),
      iFrameIndexM(0),
      iSamplingRateM(8000),
      iFilterCountM(24),
      iMaxFilterCountM(24),
      numCepsM(13),
      fAdjustMelRangeM(false),
      dMelRescaleM(1.0),
      fLowCutoffM(0.0f),
      fHighCutoffM(4000.0f),
      iEndBinM(0),
      iFirstBinM(0),
      dHzPerBinM(0.0),
      dBinsPerHzM(0.0),
      dLowerMelM(0.0),
      dUpperMelM(0.0),
      iFFTSizeM(0),
      iSpectrumBinsM(0),
      fVtlFactorM(0.0f),
      fWarpM(false),
      dBinFactorM(0.0),
      numFilt(0),
      fFirstOpenM(true)
{
    iSamplingRateM = params.find_int("sampling_rate", iSamplingRateM);
    iFilterCountM = params.find_int("filter_banks_number", iFilterCountM);
    iMaxFilterCountM = params.find_int("max_filter_banks_number", iMaxFilterCountM);
    numCepsM = params.find_int("cepstra_number", numCepsM);
    fAdjustMelRangeM = params.find_bool("adjust_mel_range", fAdjustMelRangeM);
    dMelRescaleM = params.find_float("mel_rescale", dMelRescaleM);
    fLowCutoffM = static_cast<float>(params.find_float("low_cuttoff_freq", fLowCutoffM));
    fHighCutoffM = static_cast<float>(params.find_float("high_cuttoff_freq", fHighCutoffM));
    fVtlFactorM = static_cast<float>(params.find_float("vtl_factor", fVtlFactorM));
    szMelFilterM = params.find_filename("mel_filter", szMelFilterM);
    if (szMelFilterM.empty() && !params.find_string("mel_filter", std::string()).empty()) {
        // A name of unknown origin that the lookup refused (a command, or
        // a name outside its folder): no filter would be a silent change.
        KADO_THROW(std::invalid_argument((SPrintf("prod_cep: refused mel_filter name \"%s\"")
                                          << params.find_string("mel_filter", std::string()))
                                             .str()));
    }
    struct Bound {
        char const* name;
        int value;
        int limit;
    } const bounds[] = {{"filter_banks_number", iFilterCountM, kProdCepMaxFiltersC},
                        {"max_filter_banks_number", iMaxFilterCountM, kProdCepMaxFiltersC},
                        {"cepstra_number", numCepsM, kProdCepMaxCepstraC}};
    for (Bound const& b : bounds) {
        if (b.value > b.limit) {
            KADO_THROW(std::invalid_argument((SPrintf("prod_cep: %s %d is above the limit of %d")
                                              << b.name << b.value << b.limit)
                                                 .str()));
        }
    }
    iOutputDimM = numCepsM;
    iFrameIndexM = 0;
}

double ProdCep::Hz2Mel(double f) const { return static_cast<double>(MelOfG(f / 700.0L)); }

// Bin k lies at k * sampling rate / transform size Hz. At 8000 Hz and 256 points, bin 32 is 1000
// Hz, about 1000 mel. iFFTSizeM is 0 until init() has set it, so this needs a prior init().
double ProdCep::Bin2Mel(double k) const
{
    return static_cast<double>(
        MelOfG(k * static_cast<long double>(iSamplingRateM) / (iFFTSizeM * 700.0L)));
}

double ProdCep::BinWarp2Mel(double k) const
{
    return static_cast<double>(MelOfG(k * static_cast<long double>(dBinFactorM)));
}

bool ProdCep::init_failed(std::string const& text)
{
    KADO_SET_ERROR(errorInfoM, text, errorBadSetupE);
    return false;
}

// Builds the tables that compute_frame() reads: first the sizes, then the band and its edges, then
// the channel and weight of each bin, then the cosine rows. A filter file, if named, is loaded
// over the bin tables at the end.
bool ProdCep::init()
{
    int const dim = inputM ? inputM->get_dim() : 0;
    iInputDimM = dim;
    if (dim < 1) {
        return init_failed(SPrintf("Dimension for features from previous front end is not valid "
                                   "(%d). It should be at least >= 1.")
                           << dim);
    }
    if (dim > 0x3fffffff) {
        return init_failed(SPrintf("Error: Dimension for features from previous front end (%d) "
                                   "is too large.")
                           << dim);
    }
    int const f = iFilterCountM;
    if (numCepsM < 1) {
        return init_failed(SPrintf("Error: Number of cepstra (%d) is not greater than 0.")
                           << static_cast<int>(numCepsM));
    }
    if (f < 1) {
        return init_failed(SPrintf("Error: Number of filter banks (%d) is not greater than 0.")
                           << f);
    }
    if (iSamplingRateM < 1) {
        return init_failed(SPrintf("Error: Sampling rate (%d) is not greater than 0.")
                           << static_cast<int>(iSamplingRateM));
    }
    iSpectrumBinsM = dim;
    iFFTSizeM = 2 * dim;
    long long const n = iFFTSizeM;
    // filterSumsM has two slots more than there are filters because a bin with channel -1 adds to
    // slot 0 and one with channel f - 1 adds to slot f + 1. With numCepsM of 1 the cosine table
    // has no rows.
    if (!ZeroFillG(spectrumM, dim) || !ZeroFillG(filterSumsM, f + 2LL) ||
        !ZeroFillG(melEdgesM, f + 1LL) || !ZeroFillG(channelM, n) || !ZeroFillG(weightM, n) ||
        !ZeroFillG(dctM, static_cast<long long>(numCepsM - 1) * f)) {
        KADO_SET_ERROR(errorInfoM, "No memory for the mel filter tables.", errorNoMemoryE);
        return false;
    }
    fWarpM = fVtlFactorM != 0.0f;
    long double const fs = iSamplingRateM;
    // c turns a bin number into the argument of MelOfG(). A vtl_factor of 0 means no warp; 8 gives
    // the divisor 1 + 8 / 64 = 1.125, which moves the bins above 0 to lower mel values.
    long double const c =
        fWarpM ? fs / ((1.0L + fVtlFactorM * 0.015625L) * n * 700.0L) : fs / (n * 700.0L);
    dBinFactorM = static_cast<double>(c);
    // make_band() must come first: make_bin_tables() reads the edges, the lower reference and the
    // bin range that it sets.
    if (!make_band(c)) return false;
    make_bin_tables(c);
    for (int i = 0; i + 1 < numCepsM; ++i) {
        for (int k = 0; k < f; ++k) {
            // Row i holds the cosine of order i + 1, so the constant row is left out;
            // compute_frame() puts the plain sum of the logs in the last output instead. For 24
            // filters the first entry is cos(pi / 48), about 0.998.
            dctM[static_cast<size_t>(i) * f + k] =
                static_cast<float>(std::cos(3.141592653589793 * (i + 1) * (k + 0.5) / f));
        }
    }
    if (szMelFilterM.empty()) return true;
    KADO_TRACE(loggerM, INFO, SPrintf("Loading mel filter: %s") << szMelFilterM);
    // Only a regular file: a FIFO would block the open for ever.
    if (ExistFileG(szMelFilterM) && !IsRegularFileG(szMelFilterM)) {
        return init_failed(SPrintf("Error: Mel filter file (%s) is not a regular file")
                           << szMelFilterM);
    }
    std::ifstream file(szMelFilterM.c_str());
    if (!file) {
        return init_failed(SPrintf("Error: Unable to open mel filter file (%s)") << szMelFilterM);
    }
    return load_filter(file);
}

// Sets the bin range and f + 1 edges, evenly spaced in mel. Edge e is the peak of filter e and the
// upper end of filter e - 1, so the last edge closes the last filter. Without adjust_mel_range the
// scale starts at 0 mel; with it, the cutoff frequencies set both ends.
bool ProdCep::make_band(long double c)
{
    int const f = iFilterCountM;
    int const d = iSpectrumBinsM;
    long double const n = iFFTSizeM;
    long double const fs = iSamplingRateM;
    long double const r = dMelRescaleM;
    long double lower = 0.0L;
    long double upper = 0.0L;
    long long first = 0;
    long long end = 0;
    if (!fAdjustMelRangeM) {
        end = std::min<long long>(TruncG(n * r / 2.0L), d);
        // The top lies one bin past the spectrum: 128 bins and a rescale of 1 give bin 129. With
        // 24 filters the top is divided into 25 steps, and the edges are steps 1 to 25.
        long double const top = MelOfG(TruncG((d + 1) * r) * c);
        for (int e = 0; e <= f; ++e)
            melEdgesM[e] = static_cast<double>((e + 1) * top / (f + 1));
        // numFilt: the filters up to the one whose upper edge reaches the
        // mel of the last bin.
        long double const last = MelOfG(TruncG((n - 1) / 2.0L) * c);
        // For a transform size of 256 the last bin is 127, near 2138 mel at 8000 Hz without warp.
        // With 24 filters and a rescale of 1, edge 23 is near 2067 and edge 24 near 2153, so the
        // loop stops at e = 24 and numFilt is 24.
        if (last <= melEdgesM[0]) {
            numFilt = 0;
        } else {
            numFilt = f;
            for (int e = 1; e <= f; ++e) {
                if (last <= melEdgesM[e]) {
                    numFilt = e;
                    break;
                }
            }
        }
        // The maximum cuts how many filters enter the cepstra, not their spacing: with 24 filters
        // and a maximum of 20, the edges are still laid out for 24.
        if (iMaxFilterCountM < f && numFilt > iMaxFilterCountM) numFilt = iMaxFilterCountM;
    } else {
        long double const h = fs / n;
        long double const binsPerHz = n / fs;
        dHzPerBinM = static_cast<double>(h);
        dBinsPerHzM = static_cast<double>(binsPerHz);
        // Half a bin is added so that the high cutoff rounds to the nearest bin, while the low one
        // is truncated. At 31.25 Hz per bin and a rescale of 1, 4000 Hz gives bin 128 and 100 Hz
        // gives bin 3, from 3.2.
        long long const top = TruncG((binsPerHz * fHighCutoffM + 0.5L) * r);
        first = TruncG(r * binsPerHz * fLowCutoffM);
        end = std::min<long long>(top, d);
        if (!fWarpM) {
            lower = MelOfG(first * fs / (n * 700.0L));
            upper = MelOfG(end * fs / (n * 700.0L));
        } else {
            // With a warp the band is widened by one and a half bins at each end where there is
            // room. At 31.25 Hz per bin a low cutoff of 100 Hz becomes 53.125 Hz, while one under
            // 46.875 Hz stays put so that it does not go below 0.
            long double const delta = 1.5L * h;
            long double low = fLowCutoffM;
            long double high = fHighCutoffM;
            if (delta <= low) low -= delta;
            // Raised only while it stays within the analysed band.
            if (high + delta <= d * h) high += delta;
            lower = MelOfG(low / 700.0L);
            upper = MelOfG(high / 700.0L);
            // Searches stop one bin past the spectrum: such a band is refused.
            first = 0;
            while (first <= d && !(MelOfG(first * c) >= lower))
                ++first;
            end = first;
            while (end <= d && !(MelOfG(end * c) >= upper || MelOfG(end * h / 700.0L) >= upper))
                ++end;
        }
        for (int e = 0; e <= f; ++e)
            melEdgesM[e] = static_cast<double>(lower + (e + 1) * (upper - lower) / (f + 1));
        numFilt = f;
    }
    dLowerMelM = static_cast<double>(lower);
    dUpperMelM = static_cast<double>(upper);
    if (first < 0) {
        return init_failed(SPrintf("Error: First bin (%d) of the mel filters is below 0.")
                           << static_cast<int>(std::max<long long>(first, -0x7fffffffLL)));
    }
    // The unwarped cases cap end at d with min(), so this is met when the warped search ran past
    // the spectrum; going on would index beyond spectrumM.
    if (end > d) {
        return init_failed(SPrintf("Error: End bin (%d) of the mel filters is above the number "
                                   "of spectrum bins (%d).")
                           << static_cast<int>(std::min<long long>(end, 0x7fffffffLL)) << d);
    }
    iFirstBinM = static_cast<int32_t>(std::min<long long>(first, d));
    iEndBinM = static_cast<int32_t>(end);
    return true;
}

// Gives each bin in the range the filter on whose falling side it lies, and its share there. With
// edges at 100 and 200 mel, a bin at 130 stops at i = 1, so its channel is 0 and its weight (200 -
// 130) / 100 = 0.7; compute_frame() adds the other 0.3 to the next filter.
void ProdCep::make_bin_tables(long double c)
{
    int const f = iFilterCountM;
    long double const reference = dLowerMelM;
    int i = 0;
    for (int k = iFirstBinM; k < iEndBinM; ++k) {
        long double const m = MelOfG(k * c);
        // A bin above the last edge stays with the last filter.
        while (i < f && melEdgesM[i] < m)
            ++i;
        long double const e = melEdgesM[i];
        // Below the first edge there is no earlier one, so the lower end of the band takes its
        // place, and the channel becomes -1.
        long double const below = i >= 1 ? static_cast<long double>(melEdgesM[i - 1]) : reference;
        channelM[k] = i - 1;
        weightM[k] = static_cast<float>((e - m) / (e - below));
    }
}

// The text holds a table size and then triples of bin, channel and weight. Entries are collected
// and checked before the tables are touched, so a refused entry leaves them as init() built them.
bool ProdCep::load_filter(std::istream& is)
{
    struct Entry {
        int bin;
        int channel;
        float weight;
    };
    int const f = iFilterCountM;
    if (channelM.empty() || iSpectrumBinsM < 1) {
        KADO_SET_ERROR(errorInfoM, "Error: Mel filter file read before the filter tables exist.",
                       errorStepFailedE);
        return false;
    }
    int size = 0;
    if (!(is >> size)) {
        KADO_SET_ERROR(errorInfoM, "Error: Mel filter file does not begin with a table size.",
                       errorBadSetupE);
        return false;
    }
    if (size < 1) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Error: Table size (%d) in mel filter file is not greater than 0.")
                           << size,
                       errorBadSetupE);
        return false;
    }
    int const bins = std::min(size, static_cast<int>(iSpectrumBinsM));
    std::vector<Entry> entries;
    for (;;) {
        int bin = 0;
        if (!(is >> bin)) break;
        int channel = 0;
        double weight = 0.0;
        if (!(is >> channel >> weight)) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Error: Entry for bin (%d) in mel filter file is incomplete.")
                               << bin,
                           errorBadSetupE);
            return false;
        }
        if (bin < 0 || bin >= bins) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Error: Bin (%d) in mel filter file is outside 0 .. %d.")
                               << bin << bins - 1,
                           errorBadSetupE);
            return false;
        }
        // This range keeps compute_frame() inside filterSumsM: channel -1 writes slots 0 and 1,
        // channel f - 1 writes slots f and f + 1.
        if (channel < -1 || channel >= f) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Error: Channel (%d) for bin (%d) in mel filter file is outside "
                                   "-1 .. %d.")
                               << channel << bin << f - 1,
                           errorBadSetupE);
            return false;
        }
        // The negated form also refuses a NaN, and the bound refuses values that the cast to float
        // below could not represent.
        if (!(std::fabs(weight) <= FLT_MAX)) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Error: Weight (%g) for bin (%d) in mel filter file is not a "
                                   "valid number.")
                               << weight << bin,
                           errorBadSetupE);
            return false;
        }
        entries.push_back(Entry{bin, channel, static_cast<float>(weight)});
    }
    // Entries at or above the transform length can never be used: the
    // tables keep at most that many.
    size_t const kept = static_cast<size_t>(std::min(size, static_cast<int>(iFFTSizeM)));
    if (channelM.resize(kept, 0) != 0 || weightM.resize(kept, 0.0f) != 0) {
        KADO_SET_ERROR(errorInfoM, "No memory for the mel filter tables.", errorNoMemoryE);
        return false;
    }
    int first = size;
    int last = 0;
    for (Entry const& entry : entries) {
        // When a bin occurs twice in the file, the later entry wins.
        channelM[entry.bin] = entry.channel;
        weightM[entry.bin] = entry.weight;
        first = std::min(first, entry.bin);
        last = std::max(last, entry.bin + 1);
    }
    iFirstBinM = first;
    // With no entries first equals size, which is at least 1, so an end of 1 makes the weighting
    // loop run zero times and each filter log becomes -50.
    iEndBinM = entries.empty() ? 1 : last;
    return true;
}

bool ProdCep::open_segment(ParamSet const& /*params*/)
{
    double const rate = InputSamplingRateG(inputM);
    double const own = iSamplingRateM;
    if (rate != 0.0 && std::fabs(rate - own) > 0.1) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("Sampling rate from previous module (%g) is different than sampling "
                           "rate in FFT module (%g).\nUse sampling rate defined in Cep module by "
                           "default :(%g).")
                       << rate << own << own);
    }
    propertiesM.insert("sampling_rate", static_cast<int>(iSamplingRateM));
    // The flag falls after init() has succeeded, so a failed setup is tried again at the next
    // open; read_frame() takes the flag as the sign that the tables exist.
    if (fFirstOpenM) {
        if (!init()) {
            KADO_ADD_INFO(errorInfoM, "Initialization failed in open segment.");
            return false;
        }
        fFirstOpenM = false;
    }
    iFrameIndexM = 0;
    return true;
}

void ProdCep::trace_result(int rc)
{
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("prod_cep::read_frame() rc=(%d) get_frame_index()=(%d)")
                   << rc << static_cast<int>(iFrameIndexM));
}

namespace {

FramePull const kProdCepPullC{"prod_cep",
                              "Received status error code when reading from previous front end.",
                              "Status code not supported.", errorStepFailedE};

}  // namespace

// One spectrum in, one cepstrum out, with nothing carried from frame to frame. That is why a null
// out can skip the computation here, and why a later open_segment() resets no more than the frame
// index. Wait, end and error codes from the pull are passed on as they are.
StatusCode ProdCep::read_frame(float* out, bool blocking, DataStatus* status)
{
    if (!SpectralInputReadyG(errorInfoM, "prod_cep", !fFirstOpenM, inputM, iInputDimM)) {
        trace_result(statusErrE);
        return statusErrE;
    }
    DataStatus frameStatus;
    frameStatus = dataInvalidE;
    StatusCode const rc = PullFrameG(*inputM, &spectrumM[0], iInputDimM, blocking, &frameStatus,
                                     errorInfoM, kProdCepPullC);
    if (rc != statusOkE) {
        trace_result(rc);
        return rc;
    }
    if (frameStatus == dataOkE) {
        if (out) compute_frame(out);
        if (status) *status = dataOkE;
    } else if (frameStatus == dataSilenceE) {
        if (status) *status = dataSilenceE;
    } else {
        KADO_SET_ERROR(errorInfoM,
                       frameStatus == dataInvalidE
                           ? "Error: Data from previous front end is invalid."
                           : "Error: Data status unknown for previous front end.",
                       errorGenericE);
        trace_result(statusErrE);
        return statusErrE;
    }
    ++iFrameIndexM;
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("prod_cep::read_frame() rc=(%d) data_status=(%d) get_frame_index()=(%d)")
                   << static_cast<int>(statusOkE) << static_cast<int>(frameStatus.get_word())
                   << static_cast<int>(iFrameIndexM));
    return statusOkE;
}

void ProdCep::compute_frame(float* out)
{
    int const f = iFilterCountM;
    float* const a = &spectrumM[0];
    for (int k = 0; k < iEndBinM; ++k)
        a[k] = std::sqrt(a[k]);
    float* const sums = &filterSumsM[0];
    std::fill(sums, sums + f + 2, 0.0f);
    for (int k = iFirstBinM; k < iEndBinM; ++k) {
        int const j = channelM[k];
        float const w = weightM[k];
        // The value of a bin is split in two: the share w goes to filter j, in slot j + 1, and the
        // rest to filter j + 1. With a value of 10 and w = 0.7, filter j gets 7 and the next gets
        // 3.
        sums[j + 1] += w * a[k];
        sums[j + 2] += a[k] - w * a[k];
    }
    // Slots 0 and f + 1 are skipped: they took the parts that fall outside the filters. The -50
    // stands for a sum of zero, whose logarithm is not finite; it is not a floor, since a sum of
    // 0.001 gives -60.
    for (int i = 1; i <= f; ++i)
        sums[i] = sums[i] > 0.0f ? 20.0f * std::log10(sums[i]) : -50.0f;
    float const* const logs = sums + 1;
    // With numFilt below F the rows keep their stride of F.
    for (int i = 0; i + 1 < numCepsM; ++i) {
        float const* const row = &dctM[static_cast<size_t>(i) * f];
        float acc = 0.0f;
        for (int k = 0; k < numFilt; ++k)
            acc += logs[k] * row[k];
        out[i] = acc;
    }
    float total = 0.0f;
    for (int k = 0; k < numFilt; ++k)
        total += logs[k];
    out[numCepsM - 1] = total;
}

}  // namespace Kado
