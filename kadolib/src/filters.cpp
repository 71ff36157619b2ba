// Filters: coefficients and the per-frame band-pass energy.
#include "filters.h"

#include <cmath>

namespace Kado {

Filters::Filters(int sample_rate)
    : centre_frequency(500.0f),
      feedback_factor(0.8f),
      gain_db(15.0f),
      d(0.0),
      e(0.0),
      f(0.0),
      b(0.0),
      c(0.0),
      a(0.0),
      gain(0.0)
{
    double const s = std::sqrt(11.0 / 9.0);
    // The factor is 6.2832, not the exact 2 pi: the coefficients (and so the
    // tracks of stored recordings) depend on it.
    double const x = -6.2832 * centre_frequency / sample_rate;
    b = std::exp(x / s);
    c = std::exp(x * s);
    a = 10.0 * static_cast<double>(feedback_factor);
    gain = std::pow(10.0, gain_db / 10.0);
}

void Filters::InitFilteringM()
{
    d = 0.0;
    e = 0.0;
    f = 0.0;
}

float Filters::BandPassFilterM(float const*& samples, int count, int reset)
{
    if (reset != 0) InitFilteringM();
    if (count < 1) return 0.0f;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        double const g = a * f + samples[i];
        d = g + c * (d - g);
        e = g + b * (e - g);
        f = d - e;
        sum += f * f;
    }
    return static_cast<float>(sum * gain / count);
}

}  // namespace Kado
