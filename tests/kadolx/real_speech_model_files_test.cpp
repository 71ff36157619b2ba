// The real-speech converter's parts: the model-file readers against small
// hand-made files in both byte orders and damaged copies of them, the mel
// filter file against the Hz/mel formulas, the feature matrix against a
// direct delta computation, the route-1 prototypes of a small model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "front_end.h"
#include "model_files.h"
#include "phone_set_file.h"
#include "real_speech.h"
#include "tied_states.h"

namespace {

using namespace kado_tools;

// Bytes of a model file written in either byte order.
class Writer {
public:
    explicit Writer(bool big) : big_(big) {}
    Writer& text(std::string const& s)
    {
        bytes += s;
        return *this;
    }
    Writer& u32(uint32_t v)
    {
        // 0x11223344 becomes 11 22 33 44 when big_ is set, with shifts from 24 down to 0, and 44
        // 33 22 11 otherwise.
        for (int i = 0; i < 4; ++i) {
            int const shift = big_ ? 24 - 8 * i : 8 * i;
            bytes.push_back(char((v >> shift) & 0xFF));
        }
        return *this;
    }
    Writer& i16(int16_t v)
    {
        // Goes through unsigned so that the shift brings in no sign bits: -2 is 0xFFFE and gives
        // FF and FE.
        uint16_t const u = uint16_t(v);
        bytes.push_back(char(big_ ? u >> 8 : u & 0xFF));
        bytes.push_back(char(big_ ? u & 0xFF : u >> 8));
        return *this;
    }
    Writer& f32(float v)
    {
        uint32_t u = 0;
        std::memcpy(&u, &v, 4);
        return u32(u);
    }
    std::string bytes;

private:
    bool big_;
};

std::string const kHeader = "s3\nversion 1.0\nchksum0 yes\nendhdr\n";

// 2 codebooks, 2 streams of widths 1 and 2, 3 densities: value i at
// position i.
std::string GaussianFile(bool big)
{
    Writer w(big);
    // After the byte-order word come codebooks, streams, densities, the two stream widths and the
    // total: 2 x 3 x (1 + 2) = 18 floats. A reader can tell the byte order by the way the first
    // word reads.
    w.text(kHeader).u32(0x11223344u).u32(2).u32(2).u32(3).u32(1).u32(2).u32(18);
    for (int i = 0; i < 18; ++i)
        w.f32(float(i) + 0.5f);
    w.u32(0);
    return w.bytes;
}

// 2 matrices of 2 emitting states.
std::string TransitionFile(bool big)
{
    Writer w(big);
    // The counts are 2 matrices, 2 rows, 3 columns and 12 values; a row has one column more than
    // there are emitting states.
    w.text(kHeader).u32(0x11223344u).u32(2).u32(2).u32(3).u32(12);
    // Row by row, the second matrix is {1, 1, 0} and {0, 9, 1}, so at(1, 1, 1) finds 9 at index 6
    // + 3 + 1 = 10. The rows do not sum to 1, and the test expects the raw value.
    float const values[12] = {3, 1, 0, 0, 1, 1, 1, 1, 0, 0, 9, 1};
    for (float v : values)
        w.f32(v);
    w.u32(0);
    return w.bytes;
}

// Weights of 1 stream, 2 codewords, 3 states: per state one codeword at
// weight ~1 (byte 0) and the other near 0 (byte 255).
std::string WeightFile(bool big)
{
    Writer w(big);
    // A string is stored as its length, its characters and a zero byte, and the length includes
    // that byte: 16 for "cluster_count 0".
    auto str = [&w](std::string const& s) {
        w.u32(uint32_t(s.size() + 1)).text(s).text(std::string(1, '\0'));
    };
    str("BEGIN FILE FORMAT DESCRIPTION");
    str("cluster_count 0");
    str("codebook_count 1");
    str("feature_count 1");
    w.u32(0).u32(2).u32(3);
    // Ordered by codeword, then state: codeword 0 has 0, 255, 0 and codeword 1 has 255, 0, 255, so
    // in each state one byte is 0 and the other 255.
    unsigned char const values[6] = {0, 255, 0, 255, 0, 255};
    w.text(std::string(reinterpret_cast<char const*>(values), 6));
    return w.bytes;
}

TEST(RealSpeechModelFiles, ReadersTakeEitherByteOrder)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        std::string error;
        GaussianParameters g;
        ASSERT_TRUE(ReadGaussianParameters(GaussianFile(big), g, error)) << error;
        EXPECT_EQ(g.codebooks, 2);
        EXPECT_EQ(g.streams, 2);
        EXPECT_EQ(g.densities, 3);
        EXPECT_EQ(g.stream_dims, (std::vector<int32_t>{1, 2}));
        // Codebook 1, stream 1, density 2: after 9 values of codebook 0,
        // 3 of stream 0 and 2 densities of width 2.
        EXPECT_EQ(g.offset(1, 1, 2), 16u);
        EXPECT_FLOAT_EQ(g.values[g.offset(1, 1, 2)], 16.5f);

        TransitionMatrices t;
        ASSERT_TRUE(ReadTransitionMatrices(TransitionFile(big), t, error)) << error;
        EXPECT_EQ(t.matrices, 2);
        EXPECT_FLOAT_EQ(t.at(1, 1, 1), 9.0f);

        MixtureWeights m;
        ASSERT_TRUE(ReadMixtureWeights(WeightFile(big), m, error)) << error;
        EXPECT_EQ(m.codewords, 2);
        EXPECT_EQ(m.states, 3);
        EXPECT_EQ(m.quantised(0, 1, 2), 255);
        // A byte counts steps of 1024 in logarithms to base 1.0001. For 255 the natural logarithm
        // is about -26.1, a weight near 5e-12.
        EXPECT_NEAR(m.log_weight(0, 1, 0), -1024.0 * 255.0 * std::log(1.0001), 1e-6);
    }
}

// Each reader against damaged copies of its file.
TEST(RealSpeechModelFiles, DamagedFilesAreRefusedWithAReason)
{
    // The three helpers give the reason for a refusal and an empty text for an accepted file. A
    // damaged file that is accepted thus fails the search for its expected words.
    auto gauss = [](std::string const& b) {
        GaussianParameters g;
        std::string e;
        bool const ok = ReadGaussianParameters(b, g, e);
        return ok ? std::string() : e;
    };
    auto trans = [](std::string const& b) {
        TransitionMatrices t;
        std::string e;
        bool const ok = ReadTransitionMatrices(b, t, e);
        return ok ? std::string() : e;
    };
    auto weights = [](std::string const& b) {
        MixtureWeights m;
        std::string e;
        bool const ok = ReadMixtureWeights(b, m, e);
        return ok ? std::string() : e;
    };
    std::string const g = GaussianFile(false);
    // Position of the first count: behind the header and the four bytes of the byte-order word.
    size_t const counts = kHeader.size() + 4;
    auto with_word = [](std::string b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
        return b;
    };
    std::string nan = g;
    float const bad = std::nanf("");
    // Six count words of four bytes come before the floats, so counts + 24 is the first value.
    std::memcpy(&nan[counts + 24], &bad, 4);
    std::string wrong_sum = WeightFile(false);
    wrong_sum[wrong_sum.size() - 1] = 0;  // state 2: two weights of ~1
    // The expected words tell which check fired. An oversized codebook count must be called out of
    // range instead of merely failing the length check, and counts + 20 is the total, where 17
    // contradicts the 18 that the other counts give.
    struct Case {
        char const* what;
        std::string reason;
        char const* expected;
    } const cases[] = {
        {"empty", gauss(""), "endhdr"},
        {"no byte-order word", gauss(kHeader), "byte-order"},
        {"wrong byte-order word", gauss(with_word(g, kHeader.size(), 0x01020304u)), "byte-order"},
        {"cut short", gauss(g.substr(0, g.size() - 5)), "bytes after the counts"},
        {"trailing bytes", gauss(g + "xxxx"), "bytes after the counts"},
        {"hostile codebook count", gauss(with_word(g, counts, 0x7FFFFFFFu)), "out of range"},
        {"negative density count", gauss(with_word(g, counts + 8, 0xFFFFFFFFu)), "out of range"},
        {"total against counts", gauss(with_word(g, counts + 20, 17)), "does not match"},
        {"not a number", gauss(nan), "finite"},
        {"matrix columns", trans(with_word(TransitionFile(false), counts + 8, 4)), "columns"},
        {"weights cut short", weights(WeightFile(false).substr(0, WeightFile(false).size() - 1)),
         "weight bytes"},
        {"weights not a distribution", weights(wrong_sum), "not about 1"},
        {"weights string past the end", weights(WeightFile(false).substr(0, 10)), "past the end"},
        {"weights no header", weights(""), "ends before"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(c.reason.find(c.expected), std::string::npos) << c.reason;
    }
}

TEST(RealSpeechModelFiles, FeatureSettings)
{
    FeatureSettings s;
    std::string error;
    ASSERT_TRUE(
        ReadFeatureSettings("-lowerf 130\n-upperf 6800\n-nfilt 25\n-lifter 22\n"
                            "-svspec 0-12/13-25/26-38\n-cmninit 41.00,-5.29\n",
                            s, error))
        << error;
    EXPECT_EQ(s.filters, 25);
    EXPECT_EQ(s.streams.size(), 3u);
    // Stream ranges include both ends, so 0-12, 13-25 and 26-38 cover 39 features without a gap.
    EXPECT_EQ(s.streams[2], std::make_pair(26, 38));
    EXPECT_EQ(s.cmn_init, (std::vector<float>{41.0f, -5.29f}));
    // In turn: no -nfilt, a value that is no number, a gap between the streams at 13, a name
    // without its dash, and a lower edge above the upper one.
    for (char const* bad : {"-lowerf 130 -upperf 6800 -lifter 22", "-lowerf x -upperf 6800",
                            "-lowerf 130 -upperf 6800 -nfilt 25 -lifter 22 -svspec 0-12/14-25",
                            "lowerf 130", "-lowerf 7000 -upperf 6800 -nfilt 25 -lifter 22"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ReadFeatureSettings(bad, s, error));
    }
}

// The filter file's bins reproduce triangles whose edges are mel-spaced
// frequencies rounded to bins.
TEST(RealSpeechFrontEnd, MelFilterFileLaysTheMelSpacedTriangles)
{
    int const rate = 16000, n = 512, filters = 25;
    std::istringstream in(MelFilterFile(rate, n, filters, 130.0, 6800.0));
    int size = 0;
    ASSERT_TRUE(in >> size);
    EXPECT_EQ(size, n / 2);
    // Filter weights rebuilt from the file: falling side of "channel",
    // rising side of the next.
    std::vector<std::vector<double>> tri(static_cast<size_t>(filters),
                                         std::vector<double>(size_t(n / 2), 0.0));
    // A previous of -1 means no bin read yet: the first bin is free, and from there on the bins
    // must follow one another without a gap.
    int bin = 0, channel = 0, previous = -1;
    double weight = 0.0;
    while (in >> bin >> channel >> weight) {
        if (previous >= 0) {
            EXPECT_EQ(bin, previous + 1);
        }
        previous = bin;
        // One line serves two overlapping filters: weight goes to "channel" and the remaining 1 -
        // weight to the next. Channel -1 lies before filter 0 and has only the rising part, and
        // the last filter has no follower.
        if (channel >= 0) tri[size_t(channel)][size_t(bin)] += weight;
        if (channel + 1 < filters) tri[size_t(channel + 1)][size_t(bin)] += 1.0 - weight;
    }
    double const mel_lo = 2595.0 * std::log10(1.0 + 130.0 / 700.0);
    double const mel_hi = 2595.0 * std::log10(1.0 + 6800.0 / 700.0);
    // 25 filters need 27 edges, e from 0 to 26. A bin is 31.25 Hz wide, so 130 Hz, 4.16 bins,
    // rounds to bin 4 and 6800 Hz, 217.6 bins, to 218.
    auto edge = [&](int e) {
        double const mel = mel_lo + (mel_hi - mel_lo) * e / (filters + 1);
        double const hz = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
        return int(std::floor(hz * n / rate + 0.5));
    };
    for (int k = 0; k < filters; ++k) {
        SCOPED_TRACE(k);
        int const lo = edge(k), mid = edge(k + 1), hi = edge(k + 2);
        // Distinct edges keep both divisions below from dividing by zero.
        ASSERT_LT(lo, mid);
        ASSERT_LT(mid, hi);
        for (int b = 0; b < n / 2; ++b) {
            double expected = 0.0;
            if (b >= lo && b <= mid) expected = double(b - lo) / (mid - lo);
            if (b > mid && b <= hi) expected = double(hi - b) / (hi - mid);
            EXPECT_NEAR(tri[size_t(k)][size_t(b)], expected, 1e-6) << "bin " << b;
        }
    }
}

// The 39 x 126 product equals scaled cepstra, deltas c[t+2] - c[t-2] and
// double deltas d[t+1] - d[t-1] computed directly on random cepstra.
TEST(RealSpeechFrontEnd, FeatureMatrixComputesDeltasAndDoubleDeltas)
{
    std::vector<float> const m = FeatureMatrix(25, 22);
    ASSERT_EQ(m.size(), size_t(kRealFeatures) * kRealStacked);
    std::mt19937 gen(7);
    std::normal_distribution<double> normal;
    int const frames = 2 * kRealContext + 1;
    // The normalised bands of 9 frames, oldest first; the energy band
    // must not reach the features.
    std::vector<std::vector<double>> band(static_cast<size_t>(frames),
                                          std::vector<double>(kRealBands));
    for (auto& f : band) {
        for (double& v : f)
            v = normal(gen);
        f[kRealBands - 1] = 1.0;
    }
    // Order 0 is the last of the 13 cepstra in a frame, so it reads index 12 and order i reads i -
    // 1. The factor log(10)/10 turns ten times a decimal logarithm into a natural one, the square
    // roots are the orthonormal DCT scales for 25 filters, and the 11 in the lift is 22/2.
    auto cep = [&](int offset, int i) {
        double const lift = i == 0 ? 1.0 : 1.0 + 11.0 * std::sin(M_PI * i / 22.0);
        double const dct = i == 0 ? std::sqrt(1.0 / 25) : std::sqrt(2.0 / 25);
        int const index = i == 0 ? kRealCepstra - 1 : i - 1;
        return std::log(10.0) / 10.0 * dct * lift *
               band[size_t(offset + kRealContext)][size_t(index)];
    };
    for (int r = 0; r < kRealFeatures; ++r) {
        double y = 0.0;
        for (int c = 0; c < kRealStacked; ++c)
            y += double(m[size_t(r) * kRealStacked + size_t(c)]) *
                 band[size_t(c / kRealBands)][size_t(c % kRealBands)];
        int const i = r % kRealCepstra;
        double expected = cep(0, i);
        if (r >= kRealCepstra && r < 2 * kRealCepstra) expected = cep(2, i) - cep(-2, i);
        // Double deltas reach three frames to either side, so the frames at offsets -4 and 4 must
        // have no weight.
        if (r >= 2 * kRealCepstra) expected = (cep(3, i) - cep(-1, i)) - (cep(1, i) - cep(-3, i));
        EXPECT_NEAR(y, expected, 1e-5) << "row " << r;
    }
    // The 14 x 14 matrix passes the 13 module outputs and copies the log
    // sum (the last of them) into the energy band; the appended 1.0 adds
    // nothing.
    std::vector<float> const band_matrix = EnergyBandMatrix();
    std::vector<double> x(size_t(kRealBands), 1.0);
    for (int i = 0; i < kRealCepstra; ++i)
        x[size_t(i)] = normal(gen);
    for (int r = 0; r < kRealBands; ++r) {
        double y = 0.0;
        for (int c = 0; c < kRealBands; ++c)
            y += double(band_matrix[size_t(r) * kRealBands + size_t(c)]) * x[size_t(c)];
        // Exact equality is possible because a matrix of zeros and ones picks values without
        // rounding.
        EXPECT_EQ(y, x[size_t(std::min(r, kRealCepstra - 1))]) << "band " << r;
    }
}

// A phone set of 2 base phones ("+N+" filler and "SIL"... as silence) and
// one more phone sharing a sequence.
// A filler, silence and one speech phone with one triphone whose middle
// state is its own.
std::string PhoneSetFile(bool big)
{
    kado_test::PhoneSetLayout layout;
    layout.bases = {"+N+", "SIL", "AA"};
    layout.silence = 1;
    layout.tied = 10;
    layout.base_tied = 9;
    layout.tmats = 3;
    // The last two numbers of a phone are its transition matrix and its sequence index, which is
    // why the triphone ends in 2 and 3: AA's matrix with a sequence of its own.
    layout.phones = {
        {0, 0, -1, -1, 0, 0}, {0, 1, -1, -1, 1, 1}, {0, 2, -1, -1, 2, 2}, {0, 2, 1, 1, 2, 3}};
    // The triphone shares states 6 and 8 with AA and adds 9 in the middle. That makes tied 10
    // against base_tied 9.
    layout.sequences = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {6, 9, 8}};
    return kado_test::BuildPhoneSetFile(layout, big);
}

TEST(RealSpeechModelFiles, TiedStatesOfThePhoneSet)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        std::vector<TiedState> states;
        std::string error;
        ASSERT_TRUE(ReadTiedStates(PhoneSetFile(big), states, error)) << error;
        ASSERT_EQ(states.size(), 10u);
        // The filler's states count as silence too, not just those of SIL.
        EXPECT_TRUE(states[0].silence);
        EXPECT_TRUE(states[4].silence);
        EXPECT_FALSE(states[9].silence);
        EXPECT_EQ(states[9].matrix, 2);
        EXPECT_EQ(states[9].codebook, 2);
        EXPECT_EQ(states[9].position, 1);
        EXPECT_EQ(states[5].position, 2);
    }
    std::vector<TiedState> states;
    std::string error;
    std::string const good = PhoneSetFile(false);
    std::string cut = good.substr(0, good.size() - 2);
    EXPECT_FALSE(ReadTiedStates(cut, states, error));
    std::string unused = good;
    // State ids are 16-bit and the last sequence, 6 9 8, ends the file. Writing 7 over the low
    // byte of 9 repeats AA's sequence.
    unused[unused.size() - 4] = 7;  // state 9 never named
    EXPECT_FALSE(ReadTiedStates(unused, states, error));
    EXPECT_NE(error.find("unused"), std::string::npos) << error;
    std::string shared = good;
    // Turns the last sequence into 0 9 8, so state 0 would belong to two different base phones,
    // the filler and AA.
    shared[shared.size() - 6] = 0;  // state 0 also at position 0 of AA
    EXPECT_FALSE(ReadTiedStates(shared, states, error));
    EXPECT_FALSE(ReadTiedStates("BMDF", states, error));
}

}  // namespace
