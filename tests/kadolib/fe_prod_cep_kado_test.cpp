// ProdCep: mel cepstra of power spectra, checked against a reference built
// here in double from the mel edges directly, one triangle per filter.
#include "fe_prod_cep_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "assembly_frames.h"
#include "fe_prod_fft_kado.h"
#include "fe_signal_module_test.h"
#include "kado_log_capture.h"
#include "master_logger_test.h"
#include "object_factory_kado.h"
#include "pcm_connector2_kado.h"
#include "scripted_frame_source.h"
#include "task_kado.h"
#include "test_util.h"

namespace {
namespace fe_prod_cep_kado_test {

using Kado::DataStatus;
using Kado::ParamSet;
using Kado::ProdCep;
using kado_test::ScriptedFrame;
using kado_test::ScriptedFrameSource;
using ::testing::HasSubstr;

using kado_test::Keys;
using kado_test::Params;

// x is a frequency already divided by 700, so callers pass k * c and not Hz. With the default c,
// bin 127 lies at 3968.75 Hz, x is 5.67 and the result is 2138.55 mel.
double Mel(double x) { return 2595.0 * std::log10(1.0 + x); }

// The filter bank as triangles on the mel axis: filter f rises from
// edges[f - 1] (lower for f = 0) to edges[f] and falls to edges[f + 1]; bin
// k lies at mel Mel(k * c).
struct MelReference {
    // Width of one bin in Hz over 700, with any warping already divided in. For 256 points at 8
    // kHz without warping it is 31.25 / 700 = 0.0446.
    double c = 0.0;
    // Bins run from first up to but not including end, so a spectrum handed to log_filters() must
    // hold at least end values.
    int first = 0;
    int end = 0;
    // Left foot of filter 0 in mel, needed because edges has no entry before the first peak.
    double lower = 0.0;
    // Rising mel values, one more than there are filters: the last entry is just the right foot of
    // the last filter.
    std::vector<double> edges;
    // How many filters, counted from filter 0, enter the cepstra. Whoever builds the bank must set
    // it, because at 0 cepstra_of() returns nothing but zeros.
    int filters_used = 0;
    // Output size. The last slot holds the plain sum of the logs, so 13 means 12 cosine terms and
    // that sum.
    int cepstra = 13;

    // 25 edges make 24 filters. The edges must be filled first: an empty vector gives -1, which is
    // no size for the vectors built from it.
    int filters() const { return static_cast<int>(edges.size()) - 1; }

    // Runs over the bins on the outside and the filters on the inside, testing each bin against
    // each triangle. That is slow but keeps the reference free of any table of channels and
    // weights.
    std::vector<double> log_filters(std::vector<float> const& power) const
    {
        int const f_count = filters();
        std::vector<double> sums(f_count, 0.0);
        for (int k = first; k < end; ++k) {
            // The triangles weight magnitudes and not powers, so the root is taken before summing
            // and the log further down uses the factor 20.
            double const a = std::sqrt(static_cast<double>(power[k]));
            double const m = Mel(k * c);
            for (int f = 0; f < f_count; ++f) {
                double const lo = f == 0 ? lower : edges[f - 1];
                double const peak = edges[f];
                double const hi = edges[f + 1];
                // The tests are strict at the left foot and inclusive at the peak. A bin exactly
                // on lo adds nothing, and a bin exactly on the peak counts once, with weight 1.
                // Between two peaks a bin feeds both filters, with weights that add up to 1.
                if (m > lo && m <= peak) sums[f] += a * (m - lo) / (peak - lo);
                if (m > peak && m <= hi) sums[f] += a * (hi - m) / (hi - peak);
            }
        }
        std::vector<double> logs(f_count);
        // The value -50 replaces the log of zero alone and is no lower limit: a sum of 0.001 gives
        // -60.
        for (int f = 0; f < f_count; ++f)
            logs[f] = sums[f] > 0.0 ? 20.0 * std::log10(sums[f]) : -50.0;
        return logs;
    }

    // Split from log_filters() so that a test can supply its own filter logs, as the filter file
    // test does. The angle is divided by the number of filters in the bank, not by filters_used.
    std::vector<double> cepstra_of(std::vector<double> const& logs) const
    {
        int const f_count = filters();
        std::vector<double> out(cepstra, 0.0);
        // The cosines start at order i + 1, because order 0, the plain sum, goes to the last slot
        // instead. With cepstra at 1 this loop does not run.
        for (int i = 0; i + 1 < cepstra; ++i)
            for (int k = 0; k < filters_used; ++k)
                out[i] += logs[k] * std::cos(kado_test::kPi * (i + 1) * (k + 0.5) / f_count);
        // A level common to the whole bank cancels in the cosine terms and shows up here: 24
        // filters at -50 give -1200.
        for (int k = 0; k < filters_used; ++k)
            out[cepstra - 1] += logs[k];
        return out;
    }

    std::vector<double> operator()(std::vector<float> const& power) const
    {
        return cepstra_of(log_filters(power));
    }
};

// The bank over the whole spectrum of 128 bins at 8 kHz; vtl warps.
MelReference WholeSpectrum(double vtl = 0.0)
{
    MelReference r;
    // A vtl of 6.4 gives the factor 1 + 6.4 / 64 = 1.1, which divides the frequency of each bin.
    // At 0 the factor is 1 and nothing is warped.
    r.c = 8000.0 / ((1.0 + vtl / 64.0) * 256 * 700);
    r.end = 128;
    // The range ends at the mel of position 129, beyond the last bin, 127. It is cut into 25 equal
    // steps, so without warping the peaks lie 2153.53 / 25 = 86.14 mel apart and the last edge is
    // the top itself.
    double const top = Mel(129 * r.c);
    for (int f = 0; f <= 24; ++f)
        r.edges.push_back((f + 1) * top / 25);
    // The mel of the last bin lies above edge 23 and not above edge 24.
    double const last = Mel(127 * r.c);
    // With the last bin between these two edges, filter 23 still receives its falling side, which
    // is why all 24 filters are counted as used. A change to c or to the edges that breaks this
    // needs another filters_used.
    EXPECT_GT(last, r.edges[23]);
    EXPECT_LE(last, r.edges[24]);
    r.filters_used = 24;
    return r;
}

// Repeatable noise: the same seed gives the same spectrum, so a failure can be run again. The
// unsigned state wraps around by design.
std::vector<float> RandomSpectrum(uint32_t seed, int bins = 128)
{
    std::vector<float> power(bins);
    uint32_t state = seed;
    for (float& p : power) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after a short period, so 8 of them are dropped.
        // The values are whole numbers from 0 to 999999, which a float holds exactly.
        p = static_cast<float>((state >> 8) % 1000000);
    }
    return power;
}

void ExpectCepstraNear(std::vector<double> const& expected, std::vector<float> const& actual,
                       std::string const& what)
{
    // A size mismatch leaves this helper before the loop could index past the shorter vector. The
    // calling test goes on, since the assertion returns from the helper alone.
    ASSERT_EQ(expected.size(), actual.size()) << what;
    // The allowance has a fixed part for coefficients near 0 and a part that grows with the value:
    // at -1200 it is 0.005 + 0.024 = 0.029.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(expected[i], actual[i], 5e-3 + 2e-5 * std::fabs(expected[i]))
            << what << " coefficient " << i;
}

// Spectra as frames of 128 bins, dataOkE.
ScriptedFrameSource SpectrumSource(std::vector<std::vector<float>> const& spectra)
{
    std::vector<ScriptedFrame> frames;
    for (auto const& s : spectra)
        frames.push_back({s, Kado::dataOkE});
    // The last argument is the answer once the frames have run out, so a module reading this
    // source ends its segment normally.
    return ScriptedFrameSource(128, frames, Kado::statusEofE);
}

std::vector<float> ReadOne(ProdCep& module, DataStatus* status = nullptr)
{
    // The fill of -7 makes an unwritten output stand out. A failed read is reported but does not
    // stop the caller, which then compares these values.
    std::vector<float> out(module.get_dim(), -7.0f);
    EXPECT_EQ(Kado::statusOkE, module.read_frame(out.data(), true, status))
        << module.get_error_info().get_message();
    return out;
}

struct ProdCepTest : kado_test::MasterLoggerTest {};

TEST_F(ProdCepTest, DefaultBankMatchesTheReference)
{
    double const c = 8000.0 / (256 * 700);
    // Worked values that pin the reference itself before it is used. They also show the order that
    // WholeSpectrum() relies on: 2067.39 < 2138.55 < 2153.53.
    EXPECT_NEAR(2153.53, Mel(129 * c), 0.01);
    EXPECT_NEAR(2138.55, Mel(127 * c), 0.01);
    EXPECT_NEAR(2067.39, 24 * Mel(129 * c) / 25, 0.01);
    MelReference const reference = WholeSpectrum();

    std::vector<std::vector<float>> spectra;
    for (uint32_t seed = 1; seed <= 5; ++seed)
        spectra.push_back(RandomSpectrum(seed));
    ScriptedFrameSource source = SpectrumSource(spectra);
    ProdCep module(ParamSet(), nullptr, &source);
    EXPECT_EQ(13, module.get_dim());
    ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
    EXPECT_EQ(8000, module.get_properties()->find_int("sampling_rate", 0));
    for (size_t t = 0; t < spectra.size(); ++t) {
        // Bit 256 belongs to the caller and must survive the read, while the invalid mark must be
        // replaced by dataOkE. A fresh word per frame makes each read prove both.
        DataStatus status(256u | Kado::dataInvalidE);
        ExpectCepstraNear(reference(spectra[t]), ReadOne(module, &status),
                          "frame " + std::to_string(t));
        EXPECT_EQ(256u | Kado::dataOkE, status.get_word());
    }
    EXPECT_EQ(5, module.get_frame_index());
    // The end of the input needs no output buffer and must not count as a frame.
    EXPECT_EQ(Kado::statusEofE, module.read_frame(nullptr, true, nullptr));
}

TEST_F(ProdCepTest, WarpingDividesEveryBinFrequency)
{
    MelReference const reference = WholeSpectrum(6.4);
    // Pins the factor 1.1 by hand, so that an error in the warping formula of the reference cannot
    // hide behind the same error in the module.
    EXPECT_NEAR(8000.0 / (1.1 * 256 * 700), reference.c, 1e-12);
    std::vector<float> const spectrum = RandomSpectrum(11);
    ScriptedFrameSource source = SpectrumSource({spectrum});
    ProdCep module(Params({{"vtl_factor", "6.4"}}), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    ExpectCepstraNear(reference(spectrum), ReadOne(module), "warped");
}

TEST_F(ProdCepTest, AZeroFrameGivesTheFloorInEveryFilter)
{
    ScriptedFrameSource source = SpectrumSource({std::vector<float>(128, 0.0f)});
    ProdCep module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));
    std::vector<float> const out = ReadOne(module);
    // All logs are equal here, and the cosines of each order sum to zero over the 24 filters, so
    // just the last coefficient is left: 24 * -50 = -1200.
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(0.0f, out[i], 1e-3) << i;
    EXPECT_FLOAT_EQ(-1200.0f, out[12]);
}

TEST_F(ProdCepTest, AdjustedRangeStartsAtTheLowCutoff)
{
    MelReference reference;
    reference.c = 8000.0 / (256 * 700);
    // The cutoff of 200 Hz lies at 200 / 31.25 = 6.4 bins, and the range starts at the whole bin
    // 6. The foot of filter 0 is then the mel of bin 6, not of 200 Hz, so bin 6 itself has weight
    // 0.
    reference.first = 6;
    reference.end = 128;
    reference.lower = Mel(6 * reference.c);
    // The adjusted range ends at position 128, which is 4000 Hz, whereas the default bank of
    // WholeSpectrum() ends at 129.
    double const upper = Mel(128 * reference.c);
    for (int f = 0; f <= 24; ++f)
        reference.edges.push_back(reference.lower + (f + 1) * (upper - reference.lower) / 25);
    reference.filters_used = 24;

    // Energy in bins 0 to 5 alone, large enough to show up at once if the module read below the
    // range. The result must equal that of a zero frame.
    std::vector<float> low_only(128, 0.0f);
    for (int k = 0; k < 6; ++k)
        low_only[k] = 1e6f;
    std::vector<float> const spectrum = RandomSpectrum(3);
    ScriptedFrameSource source = SpectrumSource({low_only, spectrum});
    ProdCep module(Params({{"adjust_mel_range", "true"}, {"low_cuttoff_freq", "200"}}), nullptr,
                   &source);
    ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
    std::vector<float> const floor = ReadOne(module);
    EXPECT_FLOAT_EQ(-1200.0f, floor[12]);
    ExpectCepstraNear(reference(spectrum), ReadOne(module), "adjusted");
}

TEST_F(ProdCepTest, OneCepstrumIsTheLogSum)
{
    std::vector<float> const spectrum = RandomSpectrum(5);
    ScriptedFrameSource source = SpectrumSource({spectrum});
    ProdCep module(Params({{"cepstra_number", "1"}}), nullptr, &source);
    EXPECT_EQ(1, module.get_dim());
    ASSERT_TRUE(module.open_segment(ParamSet()));
    MelReference reference = WholeSpectrum();
    // With one cepstrum the single slot is also the last one, so it carries the log sum and no
    // cosine term.
    reference.cepstra = 1;
    ExpectCepstraNear(reference(spectrum), ReadOne(module), "log sum");
}

TEST_F(ProdCepTest, SilencePassesAndBadFramesAreErrors)
{
    // The module takes these in order: silence, invalid, a word with an unknown bit, an empty
    // word, and then the error status of the source itself.
    std::vector<ScriptedFrame> frames = {{std::vector<float>(128, 1.0f), Kado::dataSilenceE},
                                         {std::vector<float>(128, 1.0f), Kado::dataInvalidE},
                                         {std::vector<float>(128, 1.0f), 8u},
                                         {std::vector<float>(128, 1.0f), 0u}};
    ScriptedFrameSource source(128, frames, Kado::statusErrE);
    ProdCep module(ParamSet(), nullptr, &source);
    ASSERT_TRUE(module.open_segment(ParamSet()));

    std::vector<float> out(13, -7.0f);
    DataStatus status(256u | Kado::dataOkE);
    ASSERT_EQ(Kado::statusOkE, module.read_frame(out.data(), true, &status));
    EXPECT_EQ(256u | Kado::dataSilenceE, status.get_word());
    // Silence is passed on without computing anything: the buffer keeps its fill, yet the frame is
    // counted and its status handed over.
    EXPECT_EQ(std::vector<float>(13, -7.0f), out);
    EXPECT_EQ(1, module.get_frame_index());

    struct Case {
        char const* message;
        int code;
    } const cases[] = {{"Error: Data from previous front end is invalid.", -1},
                       {"Error: Data status unknown for previous front end.", -1},
                       {"Error: Data status unknown for previous front end.", -1},
                       {"Received status error code when reading from previous front end.", 7}};
    // Each failed read still uses up one input frame, which is how the next case gets its turn.
    // The code is -1 for faults the module finds itself and 7 where it hands on the code of the
    // source.
    for (Case const& c : cases) {
        EXPECT_EQ(Kado::statusErrE, module.read_frame(out.data(), true, &status));
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
        EXPECT_EQ(c.code, module.get_error_info().get_code());
    }
    // Failed reads leave the count where the silence frame put it.
    EXPECT_EQ(1, module.get_frame_index());

    ScriptedFrameSource waiting(128, {}, Kado::statusWaitE);
    ProdCep reader(ParamSet(), nullptr, &waiting);
    ASSERT_TRUE(reader.open_segment(ParamSet()));
    // The same wait answer is legal for a caller that does not block and an error for one that
    // does, because a blocking read has promised to return a frame or an end.
    EXPECT_EQ(Kado::statusWaitE, reader.read_frame(out.data(), false, &status));
    EXPECT_EQ(Kado::statusErrE, reader.read_frame(out.data(), true, &status));
    EXPECT_THAT(reader.get_error_info().get_message(),
                HasSubstr("Received wait status on read_frame() when blocking is requested."));
}

struct CepInitFailure {
    char const* name;
    Keys keys;
    int input_dim;
    // A part of the expected error text, not the whole: the message also carries the summary line
    // checked in the test.
    char const* message;
};

class ProdCepInitFailures : public ::testing::TestWithParam<CepInitFailure> {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }
};

TEST_P(ProdCepInitFailures, FirstOpenFailsAndTriesAgainLater)
{
    CepInitFailure const& c = GetParam();
    ScriptedFrameSource source(c.input_dim, ScriptedFrameSource::numbered(2, c.input_dim),
                               Kado::statusEofE);
    ProdCep module(Params(c.keys), nullptr, &source);
    // The second attempt shows that a failed open is not remembered as done: the checks run again
    // and report the same reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(module.open_segment(ParamSet()));
        EXPECT_EQ(4, module.get_error_info().get_code());
        EXPECT_THAT(module.get_error_info().get_message(), HasSubstr(c.message));
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Initialization failed in open segment."));
    }
    EXPECT_EQ(Kado::statusErrE, module.read_frame(nullptr, true, nullptr));
    // A module that did not open must refuse the read before it touches its input, although the
    // source may have frames ready.
    EXPECT_EQ(0, source.reads());
}

// Each case breaks one check and leaves the others satisfied. The cutoff of -100 Hz, for instance,
// is -100 / 31.25 = -3.2 bins and is reported as -3. The names become part of the test names, so
// they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checks, ProdCepInitFailures,
    ::testing::Values(
        CepInitFailure{"no_dimension",
                       {},
                       0,
                       "Dimension for features from previous front end is not valid (0). It "
                       "should be at least >= 1."},
        CepInitFailure{"no_cepstra",
                       {{"cepstra_number", "0"}},
                       128,
                       "Error: Number of cepstra (0) is not greater than 0."},
        CepInitFailure{"no_filters",
                       {{"filter_banks_number", "0"}},
                       128,
                       "Error: Number of filter banks (0) is not greater than 0."},
        CepInitFailure{"no_rate",
                       {{"sampling_rate", "0"}},
                       128,
                       "Error: Sampling rate (0) is not greater than 0."},
        CepInitFailure{"negative_low_cutoff",
                       {{"adjust_mel_range", "true"}, {"low_cuttoff_freq", "-100"}},
                       128,
                       "Error: First bin (-3) of the mel filters is below 0."},
        CepInitFailure{
            "warped_band_beyond_spectrum",
            {{"adjust_mel_range", "true"}, {"vtl_factor", "-6.4"}, {"high_cuttoff_freq", "8000"}},
            128,
            "Error: End bin (129) of the mel filters is above the number of spectrum "
            "bins (128)."},
        CepInitFailure{"missing_filter_file",
                       {{"mel_filter", "/nonexistent/mel.txt"}},
                       128,
                       "Error: Unable to open mel filter file (/nonexistent/mel.txt)"}),
    [](::testing::TestParamInfo<CepInitFailure> const& info) { return info.param.name; });

// A mel filter file in a temporary folder and a module reading it.
struct FilterFileTest : kado_test::MasterLoggerTest {
    // Uses one file name for all calls, so a module must have been opened, and its file read,
    // before the next call replaces the text.
    ParamSet file_params(std::string const& text)
    {
        kado_test::write_file(dir.file("mel.txt"), text);
        return Params({{"mel_filter", dir.file("mel.txt")}});
    }
    kado_test::TempDir dir;
};

struct FilterFileCase {
    char const* text;
    // Expected log filter outputs other than -50: (filter, share of a_5).
    std::vector<std::pair<int, double>> shares;
};

TEST_F(FilterFileTest, TriplesReplaceTheComputedBank)
{
    // The first number is a size that bins must stay below; then come triples of bin, channel and
    // weight w. The bin gives w to its channel and 1 - w to the channel above: weight 0.25 at
    // channel 3 leaves 0.75 for filter 4.
    FilterFileCase const cases[] = {
        {"256\n5 3 0.25\n", {{3, 0.25}, {4, 0.75}}},
        // The last triple of a bin counts.
        {"256\n5 9 0.5\n5 3 0.25\n", {{3, 0.25}, {4, 0.75}}},
        // Channel -1: only the rising share, to filter 0.
        {"256 5 -1 0.25", {{0, 0.75}}},
        // The share beyond the last filter is dropped.
        {"256\n5 23 0.25\n", {{23, 0.25}}},
        // Reading stops at the first bin that is not a number.
        {"256\n5 3 0.25\nend 1 2 3\n", {{3, 0.25}, {4, 0.75}}},
    };
    std::vector<float> spectrum = RandomSpectrum(9);
    // Bin 5 is the one bin the files mention, so its magnitude alone decides the result. It must
    // be above 0, or the expected logs below would be infinite.
    double const a5 = std::sqrt(static_cast<double>(spectrum[5]));
    MelReference const reference = WholeSpectrum();
    for (FilterFileCase const& c : cases) {
        ScriptedFrameSource source = SpectrumSource({spectrum});
        ProdCep module(file_params(c.text), nullptr, &source);
        ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
        // Filters without a share get no input at all and stay at the floor, so the whole expected
        // bank can be written down without triangles.
        std::vector<double> logs(24, -50.0);
        for (auto const& share : c.shares)
            logs[share.first] = 20.0 * std::log10(share.second * a5);
        ExpectCepstraNear(reference.cepstra_of(logs), ReadOne(module), c.text);
    }
}

TEST_F(FilterFileTest, HostileFilesAreRefusedAndChangeNothing)
{
    // A bin has two limits, the 128 bins of the input and the size in the file, and the first and
    // third texts each cross one of them. Where a good triple comes before a broken one, the good
    // one must not take effect either.
    char const* const hostile[] = {
        "256\n128 0 0.5\n",  // bin at D
        "256\n-1 0 0.5\n",   // negative bin
        "100\n100 0 0.5\n",  // bin at n
        "256\n5 24 0.5\n",   // channel at F
        "256\n5 -2 0.5\n",   // channel below -1
        "256 5 3",           // incomplete triple
        "256\n5 3 0.5\n6 2",
        "256\n5 3 1e300\n",  // no float
        "-5\n",              // size below 1
        "0\n",
        "",
        "size\n",
        "99999999999999\n5 3 0.5\n",
    };
    std::vector<float> const spectrum = RandomSpectrum(4);
    MelReference const reference = WholeSpectrum();
    for (char const* text : hostile) {
        ScriptedFrameSource source = SpectrumSource({spectrum});
        ProdCep module(file_params(text), nullptr, &source);
        EXPECT_FALSE(module.open_segment(ParamSet())) << text;
        EXPECT_EQ(4, module.get_error_info().get_code()) << text;
        EXPECT_THAT(module.get_error_info().get_message(),
                    HasSubstr("Initialization failed in open segment."));

        // Read into a working module, the same file leaves its bank as it was.
        ScriptedFrameSource plain_source = SpectrumSource({spectrum});
        ProdCep plain(ParamSet(), nullptr, &plain_source);
        // The module must be open first, so that it has a computed bank to lose. The frame read
        // after the refused load then shows that this bank is still in use.
        ASSERT_TRUE(plain.open_segment(ParamSet()));
        std::istringstream is(text);
        EXPECT_FALSE(plain.load_filter(is)) << text;
        ExpectCepstraNear(reference(spectrum), ReadOne(plain), text);
    }
}

TEST(ProdCepSamplingRate, AMismatchWithTheInputIsWarnedAndTheOwnRateKept)
{
    kado_test::LogCapture log("WARNING");
    ScriptedFrameSource audio(80, {}, Kado::statusEofE);
    Kado::ProdFFT fft(Params({{"sampling_rate", "16000"}}), nullptr, &audio);
    ProdCep module(ParamSet(), nullptr, &fft);
    // The FFT is opened before the cepstra because its dimension is 0 until then, and ProdCep
    // refuses an input of dimension 0.
    ASSERT_TRUE(fft.open_segment(ParamSet()));
    ASSERT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
    // The FFT may log a warning about its own input, so the text searched for includes the part
    // naming the Cep module.
    EXPECT_EQ(1, log.count("Sampling rate from previous module (16000) is different than "
                           "sampling rate in FFT module (8000).\nUse sampling rate defined in Cep "
                           "module by default :(8000)."));
    EXPECT_EQ(8000, module.get_properties()->find_int("sampling_rate", 0));
    EXPECT_EQ(Kado::statusEofE, module.read_frame(nullptr, true, nullptr));
}

TEST(FrontEndChain, PcmConnectorPowerSpectrumAndCepstraByRegisteredName)
{
    kado_test::ensure_master_logger();
    ParamSet pcm_params;
    pcm_params.insert("audio_format", "short_linear");
    pcm_params.insert("frame_shift", 80);
    Kado::Task task("front_end");
    Kado::PcmConnector2 pcm(pcm_params, &task);

    std::unique_ptr<Kado::FrontEnd<float>> fft_type(
        Kado::NewFrontEndG<float>(Params({{"type", "prod_fft"}})));
    std::unique_ptr<Kado::FrontEnd<float>> cep_type(
        Kado::NewFrontEndG<float>(Params({{"type", "prod_cep"}})));
    // Objects made by name serve here as factories for the ones that run. The chain holds plain
    // pointers to its inputs, and the order of declaration has cep destroyed before fft, and fft
    // before pcm.
    std::unique_ptr<Kado::FrontEndCtrl<float>> fft(fft_type->new_front_end_ctrl(ParamSet(), &pcm));
    std::unique_ptr<Kado::FrontEndCtrl<float>> cep(
        cep_type->new_front_end_ctrl(ParamSet(), fft.get()));
    ASSERT_NE(nullptr, dynamic_cast<Kado::ProdFFT*>(fft.get()));
    ASSERT_NE(nullptr, dynamic_cast<ProdCep*>(cep.get()));

    // Opened from the input towards the output, since each stage needs the dimension of the one
    // before it.
    ASSERT_TRUE(pcm.open_segment(ParamSet()));
    ASSERT_TRUE(fft->open_segment(ParamSet()));
    ASSERT_TRUE(cep->open_segment(ParamSet()));
    std::vector<float> const audio = kado_test::TestAudio(8000);
    // The conversion drops fractions, and the audio must lie within the range of int16_t, because
    // a float outside it has no defined result.
    std::vector<int16_t> samples(audio.begin(), audio.end());
    ASSERT_EQ(8000, pcm.load_data(samples.data(), 8000, false));
    ASSERT_EQ(0, pcm.load_data(nullptr, 0, false));

    int frames = 0;
    std::vector<float> out(13);
    int rc = Kado::statusOkE;
    // Stops at the first answer other than statusOkE. The check of rc afterwards tells a proper
    // end from a wait or an error.
    while ((rc = cep->read_frame(out.data(), false, nullptr)) == Kado::statusOkE) {
        ++frames;
        for (float v : out)
            ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(Kado::statusEofE, rc) << cep->get_error_info().get_message();
    // 8000 samples are 100 frames of 80. A window of 256 samples spans 4 of them, which leaves 100
    // - 4 + 1 = 97 windows.
    EXPECT_EQ(97, frames);
    EXPECT_EQ(13, cep->get_dim());
}

}  // namespace fe_prod_cep_kado_test
}  // namespace

namespace {
namespace fe_prod_cep_kado_test {

TEST(SpectralInputReady, AnInputThatChangesItsDimensionIsNotReadFurther)
{
    kado_test::ensure_master_logger();
    kado_test::AssemblySource samples(80);
    Kado::ProdFFT fft(ParamSet(), nullptr, &samples);
    kado_test::AssemblySource spectra(128);
    ProdCep cep(ParamSet(), nullptr, &spectra);
    ASSERT_TRUE(fft.open_segment(ParamSet()));
    ASSERT_TRUE(cep.open_segment(ParamSet()));
    // Both sizes change after the open, when the modules have already set themselves up for 80 and
    // 128. Each must notice before it asks for a frame, which the read counts of 0 confirm.
    samples.set_dim(160);
    spectra.set_dim(256);
    EXPECT_EQ(Kado::statusErrE, fft.read_frame(nullptr, true, nullptr));
    EXPECT_THAT(fft.get_error_info().get_message(),
                HasSubstr("prod_fft: input dimension changed from 80 to 160."));
    EXPECT_EQ(Kado::statusErrE, cep.read_frame(nullptr, true, nullptr));
    EXPECT_THAT(cep.get_error_info().get_message(),
                HasSubstr("prod_cep: input dimension changed from 128 to 256."));
    EXPECT_EQ(13, cep.get_error_info().get_code());
    EXPECT_EQ(0, samples.reads());
    EXPECT_EQ(0, spectra.reads());
}

}  // namespace fe_prod_cep_kado_test
}  // namespace
