// Matrix-vector products over the BLAS against a plain double loop.
#include "matrix_util_kado.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Deterministic values in [-1, 1).
std::vector<float> values(size_t n, unsigned seed)
{
    std::vector<float> v(n);
    unsigned s = seed;
    for (float& x : v) {
        s = s * 1103515245u + 12345u;
        x = static_cast<float>((s >> 8) % 2000) / 1000.0f - 1.0f;
    }
    return v;
}

struct ProductCase {
    int m;
    int n;
    bool transpose;
    bool strided;  // row stride n + 3, x step 2, y step 3
    float alpha;
    float beta;
};

class MatrixProductTable : public ::testing::TestWithParam<ProductCase> {};

TEST_P(MatrixProductTable, EqualsADoubleLoop)
{
    ProductCase const& c = GetParam();
    int const lda = c.strided ? c.n + 3 : c.n;
    int const incx = c.strided ? 2 : 1;
    int const incy = c.strided ? 3 : 1;
    int const xlen = c.transpose ? c.m : c.n;
    int const ylen = c.transpose ? c.n : c.m;
    std::vector<float> const a = values(size_t(c.m) * lda, 1);
    std::vector<float> const x = values(size_t(xlen) * incx, 2);
    std::vector<float> y = values(size_t(ylen) * incy, 3);
    std::vector<float> const y0 = y;

    std::vector<double> expect(static_cast<size_t>(ylen));
    for (int i = 0; i < ylen; ++i) {
        double sum = 0.0;
        for (int k = 0; k < xlen; ++k) {
            double const aik = c.transpose ? a[size_t(k) * lda + i] : a[size_t(i) * lda + k];
            sum += aik * x[size_t(k) * incx];
        }
        expect[size_t(i)] = c.alpha * sum + c.beta * double(y0[size_t(i) * incy]);
    }

    int rc;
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
            EXPECT_EQ(y[i], y0[i]) << "gap element " << i;
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixProductTable,
                         ::testing::Values(ProductCase{40, 117, false, false, 1.0f, 0.0f},
                                           ProductCase{40, 117, true, false, 1.0f, 0.0f},
                                           ProductCase{117, 40, false, false, 0.5f, 2.0f},
                                           ProductCase{117, 40, true, false, -1.5f, 1.0f},
                                           ProductCase{40, 117, false, true, 2.0f, 0.5f},
                                           ProductCase{40, 117, true, true, 1.0f, -1.0f},
                                           ProductCase{117, 40, false, true, 1.0f, 1.0f},
                                           ProductCase{117, 40, true, true, 0.25f, 0.0f}));

}  // namespace
