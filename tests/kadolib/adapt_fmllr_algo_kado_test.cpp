// The fMLLR statistics: per-frame weights, the 16-frame staging buffer and
// its two paths, the prior from the statistics object, the preconditioner.
#include "adapt_fmllr_algo_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "adapt_fmllr_algo_impl_kado.h"
#include "adaptation_fixtures.h"
#include "expmodel_kado.h"
#include "fmllr_fixture.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"

namespace {

using Fmllr = Kado::Fmllr<Kado::ExpModel>;
using Stats = std::vector<std::vector<float>>;

// A model whose posteriors the test sets: one class of three Gaussians of
// dimension 2.
struct ScriptedModel {
    // Each row is read as [constant, l0, l1, -q0/2, -q1/2]: the first Gaussian's 1, 2 and -1, -2
    // stand for l = (1, 2) and q = (2, 4), which is what the expected values of the test below
    // rely on.
    ScriptedModel() : rows{0, 1, 2, -1, -2, 0, 3, 4, -3, -4, 0, 5, 6, -5, -6}
    {
        coefficients.set_external(3, 5, rows.data());
        // Class 0 covers coefficient rows 0 to 2, one for each of the three posteriors; there is
        // no class 1.
        int const entries[2] = {0, 3};
        map = KadoLx::vector<int>(entries, entries + 2);
    }
    int get_dim() const { return 2; }
    Kado::Matrix<float> const& get_coefficients() const { return coefficients; }
    KadoLx::vector<int> const& get_class_map() const { return map; }
    // Hands out a pointer into posteriors, which the model keeps owning, so a test changes the
    // result by assigning that vector between calls. The frame itself is ignored.
    float calc_posteriors(float const*, int cls, float*& post, int& n)
    {
        // For a class other than 0 the result is a null pointer with a count of 0, which
        // calc_scale has to take as no Gaussians at all.
        post = cls == 0 ? posteriors.data() : nullptr;
        n = cls == 0 ? 3 : 0;
        return 0.0f;
    }
    std::vector<float> rows;
    Kado::Matrix<float> coefficients;
    KadoLx::vector<int> map;
    std::vector<float> posteriors{0.5f, 0.5f, 0.0f};
};

// calc_scale turns a frame's posteriors into weights: q and l are the sums of posterior times the
// Gaussian's q and l, and the return value is the sum of the posteriors used. Those below the
// threshold count in none of the three.
TEST(FmllrCalcScale, PosteriorsBelowTheThresholdAreSkipped)
{
    ScriptedModel model;
    float const x[2] = {0, 0};
    struct Case {
        float p0, p1, p2;
        // In the first case q0 is 1e-6 * 6 + 0.25 * 10 = 2.500006, with the 5e-7 of the first
        // Gaussian left out of the sums and of the count.
        float q0, q1, l0, l1, count;
    } const cases[] = {
        // 5e-7 contributes nothing; exactly 1e-6 contributes.
        {5e-7f, 1e-6f, 0.25f, 2e-6f * 3 + 0.5f * 5, 2e-6f * 4 + 0.5f * 6, 1e-6f * 3 + 0.25f * 5,
         1e-6f * 4 + 0.25f * 6, 1e-6f + 0.25f},
        {1.0f, 0.0f, 0.0f, 2, 4, 1, 2, 1},
        {4e-7f, 9e-7f, 9.9e-7f, 0, 0, 0, 0, 0},
    };
    for (Case const& c : cases) {
        model.posteriors = {c.p0, c.p1, c.p2};
        // The -9 shows that calc_scale overwrites its outputs instead of adding to them, also in
        // the last case, where no posterior reaches the threshold and zeros are expected.
        float q[2] = {-9, -9}, l[2] = {-9, -9};
        float const count = Kado::calc_scale(&model, x, 0, q, l, 1e-6f);
        EXPECT_FLOAT_EQ(count, c.count) << c.p0 << " " << c.p1 << " " << c.p2;
        EXPECT_FLOAT_EQ(q[0], c.q0);
        EXPECT_FLOAT_EQ(q[1], c.q1);
        EXPECT_FLOAT_EQ(l[0], c.l0);
        EXPECT_FLOAT_EQ(l[1], c.l1);
    }
    // A class the model does not have: zero weights.
    float q[2] = {-9, -9}, l[2] = {-9, -9};
    EXPECT_EQ(Kado::calc_scale(&model, x, 1, q, l, 1e-6f), 0.0f);
    EXPECT_EQ(std::vector<float>(q, q + 2), std::vector<float>(2, 0.0f));
    EXPECT_EQ(std::vector<float>(l, l + 2), std::vector<float>(2, 0.0f));
}

using kado_test::FmllrFixture;

// With a single Gaussian the posterior is 1 for whatever frame, so the expected statistics can be
// written by hand: inverse variances 2, 0.5, 4 and means over variances 1, -0.5, 8.
kado_tools::ExpModelRecipe OneGaussian()
{
    kado_tools::ExpModelRecipe recipe;
    recipe.dim = 3;
    recipe.classes = {{{1.0, {0.5, -1.0, 2.0}, {0.5, 2.0, 0.25}}}};
    return recipe;
}

TEST(FmllrStats, OneGaussianFrameAddsItsInverseVariancesAndMeans)
{
    kado_test::LogCapture log("ERROR");
    FmllrFixture f(OneGaussian());
    Fmllr stats(3, &f.model, f.params, 5);
    float const adapted[3] = {0.25f, 1.0f, -0.5f};
    float const input[3] = {2.0f, -1.0f, 0.5f};
    // The posteriors come from adapted and the statistics from input. The two differ here so that
    // the products below, built from input, show which one was folded in.
    stats.bufferM.store(adapted, 0, input);
    // update_stats adds to G and K in place but only returns the occupancy; the caller has to add
    // it to betaM, or the count no longer matches the statistics.
    stats.betaM += stats.bufferM.update_stats(stats.gM, stats.kM, &f.model, stats.thresholdM);
    EXPECT_EQ(stats.betaM, 1.0f);
    EXPECT_EQ(stats.bufferM.cur_buf_size, 0);

    kado_tools::ExpGaussian const g = OneGaussian().classes[0][0];
    // The extended frame: a leading 1 for the offset, then the input.
    float const y[4] = {1.0f, 2.0f, -1.0f, 0.5f};
    for (int j = 0; j < 3; ++j) {
        // For j = 0, q = 1 / 0.5 = 2 and l = 0.5 / 0.5 = 1, so K_0 is y itself and G_0 at (1, 2)
        // is 2 * 2 * -1 = -4.
        double const q = 1.0 / g.var[size_t(j)], l = g.mean[size_t(j)] / g.var[size_t(j)];
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(stats.kM[size_t(j)][size_t(r)], l * y[r], 1e-6) << j << " " << r;
            for (int c = 0; c < 4; ++c) {
                // Only the upper triangle of each G_j is kept; the elements below the diagonal
                // stay exactly 0.
                double const want = c >= r ? q * y[r] * y[c] : 0.0;
                EXPECT_NEAR(stats.gM[size_t(j)][size_t(r * 4 + c)], want, 1e-5)
                    << j << " " << r << "," << c;
            }
        }
    }

    // Nothing staged: 0, nothing changed.
    Stats const g0 = stats.gM, k0 = stats.kM;
    EXPECT_EQ(stats.bufferM.update_stats(stats.gM, stats.kM, &f.model, stats.thresholdM), 0.0f);
    EXPECT_EQ(stats.gM, g0);
    EXPECT_EQ(stats.kM, k0);
}

// A full block through SSE, the same block through ssyrk, and 15 + 1 frames
// through ssyrk give the same statistics up to rounding.
TEST(FmllrStats, SseBlockEqualsTheGeneralPath)
{
    kado_test::LogCapture log("ERROR");
    int const d = 39;
    kado_tools::ExpModelRecipe const recipe = kado_tools::SeededExpModel(d, 4, 6, 3);
    FmllrFixture f(recipe);
    kado_tools::FrameGenerator frames(recipe, 11);
    // The frames and labels are drawn once and shared by the runs, so differences between the
    // results come from the path alone.
    std::vector<std::vector<float>> adapted(16, std::vector<float>(size_t(d)));
    std::vector<int> labels;
    for (auto& x : adapted)
        labels.push_back(frames.next(x.data()));

    struct Run {
        char const* name;
        bool sse;
        // The counts of a run add up to 16, the number of frames drawn. A flush of fewer than 16
        // is a partial block.
        std::vector<int> flushes;  // frames per flush
    } const runs[] = {
        {"sse 16", true, {16}}, {"ssyrk 16", false, {16}}, {"ssyrk 15+1", false, {15, 1}}};
    std::vector<Stats> gs, ks;
    std::vector<float> betas;
    for (Run const& run : runs) {
        SCOPED_TRACE(run.name);
        // No statistics object was put into the parameters, so each run starts from zero.
        Fmllr stats(d, &f.model, f.params, 5);
        // Asked of a fresh buffer, before set_sse changes the setting. The skip leaves the whole
        // test, the ssyrk runs included, since the SSE run is the baseline they are compared with.
        if (run.sse && !stats.bufferM.uses_sse()) GTEST_SKIP() << "no SSE";
        stats.bufferM.set_sse(run.sse);
        EXPECT_EQ(stats.bufferM.uses_sse(), run.sse);
        // Runs on across the flushes of one run, so 15 + 1 covers the same frames as one block of
        // 16.
        size_t t = 0;
        for (int count : run.flushes) {
            for (int i = 0; i < count; ++i, ++t) {
                // The input frames differ from the adapted ones.
                std::vector<float> input(adapted[t]);
                // A path that mixed up the two frames would give other statistics: a value of 1
                // becomes 1.1 in the input.
                for (float& v : input)
                    v = 0.8f * v + 0.3f;
                stats.bufferM.store(adapted[t].data(), labels[t], input.data());
            }
            stats.betaM +=
                stats.bufferM.update_stats(stats.gM, stats.kM, &f.model, stats.thresholdM);
        }
        gs.push_back(stats.gM);
        ks.push_back(stats.kM);
        betas.push_back(stats.betaM);
    }
    for (size_t r = 1; r < gs.size(); ++r) {
        SCOPED_TRACE(runs[r].name);
        EXPECT_NEAR(betas[r], betas[0], 1e-5);
        for (int j = 0; j < d; ++j) {
            for (int a = 0; a < d + 1; ++a) {
                float const kWant = ks[0][size_t(j)][size_t(a)];
                // The tolerance is absolute near zero and relative for large values: 1e-5 at 0,
                // 1e-3 at 99.
                ASSERT_NEAR(ks[r][size_t(j)][size_t(a)], kWant, 1e-5 * (1 + std::fabs(kWant)));
                for (int b = 0; b < d + 1; ++b) {
                    float const gWant = gs[0][size_t(j)][size_t(a * (d + 1) + b)];
                    float const got = gs[r][size_t(j)][size_t(a * (d + 1) + b)];
                    // Below the diagonal both paths must leave exact zeros, so no rounding is
                    // allowed for here.
                    if (b < a) {
                        ASSERT_EQ(got, 0.0f);
                        ASSERT_EQ(gWant, 0.0f);
                    } else {
                        ASSERT_NEAR(got, gWant, 1e-5 * (1 + std::fabs(gWant)))
                            << j << " " << a << "," << b;
                    }
                }
            }
        }
    }
    // Guards against runs that agree because nothing was accumulated. The sum may fall a little
    // short of 16, as posteriors below the threshold are dropped.
    EXPECT_GT(betas[0], 15.9f);
}

// The statistics object: d rows of K and of packed G triangles.
kado_tools::FmllrStatsRecipe PriorOf(int d, float count)
{
    // E counts the offset too: for d = 3 a row of K has 4 values and a packed triangle of G has 4
    // * 5 / 2 = 10.
    int const E = d + 1;
    kado_tools::FmllrStatsRecipe prior;
    prior.count = count;
    for (int j = 0; j < d; ++j) {
        std::vector<float> k, g;
        for (int i = 0; i < E; ++i)
            k.push_back(float(j * 100 + i));
        // The values differ from row to row and from place to place, so a misplaced element shows,
        // and a float holds them exactly, so they can be compared with EXPECT_EQ.
        for (int i = 0; i < E * (E + 1) / 2; ++i)
            g.push_back(float(j * 1000 + i) + 0.5f);
        prior.k.push_back(k);
        prior.g.push_back(g);
    }
    return prior;
}

// A model of dimension 0 (a model object may describe one): the frames
// carry only their leading 1 and the q and l rows are empty, so a full block
// and a single frame fold nothing but their counts.
TEST(FmllrStats, FramesOfDimensionZeroFoldOnlyTheirCounts)
{
    struct NoDimensions {
        // One Gaussian with the constant column only: 1 + 2 * 0 columns.
        NoDimensions() : rows{0.0f}, map(1, 0) { coefficients.set_external(1, 1, rows.data()); }
        int get_dim() const { return 0; }
        Kado::Matrix<float> const& get_coefficients() const { return coefficients; }
        KadoLx::vector<int> const& get_class_map() const { return map; }
        float calc_posteriors(float const*, int, float*& post, int& n)
        {
            // A posterior of 1 makes every frame count as exactly 1.
            post = &one;
            n = 1;
            return 0.0f;
        }
        std::vector<float> rows;
        Kado::Matrix<float> coefficients;
        KadoLx::vector<int> map;
        float one = 1.0f;
    } model;
    Kado::FeatBuffer buffer(0);
    // No dimensions means no rows of G or K, so both stay empty.
    Stats g, k;
    for (bool sse : {true, false}) {
        buffer.set_sse(sse);
        // A full block and a partial one, for each setting of SSE. The same buffer serves all four
        // rounds, so each update has to leave it empty for the next.
        for (int n : {16, 1}) {
            for (int i = 0; i < n; ++i)
                buffer.store(nullptr, 0, nullptr);
            EXPECT_EQ(buffer.update_stats(g, k, &model, 1e-6f), float(n)) << n;
            EXPECT_EQ(buffer.cur_buf_size, 0);
        }
    }
}

TEST(FmllrStats, ResetReproducesThePackedPrior)
{
    FmllrFixture f(OneGaussian());
    // The statistics object has to be in place before the estimator is built, since the
    // constructor reads it.
    f.put_stats(kado_tools::FmllrStatsBlob(PriorOf(3, 7.5f)));
    {
        Fmllr stats(3, &f.model, f.params, 5);
        // One handle for the model and one for the statistics object, which the estimator holds
        // for as long as it lives.
        EXPECT_EQ(f.builder.live_handles(), 2);
        // The first pass checks what the constructor loaded, the second what reset restored after
        // the statistics had grown.
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(stats.betaM, 7.5f);
            EXPECT_EQ(stats.betaLastUpdateM, 7.5f);
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(stats.kM[size_t(j)], PriorOf(3, 7.5f).k[size_t(j)]);
                std::vector<float> const& g = stats.gM[size_t(j)];
                EXPECT_EQ(kado_tools::PackUpperTriangle(4, g.data()),
                          PriorOf(3, 7.5f).g[size_t(j)]);
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < r; ++c)
                        EXPECT_EQ(g[size_t(r * 4 + c)], 0.0f);
            }
            // Statistics grow, and reset goes back to the prior.
            float const x[3] = {1, 2, 3};
            stats.bufferM.store(x, 0, x);
            stats.betaM +=
                stats.bufferM.update_stats(stats.gM, stats.kM, &f.model, stats.thresholdM);
            // Moved off the prior's count as well, so that the second pass can tell whether reset
            // restores it.
            stats.betaLastUpdateM = stats.betaM;
            // The prior's 7.5 plus one frame of posterior 1.
            EXPECT_EQ(stats.betaM, 8.5f);
            stats.reset();
        }
        EXPECT_TRUE(stats.w1M.empty());
    }
    // Destroying the estimator released the statistics object; the model's handle is left.
    EXPECT_EQ(f.builder.live_handles(), 1);
}

// Statistics objects that cannot serve d are treated as missing: two
// warnings and zero statistics.
TEST(FmllrStats, MissingOrMismatchedObjectsGiveZeroStatistics)
{
    int const d = 39;
    kado_tools::FmllrStatsRecipe wrongColumns = PriorOf(d, 2.0f);
    // Gives each row of K 41 values instead of 40, while the count and G still fit d.
    for (auto& row : wrongColumns.k)
        row.push_back(0.0f);
    std::string const good = kado_tools::FmllrStatsBlob(PriorOf(d, 2.0f));
    std::string const notParts = "stats_file data are not a count and two matrices.";
    std::vector<kado_test::RefusedObject> const cases = kado_test::WithBrokenFramings(
        {
            {"missing", false, "", "Missing entry in param set for stats_file."},
            {"d = 40", true, kado_tools::FmllrStatsBlob(PriorOf(40, 2.0f)),
             "stats_file data do not match dimension 39."},
            {"K columns", true, kado_tools::FmllrStatsBlob(wrongColumns),
             "stats_file data do not match dimension 39."},
        },
        good, notParts);
    for (kado_test::RefusedObject const& c : cases) {
        SCOPED_TRACE(c.name);
        kado_tools::ExpModelRecipe const recipe = kado_tools::SeededExpModel(d, 2, 2, 1);
        FmllrFixture f(recipe);
        if (c.given) f.put_stats(c.blob);
        // Has to be set up before the estimator, whose constructor logs both messages, and at the
        // level of warnings to catch them.
        kado_test::LogCapture log("WARNING");
        Fmllr stats(d, &f.model, f.params, 5);
        EXPECT_TRUE(log.contains("Failed initialization of stats: " + c.reason)) << log.text();
        EXPECT_TRUE(log.contains("Initializing stats to zero.")) << log.text();
        // Only the model's handle is left: a refused object is not held on to.
        EXPECT_EQ(f.builder.live_handles(), 1);
        EXPECT_EQ(stats.betaM, 0.0f);
        EXPECT_EQ(stats.priorCountM, 0.0f);
        EXPECT_EQ(stats.gM, Stats(size_t(d), std::vector<float>(size_t(40 * 40), 0.0f)));
        EXPECT_EQ(stats.kM, Stats(size_t(d), std::vector<float>(40, 0.0f)));
        // The work matrices are wider than E = 40, with 48 values a side. At d = 3 the test above
        // expects w1M to be empty.
        EXPECT_EQ(stats.w1M.size(), size_t(48 * 48));
        EXPECT_EQ(stats.w4M, std::vector<float>(size_t(48 * 48), 0.0f));
    }
}

// P is d rows of E values. The offset element of row j is 1 / sqrt(|G_j(0, 0)|); element 1 + k
// adds the square of (A^-T)_jk to the diagonal of G_j before the root. A failure returns -1 and
// leaves P as it was.
TEST(FmllrStats, PreconditionerFromTheDiagonalsAndTheInverseTransform)
{
    int const d = 3, E = 4;
    FmllrFixture f(OneGaussian());
    kado_tools::FmllrStatsRecipe prior = PriorOf(d, 1.0f);
    f.put_stats(kado_tools::FmllrStatsBlob(prior));
    Fmllr stats(d, &f.model, f.params, 5);
    // Reads the current G at each call, as the estimator sees it.
    auto diagonal = [&](int j, int i) { return stats.gM[size_t(j)][size_t(i * E + i)]; };

    struct Case {
        char const* name;
        std::vector<float> a;        // d x d
        // For the diagonal matrix these are the squared reciprocals: 1 / 2, -1 / 4 and 1 / 0.5
        // give 0.25, 0.0625 and 4.
        std::vector<float> squares;  // (A^-T)_jk^2 by j, k
    } const cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"diagonal", {2, 0, 0, 0, -4, 0, 0, 0, 0.5f}, {0.25f, 0, 0, 0, 0.0625f, 0, 0, 0, 4}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Wt: A^T in rows 0 .. d-1, then the offset.
        std::vector<float> wt(size_t(E) * d, 0.0f);
        for (int i = 0; i < d; ++i)
            for (int k = 0; k < d; ++k)
                wt[size_t(k) * d + i] = c.a[size_t(i) * d + k];
        // An offset other than 0, which must not matter: the expected values below do not contain
        // it.
        wt[size_t(d) * d] = 5.0f;
        // The results are positive, so an element left at -1 was not written.
        std::vector<float> p(size_t(d) * E, -1.0f);
        ASSERT_EQ(stats.update_preconditioner(wt.data(), p.data()), 0);
        for (int j = 0; j < d; ++j) {
            // With the prior's first value of 0.5 in row 0 this is 1 / sqrt(0.5), about 1.414.
            EXPECT_FLOAT_EQ(p[size_t(j) * E], 1.0f / std::sqrt(std::fabs(diagonal(j, 0))));
            for (int k = 0; k < d; ++k)
                EXPECT_FLOAT_EQ(
                    p[size_t(j) * E + 1 + k],
                    1.0f / std::sqrt(std::fabs(diagonal(j, 1 + k) + c.squares[size_t(j) * d + k])))
                    << j << " " << k;
        }
    }

    // A singular linear part: -1, P unchanged.
    std::vector<float> wt(size_t(E) * d, 0.0f);
    // A has a single nonzero element, so it has rank 1 and no inverse.
    wt[0] = 1.0f;
    std::vector<float> p(size_t(d) * E, -1.0f);
    EXPECT_EQ(stats.update_preconditioner(wt.data(), p.data()), -1);
    EXPECT_EQ(p, std::vector<float>(size_t(d) * E, -1.0f));

    // Statistics of no occupancy (frames of classes the model does not
    // have), or a zero diagonal of G: the values would be no numbers or
    // infinite (the offset column has no term of A), and P is kept.
    std::vector<float> identity(size_t(E) * d, 0.0f);
    for (int i = 0; i < d; ++i)
        identity[size_t(i) * d + i] = 1.0f;
    float const beta = stats.betaM;
    stats.betaM = 0.0f;
    EXPECT_EQ(stats.update_preconditioner(identity.data(), p.data()), -1);
    EXPECT_EQ(p, std::vector<float>(size_t(d) * E, -1.0f));
    // The occupancy is put back so that the next call can fail only because of the zero diagonal.
    stats.betaM = beta;
    // The offset's diagonal element of row 1. Row 0 is still usable, yet P has to stay unchanged
    // as a whole, so nothing may be written before all rows are known to be good.
    stats.gM[1][0] = 0.0f;
    EXPECT_EQ(stats.update_preconditioner(identity.data(), p.data()), -1);
    EXPECT_EQ(p, std::vector<float>(size_t(d) * E, -1.0f));
}

// store does not flush by itself: after the 16th frame the caller has to run update_stats before
// it stages another.
TEST(FmllrStatsDeathTest, StagingIntoAFullBufferStops)
{
    Kado::FeatBuffer buffer(2);
    float const x[2] = {1, 2};
    for (int i = 0; i < 16; ++i)
        buffer.store(x, 0, x);
    // The 17th store runs in a child process, which has to die with this condition in its error
    // output; the buffer of the test itself is not touched.
    EXPECT_DEATH(buffer.store(x, 0, x), "cur_buf_size < max_buf_size");
}

}  // namespace
