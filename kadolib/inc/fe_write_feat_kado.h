// WriteFeat: the batch module "write_feat".  At the start of each segment it
// takes every frame of its input, writes them as a "matrix_float" object
// file (dimension, frame count, then the frames; the segment's parameters in
// the header) and serves the same frames, with the input's properties, to
// the next module.
//
// Segment parameters: "output_filename" (none: nothing is written, the
// frames still pass) and "little_endian_file" (default: the value of the
// last segment that set it, at first the host's byte order).
#ifndef KADO_FE_WRITE_FEAT_KADO_H
#define KADO_FE_WRITE_FEAT_KADO_H

#include <string>

#include "fe_ctrl_buffer_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace Kado {

class WriteFeat : public FECtrlBuffer<float> {
public:
    WriteFeat(ParamSet const& params, FrontEnd<float> const* type, FrontEndItf<float>* input);
    ~WriteFeat() override {}

    // The byte order of the next file written (true: little endian).
    bool is_little_endian_file() const { return fLittleEndianM; }

protected:
    // A failure to drain the input throws std::invalid_argument; no frames
    // give false (code -1).
    bool process_segment(ParamSet const& params) override;

private:
    std::string strFileM;
    bool fLittleEndianM;
};

}  // namespace Kado

#endif
