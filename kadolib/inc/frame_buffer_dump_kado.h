// FrameBufferDump: the front-end module "frame_buffer_dump", a pass-through
// frame buffer over one input that writes each segment it buffered to a file
// when the segment is closed.
//
// The writer is chosen and configured by the construction parameters under
// "fe_out" ("type", default "text", or "FILE", and the writer's keys); each
// segment's parameters under "fe_out" give the output ("file") and the other
// write-time keys ("ID").  The frame-buffer keys are those of FrameBufferFe.
//
// close_segment rewinds the buffer and writes the whole segment, pulling
// from the input the frames the consumer had not read; it writes only a
// segment that is open and not yet written (a pipeline closes its modules
// at every open).  A failed dump is logged and kept in the error record
// ("Failed to dump the buffer: " and the reason); the writer's exceptions
// (no output name, an output that cannot be opened) pass to the caller.
#ifndef KADO_FRAME_BUFFER_DUMP_KADO_H
#define KADO_FRAME_BUFFER_DUMP_KADO_H

#include <memory>

#include "fe_output_kado.h"
#include "frame_buffer_fe_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace Kado {

class FrameBufferDump : public FrameBufferFe<float> {
public:
    // Bad writer parameters throw std::invalid_argument.
    FrameBufferDump(ParamSet const& params, FrontEnd<float> const* type, FrontEndItf<float>* input);
    ~FrameBufferDump() override;

    // Takes the segment's writer parameters and empties the buffer; the
    // input is opened by its owner.
    bool open_segment(ParamSet const& params) override;
    // Writes the open segment once.
    void close_segment() override;

private:
    std::unique_ptr<FrontEndOutput<float>> pwriterM;
    ParamSet writerParamsM;
    bool fUnwrittenM;
};

}  // namespace Kado

#endif
