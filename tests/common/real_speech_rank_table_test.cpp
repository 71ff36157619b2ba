// The rank table estimated from aligned speech: the counts' text, the
// smoothed probabilities, the knots the package keeps and the table they
// give, the labeler generator's check of a recipe's table, the alignment
// of a recording of the public test data to its transcription, and the
// stack decoder's rank objects from counts and from the development
// recordings.
#include <gtest/gtest.h>

#include <algorithm>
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

// The stack decoder's table: the list's ranks, non-increasing, then a
// floor no higher than the last rank; the ranks and the floor spread over
// the leaves beyond the list make one (unless the floor is held at the
// last rank); tails are ones.
void ExpectStackTables(StackRankTables const& t, int32_t leaves, int32_t a, int32_t arcs,
                       char const* what)
{
    ASSERT_EQ(t.rank_probs.size(), size_t(a) + 2) << what;
    EXPECT_EQ(t.rank_probs[0], 0.0f) << what;
    double listed = 0.0;
    for (size_t r = 1; r <= size_t(a); ++r) {
        EXPECT_GT(t.rank_probs[r], 0.0f) << what << " rank " << r - 1;
        if (r > 1) {
            EXPECT_LE(t.rank_probs[r], t.rank_probs[r - 1]) << what << " rank " << r - 1;
        }
        listed += t.rank_probs[r];
    }
    float const floor = t.rank_probs.back();
    EXPECT_GT(floor, 0.0f) << what;
    EXPECT_LE(floor, t.rank_probs[size_t(a)]) << what;
    if (floor < t.rank_probs[size_t(a)]) {
        EXPECT_NEAR(listed + double(floor) * (leaves - a), 1.0, 1e-4) << what;
    }
    ASSERT_EQ(t.tails.size(), size_t(arcs + 1) * size_t(arcs + 1)) << what;
    for (float v : t.tails)
        ASSERT_EQ(v, 1.0f) << what;
}

TEST(RankTable, StackTablesKeepTheListsRanksAndAFloorBeyondThem)
{
    struct Case {
        char const* what;
        std::vector<double> counts;
        double frames;
        int32_t leaves, a, arcs;
        bool valid;
    } const cases[] = {
        {"steep counts, a tenth unlisted",
         {50, 20, 10, 5, 3, 2, 0, 0, 0, 0},
         100,
         1000,
         8,
         30,
         true},
        {"counts past the list count as beyond it", {40, 30, 20, 10}, 100, 50, 2, 3, true},
        {"every frame listed: half a frame beyond", {60, 30, 10}, 100, 50, 3, 1, true},
        {"gaps and no frame at rank 0", {0, 10, 0, 0, 5, 0, 1}, 40, 600, 7, 2, true},
        {"no frames at all", {}, 0, 600, 5, 2, true},
        {"the longest list", std::vector<double>(300, 1.0), 400, 5000, 255, 4, true},
        {"no list", {1, 1}, 2, 100, 0, 3, false},
        {"a list past 255", {1, 1}, 2, 1000, 256, 3, false},
        {"a list of every leaf", {1, 1}, 2, 10, 10, 3, false},
        {"no arcs", {1, 1}, 2, 100, 5, 0, false},
    };
    for (Case const& c : cases) {
        RankCounts counts;
        counts.counts = c.counts;
        counts.frames = c.frames;
        StackRankTables const t = StackRankTablesFromCounts(counts, c.leaves, c.a, c.arcs);
        if (!c.valid) {
            EXPECT_TRUE(t.rank_probs.empty() && t.tails.empty()) << c.what;
            continue;
        }
        ExpectStackTables(t, c.leaves, c.a, c.arcs, c.what);
    }
    // Equal counts give equal ranks (narrow windows at the top); a fall stays.
    RankCounts counts;
    counts.counts = {30, 30, 30, 10};
    counts.frames = 100;
    StackRankTables const even = StackRankTablesFromCounts(counts, 100, 4, 1);
    EXPECT_NEAR(even.rank_probs[1], even.rank_probs[3], 1e-7);
    EXPECT_GT(even.rank_probs[3], even.rank_probs[4]);
    EXPECT_EQ(StackRankParameterText("rec.search", 200),
              "rec.search.Arcs_Per_Frame = 200;\nrec.search.Num_Rank_Probs = 200;\n"
              "rec.search.Min_Position_FM = 200;\nrec.search.Min_Position_DM = 200;\n");
}

// An unlisted leaf as a chosen rank: the last listed rank's probability
// carried on as 1/(r + 1), never above it; the listed ranks as without it.
TEST(RankTable, StackTablesFloorAtAnUnlistedRank)
{
    RankCounts counts;
    counts.counts = {50, 20, 10, 5};
    counts.frames = 100;
    StackRankTables const shared = StackRankTablesFromCounts(counts, 1000, 4, 2);
    ASSERT_EQ(shared.rank_probs.size(), 6u);
    float const last = shared.rank_probs[4];
    struct Case {
        int32_t unlisted_rank;
        double floor;
    } const cases[] = {
        {0, double(shared.rank_probs[5])},
        {1, last},
        {3, last},
        {4, last * 4.0 / 5.0},
        {99, last * 4.0 / 100.0},
        {999, last * 4.0 / 1000.0},
    };
    for (Case const& c : cases) {
        StackRankTables const t = StackRankTablesFromCounts(counts, 1000, 4, 2, c.unlisted_rank);
        ASSERT_EQ(t.rank_probs.size(), 6u) << c.unlisted_rank;
        for (size_t r = 0; r < 5; ++r)
            EXPECT_EQ(t.rank_probs[r], shared.rank_probs[r]) << c.unlisted_rank << " rank " << r;
        EXPECT_NEAR(t.rank_probs[5], c.floor, 1e-6 * c.floor) << c.unlisted_rank;
    }
    // The frames beyond the list shared by 996 leaves lie below that.
    EXPECT_LT(shared.rank_probs[5], last * 4.0 / 1000.0);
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
    ASSERT_TRUE(LoadAlignmentModel(model_dir, model, states, phones, dictionary, error)) << error;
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

// The development recordings' table with the converter's labeler: every
// recording aligns, the counted frames are the recordings' frames, and the
// first ranks of the list are far likelier than a state beyond it.
TEST(RankTable, StackTablesOfTheDevelopmentRecordings)
{
    std::string const model_dir = kPublicModelDir;
    std::string const folder = AcousticModelFolder(model_dir);
    std::string error;
    std::string const missing = MissingSpeechFiles(model_dir, kPublicDataDir);
    if (!missing.empty()) GTEST_SKIP() << missing;
    RealSpeechModel model;
    std::vector<TiedState> states;
    PhoneSet phones;
    PronunciationDictionary dictionary;
    ASSERT_TRUE(LoadAlignmentModel(model_dir, model, states, phones, dictionary, error)) << error;
    LabelerModelRecipe recipe;
    LabelerModel labeler;
    ASSERT_TRUE(RouteOneRecipe(model, states, RouteOneSettings(), recipe, error) &&
                BuildLabelerModel(recipe, labeler, error))
        << error;
    std::vector<Recording> recordings;
    ASSERT_TRUE(ListRecordings(kPublicDataDir, recordings, error)) << error;
    RankCounts counts;
    AlignedRankReport report;
    size_t seen = 0;
    ASSERT_TRUE(CountAlignedRanks(model, states, phones, dictionary, labeler,
                                  ::testing::TempDir() + "/stack_rank_test.mel", recordings, counts,
                                  report, error, [&](float const*, int32_t) { ++seen; }))
        << error;
    EXPECT_EQ(report.not_aligned, 0);
    EXPECT_EQ(double(seen), counts.frames);
    double const listed = std::accumulate(counts.counts.begin(), counts.counts.end(), 0.0);
    EXPECT_EQ(listed + report.unlisted, counts.frames);
    EXPECT_GT(counts.frames, 1000.0);

    // The same paths handed in by another aligner count the same; a path
    // without an aligned frame is reported, and paths that do not fit are
    // refused.
    std::string const mel = ::testing::TempDir() + "/stack_rank_test.mel";
    std::vector<std::vector<int32_t>> paths;
    for (Recording const& r : recordings) {
        std::vector<int16_t> samples;
        std::vector<float> features;
        std::vector<ChainState> chain;
        ASSERT_TRUE(ReadRecording(r.path, samples, error) &&
                    RealSpeechFeatures(model, mel, samples, true, features, error) &&
                    TranscriptionChain(phones, dictionary, r.reference, chain, error))
            << error;
        paths.push_back(AlignChain(model, states, chain, features));
    }
    RankCounts given;
    AlignedRankReport given_report;
    ASSERT_TRUE(CountRanksOfAlignedStates(model, labeler, mel, recordings, paths, given,
                                          given_report, error))
        << error;
    EXPECT_EQ(given.counts, counts.counts);
    EXPECT_EQ(given.frames, counts.frames);
    EXPECT_EQ(given_report.unlisted, report.unlisted);
    std::vector<std::vector<int32_t>> broken = paths;
    std::fill(broken[0].begin(), broken[0].end(), -1);
    ASSERT_TRUE(CountRanksOfAlignedStates(model, labeler, mel, recordings, broken, given,
                                          given_report, error))
        << error;
    EXPECT_EQ(given_report.not_aligned, 1);
    EXPECT_LT(given.frames, counts.frames);
    broken = paths;
    broken[1][3] = model.tied_states();
    EXPECT_FALSE(CountRanksOfAlignedStates(model, labeler, mel, recordings, broken, given,
                                           given_report, error));
    EXPECT_NE(error.find("not a leaf"), std::string::npos) << error;
    broken.pop_back();
    EXPECT_FALSE(CountRanksOfAlignedStates(model, labeler, mel, recordings, broken, given,
                                           given_report, error));

    int32_t const a = 200, arcs = 3 * 42;
    StackRankTables tables;
    ASSERT_TRUE(DevelopmentStackRankTables(model, states, phones, dictionary, labeler,
                                           kPublicDataDir, ::testing::TempDir(), a, arcs, tables,
                                           error))
        << error;
    ExpectStackTables(tables, model.tied_states(), a, arcs, "development recordings");
    EXPECT_EQ(tables.rank_probs,
              StackRankTablesFromCounts(counts, model.tied_states(), a, arcs).rank_probs);
    EXPECT_GT(tables.rank_probs[1], 100.0f * tables.rank_probs.back());
    // The spoken phone stands at its state's rank or better: its mean
    // log10 probability is at least the state's (ranks the list names
    // beyond Arcs_Per_Frame take the floor), and below 0.
    double state_mean = 0.0;
    for (size_t r = 0; r < counts.counts.size(); ++r)
        state_mean +=
            counts.counts[r] *
            std::log10(double(r < size_t(a) ? tables.rank_probs[r + 1] : tables.rank_probs.back()));
    state_mean += report.unlisted * std::log10(double(tables.rank_probs.back()));
    state_mean /= counts.frames;
    EXPECT_GE(tables.phone_mean_log10, state_mean - 1e-9);
    EXPECT_LT(tables.phone_mean_log10, 0.0);
    // The spoken phone's best ranks counted along paths handed in by
    // another aligner give the same mean (the fast match's constant of an
    // aligner's tables comes from it).
    RankCounts phone_counts;
    ASSERT_TRUE(CountRanksOfAlignedStates(model, labeler, mel, recordings, paths, given,
                                          given_report, error,
                                          SpokenPhoneRankCounter(phones, a, phone_counts)))
        << error;
    EXPECT_EQ(phone_counts.frames, counts.frames);
    EXPECT_NEAR(StackRankTablesFromCounts(given, phone_counts, model.tied_states(), a, arcs)
                    .phone_mean_log10,
                tables.phone_mean_log10, 1e-9);
    EXPECT_EQ(StackRankTablesFromCounts(given, RankCounts(), model.tied_states(), a, arcs)
                  .phone_mean_log10,
              0.0);
    EXPECT_FALSE(DevelopmentStackRankTables(model, states, phones, dictionary, labeler,
                                            kPublicDataDir, ::testing::TempDir(), 256, arcs, tables,
                                            error));
    EXPECT_NE(error.find("Arcs_Per_Frame"), std::string::npos) << error;
}

}  // namespace
