// Row-major linear algebra over the BLAS (cblas) and LAPACK (LAPACKE).  The
// upper triangle of a row-major symmetric matrix is what the routines call
// the upper triangle in row-major calls.
#include "matrix_util_kado.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Kado {

namespace {

// The products here are those of a frame or of one utterance's statistics,
// far too small to gain from the BLAS's worker threads, which would only
// spin between calls and burn the processor the recognition needs: every
// call runs on its caller's thread, whatever the environment asked for.
struct BlasOnCallersThreadS {
    // The thread count is a setting of the OpenBLAS library itself, so it also holds for other
    // code in the process that calls the same library.
    BlasOnCallersThreadS()
    {
#ifdef OPENBLAS_VERSION
        openblas_set_num_threads(1);
#endif
    }
};

// This object exists only for its constructor, which runs with the program's static
// initialisation. Code that multiplies matrices from another file's static constructor may run
// before it.
BlasOnCallersThreadS const gBlasOnCallersThreadS;

}  // namespace

// --- matrix products

int matrix_matrixT(int m, int n, int k, float alpha, float const* A, int lda, float const* B,
                   int ldb, float beta, float* C, int ldc)
{
    // Element (i, j) is the dot product of row i of A and row j of B, both k long. B enters
    // transposed, so both operands are walked along contiguous rows.
    for (int i = 0; i < m; ++i) {
        float const* a = A + size_t(i) * size_t(lda);
        float* c = C + size_t(i) * size_t(ldc);
        for (int j = 0; j < n; ++j) {
            float const* b = B + size_t(j) * size_t(ldb);
            // The sum is kept in double, where the product of two floats is exact, and narrowed
            // once before alpha is applied.
            double sum = 0.0;
            for (int l = 0; l < k; ++l)
                sum += double(a[l]) * double(b[l]);
            // C is read even when beta is 0, so it must hold finite numbers on entry: 0 times a
            // NaN is still a NaN.
            c[j] = alpha * static_cast<float>(sum) + beta * c[j];
        }
    }
    return 0;
}

// A has k rows of m, B has k rows of n and C has m rows of n. The summed dimension k is the second
// parameter here, but cblas takes it last.
int matrixT_matrix(int m, int k, int n, float alpha, float const* A, int lda, float const* B,
                   int ldb, float beta, float* C, int ldc)
{
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, m, n, k, alpha, A, lda, B, ldb, beta, C,
                ldc);
    return 0;
}

int matrix_matrix(int m, int k, int n, float alpha, float const* A, int lda, float const* B,
                  int ldb, float beta, float* C, int ldc)
{
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, alpha, A, lda, B, ldb, beta, C,
                ldc);
    return 0;
}

// S is n by n, B and C are n by m. With beta 0 the old contents of C do not matter, but C must not
// overlap S or B.
int matrix_sym_matrix(int n, int m, float const* S, float const* B, float* C)
{
    cblas_ssymm(CblasRowMajor, CblasLeft, CblasUpper, n, m, 1.0f, S, n, B, m, 0.0f, C, m);
    return 0;
}

// Here S stands on the right, so B and C have m rows of n. The order of S still comes first in the
// parameters, which makes the dimensions swap places in the call.
int matrix_matrix_sym(int n, int m, float const* B, float const* S, float* C)
{
    cblas_ssymm(CblasRowMajor, CblasRight, CblasUpper, m, n, 1.0f, S, n, B, n, 0.0f, C, n);
    return 0;
}

// --- matrix-vector products

int matrix_vec_gen(int m, int n, float alpha, float const* A, int lda, float const* x, int incx,
                   float beta, float* y, int incy)
{
    cblas_sgemv(CblasRowMajor, CblasNoTrans, m, n, alpha, A, lda, x, incx, beta, y, incy);
    return 0;
}

int matrix_vec_gen(int m, int n, float alpha, float const* A, float const* x, float beta, float* y)
{
    return matrix_vec_gen(m, n, alpha, A, n, x, 1, beta, y, 1);
}

// m and n describe A as it is stored, not its transpose, so x has m elements and y has n.
int matrixT_vec_gen(int m, int n, float alpha, float const* A, int lda, float const* x, int incx,
                    float beta, float* y, int incy)
{
    cblas_sgemv(CblasRowMajor, CblasTrans, m, n, alpha, A, lda, x, incx, beta, y, incy);
    return 0;
}

int matrixT_vec_gen(int m, int n, float alpha, float const* A, float const* x, float beta, float* y)
{
    return matrixT_vec_gen(m, n, alpha, A, n, x, 1, beta, y, 1);
}

// Just the upper triangle of S is read; the lower one may hold anything, which is why the rank
// updates below need not fill it.
int matrix_vec_sym(int n, float alpha, float const* S, float const* x, float beta, float* y)
{
    cblas_ssymv(CblasRowMajor, CblasUpper, n, alpha, S, n, x, 1, beta, y, 1);
    return 0;
}

int matrix_vec_sym(int n, float const* S, float const* x, float* y)
{
    return matrix_vec_sym(n, 1.0f, S, x, 0.0f, y);
}

// --- symmetric updates, quadratic forms, inverses

float xtSx(int n, float const* S, float const* x)
{
    // The clamp keeps a negative n from turning into a huge size_t. The product S x goes to t, so
    // x itself stays unchanged.
    std::vector<float> t(size_t(std::max(n, 0)), 0.0f);
    matrix_vec_sym(n, S, x, t.data());
    return vec_dot(n, x, t.data());
}

int rank_one_update(int n, float alpha, float* C, float const* x)
{
    cblas_ssyr(CblasRowMajor, CblasUpper, n, alpha, x, 1, C, n);
    return 0;
}

// A holds k rows of n, one per observation, and alpha times its transpose times A is added to the
// upper triangle of C.
int rank_k_update(int n, int k, float alpha, float* C, float const* A)
{
    cblas_ssyrk(CblasRowMajor, CblasUpper, CblasTrans, n, k, alpha, A, n, 1.0f, C, n);
    return 0;
}

// The counterpart of rank_k_update for an A stored the other way round: n rows of k.
int rank_k_updateT(int n, int k, float alpha, float* C, float const* A)
{
    cblas_ssyrk(CblasRowMajor, CblasUpper, CblasNoTrans, n, k, alpha, A, k, 1.0f, C, n);
    return 0;
}

int inverse_gen(int n, float* A, int lda, float& logdet)
{
    std::vector<lapack_int> pivots(size_t(std::max(n, 1)), 0);
    std::vector<float> work(size_t(std::max(n, 1)), 0.0f);
    // A nonzero result covers both a bad argument and an exactly zero pivot. A may then be partly
    // overwritten, and logdet keeps its old value.
    if (LAPACKE_sgetrf(LAPACK_ROW_MAJOR, n, n, A, lda, pivots.data()) != 0) return -1;
    logdet = 0.0f;
    // The determinant is, up to its sign, the product of the diagonal of the factor U. Diagonal
    // entries 2 and -8 give log 2 + log 8 = log 16. This must run before the inverse overwrites
    // the factor.
    for (int i = 0; i < n; ++i) {
        float u = A[size_t(i) * size_t(lda) + size_t(i)];
        if (!(u > 0.0f)) u = -u;
        logdet = static_cast<float>(double(logdet) + std::log(std::fabs(double(u))));
    }
    if (LAPACKE_sgetri_work(LAPACK_ROW_MAJOR, n, A, lda, pivots.data(), work.data(),
                            std::max(n, 1)) != 0)
        return -1;
    return 0;
}

// The Cholesky factorisation fails when the matrix is not positive definite, and A may then be
// partly overwritten. On success the inverse is in the upper triangle only.
int inverse_pd(int n, float* A)
{
    if (LAPACKE_spotrf(LAPACK_ROW_MAJOR, 'U', n, A, n) != 0) return -1;
    return LAPACKE_spotri(LAPACK_ROW_MAJOR, 'U', n, A, n) == 0 ? 0 : -1;
}

// Two shapes get a padded square size, a multiple of 16 that holds both dimensions; 0 sends XtSX
// down its unpadded path.
int XtSX_padded_size(int n, int m)
{
    if (n == 60 && m == 61) return 64;
    if (n == 39 && m == 40) return 48;
    return 0;
}

int XtSX(int n, int m, float alpha, float const* S, float* X, float* out, bool returnSX, float* w1,
         float* w2, float* w3, float* w4)
{
    int const P = XtSX_padded_size(n, m);
    if (P == 0) {
        // The unpadded path leaves w1 to w4 alone and updates all of out, whereas the padded path
        // writes back its upper triangle only. Callers can therefore rely on the upper triangle
        // alone.
        std::vector<float> T(size_t(n) * size_t(m), 0.0f);
        cblas_ssymm(CblasRowMajor, CblasLeft, CblasUpper, m, n, 1.0f, S, m, X, n, 0.0f, T.data(),
                    n);
        cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, n, n, m, alpha, X, n, T.data(), n,
                    1.0f, out, n);
        // X may be replaced by S X only now, after the second product has read it.
        if (returnSX) vec_copy(n * m, T.data(), X);
        return 0;
    }
    _embed_sym(m, S, P, w1);
    _embed_sym(n, out, P, w3);
    // _embed writes just the block and some ones, so the rows of w2 from m on must already be zero
    // in the first n columns. Anything left there would be multiplied into out.
    _embed(m, n, X, P, w2);
    cblas_ssymm(CblasRowMajor, CblasLeft, CblasUpper, P, P, 1.0f, w1, P, w2, P, 0.0f, w4, P);
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, P, P, P, alpha, w2, P, w4, P, 1.0f, w3, P);
    _extract_sym(P, w3, n, out);
    if (returnSX) _extract(P, w4, m, n, X);
    return 0;
}

int compute_wnew(int n, float* W, float const* A, float const* B, float const* c)
{
    int const ld = n + 1;
    // A and W have rows of n + 1: an offset in column 0, then a square part. Column 0 is copied
    // first because the next call adds to it. With n = 1, A = [2, 3], B = [5] and c = [4], W
    // becomes [2 + 3 * 4, 3 * 5] = [14, 15].
    vec_copy(n, A, ld, W, ld);
    matrix_vec_gen(n, n, 1.0f, A + 1, ld, c, 1, 1.0f, W, ld);
    matrix_matrixT(n, n, n, 1.0f, A + 1, ld, B, n, 0.0f, W + 1, ld);
    return 0;
}

// --- vectors

int vec_mul(int n, float const* x, float const* y, float* z)
{
    for (int i = 0; i < n; ++i)
        z[i] = x[i] * y[i];
    return 0;
}

int vec_copy(int n, float const* x, int incx, float* y, int incy)
{
    // A negative stride walks backwards from the pointer given, unlike the BLAS, which starts at
    // the far end of the vector.
    for (int i = 0; i < n; ++i)
        y[ptrdiff_t(i) * incy] = x[ptrdiff_t(i) * incx];
    return 0;
}

int vec_copy(int n, float const* x, float* y) { return vec_copy(n, x, 1, y, 1); }

int vec_setval(int n, float* x, float v)
{
    for (int i = 0; i < n; ++i)
        x[i] = v;
    return 0;
}

float vec_sumsquare(int n, float const* x)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += double(x[i]) * double(x[i]);
    return static_cast<float>(sum);
}

int vec_scale(int n, float a, float* x, int incx)
{
    cblas_sscal(n, a, x, incx);
    return 0;
}

int vec_scale(int n, float a, float* x) { return vec_scale(n, a, x, 1); }

float vec_dot(int n, float const* x, int incx, float const* y, int incy)
{
    return cblas_sdot(n, x, incx, y, incy);
}

float vec_dot(int n, float const* x, float const* y) { return vec_dot(n, x, 1, y, 1); }

// --- packed positions and block copies

int index(int n, int i, int j)
{
    // Sorting i and j makes both orders name the same cell of the upper triangle, packed row by
    // row. For n = 4, (2, 1) gives r = 1, c = 2 and 1 * 6 / 2 + 2 = 5, after four cells of row 0
    // and (1, 1).
    int const r = std::min(i, j);
    int const c = std::max(i, j);
    return r * (2 * n - r - 1) / 2 + c;
}

void _extract(int ld, float* src, int rows, int cols, float* dst)
{
    for (int i = 0; i < rows; ++i)
        std::copy(src + size_t(i) * size_t(ld), src + size_t(i) * size_t(ld) + cols,
                  dst + size_t(i) * size_t(cols));
}

void _embed(int rows, int cols, float const* src, int ld, float* dst)
{
    for (int i = 0; i < rows; ++i)
        std::copy(src + size_t(i) * size_t(cols), src + size_t(i + 1) * size_t(cols),
                  dst + size_t(i) * size_t(ld));
    // The ones start at the block's outer corner and run diagonally until a row or column reaches
    // ld. A 61 by 60 block in 64 gets them at (61, 60), (62, 61) and (63, 62).
    for (int t = 0; rows + t < ld && cols + t < ld; ++t)
        dst[size_t(rows + t) * size_t(ld) + size_t(cols + t)] = 1.0f;
}

// The lower triangle of dst keeps what it held.
void _extract_sym(int ld, float const* src, int n, float* dst)
{
    for (int i = 0; i < n; ++i)
        std::copy(src + size_t(i) * size_t(ld) + i, src + size_t(i) * size_t(ld) + n,
                  dst + size_t(i) * size_t(n) + i);
}

void _embed_sym(int n, float const* src, int ld, float* dst)
{
    for (int i = 0; i < n; ++i)
        std::copy(src + size_t(i) * size_t(n) + i, src + size_t(i + 1) * size_t(n),
                  dst + size_t(i) * size_t(ld) + i);
    for (int i = n; i < ld; ++i)
        dst[size_t(i) * size_t(ld) + size_t(i)] = 1.0f;
}

}  // namespace Kado
