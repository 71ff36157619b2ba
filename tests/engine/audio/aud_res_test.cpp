// Sample-rate conversion: the outputs each block yields, the level of a
// constant input, the independence of the output from the cutting of the
// stream, full-scale input against the double-precision reference of
// tools/, and the life of a converter.
#include "aud_res.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "test_util.h"

namespace {
namespace aud_res_test {

const int kRates[] = {8000, 8011, 11025};

// The output of a stream cut into blocks of the given lengths (the last
// length repeated to the end), and the outputs of each block.
std::vector<int16_t> convert(int rate, const std::vector<int16_t>& stream,
                             const std::vector<int>& cuts, std::vector<int>* yields = nullptr)
{
    Aud_Res converter;
    EXPECT_EQ(converter.Initialize(rate, 2 * 16), 0);
    std::vector<int16_t> out;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        int length = cuts[std::min(i, cuts.size() - 1)];
        length = (int)std::min<size_t>((size_t)length, stream.size() - at);
        const int16_t* produced = nullptr;
        int count = -1;
        EXPECT_EQ(converter.Resample_Audio(stream.data() + at, length, produced, count), 0);
        out.insert(out.end(), produced, produced + count);
        if (yields) yields->push_back(count);
        at += (size_t)length;
    }
    EXPECT_EQ(converter.Terminate(), 0);
    return out;
}

TEST(AudResTest, EachBlockYieldsItsOutputs)
{
    struct Case {
        int rate;
        std::vector<int> blocks;
        std::vector<int> yields;
        int phase;  // after the first block
    };
    const Case cases[] = {
        {8000, {16, 4, 4, 4}, {9, 11, 11, 11}, 9},
        // 55 outputs per 20 samples; a block of 5 can yield more than
        // 11/4 of its samples.
        {8000, {16, 4, 5, 5, 5, 5, 5, 5, 5, 5}, {9, 11, 14, 13, 14, 14, 14, 13, 14, 14}, 9},
        {8011, {20, 8, 8}, {10, 11, 11}, 9},
        {11025, {10, 1, 2, 7}, {3, 2, 4, 14}, 1},
        // A first block of exactly T samples yields nothing.
        {8000, {12, 4}, {0, 9}, 0},
        {8011, {12, 8}, {0, 10}, 0},
        {11025, {8, 2}, {0, 3}, 0},
        // The history fills over first blocks shorter than T.
        {8000, {5, 5, 6, 4}, {0, 0, 9, 11}, 0},
        {11025, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
    };
    for (const Case& c : cases) {
        Aud_Res converter;
        // Blocks of at most 5 samples (10 bytes) announced.
        ASSERT_EQ(converter.Initialize(c.rate, 10), 0);
        std::vector<int> yields;
        int16_t samples[32] = {};
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const int16_t* out = nullptr;
            int produced = -1;
            EXPECT_EQ(converter.Resample_Audio(samples, c.blocks[i], out, produced), 0);
            yields.push_back(produced);
            if (i == 0) {
                EXPECT_EQ(converter.phase(), c.phase) << c.rate;
            }
        }
        EXPECT_EQ(yields, c.yields) << c.rate;
    }
}

TEST(AudResTest, AConstantInputSettlesJustBelowItsLevel)
{
    for (int rate : kRates) {
        std::vector<int16_t> out = convert(rate, std::vector<int16_t>(400, 10000), {100});
        ASSERT_GT(out.size(), 500u);
        // The filter has filled after its length in outputs.
        std::vector<int16_t> settled(out.begin() + 150, out.end());
        if (rate == 11025) {
            for (size_t i = 0; i + 1 < settled.size(); ++i)
                EXPECT_EQ(std::min(settled[i], settled[i + 1]) * 100000 +
                              std::max(settled[i], settled[i + 1]),
                          9755 * 100000 + 9910)
                    << i;
        } else {
            for (int16_t value : settled) {
                EXPECT_GE(value, 9647) << rate;
                EXPECT_LE(value, 9667) << rate;
            }
        }
    }
}

TEST(AudResTest, TheCuttingOfTheStreamDoesNotChangeTheOutput)
{
    std::mt19937 random(22);
    std::uniform_int_distribution<int> sample(INT16_MIN, INT16_MAX);
    std::vector<int16_t> stream(3000);
    for (int16_t& value : stream)
        value = (int16_t)sample(random);
    for (int rate : kRates) {
        std::vector<int16_t> whole = convert(rate, stream, {(int)stream.size()});
        for (const std::vector<int>& cuts :
             std::vector<std::vector<int>>{{1}, {12, 1}, {3, 7}, {13, 4, 5}, {64, 160, 3}}) {
            EXPECT_EQ(convert(rate, stream, cuts), whole) << rate << " first cut " << cuts[0];
        }
        // Random lengths, some beyond the announced block.
        std::uniform_int_distribution<int> length(1, 40);
        std::vector<int> cuts;
        for (int i = 0; i < 400; ++i)
            cuts.push_back(length(random));
        EXPECT_EQ(convert(rate, stream, cuts), whole) << rate;
    }
}

// Full-scale square waves of 3 kHz and 2 kHz ring over full scale in the
// filter: every output is the reference's value rounded toward zero and held
// to 16 bits, and never of the other sign.
TEST(AudResTest, FullScaleInputSaturatesAsTheReferenceSays)
{
    kado_test::TempDir dir;
    const double frequencies[] = {3000, 2000};
    for (int rate : kRates) {
        std::vector<std::vector<int16_t>> streams;
        std::vector<std::string> args = {std::to_string(rate)};
        for (double frequency : frequencies) {
            std::vector<int16_t> stream(1200);
            for (size_t n = 0; n < stream.size(); ++n)
                stream[n] = std::sin(2 * M_PI * frequency * (double)n / rate + 0.1) >= 0
                                ? INT16_MAX
                                : INT16_MIN;
            args.push_back(dir.file("square" + std::to_string(streams.size()) + ".pcm"));
            kado_test::write_file(
                args.back(),
                std::string(reinterpret_cast<const char*>(stream.data()), stream.size() * 2));
            streams.push_back(stream);
        }
        std::string text;
        ASSERT_EQ(kado_test::run_python("tools/aud_res_reference.py", args, text), 0);
        std::istringstream lines(text);
        int beyond = 0;
        for (const std::vector<int16_t>& stream : streams) {
            std::vector<double> reference;
            for (std::string line; std::getline(lines, line) && line != "end";)
                reference.push_back(std::stod(line));
            std::vector<int16_t> out = convert(rate, stream, {97, 5});
            ASSERT_EQ(out.size(), reference.size()) << rate;
            for (size_t i = 0; i < out.size(); ++i) {
                double expected = std::max(-32768.0, std::min(32767.0, std::trunc(reference[i])));
                ASSERT_EQ(out[i], (int16_t)expected) << rate << " output " << i;
                EXPECT_GE(out[i] * reference[i], 0.0) << rate << " output " << i;
                if (std::fabs(reference[i]) > 32768) ++beyond;
            }
        }
        // The waves do drive the filter beyond full scale.
        EXPECT_GT(beyond, 0) << rate;
    }
}

class AudResLogTest : public EngineLogTest {};

TEST_F(AudResLogTest, AConverterLivesFromInitializeToTerminate)
{
    Aud_Res converter;
    int16_t samples[64] = {};
    const int16_t* out = nullptr;
    int produced = -1;
    // Nothing before Initialize.
    EXPECT_EQ(converter.Resample_Audio(samples, 64, out, produced), 0);
    EXPECT_EQ(produced, 0);

    capture();
    EXPECT_EQ(converter.Initialize(44100, 320), -1);
    EXPECT_TRUE(
        capture().has_line("Aud_Res::Initialize: Error! File sample rate not supported:  44100."));
    EXPECT_EQ(converter.Resample_Audio(samples, 64, out, produced), 0);
    EXPECT_EQ(produced, 0);

    // Empty, null and over-long blocks yield nothing and leave the stream.
    ASSERT_EQ(converter.Initialize(8000, 320), 0);
    EXPECT_EQ(converter.Resample_Audio(samples, 0, out, produced), 0);
    EXPECT_EQ(converter.Resample_Audio(samples, -5, out, produced), 0);
    EXPECT_EQ(converter.Resample_Audio(nullptr, 16, out, produced), 0);
    EXPECT_EQ(converter.Resample_Audio(samples, Aud_Res::MAX_BLOCK + 1, out, produced), 0);
    EXPECT_EQ(produced, 0);
    EXPECT_EQ(converter.Resample_Audio(samples, 16, out, produced), 0);
    EXPECT_EQ(produced, 9);

    // A second Initialize restarts the stream; Terminate ends it.
    ASSERT_EQ(converter.Initialize(11025, 320), 0);
    EXPECT_EQ(converter.Resample_Audio(samples, 10, out, produced), 0);
    EXPECT_EQ(produced, 3);
    EXPECT_EQ(converter.Terminate(), 0);
    EXPECT_EQ(converter.Resample_Audio(samples, 10, out, produced), 0);
    EXPECT_EQ(produced, 0);
    ASSERT_EQ(converter.Initialize(8011, 320), 0);
    EXPECT_EQ(converter.Resample_Audio(samples, 20, out, produced), 0);
    EXPECT_EQ(produced, 10);
}

}  // namespace aud_res_test
}  // namespace
