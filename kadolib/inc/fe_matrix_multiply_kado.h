// MatrixMul: the front-end module "matrix_mul".  Each speech frame is
// stacked with "number_context_frames" (N) frames on either side, within its
// run of speech frames (context never crosses a silence frame; the run's
// first and last frames repeat at its edges), and multiplied by a matrix A:
// y = A v, or A^T v with "transpose_matrix".  With "matrix_extended" the
// stacked vector gets a trailing 1.0, so A's last column is an offset.
// Silence frames pass without computation, in input order.
//
// The matrix is the model object named by "matrix_filename" (type
// "matrix_float": int32 rows, int32 columns, the values row by row), used in
// place, or else a live Kado::Matrix<float> given by the pointer entry
// "matrix_pointer" ("Kado::Matrix<float>*"); the object wins when both are
// given.  An empty shared matrix becomes the identity (with a zero offset
// column in extended form) at open_segment.  The shared matrix is viewed,
// never copied: values written into it between frames are used at once,
// its shape is checked only at open_segment.
//
// A "matrix_mul" named "fmllr_mul" fits the shared D x (D + 1) fMLLR matrix
// only with "number_context_frames" 0 and "matrix_extended" true.
#ifndef KADO_FE_MATRIX_MULTIPLY_KADO_H
#define KADO_FE_MATRIX_MULTIPLY_KADO_H

#include "front_end_kado.h"
#include "matrix_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "state_machine_buffer_context_kado.h"
#include "state_machine_buffer_impl_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class MatrixMul : public FrontEndCtrl<float> {
public:
    // The owner is not kept; input is not owned.  A failure of the
    // parameters is reported by the first open_segment.
    MatrixMul(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~MatrixMul() override;
    MatrixMul(MatrixMul const&) = delete;
    MatrixMul& operator=(MatrixMul const&) = delete;

    // The output dimension: 0 before a successful open_segment.
    int get_dim() const override { return iOutDimM; }
    int get_frame_index() const override { return iFrameIndexM; }
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}

    // Reads the parameters over the current values; false when a matrix
    // object exists but cannot be made.
    bool set_params(ParamSet const& params);

private:
    bool bind_matrix();

    FrontEndItf<float>* inputM;
    int iDimM;
    int iOutDimM;
    int iFrameIndexM;
    KadoLx::vector<float> inFrameM;
    Matrix<float> vM;
    Matrix<float> yM;
    Matrix<float> aM;
    Matrix<float>* pMatrixM;
    bool fTransposeM;
    bool fExtendedM;
    StateMachineBuffer<StateMachineBufferContext<float>, float> contextM;
    int iContextM;
    int iLenM;
    bool fEndM;
    // A segment is open and the matrix bound.
    bool fOpenM;
    ObjectBuilderHandle* handleM;
};

}  // namespace Kado

#endif
