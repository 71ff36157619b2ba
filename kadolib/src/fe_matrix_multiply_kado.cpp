// The front-end module "matrix_mul": context stacking and a matrix product.
#include "fe_matrix_multiply_kado.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "error_kado.h"
#include "logger_kado.h"
#include "matrix_util_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// The bytes that the shape at the head of a packed matrix asks for, or the
// head alone when it is cut short; clamped to the int range.
int expected_matrix_bytes(char const* data, int size)
{
    // The head is two 32-bit counts, 8 bytes, so a shorter block cannot state a shape and the
    // answer is the head size alone.
    if (data == nullptr || size < 8) return 8;
    int32_t counts[2];
    std::memcpy(counts, data, sizeof(counts));
    if (counts[0] < 0 || counts[1] < 0) return 8;
    // The product is formed in 64 bits because two counts near the int limit would overflow an
    // int. A 3 by 5 shape gives 15 values, so 8 + 4 * 15 = 68 bytes; more values than fit below
    // INT_MAX yield INT_MAX, which keeps the cast below in range.
    uint64_t const values = uint64_t(counts[0]) * uint64_t(counts[1]);
    if (values > uint64_t(INT_MAX - 8) / 4) return INT_MAX;
    return static_cast<int>(8 + 4 * values);
}

}  // namespace

// The defaults set here are what set_params() falls back on, because it passes the current member
// values as defaults to its lookups. open_segment() calls set_params() again, so a parameter given
// there replaces the one given here, and one left out keeps its value. The default context of 4
// stacks 4 + 1 + 4 = 9 frames.
MatrixMul::MatrixMul(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                     FrontEndItf<float>* input)
    : inputM(input),
      iDimM(0),
      iOutDimM(0),
      iFrameIndexM(0),
      pMatrixM(nullptr),
      fTransposeM(false),
      fExtendedM(false),
      iContextM(4),
      iLenM(0),
      fEndM(false),
      fOpenM(false),
      handleM(nullptr)
{
    set_params(params);
}

MatrixMul::~MatrixMul()
{
    // aM may still view the bytes owned by handleM, and members are destroyed only after this
    // body. The view is therefore dropped before the handle is released.
    aM.set_external(0, 0, nullptr);
    ObjectBuilderReleaseG(handleM);
}

// Takes over the parameters and settles where the matrix comes from: an object built from
// "matrix_filename" or a pointer. The matrix itself is not looked at here; bind_matrix() does that
// once the input length is known.
bool MatrixMul::set_params(ParamSet const& params)
{
    iContextM = params.find_int("number_context_frames", iContextM);
    // Three outcomes follow: a good handle replaces the old one, a missing object leaves the old
    // one in place, and any other error fails the call.
    ObjectBuilderHandle* handle =
        ObjectBuilderCreateG("matrix_filename", params, "matrix_float", true);
    if (!handle->fail()) {
        // A view of the old object must not outlive it.
        aM.set_external(0, 0, nullptr);
        ObjectBuilderReleaseG(handleM);
        handleM = handle;
    } else if (handle->get_error_info().get_code() == errorMissingObjectE) {
        // Having no matrix file is no error: only the new handle is dropped, and a matrix loaded
        // by an earlier call stays in use.
        ObjectBuilderReleaseG(handle);
    } else {
        // The error must be copied out before the release below, since it is read from the handle
        // itself.
        KADO_COPY_ERROR(errorInfoM, handle->get_error_info(), "Error initializing matrix.");
        ObjectBuilderReleaseG(handle);
        return false;
    }
    // With a handle present the pointer parameter is not looked up, and pMatrixM keeps what an
    // earlier call stored. Without one, "transpose_matrix" is not read, so transposing concerns
    // only matrices from a file.
    if (handleM) {
        fTransposeM = params.find_bool("transpose_matrix", fTransposeM);
    } else {
        pMatrixM = static_cast<Matrix<float>*>(
            params.find_ptr("matrix_pointer", "Kado::Matrix<float>*", pMatrixM));
    }
    fExtendedM = params.find_bool("matrix_extended", fExtendedM);
    return true;
}

// Makes aM a view of the chosen matrix and sets iOutDimM. It needs iLenM, so open_segment()
// computes the stacked length first. On failure aM is left empty or as it was, and the segment
// does not open.
bool MatrixMul::bind_matrix()
{
    int const stacked = iLenM - (fExtendedM ? 1 : 0);
    int n = 0;
    uint32_t rows = 0;
    uint32_t cols = 0;
    float* data = nullptr;
    bool transpose = false;
    if (handleM) {
        // Both can be set when an earlier call stored a pointer and a later one supplied a file,
        // as set_params() does not clear the pointer.
        if (pMatrixM) {
            KADO_TRACE(loggerM, WARNING,
                       std::string("Both pointer and filename/pkg were provided to initialize the "
                                   "matrix to use.\nInitialization from file/pkg has precedence "
                                   "over pointer."));
        }
        char const* bytes = handleM->get_data();
        int const size = handleM->get_size();
        int const taken = unpack_memory_kado<float>(aM, bytes, size);
        // The matrix must use up the object exactly, so surplus bytes are refused as well as
        // missing ones. A negative result is no byte count; the message then shows the size that
        // the shape asks for.
        if (taken != size) {
            int const shown = taken < 0 ? expected_matrix_bytes(bytes, size) : taken;
            aM.set_external(0, 0, nullptr);
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Error: Mistmatch in number of unpacked bytes (%d) and object "
                                   "byte size (%d).")
                               << shown << size,
                           errorGenericE);
            return false;
        }
        // The shape is taken again from the raw bytes, by memcpy because they need not be aligned
        // for int32_t. A zero count on either side is refused here, before the length check.
        int32_t counts[2];
        std::memcpy(counts, bytes, sizeof(counts));
        if (counts[0] == 0 || counts[1] == 0) {
            aM.set_external(0, 0, nullptr);
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Error: matrix from file/pkg is empty: (x_size,y_size)=(%d,%d).")
                               << static_cast<int>(counts[0]) << static_cast<int>(counts[1]),
                           errorGenericE);
            return false;
        }
        // Transposing swaps the roles of the two sizes. With 13 values per frame and a context of
        // 4, a stacked frame has 117 values, so a transposed 117 by 40 matrix fits and gives 40
        // outputs.
        transpose = fTransposeM;
        n = static_cast<int>(transpose ? counts[0] : counts[1]);
        rows = aM.x_size();
        cols = aM.y_size();
    } else {
        if (!pMatrixM) {
            KADO_SET_ERROR(errorInfoM, "Error: no file or pointer to matrix has been provided.",
                           errorGenericE);
            return false;
        }
        if (pMatrixM->empty()) {
            // An empty matrix is filled in place as an identity, so each stacked frame passes
            // through unchanged. When extended, it has one more column than rows and that column
            // stays zero, so the appended 1.0 adds nothing. The object behind the pointer is
            // itself changed: a later segment finds it filled and must match its size.
            pMatrixM->AssignConst(uint32_t(stacked), uint32_t(iLenM), 0.0f);
            for (int i = 0; i < stacked; ++i)
                (*pMatrixM)(uint32_t(i), uint32_t(i)) = 1.0f;
        }
        n = static_cast<int>(pMatrixM->y_size());
        rows = pMatrixM->x_size();
        cols = pMatrixM->y_size();
        data = const_cast<float*>(static_cast<Matrix<float> const*>(pMatrixM)->begin_ptr());
    }
    if (n != iLenM) {
        // A file matrix is already bound by the unpacking above, so the view is undone before the
        // failure is reported.
        aM.set_external(0, 0, nullptr);
        char const* text =
            fExtendedM ? "Error: Number of columns in extended matrix (%d) should be equal to "
                         "input extended vector size (%d)."
                       : "Error: Number of columns in matrix (%d) should be equal to input "
                         "vector size (%d).";
        KADO_SET_ERROR(errorInfoM, SPrintf(text) << n << iLenM, errorGenericE);
        return false;
    }
    // Only the pointer case still needs binding. aM borrows the storage of *pMatrixM, which must
    // stay in place while frames are read.
    if (!handleM) aM.set_external(rows, cols, data);
    iOutDimM = static_cast<int>(transpose ? cols : rows);
    return true;
}

// Prepares a segment in a fixed order: parameters, input dimension, context buffer, stacked
// vector, matrix, output vector. Each step uses sizes found by the ones before it.
bool MatrixMul::open_segment(ParamSet const& params)
{
    // Cleared first and set again only at the very end, so that after any early return
    // read_frame() refuses to run.
    fOpenM = false;
    iOutDimM = 0;
    if (!set_params(params)) {
        KADO_ADD_INFO(errorInfoM, "Parameter setting failed in open_segment().");
        return false;
    }
    iDimM = inputM ? inputM->get_dim() : 0;
    if (iDimM < 1) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Dimension for features from previous front end is not valid (%d). "
                               "It should be at least >= 1.")
                           << iDimM,
                       errorInvalidValueE);
        return false;
    }
    if (iContextM < 0) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Number of context frames (%d) is not valid. It should be at least "
                               ">= 0.")
                           << iContextM,
                       errorInvalidValueE);
        return false;
    }
    // Computed in 64 bits, where even the largest int values fit: context 4 and dimension 13 give
    // (2 * 4 + 1) * 13 = 117. The limit leaves room for the extra element and keeps the byte size
    // of the float vector within an int.
    int64_t const stacked = (2 * int64_t(iContextM) + 1) * int64_t(iDimM);
    if (stacked + 1 > INT_MAX / 4) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Number of context frames (%d) is not valid for dimension (%d).")
                           << iContextM << iDimM,
                       errorInvalidValueE);
        return false;
    }
    ParamSet init;
    // The same context count is used on both sides of the centre frame.
    init.insert("input_data_size", iDimM);
    init.insert("right_size", iContextM);
    init.insert("left_size", iContextM);
    if (!contextM.init(init)) {
        KADO_COPY_ERROR(errorInfoM, contextM.get_error_info(),
                        "Error while initializing context buffer.");
        return false;
    }
    iLenM = static_cast<int>(stacked) + (fExtendedM ? 1 : 0);
    inFrameM.clear();
    if (inFrameM.resize(size_t(iDimM), 0.0f) != 0) {
        KADO_SET_ERROR(errorInfoM, "Error: no memory for the input frame.", errorNoMemoryE);
        return false;
    }
    vM.AssignConst(uint32_t(iLenM), 1, 0.0f);
    // The last element is set once per segment and stays 1.0, so the last matrix column is added
    // to every product as a constant offset.
    if (fExtendedM) vM(uint32_t(iLenM - 1), 0) = 1.0f;
    // This has to come before yM is sized, because iOutDimM is known only after the matrix is
    // bound.
    if (!bind_matrix()) return false;
    yM.AssignConst(uint32_t(iOutDimM), 1, 0.0f);
    fEndM = false;
    iFrameIndexM = 0;
    fOpenM = true;
    return true;
}

namespace {

FramePull const kMatrixMulPullC{
    "matrix_mul", "Received error status code while reading frame from previous front end."};

}  // namespace

// Delivers one output frame per call. Input frames go into the context buffer until it can release
// a stacked one, which is then multiplied by the matrix. The two ends are separate: fEndM marks
// the end of the input, while the buffer may still hold frames to deliver.
StatusCode MatrixMul::read_frame(float* out, bool blocking, DataStatus* status)
{
    if (!fOpenM) {
        KADO_SET_ERROR(errorInfoM, "matrix_mul: read_frame() without an open segment.",
                       errorStepFailedE);
        return statusErrE;
    }
    if (fEndM && contextM.empty()) {
        KADO_TRACE(loggerM, DEBUG,
                   SPrintf("matrix_mul::read_frame() rc=(%d) get_frame_index()=(%d)")
                       << static_cast<int>(statusEofE) << iFrameIndexM);
        return statusEofE;
    }
    // One call may pull several input frames, since the buffer can need right-hand context before
    // it has anything to release.
    while (contextM.empty() && !fEndM) {
        DataStatus in(dataInvalidE);
        StatusCode const rc =
            PullFrameG(*inputM, &inFrameM[0], iDimM, blocking, &in, errorInfoM, kMatrixMulPullC);
        // On a wait nothing has been pushed and no state has changed, so the caller can simply
        // call again.
        if (rc == statusErrE || rc == statusWaitE) return rc;
        bool pushed = false;
        if (rc == statusEofE) {
            fEndM = true;
            // The end is pushed like a frame so that the buffer learns no more context will come.
            // The data pointer carries no new values, hence the invalid status.
            pushed = contextM.push_frame(&inFrameM[0], statusEofE, DataStatus(dataInvalidE));
        } else {
            if (in.get_word() & dataInvalidE) {
                KADO_COPY_ERROR(errorInfoM, inputM->get_error_info(),
                                "Received frame with dataInvalidE status.");
                KADO_TRACE(loggerM, DEBUG,
                           SPrintf("matrix_mul::read_frame() rc=(%d) data_status[prev]=(%d) "
                                   "get_frame_index()=(%d)")
                               << static_cast<int>(statusErrE) << static_cast<int>(in.get_word())
                               << iFrameIndexM);
                return statusErrE;
            }
            pushed = contextM.push_frame(&inFrameM[0], statusOkE, in);
        }
        if (!pushed) {
            KADO_COPY_ERROR(errorInfoM, contextM.get_error_info(),
                            "Error while pushing frame into context buffer.");
            return statusErrE;
        }
    }
    StatusCode code = statusErrE;
    DataStatus popped(0);
    // The stacked frame lands in the head of v; an extended v keeps its 1.0.
    if (!contextM.pop_frame(vM.begin_ptr(), code, popped)) {
        KADO_COPY_ERROR(errorInfoM, contextM.get_error_info(),
                        "Context buffer fails when trying to pop frame for processing.");
        return statusErrE;
    }
    if (code == statusEofE) {
        KADO_TRACE(loggerM, DEBUG,
                   SPrintf("matrix_mul::read_frame() rc=(%d) get_frame_index()=(%d)")
                       << static_cast<int>(statusEofE) << iFrameIndexM);
        // The buffer can report the end only when popped; that does not count as a frame, so
        // iFrameIndexM stays as it is.
        return statusEofE;
    }
    ++iFrameIndexM;
    // The product is worked out only for frames with valid data. A null out skips it too, but the
    // frame is still consumed and counted.
    if (popped == dataOkE) {
        if (out) {
            int const rows = static_cast<int>(aM.x_size());
            int const cols = static_cast<int>(aM.y_size());
            // The handle is tested too because fTransposeM may be left from earlier parameters,
            // and bind_matrix() sizes a pointer matrix as not transposed.
            if (fTransposeM && handleM)
                matrixT_vec_gen(rows, cols, 1.0f, aM.begin_ptr(), vM.begin_ptr(), 0.0f,
                                yM.begin_ptr());
            else
                matrix_vec_gen(rows, cols, 1.0f, aM.begin_ptr(), vM.begin_ptr(), 0.0f,
                               yM.begin_ptr());
            std::memcpy(out, yM.begin_ptr(), sizeof(float) * size_t(iOutDimM));
        }
        if (status) {
            *status = dataOkE;
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("matrix_mul::read_frame() rc=(%d) data_status=(%d) "
                               "get_frame_index()=(%d)")
                           << static_cast<int>(statusOkE) << 2 << iFrameIndexM);
        } else {
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("matrix_mul::read_frame() rc=(%d) data_status=(null pointer) "
                               "get_frame_index()=(%d)")
                           << static_cast<int>(statusOkE) << iFrameIndexM);
        }
        return statusOkE;
    }
    // Any other status is passed on as silence, and out is left untouched, so the caller must look
    // at the status before using the values.
    if (status) *status = dataSilenceE;
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("matrix_mul::read_frame() rc=(%d) data_status=(%d) get_frame_index()=(%d)")
                   << static_cast<int>(statusOkE) << 4 << iFrameIndexM);
    return statusOkE;
}

namespace {

// Module pipelines name the module "matrix_mul".
ObjectFactory<FrontEndTrivial<MatrixMul>, FrontEnd<float>, 0> fetMatrixMulS("matrix_mul");

}  // namespace

}  // namespace Kado
