// Filters: the fixed band-pass filter in front of the energy tracker.  Two
// cascaded one-pole sections around a resonance at 500 Hz; the output of
// one frame is the mean power of the filtered samples, scaled by the gain.
//
// A plain value class: no logging, no errors.  The filter state carries over
// from one call to the next until InitFilteringM() or a call with reset.
#ifndef KADO_FILTERS_H
#define KADO_FILTERS_H

namespace Kado {

class Filters {
public:
    // Coefficients for sample_rate samples per second.
    explicit Filters(int sample_rate);

    // Clears the filter state.
    void InitFilteringM();
    // Filters count samples (at least 1) read through samples, which is not
    // advanced; clears the state first when reset is not 0.  Returns the
    // frame energy: the sum of the squared outputs times the gain over count.
    float BandPassFilterM(float const*& samples, int count, int reset);

    float centre_frequency;
    float feedback_factor;
    float gain_db;
    double d;
    double e;
    double f;
    double b;
    double c;
    double a;
    double gain;
};

}  // namespace Kado

#endif
