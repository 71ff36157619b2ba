// Single-precision linear algebra on row-major arrays over the BLAS and
// LAPACK.  Element (i, j) of a matrix with row stride ld is at i * ld + j; a
// function without a stride takes contiguous matrices.  A symmetric matrix
// is kept in full n x n storage of which only the upper triangle (column at
// least the row, diagonal included) is read or written; the lower triangle
// stays as it is unless a function says otherwise.  A packed upper triangle
// lists row 0 (columns 0 .. n-1), then row 1 (columns 1 .. n-1), and so on.
//
// Nothing checks its arguments: sizes, strides and aliasing are the
// caller's.  Every function returns 0 unless it says otherwise.
#ifndef KADO_MATRIX_UTIL_KADO_H
#define KADO_MATRIX_UTIL_KADO_H

namespace Kado {

// --- matrix products

// C (m x n) = alpha * A * B^T + beta * C; A is m x k, B is n x k.  Plain
// loops; beta * C is formed even when beta is 0.
int matrix_matrixT(int m, int n, int k, float alpha, float const* A, int lda, float const* B,
                   int ldb, float beta, float* C, int ldc);
// C (m x n) = alpha * A^T * B + beta * C; A is k x m, B is k x n.
int matrixT_matrix(int m, int k, int n, float alpha, float const* A, int lda, float const* B,
                   int ldb, float beta, float* C, int ldc);
// C (m x n) = alpha * A * B + beta * C; A is m x k, B is k x n.
int matrix_matrix(int m, int k, int n, float alpha, float const* A, int lda, float const* B,
                  int ldb, float beta, float* C, int ldc);
// C (n x m) = S * B; S symmetric n x n, B n x m.
int matrix_sym_matrix(int n, int m, float const* S, float const* B, float* C);
// C (m x n) = B * S; B m x n, S symmetric n x n.
int matrix_matrix_sym(int n, int m, float const* B, float const* S, float* C);

// --- matrix-vector products

// y (m values) = alpha * A * x + beta * y, A m x n with row stride lda; x and
// y step by incx and incy.
int matrix_vec_gen(int m, int n, float alpha, float const* A, int lda, float const* x, int incx,
                   float beta, float* y, int incy);
// The same with A contiguous (row stride n) and steps of 1.
int matrix_vec_gen(int m, int n, float alpha, float const* A, float const* x, float beta, float* y);

// y (n values) = alpha * A^T * x + beta * y, A m x n with row stride lda.
int matrixT_vec_gen(int m, int n, float alpha, float const* A, int lda, float const* x, int incx,
                    float beta, float* y, int incy);
// The same with A contiguous (row stride n) and steps of 1.
int matrixT_vec_gen(int m, int n, float alpha, float const* A, float const* x, float beta,
                    float* y);

// y = alpha * S * x + beta * y; S symmetric n x n.
int matrix_vec_sym(int n, float alpha, float const* S, float const* x, float beta, float* y);
// y = S * x.
int matrix_vec_sym(int n, float const* S, float const* x, float* y);

// --- symmetric updates, quadratic forms, inverses

// x^T * S * x for symmetric S.
float xtSx(int n, float const* S, float const* x);
// Upper triangle of C (n x n) += alpha * x * x^T.
int rank_one_update(int n, float alpha, float* C, float const* x);
// Upper triangle of C (n x n) += alpha * A^T * A; A holds k rows of n values.
int rank_k_update(int n, int k, float alpha, float* C, float const* A);
// Upper triangle of C (n x n) += alpha * A * A^T; A holds n rows of k values.
int rank_k_updateT(int n, int k, float alpha, float* C, float const* A);
// A := A^-1 in place and logdet := log |det A|: 0, or -1 for a singular
// matrix (logdet unchanged when the factorisation finds a zero pivot; the
// content of A is then undefined).
int inverse_gen(int n, float* A, int lda, float& logdet);
// Upper triangle of the symmetric positive-definite A := upper triangle of
// A^-1; the lower triangle is not touched.  0, or -1 when A is not positive
// definite (the upper triangle is then undefined).
int inverse_pd(int n, float* A);
// out (n x n) += alpha * X^T * S * X; S symmetric m x m, X m x n.  With
// returnSX, X := S * X.  For (n, m) = (60, 61) and (39, 40) the operands are
// padded to 64 and 48 in the caller's work areas w1 .. w4 (P x P floats
// each, zero-filled once before their first use and passed only for the
// same shape): then only the upper triangle of out changes.  Other shapes
// ignore the work areas, allocate one temporary and update all of out.
int XtSX(int n, int m, float alpha, float const* S, float* X, float* out, bool returnSX, float* w1,
         float* w2, float* w3, float* w4);
// The padded size XtSX uses for (n, m): 64, 48, or 0 for the general path.
int XtSX_padded_size(int n, int m);
// W := A composed with the transform x -> B^T x + c, i.e. x -> A(B^T x + c).
// W and A are n x (n + 1), offset in column 0 and the linear part in
// columns 1 .. n; B is n x n, c has n values.
int compute_wnew(int n, float* W, float const* A, float const* B, float const* c);

// --- vectors

// z[i] = x[i] * y[i].
int vec_mul(int n, float const* x, float const* y, float* z);
// y[i * incy] = x[i * incx] for i < n.
int vec_copy(int n, float const* x, int incx, float* y, int incy);
int vec_copy(int n, float const* x, float* y);
// x[i] = v.
int vec_setval(int n, float* x, float v);
// Sum of x[i]^2.
float vec_sumsquare(int n, float const* x);
// x[i * incx] *= a.
int vec_scale(int n, float a, float* x, int incx);
int vec_scale(int n, float a, float* x);
// Sum of x[i * incx] * y[i * incy].
float vec_dot(int n, float const* x, int incx, float const* y, int incy);
float vec_dot(int n, float const* x, float const* y);

// --- packed positions and block copies (the padded path of XtSX)

// The position of (i, j) in the packed upper triangle of an n x n matrix.
int index(int n, int i, int j);
// dst (rows x cols, contiguous) := the top-left rows x cols block of src
// (row stride ld).
void _extract(int ld, float* src, int rows, int cols, float* dst);
// The top-left block of dst (row stride ld) := src (rows x cols,
// contiguous); then 1.0 at (rows + t, cols + t) while both are below ld.
// Nothing else is written.
void _embed(int rows, int cols, float const* src, int ld, float* dst);
// Upper triangle of dst (n x n, contiguous) := upper triangle of the top-left
// n x n block of src (row stride ld).
void _extract_sym(int ld, float const* src, int n, float* dst);
// Upper triangle of the top-left n x n block of dst (row stride ld) := upper
// triangle of src (n x n, contiguous); then 1.0 at (i, i) for i = n .. ld-1.
void _embed_sym(int n, float const* src, int ld, float* dst);

}  // namespace Kado

#endif
