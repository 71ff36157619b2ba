// ReadFeat: the batch module "read_feat".  It serves the frames of the
// "matrix_float" object file named by the segment's "input_filename" (the
// header's parameters are not kept; the frames carry no properties), or,
// without that name, the frames and properties of its input module.
#ifndef KADO_FE_READ_FEAT_KADO_H
#define KADO_FE_READ_FEAT_KADO_H

#include <string>

#include "fe_ctrl_buffer_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace Kado {

class ReadFeat : public FECtrlBuffer<float> {
public:
    ReadFeat(ParamSet const& params, FrontEnd<float> const* type, FrontEndItf<float>* input);
    ~ReadFeat() override {}

protected:
    // A file that cannot be read, or no frames, give false (the reason in
    // the error record); no file and no input module throw.
    bool process_segment(ParamSet const& params) override;

private:
    std::string strFileM;
};

// Records the refusal of an empty segment: "Error: No data to read from
// previous module. ..." with the frame count and dimension, code -1.
void RecordNoFeatureDataG(ErrorInfo& err, int frames, int dim, char const* file, int line);

}  // namespace Kado

#endif
