// The rank table estimated from aligned speech: the counts' text, the
// smoothed probabilities, the knots the package keeps and the table they
// give, the labeler generator's check of a recipe's table, and the
// alignment of a recording of the public test data to its transcription.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "front_end.h"
#include "labeler_model.h"
#include "phonetic.h"
#include "rank_table.h"
#include "real_speech.h"
#include "speech_set.h"
#include "tied_states.h"

namespace {

using namespace kado_tools;

double Sum(std::vector<float> const& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

void ExpectTable(std::vector<float> const& table, int32_t leaves)
{
    ASSERT_EQ(table.size(), size_t(leaves) + 1);
    EXPECT_EQ(table[0], 0.0f);
    EXPECT_NEAR(Sum(table), 1.0, 1e-5);
    for (size_t r = 1; r < table.size(); ++r) {
        EXPECT_GT(table[r], 0.0f) << "rank " << r - 1;
        if (r > 1) {
            EXPECT_LE(table[r], table[r - 1]) << "rank " << r - 1;
        }
    }
}

TEST(RankTable, CountsTextRoundTripsAndBadTextIsRefused)
{
    RankCounts counts;
    counts.counts = {5, 0, 2, 1};
    counts.frames = 9;
    RankCounts back;
    std::string error;
    ASSERT_TRUE(ParseRankCounts(RankCountsText(counts), 4, back, error)) << error;
    EXPECT_EQ(back.counts, counts.counts);
    EXPECT_EQ(back.frames, 9.0);

    struct Case {
        char const* text;
        char const* what;
    } const cases[] = {
        {"", "empty"},
        {"0 5\n", "no frames line"},
        {"frames 3\n4 1\n", "rank past the leaves"},
        {"frames 3\n-1 1\n", "negative rank"},
        {"frames 3\n1 -2\n", "negative count"},
        {"frames 3\n1 nan\n", "not a number"},
        {"frames 3\n1 2 x\n", "trailing word"},
    };
    for (Case const& c : cases) {
        error.clear();
        EXPECT_FALSE(ParseRankCounts(c.text, 4, back, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(RankTable, ProbabilitiesAreSmoothedNonIncreasingAndFlatPastTheCounts)
{
    RankCounts counts;
    counts.counts.assign(40, 0.0);
    counts.counts[0] = 10;
    counts.counts[1] = 30;  // more than rank 0: made non-increasing
    counts.counts[2] = 5;
    counts.counts[3] = 1;
    counts.frames = 46;
    std::vector<float> const table = RankProbabilities(counts, 40);
    ExpectTable(table, 40);
    EXPECT_EQ(table[1], table[2]);
    EXPECT_GT(table[2], table[3]);
    // Nothing was counted past rank 3: the table stays at its last value
    // there instead of falling towards nothing.
    EXPECT_EQ(table[40], table[10]);
    EXPECT_GT(table[40], 0.0f);
}

TEST(RankTable, KnotsGiveTheirValuesUpToNormalisation)
{
    std::vector<std::pair<int32_t, double>> const knots = {{0, -1.0}, {3, -2.0}, {15, -3.0}};
    std::vector<float> const table = RankProbabilitiesFromKnots(knots, 100);
    ExpectTable(table, 100);
    // At the knots the differences of the log10 values are the knots'.
    EXPECT_NEAR(std::log10(table[1]) - std::log10(table[4]), 1.0, 1e-5);
    EXPECT_NEAR(std::log10(table[4]) - std::log10(table[16]), 1.0, 1e-5);
    // Between knots linear over ln(rank + 1): rank 7 is halfway from 3 to 15.
    EXPECT_NEAR(std::log10(table[8]), (std::log10(table[4]) + std::log10(table[16])) / 2, 1e-5);
    // Flat past the last knot.
    EXPECT_EQ(table[100], table[16]);
    EXPECT_TRUE(RankProbabilitiesFromKnots({}, 100).empty());
    // The knots sampled back from the table are the knots, shifted.
    std::vector<std::pair<int32_t, double>> const back = RankKnots(table);
    ASSERT_GE(back.size(), 3u);
    EXPECT_EQ(back[0].first, 0);
    EXPECT_NEAR(back[0].second - back[3].second, 1.0, 1e-5);  // ranks 0 and 3
}

TEST(RankTable, TheGeneratorTakesARecipesTableOnlyWhenTheObservationModelWould)
{
    LabelerModelRecipe recipe;
    recipe.dim = 4;
    recipe.bands = 2;
    recipe.atoms = 4;
    recipe.gaussians = DrawGaussians(7, 12, 3, 4);
    LabelerModel model;
    std::string error;
    recipe.rank_prob = {0.0f, 0.5f, 0.3f, 0.2f};
    ASSERT_TRUE(BuildLabelerModel(recipe, model, error)) << error;
    EXPECT_EQ(model.rank_prob, recipe.rank_prob);
    std::vector<std::vector<float>> const bad = {
        {0.0f, 0.5f, 0.5f},                  // one short
        {0.1f, 0.5f, 0.3f, 0.2f},            // first not 0
        {0.0f, 0.5f, 0.0f, 0.5f},            // a zero
        {0.0f, 0.5f, std::nanf(""), 0.5f}};  // not a number
    for (auto const& table : bad) {
        recipe.rank_prob = table;
        error.clear();
        EXPECT_FALSE(BuildLabelerModel(recipe, model, error));
        EXPECT_FALSE(error.empty());
    }
}

// A recording of the public test data aligned to its words: every frame
// has a state, and the states follow the transcription's chain in order,
// skipping only optional silences.
TEST(RankTable, ARecordingAlignsAlongItsTranscription)
{
    std::string const model_dir = kPublicModelDir;
    std::string const folder = AcousticModelFolder(model_dir);
    std::vector<Recording> recordings;
    std::string error;
    if (!std::ifstream(folder + "/mdef") || !ListRecordings(kPublicDataDir, recordings, error))
        GTEST_SKIP() << "the acoustic model or its test data is not installed";
    RealSpeechModel model;
    std::vector<TiedState> states;
    PhoneSet phones;
    PronunciationDictionary dictionary;
    std::string bytes, text;
    ASSERT_TRUE(LoadRealSpeechModel(folder, model, error) &&
                ReadModelFile(folder + "/mdef", bytes, error) &&
                ReadTiedStates(bytes, states, error) && phones.read(bytes, error) &&
                ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) &&
                dictionary.read(text, error))
        << error;
    Recording const& r = recordings.front();
    std::vector<ChainState> chain;
    ASSERT_TRUE(TranscriptionChain(phones, dictionary, r.reference, chain, error)) << error;
    std::vector<int16_t> samples;
    std::vector<float> features;
    std::string const mel = ::testing::TempDir() + "/rank_table_test.mel";
    std::ofstream(mel) << RealSpeechMelFilterFile(model);
    ASSERT_TRUE(ReadRecording(r.path, samples, error)) << error;
    ASSERT_TRUE(RealSpeechFeatures(model, mel, samples, true, features, error)) << error;
    std::vector<int32_t> const path = AlignChain(model, states, chain, features);
    size_t const frames = features.size() / size_t(kRealFeatures);
    ASSERT_EQ(path.size(), frames);
    // Walk the chain along the path's runs of states.
    size_t at = 0;
    bool first = true;
    for (size_t f = 0; f < frames; ++f) {
        if (!first && path[f] == chain[at].tied) continue;
        size_t next = first ? 0 : at + 1;
        // An optional silence may be skipped.
        while (next < chain.size() && chain[next].tied != path[f] && chain[next].optional)
            next = size_t(chain[next].skip_to);
        ASSERT_LT(next, chain.size()) << "frame " << f;
        ASSERT_EQ(chain[next].tied, path[f]) << "frame " << f << " leaves the chain";
        at = next;
        first = false;
    }
    // It ends in the last word's last state or the final silence.
    bool const ends_in_silence = at + 1 == chain.size();
    bool const ends_in_word =
        !ends_in_silence && chain[at + 1].optional && size_t(chain[at + 1].skip_to) == chain.size();
    EXPECT_TRUE(ends_in_silence || ends_in_word) << "ends at chain state " << at;
    // Fewer frames than the chain's compulsory states: no path.
    std::vector<float> const short_features(features.begin(), features.begin() + 5 * kRealFeatures);
    EXPECT_TRUE(AlignChain(model, states, chain, short_features).empty());
}

}  // namespace
