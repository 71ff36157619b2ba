// An alignment that is also a processing module: opened, computed and
// closed like any module, and read through the per-frame interface.  Both
// faces answer with one error record.
#ifndef KADO_STATE_POSTERIORS_KADO_H
#define KADO_STATE_POSTERIORS_KADO_H

#include "front_end_kado.h"
#include "param_set_kado.h"
#include "state_posteriors_itf_kado.h"

namespace Kado {

template <class S>
class StatePosteriorsCtrl : public StatePosteriorsItf<S>, public CtrlBase {
public:
    StatePosteriorsCtrl() {}
    ~StatePosteriorsCtrl() override {}

    bool open_segment(ParamSet const& params) override = 0;
    void close_segment() override {}
    ParamSet* get_properties() override { return &propertiesM; }
    ParamSet const* get_properties() const override
    {
        return const_cast<StatePosteriorsCtrl*>(this)->get_properties();
    }
    int get_buffered_frame_count() override { return 0; }
    ErrorInfo& get_error_info() override { return this->errorInfoM; }

protected:
    ParamSet propertiesM;
};

}  // namespace Kado

#endif
