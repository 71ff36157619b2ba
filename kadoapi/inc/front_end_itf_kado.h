// Frame-source interface: a module that delivers a stream of frames, each a
// row of get_dim() values of type T with one DataStatus word, to whoever
// pulls from it.  The source keeps a cursor (the frame index): the number of
// the next frame a read delivers; frames count from 0 at the segment start.
//
// Results of the frame operations are StatusCode values: -2 error (reason in
// get_error_info()), -1 end of the segment's data, 0 wait, 1 ok.  The
// defaults below either compose the pure operations or refuse: a refusal
// records an error through SetErrorSubG and returns the stated value.
//
// Instantiated for float (features, PCM), short (rank labels) and int.
#ifndef KADO_FRONT_END_ITF_KADO_H
#define KADO_FRONT_END_ITF_KADO_H

#include <string>

#include "error_kado.h"

namespace Kado {

// Common root of every frame source; the type in which a source is handed
// over where its element type does not matter.
class FrontEndItfBase {
public:
    virtual ~FrontEndItfBase() {}
};

template <class T>
class FrontEndItf : public FrontEndItfBase {
public:
    FrontEndItf() {}
    virtual ~FrontEndItf() {}

    // Frames in the segment once known; -1 before.
    virtual int get_frame_count() const { return -1; }
    // Values per frame.
    virtual int get_dim() const = 0;
    // The cursor.
    virtual int get_frame_index() const = 0;
    // Frames available ahead of the cursor; refused by default (-2).
    virtual int get_buffered_frame_count();
    // Delivers the frame at the cursor: 1 after copying get_dim() values to
    // out (may be null: consumed without copying) and the status word to
    // *status (may be null), the cursor moved on by one; 0 not available
    // yet; -1 end of data; -2 error.  With 0, -1 and -2 the cursor stays.
    virtual StatusCode read_frame(T* out, bool blocking, DataStatus* status) = 0;
    // Up to n frames through read_frame: the count read, -1 when the data
    // ended before the first frame, -2 on an error.  status, when given,
    // receives one word per frame read.
    virtual int read_n_frames(int n, T* out, bool blocking, DataStatus* status);
    virtual bool is_data_always_valid() const { return false; }
    // True when the zero-copy (_internal) reads are supported.
    virtual bool has_internal_buffer() const { return false; }
    // Zero-copy read at the cursor: data and *status point into the module's
    // own storage.  Refused by default (returns 0).
    virtual int read_n_frames_internal(T*& data, int n, bool blocking, DataStatus** status);
    // Zero-copy read of up to n frames from a frame number; leaves the cursor
    // on that frame.
    virtual int get_n_frames_internal(int frame, T*& data, int n, DataStatus** status);
    virtual int get_free_internal_frame_count() const { return -1; }
    virtual void release_frames_internal(int /*n*/) {}
    // Repositions the cursor; refused by default (code 110, false).
    virtual bool set_frame_index(int frame);
    // Reads one frame by number and leaves the cursor on that frame.
    virtual StatusCode get_frame(int frame, T* out, DataStatus* status);
    // Reads up to n frames from a frame number and leaves the cursor there.
    virtual int get_n_frames(int frame, int n, T* out, DataStatus* status);
    virtual ErrorInfo& get_error_info() { return errorInfoM; }

protected:
    // Records a refusal or an error of this source with its place.
    void record_error(std::string const& text, int code, char const* file, int line)
    {
        SetErrorSubG(errorInfoM, text, code, file, line);
    }

    ErrorInfo errorInfoM;
};

// True for the four StatusCode values a read may answer.
inline bool IsStatusCodeG(int value) { return value >= statusErrE && value <= statusOkE; }

template <class T>
int FrontEndItf<T>::get_buffered_frame_count()
{
    record_error("'get_buferred_frame_count()' not supported for this front end.",
                 errorNotSupportedE, KADO_HERE);
    return statusErrE;
}

template <class T>
int FrontEndItf<T>::read_n_frames(int n, T* out, bool blocking, DataStatus* status)
{
    if (n <= 0) return 0;
    int const dim = get_dim();
    for (int i = 0; i < n; ++i) {
        DataStatus word;
        word = dataInvalidE;
        int const rc = read_frame(out, blocking, &word);
        if (rc == statusErrE) return statusErrE;
        if (rc == statusEofE) return i == 0 ? static_cast<int>(statusEofE) : i;
        if (rc == statusWaitE) return i;
        if (rc != statusOkE) {
            // A source answering outside the four status values breaks the
            // read contract; report it instead of guessing what was read.
            record_error("read_frame() returned an invalid status: " + std::to_string(rc),
                         errorNotSupportedE, KADO_HERE);
            return statusErrE;
        }
        if (status) status[i] = word;
        if (out) out += dim;
    }
    return n;
}

template <class T>
int FrontEndItf<T>::read_n_frames_internal(T*& /*data*/, int /*n*/, bool /*blocking*/,
                                           DataStatus** /*status*/)
{
    record_error("'read_n_frames_internal()' not supported for this front end.", errorNotSupportedE,
                 KADO_HERE);
    return 0;
}

template <class T>
int FrontEndItf<T>::get_n_frames_internal(int frame, T*& data, int n, DataStatus** status)
{
    if (get_frame_index() != frame && !set_frame_index(frame)) return statusErrE;
    int const count = read_n_frames_internal(data, n, true, status);
    if (count <= 0) return count;
    if (!set_frame_index(frame)) return statusErrE;
    return count;
}

template <class T>
bool FrontEndItf<T>::set_frame_index(int /*frame*/)
{
    record_error("'set_frame_index()' not supported for this front end.", errorSeekNotSupportedE,
                 KADO_HERE);
    return false;
}

template <class T>
StatusCode FrontEndItf<T>::get_frame(int frame, T* out, DataStatus* status)
{
    if (!out) {
        record_error("'get_frame()' requires nonzero feature ptr argument.", errorBadArgumentE,
                     KADO_HERE);
        return statusErrE;
    }
    if (get_frame_index() != frame && !set_frame_index(frame)) return statusErrE;
    int const rc = read_frame(out, true, status);
    if (rc == statusErrE || rc == statusEofE) return static_cast<StatusCode>(rc);
    if (rc == statusWaitE) {
        // A blocking read must deliver; a source that cannot wait in the
        // caller's thread answers 0 and the call fails instead.
        record_error("'get_frame()': blocking read returned wait.", errorGenericE, KADO_HERE);
        return statusErrE;
    }
    if (rc != statusOkE) {
        record_error("read_frame() returned an invalid status: " + std::to_string(rc),
                     errorNotSupportedE, KADO_HERE);
        return statusErrE;
    }
    return set_frame_index(frame) ? statusOkE : statusErrE;
}

template <class T>
int FrontEndItf<T>::get_n_frames(int frame, int n, T* out, DataStatus* status)
{
    if (!out) {
        record_error("'get_n_frames()' requires nonzero feature ptr argument.", errorBadArgumentE,
                     KADO_HERE);
        return statusErrE;
    }
    if (get_frame_index() != frame && !set_frame_index(frame)) return statusErrE;
    int const count = read_n_frames(n, out, true, status);
    if (count <= 0) return count;
    if (!set_frame_index(frame)) return statusErrE;
    return count;
}

}  // namespace Kado

#endif
