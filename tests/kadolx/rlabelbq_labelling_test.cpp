// Rank labeler: the labelling of blocks of four frames on models small
// enough to work out by hand, the speech and silence outputs and the gender
// bias.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "blob_object_builder.h"
#include "kado_log_capture.h"
#include "labeler_package.h"
#include "param_set_kado.h"
#include "rlabelbq_kado.h"
#include "rlabelbq_micro_model.h"
#include "test_util.h"

using kado_test::BlobObjectBuilder;
using kado_test::RLabelBQMicroModel;

namespace {

// The outputs of one block.
struct Block {
    explicit Block(int length, int spdet_size = 0)
        : ranks(size_t(4 * length), short(-7)),
          scores(size_t(4 * length), -7.0f),
          spdet(size_t(4 * std::max(spdet_size, 1)), -7.0f),
          length(length),
          spdet_size(spdet_size)
    {
        for (int k = 0; k < 4; ++k) {
            r[k] = ranks.data() + k * length;
            s[k] = scores.data() + k * length;
            p[k] = spdet.data() + k * spdet_size;
        }
    }
    short rank(int k, int i) const { return ranks[size_t(k * length + i)]; }
    float score(int k, int i) const { return scores[size_t(k * length + i)]; }
    float out(int k, int i) const { return spdet[size_t(k * spdet_size + i)]; }

    std::vector<short> ranks;
    std::vector<float> scores;
    std::vector<float> spdet;
    int length, spdet_size;
    short* r[4];
    float* s[4];
    float* p[4];
};

// A Velt array file of ints.

class RLabelBQLabelling : public ::testing::Test {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }
    // The leaf stage of the block against the frame-by-frame one, on a
    // drawn model of dim dimensions in bands bands.
    void LeafStageAgrees(int32_t dim, int32_t bands);

    // Installs the model and initialises a labeler with the extra keys.
    Kado::RLabelBQ& Init()
    {
        model.install(builder, params);
        labeler.reset(new Kado::RLabelBQ());
        EXPECT_TRUE(labeler->init(params)) << labeler->get_error_info().get_message();
        return *labeler;
    }
    // Labels four copies of the frame (x0, x1).
    Block Label(float x0, float x1)
    {
        std::vector<float> frames;
        for (int k = 0; k < 4; ++k)
            frames.insert(frames.end(), {x0, x1});
        return LabelFrames(frames);
    }
    Block LabelFrames(std::vector<float> const& frames)
    {
        Block block(labeler->get_list_length(),
                    labeler->get_enable_spdet() == 1 ? labeler->get_spdet_size() : 0);
        EXPECT_EQ(labeler->compute(frames.data(), block.r, block.s,
                                   labeler->get_enable_spdet() == 1 ? block.p : nullptr),
                  1);
        return block;
    }

    RLabelBQMicroModel model;
    BlobObjectBuilder builder;
    Kado::ParamSet params;
    std::unique_ptr<Kado::RLabelBQ> labeler;
    kado_test::TempDir dir;
};

// At x = (0, 0) a prototype of atom j scores -j^2 / 2.  The level-1 list
// keeps both prototypes; the level-2 budget of 4 children keeps level-2
// prototypes 0 and 1 (the boundary at -0.5); level 3 scores prototypes 0 to
// 3, of leaves 0, 1, 2, 3.
TEST_F(RLabelBQLabelling, MicroModelByHand)
{
    Init();
    Block const b = Label(0, 0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(labeler->get_level2_count(k), 4);
        EXPECT_EQ(labeler->get_level3_count(k), 4);
        // Leaves 0 and 1 tie at 0.0, then leaf 2 or 3 at -0.5.
        EXPECT_EQ(std::min(b.rank(k, 0), b.rank(k, 1)), 0);
        EXPECT_EQ(std::max(b.rank(k, 0), b.rank(k, 1)), 1);
        EXPECT_FLOAT_EQ(b.score(k, 0), 0.0f);
        EXPECT_FLOAT_EQ(b.score(k, 1), 0.0f);
        EXPECT_TRUE(b.rank(k, 2) == 2 || b.rank(k, 2) == 3);
        EXPECT_FLOAT_EQ(b.score(k, 2), -0.5f);
    }
    // Counters: 4 x N1 level-1, 4 x 4 level-2 and level-3 prototypes, 4
    // active leaves per frame.
    EXPECT_EQ(labeler->get_statistic(0), 8);
    EXPECT_EQ(labeler->get_statistic(1), 16);
    EXPECT_EQ(labeler->get_statistic(2), 16);
    EXPECT_EQ(labeler->get_statistic(3), 16);
    EXPECT_EQ(labeler->get_frames_labelled(), 4);
}

// Prototypes 2 and 3 (atom 1) both belong to leaf 2, prototype 3 with a
// prior that lifts it to 0.0: the frame has three active leaves, leaf 2
// listed once with the higher score; with rank_cutoff 5 entries 3 and 4
// repeat entry 2.
TEST_F(RLabelBQLabelling, ShortListsRepeatTheirLastLeaf)
{
    model.l3_map = {0, 1, 2, 2, 4, 0, 1, 2};
    model.l3_pr[3] = 1.0f;
    params.insert("rank_cutoff", 5);
    Init();
    Block const b = Label(0, 0);
    for (int k = 0; k < 4; ++k) {
        std::vector<short> ids(b.ranks.begin() + k * 5, b.ranks.begin() + k * 5 + 3);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<short>{0, 1, 2}));
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(b.score(k, i), 0.0f) << "leaf 2 takes the higher of -0.5 and 0.0";
        for (int i = 3; i < 5; ++i) {
            EXPECT_EQ(b.rank(k, i), b.rank(k, 2));
            EXPECT_EQ(b.score(k, i), b.score(k, 2));
        }
    }
    EXPECT_EQ(labeler->get_statistic(3), 12);
}

// Level-1 prototype 1 (atom 0, the best) has no children and a beam of 1
// drops prototype 0: no level-3 candidate, so every entry is leaf 0 with
// -400.0.
TEST_F(RLabelBQLabelling, FrameWithoutCandidates)
{
    model.l1_inx = {3, 0};
    model.l1_map = {4, 0};
    params.insert("delta_1", 1.0);
    params.insert("enable_spdet", 1);
    Init();
    Block const b = Label(0, 0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(labeler->get_level3_count(k), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(b.rank(k, i), 0);
            EXPECT_EQ(b.score(k, i), -400.0f);
        }
        // The speech and silence outputs take -400.0 as the worst score and
        // stay finite.
        for (int i = 0; i < labeler->get_spdet_size(); ++i)
            EXPECT_TRUE(std::isfinite(b.out(k, i))) << i;
    }
    EXPECT_EQ(labeler->get_statistic(3), 0);
}

// rank_cutoff 0 reports every active leaf, best first, then end marks.
TEST_F(RLabelBQLabelling, RankCutoffZeroListsEveryActiveLeaf)
{
    params.insert("rank_cutoff", 0);
    Init();
    ASSERT_EQ(labeler->get_list_length(), 5);
    Block const b = Label(0, 0);
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 4; ++i)
            EXPECT_GE(b.rank(k, i), 0);
        EXPECT_FLOAT_EQ(b.score(k, 3), -0.5f);
        EXPECT_EQ(b.rank(k, 4), -1);
        EXPECT_EQ(b.score(k, 4), -400.0f);
    }
}

// A level-2 count of 5 is scored in groups of four: the row repeats its
// fifth candidate three times, and 5 enter counter 1 per frame.
TEST_F(RLabelBQLabelling, SparseScoringPadsToGroupsOfFour)
{
    model.set_sizes(2, 6, 8, 5);
    model.l1_inx = {0, 3};
    model.l1_map = {5, 1};
    model.l2_inx = {0, 1, 2, 3, 0, 1};
    model.l2_pr.assign(6, 0.0f);
    model.l2_map = {1, 1, 1, 1, 1, 3};
    params.insert("delta_1", 1.0);
    Init();
    Block const b = Label(0, 0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(labeler->get_level2_count(k), 5);
        uint32_t const* row = labeler->get_level2_candidates(k);
        for (int i = 5; i < 8; ++i)
            EXPECT_EQ(row[i], row[4]);
    }
    EXPECT_EQ(labeler->get_statistic(1), 20);
}

// Level-2 prototypes that all tie are all kept by the budget pass, and
// their 64 children overflow the row (stride 36: 33 candidates); both
// level-3 paths, the leaf stage of the block and the frame by frame one
// (taken under a gender map naming no gender), cut the candidates at the
// same place and agree to the bit.
TEST_F(RLabelBQLabelling, TiedShortListsAreCutAtTheRowCapacity)
{
    model.set_sizes(4, 16, 64, 5);
    model.l1_inx.assign(4, 0);
    model.l1_pr.assign(4, 0.0f);
    model.l1_map.assign(4, 4);
    model.l2_inx.assign(16, 0);
    model.l2_pr.assign(16, 0.0f);
    model.l2_map.assign(16, 4);
    model.l3_inx.clear();
    model.l3_map.clear();
    for (int p = 0; p < 64; ++p) {
        model.l3_inx.push_back(static_cast<unsigned char>(p % 4));
        model.l3_map.push_back(p % 5);
    }
    model.l3_pr.assign(64, 0.0f);
    model.prot2class.assign(64, 0);
    params.insert("level1_cutoff", 16);
    params.insert("level2_cutoff", 1);
    Init();
    ASSERT_EQ(labeler->get_stride(), 36);
    BlobObjectBuilder other_builder;
    Kado::ParamSet by_frame;
    model.install(other_builder, by_frame);
    by_frame.insert("level1_cutoff", 16);
    by_frame.insert("level2_cutoff", 1);
    std::string const genders = dir.file("none.bqmapg");
    kado_test::write_file(genders, kado_tools::VeltIntFile(std::vector<int32_t>(64, 2)));
    by_frame.insert("bqmapg", genders);
    Kado::RLabelBQ reference;
    ASSERT_TRUE(reference.init(by_frame));
    std::vector<float> const frames{0.3f, -0.2f, 1, -1, 2.5f, -1.5f, 0, 3};
    Block const got = LabelFrames(frames);
    Block expected(reference.get_list_length());
    reference.compute(frames.data(), expected.r, expected.s, nullptr);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(labeler->get_level3_count(k), 33) << k;
        EXPECT_EQ(reference.get_level3_count(k), 33) << k;
    }
    EXPECT_EQ(got.ranks, expected.ranks);
    EXPECT_EQ(0, std::memcmp(got.scores.data(), expected.scores.data(),
                             got.scores.size() * sizeof(float)));
}

// N1 256: the dense level scores 1024 prototypes per block.
TEST_F(RLabelBQLabelling, DenseLevelCounts)
{
    model.set_sizes(256, 4, 8, 5);
    model.l1_inx.assign(256, 3);
    model.l1_inx[0] = 0;
    model.l1_inx[1] = 2;
    model.l1_pr.assign(256, 0.0f);
    model.l1_map.assign(256, 0);
    model.l1_map[0] = model.l1_map[1] = 2;
    Init();
    Label(0, 0);
    EXPECT_EQ(labeler->get_statistic(0), 1024);
    EXPECT_EQ(labeler->get_frames_labelled(), 4);
    Label(1, -1);
    EXPECT_EQ(labeler->get_statistic(0), 2048);
    EXPECT_EQ(labeler->get_frames_labelled(), 8);
}

// Frames that are not numbers or infinite never put a leaf id outside the
// model into a list, on the micro model and on a generated one.
TEST_F(RLabelBQLabelling, NonFiniteFramesKeepIdsInRange)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const inf = std::numeric_limits<float>::infinity();
    std::vector<std::vector<float>> const values = {{nan, nan}, {inf, inf}, {-inf, inf},
                                                    {nan, 0},   {0, inf},   {1e30f, -1e30f}};
    params.insert("rank_cutoff", 0);
    Init();
    for (auto const& v : values) {
        Block const b = Label(v[0], v[1]);
        for (short id : b.ranks)
            EXPECT_TRUE(id >= -1 && id < 5) << id;
    }

    kado_tools::LabelerModelRecipe recipe = kado_test::DrawnRecipe(9, 300, 40, 13, 13);
    kado_test::LabelerPackage package;
    ASSERT_TRUE(package.build(recipe)) << package.error;
    package.params.insert("rank_cutoff", 10);
    Kado::RLabelBQ generated;
    ASSERT_TRUE(generated.init(package.params));
    std::vector<float> frames = kado_tools::DrawFrames(package.model.level3, 3, 4);
    for (size_t i = 0; i < frames.size(); i += 3)
        frames[i] = i % 2 ? nan : (i % 3 ? inf : -inf);
    Block b(10);
    generated.compute(frames.data(), b.r, b.s, nullptr);
    for (short id : b.ranks)
        EXPECT_TRUE(id >= 0 && id < 40) << id;
}

// Speech and silence: 40 candidates, 30 of class 0 and 10 of class 1.
TEST_F(RLabelBQLabelling, SpeechAndSilenceClassCounts)
{
    int const n3 = 40;
    model.set_sizes(1, 1, n3, 5);
    model.l1_inx = {0};
    model.l2_inx = {0};
    model.l1_pr = {0.0f};
    model.l2_pr = {0.0f};
    model.l1_map = {1};
    model.l2_map = {n3};
    model.l3_inx.clear();
    model.l3_map.clear();
    model.prot2class.clear();
    for (int p = 0; p < n3; ++p) {
        model.l3_inx.push_back((unsigned char)(p % 4));
        model.l3_map.push_back(p % 5);
        model.prot2class.push_back(p < 30 ? 0 : 1);
    }
    model.l3_pr.assign(size_t(n3), 0.0f);
    model.cnfg[21] = model.cnfg[23] = n3;
    params.insert("enable_spdet", 1);
    Init();
    ASSERT_EQ(labeler->get_spdet_size(), 6);
    // Every leaf has a prototype of atom 3, the best at (5, -5), so the
    // worst reported score is -2 and the posteriors lie above its floor.
    Block const b = Label(5.0f, -5.0f);
    // The level-3 scores by hand: prototype p uses atom p mod 4.
    auto score = [](int p) {
        double const j = p % 4, x0 = 5.0, x1 = -5.0;
        return -0.25 * ((x0 - j) * (x0 - j) + (x1 + j) * (x1 + j));
    };
    double l0 = 0, l1 = 0;
    for (int p = 0; p < n3; ++p)
        (p < 30 ? l0 : l1) += std::exp(0.2 * score(p));
    double const all = std::log(l0 + l1);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(b.out(k, 0), std::log(31.0 / 42.0), 1e-6);
        EXPECT_NEAR(b.out(k, 3), std::log(11.0 / 42.0), 1e-6);
        EXPECT_EQ(b.out(k, 2), 0.0f);
        EXPECT_EQ(b.out(k, 5), 0.0f);
        // The class posteriors against an exact log-sum-exp: the table's
        // steps of 1/256 keep each log-add within about 1/1000.
        EXPECT_NEAR(b.out(k, 1), std::log(l0) - all, 0.01);
        EXPECT_NEAR(b.out(k, 4), std::log(l1) - all, 0.01);
    }
}

// A class without candidates in the frame: prot2class of the micro model's
// candidates (prototypes 0 to 3) is class 0, the rest class 2.
TEST_F(RLabelBQLabelling, SpeechAndSilenceEmptyClass)
{
    model.prot2class = {0, 0, 0, 0, 2, 2, 2, 2};
    params.insert("enable_spdet", 1);
    Init();
    ASSERT_EQ(labeler->get_spdet_size(), 9);
    Block const b = Label(0, 0);
    // Candidates score 0, 0, -0.5, -0.5; the list ends at -0.5.
    double const all = std::log(2.0 + 2.0 * std::exp(-0.1));
    double const worst = -0.5;
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(b.out(k, 0), std::log(5.0 / 7.0), 1e-6);
        EXPECT_NEAR(b.out(k, 1), 0.0, 1e-6);
        for (int c : {1, 2}) {
            EXPECT_NEAR(b.out(k, 3 * c), std::log(1.0 / 7.0), 1e-6);
            EXPECT_NEAR(b.out(k, 3 * c + 1), 0.2 * worst - all, 0.01);
            EXPECT_EQ(b.out(k, 3 * c + 2), 0.0f);
        }
    }
}

// "enable_spdet" 2 loads the classes but writes no outputs.
TEST_F(RLabelBQLabelling, SpeechDetectionTwoWritesNothing)
{
    params.insert("enable_spdet", 2);
    Init();
    EXPECT_EQ(labeler->get_enable_spdet(), 2);
    Block b(3, 6);
    labeler->compute(std::vector<float>(8, 0.0f).data(), b.r, b.s, b.p);
    for (float v : b.spdet)
        EXPECT_EQ(v, -7.0f);
}

// The ranks and scores of a drawn model over 64 drawn frames, under three
// settings: the generator's cut-offs; budgets so small that every short list
// is cut by the boundary search; and every active leaf ordered.  The digests
// were taken from the labeler before its sorting moved to the shared sorting
// family, so a change of partition or selection that moves a leaf shows
// here (bit-exact figures of x86-64 floating point).  The scores are summed:
// the vectorised and the plain band sums round apart.
TEST_F(RLabelBQLabelling, DrawnModelKeepsItsRanksAndScores)
{
    kado_tools::LabelerModelRecipe recipe = kado_test::DrawnRecipe(31, 1200, 150, 13, 13);
    recipe.n1 = 32;
    recipe.n2 = 240;
    recipe.codebook_iterations = 2;
    kado_test::LabelerPackage package;
    ASSERT_TRUE(package.build(recipe)) << package.error;
    std::vector<float> const frames = kado_tools::DrawFrames(package.model.level3, 5, 64);

    struct Setting {
        char const* what;
        std::vector<std::pair<char const*, char const*>> keys;
        uint64_t ranks_digest;
        double scores_sum;
        int64_t level3_scored;
    };
    std::vector<Setting> const settings = {
        {"generator cut-offs", {{"rank_cutoff", "40"}}, 2243192881261016004ull, -152395.81, 1781},
        {"budgets cut every list",
         {{"delta_1", "1e30"},
          {"delta_2", "1e30"},
          {"level1_cutoff", "25"},
          {"level2_cutoff", "70"},
          {"rank_cutoff", "30"}},
         7373157199498415837ull,
         -80418.527,
         4594},
        {"every active leaf",
         {{"delta_1", "30"},
          {"delta_2", "30"},
          {"level1_cutoff", "120"},
          {"level2_cutoff", "600"},
          {"rank_cutoff", "0"}},
         9400087619700857460ull,
         -1145305.19,
         16094},
    };
    for (Setting const& setting : settings) {
        Kado::ParamSet params = package.params;
        for (auto const& key : setting.keys)
            params.insert(key.first, key.second);
        Kado::RLabelBQ generated;
        ASSERT_TRUE(generated.init(params)) << setting.what;
        int const length = generated.get_list_length();
        uint64_t ranks_digest = 14695981039346656037ull;
        double scores_sum = 0;
        auto mix = [](uint64_t& digest, uint32_t value) {
            for (int byte = 0; byte < 4; ++byte) {
                digest ^= (value >> (8 * byte)) & 0xFFu;
                digest *= 1099511628211ull;
            }
        };
        for (size_t f = 0; f + 4 <= frames.size() / 13; f += 4) {
            Block b(length);
            ASSERT_EQ(generated.compute(frames.data() + f * 13, b.r, b.s, nullptr), 1);
            for (short id : b.ranks)
                mix(ranks_digest, uint32_t(uint16_t(id)));
            for (float score : b.scores)
                scores_sum += score;
        }
        EXPECT_EQ(ranks_digest, setting.ranks_digest) << setting.what;
        EXPECT_NEAR(scores_sum, setting.scores_sum, 1e-6 * std::fabs(setting.scores_sum))
            << setting.what;
        EXPECT_EQ(generated.get_statistic(2), setting.level3_scored) << setting.what;
    }
}

// Without the gender bias and the speech outputs the level-3 prototypes of
// the four frames are scored together and go straight into the leaf
// scores; a gender map that names no gender (every prototype 2) changes no
// score but takes the frame-by-frame path.  The two agree to the bit, in
// ranks, scores and statistics, with wide and narrow budgets, and with
// beams that keep a single candidate of some frames; in a layout of
// thirteen bands and in the converter's (39 dimensions in 20 bands, whose
// band sums and leaf stage go in one sweep).
TEST_F(RLabelBQLabelling, LeafStageOfTheBlockHasTheFrameByFrameBits)
{
    for (int32_t const dim : {13, 39}) {
        SCOPED_TRACE("dimensions " + std::to_string(dim));
        LeafStageAgrees(dim, dim == 39 ? 20 : 13);
    }
}

void RLabelBQLabelling::LeafStageAgrees(int32_t dim, int32_t bands)
{
    kado_tools::LabelerModelRecipe recipe = kado_test::DrawnRecipe(37, 1500, 170, dim, bands);
    recipe.n1 = 32;
    recipe.n2 = 260;
    recipe.codebook_iterations = 2;
    kado_test::LabelerPackage package;
    ASSERT_TRUE(package.build(recipe)) << package.error;
    std::vector<float> const frames = kado_tools::DrawFrames(package.model.level3, 7, 48);
    std::string const genders = dir.file("none.bqmapg");
    kado_test::write_file(
        genders, kado_tools::VeltIntFile(std::vector<int32_t>(package.model.level3.size(), 2)));
    std::vector<std::vector<std::pair<char const*, char const*>>> const settings = {
        {{"rank_cutoff", "40"}},
        {{"delta_1", "1e30"},
         {"delta_2", "1e30"},
         {"level1_cutoff", "25"},
         {"level2_cutoff", "70"},
         {"rank_cutoff", "30"}},
        {{"delta_1", "30"},
         {"delta_2", "30"},
         {"level1_cutoff", "120"},
         {"level2_cutoff", "600"},
         {"rank_cutoff", "0"}},
        {{"delta_1", "0.5"}, {"delta_2", "0.01"}, {"rank_cutoff", "5"}},
    };
    for (size_t c = 0; c < settings.size(); ++c) {
        SCOPED_TRACE("setting " + std::to_string(c));
        Kado::ParamSet params = package.params;
        for (auto const& key : settings[c])
            params.insert(key.first, key.second);
        Kado::ParamSet by_frame = params;
        by_frame.insert("bqmapg", genders);
        Kado::RLabelBQ block, reference;
        ASSERT_TRUE(block.init(params));
        ASSERT_TRUE(reference.init(by_frame));
        ASSERT_TRUE(reference.has_gender_map());
        int const length = block.get_list_length();
        for (size_t f = 0; f + 4 <= frames.size() / size_t(dim); f += 4) {
            Block got(length), expected(length);
            block.compute(frames.data() + f * size_t(dim), got.r, got.s, nullptr);
            reference.compute(frames.data() + f * size_t(dim), expected.r, expected.s, nullptr);
            ASSERT_EQ(got.ranks, expected.ranks) << "block at frame " << f;
            ASSERT_EQ(0, std::memcmp(got.scores.data(), expected.scores.data(),
                                     got.scores.size() * sizeof(float)))
                << "block at frame " << f;
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(block.get_level3_count(k), reference.get_level3_count(k));
        }
        for (int counter = 0; counter < 4; ++counter)
            EXPECT_EQ(block.get_statistic(counter), reference.get_statistic(counter)) << counter;
    }
}

// Level-3 priors that are not finite, on the first or a later prototype
// of leaf 0 (prototypes 0 and 1, both of it): the leaf stage of the block
// and the frame-by-frame one (a gender map naming no gender) agree to the
// bit; a first score that is not a number stays the leaf's score.
TEST_F(RLabelBQLabelling, NonFiniteLevel3ScoresInTheLeafStage)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const inf = std::numeric_limits<float>::infinity();
    struct Case {
        int prototype;
        float prior;
    } const cases[] = {{0, nan}, {1, nan}, {0, inf}, {1, inf}, {0, -inf}, {1, -inf}};
    std::string const genders = dir.file("none.bqmapg");
    kado_test::write_file(genders, kado_tools::VeltIntFile(std::vector<int32_t>(8, 2)));
    for (Case const& c : cases) {
        SCOPED_TRACE("prototype " + std::to_string(c.prototype) + ", prior " +
                     std::to_string(c.prior));
        model.l3_map = {0, 0, 1, 2, 4, 3, 1, 2};
        model.l3_pr.assign(8, 0.0f);
        model.l3_pr[size_t(c.prototype)] = c.prior;
        params = Kado::ParamSet();
        params.insert("rank_cutoff", 0);
        Init();
        Kado::ParamSet by_frame = params;
        by_frame.insert("bqmapg", genders);
        Kado::RLabelBQ reference;
        ASSERT_TRUE(reference.init(by_frame));
        ASSERT_TRUE(reference.has_gender_map());
        std::vector<float> const frames = {0, 0, 0.5f, -1, 1, -1, 0, 0.25f};
        Block got = LabelFrames(frames);
        Block expected(reference.get_list_length());
        reference.compute(frames.data(), expected.r, expected.s, nullptr);
        EXPECT_EQ(got.ranks, expected.ranks);
        EXPECT_EQ(0, std::memcmp(got.scores.data(), expected.scores.data(),
                                 got.scores.size() * sizeof(float)));
        if (c.prototype == 0 && std::isnan(c.prior))
            for (int k = 0; k < 4; ++k) {
                int i = 0;
                while (i < 5 && got.rank(k, i) != 0)
                    ++i;
                ASSERT_LT(i, 5) << "frame " << k;
                EXPECT_TRUE(std::isnan(got.score(k, i))) << "frame " << k;
            }
    }
}

class RLabelBQGender : public RLabelBQLabelling {
protected:
    // The micro model with a gender map.
    void InitWithGenders(std::vector<int32_t> const& genders)
    {
        std::string const path = dir.file("genders.bqmapg");
        kado_test::write_file(path, kado_tools::VeltIntFile(genders));
        params.insert("bqmapg", path);
        Init();
    }
    double W(int bin) const { return labeler->get_gender_weights()[bin]; }
};

// Prototypes 0 and 1 (score 0 at the origin) are male, 2 and 3 (-0.5)
// female: 20 frames won by gender 1.
TEST_F(RLabelBQGender, TwentyFramesWonByOneGender)
{
    InitWithGenders({1, 1, 0, 0, 2, 2, 2, 2});
    Block b(3);
    for (int block = 0; block < 5; ++block)
        b = Label(0, 0);
    double const q = 100.0 / 101.0;
    double const prior1 = 1.0 - 0.5 * std::pow(q, 20);
    EXPECT_NEAR(labeler->get_gender_prior(1), prior1, 1e-12);
    EXPECT_NEAR(prior1, 0.5902, 1e-4);
    EXPECT_NEAR(labeler->get_gender_prior(0), 0.5 * std::pow(q, 20), 1e-12);
    // The last frame: male prototypes biased by W[11], female by W[8].
    EXPECT_FLOAT_EQ(b.score(3, 0), float(W(11)));
    EXPECT_FLOAT_EQ(b.score(3, 2), -0.5f + float(W(8)));
}

// Equal best scores: both genders win with weight 0.5, so the prior stays.
TEST_F(RLabelBQGender, EqualBestScoresShareTheWin)
{
    InitWithGenders({0, 1, 0, 1, 2, 2, 2, 2});
    Block const b = Label(0, 0);
    EXPECT_NEAR(labeler->get_gender_prior(0), 0.5, 1e-12);
    EXPECT_NEAR(labeler->get_gender_prior(1), 0.5, 1e-12);
    EXPECT_EQ(labeler->get_gender_prior(2), 0.0);
    EXPECT_FLOAT_EQ(b.score(0, 0), float(W(10)));
}

// Gender-independent prototypes are never biased; the priors of 0 and 1
// shrink by q every frame.
TEST_F(RLabelBQGender, GenderIndependentMapLeavesTheScores)
{
    Block const reference = [] {
        RLabelBQMicroModel plain;
        BlobObjectBuilder other;
        Kado::ParamSet set;
        plain.install(other, set);
        Kado::RLabelBQ l;
        EXPECT_TRUE(l.init(set));
        Block out(3);
        std::vector<float> frames{0.3f, -0.2f, 1, -1, 2.5f, -1.5f, 0, 3};
        l.compute(frames.data(), out.r, out.s, nullptr);
        return out;
    }();
    InitWithGenders(std::vector<int32_t>(8, 2));
    Block const b = LabelFrames({0.3f, -0.2f, 1, -1, 2.5f, -1.5f, 0, 3});
    EXPECT_EQ(b.ranks, reference.ranks);
    EXPECT_EQ(b.scores, reference.scores);
    double const q = 100.0 / 101.0;
    EXPECT_NEAR(labeler->get_gender_prior(0), 0.5 * std::pow(q, 4), 1e-12);
    EXPECT_NEAR(labeler->get_gender_prior(1), 0.5 * std::pow(q, 4), 1e-12);
}

// A frame without candidates moves neither the estimate nor a score.
TEST_F(RLabelBQGender, FrameWithoutCandidatesKeepsTheEstimate)
{
    model.l1_inx = {3, 0};
    model.l1_map = {4, 0};
    params.insert("delta_1", 1.0);
    InitWithGenders({1, 1, 0, 0, 2, 2, 2, 2});
    Block const b = Label(0, 0);
    EXPECT_EQ(labeler->get_gender_prior(0), 0.5);
    EXPECT_EQ(labeler->get_gender_prior(1), 0.5);
    EXPECT_EQ(b.score(0, 0), -400.0f);
}

// Once the female prior has vanished next to the male one, post(1) is 1.0
// and takes the last bin; the progress line comes every 1000th frame.
TEST_F(RLabelBQGender, FullPosteriorUsesTheLastBin)
{
    kado_test::LogCapture log("INFO");
    InitWithGenders({1, 1, 0, 0, 2, 2, 2, 2});
    Block b(3);
    for (int block = 0; block < 1000; ++block)
        b = Label(0, 0);
    double const p0 = labeler->get_gender_prior(0), p1 = labeler->get_gender_prior(1);
    EXPECT_EQ(p1 / (p0 + p1), 1.0);
    EXPECT_FLOAT_EQ(b.score(3, 0), float(W(19)));
    // "nvecs = %6d, P(gender=female) = %8.5f, P(gender=male) = %8.5f ".
    std::string const text = log.text();
    int lines = 0;
    for (size_t at = text.find("nvecs = "); at != std::string::npos;
         at = text.find("nvecs = ", at + 1)) {
        std::string const line = text.substr(at, text.find('\n', at) - at);
        int count = 0, consumed = 0;
        double female = 0.0, male = 0.0;
        ASSERT_EQ(
            std::sscanf(line.c_str(), "nvecs = %d, P(gender=female) = %lf, P(gender=male) = %lf%n",
                        &count, &female, &male, &consumed),
            3)
            << line;
        EXPECT_EQ(line.substr(size_t(consumed)), " ") << line;
        EXPECT_EQ(line.size(), std::string("nvecs = 123456, P(gender=female) =  0.12345, "
                                           "P(gender=male) =  0.12345 ")
                                   .size())
            << line;
        EXPECT_EQ(count % 1000, 0);
        ++lines;
    }
    EXPECT_GE(lines, 3);
    EXPECT_LE(lines, 5);
}

// The vectorised band sums against the bands added in order, over band
// counts below, at and past a multiple of eight (the tail is added one by
// one), in-range atom indices up to the last atom, and ids out of order.
TEST(RLabelBQBandSums, VectorAgreesWithPlainOverBandCounts)
{
    std::mt19937 random(44);
    std::uniform_real_distribution<float> value(-60.0f, 5.0f);
    int32_t const atoms = 256;
    for (int32_t bands : {1, 7, 8, 9, 16, 20, 39}) {
        SCOPED_TRACE("bands " + std::to_string(bands));
        int32_t const prototypes = 50;
        std::vector<float> table(static_cast<size_t>(bands * atoms));
        std::vector<float> prior(static_cast<size_t>(prototypes));
        std::vector<unsigned char> index(static_cast<size_t>(bands * prototypes));
        for (float& v : table)
            v = value(random);
        for (float& v : prior)
            v = value(random);
        for (size_t i = 0; i < index.size(); ++i)
            index[i] = static_cast<unsigned char>(i % 3 == 0 ? 255 : random() % atoms);
        std::vector<uint32_t> ids;
        for (int32_t p = prototypes - 1; p >= 0; p -= 3)
            ids.push_back(uint32_t(p));
        ids.push_back(0);
        int32_t const count = int32_t(ids.size());
        std::vector<float> plain(ids.size(), -7.0f), vector(ids.size() + 1, -7.0f);
        Kado::RLabelBQBandSumsG(false)(table.data(), index.data(), prior.data(), bands, atoms,
                                       ids.data(), count, plain.data());
        Kado::RLabelBQBandSumsG(true)(table.data(), index.data(), prior.data(), bands, atoms,
                                      ids.data(), count, vector.data());
        for (int32_t i = 0; i < count; ++i) {
            uint32_t const p = ids[size_t(i)];
            double expected = prior[p];
            for (int32_t b = 0; b < bands; ++b)
                expected += table[size_t(b * atoms + index[p * uint32_t(bands) + uint32_t(b)])];
            expected *= 0.5;
            EXPECT_NEAR(plain[size_t(i)], expected, 1e-5 * std::fabs(expected) + 1e-5) << i;
            EXPECT_NEAR(vector[size_t(i)], expected, 1e-5 * std::fabs(expected) + 1e-5) << i;
        }
        EXPECT_EQ(vector[size_t(count)], -7.0f) << "nothing written past the last id";
    }
}

}  // namespace

// The four-frame scorer against the frame-by-frame scorers it stands for,
// to the bit, over the same band counts, both orders of addition and a run
// of prototypes that starts and ends inside the model (an odd number of
// them: the converter's layout scores prototypes two at a time).
TEST(RLabelBQBandSums, BlockOfFourFramesHasTheFrameByFrameBits)
{
    std::mt19937 random(45);
    std::uniform_real_distribution<float> value(-60.0f, 5.0f);
    int32_t const atoms = 256, prototypes = 50, frames = 4;
    uint32_t const first = 3, count = 41;
    for (bool vector : {false, true}) {
        Kado::RLabelBQBlockSumsFn const block = Kado::RLabelBQBlockSumsG(vector);
        if (block == nullptr) GTEST_SKIP() << "no four-frame scorer on this processor";
        for (int32_t bands : {1, 7, 8, 9, 16, 20, 39}) {
            SCOPED_TRACE("bands " + std::to_string(bands) + (vector ? ", vector" : ", plain"));
            std::vector<float> tables(static_cast<size_t>(frames * bands * atoms));
            std::vector<float> prior(static_cast<size_t>(prototypes));
            std::vector<unsigned char> index(static_cast<size_t>(bands * prototypes));
            for (float& v : tables)
                v = value(random);
            for (float& v : prior)
                v = value(random);
            for (size_t i = 0; i < index.size(); ++i)
                index[i] = static_cast<unsigned char>(i % 5 == 0 ? 255 : random() % atoms);
            // Frame k's table and the interleaved one.
            std::vector<float> table4(tables.size());
            for (int32_t k = 0; k < frames; ++k)
                for (int32_t e = 0; e < bands * atoms; ++e)
                    table4[size_t(frames * e + k)] = tables[size_t(k * bands * atoms + e)];
            std::vector<float> out4(size_t(frames * prototypes), -7.0f);
            block(table4.data(), index.data(), prior.data(), bands, atoms, first, count,
                  out4.data());
            std::vector<uint32_t> ids(count);
            std::iota(ids.begin(), ids.end(), first);
            for (int32_t k = 0; k < frames; ++k) {
                std::vector<float> one(count);
                Kado::RLabelBQBandSumsG(vector)(tables.data() + size_t(k * bands * atoms),
                                                index.data(), prior.data(), bands, atoms,
                                                ids.data(), int32_t(count), one.data());
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t expected, got;
                    std::memcpy(&expected, &one[i], 4);
                    std::memcpy(&got, &out4[size_t(frames * (first + i) + uint32_t(k))], 4);
                    ASSERT_EQ(got, expected) << "frame " << k << ", prototype " << first + i;
                }
            }
            for (uint32_t p : {0u, first - 1, first + count, uint32_t(prototypes - 1)})
                for (int32_t k = 0; k < frames; ++k)
                    EXPECT_EQ(out4[size_t(frames * p + uint32_t(k))], -7.0f) << "outside the run";
        }
    }
}
