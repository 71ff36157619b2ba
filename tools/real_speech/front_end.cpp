#include "front_end.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace kado_tools {

namespace {

double const kPi = 3.14159265358979323846;

// Model cepstrum i against the log filter outputs: the cosine row of the
// orthogonal transform with the lifter.
double TransformScale(int32_t i, int32_t filters, int32_t lifter)
{
    if (i == 0) return std::sqrt(1.0 / filters);
    double const lift = lifter > 0 ? 1.0 + 0.5 * lifter * std::sin(kPi * i / double(lifter)) : 1.0;
    return std::sqrt(2.0 / filters) * lift;
}

// The rising and falling sides of every filter at bin b.
double Triangle(std::vector<int32_t> const& edges, int32_t k, int32_t b)
{
    int32_t const lo = edges[size_t(k)], mid = edges[size_t(k) + 1], hi = edges[size_t(k) + 2];
    if (b < lo || b > hi) return 0.0;
    if (b <= mid) return mid == lo ? 1.0 : double(b - lo) / double(mid - lo);
    return hi == mid ? 1.0 : double(hi - b) / double(hi - mid);
}

}  // namespace

double HzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }

double MelToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

std::vector<int32_t> MelEdgeBins(int32_t rate, int32_t fft_size, int32_t filters, double lower_hz,
                                 double upper_hz)
{
    std::vector<int32_t> edges;
    double const lo = HzToMel(lower_hz), hi = HzToMel(upper_hz);
    for (int32_t e = 0; e < filters + 2; ++e) {
        double const hz = MelToHz(lo + (hi - lo) * e / double(filters + 1));
        edges.push_back(int32_t(std::lround(hz * fft_size / double(rate))));
    }
    return edges;
}

std::string MelFilterFile(int32_t rate, int32_t fft_size, int32_t filters, double lower_hz,
                          double upper_hz)
{
    std::vector<int32_t> const edges = MelEdgeBins(rate, fft_size, filters, lower_hz, upper_hz);
    std::ostringstream out;
    out.precision(9);
    out << fft_size / 2 << '\n';
    // Bins below the peak of filter 0 belong to its rising side only
    // (channel -1); a bin in [peak k, peak k + 1] is shared by the falling
    // side of filter k and the rising side of filter k + 1.
    for (int32_t b = edges[0]; b <= edges[size_t(filters) + 1]; ++b) {
        int32_t channel = -1;
        while (channel + 1 < filters && b >= edges[size_t(channel) + 2])
            ++channel;
        double const weight =
            channel < 0 ? 1.0 - Triangle(edges, 0, b) : Triangle(edges, channel, b);
        out << b << ' ' << channel << ' ' << weight << '\n';
    }
    return out.str();
}

double CepstrumScale(int32_t i, int32_t filters, int32_t lifter)
{
    // The module's log outputs are 20 log10 of magnitude sums: ln of power
    // is ln(10) / 10 of them.
    return std::log(10.0) / 10.0 * TransformScale(i, filters, lifter);
}

int32_t ModuleIndexOfCepstrum(int32_t i) { return i == 0 ? kRealCepstra - 1 : i - 1; }

std::vector<float> EnergyBandMatrix()
{
    std::vector<float> m(size_t(kRealBands) * kRealBands, 0.0f);
    for (int r = 0; r < kRealCepstra; ++r)
        m[size_t(r) * kRealBands + size_t(r)] = 1.0f;
    m[size_t(kRealBands - 1) * kRealBands + size_t(kRealCepstra - 1)] = 1.0f;
    return m;
}

std::vector<float> FeatureMatrix(int32_t filters, int32_t lifter)
{
    std::vector<float> m(size_t(kRealFeatures) * kRealStacked, 0.0f);
    auto add = [&](int32_t row, int32_t i, int32_t offset, double value) {
        int32_t const col = (offset + kRealContext) * kRealBands + ModuleIndexOfCepstrum(i);
        m[size_t(row) * kRealStacked + size_t(col)] += float(value);
    };
    for (int32_t i = 0; i < kRealCepstra; ++i) {
        double const a = CepstrumScale(i, filters, lifter);
        add(i, i, 0, a);
        // Delta: c[t + 2] - c[t - 2].
        add(kRealCepstra + i, i, 2, a);
        add(kRealCepstra + i, i, -2, -a);
        // Double delta: delta[t + 1] - delta[t - 1].
        add(2 * kRealCepstra + i, i, 3, a);
        add(2 * kRealCepstra + i, i, -1, -a);
        add(2 * kRealCepstra + i, i, 1, -a);
        add(2 * kRealCepstra + i, i, -3, a);
    }
    return m;
}

std::vector<float> NormaliserInitialMean(std::vector<float> const& model_mean, int32_t rate,
                                         int32_t fft_size, int32_t filters, double lower_hz,
                                         double upper_hz, int32_t lifter)
{
    std::vector<int32_t> const edges = MelEdgeBins(rate, fft_size, filters, lower_hz, upper_hz);
    // Per filter: ln of the unit-area height over the summed unit-height
    // weights (for a flat spectrum, ln of the power sum exceeds twice ln of
    // the magnitude sum by exactly this).
    std::vector<double> offset(size_t(filters), 0.0);
    double const hz_per_bin = double(rate) / fft_size;
    for (int32_t k = 0; k < filters; ++k) {
        double sum = 0.0;
        for (int32_t b = edges[size_t(k)]; b <= edges[size_t(k) + 2]; ++b)
            sum += Triangle(edges, k, b);
        double const width = (edges[size_t(k) + 2] - edges[size_t(k)]) * hz_per_bin;
        double const height = width > 0.0 ? 2.0 / width : 1.0;
        offset[size_t(k)] = std::log(height) - std::log(sum > 0.0 ? sum : 1.0);
    }
    std::vector<float> mean(size_t(kRealBands), 0.0f);
    for (int32_t i = 0; i < kRealCepstra && size_t(i) < model_mean.size(); ++i) {
        double constant = 0.0;
        for (int32_t k = 0; k < filters; ++k)
            constant +=
                offset[size_t(k)] * (i == 0 ? 1.0 : std::cos(kPi * i * (k + 0.5) / filters));
        constant *= TransformScale(i, filters, lifter);
        mean[size_t(ModuleIndexOfCepstrum(i))] =
            float((model_mean[size_t(i)] - constant) / CepstrumScale(i, filters, lifter));
    }
    mean[size_t(kRealBands) - 1] = 1.0f;
    return mean;
}

std::string PackedMatrix(int32_t rows, int32_t cols, std::vector<float> const& values)
{
    std::string bytes(8 + 4 * values.size(), '\0');
    int32_t const counts[2] = {rows, cols};
    std::memcpy(&bytes[0], counts, 8);
    if (!values.empty()) std::memcpy(&bytes[8], values.data(), 4 * values.size());
    return bytes;
}

}  // namespace kado_tools
