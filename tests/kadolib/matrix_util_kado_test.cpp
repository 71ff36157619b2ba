// The row-major linear algebra over the BLAS and LAPACK against plain double
// loops and the double-precision reference of tools/adaptation.
#include "matrix_util_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "matrix_reference.h"
#include "rank16_update.h"

namespace {

// Deterministic values in [-1, 1).
std::vector<float> values(size_t n, unsigned seed)
{
    std::vector<float> v(n);
    // A linear congruential step on unsigned, whose wrap-around is well defined. The low bits of
    // such a generator repeat quickly, so the low eight are dropped; 0 .. 1999 then maps to -1.0
    // .. 0.999. The same seed gives the same values, which lets callers regenerate an operand
    // instead of keeping it.
    unsigned s = seed;
    for (float& x : v) {
        s = s * 1103515245u + 12345u;
        x = static_cast<float>((s >> 8) % 2000) / 1000.0f - 1.0f;
    }
    return v;
}

// One product y = alpha * A * x + beta * y, or with the transpose of A. The matrix is stored as m
// rows of n in both cases, so transposing swaps the lengths of x and y, not the layout.
struct ProductCase {
    int m;
    int n;
    bool transpose;
    bool strided;  // row stride n + 3, x step 2, y step 3
    float alpha;
    float beta;
};

// Carries no state of its own; the operands are rebuilt from fixed seeds in the test body, so a
// failing row can be run alone with the same numbers.
class MatrixProductTable : public ::testing::TestWithParam<ProductCase> {};

TEST_P(MatrixProductTable, EqualsADoubleLoop)
{
    ProductCase const& c = GetParam();
    // For the strided, transposed 40 x 117 case the rows are 120 apart, x has 40 values in 80
    // floats and y has 117 values in 351 floats.
    int const lda = c.strided ? c.n + 3 : c.n;
    int const incx = c.strided ? 2 : 1;
    int const incy = c.strided ? 3 : 1;
    int const xlen = c.transpose ? c.m : c.n;
    int const ylen = c.transpose ? c.n : c.m;
    std::vector<float> const a = values(size_t(c.m) * lda, 1);
    std::vector<float> const x = values(size_t(xlen) * incx, 2);
    std::vector<float> y = values(size_t(ylen) * incy, 3);
    // The product overwrites y, so its old content is kept both for the beta term and for checking
    // the gaps.
    std::vector<float> const y0 = y;

    std::vector<double> expect(static_cast<size_t>(ylen));
    for (int i = 0; i < ylen; ++i) {
        double sum = 0.0;
        for (int k = 0; k < xlen; ++k) {
            // The transposed product walks down column i (step lda), the plain one along row i
            // (step 1).
            double const aik = c.transpose ? a[size_t(k) * lda + i] : a[size_t(i) * lda + k];
            sum += aik * x[size_t(k) * incx];
        }
        expect[size_t(i)] = c.alpha * sum + c.beta * double(y0[size_t(i) * incy]);
    }

    int rc;
    // The dense cases go through the overloads without stride arguments, so the table covers both
    // sets of entry points.
    if (c.strided) {
        rc = c.transpose ? Kado::matrixT_vec_gen(c.m, c.n, c.alpha, a.data(), lda, x.data(), incx,
                                                 c.beta, y.data(), incy)
                         : Kado::matrix_vec_gen(c.m, c.n, c.alpha, a.data(), lda, x.data(), incx,
                                                c.beta, y.data(), incy);
    } else {
        rc = c.transpose
                 ? Kado::matrixT_vec_gen(c.m, c.n, c.alpha, a.data(), x.data(), c.beta, y.data())
                 : Kado::matrix_vec_gen(c.m, c.n, c.alpha, a.data(), x.data(), c.beta, y.data());
    }
    EXPECT_EQ(rc, 0);
    for (int i = 0; i < ylen; ++i)
        EXPECT_NEAR(y[size_t(i) * incy], expect[size_t(i)], 1e-4) << "element " << i;
    // Elements between the strided outputs are left alone.
    for (size_t i = 0; i < y.size(); ++i)
        if (i % size_t(incy) != 0) {
            // With a step of 1 there are no gaps and nothing is compared here; with 3 this covers
            // two of every three floats.
            EXPECT_EQ(y[i], y0[i]) << "gap element " << i;
        }
}

// Wide and tall matrices, plain and transposed, occur both dense and strided. The beta values
// include 0, 1 and -1 besides general ones.
INSTANTIATE_TEST_SUITE_P(Shapes, MatrixProductTable,
                         ::testing::Values(ProductCase{40, 117, false, false, 1.0f, 0.0f},
                                           ProductCase{40, 117, true, false, 1.0f, 0.0f},
                                           ProductCase{117, 40, false, false, 0.5f, 2.0f},
                                           ProductCase{117, 40, true, false, -1.5f, 1.0f},
                                           ProductCase{40, 117, false, true, 2.0f, 0.5f},
                                           ProductCase{40, 117, true, true, 1.0f, -1.0f},
                                           ProductCase{117, 40, false, true, 1.0f, 1.0f},
                                           ProductCase{117, 40, true, true, 0.25f, 0.0f}));

// ---------------------------------------------------------------------------
// Against the double-precision reference (tools/adaptation).

using kado_test::ExpectNearReference;
using kado_test::ReferenceRequests;

// A symmetric positive-definite n x n matrix: B^T B + n I.
std::vector<float> spd(int n, unsigned seed)
{
    std::vector<float> const b = values(size_t(n) * n, seed);
    std::vector<float> a(size_t(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Adding n to the diagonal keeps every eigenvalue at n or above, since B^T B has none
            // below zero; the inversions therefore stay well conditioned. Elements (i, j) and (j,
            // i) sum the same products in the same order, so the result is exactly symmetric.
            double sum = i == j ? n : 0.0;
            for (int k = 0; k < n; ++k)
                sum += double(b[size_t(k) * n + i]) * b[size_t(k) * n + j];
            a[size_t(i) * n + j] = float(sum);
        }
    return a;
}

// Writes sentinels into the strict lower triangle of an n x n matrix.
void mark_lower(int n, float* a)
{
    // Each sentinel encodes its position, so a moved element is noticed as well as an overwritten
    // one: with n = 7, element (2, 1) holds -777 - 15 = -792. Values this large also spoil the
    // result of a routine that reads the lower triangle as an operand.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            a[size_t(i) * n + j] = -777.0f - float(i * n + j);
}

void expect_lower_marked(int n, float const* a)
{
    // Needs the same n as the mark_lower call, because the expected value depends on i * n + j.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            ASSERT_EQ(a[size_t(i) * n + j], -777.0f - float(i * n + j)) << i << "," << j;
}

// The upper triangle of the n x n matrix a against the reference's full
// result, and the lower triangle still holding its sentinels.
void ExpectUpperNearReference(int n, float const* a, std::vector<double> const& want,
                              double tolerance = 2e-5)
{
    // Row i contributes its n - i elements from the diagonal on: with n = 7, row 2 starts at 2 * 7
    // + 2 = 16 and has 5 elements.
    for (int i = 0; i < n; ++i)
        ExpectNearReference(a + size_t(i) * n + i,
                            std::vector<double>(want.begin() + i * n + i, want.begin() + i * n + n),
                            size_t(n - i), tolerance);
    expect_lower_marked(n, a);
}

// ---------------------------------------------------------------------------

TEST(MatrixUtilIndex, PackedPositionsAndBlockCopies)
{
    // The upper triangle is packed row by row and the two indices may come in either order. With n
    // = 4, row 0 takes positions 0 .. 3 and row 1 starts at 4, so (1, 2) is 5; (3, 3) is the last
    // of ten, 9.
    EXPECT_EQ(Kado::index(4, 2, 1), 5);
    EXPECT_EQ(Kado::index(4, 1, 2), 5);
    EXPECT_EQ(Kado::index(4, 3, 3), 9);
    for (int j = 0; j < 7; ++j)
        EXPECT_EQ(Kado::index(7, 0, j), j);

    // _embed writes the block and the ones on the shifted diagonal only.
    float const src[2] = {3, 4};
    std::vector<float> dst(16, -1.0f);
    // The 2 x 1 block lands in column 0 of rows 0 and 1. The ones continue from the block's
    // corner, at (2, 1) and (3, 2), which are elements 9 and 14 of the 4 x 4 target.
    Kado::_embed(2, 1, src, 4, dst.data());
    for (size_t i = 0; i < dst.size(); ++i) {
        float const want = i == 0 ? 3.0f : i == 4 ? 4.0f : (i == 9 || i == 14) ? 1.0f : -1.0f;
        EXPECT_EQ(dst[i], want) << "dst[" << i << "]";
    }

    // _embed_sym and _extract_sym move the upper triangle only.
    float const sym[4] = {1, 2, 99, 3};
    std::vector<float> padded(9, -1.0f);
    // The 99 below the diagonal must not arrive in the target, whose element 3 keeps its -1; the
    // added row gets a one on its diagonal, element 8.
    Kado::_embed_sym(2, sym, 3, padded.data());
    EXPECT_EQ(padded, (std::vector<float>{1, 2, -1, -1, 3, -1, -1, -1, 1}));
    float back[4] = {-5, -5, -5, -5};
    Kado::_extract_sym(3, padded.data(), 2, back);
    EXPECT_EQ(std::vector<float>(back, back + 4), (std::vector<float>{1, 2, -5, 3}));

    std::vector<float> block(4);
    // Unlike _extract_sym this copies the whole 2 x 2 block, so the -1 below the diagonal comes
    // along.
    Kado::_extract(3, padded.data(), 2, 2, block.data());
    EXPECT_EQ(block, (std::vector<float>{1, 2, -1, 3}));
}

TEST(MatrixUtilReference, ProductsAndSymmetricUpdates)
{
    // Three different sizes, so that swapped dimensions change the result. The 42 values of a
    // serve as 7 x 6 or 6 x 7 and the 30 of b as 6 x 5 or 5 x 6, depending on which operand is
    // transposed.
    int const m = 7, n = 5, k = 6;
    std::vector<float> const a = values(size_t(m) * k, 11);  // m x k, or k x m read as such
    std::vector<float> const b = values(size_t(k) * n, 12);  // k x n, or n x k
    std::vector<float> const c0 = values(size_t(m) * n, 13);
    std::vector<float> const s7 = spd(7, 14), s5 = spd(5, 15);
    std::vector<float> const bm = values(size_t(7) * 5, 16);  // 7 x 5
    std::vector<float> const x = values(7, 17);
    ReferenceRequests r;
    r.word("gemm N N").num(m).num(n).num(k).num(0.5).num(2.0).values(a).values(b).values(c0);
    r.word("gemm T N").num(m).num(n).num(k).num(1.5).num(-1.0).values(a).values(b).values(c0);
    r.word("gemm N T").num(m).num(n).num(k).num(1.0).num(0.5).values(a).values(b).values(c0);
    std::vector<float> const zero(35, 0.0f);
    r.word("symm L 7 5 1 0").values(s7).values(bm).values(zero);
    r.word("symm R 7 5 1 0").values(s5).values(bm).values(zero);
    // The T form adds 0.5 * A^T A with A of 6 x 7, the N form below subtracts 0.5 * A A^T with A
    // of 7 x 6. The operands come from seeds 18 and 19, and the calls further down regenerate them
    // from the same seeds.
    r.word("syrk T 7 6 0.5").values(s7).values(values(6 * 7, 18));
    r.word("syrk N 7 6 -0.5").values(s7).values(values(7 * 6, 19));
    r.word("syrk N 7 1 2").values(s7).values(x);
    r.word("symm L 7 1 1.5 -2").values(s7).values(x).values(x);
    // The results come back in the order of the requests, so want[i] below depends on the order in
    // which they were added above.
    std::vector<std::vector<double>> const want = r.run();
    ASSERT_EQ(want.size(), 9u);

    std::vector<float> c = c0;
    EXPECT_EQ(Kado::matrix_matrix(m, k, n, 0.5f, a.data(), k, b.data(), n, 2.0f, c.data(), n), 0);
    ExpectNearReference(c.data(), want[0], c.size());
    c = c0;
    EXPECT_EQ(Kado::matrixT_matrix(m, k, n, 1.5f, a.data(), m, b.data(), n, -1.0f, c.data(), n), 0);
    ExpectNearReference(c.data(), want[1], c.size());
    c = c0;
    // The sizes are passed in a different order here: rows, columns, then the inner size, where
    // the two calls above give the inner size second.
    EXPECT_EQ(Kado::matrix_matrixT(m, n, k, 1.0f, a.data(), k, b.data(), k, 0.5f, c.data(), n), 0);
    ExpectNearReference(c.data(), want[2], c.size());

    // The symmetric operands are read from their upper triangle only.
    std::vector<float> s7u = s7, s5u = s5;
    // The reference was given the full symmetric matrices; the routines get copies with a spoiled
    // lower triangle and must still agree.
    mark_lower(7, s7u.data());
    mark_lower(5, s5u.data());
    std::vector<float> out(35);
    EXPECT_EQ(Kado::matrix_sym_matrix(7, 5, s7u.data(), bm.data(), out.data()), 0);
    ExpectNearReference(out.data(), want[3], out.size());
    // The buffer still holds the previous product, so agreement here also shows that the old
    // content is overwritten and not added to.
    EXPECT_EQ(Kado::matrix_matrix_sym(5, 7, bm.data(), s5u.data(), out.data()), 0);
    ExpectNearReference(out.data(), want[4], out.size());

    // Updates change the upper triangle and keep the lower one.
    std::vector<float> up = s7u;
    EXPECT_EQ(Kado::rank_k_update(7, 6, 0.5f, up.data(), values(6 * 7, 18).data()), 0);
    ExpectUpperNearReference(7, up.data(), want[5]);
    up = s7u;
    EXPECT_EQ(Kado::rank_k_updateT(7, 6, -0.5f, up.data(), values(7 * 6, 19).data()), 0);
    ExpectUpperNearReference(7, up.data(), want[6]);
    up = s7u;
    EXPECT_EQ(Kado::rank_one_update(7, 2.0f, up.data(), x.data()), 0);
    ExpectUpperNearReference(7, up.data(), want[7]);

    // Symmetric matrix-vector products and the quadratic form.
    std::vector<float> y = x;
    EXPECT_EQ(Kado::matrix_vec_sym(7, 1.5f, s7u.data(), x.data(), -2.0f, y.data()), 0);
    ExpectNearReference(y.data(), want[8], y.size());
    EXPECT_EQ(Kado::matrix_vec_sym(7, s7u.data(), x.data(), y.data()), 0);
    double quadratic = 0.0;
    for (int i = 0; i < 7; ++i) {
        // Recovers S * x from the earlier request, which returned 1.5 * S * x - 2 * x, so no
        // further reference call is needed. The quadratic form is then x times this vector, and it
        // is positive because S is positive definite, which keeps the tolerance below positive.
        double const sx = (want[8][size_t(i)] + 2.0 * x[size_t(i)]) / 1.5;
        EXPECT_NEAR(y[size_t(i)], sx, 1e-4 * (1.0 + std::fabs(sx)));
        quadratic += sx * x[size_t(i)];
    }
    EXPECT_NEAR(Kado::xtSx(7, s7u.data(), x.data()), quadratic, 1e-4 * (1.0 + quadratic));
}

// XtSX on the padded shapes (work areas, upper triangle only) and on others
// (every element), twice with the same work areas.
TEST(MatrixUtilReference, XtSXPaddedAndGeneral)
{
    struct Call {
        std::vector<float> S, X, out;
        float alpha;
    };
    struct Shape {
        int n, m, padded;
        // Two calls with different operands and alpha for the same shape. A padded size of 0
        // stands for the general path, which 59 x 61 and 4 x 3 take; in the two padded shapes m is
        // n + 1.
        Call calls[2];
    } shapes[] = {{60, 61, 64, {}}, {39, 40, 48, {}}, {59, 61, 0, {}}, {4, 3, 0, {}}};
    ReferenceRequests r;
    for (Shape& shape : shapes) {
        int const n = shape.n, m = shape.m;
        for (int t = 0; t < 2; ++t) {
            Call& call = shape.calls[t];
            call.S = spd(m, 30u + unsigned(t));
            // Marked before the request is written, so the reference receives the sentinels too
            // and has to read S in the same way as the routine.
            mark_lower(m, call.S.data());
            call.X = values(size_t(m) * n, 40u + unsigned(t));
            call.out = values(size_t(n) * n, 50u + unsigned(t));
            call.alpha = t == 0 ? 0.5f : -1.25f;
            // The request must be recorded before the routine runs, since the call changes both X
            // and the output.
            r.word("xtsx").num(n).num(m).num(call.alpha).values(call.S);
            r.values(call.X).values(call.out);
        }
    }
    std::vector<std::vector<double>> const want = r.run();
    ASSERT_EQ(want.size(), 8u);
    size_t request = 0;
    for (Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.n) + " x " + std::to_string(shape.m));
        int const n = shape.n, m = shape.m;
        ASSERT_EQ(Kado::XtSX_padded_size(n, m), shape.padded);
        size_t const P = size_t(shape.padded);
        // Allocated and zeroed once per shape, outside the loop over the calls: the second call
        // finds what the first left behind and must not depend on zeroed work areas. For a general
        // shape P is 0 and the vectors are empty.
        std::vector<float> w1(P * P, 0.0f), w2(P * P, 0.0f), w3(P * P, 0.0f), w4(P * P, 0.0f);
        for (Call& call : shape.calls) {
            // Advances in step with the loops that wrote the requests, shape first and then call;
            // the two nestings have to stay alike.
            std::vector<double> const& expect = want[request++];
            std::vector<float> const out0 = call.out;
            EXPECT_EQ(Kado::XtSX(n, m, call.alpha, call.S.data(), call.X.data(), call.out.data(),
                                 true, w1.data(), w2.data(), w3.data(), w4.data()),
                      0);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    size_t const at = size_t(i) * n + j;
                    // On the padded path the lower triangle of the output must keep its old values
                    // exactly; on the general path both triangles are filled and compared.
                    if (j < i && shape.padded) {
                        ASSERT_EQ(call.out[at], out0[at]) << "lower " << i << "," << j;
                    } else {
                        double const scale = std::fabs(expect[at]) + 1.0;
                        // The tolerance grows with n, as more rounded terms go into an element:
                        // for n = 60 it is 0.0012 times the scale.
                        ASSERT_NEAR(call.out[at], expect[at], 2e-5 * scale * n) << i << "," << j;
                    }
                }
            }
            // The reference result holds the n * n output first and then the m * n values that X
            // must contain after the call.
            ExpectNearReference(call.X.data(),
                                std::vector<double>(expect.begin() + n * n, expect.end()),
                                size_t(m) * n);
        }
    }
}

TEST(MatrixUtilInverse, GeneralInverseAndLogDeterminant)
{
    // diag(2, -3): the inverse and log 6.
    float diag[4] = {2, 0, 0, -3};
    float logdet = 0.0f;
    // The inverse replaces the matrix. The determinant is -6, so a result of log 6 shows that the
    // absolute value is taken.
    EXPECT_EQ(Kado::inverse_gen(2, diag, 2, logdet), 0);
    EXPECT_FLOAT_EQ(logdet, std::log(6.0f));
    EXPECT_FLOAT_EQ(diag[0], 0.5f);
    EXPECT_FLOAT_EQ(diag[3], -1.0f / 3.0f);
    EXPECT_EQ(diag[1], 0.0f);

    // A zero pivot and a NaN: -1, logdet unchanged.
    float singular[4] = {1, 2, 2, 4};
    float nan[4] = {1, 0, 0, std::numeric_limits<float>::quiet_NaN()};
    // The second row of the first matrix is twice the first, so elimination leaves an exact zero.
    // Logdet is reset to 123 for each, so that a write on the failure path is seen.
    for (float* a : {singular, nan}) {
        logdet = 123.0f;
        EXPECT_EQ(Kado::inverse_gen(2, a, 2, logdet), -1);
        EXPECT_EQ(logdet, 123.0f);
    }

    // A 12 x 12 matrix with row stride 15 against the reference.
    int const n = 12, lda = 15;
    std::vector<float> a = values(size_t(n) * lda, 61);
    std::vector<float> dense(size_t(n) * n);
    for (int i = 0; i < n; ++i) {
        // Lifts the diagonal from [-1, 1) to [3, 5), away from the other elements, to keep the
        // matrix well conditioned.
        a[size_t(i) * lda + i] += 4.0f;
        for (int j = 0; j < n; ++j)
            dense[size_t(i) * n + j] = a[size_t(i) * lda + j];
    }
    ReferenceRequests r;
    r.word("inverse").num(n).values(dense);
    // The reference answers a singular matrix with an empty result, the counterpart of the -1
    // above.
    r.word("inverse 2").values({1, 2, 2, 4});
    std::vector<std::vector<double>> const want = r.run();
    ASSERT_EQ(want.size(), 2u);
    EXPECT_TRUE(want[1].empty());
    std::vector<float> const before = a;
    ASSERT_EQ(Kado::inverse_gen(n, a.data(), lda, logdet), 0);
    // The reference puts the log determinant after the 144 elements of the inverse, at index 144.
    EXPECT_NEAR(logdet, want[0][size_t(n) * n], 1e-5 * std::fabs(want[0][size_t(n) * n]) + 1e-5);
    for (int i = 0; i < n; ++i) {
        ExpectNearReference(
            a.data() + size_t(i) * lda,
            std::vector<double>(want[0].begin() + i * n, want[0].begin() + i * n + n), size_t(n),
            1e-4);
        // Columns 12 .. 14 of each row lie outside the matrix and must come through the in-place
        // inversion unchanged.
        for (int j = n; j < lda; ++j)
            EXPECT_EQ(a[size_t(i) * lda + j], before[size_t(i) * lda + j])
                << "gap " << i << "," << j;
    }
}

TEST(MatrixUtilInverse, PositiveDefiniteInverseKeepsTheLowerTriangle)
{
    int const n = 10;
    std::vector<float> a = spd(n, 71);
    ReferenceRequests r;
    r.word("inverse_sym").num(n).values(a);
    std::vector<std::vector<double>> const want = r.run();
    ASSERT_EQ(want.size(), 1u);
    // The reference request already holds the full matrix, so marking it now affects the routine
    // alone: it must neither read nor write below the diagonal.
    mark_lower(n, a.data());
    ASSERT_EQ(Kado::inverse_pd(n, a.data()), 0);
    ExpectUpperNearReference(n, a.data(), want[0], 1e-4);

    // Invertible, but with a negative eigenvalue, so it is refused for not being positive
    // definite.
    float indefinite[4] = {1, 0, 0, -1};
    EXPECT_EQ(Kado::inverse_pd(2, indefinite), -1);
}

TEST(MatrixUtilCompose, ComputeWnewComposesTheTransforms)
{
    // A and W have n rows of E = n + 1 values, the offset in column 0 and the square part after
    // it.
    int const n = 4, E = n + 1;
    std::vector<float> const B = values(size_t(n) * n, 81);
    std::vector<float> const c = values(size_t(n), 82);

    // A = [0 | I]: W = [c | B^T].
    std::vector<float> A(size_t(n) * E, 0.0f);
    for (int i = 0; i < n; ++i)
        A[size_t(i) * E + 1 + i] = 1.0f;
    // Filled with -9 so that an element the routine leaves out is noticed.
    std::vector<float> W(size_t(n) * E, -9.0f);
    EXPECT_EQ(Kado::compute_wnew(n, W.data(), A.data(), B.data(), c.data()), 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_FLOAT_EQ(W[size_t(i) * E], c[size_t(i)]);
        for (int j = 0; j < n; ++j)
            EXPECT_FLOAT_EQ(W[size_t(i) * E + 1 + j], B[size_t(j) * n + i]) << i << "," << j;
    }

    // Any A: W applied to x is A applied to B^T x + c.
    A = values(size_t(n) * E, 83);
    EXPECT_EQ(Kado::compute_wnew(n, W.data(), A.data(), B.data(), c.data()), 0);
    std::vector<float> const x = values(size_t(n), 84);
    std::vector<double> inner(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        // The inner transform uses the columns of B, since it is B^T that is applied. Comparing
        // the effect on a vector checks the offset and the square part together, without repeating
        // the routine's own formula.
        inner[size_t(k)] = c[size_t(k)];
        for (int l = 0; l < n; ++l)
            inner[size_t(k)] += double(B[size_t(l) * n + k]) * x[size_t(l)];
    }
    for (int i = 0; i < n; ++i) {
        double want = A[size_t(i) * E], got = W[size_t(i) * E];
        for (int k = 0; k < n; ++k) {
            want += double(A[size_t(i) * E + 1 + k]) * inner[size_t(k)];
            got += double(W[size_t(i) * E + 1 + k]) * x[size_t(k)];
        }
        EXPECT_NEAR(got, want, 1e-5) << "row " << i;
    }
}

// The scalar model of rank_16_update's order of additions.
float rank16_scalar(float const* vi, float const* vj)
{
    float lane[4];
    for (int l = 0; l < 4; ++l) {
        float const p0 = vj[l] * vi[l], p4 = vj[4 + l] * vi[4 + l];
        float const p8 = vj[8 + l] * vi[8 + l], p12 = vj[12 + l] * vi[12 + l];
        // Float addition is not associative, so the grouping matters: products 4 apart are summed
        // within a lane, the upper pair and the lower pair first, and the four lanes are joined
        // pairwise at the end. Another grouping may differ in the last bit and fail the exact
        // comparison.
        lane[l] = (p12 + p8) + (p4 + p0);
    }
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

TEST(MatrixUtilRank16, BitExactAgainstTheScalarOrderAndNearSsyrk)
{
    if (!Kado::rank16_update_available()) GTEST_SKIP() << "no SSE";
    for (int n : {1, 3, 60}) {
        SCOPED_TRACE("n " + std::to_string(n));
        // Rows of 16 floats on a 16-byte boundary, as aligned SSE loads require. The largest n
        // here, 60, uses 960 of the 976 floats.
        alignas(16) static float V[61 * 16];
        std::vector<float> const v = values(size_t(n) * 16, 90u + unsigned(n));
        std::memcpy(V, v.data(), v.size() * sizeof(float));
        // M one float past an aligned start: any alignment.
        std::vector<float> store(size_t(n) * n + 1);
        float* M = store.data() + 1;
        std::vector<float> const m0 = values(size_t(n) * n, 95);
        std::copy(m0.begin(), m0.end(), M);
        mark_lower(n, M);
        std::vector<float> model(M, M + size_t(n) * n);
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j)
                model[size_t(i) * n + j] += rank16_scalar(V + 16 * i, V + 16 * j);
        // Checks the scalar model itself against a plain sum of squares, so that the exact
        // comparison below does not rest on the model alone.
        if (n == 1) {
            float squares = 0.0f;
            for (int t = 0; t < 16; ++t)
                squares += V[t] * V[t];
            EXPECT_NEAR(model[0] - m0[0], squares, 1e-6);
        }
        rank_16_update(n, M, V);
        // Runs over the whole matrix; the model's lower triangle holds the same sentinels, so it
        // is compared here as well.
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(M[i], model[i]) << "element " << i;
        expect_lower_marked(n, M);

        // The general path: ssyrk over the 16 x n transpose of V.
        std::vector<float> vt(size_t(16) * n);
        for (int i = 0; i < n; ++i)
            for (int t = 0; t < 16; ++t)
                vt[size_t(t) * n + i] = V[16 * i + t];
        std::vector<float> general(m0);
        Kado::rank_k_update(n, 16, 1.0f, general.data(), vt.data());
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j)
                EXPECT_NEAR(M[size_t(i) * n + j], general[size_t(i) * n + j], 1e-5);
    }
    // n <= 0 does nothing.
    float untouched = 5.0f;
    // The null V shows that the routine returns before it reads any operand.
    rank_16_update(0, &untouched, nullptr);
    EXPECT_EQ(untouched, 5.0f);
}

TEST(MatrixUtilVectors, StridedCopiesScalesAndDots)
{
    float const x[6] = {1, -2, 3, -4, 5, -6};
    float y[6] = {0, 0, 0, 0, 0, 0};
    Kado::vec_copy(3, x, 2, y, 1);
    EXPECT_EQ(std::vector<float>(y, y + 6), (std::vector<float>{1, 3, 5, 0, 0, 0}));
    Kado::vec_copy(6, x, y);
    // Scales elements 0, 2 and 4 and leaves those between them alone.
    Kado::vec_scale(3, 2.0f, y, 2);
    EXPECT_EQ(std::vector<float>(y, y + 6), (std::vector<float>{2, -2, 6, -4, 10, -6}));
    Kado::vec_scale(6, -1.0f, y);
    EXPECT_EQ(y[5], 6.0f);
    // The second operand starts one element later, so the pairs are (1, -2), (3, -4) and (5, -6),
    // with the sum -2 - 12 - 30 = -44. Small integers are exact in float, which is why these
    // checks compare for equality.
    EXPECT_EQ(Kado::vec_dot(3, x, 2, x + 1, 2), 1 * -2 + 3 * -4 + 5 * -6);
    EXPECT_EQ(Kado::vec_dot(6, x, x), 91.0f);
    EXPECT_EQ(Kado::vec_sumsquare(6, x), 91.0f);
    float z[6];
    Kado::vec_mul(6, x, x, z);
    EXPECT_EQ(z[3], 16.0f);
    Kado::vec_setval(6, z, 0.25f);
    EXPECT_EQ(std::vector<float>(z, z + 6), std::vector<float>(6, 0.25f));
}

}  // namespace
