// The base of batch modules (FECtrlBuffer<T>) and the draining of a frame
// source into a frame matrix (ConvertFEToBufferG<T>).
//
// A batch module computes its whole segment when the segment opens: the base
// empties its frame matrix and calls the module's process_segment, which
// leaves every frame of the segment in the matrix.  The base then serves the
// frames with free seeking; every served frame is valid (dataOkE), and the
// two internal reads hand out pointers into the matrix without copying.
#ifndef KADO_FE_CTRL_BUFFER_KADO_H
#define KADO_FE_CTRL_BUFFER_KADO_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "error_kado.h"
#include "fe_buffer_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace Kado {

// Reads input from its first frame to its end into buffer; the buffer's
// properties become a copy of the input's (when it is a running module).
// When the input holds the whole segment in memory and knows its length,
// the buffer shows the input's frames instead of copying them: the input
// must then stay alive while the buffer is read.  Failures are recorded in
// *error (when error is not null) and give false; the buffer then holds
// whatever was read and must not be used.  A null input throws
// std::invalid_argument.
template <class T>
bool ConvertFEToBufferG(FrontEndItf<T>* input, FEBuffer<T>& buffer, ErrorInfo* error);

template <class T>
class FECtrlBuffer : public FrontEndCtrl<T> {
public:
    // Reads "free_on_close" (default false) from params; input may be null
    // and is not owned.
    FECtrlBuffer(ParamSet const& params, FrontEndItf<T>* input)
        : fFreeOnCloseM(params.find_bool("free_on_close", false)), inputM(input), iFrameM(0)
    {}
    ~FECtrlBuffer() override {}

    int get_frame_count() const override { return bufferM.get_frame_count(); }
    int get_dim() const override { return bufferM.get_dim(); }
    int get_frame_index() const override { return iFrameM; }
    // Frames after the index, or -1 at the end.
    int get_buffered_frame_count() override;
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    int read_n_frames(int count, T* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return true; }
    bool has_internal_buffer() const override { return true; }
    // out points into the matrix; *status is set to null (all frames valid).
    int read_n_frames_internal(T*& out, int count, bool blocking, DataStatus** status) override;
    int get_n_frames_internal(int frame, T*& out, int count, DataStatus** status) override;
    // Any index in [0, frame count]; another gives code 111 and false.
    bool set_frame_index(int frame) override;
    StatusCode get_frame(int frame, T* out, DataStatus* status) override;
    int get_n_frames(int frame, int count, T* out, DataStatus* status) override;

    // Empties the matrix, lets the module fill it and rewinds.  After a
    // successful fill that copied the frames, a running input is closed.
    bool open_segment(ParamSet const& params) override;
    // With "free_on_close" the matrix and its properties are freed; else
    // the frames stay readable until the next open_segment.
    void close_segment() override;
    bool set_input_front_end(FrontEndItf<T>* input) override
    {
        inputM = input;
        return true;
    }
    // The matrix's properties.
    ParamSet* get_properties() override { return &bufferM.get_properties(); }
    int get_seek_range() const override { return -1; }
    bool is_thread_safe() const override { return true; }

protected:
    // Fills the (empty) matrix with the whole segment; false with the reason
    // in the error record.
    virtual bool process_segment(ParamSet const& params) = 0;

    FrontEndItf<T>* get_input() const { return inputM; }
    FEBuffer<T>& get_buffer() { return bufferM; }
    FEBuffer<T> const& get_buffer() const { return bufferM; }

private:
    // Checks a seek target against [0, frame count]: code 111 when outside.
    bool check_seek(int frame);
    // Copies count frames from frame to out and marks their statuses ok.
    void copy_frames(int frame, int count, T* out, DataStatus* status) const;

    bool fFreeOnCloseM;
    FrontEndItf<T>* inputM;
    FEBuffer<T> bufferM;
    int iFrameM;
};

// ---------------------------------------------------------------------------
// Template definitions.

template <class T>
int FECtrlBuffer<T>::get_buffered_frame_count()
{
    int const n = bufferM.get_frame_count();
    return iFrameM < n ? n - iFrameM : static_cast<int>(statusEofE);
}

template <class T>
void FECtrlBuffer<T>::copy_frames(int frame, int count, T* out, DataStatus* status) const
{
    if (out && count > 0) {
        size_t const dim = static_cast<size_t>(bufferM.get_dim());
        T const* from = bufferM.get_data() + static_cast<size_t>(frame) * dim;
        std::copy(from, from + static_cast<size_t>(count) * dim, out);
    }
    if (status) {
        for (int i = 0; i < count; ++i)
            status[i] = dataOkE;
    }
}

template <class T>
StatusCode FECtrlBuffer<T>::read_frame(T* out, bool /*blocking*/, DataStatus* status)
{
    if (iFrameM >= bufferM.get_frame_count()) return statusEofE;
    copy_frames(iFrameM, 1, out, status);
    ++iFrameM;
    return statusOkE;
}

template <class T>
int FECtrlBuffer<T>::read_n_frames(int count, T* out, bool /*blocking*/, DataStatus* status)
{
    int const n = bufferM.get_frame_count();
    if (iFrameM >= n) return statusEofE;
    int const k = std::min(n - iFrameM, std::max(count, 0));
    copy_frames(iFrameM, k, out, status);
    iFrameM += k;
    return k;
}

template <class T>
int FECtrlBuffer<T>::read_n_frames_internal(T*& out, int count, bool /*blocking*/,
                                            DataStatus** status)
{
    int const n = bufferM.get_frame_count();
    if (iFrameM >= n) return statusEofE;
    int k = n - iFrameM;
    if (count > 0 && count < k) k = count;
    out = bufferM.get_frame(iFrameM);
    iFrameM += k;
    if (status) *status = nullptr;
    return k;
}

template <class T>
bool FECtrlBuffer<T>::check_seek(int frame)
{
    if (frame >= 0 && frame <= bufferM.get_frame_count()) return true;
    this->record_error("Out-of-range seek.", errorSeekOutOfRangeE, KADO_HERE);
    return false;
}

template <class T>
int FECtrlBuffer<T>::get_n_frames_internal(int frame, T*& out, int count, DataStatus** status)
{
    if (!check_seek(frame)) return statusErrE;
    iFrameM = frame;
    int const n = bufferM.get_frame_count();
    if (frame == n) return statusEofE;
    int k = n - frame;
    if (count > 0 && count < k) k = count;
    out = bufferM.get_frame(frame);
    if (status) *status = nullptr;
    return k;
}

template <class T>
bool FECtrlBuffer<T>::set_frame_index(int frame)
{
    if (!check_seek(frame)) return false;
    iFrameM = frame;
    return true;
}

template <class T>
StatusCode FECtrlBuffer<T>::get_frame(int frame, T* out, DataStatus* status)
{
    if (!out) {
        this->record_error("Pointer argument cannot be zero.", errorBadArgumentE, KADO_HERE);
        return statusErrE;
    }
    if (!check_seek(frame)) return statusErrE;
    iFrameM = frame;
    if (frame == bufferM.get_frame_count()) return statusEofE;
    copy_frames(frame, 1, out, status);
    return statusOkE;
}

template <class T>
int FECtrlBuffer<T>::get_n_frames(int frame, int count, T* out, DataStatus* status)
{
    if (!out) {
        this->record_error("Pointer argument cannot be zero.", errorBadArgumentE, KADO_HERE);
        return statusErrE;
    }
    if (!check_seek(frame)) return statusErrE;
    iFrameM = frame;
    int const n = bufferM.get_frame_count();
    if (frame == n) return statusEofE;
    int const k = std::min(n - frame, std::max(count, 0));
    copy_frames(frame, k, out, status);
    return k;
}

template <class T>
bool FECtrlBuffer<T>::open_segment(ParamSet const& params)
{
    bufferM.clear();
    if (!process_segment(params)) return false;
    if (inputM && !bufferM.shows_external()) {
        if (FrontEndCtrl<T>* ctrl = dynamic_cast<FrontEndCtrl<T>*>(inputM)) ctrl->close_segment();
    }
    iFrameM = 0;
    return true;
}

template <class T>
void FECtrlBuffer<T>::close_segment()
{
    if (!fFreeOnCloseM) return;
    bufferM.release();
    iFrameM = 0;
}

namespace fe_buffer_detail {

// Records text with code in *error, when error is given; false.
inline bool ReportConversionError(ErrorInfo* error, char const* text, int code, char const* file,
                                  int line)
{
    if (error) SetErrorSubG(*error, text, code, file, line);
    return false;
}

// Copies the input's error record into *error, when error is given; false.
template <class T>
bool PassOnConversionError(ErrorInfo* error, FrontEndItf<T>* input)
{
    if (error) *error = input->get_error_info();
    return false;
}

// Copies got frames held by the input into the buffer and releases them.
template <class T>
void TakeHeldFrames(FrontEndItf<T>* input, FEBuffer<T>& buffer, T const* held, int got)
{
    if (got <= 0) return;
    std::copy(held, held + static_cast<size_t>(got) * buffer.get_dim(), buffer.get_data());
    input->release_frames_internal(-1);
}

// Reads an input of unknown length from frame `filled` on, growing the
// buffer in chunks that start at 1024 frames and double after a full read.
template <class T>
bool ReadToEnd(FrontEndItf<T>* input, FEBuffer<T>& buffer, ErrorInfo* error, int filled)
{
    int const dim = buffer.get_dim();
    int chunk = 1024;
    for (;;) {
        if (int64_t(filled) + chunk > INT_MAX) chunk = INT_MAX - filled;
        buffer.set_size(filled + chunk, dim);
        T* dst = dim > 0 ? buffer.get_frame(filled) : nullptr;
        int const r = input->read_n_frames(chunk, dst, true, nullptr);
        if (r == statusErrE) return PassOnConversionError(error, input);
        if (r == statusEofE) {
            buffer.set_size(filled, dim);
            return true;
        }
        if (r <= 0 || r > chunk) {
            return ReportConversionError(
                error, "ConvertFEToBufferG: interface violation: invalid read status.",
                errorInputViolationE, KADO_HERE);
        }
        filled += r;
        if (r < chunk) {
            int const last = input->read_frame(nullptr, true, nullptr);
            if (last == statusEofE) {
                buffer.set_size(filled, dim);
                return true;
            }
            if (last == statusErrE) return PassOnConversionError(error, input);
            return ReportConversionError(error, "ConvertFEToBufferG: itf violation: expected EOF.",
                                         errorInputViolationE, KADO_HERE);
        }
        if (chunk <= INT_MAX / 2) chunk *= 2;
    }
}

// Reads the frames from `filled` up to the announced count total.  The
// count is the input's word, which a damaged file can overstate: the buffer
// grows with the frames read, in chunks that start at 65536 frames and
// double, so that it never holds much more than twice what was read.
template <class T>
bool ReadKnownCount(FrontEndItf<T>* input, FEBuffer<T>& buffer, ErrorInfo* error, int filled,
                    int total)
{
    int const dim = buffer.get_dim();
    int chunk = 65536;
    while (filled < total) {
        int const want = std::min(chunk, total - filled);
        buffer.set_size(filled + want, dim);
        T* dst = dim > 0 ? buffer.get_frame(filled) : nullptr;
        int const r = input->read_n_frames(want, dst, true, nullptr);
        if (r == statusErrE) return PassOnConversionError(error, input);
        if (r == statusEofE) {
            return ReportConversionError(error,
                                         "ConvertFEToBufferG: interface violation: unexpected EOF.",
                                         errorInputViolationE, KADO_HERE);
        }
        if (r != want) {
            return ReportConversionError(
                error, "ConvertFEToBufferG: itf violation: blocking read returned too few frames.",
                errorInputViolationE, KADO_HERE);
        }
        filled += want;
        if (chunk <= INT_MAX / 2) chunk *= 2;
    }
    return true;
}

}  // namespace fe_buffer_detail

template <class T>
bool ConvertFEToBufferG(FrontEndItf<T>* input, FEBuffer<T>& buffer, ErrorInfo* error)
{
    using namespace fe_buffer_detail;
    if (!input) {
        KADO_THROW(std::invalid_argument("ConvertFEToBufferG: null front end supplied."));
    }
    if (input->get_frame_index() != 0) {
        return ReportConversionError(error, "ConvertFEToBufferG: front end not rewound.",
                                     errorBadArgumentE, KADO_HERE);
    }
    buffer.clear();
    buffer.get_properties().clear();
    if (FrontEndCtrl<T>* ctrl = dynamic_cast<FrontEndCtrl<T>*>(input)) {
        if (ParamSet const* props = static_cast<FrontEndCtrl<T> const*>(ctrl)->get_properties())
            buffer.get_properties() = *props;
    }
    int const dim = input->get_dim();

    if (input->has_internal_buffer()) {
        T* held = nullptr;
        int const got = input->read_n_frames_internal(held, 0, true, nullptr);
        if (got == statusErrE) return PassOnConversionError(error, input);
        if (got == statusEofE) {
            buffer.set_external(0, dim, nullptr);
            return true;
        }
        if (got < 0) {
            return ReportConversionError(
                error, "ConvertFEToBufferG: interface violation: invalid read status.",
                errorInputViolationE, KADO_HERE);
        }
        int const total = input->get_frame_count();
        if (total >= 0 && total == got) {
            buffer.set_external(total, dim, held);
            return true;
        }
        if (total < 0) {
            buffer.set_size(got, dim);
            TakeHeldFrames(input, buffer, held, got);
            return ReadToEnd(input, buffer, error, got);
        }
        if (got > total) {
            return ReportConversionError(
                error, "ConvertFEToBufferG: itf violation: internal read returned too many frames.",
                errorInputViolationE, KADO_HERE);
        }
        buffer.set_size(got, dim);
        TakeHeldFrames(input, buffer, held, got);
        return ReadKnownCount(input, buffer, error, got, total);
    }

    int const total = input->get_frame_count();
    if (total == 0) {
        buffer.set_external(0, dim, nullptr);
        return true;
    }
    if (total < 0) {
        buffer.set_size(0, dim);
        return ReadToEnd(input, buffer, error, 0);
    }
    buffer.set_size(0, dim);
    return ReadKnownCount(input, buffer, error, 0, total);
}

}  // namespace Kado

#endif
