// FrameBufferFe<T>: a frame buffer used as a front-end module.  It reads its
// input one frame at a time, when a read asks for a frame that is not there
// yet, and keeps every frame of the segment for the extra readers that
// get_itf hands out.  Each extra reader is wrapped in a FuserAssistFe, so
// that it makes the front end read on when it runs ahead.
//
// The float instance is registered as the front-end type
// "frame_buffer_FeFeatType"; the buffer's parameters are those of
// FrameBuffer.
#ifndef KADO_FRAME_BUFFER_FE_KADO_H
#define KADO_FRAME_BUFFER_FE_KADO_H

#include <vector>

#include "fe_fuser_assist_fe_impl_kado.h"
#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"

namespace Kado {

template <class T>
class FrameBufferFe : public FrameBuffer<T> {
public:
    // The buffer built from params, reading input (not owned).  The module
    // type is not kept.
    FrameBufferFe(ParamSet const& params, FrontEnd<T> const* type, FrontEndItf<T>* input);
    // Deletes the wrappers; the buffer deletes their readers.
    ~FrameBufferFe() override;

    // The buffer's dimension, or the input's while the buffer has none.
    int get_dim() const override;
    // Reads the input to its end and answers the number of frames; -1 when
    // the input cannot deliver the rest yet (the cursor is put back), -2
    // after an error.
    int get_frame_count() const override;
    // A new buffer segment, then every wrapper's open_segment(params); the
    // input is opened by its own owner.
    bool open_segment(ParamSet const& params) override;
    // Reads one frame from the input into the buffer (non-blocking); the
    // frames available at the own cursor, or -2.
    int get_avail_frame_count() override;

    // A new extra reader, starting at frame 0, wrapped in a new FuserAssistFe
    // whose primary is this front end.  The front end owns both.
    FuserAssistFe<T>* get_itf();

    FrontEndItf<T>* get_input() const { return inputM; }

private:
    FrontEndItf<T>* inputM;                    // not owned
    std::vector<FuserAssistFe<T>*> wrappersM;  // owned
};

extern template class FrameBufferFe<float>;
extern template class FrameBufferFe<short>;

}  // namespace Kado

#endif
