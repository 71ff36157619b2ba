// FENorm: the front-end module "cell_norm", a batch module.  At
// open_segment it reads the whole segment from its input and normalises it:
// every coefficient but the last loses the segment mean, the last (an
// energy) is mapped as (e - max) * 0.04 + 1, so that the loudest frame reads
// 1.0.  It reads no parameter of its own ("free_on_close" is the base's).
//
// Like every batch module it serves each frame as valid (dataOkE): the input
// frames' statuses are not kept.  It is meant for inputs without silence
// frames; a silence frame's values would enter the statistics and come out
// as speech.
#ifndef KADO_FE_CELL_NORM_KADO_H
#define KADO_FE_CELL_NORM_KADO_H

#include "fe_ctrl_buffer_kado.h"

namespace Kado {

class FENorm : public FECtrlBuffer<float> {
public:
    // The owner is not kept; input is not owned.
    FENorm(ParamSet const& params, FrontEnd<float> const* owner, FrontEndItf<float>* input);
    ~FENorm() override;

protected:
    bool process_segment(ParamSet const& params) override;
};

}  // namespace Kado

#endif
