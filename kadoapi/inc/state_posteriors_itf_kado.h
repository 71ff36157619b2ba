// The per-frame read interface of an alignment.  For every aligned frame it
// gives a data status (speech or silence) and, for a speech frame, a list of
// items, each a state index, an observation (acoustic leaf) index and a
// posterior probability.  A Viterbi alignment has exactly one item per
// speech frame, with probability 1.0; silence frames have no items.  Frames
// count from the aligner's start frame.  Used with S = float.
#ifndef KADO_STATE_POSTERIORS_ITF_KADO_H
#define KADO_STATE_POSTERIORS_ITF_KADO_H

#include "error_kado.h"

namespace Kado {

// The root of every alignment; deleted through it.
class StatePosteriorsItfBase {
public:
    virtual ~StatePosteriorsItfBase() {}
};

// Callers keep 0 <= frame < get_frame_count() and 0 <= item < that frame's
// item count.
template <class S>
class StatePosteriorsItf : public StatePosteriorsItfBase {
public:
    StatePosteriorsItf() {}
    virtual ~StatePosteriorsItf() {}

    // Number of aligned frames.
    virtual int get_frame_count() const = 0;
    // Items of a frame.
    virtual int get_item_count(int frame) const = 0;
    // Observation (acoustic leaf) index of an item.
    virtual int get_obs_id(int frame, int item) const = 0;
    // State index of an item; -1 unless the alignment knows its states.
    virtual int get_state_id(int /*frame*/, int /*item*/) const { return -1; }
    // Posterior probability of an item.
    virtual S get_prob(int frame, int item) const = 0;
    virtual DataStatus get_data_status(int frame) const = 0;
    virtual ErrorInfo& get_error_info() { return errorInfoM; }

protected:
    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
