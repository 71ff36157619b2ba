// The front-end module "frame_buffer_dump".
#include "frame_buffer_dump_kado.h"

#include <string>

#include "error_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

// Buffers a whole segment and hands it to an output writer when the segment closes. open_segment()
// keeps the "fe_out" parameters for that moment and marks the segment as unwritten.
// close_segment() rewinds the inherited buffer and passes this object to the writer as its frame
// source, at most once per opened segment.
FrameBufferDump::FrameBufferDump(ParamSet const& params, FrontEnd<float> const* type,
                                 FrontEndItf<float>* input)
    : FrameBufferFe<float>(params, type, input),
      pwriterM(NewFrontEndOutputG<float>(ParamSet(params, "fe_out", true))),
      fUnwrittenM(false)
{}

FrameBufferDump::~FrameBufferDump() { pwriterM.reset(); }

bool FrameBufferDump::open_segment(ParamSet const& params)
{
    writerParamsM = ParamSet(params, "fe_out", true);
    FrameBufferFe<float>::open_segment(params);
    fUnwrittenM = true;
    return true;
}

void FrameBufferDump::close_segment()
{
    if (!fUnwrittenM) return;
    // A writer that throws leaves the segment written as far as it went.
    fUnwrittenM = false;
    if (!set_frame_index(0)) {
        KADO_SET_ERROR(errorInfoM, "Failed to dump the buffer: Failed to rewind the buffer",
                       errorBadArgumentE);
        return;
    }
    if (!pwriterM->write_segment(*this, writerParamsM, &errorInfoM)) {
        // Taken before the error is set anew, so that the wrapped message still carries the
        // writer's own code.
        int const code = errorInfoM.get_code();
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Failed to dump the buffer: %s") << errorInfoM.get_message(), code);
    }
}

namespace {

ObjectFactory<FrontEndTrivial<FrameBufferDump>, FrontEnd<float>, 0> const frameBufferDump(
    "frame_buffer_dump");

}  // namespace

}  // namespace Kado
