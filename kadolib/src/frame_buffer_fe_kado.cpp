// FrameBufferFe<T> and its registration as "frame_buffer_FeFeatType".
#include "frame_buffer_fe_kado.h"

namespace Kado {

// Fills a frame buffer on demand from an input front end. Each call of get_avail_frame_count()
// pulls at most one frame straight into a slot of the inherited buffer, and get_frame_count()
// repeats reads until the input ends, fails or has to wait. get_itf() hands out further readers,
// each inside a wrapper, that share the buffered frames.
template <class T>
FrameBufferFe<T>::FrameBufferFe(ParamSet const& params, FrontEnd<T> const* /*type*/,
                                FrontEndItf<T>* input)
    : FrameBuffer<T>(params), inputM(input)
{}

template <class T>
FrameBufferFe<T>::~FrameBufferFe()
{
    // The wrappers were built on readers that the base destructor deletes, so they go first.
    for (FuserAssistFe<T>* wrapper : wrappersM)
        delete wrapper;
    wrappersM.clear();
}

template <class T>
int FrameBufferFe<T>::get_dim() const
{
    // Until a dimension is fixed in dimM, the input's own is reported.
    if (this->dimM != 0 || !inputM) return this->dimM;
    return inputM->get_dim();
}

template <class T>
int FrameBufferFe<T>::get_avail_frame_count()
{
    if (!inputM) {
        this->record_error("FrameBufferFe::get_avail_frame_count(): no input", errorGenericE,
                           KADO_HERE);
        return statusErrE;
    }
    int const dim = inputM->get_dim();
    T* data = nullptr;
    DataStatus* status = nullptr;
    // The slot is reserved and published before the input fills it, which saves a copy.
    // pop_frame() below must therefore take it back whenever the read yields no frame.
    if (!this->fetch_frame(data, dim, status, false)) return statusErrE;

    int const r = inputM->read_frame(data, false, status);
    if (r != statusOkE) {
        this->pop_frame();
        if (r == statusErrE) {
            KADO_COPY_ERROR(this->errorInfoM, inputM->get_error_info(),
                            "FrameBufferFe::get_avail_frame_count()");
            return statusErrE;
        }
        if (r == statusEofE) this->endOfDataM = true;
    }
    return this->get_buffered_frame_count();
}

template <class T>
int FrameBufferFe<T>::get_frame_count() const
{
    // Counting reads the rest of the input into the buffer.
    FrameBufferFe* self = const_cast<FrameBufferFe*>(this);
    // Counting moves the cursor, so it is put back after the end of data or a wait.
    int const cursor = this->frameIndexM;
    int r;
    do {
        r = self->read_frame(nullptr, true, nullptr);
    } while (r == statusOkE);

    if (r == statusEofE) {
        self->set_frame_index(cursor);
        return this->lastPublishedFrameM + 1;
    }
    if (r == statusErrE) {
        KADO_ADD_INFO(self->errorInfoM, "");
        return statusErrE;
    }
    // The input has not delivered its end yet: the count is not known.
    self->set_frame_index(cursor);
    return -1;
}

template <class T>
bool FrameBufferFe<T>::open_segment(ParamSet const& params)
{
    FrameBuffer<T>::open_segment(ParamSet());
    for (FuserAssistFe<T>* wrapper : wrappersM)
        wrapper->open_segment(params);
    return true;
}

template <class T>
FuserAssistFe<T>* FrameBufferFe<T>::get_itf()
{
    // Ownership is split: the added reader is deleted by the base destructor, the wrapper by this
    // class. Callers must not delete the result.
    FrameBufferItf<T>* reader = new FrameBufferItf<T>(this);
    this->add_reader(reader);
    FuserAssistFe<T>* wrapper = new FuserAssistFe<T>(ParamSet(), this, reader);
    wrappersM.push_back(wrapper);
    return wrapper;
}

template class FrameBufferFe<float>;
template class FrameBufferFe<short>;

namespace {

ObjectFactory<FrontEndTrivial<FrameBufferFe<float>>, FrontEnd<float>, 0> frameBufferF(
    "frame_buffer_FeFeatType");

}  // namespace

}  // namespace Kado
