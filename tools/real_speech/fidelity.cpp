#include "fidelity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "front_end.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"

namespace kado_tools {

namespace {

double const kLogTwoPi = std::log(2.0 * 3.14159265358979323846);
// As the model's scores floor them (real_speech.cpp).
double const kVarianceFloor = 1e-4;

}  // namespace

ExactStateScorer::ExactStateScorer(RealSpeechModel const& model,
                                   std::vector<TiedState> const& states)
    : modelM(model)
{
    GaussianParameters const& means = model.means;
    int32_t const streams = means.streams, words = model.weights.codewords;
    for (TiedState const& t : states)
        bookM.push_back(t.codebook);
    for (int32_t book = 0; book < means.codebooks; ++book)
        for (int32_t s = 0; s < streams; ++s)
            for (int32_t c = 0; c < words; ++c) {
                size_t const at = means.offset(book, s, c);
                double constant = 0.0;
                for (int32_t d = 0; d < means.stream_dims[size_t(s)]; ++d) {
                    double const var =
                        std::max(double(model.variances.values[at + size_t(d)]), kVarianceFloor);
                    meanM.push_back(means.values[at + size_t(d)]);
                    inverseM.push_back(1.0 / var);
                    constant -= 0.5 * (std::log(var) + kLogTwoPi);
                }
                constantM.push_back(constant);
            }
    weightM.resize(states.size() * size_t(streams) * size_t(words));
    for (size_t state = 0; state < states.size(); ++state)
        for (int32_t s = 0; s < streams; ++s)
            for (int32_t c = 0; c < words; ++c)
                weightM[(state * size_t(streams) + size_t(s)) * size_t(words) + size_t(c)] =
                    std::exp(model.weights.log_weight(s, c, int32_t(state)));
    topM.resize(size_t(means.codebooks) * size_t(streams));
    scaledM.resize(topM.size() * size_t(words));
}

void ExactStateScorer::score(float const* x, std::vector<double>& out)
{
    GaussianParameters const& means = modelM.means;
    size_t const streams = size_t(means.streams), words = size_t(modelM.weights.codewords);
    size_t value = 0, density = 0;
    for (size_t book = 0; book < size_t(means.codebooks); ++book) {
        int32_t first = 0;
        for (size_t s = 0; s < streams; ++s) {
            int32_t const width = means.stream_dims[s];
            double* const row = &scaledM[(book * streams + s) * words];
            double top = -std::numeric_limits<double>::infinity();
            for (size_t c = 0; c < words; ++c, ++density) {
                double v = constantM[density];
                for (int32_t d = 0; d < width; ++d, ++value) {
                    double const e = x[first + d] - meanM[value];
                    v -= 0.5 * e * e * inverseM[value];
                }
                row[c] = v;
                top = std::max(top, v);
            }
            for (size_t c = 0; c < words; ++c)
                row[c] = std::exp(row[c] - top);
            topM[book * streams + s] = top;
            first += width;
        }
    }
    out.assign(bookM.size(), 0.0);
    for (size_t state = 0; state < bookM.size(); ++state) {
        size_t const book = size_t(bookM[state]);
        double total = 0.0;
        for (size_t s = 0; s < streams; ++s) {
            double const* const w = &weightM[(state * streams + s) * words];
            double const* const e = &scaledM[(book * streams + s) * words];
            double sum = 0.0;
            for (size_t c = 0; c < words; ++c)
                sum += w[c] * e[c];
            // The best codeword's term is at least its weight (>= e^-26.1).
            total += std::log(sum) + topM[book * streams + s];
        }
        out[state] = total;
    }
}

PrototypeLeafScorer::PrototypeLeafScorer(std::vector<LabelerGaussian> const& gaussians,
                                         int32_t leaves)
{
    if (!gaussians.empty()) dimM = int32_t(gaussians.front().mean.size());
    for (LabelerGaussian const& g : gaussians) {
        if (g.leaf < 0 || g.leaf >= leaves || int32_t(g.mean.size()) != dimM ||
            g.var.size() != g.mean.size() || !(g.weight > 0.0))
            continue;
        leafM.push_back(g.leaf);
        double constant = std::log(g.weight);
        for (int32_t d = 0; d < dimM; ++d) {
            double const var = std::max(g.var[size_t(d)], kVarianceFloor);
            meanM.push_back(g.mean[size_t(d)]);
            inverseM.push_back(1.0 / var);
            constant -= 0.5 * (std::log(var) + kLogTwoPi);
        }
        constantM.push_back(constant);
    }
    leafCountM = leaves;
}

void PrototypeLeafScorer::score(float const* x, std::vector<double>& out) const
{
    out.assign(size_t(leafCountM), -std::numeric_limits<double>::infinity());
    size_t value = 0;
    for (size_t p = 0; p < leafM.size(); ++p) {
        double v = constantM[p];
        for (int32_t d = 0; d < dimM; ++d, ++value) {
            double const e = x[d] - meanM[value];
            v -= 0.5 * e * e * inverseM[value];
        }
        double& best = out[size_t(leafM[p])];
        best = std::max(best, v);
    }
}

int32_t ScorePosition(std::vector<double> const& scores, int32_t leaf)
{
    double const own = scores[size_t(leaf)];
    int32_t above = 0;
    for (double v : scores)
        above += v > own ? 1 : 0;
    return above;
}

bool AlignExactly(RealSpeechModel const& model, std::vector<TiedState> const& states,
                  std::vector<ChainState> const& chain, std::vector<float> const& features,
                  ExactStateScorer& scorer, ExactFrames& frames)
{
    frames = ExactFrames();
    size_t const count = features.size() / size_t(kRealFeatures);
    std::vector<std::vector<double>> all(count);
    for (size_t f = 0; f < count; ++f)
        scorer.score(features.data() + f * size_t(kRealFeatures), all[f]);
    std::vector<int32_t> const path =
        AlignChainScored(model, states, chain, count, [&](size_t f, std::vector<double>& out) {
            out.resize(chain.size());
            for (size_t i = 0; i < chain.size(); ++i)
                out[i] = all[f][size_t(chain[i].tied)];
        });
    if (path.size() != count || count == 0) return false;
    for (size_t f = 0; f < count; ++f) {
        std::vector<double> const& s = all[f];
        double const own = s[size_t(path[f])];
        int32_t above = 0;
        for (double v : s)
            above += v > own ? 1 : 0;
        frames.aligned.push_back(path[f]);
        frames.exact_rank.push_back(above);
        frames.best.push_back(int32_t(std::max_element(s.begin(), s.end()) - s.begin()));
    }
    return true;
}

void FidelityCounts::add(FidelityCounts const& other)
{
    frames += other.frames;
    for (size_t k = 0; k < kFidelityRanks.size(); ++k) {
        exact[k] += other.exact[k];
        labeler[k] += other.labeler[k];
        best[k] += other.best[k];
    }
}

void CountFidelityFrame(int32_t exact_rank, int32_t aligned_position, int32_t best_position,
                        FidelityCounts& counts)
{
    counts.frames += 1.0;
    for (size_t k = 0; k < kFidelityRanks.size(); ++k) {
        int32_t const r = kFidelityRanks[k];
        counts.exact[k] += exact_rank >= r ? 1.0 : 0.0;
        counts.labeler[k] += aligned_position < 0 || aligned_position >= r ? 1.0 : 0.0;
        counts.best[k] += best_position < 0 || best_position >= r ? 1.0 : 0.0;
    }
}

int32_t ListPosition(short const* list, int32_t length, int32_t state)
{
    for (int32_t i = 0; i < length; ++i)
        if (list[i] == state) return i;
    return -1;
}

bool ServePackageLabeler(std::vector<uint32_t> const& image, Kado::PackageObjectBuilder& builder,
                         Kado::ParamSet& params, std::string& error)
{
    Kado::PackageMngr manager(image.data(), image.size() * 4);
    if (!manager.is_valid()) {
        error = "not a package";
        return false;
    }
    Kado::ParamSet text;
    try {
        manager.extractParamDump(text, std::string(), std::string());
    } catch (std::exception const& e) {
        error = std::string("the package's text: ") + e.what();
        return false;
    }
    PublishLabelerPackage(image, builder, params);
    Kado::ParamSet const labeler(text, std::string(kRealTask) + ".labeler", true);
    for (char const* key : {"level1_cutoff", "level2_cutoff", "rank_cutoff"})
        if (labeler.find_int(key, -1) >= 0) params.insert(key, labeler.find_int(key, 0));
    for (char const* key : {"delta_1", "delta_2"})
        params.insert(key, labeler.find_float(key, 10.0));
    return true;
}

std::string ExactFramesText(ExactFrames const& frames)
{
    std::ostringstream out;
    out << frames.aligned.size();
    for (size_t f = 0; f < frames.aligned.size(); ++f)
        out << ' ' << frames.aligned[f] << ' ' << frames.exact_rank[f] << ' ' << frames.best[f];
    return out.str();
}

bool ParseExactFrames(std::string const& text, ExactFrames& frames)
{
    frames = ExactFrames();
    std::istringstream in(text);
    size_t count = 0;
    if (!(in >> count) || count > (size_t(1) << 24)) return false;
    for (size_t f = 0; f < count; ++f) {
        int32_t a = 0, r = 0, b = 0;
        if (!(in >> a >> r >> b) || a < 0 || r < 0 || b < 0) return false;
        frames.aligned.push_back(a);
        frames.exact_rank.push_back(r);
        frames.best.push_back(b);
    }
    return true;
}

}  // namespace kado_tools
