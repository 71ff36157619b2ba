// The fMLLR estimators: the MAP batch estimator over the statistics with its
// prior, and the stochastic estimator over blocks of frames, against the
// double-precision reference of tools/adaptation and frames drawn under a
// known distortion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapt_fmllr_algo_impl_kado.h"
#include "adapt_fmllr_algo_kado.h"
#include "adaptation_fixtures.h"
#include "expmodel_kado.h"
#include "fmllr_fixture.h"
#include "kado_log_capture.h"
#include "matrix_reference.h"

namespace {

using Fmaplr = Kado::Fmaplr<Kado::ExpModel>;
using StochFmllr = Kado::StochFmllr<Kado::ExpModel>;
using kado_test::FmllrFixture;

// A transform as the estimators take it: At (d x d, At[c][r] = A[r][c]) and
// b; rows() gives the layout of the statistics, d rows of [b_j, A_j].
struct Transform {
    explicit Transform(int dim) : d(dim), at(size_t(dim) * dim, 0.0f), b(size_t(dim), 0.0f)
    {
        for (int i = 0; i < d; ++i)
            at[size_t(i) * d + i] = 1.0f;
    }
    static Transform FromRows(int d, std::vector<float> const& w)
    {
        Transform t(d);
        for (int j = 0; j < d; ++j) {
            t.b[size_t(j)] = w[size_t(j) * (d + 1)];
            for (int c = 0; c < d; ++c)
                t.at[size_t(c) * d + j] = w[size_t(j) * (d + 1) + 1 + c];
        }
        return t;
    }
    float a(int r, int c) const { return at[size_t(c) * d + r]; }
    std::vector<float> rows() const
    {
        std::vector<float> w;
        for (int j = 0; j < d; ++j) {
            w.push_back(b[size_t(j)]);
            for (int c = 0; c < d; ++c)
                w.push_back(a(j, c));
        }
        return w;
    }
    int d;
    std::vector<float> at;
    std::vector<float> b;
};

// Every element within tolerance times the larger of 1 and its magnitude.
void ExpectTransformNear(Transform const& got, std::vector<double> const& wantRows,
                         double tolerance)
{
    std::vector<float> const rows = got.rows();
    ASSERT_EQ(rows.size(), wantRows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_NEAR(rows[i], wantRows[i], tolerance * std::max(1.0, std::fabs(wantRows[i])))
            << "element " << i;
}

std::vector<double> ToDouble(std::vector<float> const& v) { return {v.begin(), v.end()}; }

// Values of [-1, 1), seeded.
std::vector<float> Seeded(size_t n, unsigned seed, float scale = 1.0f)
{
    std::vector<float> v(n);
    unsigned s = seed;
    for (float& x : v) {
        s = s * 1103515245u + 12345u;
        x = scale * (static_cast<float>((s >> 8) % 2000) / 1000.0f - 1.0f);
    }
    return v;
}

// The estimator's problem as the reference reads it: op d I beta G K D Y k
// W.
void AddProblem(kado_test::ReferenceRequests& r, char const* op, Fmaplr const& est,
                std::vector<float> const& w)
{
    r.word(op).num(est.iDimM).num(est.iBasisM).num(est.betaM);
    for (auto const& g : est.gM)
        r.values(g);
    for (auto const& k : est.kM)
        r.values(k);
    r.values(est.dPriorM).values(est.yPriorM).values(est.kPriorM).values(w);
}

// Statistics of d rows with G_j = diagonal E x E (the given values, packed)
// and K_j, with occupancy count.
kado_tools::FmllrStatsRecipe DiagonalStats(int d, float count, std::vector<float> const& diagonal,
                                           std::vector<std::vector<float>> const& k)
{
    int const E = d + 1;
    kado_tools::FmllrStatsRecipe stats;
    stats.count = count;
    stats.k = k;
    for (int j = 0; j < d; ++j) {
        std::vector<float> full(size_t(E) * E, 0.0f);
        for (int i = 0; i < E; ++i)
            full[size_t(i) * E + i] = diagonal[size_t(i)];
        stats.g.push_back(kado_tools::PackUpperTriangle(E, full.data()));
    }
    return stats;
}

kado_tools::ExpModelRecipe OneDimensional()
{
    kado_tools::ExpModelRecipe recipe;
    recipe.dim = 1;
    recipe.classes = {{{1.0, {0.5}, {2.0}}}};
    return recipe;
}

// A prior for d of the given basis count: D of [0.5, 1.5), Y of [-scale,
// scale) (small enough to keep H - Y^T Y positive definite), k of [-0.5,
// 0.5).
kado_tools::FmllrPriorRecipe SeededPrior(int d, int basis, unsigned seed, float scale = 0.05f)
{
    size_t const n = size_t(d) * size_t(d + 1);
    kado_tools::FmllrPriorRecipe prior;
    prior.basis = basis;
    prior.d = Seeded(n, seed, 0.5f);
    for (float& v : prior.d)
        v += 1.0f;
    prior.y = Seeded(size_t(basis) * n, seed + 1, scale);
    prior.k = Seeded(n, seed + 2, 0.5f);
    return prior;
}

// Fills an estimator's statistics with frames as the wrapper does: the
// frames' posteriors come from adapted, the statistics from input.
template <class Frames>
void Accumulate(Fmaplr& est, int count, Frames next)
{
    int const d = est.iDimM;
    std::vector<float> adapted(static_cast<size_t>(d)), input(adapted);
    for (int t = 0; t < count; ++t) {
        int const label = next(adapted.data(), input.data());
        est.bufferM.store(adapted.data(), label, input.data());
        if (est.bufferM.cur_buf_size == est.bufferM.max_buf_size)
            est.betaM += est.bufferM.update_stats(est.gM, est.kM, est.modelM, est.thresholdM);
    }
}

// ---------------------------------------------------------------------------
// The MAP estimator

TEST(FmaplrPrior, ThePriorObjectIsViewedOrItCountsAsMissing)
{
    int const d = 3, n = 12;
    kado_tools::FmllrPriorRecipe const good = SeededPrior(d, 2, 5);
    auto with = [&good](void (*change)(kado_tools::FmllrPriorRecipe&)) {
        kado_tools::FmllrPriorRecipe p = good;
        change(p);
        return kado_tools::FmllrPriorBlob(p);
    };
    std::string const goodBlob = kado_tools::FmllrPriorBlob(good);
    std::string const notParts = "prior_model_file data are not a count and three vectors.";
    std::string const notSized = "prior_model_file data do not match dimension 3.";
    std::vector<kado_test::RefusedObject> const cases = kado_test::WithBrokenFramings(
        {
            {"good", true, goodBlob, ""},
            {"missing", false, "", "Missing entry in param set for prior_model_file."},
            {"D short", true, with([](kado_tools::FmllrPriorRecipe& p) { p.d.pop_back(); }),
             notSized},
            {"k long", true, with([](kado_tools::FmllrPriorRecipe& p) { p.k.push_back(1); }),
             notSized},
            {"Y of one basis vector less", true,
             with([](kado_tools::FmllrPriorRecipe& p) { p.y.resize(12); }), notSized},
            {"basis count 3", true, with([](kado_tools::FmllrPriorRecipe& p) { p.basis = 3; }),
             notSized},
            {"basis count 0, no Y", true, with([](kado_tools::FmllrPriorRecipe& p) {
                 p.basis = 0;
                 p.y.clear();
             }),
             notSized},
            {"negative basis count", true,
             with([](kado_tools::FmllrPriorRecipe& p) { p.basis = -2; }), notSized},
        },
        goodBlob, notParts);
    for (kado_test::RefusedObject const& c : cases) {
        SCOPED_TRACE(c.name);
        FmllrFixture g(kado_tools::SeededExpModel(d, 2, 2, 1));
        if (c.given) g.put_prior(c.blob);
        kado_test::LogCapture log("WARNING");
        {
            Fmaplr est(d, &g.model, g.params, 5);
            if (c.reason.empty()) {
                EXPECT_FALSE(log.contains("Failed initialization of prior")) << log.text();
                EXPECT_EQ(est.iBasisM, 2);
                EXPECT_EQ(std::vector<float>(est.dPriorM.begin(), est.dPriorM.end()), good.d);
                EXPECT_EQ(std::vector<float>(est.yPriorM.begin(), est.yPriorM.end()), good.y);
                EXPECT_EQ(std::vector<float>(est.kPriorM.begin(), est.kPriorM.end()), good.k);
                // Views of the object, held with the model's.
                EXPECT_FALSE(est.dPriorM.is_owner());
                EXPECT_EQ(g.builder.live_handles(), 2);
            } else {
                EXPECT_TRUE(log.contains("Failed initialization of prior: " + c.reason))
                    << log.text();
                EXPECT_TRUE(log.contains("Initializing prior to zeros.")) << log.text();
                EXPECT_EQ(est.iBasisM, 1);
                for (auto const* v : {&est.dPriorM, &est.yPriorM, &est.kPriorM})
                    EXPECT_EQ(std::vector<float>(v->begin(), v->end()),
                              std::vector<float>(size_t(n), 0.0f));
                EXPECT_EQ(g.builder.live_handles(), 1);
            }
        }
        EXPECT_EQ(g.builder.live_handles(), 1);
    }
}

// The update runs only when the occupancy grew by at least a twentieth of
// its total since the transform was last written; max_iter 0 evaluates
// the cost once and writes nothing.
TEST(FmaplrUpdate, SkipRuleAndNoIterations)
{
    kado_test::LogCapture log("ERROR");
    int const d = 3;
    FmllrFixture f(kado_tools::SeededExpModel(d, 2, 2, 1));
    f.put_stats(kado_tools::FmllrStatsBlob(DiagonalStats(
        d, 100.0f, {90, 110, 120, 130}, {{1, 80, 2, 3}, {0, 1, 95, 2}, {1, 0, 3, 99}})));
    struct Case {
        char const* name;
        float beta;
        int maxIter;
        bool singular;  // the current transform's linear part is 0
        int result;
        bool changed;
    } const cases[] = {
        {"105.26 is skipped", 105.26f, 5, false, 1, false},
        {"106 runs", 106.0f, 5, false, 0, true},
        {"max_iter 0", 106.0f, 0, false, 0, false},
        // The one evaluation of the cost meets the singular transform.
        {"max_iter 0, singular", 106.0f, 0, true, -1, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fmaplr est(d, &f.model, f.params, c.maxIter);
        est.betaLastUpdateM = 100.0f;
        est.betaM = c.beta;
        Transform t(d);
        if (c.singular) t.at.assign(t.at.size(), 0.0f);
        Transform const before = t;
        bool changed = !c.changed;
        EXPECT_EQ(est.update(true, t.at.data(), t.b.data(), changed), c.result);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(t.at == before.at && t.b == before.b, !c.changed);
        EXPECT_EQ(est.betaLastUpdateM, c.changed ? c.beta : 100.0f);
    }
}

// With d = 1, G = diag(1, g), K = (0, k) and A = 1 the proposal is a =
// (beta + k) / g; the strong log-determinant term makes the long steps
// overshoot.  The first step of 0.4, 0.2, ... that lowers F (by the
// reference) is taken; when none does the transform stays.
TEST(FmaplrLineSearch, TheFirstStepThatLowersTheCostIsTaken)
{
    struct Case {
        float beta, g, k;
        double step;  // 0: none lowers F
    } const cases[] = {
        {1, 1, 1.5f, 0.4},     {4, 1, -4.5f, 0.2},     {10, 1, -10.2f, 0.1},
        {20, 1, -20.1f, 0.05}, {50, 1, -50.5f, 0.025}, {100, 1, -101, 0.0},
    };
    double const steps[] = {0.4, 0.2, 0.1, 0.05, 0.025};
    kado_test::LogCapture log("ERROR");
    // The reference, for every case: F at the start, the proposal, F at
    // every trial.
    std::vector<std::unique_ptr<FmllrFixture>> fixtures;
    kado_test::ReferenceRequests r;
    for (Case const& c : cases) {
        fixtures.emplace_back(new FmllrFixture(OneDimensional()));
        fixtures.back()->put_stats(
            kado_tools::FmllrStatsBlob(DiagonalStats(1, c.beta, {1, c.g}, {{0, c.k}})));
        Fmaplr est(1, &fixtures.back()->model, fixtures.back()->params, 1);
        AddProblem(r, "fmap_cost", est, {0, 1});
        AddProblem(r, "fmap_direction", est, {0, 1});
        double const a = (double(c.beta) + c.k) / c.g;
        for (double s : steps)
            AddProblem(r, "fmap_cost", est, {0, float(s * a + 1 - s)});
    }
    std::vector<std::vector<double>> const want = r.run();
    ASSERT_EQ(want.size(), 7 * fixtures.size());

    for (size_t n = 0; n < fixtures.size(); ++n) {
        Case const& c = cases[n];
        SCOPED_TRACE(testing::Message() << "beta " << c.beta << " k " << c.k);
        std::vector<double> const* results = &want[7 * n];
        double const a = (double(c.beta) + c.k) / c.g;
        ASSERT_NEAR(results[1][1], a, 1e-6);
        double taken = 0.0;
        for (size_t i = 0; i < 5 && taken == 0.0; ++i)
            if (results[2 + i][0] < results[0][0]) taken = steps[i];
        ASSERT_EQ(taken, c.step) << "the case no longer shows its step";

        Fmaplr est(1, &fixtures[n]->model, fixtures[n]->params, 1);
        est.betaLastUpdateM = 0.0f;
        Transform t(1);
        bool changed = false;
        EXPECT_EQ(est.update(true, t.at.data(), t.b.data(), changed), 0);
        EXPECT_EQ(changed, c.step != 0.0);
        EXPECT_NEAR(t.at[0], c.step * a + 1 - c.step, 1e-6);
        EXPECT_EQ(t.b[0], 0.0f);
    }
}

// A singular G_j with a zero prior: -1 before any iteration.  A trial that
// meets a singular linear part: -1, and the estimate accepted before it (if
// any) is written and reported.  With beta 0 and G = 1 the proposal is K
// exactly; from A = 1, K = (0, -1.5) makes the first trial 0.4 K + 0.6 = 0
// in single precision, and K = (0, -0.5625) accepts 0.375 and makes the
// next trial 0.4 K + 0.6 * 0.375 = 0.
TEST(FmaplrUpdate, FailedInversesWriteOnlyAcceptedEstimates)
{
    kado_test::LogCapture log("ERROR");
    struct Case {
        char const* name;
        float g;
        float k;
        bool changed;
        float a;
    } const cases[] = {
        {"singular G", 0.0f, 1.0f, false, 1.0f},
        {"first trial singular", 1.0f, -1.5f, false, 1.0f},
        {"second iteration's trial singular", 1.0f, -0.5625f, true, 0.375f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FmllrFixture f(OneDimensional());
        f.put_stats(kado_tools::FmllrStatsBlob(DiagonalStats(1, 0.0f, {c.g, c.g}, {{0, c.k}})));
        Fmaplr est(1, &f.model, f.params, 5);
        est.betaLastUpdateM = -1.0f;
        Transform t(1);
        bool changed = !c.changed;
        EXPECT_EQ(est.update(true, t.at.data(), t.b.data(), changed), -1);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(t.at[0], c.a);
        EXPECT_EQ(t.b[0], 0.0f);
        EXPECT_EQ(est.betaLastUpdateM, c.changed ? 0.0f : -1.0f);
    }
}

// The cost of a transform and the proposal of one iteration, against the
// reference, with a prior of two basis vectors at d = 3.  The proposal is
// seen through the first iteration's step of 0.4.
TEST(FmaplrReference, CostAndProposalWithAFullPrior)
{
    kado_test::LogCapture log("ERROR");
    int const d = 3;
    kado_tools::ExpModelRecipe const recipe = kado_tools::SeededExpModel(d, 3, 2, 4);
    FmllrFixture f(recipe);
    f.put_prior(kado_tools::FmllrPriorBlob(SeededPrior(d, 2, 9, 3.0f)));
    Fmaplr est(d, &f.model, f.params, 1);
    kado_tools::FrameGenerator frames(recipe, 5);
    Accumulate(est, 208, [&frames](float* adapted, float* input) {
        int const label = frames.next(input);
        for (int i = 0; i < 3; ++i)
            adapted[i] = input[i];
        return label;
    });
    Transform start(d);
    start.at = {1.1f, 0.1f, -0.2f, 0.05f, 0.9f, 0.1f, 0.0f, -0.1f, 1.2f};
    start.b = {0.3f, -0.2f, 0.1f};
    std::vector<float> const w0 = start.rows();

    kado_test::ReferenceRequests r;
    AddProblem(r, "fmap_cost", est, w0);
    AddProblem(r, "fmap_direction", est, w0);
    std::vector<std::vector<double>> want = r.run();
    ASSERT_EQ(want.size(), 2u);
    int err = 0;
    float const cost = est.objfun(true, start.at.data(), start.b.data(), w0.data(), err);
    EXPECT_EQ(err, 0);
    EXPECT_NEAR(cost, want[0][0], 1e-5 * std::fabs(want[0][0]));

    std::vector<double> trial;
    for (size_t i = 0; i < w0.size(); ++i)
        trial.push_back(0.4 * want[1][i] + 0.6 * w0[i]);
    kado_test::ReferenceRequests check;
    AddProblem(check, "fmap_cost", est, std::vector<float>(trial.begin(), trial.end()));
    ASSERT_LT(check.run().at(0).at(0), want[0][0]) << "the step of 0.4 must lower F";

    Transform t = start;
    bool changed = false;
    EXPECT_EQ(est.update(true, t.at.data(), t.b.data(), changed), 0);
    EXPECT_TRUE(changed);
    ExpectTransformNear(t, trial, 1e-4);
}

// The relative mode (statistics of frames through the current transform T,
// the increment composed with T) reaches the same estimate as the absolute
// mode, the prior seeing the composed transform; zero basis.
TEST(FmaplrUpdate, RelativeModeMeetsTheAbsoluteEstimate)
{
    kado_test::LogCapture log("ERROR");
    int const d = 3;
    kado_tools::ExpModelRecipe const recipe = kado_tools::SeededExpModel(d, 4, 2, 6);
    FmllrFixture f(recipe);
    // A prior as strong as the frames.
    kado_tools::FmllrPriorRecipe prior = SeededPrior(d, 1, 12);
    prior.y.assign(prior.y.size(), 0.0f);
    for (auto* part : {&prior.d, &prior.k})
        for (float& v : *part)
            v *= 100.0f;
    f.put_prior(kado_tools::FmllrPriorBlob(prior));
    Transform current(d);
    current.at = {0.9f, 0.1f, 0.0f, -0.1f, 1.1f, 0.05f, 0.2f, 0.0f, 0.95f};
    current.b = {0.2f, -0.3f, 0.1f};

    std::vector<Transform> results;
    for (bool mode : {true, false}) {
        SCOPED_TRACE(mode ? "absolute" : "relative");
        Fmaplr est(d, &f.model, f.params, 200);
        kado_tools::FrameGenerator frames(recipe, 8);
        Accumulate(est, 400, [&](float* adapted, float* input) {
            float x[3];
            int const label = frames.next(x);
            for (int r = 0; r < d; ++r) {
                adapted[r] = current.b[size_t(r)];
                for (int c = 0; c < d; ++c)
                    adapted[r] += current.a(r, c) * x[c];
                input[r] = mode ? x[r] : adapted[r];
            }
            return label;
        });
        Transform t = current;
        bool changed = false;
        EXPECT_EQ(est.update(mode, t.at.data(), t.b.data(), changed), 0);
        EXPECT_TRUE(changed);
        results.push_back(t);
    }
    ExpectTransformNear(results[1], ToDouble(results[0].rows()), 1e-3);
}

// 2,000 frames of a 39-dimensional model under a known distortion: the
// estimate lowers F (by the reference) and undoes most of the distortion.
// Every accepted step lowers F: the estimates after 1, 2, ... 10 iterations
// have strictly falling costs until they stop changing.  With a prior of 39
// basis vectors (the padded products) the estimate lowers F and its
// gradient too.
TEST(FmaplrSynthetic, TheEstimateUndoesAKnownDistortion)
{
    kado_test::LogCapture log("ERROR");
    int const d = 39, frames = 2000;
    // Narrow Gaussians (variances of [1/16, 9/16)) far apart (means of [-4,
    // 4)): the frames pin the transform down.
    kado_tools::ExpModelRecipe recipe = kado_tools::SeededExpModel(d, 40, 1, 21);
    for (auto& cls : recipe.classes)
        for (auto& g : cls) {
            for (double& v : g.var)
                v *= 0.25;
            for (double& m : g.mean)
                m *= 2.0;
        }
    kado_tools::AffineDistortion const distortion = kado_tools::SeededDistortion(d, 0.05, 0.5, 22);
    struct Case {
        char const* name;
        int basis;  // 0: no prior
    } const cases[] = {{"no prior", 0}, {"39 basis vectors", d}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FmllrFixture f(recipe);
        if (c.basis > 0) f.put_prior(kado_tools::FmllrPriorBlob(SeededPrior(d, c.basis, 30, 2.0f)));
        Fmaplr est(d, &f.model, f.params, 10);
        kado_tools::FrameGenerator generator(recipe, 23);
        generator.set_distortion(distortion);
        Accumulate(est, frames, [&generator](float* adapted, float* input) {
            int const label = generator.next(input);
            std::copy(input, input + 39, adapted);
            return label;
        });
        Transform const identity(d);
        Transform t(d);
        bool changed = false;
        ASSERT_EQ(est.update(true, t.at.data(), t.b.data(), changed), 0);
        ASSERT_TRUE(changed);

        kado_test::ReferenceRequests r;
        AddProblem(r, "fmap_cost", est, identity.rows());
        AddProblem(r, "fmap_cost", est, t.rows());
        std::vector<std::vector<double>> const want = r.run();
        ASSERT_EQ(want.size(), 2u);
        EXPECT_LT(want[1][0], want[0][0]);
        auto gradient = [](std::vector<double> const& v) {
            double sum = 0.0;
            for (size_t i = 1; i < v.size(); ++i)
                sum += v[i] * v[i];
            return std::sqrt(sum);
        };
        std::cout << c.name << ": F " << want[0][0] << " -> " << want[1][0] << ", gradient "
                  << gradient(want[0]) << " -> " << gradient(want[1]) << "\n";
        EXPECT_LT(gradient(want[1]), 0.02 * gradient(want[0]));

        if (c.basis > 0) continue;
        // [A | b] after the distortion against [I | 0].
        double own = 0.0, left = 0.0;
        for (int r0 = 0; r0 < d; ++r0) {
            double offset = t.b[size_t(r0)];
            for (int c0 = 0; c0 < d; ++c0) {
                double composed = 0.0;
                for (int k = 0; k < d; ++k)
                    composed += double(t.a(r0, k)) * distortion.a[size_t(k) * d + c0];
                double const delta = (r0 == c0 ? 1.0 : 0.0);
                left += (composed - delta) * (composed - delta);
                own += (distortion.a[size_t(r0) * d + c0] - delta) *
                       (distortion.a[size_t(r0) * d + c0] - delta);
                offset += double(t.a(r0, c0)) * distortion.b[size_t(c0)];
            }
            left += offset * offset;
            own += distortion.b[size_t(r0)] * distortion.b[size_t(r0)];
        }
        std::cout << "distance from [I | 0]: distortion " << std::sqrt(own)
                  << ", after the estimate " << std::sqrt(left) << "\n";
        EXPECT_LT(std::sqrt(left), 0.25 * std::sqrt(own));

        // The estimates after k iterations, in turn.
        float previousCost = 0.0f;
        std::vector<float> previous;
        for (int k = 0; k <= 10; ++k) {
            SCOPED_TRACE(testing::Message() << k << " iterations");
            est.iMaxIterM = k;
            est.betaLastUpdateM = 0.0f;
            Transform tk(d);
            est.update(true, tk.at.data(), tk.b.data(), changed);
            int err = 0;
            std::vector<float> const rows = tk.rows();
            float const cost = est.objfun(true, tk.at.data(), tk.b.data(), rows.data(), err);
            ASSERT_EQ(err, 0);
            if (k > 0 && rows != previous) {
                EXPECT_TRUE(changed);
                EXPECT_LT(cost, previousCost);
            }
            if (k > 0 && rows == previous) {
                EXPECT_EQ(cost, previousCost);
            }
            previousCost = cost;
            previous = rows;
        }
        EXPECT_EQ(Transform::FromRows(d, previous).at, t.at);
    }
}

// ---------------------------------------------------------------------------
// The stochastic estimator

// A model of dimension d and a preconditioner of [0.5, 1.5), or of ones.
struct StochSetup {
    explicit StochSetup(int dim, bool ones = false)
        : d(dim), recipe(kado_tools::SeededExpModel(dim, 4, 2, 3)), f(recipe)
    {
        size_t const n = size_t(d) * size_t(d + 1);
        preconditioner = Seeded(n, 10, 0.5f);
        for (float& p : preconditioner)
            p = ones ? 1.0f : p + 1.0f;
        f.put_preconditioner(preconditioner);
    }
    int d;
    kado_tools::ExpModelRecipe recipe;
    FmllrFixture f;
    std::vector<float> preconditioner;
};

std::unique_ptr<StochFmllr> MakeStoch(StochSetup& s, int U, float lr, float momentum,
                                      int iterations)
{
    std::unique_ptr<StochFmllr> est(
        new StochFmllr(&s.f.model, s.f.params, s.d, U, lr, momentum, iterations, 1));
    est->reset();
    return est;
}

// The packed values with the one at index i replaced.
std::string PreconditionerWith(std::vector<float> values, size_t i, float value)
{
    values[i] = value;
    return kado_test::BlobObjectBuilder::PackFloats(values);
}

char const kUnusable[] =
    "preconditioner_file data hold a value that is not a finite number or a zero on the "
    "diagonal.";

TEST(StochFmllrPreconditioner, WithoutOneOfDTimesEValuesTheConstructorThrows)
{
    int const d = 3;
    std::vector<float> const twelve(12, 1.0f);
    std::string const good = kado_test::BlobObjectBuilder::PackFloats(twelve);
    std::vector<kado_test::RefusedObject> const cases = kado_test::WithBrokenFramings(
        {
            {"missing", false, "", "Missing entry in param set for preconditioner_file."},
            {"11 values", true,
             kado_test::BlobObjectBuilder::PackFloats(std::vector<float>(11, 1.0f)),
             "preconditioner_file data do not match dimension 3."},
            {"16 values", true,
             kado_test::BlobObjectBuilder::PackFloats(std::vector<float>(16, 1.0f)),
             "preconditioner_file data do not match dimension 3."},
            // The diagonal is inverted to start the identity increment:
            // 1 / 0, and anything that is no number, makes every estimate
            // no number.
            {"a zero on the diagonal", true, PreconditionerWith(twelve, 1 * 4 + 2, 0.0f),
             kUnusable},
            {"not a number", true, PreconditionerWith(twelve, 0, std::nanf("")), kUnusable},
            {"infinite", true, PreconditionerWith(twelve, 3, INFINITY), kUnusable},
        },
        good, "preconditioner_file data are not a vector of floats.");
    for (kado_test::RefusedObject const& c : cases) {
        SCOPED_TRACE(c.name);
        FmllrFixture f(kado_tools::SeededExpModel(d, 2, 2, 1));
        if (c.given) f.put_preconditioner(c.blob);
        kado_test::LogCapture log("ERROR");
        std::string what = "no exception";
        try {
            StochFmllr est(&f.model, f.params, d, 25, 0.1f, 0.9f, 2, 1);
        } catch (std::runtime_error const& e) {
            what = e.what();
        }
        EXPECT_EQ(what, "StochFmllr: Could not initialize preconditioner.");
        EXPECT_TRUE(log.contains("Failed initialization of preconditioner: " + c.reason))
            << log.text();
        EXPECT_TRUE(log.contains("StochFmllr: Could not initialize preconditioner.")) << log.text();
        EXPECT_EQ(f.builder.live_handles(), 1);
    }
}

// The increment V (d x E) of the estimator, as the transform it composes:
// At and b of x -> A_V (A x + b) + b_V in double precision.
std::vector<double> Composed(StochFmllr const& est, std::vector<float> const& theta,
                             Transform const& current)
{
    int const d = est.iDimM, E = d + 1;
    std::vector<double> rows;
    for (int j = 0; j < d; ++j) {
        auto v = [&](int i) {
            return double(est.pM[size_t(j) * E + size_t(i)]) * theta[size_t(j) * E + size_t(i)];
        };
        double offset = v(0);
        for (int k = 0; k < d; ++k)
            offset += v(1 + k) * current.b[size_t(k)];
        rows.push_back(offset);
        for (int c = 0; c < d; ++c) {
            double sum = 0.0;
            for (int k = 0; k < d; ++k)
                sum += v(1 + k) * current.a(k, c);
            rows.push_back(sum);
        }
    }
    return rows;
}

// Learning rate 0, no frames after init, iterations 0: the transform stays
// (up to the rounding of P times 1 / P) and is reported changed.  After a
// full block, an update without further frames applies the last step's
// momentum once per iteration: theta + lr (mu + mu^2) step.
TEST(StochFmllrUpdate, TransformsThatStayAndTheMomentumOfTheLastStep)
{
    kado_test::LogCapture log("ERROR");
    int const d = 4;
    StochSetup s(d);
    Transform current(d);
    current.at = Seeded(16, 40, 0.1f);
    for (int i = 0; i < d; ++i)
        current.at[size_t(i) * d + i] += 1.0f;
    current.b = Seeded(4, 41);
    struct Case {
        char const* name;
        float lr;
        int iterations;
        int frames;
    } const stays[] = {
        {"learning rate 0", 0.0f, 2, 60},
        {"no frames", 0.01f, 2, 0},
        {"iterations 0", 0.01f, 0, 60},
    };
    for (Case const& c : stays) {
        SCOPED_TRACE(c.name);
        auto est = MakeStoch(s, 25, c.lr, 0.9f, c.iterations);
        kado_tools::FrameGenerator frames(s.recipe, 2);
        std::vector<float> x(static_cast<size_t>(d));
        for (int t = 0; t < c.frames; ++t) {
            int const label = frames.next(x.data());
            ASSERT_EQ(est->accumulate(x.data(), label, nullptr), 0);
        }
        Transform t = current;
        bool changed = false;
        EXPECT_EQ(est->update(true, t.at.data(), t.b.data(), changed), 0);
        EXPECT_TRUE(changed);
        ExpectTransformNear(t, ToDouble(current.rows()), 1e-6);
    }

    auto est = MakeStoch(s, 25, 0.01f, 0.5f, 2);
    kado_tools::FrameGenerator frames(s.recipe, 2);
    std::vector<float> x(static_cast<size_t>(d));
    for (int t = 0; t < 25; ++t) {
        int const label = frames.next(x.data());
        ASSERT_EQ(est->accumulate(x.data(), label, nullptr), 0);
    }
    std::vector<float> theta = est->thetaM;
    for (size_t i = 0; i < theta.size(); ++i)
        theta[i] += 0.01f * (0.5f + 0.25f) * est->prevStepM[i];
    Transform t = current;
    bool changed = false;
    EXPECT_EQ(est->update(true, t.at.data(), t.b.data(), changed), 0);
    EXPECT_TRUE(changed);
    ExpectTransformNear(t, Composed(*est, theta, current), 1e-5);
}

// The steps run on the U-th frame of a block, which empties it; a singular
// increment drops the block; reset takes back the preconditioner.
TEST(StochFmllrAccumulate, TheUthFrameTriggersTheSteps)
{
    kado_test::LogCapture log("ERROR");
    int const d = 4;
    StochSetup s(d);
    auto est = MakeStoch(s, 25, 0.01f, 0.9f, 2);
    std::vector<float> const theta0 = est->thetaM;
    kado_tools::FrameGenerator frames(s.recipe, 2);
    std::vector<float> x(static_cast<size_t>(d));
    for (int t = 0; t < 24; ++t) {
        int const label = frames.next(x.data());
        ASSERT_EQ(est->accumulate(x.data(), label, nullptr), 0);
    }
    EXPECT_EQ(est->iPosM, 24);
    EXPECT_EQ(est->thetaM, theta0);
    int const label = frames.next(x.data());
    EXPECT_EQ(est->accumulate(x.data(), label, nullptr), 0);
    EXPECT_EQ(est->iPosM, 0);
    EXPECT_NE(est->thetaM, theta0);

    // theta 0: V is singular; the block's frames and gradient are dropped.
    est->init();
    est->thetaM.assign(est->thetaM.size(), 0.0f);
    for (int t = 0; t < 24; ++t)
        ASSERT_EQ(est->accumulate(x.data(), label, nullptr), 0);
    EXPECT_EQ(est->accumulate(x.data(), label, nullptr), -1);
    EXPECT_EQ(est->iPosM, 0);
    EXPECT_EQ(est->gM, std::vector<float>(est->gM.size(), 0.0f));

    // reset takes back the preconditioner as loaded.
    std::vector<float> const other(size_t(d * (d + 1)), 2.0f);
    est->put_preconditioner(other.data());
    EXPECT_EQ(std::vector<float>(est->pM.begin(), est->pM.end()), other);
    EXPECT_EQ(est->get_preconditioner(), est->pM.data());
    est->reset();
    EXPECT_EQ(std::vector<float>(est->pM.begin(), est->pM.end()), s.preconditioner);
    EXPECT_EQ(est->thetaM, theta0);

    // A block size below 1 is a block of one frame.
    auto single = MakeStoch(s, 0, 0.01f, 0.9f, 2);
    EXPECT_EQ(single->iBlockSizeM, 1);
    EXPECT_EQ(single->accumulate(x.data(), label, nullptr), 0);
    EXPECT_EQ(single->iPosM, 0);
    EXPECT_NE(single->thetaM, theta0);
}

// One block's steps against the reference: plain gradient steps with a
// preconditioner of ones and no momentum, and preconditioned steps with
// momentum.
TEST(StochFmllrReference, BlockStepsMatchTheReference)
{
    kado_test::LogCapture log("ERROR");
    int const d = 4, E = 5, U = 25;
    struct Case {
        char const* name;
        bool ones;
        float momentum;
        int iterations;
    } const cases[] = {
        {"plain, one iteration", true, 0.0f, 1},
        {"plain, two iterations", true, 0.0f, 2},
        {"preconditioned with momentum", false, 0.9f, 3},
    };
    kado_test::ReferenceRequests r;
    std::vector<std::vector<float>> got;
    std::vector<float> identity(size_t(d) * E, 0.0f);
    for (int j = 0; j < d; ++j)
        identity[size_t(j) * E + 1 + j] = 1.0f;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        StochSetup s(d, c.ones);
        auto est = MakeStoch(s, U, 0.002f, c.momentum, c.iterations);
        kado_tools::FrameGenerator frames(s.recipe, 6);
        std::vector<float> xs, qs, ls;
        for (int t = 0; t < U; ++t) {
            std::vector<float> x(static_cast<size_t>(d)), q(x), l(x);
            int const label = frames.next(x.data());
            Kado::calc_scale(&s.f.model, x.data(), label, q.data(), l.data(), 1e-6f);
            xs.insert(xs.end(), x.begin(), x.end());
            qs.insert(qs.end(), q.begin(), q.end());
            ls.insert(ls.end(), l.begin(), l.end());
            ASSERT_EQ(est->accumulate(x.data(), label, nullptr), 0);
        }
        r.word("stoch_steps").num(d).num(U).num(c.iterations).num(0.002).num(c.momentum);
        r.values(s.preconditioner).values(identity).values(xs).values(qs).values(ls);
        got.push_back(est->vM);
    }
    std::vector<std::vector<double>> const want = r.run();
    ASSERT_EQ(want.size(), got.size());
    for (size_t n = 0; n < got.size(); ++n) {
        SCOPED_TRACE(cases[n].name);
        ASSERT_EQ(want[n].size(), size_t(cases[n].iterations) * d * E);
        std::vector<double> const last(want[n].end() - d * E, want[n].end());
        kado_test::ExpectNearReference(got[n].data(), last, size_t(d) * E, 1e-4);
        EXPECT_NE(got[n], identity);
    }
}

}  // namespace
