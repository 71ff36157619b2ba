// The rank labeler against a brute-force reference on generated models: an
// exact model (every Gaussian its own atom) over the four band layouts, and
// a quantised one.  Settings that keep every prototype make the labeler's
// list the full leaf order, which the reference computes in double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "acmodel_velt_kado.h"
#include "build_tree.h"
#include "kado_log_capture.h"
#include "labeler_package.h"
#include "rlabelbq_kado.h"
#include "run_program.h"
#include "test_util.h"

namespace {

double const kPi = 3.14159265358979323846;

// Leaf scores of one frame: every leaf the best of its Gaussians,
// ln w + ln N(x; mu, var), in double.
std::vector<double> ExactReference(kado_tools::LabelerModel const& model, float const* x)
{
    std::vector<double> leaf(size_t(model.num_leaves()), -HUGE_VAL);
    for (kado_tools::LabelerGaussian const& g : model.level3) {
        double s = std::log(g.weight);
        for (size_t d = 0; d < g.mean.size(); ++d) {
            double const e = double(x[d]) - g.mean[d];
            s -= 0.5 * (e * e / g.var[d] + std::log(2.0 * kPi * g.var[d]));
        }
        leaf[size_t(g.leaf)] = std::max(leaf[size_t(g.leaf)], s);
    }
    return leaf;
}

// The same over the model's own prototypes: 0.5 (prior + sum of the atoms
// its index bytes name), from the objects, in double.
std::vector<double> PrototypeReference(kado_tools::LabelerModel const& model, float const* x)
{
    int32_t const atoms = model.atoms(), bands = model.bands();
    std::vector<double> table(size_t(bands) * size_t(atoms));
    for (int32_t b = 0; b < bands; ++b) {
        int32_t first = 0, count = 0;
        kado_tools::BandDims(model.dim(), bands, b, first, count);
        for (int32_t j = 0; j < atoms; ++j) {
            double s = model.a[size_t(b * atoms + j)];
            for (int32_t d = first; d < first + count; ++d)
                s += double(model.b[size_t(d * atoms + j)]) * x[d] *
                     (double(x[d]) + model.c[size_t(d * atoms + j)]);
            table[size_t(b * atoms + j)] = s;
        }
    }
    std::vector<double> leaf(size_t(model.num_leaves()), -HUGE_VAL);
    for (int32_t p = 0; p < model.n3(); ++p) {
        double s = model.l3_pr[size_t(p)];
        for (int32_t b = 0; b < bands; ++b)
            s += table[size_t(b * atoms + model.l3_inx[size_t(p * bands + b)])];
        leaf[size_t(model.l3_map[size_t(p)])] =
            std::max(leaf[size_t(model.l3_map[size_t(p)])], 0.5 * s);
    }
    return leaf;
}

bool Close(double a, double b) { return std::fabs(a - b) <= 1e-3 * std::max(1.0, std::fabs(b)); }

// Labels the frames four at a time with every prototype kept and compares
// each frame's list with the reference order.
void CompareWithReference(kado_test::LabelerPackage& package, std::vector<float> const& frames,
                          bool exact, std::string const& what)
{
    kado_tools::LabelerModel const& model = package.model;
    int32_t const leaves = model.num_leaves();
    package.params.insert("delta_1", 1e30);
    package.params.insert("delta_2", 1e30);
    package.params.insert("level1_cutoff", model.n2());
    package.params.insert("level2_cutoff", model.n3());
    package.params.insert("rank_cutoff", leaves);
    Kado::RLabelBQ labeler;
    ASSERT_TRUE(labeler.init(package.params)) << what << labeler.get_error_info().get_message();
    ASSERT_EQ(labeler.get_list_length(), leaves);
    int32_t const dim = model.dim();
    int32_t const count = int32_t(frames.size()) / dim;
    std::vector<short> ranks(size_t(4 * leaves));
    std::vector<float> scores(size_t(4 * leaves));
    short* r[4];
    float* s[4];
    for (int k = 0; k < 4; ++k) {
        r[k] = ranks.data() + k * leaves;
        s[k] = scores.data() + k * leaves;
    }
    int swaps = 0;
    for (int32_t f = 0; f + 4 <= count; f += 4) {
        labeler.compute(frames.data() + int64_t(f) * dim, r, s, nullptr);
        for (int k = 0; k < 4; ++k) {
            float const* x = frames.data() + int64_t(f + k) * dim;
            std::vector<double> const ref =
                exact ? ExactReference(model, x) : PrototypeReference(model, x);
            std::vector<int> order(static_cast<size_t>(leaves));
            for (int i = 0; i < leaves; ++i)
                order[size_t(i)] = i;
            std::stable_sort(order.begin(), order.end(),
                             [&](int a, int b) { return ref[size_t(a)] > ref[size_t(b)]; });
            std::vector<int> seen(static_cast<size_t>(leaves), 0);
            for (int i = 0; i < leaves; ++i) {
                int const got = r[k][i];
                ASSERT_GE(got, 0) << what << " frame " << f + k << " position " << i;
                ASSERT_LT(got, leaves) << what;
                ASSERT_EQ(seen[size_t(got)]++, 0) << what << " leaf listed twice: " << got;
                ASSERT_TRUE(Close(s[k][i], ref[size_t(got)]))
                    << what << " frame " << f + k << " leaf " << got << ": " << s[k][i]
                    << " against " << ref[size_t(got)];
                if (got != order[size_t(i)]) {
                    // Only leaves whose scores agree that closely may swap.
                    ASSERT_TRUE(Close(ref[size_t(got)], ref[size_t(order[size_t(i)])]))
                        << what << " frame " << f + k << " position " << i << ": leaf " << got
                        << " (" << ref[size_t(got)] << ") where the reference has "
                        << order[size_t(i)] << " (" << ref[size_t(order[size_t(i)])] << ")";
                    ++swaps;
                }
            }
        }
    }
    EXPECT_LT(swaps, count) << what;
}

class LabelerModelAcceptance : public ::testing::Test {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }
};

TEST_F(LabelerModelAcceptance, ExactModelsMatchTheBruteForceOrderInEveryBandLayout)
{
    struct Layout {
        int32_t dim, bands;
    } const layouts[] = {{39, 20}, {26, 13}, {39, 13}, {13, 13}};
    for (Layout const& layout : layouts) {
        std::string const what =
            "D " + std::to_string(layout.dim) + " B " + std::to_string(layout.bands) + ": ";
        kado_tools::LabelerModelRecipe recipe = kado_test::DrawnRecipe(
            uint64_t(layout.dim * 100 + layout.bands), 200, 60, layout.dim, layout.bands);
        recipe.n1 = 8;
        recipe.n2 = 40;
        kado_test::LabelerPackage package;
        ASSERT_TRUE(package.build(recipe)) << package.error;
        ASSERT_TRUE(package.model.exact) << what;
        EXPECT_EQ(package.model.n3(), 200) << what;
        EXPECT_EQ(package.model.n1(), 8) << what;
        EXPECT_EQ(package.model.n2(), 40) << what;
        std::vector<float> const frames = kado_tools::DrawFrames(package.model.level3, 7, 200);
        CompareWithReference(package, frames, true, what);
    }
}

TEST_F(LabelerModelAcceptance, QuantisedModelMatchesItsOwnPrototypes)
{
    kado_tools::LabelerModelRecipe recipe = kado_test::DrawnRecipe(11, 2000, 200, 39, 20);
    recipe.n1 = 32;
    recipe.n2 = 256;
    recipe.codebook_iterations = 3;
    kado_test::LabelerPackage package;
    ASSERT_TRUE(package.build(recipe)) << package.error;
    EXPECT_FALSE(package.model.exact);
    EXPECT_EQ(package.model.n3(), 2000);
    EXPECT_EQ(package.model.atoms(), 256);
    std::vector<float> const frames = kado_tools::DrawFrames(package.model.level3, 5, 40);
    CompareWithReference(package, frames, false, "quantised: ");
}

// The Kullback-Leibler codebooks: every distinct band-restricted Gaussian
// its own atom when there are few enough, whatever the repeats (the scores
// are then exact); with one atom per band, the atom is the moment-matched
// Gaussian of all Gaussians, each counted as often as it occurs (or with
// its weight).
TEST_F(LabelerModelAcceptance, DivergenceCodebooks)
{
    // 300 Gaussians, only 50 distinct: more than the 64 atoms, fewer
    // distinct ones.
    std::vector<kado_tools::LabelerGaussian> distinct = kado_tools::DrawGaussians(13, 50, 10, 6);
    kado_tools::LabelerModelRecipe recipe;
    recipe.dim = 6;
    recipe.bands = 3;
    recipe.atoms = 64;
    recipe.n1 = 4;
    recipe.n2 = 16;
    recipe.codebook_fit = kado_tools::LabelerModelRecipe::CodebookFit::kKullbackLeibler;
    for (int copy = 0; copy < 6; ++copy)
        for (kado_tools::LabelerGaussian g : distinct) {
            g.weight /= 6.0;
            recipe.gaussians.push_back(g);
        }
    kado_test::LabelerPackage package;
    ASSERT_TRUE(package.build(recipe)) << package.error;
    EXPECT_FALSE(package.model.exact);
    std::vector<float> const frames = kado_tools::DrawFrames(package.model.level3, 3, 40);
    for (size_t f = 0; f < 40; ++f) {
        std::vector<double> const exact = ExactReference(package.model, &frames[f * 6]);
        std::vector<double> const quantised = PrototypeReference(package.model, &frames[f * 6]);
        for (size_t leaf = 0; leaf < exact.size(); ++leaf)
            ASSERT_TRUE(Close(quantised[leaf], exact[leaf]))
                << "frame " << f << " leaf " << leaf << ": " << quantised[leaf] << " against "
                << exact[leaf];
    }

    // One atom per band over two Gaussians, one of them three times (four
    // in all: no padding), the other of weight 5: mean and second moment of
    // the four, each counted once, or with its weight (3 against 5).
    struct Fit {
        kado_tools::LabelerModelRecipe::CodebookFit fit;
        double first, second;
    } const fits[] = {
        {kado_tools::LabelerModelRecipe::CodebookFit::kKullbackLeibler, 3.0, 1.0},
        {kado_tools::LabelerModelRecipe::CodebookFit::kKullbackLeiblerByWeight, 3.0, 5.0}};
    for (Fit const& fit : fits) {
        recipe.codebook_fit = fit.fit;
        recipe.atoms = 1;
        recipe.gaussians.clear();
        kado_tools::LabelerGaussian g;
        g.mean = {0.0, 1.0};
        g.var = {1.0, 2.0};
        recipe.gaussians = {g, g, g};
        g.mean = {3.0, -2.0};
        g.var = {4.0, 1.0};
        g.weight = 5.0;
        recipe.gaussians.push_back(g);
        recipe.dim = 2;
        recipe.bands = 2;
        recipe.n1 = recipe.n2 = 4;
        ASSERT_TRUE(package.build(recipe)) << package.error;
        double const a = fit.first, b = fit.second, n = a + b;
        double const mean[2] = {(a * 0.0 + b * 3.0) / n, (a * 1.0 - b * 2.0) / n};
        double const var[2] = {(a * (1.0 + 0.0) + b * (4.0 + 9.0)) / n - mean[0] * mean[0],
                               (a * (2.0 + 1.0) + b * (1.0 + 4.0)) / n - mean[1] * mean[1]};
        for (int d = 0; d < 2; ++d) {
            EXPECT_NEAR(-0.5 * package.model.c[size_t(d)], mean[d], 1e-6) << d << " " << b;
            EXPECT_NEAR(-1.0 / package.model.b[size_t(d)], var[d], 1e-5) << d << " " << b;
        }
    }
}

// The prototypes of levels 1 and 2: the atoms of the child nearest the
// cluster's centre, or the atoms nearest the cluster's moment-matched
// Gaussian, where the heavier child weighs in.  Four pairs far apart, each
// pair one level-2 cluster: a light child at the pair's low end, a heavy
// one 4 above it.
TEST_F(LabelerModelAcceptance, UpperLevelsTakeTheRepresentativeOrTheMomentMatchedAtoms)
{
    kado_tools::LabelerModelRecipe recipe;
    recipe.dim = 2;
    recipe.bands = 2;
    recipe.atoms = 16;
    recipe.n1 = 4;
    recipe.n2 = 4;
    for (int pair = 0; pair < 4; ++pair)
        for (int heavy = 0; heavy < 2; ++heavy) {
            kado_tools::LabelerGaussian g;
            g.leaf = 2 * pair + heavy;
            g.weight = heavy ? 0.9 : 0.1;
            g.mean = {100.0 * pair + 4.0 * heavy, 1.0};
            g.var = {1.0, 1.0};
            recipe.gaussians.push_back(g);
        }
    struct Case {
        kado_tools::LabelerModelRecipe::UpperLevels upper;
        double offset;  // the chosen atom's mean in dimension 0 above the pair's low end
    } const cases[] = {{kado_tools::LabelerModelRecipe::UpperLevels::kRepresentative, 0.0},
                       {kado_tools::LabelerModelRecipe::UpperLevels::kMomentMatched, 4.0}};
    for (Case const& c : cases) {
        recipe.upper_levels = c.upper;
        kado_tools::LabelerModel model;
        std::string error;
        ASSERT_TRUE(kado_tools::BuildLabelerModel(recipe, model, error)) << error;
        ASSERT_EQ(model.n2(), 4);
        std::vector<double> offsets;
        for (int p = 0; p < 4; ++p) {
            unsigned char const atom = model.l2_inx[size_t(p) * 2];
            double const mean = -0.5 * model.c[atom];
            // The prior is the pair's summed weight either way.
            EXPECT_NEAR(model.l2_pr[size_t(p)], 2.0 * std::log(1.0), 1e-6);
            offsets.push_back(mean - 100.0 * std::floor((mean + 50.0) / 100.0));
        }
        for (double offset : offsets)
            EXPECT_NEAR(offset, c.offset, 1e-6) << int(c.upper);
    }
}

// The generator's hierarchy: contiguous children, counts that add up, and
// sizes that survive the package's padding to four bytes.
TEST_F(LabelerModelAcceptance, HierarchyAndObjectSizes)
{
    // 203 Gaussians: repeated up to 204; odd level sizes rounded up to four.
    kado_tools::LabelerModelRecipe recipe = kado_test::DrawnRecipe(3, 203, 50, 13, 13);
    recipe.n1 = 5;
    recipe.n2 = 30;
    kado_test::LabelerPackage package;
    ASSERT_TRUE(package.build(recipe)) << package.error;
    kado_tools::LabelerModel const& m = package.model;
    EXPECT_EQ(m.n3(), 204);
    EXPECT_EQ(m.n1(), 8);
    EXPECT_EQ(m.n2(), 32);
    EXPECT_EQ(m.num_leaves(), 50);
    int64_t children = 0;
    for (int32_t c : m.l1_map) {
        EXPECT_GE(c, 1);
        children += c;
    }
    EXPECT_EQ(children, m.n2());
    children = 0;
    for (int32_t c : m.l2_map) {
        EXPECT_GE(c, 1);
        children += c;
    }
    EXPECT_EQ(children, m.n3());
    // The repeated Gaussian is the last one again.
    EXPECT_EQ(m.level3.size(), 204u);
    // Rank probabilities: 0.0, then decreasing positive values.
    ASSERT_EQ(m.rank_prob.size(), 51u);
    EXPECT_EQ(m.rank_prob[0], 0.0f);
    for (size_t r = 2; r < m.rank_prob.size(); ++r) {
        EXPECT_GT(m.rank_prob[r], 0.0f);
        EXPECT_LT(m.rank_prob[r], m.rank_prob[r - 1]);
    }
    // Every object loads through the package with its exact size.
    Kado::RLabelBQ labeler;
    package.params.insert("enable_spdet", 1);
    EXPECT_TRUE(labeler.init(package.params)) << labeler.get_error_info().get_message();
    EXPECT_EQ(labeler.get_spdet_size(), 6);
}

TEST_F(LabelerModelAcceptance, RefusedRecipes)
{
    struct Case {
        char const* what;
        int32_t dim, bands, atoms;
        bool bad_gaussian;
    } const cases[] = {
        {"no band layout", 10, 4, 256, false},
        {"too many atoms", 13, 13, 257, false},
        {"no atoms", 13, 13, 0, false},
        {"non-positive variance", 13, 13, 256, true},
    };
    for (Case const& c : cases) {
        kado_tools::LabelerModelRecipe recipe = kado_test::DrawnRecipe(1, 8, 2, c.dim, c.bands);
        recipe.atoms = c.atoms;
        if (c.bad_gaussian) recipe.gaussians[3].var[2] = 0.0;
        kado_tools::LabelerModel model;
        std::string error;
        EXPECT_FALSE(kado_tools::BuildLabelerModel(recipe, model, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// Objects under a prefix are read through the child view of that name;
// the transition objects feed the acoustic model.
TEST_F(LabelerModelAcceptance, PrefixedObjectsAndTransitions)
{
    kado_tools::LabelerModelRecipe recipe = kado_test::DrawnRecipe(5, 40, 10, 13, 13);
    for (int leaf = 0; leaf < 10; ++leaf)
        recipe.transitions.push_back({0.6, 0.4});
    kado_test::LabelerPackage package;
    ASSERT_TRUE(package.build(recipe, "RLabelBQ")) << package.error;
    Kado::ParamSet const view(package.params, "RLabelBQ", true);
    Kado::RLabelBQ labeler;
    ASSERT_TRUE(labeler.init(view)) << labeler.get_error_info().get_message();
    EXPECT_EQ(labeler.get_num_leaves(), 10);

    kado_test::LabelerPackage plain;
    ASSERT_TRUE(plain.build(recipe)) << plain.error;
    Kado::AcModelVelt acoustic(plain.params);
    ASSERT_EQ(acoustic.get_error_info().get_code(), 0) << acoustic.get_error_info().get_message();
    EXPECT_EQ(acoustic.get_id_count(), 10);
    EXPECT_EQ(acoustic.get_id_root(7), 7);
    float const* stay = acoustic.get_trans_model()->get_elem_log_probs(0);
    float const* move = acoustic.get_trans_model()->get_elem_log_probs(1);
    EXPECT_FLOAT_EQ(stay[3], float(std::log10(0.6)));
    EXPECT_FLOAT_EQ(move[3], float(std::log10(0.4)));
}

// The generator program writes the package and the gender map; the labeler
// loads both.
TEST_F(LabelerModelAcceptance, GeneratorProgram)
{
    kado_test::TempDir dir;
    std::string const package = dir.path() + "/model.pkg";
    std::string const genders = dir.path() + "/model.bqmapg";
    std::string const text = dir.path() + "/gaussians.txt";
    // Two leaves of two dimensions from text.
    kado_test::write_file(text,
                          "# leaf weight class gender means variances\n"
                          "0 0.5 0 0  0 0  1 1\n"
                          "0 0.5 0 1  1 1  1 1\n"
                          "\n"
                          "1 1.0 1 2  -2 3  0.5 2\n");
    std::string const tool = kado_test::binary_path("tools/labeler_model_gen");
    std::vector<std::string> command{tool, "--gaussians", text, "--bands", "2"};
    command.insert(command.end(), {"--n1", "1", "--n2", "1", "--rank-cutoff", "2"});
    command.insert(command.end(), {"--out", package, "--bqmapg", genders});
    std::string error;
    auto const run = [&] {
        return kado_tools::RunProgramToFiles(command, "/dev/null", "/dev/null", error);
    };
    ASSERT_EQ(run(), 0) << error;
    std::string const bytes = kado_test::read_file(package);
    kado_test::LabelerPackage loaded;
    loaded.image.assign((bytes.size() + 3) / 4, 0u);
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(loaded.image.data()));
    loaded.load();
    loaded.params.insert("bqmapg", genders);
    Kado::RLabelBQ labeler;
    ASSERT_TRUE(labeler.init(loaded.params)) << labeler.get_error_info().get_message();
    EXPECT_TRUE(labeler.has_gender_map());
    EXPECT_EQ(labeler.get_num_leaves(), 2);
    EXPECT_EQ(labeler.get_rank_cutoff(), 2);
    // Three Gaussians repeated to four; a frame at leaf 1's mean lists leaf 1
    // first.
    float const block[8] = {-2, 3, 0, 0, 1, 1, -2, 3};
    short ranks[4][2];
    float scores[4][2];
    short* r[4] = {ranks[0], ranks[1], ranks[2], ranks[3]};
    float* s[4] = {scores[0], scores[1], scores[2], scores[3]};
    labeler.compute(block, r, s, nullptr);
    EXPECT_EQ(ranks[0][0], 1);
    EXPECT_EQ(ranks[1][0], 0);

    // Refused input: a line without variances.
    kado_test::write_file(text, "0 1 0 0 1 2 3\n");
    EXPECT_NE(run(), 0);
}

}  // namespace
