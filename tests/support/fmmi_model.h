// Models of the FMMI feature transform for the tests, the fuzz target and
// the benchmark: the six objects in both transform forms, served by the blob
// object builder, and a plain double-precision reference of the transform
// over a whole utterance.  Header only.
#ifndef KADO_TESTS_FMMI_MODEL_H
#define KADO_TESTS_FMMI_MODEL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blob_object_builder.h"
#include "param_set_kado.h"

namespace kado_test {

struct FmmiModel {
    int G = 0, D = 0, ictx = 0, octx = 0;
    // G x D each, and G constants.
    std::vector<float> means, ivars, det;
    // Float form: G transforms of W_out·D rows by D+1 columns, row by row.
    std::vector<float> transf;
    // Byte form: G transforms column by column, codes into atoms.
    std::vector<unsigned char> codes;
    std::vector<float> atoms;
    // W_in·W_out rows of D weights.
    std::vector<float> lvl2;

    int w_in() const { return 2 * ictx + 1; }
    int w_out() const { return 2 * octx + 1; }
    int rows() const { return w_out() * D; }
    size_t per() const { return size_t(rows()) * size_t(D + 1); }
    float t(int g, int r, int c) const
    {
        return transf[size_t(g) * per() + size_t(r) * size_t(D + 1) + size_t(c)];
    }
    // The byte form of the float transforms, when each value is an atom.
    void code_from_atoms()
    {
        codes.assign(size_t(G) * per(), 0);
        for (int g = 0; g < G; ++g)
            for (int r = 0; r < rows(); ++r)
                for (int c = 0; c <= D; ++c) {
                    float const v = t(g, r, c);
                    size_t a = size_t(std::find(atoms.begin(), atoms.end(), v) - atoms.begin());
                    codes[size_t(g) * per() + size_t(c) * size_t(rows()) + size_t(r)] =
                        static_cast<unsigned char>(a);
                }
    }
};

// A random model: means in [-3, 3], inverse variances in [0.5, 2], constants
// in [-2, 2], transforms drawn from 64 atoms in [-0.5, 0.5], weights in
// [-1, 1].
inline FmmiModel RandomFmmiModel(uint32_t seed, int G, int D, int ictx, int octx)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    FmmiModel m;
    m.G = G, m.D = D, m.ictx = ictx, m.octx = octx;
    for (int i = 0; i < G * D; ++i) {
        m.means.push_back(-3.0f + 6.0f * u(engine));
        m.ivars.push_back(0.5f + 1.5f * u(engine));
    }
    for (int g = 0; g < G; ++g)
        m.det.push_back(-2.0f + 4.0f * u(engine));
    for (int a = 0; a < 64; ++a)
        m.atoms.push_back(-0.5f + float(a) / 63.0f);
    m.transf.resize(size_t(G) * m.per());
    for (float& v : m.transf)
        v = m.atoms[size_t(engine() % 64)];
    m.code_from_atoms();
    for (int i = 0; i < m.w_in() * m.w_out() * D; ++i)
        m.lvl2.push_back(-1.0f + 2.0f * u(engine));
    return m;
}

// Packed forms.
inline std::string PackFmmiMatrix(int rows, int cols, std::vector<float> const& values)
{
    std::string bytes(8 + 4 * values.size(), '\0');
    int32_t const counts[2] = {rows, cols};
    std::memcpy(&bytes[0], counts, 8);
    if (!values.empty()) std::memcpy(&bytes[8], values.data(), 4 * values.size());
    return bytes;
}

inline std::string PackFmmiCodes(std::vector<unsigned char> const& codes)
{
    std::vector<unsigned char> all(8, 0);
    all.insert(all.end(), codes.begin(), codes.end());
    return BlobObjectBuilder::PackBytes(all);
}

// The six objects of the model as the blob builder serves them (ids
// "fmmi.<key>"), and their keys in params.
inline void PutFmmiModel(BlobObjectBuilder& builder, Kado::ParamSet& params, FmmiModel const& m,
                         bool quantized)
{
    builder.put_bytes("fmmi.am_rv", "matrix_float", PackFmmiMatrix(m.G, m.D, m.means));
    builder.put_bytes("fmmi.am_cv", "matrix_float", PackFmmiMatrix(m.G, m.D, m.ivars));
    builder.put_bytes("fmmi.am_det", "vector_float", BlobObjectBuilder::PackFloats(m.det));
    builder.put_bytes("fmmi.lvl1_transf", "matrix_float",
                      quantized ? PackFmmiCodes(m.codes) : BlobObjectBuilder::PackFloats(m.transf));
    builder.put_bytes("fmmi.lvl1_atoms", "matrix_float", BlobObjectBuilder::PackFloats(m.atoms));
    builder.put_bytes("fmmi.lvl2_context", "matrix_float",
                      PackFmmiMatrix(m.w_in() * m.w_out(), m.D, m.lvl2));
    for (char const* key :
         {"am_rv", "am_cv", "am_det", "lvl1_transf", "lvl1_atoms", "lvl2_context"})
        params.insert(key, std::string("fmmi.") + key);
    params.insert("ictx", m.ictx);
    params.insert("octx", m.octx);
    params.insert("useQuantizedTransform", quantized);
}

// One input frame of the reference: values, or silence.
struct FmmiFrame {
    std::vector<float> x;
    bool silence = false;
};

// The transform over a whole utterance in double precision: runs of speech
// frames between silence frames, context cut at a run's ends.  Silence
// frames come out as empty frames marked silence.
inline std::vector<FmmiFrame> FmmiReference(FmmiModel const& m, std::vector<FmmiFrame> const& in,
                                            double threshold, double post_scale)
{
    int const D = m.D, W = m.rows();
    std::vector<FmmiFrame> out;
    size_t start = 0;
    while (start <= in.size()) {
        size_t end = start;
        while (end < in.size() && !in[end].silence)
            ++end;
        // Level 1 of the run.
        std::vector<std::vector<double>> l1;
        for (size_t f = start; f < end; ++f) {
            std::vector<double> s(size_t(m.G));
            double top = -1e300;
            for (int g = 0; g < m.G; ++g) {
                double sum = 0;
                for (int j = 0; j < D; ++j) {
                    double const d = in[f].x[size_t(j)] - m.means[size_t(g * D + j)];
                    sum += m.ivars[size_t(g * D + j)] * d * d;
                }
                s[size_t(g)] = -0.5 * (m.det[size_t(g)] + sum);
                top = std::max(top, s[size_t(g)]);
            }
            double total = 0;
            for (double v : s)
                total += std::exp(v - top);
            std::vector<double> feature(size_t(W), 0.0);
            for (int g = 0; g < m.G; ++g) {
                double const p = std::exp(s[size_t(g)] - top) / total;
                if (!(p > threshold)) continue;
                std::vector<double> z(size_t(D + 1));
                for (int j = 0; j < D; ++j)
                    z[size_t(j)] = p * m.ivars[size_t(g * D + j)] *
                                   (in[f].x[size_t(j)] - m.means[size_t(g * D + j)]);
                z[size_t(D)] = p * post_scale;
                for (int r = 0; r < W; ++r)
                    for (int c = 0; c <= D; ++c)
                        feature[size_t(r)] += m.t(g, r, c) * z[size_t(c)];
            }
            l1.push_back(feature);
        }
        // Level 2.
        int const n = int(end - start);
        for (int t = 0; t < n; ++t) {
            FmmiFrame y;
            y.x.assign(in[start + size_t(t)].x.begin(), in[start + size_t(t)].x.end());
            std::vector<double> acc(y.x.begin(), y.x.end());
            for (int k = 0; k < m.w_in(); ++k) {
                int const i = std::min(std::max(t + k - m.ictx, 0), n - 1);
                for (int b = 0; b < m.w_out(); ++b)
                    for (int j = 0; j < D; ++j)
                        acc[size_t(j)] += l1[size_t(i)][size_t(b * D + j)] *
                                          m.lvl2[size_t((k * m.w_out() + b) * D + j)];
            }
            for (int j = 0; j < D; ++j)
                y.x[size_t(j)] = float(acc[size_t(j)]);
            out.push_back(y);
        }
        if (end >= in.size()) break;
        FmmiFrame silence;
        silence.silence = true;
        out.push_back(silence);
        start = end + 1;
    }
    return out;
}

}  // namespace kado_test

#endif
