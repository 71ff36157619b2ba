// The example batch modules "read_text", "example_window",
// "example_melbin", "example_dct" and "example_scale".
#include "fe_example_kado.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "file_util_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// White space between the fields of a "read_text" line.
bool IsFieldSpaceS(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f' || ch == '\n';
}

// The next field of line from *pos on: its first character, and its end in
// *end; null when none is left.
char const* NextFieldS(char const* pos, char const* last, char const** end)
{
    // The scan is bounded by last, not by a null character, so it also ends correctly on an empty
    // line.
    while (pos < last && IsFieldSpaceS(*pos))
        ++pos;
    if (pos == last) return nullptr;
    char const* stop = pos;
    while (stop < last && !IsFieldSpaceS(*stop))
        ++stop;
    *end = stop;
    // To go on, the caller passes *end as the next pos. When null is returned, *end keeps its old
    // value.
    return pos;
}

int CountFieldsS(std::string const& line)
{
    char const* pos = line.data();
    char const* const last = pos + line.size();
    char const* end = nullptr;
    int count = 0;
    // Runs of white space count as one separator, so "  1.5   2 " has two fields.
    while ((pos = NextFieldS(pos, last, &end)) != nullptr) {
        ++count;
        pos = end;
    }
    return count;
}

// Converts the fields of line into out; false when one is not a number
// consumed entirely.  The line ends in a null character (a std::string), so
// strtod stops at the end of the last field.
bool ConvertFieldsS(std::string const& line, float* out)
{
    // The caller must provide room for CountFieldsS(line) values. Values converted before a bad
    // field stay in out.
    char const* pos = line.data();
    char const* const last = pos + line.size();
    char const* end = nullptr;
    while ((pos = NextFieldS(pos, last, &end)) != nullptr) {
        char* stop = nullptr;
        double const value = std::strtod(pos, &stop);
        // The number must stop exactly where the field does. For "1.5x" strtod stops at the x, and
        // for "abc" it does not move, so both are refused.
        if (stop != end) return false;
        *out++ = static_cast<float>(value);
        pos = end;
    }
    return true;
}

// Whether a "read_text" line is a comment: "#" as its first character
// other than a space or tab.
bool IsCommentLineS(std::string const& line)
{
    size_t const first = line.find_first_not_of(" \t");
    // An empty line, or one of spaces and tabs alone, is no comment; the caller drops it by its
    // field count.
    return first != std::string::npos && line[first] == '#';
}

// mel(f) of the binning module.
double MelS(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

}  // namespace

// ---------------------------------------------------------------------------
// read_text

FEExampleReadText::FEExampleReadText(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                                     FrontEndItf<float>* input)
    : FECtrlBuffer<float>(params, input)
{
    if (input) KADO_TRACE(loggerM, WARNING, "Input module for 'read_text' front end ignored.");
    double const rate = params.find_float("frames_per_sec", 0.0);
    // The property is set only for a positive rate. "example_window" looks for it on its input and
    // refuses to run without it.
    if (rate > 0.0) get_buffer().get_properties().insert("frames_per_sec", rate);
}

FEExampleReadText::~FEExampleReadText() {}

bool FEExampleReadText::process_segment(ParamSet const& params)
{
    // The file name comes from the segment's parameters, so one module can read a different file
    // for each segment.
    std::string const name = params.find_filename("file", std::string());
    if (name.empty()) {
        // A missing name throws, while a file that cannot be opened or parsed is reported through
        // errorInfoM and a false return.
        KADO_THROW(std::invalid_argument(
            "FEExampleReadText: No input filename supplied for 'read_text' front-end module."));
    }
    KADO_TRACE(loggerM, INFO, SPrintf("  Reading acous data from '%s' ...") << name);
    std::unique_ptr<std::istream> file(OpenInputFileG(name, false));
    if (!file) {
        KADO_SET_ERROR(errorInfoM, "Couldn't open file for reading: " + name, errorBadArgumentE);
        return false;
    }
    FEBuffer<float>& out = get_buffer();
    std::string line;
    int dim = -1;
    int frames = 0;
    while (std::getline(*file, line)) {
        if (IsCommentLineS(line)) continue;
        // A line of white space alone (a carriage return included) is blank.
        int const count = CountFieldsS(line);
        if (count == 0) continue;
        // The first data line fixes the dimension, and later ones must have the same number of
        // fields.
        if (dim < 0) dim = count;
        if (count != dim) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Line has invalid number of fields (%s): %s") << name << line,
                           errorBadContentE);
            return false;
        }
        // The buffer grows by one frame per data line, which relies on set_size() keeping the
        // frames already read. The frame pointer is fetched only after the resize, since the
        // storage may have moved.
        out.set_size(frames + 1, dim);
        if (!ConvertFieldsS(line, out.get_frame(frames))) {
            KADO_SET_ERROR(errorInfoM, SPrintf("Line has invalid field (%s): %s") << name << line,
                           errorBadContentE);
            return false;
        }
        ++frames;
    }
    return true;
}

// ---------------------------------------------------------------------------
// example_window

FEExampleWindow::FEExampleWindow(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                                 FrontEndItf<float>* input)
    : FECtrlBuffer<float>(params, input),
      framesPerSecM(params.find_float("frames_per_sec", 100.0)),
      windowSizeM(params.find_float("window_size", 250000.0)),
      fHammingM(params.find_bool("hamming", true))
{}

FEExampleWindow::~FEExampleWindow() {}

// Cuts a one-dimensional sample stream into overlapping frames. Times are in units of which a
// second has 10000000. At 16000 samples per second a sample lasts 625 units, so the default window
// of 250000 is 400 samples long, and 100 frames per second make a shift of 160 samples.
bool FEExampleWindow::process_segment(ParamSet const& /*params*/)
{
    FEBuffer<float> in;
    if (!ConvertFEToBufferG(get_input(), in, &errorInfoM)) return false;
    int const count = in.get_frame_count();
    // The dimension is checked before the frame count matters, so even an empty segment must be
    // one-dimensional.
    if (in.get_dim() != 1) {
        KADO_SET_ERROR(errorInfoM, "FEExampleWindow: requires 1-dim input.", errorBadArgumentE);
        return false;
    }
    double rate = 0.0;
    // The sample rate is a property of the input module, not of the data. An input that is no
    // FrontEndCtrl or lacks the property leaves the rate at 0, which is refused below.
    if (FrontEndCtrl<float>* ctrl = dynamic_cast<FrontEndCtrl<float>*>(get_input())) {
        if (ParamSet const* props = static_cast<FrontEndCtrl<float> const*>(ctrl)->get_properties())
            rate = props->find_float("frames_per_sec", 0.0);
    }
    // Written as a negation so that a rate that is not a number fails as well.
    if (!(rate > 0.0)) {
        KADO_SET_ERROR(errorInfoM, "FEExampleWindow: can't find sample rate.", errorBadArgumentE);
        return false;
    }
    KADO_TRACE(loggerM, VERBOSE, "I'm about to print out the sampling rate.");
    KADO_TRACE(loggerM, INFO, SPrintf("Sampling rate is %.1f samples/sec.") << rate);

    double const period = 10000000.0 / rate;
    double const length = windowSizeM / period;
    // A framesPerSecM of 0 makes the shift infinite, which the range check below refuses.
    double const shift = (10000000.0 / framesPerSecM) / period;
    // Truncation to int is defined only inside its range; a shift below one
    // sample would never move on.
    if (!(shift >= 1.0 && shift < double(INT_MAX))) {
        KADO_SET_ERROR(errorInfoM, "FEExampleWindow: frame shift below one sample or too large.",
                       errorBadArgumentE);
        return false;
    }
    if (!(length >= 0.0 && length < double(INT_MAX))) {
        KADO_SET_ERROR(errorInfoM, "FEExampleWindow: window length out of range.",
                       errorBadArgumentE);
        return false;
    }
    int const len = static_cast<int>(length);
    int const step = static_cast<int>(shift);
    // The window formula divides by len - 1, which would be 0 for a single sample.
    if (fHammingM && len < 2) {
        KADO_SET_ERROR(errorInfoM, "FEExampleWindow: Hamming window needs two samples or more.",
                       errorBadArgumentE);
        return false;
    }
    // Only full windows count. With 1000 samples, length 400 and shift 160 this gives 600 / 160 +
    // 1 = 4 frames; the last one covers samples 480 to 879 and the remaining 120 are dropped.
    int const frames = count < len ? 0 : (count - len) / step + 1;

    FEBuffer<float>& out = get_buffer();
    out.get_properties().insert("frames_per_sec", framesPerSecM);
    // "example_melbin" needs this period to work out the frequencies of its input.
    out.get_properties().insert("sampling_period", period);
    out.set_size(frames, len);
    // Without the Hamming window a length below one sample is allowed and truncates to 0, giving
    // frames without values.
    if (frames == 0 || len == 0) return true;

    std::vector<double> weights;
    if (fHammingM) {
        weights.resize(static_cast<size_t>(len));
        double const pi = std::acos(-1.0);
        for (int i = 0; i < len; ++i)
            weights[size_t(i)] = 0.54 - 0.46 * std::cos(2.0 * pi * i / (len - 1));
    }
    float const* samples = in.get_data();
    for (int f = 0; f < frames; ++f) {
        float const* from = samples + size_t(f) * size_t(step);
        float* to = out.get_frame(f);
        if (fHammingM) {
            for (int i = 0; i < len; ++i)
                to[i] = static_cast<float>(weights[size_t(i)] * from[i]);
        } else {
            std::memcpy(to, from, sizeof(float) * size_t(len));
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// example_melbin

FEExampleMelBin::FEExampleMelBin(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                                 FrontEndItf<float>* input)
    : FECtrlBuffer<float>(params, input),
      cBinsM(params.find_int("bins", 26)),
      fLogM(params.find_bool("log", true))
{}

FEExampleMelBin::~FEExampleMelBin() {}

// Sums the magnitudes of a complex spectrum into overlapping triangular channels spaced evenly on
// the mel scale. A frame is read as pairs of real and imaginary part. The channel positions and
// weights are the same for the whole segment, so they are worked out once before the frame loop.
bool FEExampleMelBin::process_segment(ParamSet const& /*params*/)
{
    FEBuffer<float> in;
    if (!ConvertFEToBufferG(get_input(), in, &errorInfoM)) return false;
    int const frames = in.get_frame_count();
    int const dim = in.get_dim();
    FEBuffer<float>& out = get_buffer();
    out.set_size(frames, cBinsM);

    double period = 0.0;
    if (FrontEndCtrl<float>* ctrl = dynamic_cast<FrontEndCtrl<float>*>(get_input())) {
        if (ParamSet const* props = static_cast<FrontEndCtrl<float> const*>(ctrl)->get_properties())
            period = props->find_float("sampling_period", 0.0);
    }
    // Without the period the pairs have no known frequency, so there is no fallback.
    if (!(period > 0.0)) {
        KADO_SET_ERROR(errorInfoM,
                       "FEExampleMelBin: input module missing 'sampling_period' property.",
                       errorBadArgumentE);
        return false;
    }
    int const bins = cBinsM;
    if (frames == 0 || bins == 0) return true;

    // The channel centres and, per pair, the lower channel and its weight.
    int const pairs = dim / 2;
    // The distance between pairs in Hz. For 512 values and a period of 625 it is 31.25, so the 256
    // pairs reach up to 8000 Hz.
    double const step = 10000000.0 / (double(dim) * period);
    double const top = MelS(pairs * step);
    std::vector<double> centre(size_t(bins) + 1);
    for (int m = 0; m <= bins; ++m)
        centre[size_t(m)] = (m + 1) * top / (bins + 1);
    std::vector<int> lower(size_t(pairs > 0 ? pairs : 0));
    std::vector<double> weight(lower.size());
    int j = 0;
    // Pair 0, at frequency zero, is left out here and in the summing loop.
    for (int k = 1; k < pairs; ++k) {
        double const v = MelS(k * step);
        // The mel value rises with k, so j never has to go back and one pass over the centres is
        // enough.
        while (j < bins && centre[size_t(j)] < v)
            ++j;
        double const below = j > 0 ? centre[size_t(j) - 1] : 0.0;
        // The lower channel is -1 for a pair up to the first centre; its lower edge is then 0 mel.
        lower[size_t(k)] = j - 1;
        // The nearer centre gets the larger share. Between centres 100 and 200 a value of 125
        // gives 0.75 to the lower channel and leaves 0.25 for the upper.
        weight[size_t(k)] = (centre[size_t(j)] - v) / (centre[size_t(j)] - below);
    }

    for (int t = 0; t < frames; ++t) {
        float const* x = in.get_frame(t);
        float* y = out.get_frame(t);
        std::fill(y, y + bins, 0.0f);
        for (int k = 1; k < pairs; ++k) {
            double const re = x[2 * k];
            double const im = x[2 * k + 1];
            double const a = std::sqrt(re * re + im * im);
            int const lo = lower[size_t(k)];
            double const w = weight[size_t(k)];
            // At either end one of the two channels does not exist, and its share is dropped. For
            // lo = -1 only channel 0 receives something, for lo = bins - 1 only the last one.
            if (lo >= 0) y[lo] = static_cast<float>(y[lo] + w * a);
            if (lo + 1 < bins) y[lo + 1] = static_cast<float>(y[lo + 1] + (1.0 - w) * a);
        }
        if (fLogM) {
            for (int m = 0; m < bins; ++m)
                y[m] = y[m] > 1.0f ? std::log(y[m]) : 0.0f;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// example_dct

FEExampleDCT::FEExampleDCT(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                           FrontEndItf<float>* input)
    : FECtrlBuffer<float>(params, input), cCoeffsM(params.find_int("coeffs", 12))
{}

FEExampleDCT::~FEExampleDCT() {}

// Projects a frame on cosines of rising frequency, coefficient by coefficient. The cosines depend
// only on the dimension, so they are normally tabulated once for the segment.
bool FEExampleDCT::process_segment(ParamSet const& /*params*/)
{
    FEBuffer<float> in;
    if (!ConvertFEToBufferG(get_input(), in, &errorInfoM)) return false;
    int const frames = in.get_frame_count();
    int const dim = in.get_dim();
    FEBuffer<float>& out = get_buffer();
    out.set_size(frames, cCoeffsM);
    // A dimension of 0 has to stop here, because the scale and the cosines divide by it.
    if (frames > 0 && dim == 0) {
        KADO_SET_ERROR(errorInfoM, "FEExampleDCT: input frames without values.", errorBadArgumentE);
        return false;
    }
    int const coeffs = cCoeffsM;
    if (frames == 0 || coeffs == 0) return true;

    // The cosines of all (j, i), when the table is of a sensible size.
    double const pi = std::acos(-1.0);
    double const scale = std::sqrt(2.0 / dim);
    // The j + 1 skips the constant term, so a frame of equal values gives zeros up to rounding.
    // For dimension 2 the frame {1, -1} gives 0.707 + 0.707 = 1.414 as its first coefficient.
    auto cosine = [&](int j, int i) { return std::cos(pi * (j + 1) * (i + 0.5) / dim); };
    size_t const cells = size_t(coeffs) * size_t(dim);
    // The limit is 4194304 entries, or 32 MiB of doubles; 12 coefficients of 26 values need only
    // 312. Beyond it the table stays empty and the cosines are computed as they are used, which is
    // slower but gives the same sums.
    bool const tabled = cells <= (size_t(1) << 22);
    std::vector<double> table(tabled ? cells : 0);
    for (size_t c = 0; c < table.size(); ++c)
        table[c] = cosine(int(c / size_t(dim)), int(c % size_t(dim)));

    for (int t = 0; t < frames; ++t) {
        float const* x = in.get_frame(t);
        float* y = out.get_frame(t);
        for (int j = 0; j < coeffs; ++j) {
            // The sum is kept in double and rounded to float only after scaling.
            double sum = 0.0;
            double const* row = tabled ? table.data() + size_t(j) * size_t(dim) : nullptr;
            for (int i = 0; i < dim; ++i)
                sum += x[i] * (row ? row[i] : cosine(j, i));
            y[j] = static_cast<float>(scale * sum);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// example_scale

FEExampleScale::FEExampleScale(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                               FrontEndItf<float>* input)
    : FECtrlBuffer<float>(params, input),
      factorM(static_cast<float>(params.find_float("factor", 1.0)))
{}

FEExampleScale::~FEExampleScale() {}

// Multiplies the segment by one constant. Frame limits do not matter for this, so the data are
// treated as a single run of frames * dim values.
bool FEExampleScale::process_segment(ParamSet const& /*params*/)
{
    FEBuffer<float> in;
    if (!ConvertFEToBufferG(get_input(), in, &errorInfoM)) return false;
    int const frames = in.get_frame_count();
    int const dim = in.get_dim();
    FEBuffer<float>& out = get_buffer();
    out.set_size(frames, dim);
    // The factors are widened before multiplying, so a long segment does not overflow an int.
    size_t const n = size_t(frames) * size_t(dim);
    float const* x = in.get_data();
    float* y = out.get_data();
    for (size_t i = 0; i < n; ++i)
        y[i] = factorM * x[i];
    return true;
}

// ---------------------------------------------------------------------------
// Registration, in this order.

namespace {

ObjectFactory<FrontEndTrivial<FEExampleScale>, FrontEnd<float>, 0> const fetScaleS("example_scale");
ObjectFactory<FrontEndTrivial<FEExampleWindow>, FrontEnd<float>, 0> const fetWindowS(
    "example_window");
ObjectFactory<FrontEndTrivial<FEExampleMelBin>, FrontEnd<float>, 0> const fetMelBinS(
    "example_melbin");
ObjectFactory<FrontEndTrivial<FEExampleDCT>, FrontEnd<float>, 0> const fetDCTS("example_dct");
ObjectFactory<FrontEndTrivial<FEExampleReadText>, FrontEnd<float>, 0> const fetReadTextS(
    "read_text");
// The same module class under a second name, registered through FECtrlFactory and not through the
// FrontEndTrivial wrapper.
FECtrlFactory<FEExampleScale> const fetAltScaleS("example_scale_alt");

}  // namespace

}  // namespace Kado
