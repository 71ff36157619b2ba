// Single-precision matrix-vector products on row-major arrays through the
// BLAS.  Element (i, j) of a matrix with row stride lda is at i * lda + j.
#ifndef KADO_MATRIX_UTIL_KADO_H
#define KADO_MATRIX_UTIL_KADO_H

namespace Kado {

// y (m values) = alpha * A * x + beta * y, A m x n with row stride lda; x and
// y step by incx and incy.  Returns 0.
int matrix_vec_gen(int m, int n, float alpha, float const* A, int lda, float const* x, int incx,
                   float beta, float* y, int incy);
// The same with A contiguous (row stride n) and steps of 1.
int matrix_vec_gen(int m, int n, float alpha, float const* A, float const* x, float beta, float* y);

// y (n values) = alpha * A^T * x + beta * y, A m x n with row stride lda.
// Returns 0.
int matrixT_vec_gen(int m, int n, float alpha, float const* A, int lda, float const* x, int incx,
                    float beta, float* y, int incy);
// The same with A contiguous (row stride n) and steps of 1.
int matrixT_vec_gen(int m, int n, float alpha, float const* A, float const* x, float beta,
                    float* y);

}  // namespace Kado

#endif
