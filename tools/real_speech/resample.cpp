#include "resample.h"

#include <algorithm>
#include <cmath>

namespace kado_tools {

namespace {

// Zero crossings of the sinc on each side of the centre: the window spans
// 2 * kResampleZeros / cutoff input samples.  With the Kaiser window's beta
// below, the stop band lies some 90 dB down and the transition is about a
// twentieth of the input's sample rate wide at speed 1.1.
constexpr int kResampleZeros = 48;
constexpr double kResampleBeta = 9.0;
// Table steps per zero crossing, read with linear interpolation.
constexpr int kResampleSteps = 512;

double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    double const q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// The windowed sinc of u zero crossings from the centre, u in
// [0, kResampleZeros], at kResampleSteps steps per crossing (one beyond the
// end, zero, for the interpolation).
std::vector<double> KernelTable()
{
    double const pi = std::acos(-1.0);
    std::vector<double> table(size_t(kResampleZeros) * kResampleSteps + 2, 0.0);
    double const norm = BesselI0(kResampleBeta);
    for (size_t i = 0; i + 1 < table.size(); ++i) {
        double const u = double(i) / kResampleSteps;
        double const x = u / kResampleZeros;
        double const sinc = i == 0 ? 1.0 : std::sin(pi * u) / (pi * u);
        double const window =
            x >= 1.0 ? 0.0 : BesselI0(kResampleBeta * std::sqrt(1.0 - x * x)) / norm;
        table[i] = sinc * window;
    }
    return table;
}

}  // namespace

bool ResampleValues(std::vector<int16_t> const& in, double speed, std::vector<double>& out,
                    std::string& error)
{
    out.clear();
    if (!(speed >= kResampleMinSpeed && speed <= kResampleMaxSpeed)) {
        error = "speed " + std::to_string(speed) + " outside [" +
                std::to_string(kResampleMinSpeed) + ", " + std::to_string(kResampleMaxSpeed) + "]";
        return false;
    }
    static std::vector<double> const table = KernelTable();
    // The cutoff in units of the input's Nyquist frequency: h(t) = cutoff *
    // sinc(cutoff * t) has unit gain below it.
    double const cutoff = kResamplePassband * std::min(1.0, 1.0 / speed);
    double const reach = kResampleZeros / cutoff;  // input samples each side
    auto const size = int64_t(in.size());
    for (int64_t n = 0;; ++n) {
        double const t = double(n) * speed;
        if (t >= double(size)) break;
        auto const first = std::max<int64_t>(0, int64_t(std::ceil(t - reach)));
        auto const last = std::min<int64_t>(size - 1, int64_t(std::floor(t + reach)));
        double sum = 0.0;
        for (int64_t k = first; k <= last; ++k) {
            double const pos = std::abs(t - double(k)) * cutoff * kResampleSteps;
            auto const i = size_t(pos);
            if (i + 1 >= table.size()) continue;
            double const frac = pos - double(i);
            sum += double(in[size_t(k)]) * (table[i] + frac * (table[i + 1] - table[i]));
        }
        out.push_back(sum * cutoff);
    }
    return true;
}

bool Resample(std::vector<int16_t> const& in, double speed, std::vector<int16_t>& out,
              std::string& error, size_t* clipped)
{
    out.clear();
    std::vector<double> values;
    if (!ResampleValues(in, speed, values, error)) return false;
    size_t beyond = 0;
    out.reserve(values.size());
    for (double v : values) {
        double const r = std::nearbyint(v);
        if (r > 32767.0 || r < -32768.0) ++beyond;
        out.push_back(int16_t(std::clamp(r, -32768.0, 32767.0)));
    }
    if (clipped != nullptr) *clipped = beyond;
    return true;
}

}  // namespace kado_tools
