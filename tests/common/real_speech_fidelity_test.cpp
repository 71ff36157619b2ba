// The labeler's fidelity to the exact model: the counts beyond each rank,
// a state's position in a list, the exact frames' text, the labeler's
// settings read from a package's description, and the exact scorer and
// alignment over a recording of the public test data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fidelity.h"
#include "front_end.h"
#include "labeler_model.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"
#include "phonetic.h"
#include "rank_table.h"
#include "real_speech.h"
#include "rlabelbq_kado.h"
#include "speech_set.h"
#include "tied_states.h"

namespace {

using namespace kado_tools;

// A one-dimensional prototype of the leaf at mean, weight 0.5, variance 1.
LabelerGaussian UnitPrototype(int32_t leaf, double mean)
{
    LabelerGaussian g;
    g.leaf = leaf;
    g.weight = 0.5;
    g.mean = {mean};
    g.var = {1.0};
    return g;
}

// Two states' prototypes at the origin and a third state's far off: the
// recipe of the ranking fit's cases.
LabelerModelRecipe ThreeStateRecipe()
{
    LabelerModelRecipe recipe;
    recipe.gaussians = {UnitPrototype(0, 0.0), UnitPrototype(1, 0.0), UnitPrototype(2, 100.0)};
    return recipe;
}

// One frame at the origin aligned to state 0, of the exact score exact.
AlignedFrames OneFrameOfState0(double exact)
{
    AlignedFrames frames;
    frames.features = {0.0f};
    frames.state = {0};
    frames.exact = {exact};
    return frames;
}

// Which of the ranks R = 1, 8, 64, 255 a frame counts beyond.
TEST(Fidelity, AFrameCountsBeyondEveryRankItIsNotWithin)
{
    struct Case {
        int32_t exact_rank, aligned, best;
        std::array<double, 4> exact, labeler, top;
    } const cases[] = {
        {0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {1, 7, 8, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}},
        {63, 64, 254, {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}},
        {255, 255, 1624, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}},
        // Not listed: beyond every rank, however good the exact rank.
        {0, -1, -1, {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}},
    };
    FidelityCounts all;
    for (Case const& c : cases) {
        FidelityCounts one;
        CountFidelityFrame(c.exact_rank, c.aligned, c.best, one);
        EXPECT_EQ(one.frames, 1.0);
        EXPECT_EQ(one.exact, c.exact) << c.exact_rank;
        EXPECT_EQ(one.labeler, c.labeler) << c.aligned;
        EXPECT_EQ(one.best, c.top) << c.best;
        all.add(one);
    }
    EXPECT_EQ(all.frames, 5.0);
    EXPECT_EQ(all.labeler, (std::array<double, 4>{4, 3, 3, 2}));
}

TEST(Fidelity, ListPositionIsTheFirstEntryOfTheState)
{
    // A short list repeats its last entry to its length.
    short const list[] = {7, 3, 9, 9, 9};
    EXPECT_EQ(ListPosition(list, 5, 7), 0);
    EXPECT_EQ(ListPosition(list, 5, 9), 2);
    EXPECT_EQ(ListPosition(list, 5, 4), -1);
    EXPECT_EQ(ListPosition(list, 2, 9), -1);
}

// A leaf scores as its best prototype: ln weight + ln N(x) with the
// prototype's own Gaussian; a leaf without prototypes scores -infinity,
// and a position counts the leaves strictly above.
TEST(Fidelity, APrototypeLeafScoresAsItsBestPrototype)
{
    double const half_log_two_pi = 0.5 * std::log(2.0 * 3.14159265358979323846);
    auto gaussian = [](int32_t leaf, double weight, double mean, double var) {
        LabelerGaussian g;
        g.leaf = leaf;
        g.weight = weight;
        g.mean = {mean, 0.0};
        g.var = {var, 1.0};
        return g;
    };
    // Leaf 0: a narrow prototype at 0 and a broad light one at 4; leaf 1 one
    // prototype at 2; leaf 2 none; leaf 3 ignored (beyond the leaves).
    std::vector<LabelerGaussian> const gaussians = {
        gaussian(0, 0.5, 0.0, 1.0), gaussian(0, 0.1, 4.0, 4.0), gaussian(1, 1.0, 2.0, 1.0),
        gaussian(3, 1.0, 0.0, 1.0)};
    PrototypeLeafScorer const scorer(gaussians, 3);
    auto density = [&](double weight, double mean, double var, double x) {
        return std::log(weight) - 2.0 * half_log_two_pi - 0.5 * std::log(var) -
               0.5 * (x - mean) * (x - mean) / var;
    };
    struct Case {
        float x;
        double leaf0, leaf1;
    } const cases[] = {
        {0.0f, density(0.5, 0.0, 1.0, 0.0), density(1.0, 2.0, 1.0, 0.0)},
        {5.0f, density(0.1, 4.0, 4.0, 5.0), density(1.0, 2.0, 1.0, 5.0)},
    };
    for (Case const& c : cases) {
        float const x[2] = {c.x, 0.0f};
        std::vector<double> scores;
        scorer.score(x, scores);
        ASSERT_EQ(scores.size(), 3u);
        EXPECT_NEAR(scores[0], c.leaf0, 1e-9) << c.x;
        EXPECT_NEAR(scores[1], c.leaf1, 1e-9) << c.x;
        EXPECT_TRUE(std::isinf(scores[2]) && scores[2] < 0.0) << c.x;
        int32_t const first = scores[0] > scores[1] ? 0 : 1;
        EXPECT_EQ(ScorePosition(scores, first), 0) << c.x;
        EXPECT_EQ(ScorePosition(scores, 1 - first), 1) << c.x;
        EXPECT_EQ(ScorePosition(scores, 2), 2) << c.x;
    }
}

TEST(Fidelity, ExactFramesTextRoundTripsAndBadTextIsRefused)
{
    ExactFrames frames;
    frames.aligned = {5, 5, 17};
    frames.exact_rank = {0, 12, 4000};
    frames.best = {5, 2, 1};
    ExactFrames back;
    ASSERT_TRUE(ParseExactFrames(ExactFramesText(frames), back));
    EXPECT_EQ(back.aligned, frames.aligned);
    EXPECT_EQ(back.exact_rank, frames.exact_rank);
    EXPECT_EQ(back.best, frames.best);
    ASSERT_TRUE(ParseExactFrames("0", back));
    EXPECT_TRUE(back.aligned.empty());
    for (char const* bad : {"", "x", "2 1 2 3", "1 1 -2 3", "1 1 2", "99999999999 1 2 3"})
        EXPECT_FALSE(ParseExactFrames(bad, back)) << '"' << bad << '"';
}

// The labeler's settings come from the package's description, section
// "rec.labeler"; its objects from the package's members.
TEST(Fidelity, APackagesLabelerIsServedWithItsDescriptionsSettings)
{
    LabelerModelRecipe recipe;
    recipe.dim = 4;
    recipe.bands = 2;
    recipe.atoms = 16;
    recipe.n1 = 4;
    recipe.n2 = 8;
    recipe.gaussians = DrawGaussians(5, 40, 10, 4);
    LabelerModel model;
    std::string error;
    ASSERT_TRUE(BuildLabelerModel(recipe, model, error)) << error;
    Kado::PackageBuilder package;
    package.addParamString(
        "rec.labeler.level2_cutoff = 12;\nrec.labeler.rank_cutoff = 6;\n"
        "rec.labeler.delta_1 = 33;\nother.level1_cutoff = 99;\n",
        nullptr);
    AddLabelerModel(package, model, "");
    package.finalize();
    std::vector<uint32_t> image(size_t(package.size()) / 4);
    package.dump(image.data(), package.size());

    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    ASSERT_TRUE(ServePackageLabeler(image, builder, params, error)) << error;
    EXPECT_EQ(params.find_int("level2_cutoff", 0), 12);
    EXPECT_EQ(params.find_int("rank_cutoff", 0), 6);
    EXPECT_EQ(params.find_float("delta_1", 0.0), 33.0);
    EXPECT_EQ(params.find_float("delta_2", 0.0), 10.0);
    EXPECT_EQ(params.find_int("level1_cutoff", -1), -1) << "another section's key";
    Kado::RLabelBQ labeler;
    ASSERT_TRUE(labeler.init(params)) << labeler.get_error_info().get_message();
    EXPECT_EQ(labeler.get_list_length(), 6);

    std::vector<uint32_t> const broken(4, 0u);
    Kado::PackageObjectBuilder other;
    Kado::ParamSet none;
    EXPECT_FALSE(ServePackageLabeler(broken, other, none, error));
}

// The exact scorer gives the model's stream sums (StreamSumScores), and
// the exact alignment stays on the transcription's states, each frame's
// rank and best state read from those scores.
TEST(Fidelity, ExactScoresAndAlignmentOfARecording)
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
    Recording const& r = recordings.back();
    std::vector<int16_t> samples;
    std::vector<float> features;
    std::string const mel = ::testing::TempDir() + "/fidelity_test.mel";
    std::ofstream(mel) << RealSpeechMelFilterFile(model);
    ASSERT_TRUE(ReadRecording(r.path, samples, error)) << error;
    ASSERT_TRUE(RealSpeechFeatures(model, mel, samples, true, features, error)) << error;
    size_t const frames = features.size() / size_t(kRealFeatures);

    ExactStateScorer scorer(model, states);
    std::vector<double> fast;
    for (size_t f : {size_t(0), frames / 2, frames - 1}) {
        float const* x = features.data() + f * size_t(kRealFeatures);
        scorer.score(x, fast);
        std::vector<double> const plain = StreamSumScores(model, states, x);
        ASSERT_EQ(fast.size(), plain.size());
        for (size_t s = 0; s < plain.size(); ++s)
            ASSERT_NEAR(fast[s], plain[s], 1e-6 * std::max(1.0, std::fabs(plain[s])))
                << "frame " << f << " state " << s;
    }

    std::vector<ChainState> chain;
    ASSERT_TRUE(TranscriptionChain(phones, dictionary, r.reference, chain, error)) << error;
    ExactFrames exact;
    std::vector<double> aligned_scores;
    ASSERT_TRUE(AlignExactly(model, states, chain, features, scorer, exact, &aligned_scores));
    ASSERT_EQ(exact.aligned.size(), frames);
    ASSERT_EQ(aligned_scores.size(), frames);
    std::vector<bool> on_chain(states.size(), false);
    for (ChainState const& c : chain)
        on_chain[size_t(c.tied)] = true;
    for (size_t f = 0; f < frames; f += 7) {
        EXPECT_TRUE(on_chain[size_t(exact.aligned[f])]) << "frame " << f;
        scorer.score(features.data() + f * size_t(kRealFeatures), fast);
        double const own = fast[size_t(exact.aligned[f])];
        EXPECT_NEAR(aligned_scores[f], own, 1e-9 * std::max(1.0, std::fabs(own))) << "frame " << f;
        EXPECT_EQ(exact.exact_rank[f],
                  std::count_if(fast.begin(), fast.end(), [own](double v) { return v > own; }));
        EXPECT_EQ(fast[size_t(exact.best[f])], *std::max_element(fast.begin(), fast.end()));
    }
    // Fewer frames than the chain's compulsory states: no alignment.
    std::vector<float> const short_features(features.begin(), features.begin() + 5 * kRealFeatures);
    EXPECT_FALSE(AlignExactly(model, states, chain, short_features, scorer, exact));
}

// The priors fitted to aligned frames: a prototype moves by the mean gap of
// the frames it wins, counted beside `pull` frames at its state's mean gap;
// one that wins none by the latter; each frame's gap at most limit; with
// centre each state keeps its level; a rival moves by its gaps on the
// frames it is a rival on; a state without frames is untouched.
TEST(Fidelity, PriorsFittedToFramesFollowTheGapsOfTheFramesEachPrototypeWins)
{
    double const log_two_pi = std::log(2.0 * 3.14159265358979323846);
    // Leaf 0: prototypes at 0 and 10 and one at 20 that no frame is near;
    // leaf 1: one prototype at 0, aligned to no frame.  Two frames at 0 (the
    // first prototype's, gap a) and two at 10 (the second's, gap b); with
    // rival, leaf 1 a rival on the two frames at 0, gap rival.
    struct Case {
        double a, b;
        double pull, limit;
        bool centre, with_rival;
        double rival;
        double first, second, third, fourth;
    } const cases[] = {
        {1.0, 3.0, 0.0, 8.0, false, false, 0.0, 1.0, 3.0, 2.0, 0.0},
        {1.0, 3.0, 2.0, 8.0, false, false, 0.0, 1.5, 2.5, 2.0, 0.0},
        {1.0, 9.0, 0.0, 2.0, false, false, 0.0, 1.0, 2.0, 1.5, 0.0},
        {-5.0, 3.0, 0.0, 2.0, false, false, 0.0, -2.0, 2.0, 0.0, 0.0},
        {1.0, 3.0, 0.0, 8.0, true, false, 0.0, -1.0, 1.0, 0.0, 0.0},
        {1.0, 3.0, 0.0, 8.0, false, true, -1.5, 1.0, 3.0, 2.0, -1.5},
        {1.0, 3.0, 0.0, 2.0, false, true, 6.0, 1.0, 2.0, 1.5, 2.0},
    };
    for (Case const& c : cases) {
        LabelerModelRecipe recipe;
        recipe.gaussians = {UnitPrototype(0, 0.0), UnitPrototype(0, 10.0), UnitPrototype(0, 20.0),
                            UnitPrototype(1, 0.0)};
        double const peak = std::log(0.5) - 0.5 * log_two_pi;
        AlignedFrames frames;
        frames.features = {0.0f, 0.0f, 10.0f, 10.0f};
        frames.state = {0, 0, 0, 0};
        frames.exact = {peak + c.a, peak + c.a, peak + c.b, peak + c.b};
        if (c.with_rival) {
            frames.rivals_per_frame = 1;
            frames.rival_state = {1, 1, -1, -1};
            frames.rival_exact = {peak + c.rival, peak + c.rival, 0.0, 0.0};
        }
        FitPriorsToFrames(frames, 1, c.pull, c.limit, c.centre, recipe);
        double const moved[] = {c.first, c.second, c.third, c.fourth};
        for (size_t p = 0; p < 4; ++p)
            EXPECT_NEAR(std::log(recipe.gaussians[p].weight), std::log(0.5) + moved[p], 1e-9)
                << "prototype " << p << " a " << c.a << " b " << c.b << " pull " << c.pull
                << " limit " << c.limit << " centre " << c.centre << " rival " << c.rival;
    }
}

// The levels fitted by rank on one frame where three states' prototypes
// score alike and the third is far off: the aligned state (0) and the
// exact scores' best state are raised by half their share of the softmax
// that they miss, the states they should outrank lowered by half their
// share over that share plus `pull`; a state exactly above the aligned one
// is not lowered on its account; every level within limit; a state far
// below every other stays where it is.
TEST(Fidelity, LevelsFittedByRankRaiseTheAnchorsAgainstTheStatesThatOutrankThemWrongly)
{
    struct Case {
        // The exact scores of states 0, 1 and 2 (the frame aligned to 0).
        float exact0, exact1;
        int32_t rounds;
        double pull, limit;
        double level0, level1;
        double first, beyond;
    } const cases[] = {
        // State 0 first exactly: raised by 0.5 * 0.5 / 1, state 1 lowered
        // by 0.5 * 0.5 / 0.5.
        {0.0f, -1.0f, 1, 0.0, 4.0, 0.25, -0.5, 1.0, 0.0},
        {0.0f, -1.0f, 1, 1.0, 4.0, 0.125, -0.5 * 0.5 / 1.5, 1.0, 0.0},
        {0.0f, -1.0f, 1, 0.0, 0.1, 0.1, -0.1, 1.0, 0.0},
        // State 1 first exactly: state 0 outranks nothing wrongly, and
        // yields to state 1 (its share 1 as an anchor and 0.5 below it).
        {-1.0f, 0.0f, 1, 0.0, 4.0, -0.5 * 0.5 / 1.5, 0.25, 1.0, 0.0},
        {0.0f, -1.0f, 0, 0.0, 4.0, 0.0, 0.0, 1.0, 0.0},
    };
    for (Case const& c : cases) {
        LabelerModelRecipe recipe = ThreeStateRecipe();
        AlignedFrames const frames = OneFrameOfState0(double(c.exact0));
        std::vector<float> const exact = {c.exact0, c.exact1, -50.0f};
        std::vector<std::pair<double, double>> progress;
        FitLevelsByRank(frames, exact, 3, c.rounds, c.pull, c.limit, recipe, 2, &progress);
        double const moved[] = {c.level0, c.level1, 0.0};
        for (size_t p = 0; p < 3; ++p)
            EXPECT_NEAR(std::log(recipe.gaussians[p].weight), std::log(0.5) + moved[p], 1e-9)
                << "state " << p << " exact " << c.exact0 << " " << c.exact1 << " rounds "
                << c.rounds << " pull " << c.pull << " limit " << c.limit;
        ASSERT_EQ(progress.size(), size_t(c.rounds) + 1);
        EXPECT_EQ(progress.front().first, c.first);
        EXPECT_EQ(progress.front().second, c.beyond);
    }
    // Only the aligned state as the anchor / only the best state (here the
    // same state): state 0 raised, state 1 lowered alike; state 1 held: it
    // keeps its level.
    struct Anchors {
        int32_t anchors;
        bool hold;
        double level0, level1;
    } const anchor_cases[] = {{2, false, 0.25, -0.5}, {3, false, 0.25, -0.5}, {1, true, 0.25, 0.0}};
    for (Anchors const& c : anchor_cases) {
        LabelerModelRecipe recipe = ThreeStateRecipe();
        AlignedFrames const frames = OneFrameOfState0(0.0);
        std::vector<bool> const held = {false, c.hold, false};
        FitLevelsByRank(frames, {0.0f, -1.0f, -50.0f}, 3, 1, 0.0, 4.0, recipe, 1, nullptr,
                        c.anchors, &held);
        EXPECT_NEAR(std::log(recipe.gaussians[0].weight), std::log(0.5) + c.level0, 1e-9)
            << "anchors " << c.anchors << " hold " << c.hold;
        EXPECT_NEAR(std::log(recipe.gaussians[1].weight), std::log(0.5) + c.level1, 1e-9)
            << "anchors " << c.anchors << " hold " << c.hold;
    }
    // The aligned state below the exact best one (1): with the aligned
    // state alone as the anchor, nothing is below it to lower and it
    // outranks nothing wrongly; with the best alone, state 0 yields.
    for (int32_t anchors : {2, 3}) {
        LabelerModelRecipe recipe = ThreeStateRecipe();
        AlignedFrames const frames = OneFrameOfState0(-1.0);
        FitLevelsByRank(frames, {-1.0f, 0.0f, -50.0f}, 3, 1, 0.0, 4.0, recipe, 1, nullptr, anchors);
        EXPECT_NEAR(std::log(recipe.gaussians[0].weight),
                    std::log(0.5) + (anchors == 2 ? 0.0 : -0.5), 1e-9)
            << "anchors " << anchors;
        EXPECT_NEAR(std::log(recipe.gaussians[1].weight),
                    std::log(0.5) + (anchors == 2 ? 0.0 : 0.25), 1e-9)
            << "anchors " << anchors;
    }
    // Exact scores of the wrong size: nothing moves.
    LabelerModelRecipe recipe;
    recipe.gaussians = {UnitPrototype(0, 0.0), UnitPrototype(1, 0.0)};
    AlignedFrames const frames = OneFrameOfState0(0.0);
    FitLevelsByRank(frames, {0.0f}, 2, 3, 0.0, 4.0, recipe);
    for (LabelerGaussian const& g : recipe.gaussians)
        EXPECT_EQ(g.weight, 0.5);
}

// The ranking fit in two stages on the frame above (aligned to state 0,
// the exact scores 0, -1 and -50): the first as frame_fit_rank asks, the
// second (frame_fit_second) raises the exact best state from the first
// stage's levels against every other and keeps the silence and noise
// states' levels; without a second stage the first alone.
TEST(Fidelity, ASecondRankingStageRaisesTheBestStateFromTheFirstStagesLevels)
{
    // The second stage's step of state 0: half the share of the softmax it
    // misses against state 1 at the first stage's levels (0.25, -0.5).
    double const step = 0.5 * (1.0 - 1.0 / (1.0 + std::exp(-0.75)));
    struct Case {
        int32_t rank, second;
        bool silence1;
        double level0, level1;
        size_t rounds;
    } const cases[] = {
        {1, 0, true, 0.25, -0.5, 2},
        {1, 1, true, 0.25 + step, -0.5, 4},
        {1, 1, false, 0.25 + step, -1.0, 4},
        // The first stage holds the silence state already.
        {5, 0, true, 0.25, 0.0, 2},
    };
    for (Case const& c : cases) {
        LabelerModelRecipe recipe = ThreeStateRecipe();
        AlignedFrames const frames = OneFrameOfState0(0.0);
        RouteOneSettings settings;
        settings.frame_fit = 1;
        settings.frame_fit_rank = c.rank;
        settings.frame_fit_second = c.second;
        settings.frame_fit_pull = 0;
        settings.frame_fit_limit = 4;
        std::vector<std::pair<double, double>> progress;
        FitLevelsInStages(frames, {0.0f, -1.0f, -50.0f}, {false, c.silence1, false}, settings,
                          recipe, &progress);
        double const moved[] = {c.level0, c.level1, 0.0};
        for (size_t p = 0; p < 3; ++p)
            // The second stage scores the first stage's weights in single
            // precision.
            EXPECT_NEAR(std::log(recipe.gaussians[p].weight), std::log(0.5) + moved[p], 1e-6)
                << "state " << p << " rank " << c.rank << " second " << c.second << " silence "
                << c.silence1;
        EXPECT_EQ(progress.size(), c.rounds) << "rank " << c.rank << " second " << c.second;
    }
}

// The voices in halves by speaker: a voice raised in pitch and formants
// goes with the voice it was made from; another suffix names a voice of
// its own.
TEST(Fidelity, VoiceHalvesKeepARaisedVoiceWithItsSpeaker)
{
    std::vector<DevList> lists(2);
    for (char const* voice : {"b", "a+300c", "c+f3"})
        lists[0].entries.push_back({"x", "x.wav", voice, {}});
    for (char const* voice : {"a", "b+600c", "d+12"})
        lists[1].entries.push_back({"y", "y.wav", voice, {}});
    // Speakers a, b, c+f3, d+12: a and c+f3 in half 0, b and d+12 in 1.
    EXPECT_EQ(DevVoiceHalf(lists, 0), (std::set<std::string>{"a", "a+300c", "c+f3"}));
    EXPECT_EQ(DevVoiceHalf(lists, 1), (std::set<std::string>{"b", "b+600c", "d+12"}));
}

}  // namespace
