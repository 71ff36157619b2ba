// Matrix-vector products over the BLAS (row-major calls).
#include "matrix_util_kado.h"

#include <cblas.h>

namespace Kado {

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

}  // namespace Kado
