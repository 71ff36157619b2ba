#include "real_speech.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>

#include "front_end.h"
#include "front_end_kado.h"
#include "object_builder_itf_kado.h"
#include "object_factory_kado.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"
#include "pcm_connector2_kado.h"
#include "rank_table.h"
#include "task_kado.h"

namespace kado_tools {

namespace {

double const kLogTwoPi = std::log(2.0 * 3.14159265358979323846);

// Codewords nobody uses keep variances of 0 or nearly so: every variance
// is taken at least this large.
double const kVarianceFloor = 1e-4;

double Variance(float v) { return std::max(double(v), kVarianceFloor); }

// The frames at the state's mean change a fitted prototype prior counts
// beside those it wins (FitPrototypePriors).
double const kPriorFitShrink = 16.0;
// Frames drawn from a tied state's mixtures for HardFitComponents.
int32_t const kHardFitFrames = 1024;

bool Fail(std::string& error, std::string const& reason)
{
    error = reason;
    return false;
}

// ln sum exp of the values.
double LogSum(std::vector<double> const& v)
{
    double const top = *std::max_element(v.begin(), v.end());
    if (!std::isfinite(top)) return top;
    double sum = 0.0;
    for (double x : v)
        sum += std::exp(x - top);
    return top + std::log(sum);
}

// ln N(x; mean, var) of diagonal Gaussians over one stream, each kept as
// its means, inverse variances and constant term (plus a log weight).
struct StreamDensities {
    size_t width = 0;
    std::vector<double> mean, inverse, constant;

    void add(double const* m, double const* var, double log_weight)
    {
        double c = log_weight;
        for (size_t d = 0; d < width; ++d) {
            mean.push_back(m[d]);
            inverse.push_back(1.0 / var[d]);
            c -= 0.5 * (std::log(var[d]) + kLogTwoPi);
        }
        constant.push_back(c);
    }
    size_t size() const { return constant.size(); }
    double at(size_t i, float const* x) const
    {
        double q = 0.0;
        for (size_t d = 0; d < width; ++d) {
            double const e = double(x[d]) - mean[i * width + d];
            q += e * e * inverse[i * width + d];
        }
        return constant[i] - 0.5 * q;
    }
};

// Uniform and normal draws of a fixed sequence for a seed.
class Draw {
public:
    explicit Draw(uint64_t seed) : gen_(seed) {}
    double uniform() { return double(gen_() >> 11) * (1.0 / 9007199254740992.0); }
    double normal()
    {
        double u = uniform();
        while (u <= 0.0)
            u = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * 3.14159265358979323846 * uniform());
    }

private:
    std::mt19937_64 gen_;
};

}  // namespace

int32_t RealSpeechModel::dim() const
{
    int32_t d = 0;
    for (int32_t w : means.stream_dims)
        d += w;
    return d;
}

bool LoadRealSpeechModel(std::string const& folder, RealSpeechModel& model, std::string& error)
{
    model = RealSpeechModel();
    std::string bytes;
    auto load = [&](char const* name, auto reader, auto& out) {
        std::string const path = folder + "/" + name;
        if (!ReadModelFile(path, bytes, error) || !reader(bytes, out, error)) {
            error = path + ": " + error;
            return false;
        }
        return true;
    };
    if (!load("means", ReadGaussianParameters, model.means) ||
        !load("variances", ReadGaussianParameters, model.variances) ||
        !load("sendump", ReadMixtureWeights, model.weights) ||
        !load("transition_matrices", ReadTransitionMatrices, model.transitions) ||
        !load("feat.params", ReadFeatureSettings, model.settings))
        return false;
    GaussianParameters const& m = model.means;
    GaussianParameters const& v = model.variances;
    if (m.codebooks != v.codebooks || m.streams != v.streams || m.densities != v.densities ||
        m.stream_dims != v.stream_dims)
        return Fail(error, "means and variances differ in shape");
    for (float x : v.values)
        if (x < 0.0f) return Fail(error, "a variance is negative");
    if (model.weights.streams != m.streams || model.weights.codewords != m.densities)
        return Fail(error, "the mixture weights' streams or codewords do not match the codebooks");
    auto const& streams = model.settings.streams;
    if (streams.size() != size_t(m.streams))
        return Fail(error, "-svspec names " + std::to_string(streams.size()) +
                               " streams, the codebooks have " + std::to_string(m.streams));
    for (size_t s = 0; s < streams.size(); ++s)
        if (streams[s].second - streams[s].first + 1 != m.stream_dims[s])
            return Fail(error, "-svspec and the codebooks differ in the width of stream " +
                                   std::to_string(s));
    if (model.dim() != kRealFeatures)
        return Fail(error, "the model has " + std::to_string(model.dim()) + " dimensions, not " +
                               std::to_string(kRealFeatures));
    if (model.settings.cmn_init.size() != size_t(kRealCepstra))
        return Fail(error, "-cmninit does not give " + std::to_string(kRealCepstra) + " values");
    if (model.settings.filters < 2 || model.settings.upper_hz > kRealRate / 2.0)
        return Fail(error, "the filter bank does not fit the front end");
    return true;
}

std::vector<int32_t> BestCodewords(RealSpeechModel const& model, int32_t stream, int32_t state,
                                   int32_t count)
{
    std::vector<int32_t> order(size_t(model.weights.codewords));
    std::iota(order.begin(), order.end(), 0);
    // The smallest quantised value is the largest weight; ties by index.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return model.weights.quantised(stream, a, state) <
               model.weights.quantised(stream, b, state);
    });
    order.resize(size_t(std::max(0, std::min(count, int32_t(order.size())))));
    return order;
}

std::vector<StreamComponent> StreamComponents(RealSpeechModel const& model, int32_t codebook,
                                              int32_t stream, int32_t state, int32_t count,
                                              int32_t merge_iterations, double spread)
{
    GaussianParameters const& means = model.means;
    size_t const width = size_t(means.stream_dims[size_t(stream)]);
    auto codeword = [&](int32_t c) {
        StreamComponent x;
        x.log_weight = model.weights.log_weight(stream, c, state);
        size_t const at = means.offset(codebook, stream, c);
        for (size_t d = 0; d < width; ++d) {
            x.mean.push_back(means.values[at + d]);
            x.var.push_back(Variance(model.variances.values[at + d]));
        }
        return x;
    };
    std::vector<StreamComponent> out;
    for (int32_t c : BestCodewords(model, stream, state, count))
        out.push_back(codeword(c));
    if (merge_iterations <= 0 || out.empty()) return out;
    std::vector<StreamComponent> all;
    for (int32_t c = 0; c < model.weights.codewords; ++c)
        all.push_back(codeword(c));
    size_t const k = out.size();
    std::vector<size_t> owner(all.size(), 0);
    for (int32_t round = 0; round < merge_iterations; ++round) {
        // KL(codeword || component) without the codeword's own terms.
        for (size_t i = 0; i < all.size(); ++i) {
            double nearest = std::numeric_limits<double>::max();
            for (size_t j = 0; j < k; ++j) {
                double dist = 0.0;
                for (size_t d = 0; d < width; ++d) {
                    double const e = all[i].mean[d] - out[j].mean[d];
                    dist += std::log(out[j].var[d]) + (all[i].var[d] + e * e) / out[j].var[d];
                }
                if (dist < nearest) {
                    nearest = dist;
                    owner[i] = j;
                }
            }
        }
        for (size_t j = 0; j < k; ++j) {
            double sum = 0.0;
            std::vector<double> m(width, 0.0), q(width, 0.0), within(width, 0.0);
            for (size_t i = 0; i < all.size(); ++i) {
                if (owner[i] != j) continue;
                double const w = std::exp(all[i].log_weight);
                sum += w;
                for (size_t d = 0; d < width; ++d) {
                    m[d] += w * all[i].mean[d];
                    q[d] += w * (all[i].var[d] + all[i].mean[d] * all[i].mean[d]);
                    within[d] += w * all[i].var[d];
                }
            }
            if (!(sum > 0.0)) continue;
            out[j].log_weight = std::log(sum);
            for (size_t d = 0; d < width; ++d) {
                out[j].mean[d] = m[d] / sum;
                // The second moment about the mean: the codewords' own
                // variances and the spread of their means.
                double const moment = q[d] / sum - out[j].mean[d] * out[j].mean[d];
                double const var =
                    spread == 1.0
                        ? moment
                        : within[d] / sum + spread * std::max(moment - within[d] / sum, 0.0);
                out[j].var[d] = std::max(var, kVarianceFloor);
            }
        }
    }
    return out;
}

void HardFitComponents(RealSpeechModel const& model, int32_t stream,
                       std::vector<float> const& frames, int32_t rounds,
                       std::vector<StreamComponent>& components)
{
    GaussianParameters const& means = model.means;
    size_t const dim = size_t(model.dim());
    size_t const count = dim > 0 ? frames.size() / dim : 0;
    size_t const k = components.size();
    if (count == 0 || k == 0) return;
    size_t first = 0;
    for (int32_t s = 0; s < stream; ++s)
        first += size_t(means.stream_dims[size_t(s)]);
    size_t const width = size_t(means.stream_dims[size_t(stream)]);
    // The mass the components share keeps its total.
    double mass = 0.0;
    for (StreamComponent const& c : components)
        mass += std::exp(c.log_weight);
    std::vector<size_t> owner(count, 0);
    std::vector<double> constant(k);
    for (int32_t round = 0; round < rounds; ++round) {
        for (size_t j = 0; j < k; ++j) {
            constant[j] = components[j].log_weight;
            for (size_t d = 0; d < width; ++d)
                constant[j] -= 0.5 * (std::log(components[j].var[d]) + kLogTwoPi);
        }
        for (size_t f = 0; f < count; ++f) {
            float const* x = &frames[f * dim + first];
            double top = -std::numeric_limits<double>::max();
            for (size_t j = 0; j < k; ++j) {
                double v = constant[j];
                for (size_t d = 0; d < width; ++d) {
                    double const e = x[d] - components[j].mean[d];
                    v -= 0.5 * e * e / components[j].var[d];
                }
                if (v > top) {
                    top = v;
                    owner[f] = j;
                }
            }
        }
        for (size_t j = 0; j < k; ++j) {
            double n = 0.0;
            std::vector<double> m(width, 0.0), q(width, 0.0);
            for (size_t f = 0; f < count; ++f) {
                if (owner[f] != j) continue;
                n += 1.0;
                for (size_t d = 0; d < width; ++d) {
                    double const v = frames[f * dim + first + d];
                    m[d] += v;
                    q[d] += v * v;
                }
            }
            // Too few frames to estimate a variance: the component stays.
            if (n < 2.0) continue;
            components[j].log_weight = std::log(mass * n / double(count));
            for (size_t d = 0; d < width; ++d) {
                components[j].mean[d] = m[d] / n;
                components[j].var[d] = std::max(
                    q[d] / n - components[j].mean[d] * components[j].mean[d], kVarianceFloor);
            }
        }
    }
}

std::vector<double> StreamSumScores(RealSpeechModel const& model,
                                    std::vector<TiedState> const& states, float const* x)
{
    GaussianParameters const& means = model.means;
    int32_t const words = model.weights.codewords;
    // ln N(x; mean, var) of every codeword of every codebook and stream.
    std::vector<double> log_n(size_t(means.codebooks) * size_t(means.streams) * size_t(words));
    for (int32_t book = 0; book < means.codebooks; ++book) {
        int32_t first = 0;
        for (int32_t s = 0; s < means.streams; ++s) {
            int32_t const width = means.stream_dims[size_t(s)];
            for (int32_t c = 0; c < words; ++c) {
                size_t const at = means.offset(book, s, c);
                double v = 0.0;
                for (int32_t d = 0; d < width; ++d) {
                    double const var = Variance(model.variances.values[at + size_t(d)]);
                    double const e = x[first + d] - means.values[at + size_t(d)];
                    v -= 0.5 * (e * e / var + std::log(var) + kLogTwoPi);
                }
                log_n[(size_t(book) * size_t(means.streams) + size_t(s)) * size_t(words) +
                      size_t(c)] = v;
            }
            first += width;
        }
    }
    std::vector<double> scores(states.size(), 0.0);
    std::vector<double> terms(static_cast<size_t>(words));
    for (size_t state = 0; state < states.size(); ++state) {
        for (int32_t s = 0; s < means.streams; ++s) {
            double const* row =
                &log_n[(size_t(states[state].codebook) * size_t(means.streams) + size_t(s)) *
                       size_t(words)];
            for (int32_t c = 0; c < words; ++c)
                terms[size_t(c)] = model.weights.log_weight(s, c, int32_t(state)) + row[c];
            scores[state] += LogSum(terms);
        }
    }
    return scores;
}

std::vector<float> DrawStateFrames(RealSpeechModel const& model, int32_t codebook, int32_t state,
                                   int32_t count, uint64_t seed)
{
    Draw draw(seed);
    GaussianParameters const& means = model.means;
    int32_t const words = model.weights.codewords;
    std::vector<std::vector<double>> weights(size_t(means.streams));
    std::vector<double> totals(size_t(means.streams), 0.0);
    for (int32_t s = 0; s < means.streams; ++s)
        for (int32_t c = 0; c < words; ++c) {
            weights[size_t(s)].push_back(std::exp(model.weights.log_weight(s, c, state)));
            totals[size_t(s)] += weights[size_t(s)].back();
        }
    std::vector<float> out;
    out.reserve(size_t(std::max(count, 0)) * size_t(model.dim()));
    for (int32_t f = 0; f < count; ++f)
        for (int32_t s = 0; s < means.streams; ++s) {
            double pick = draw.uniform() * totals[size_t(s)];
            int32_t c = 0;
            while (c + 1 < words && pick >= weights[size_t(s)][size_t(c)]) {
                pick -= weights[size_t(s)][size_t(c)];
                ++c;
            }
            size_t const at = means.offset(codebook, s, c);
            for (int32_t d = 0; d < means.stream_dims[size_t(s)]; ++d)
                out.push_back(float(means.values[at + size_t(d)] +
                                    std::sqrt(Variance(model.variances.values[at + size_t(d)])) *
                                        draw.normal()));
        }
    return out;
}

std::vector<double> FitPrototypePriors(RealSpeechModel const& model, int32_t codebook,
                                       int32_t state,
                                       std::vector<std::vector<StreamComponent>> const& parts,
                                       std::vector<float> const& frames, int32_t rounds,
                                       bool one_shift, double shift_share)
{
    GaussianParameters const& means = model.means;
    size_t const streams = parts.size();
    size_t const dim = size_t(model.dim());
    size_t const count = dim > 0 ? frames.size() / dim : 0;
    // The prototypes in the order of the combinations (the last stream
    // innermost) and their starting priors.
    size_t prototypes = 1;
    for (auto const& p : parts)
        prototypes *= p.size();
    std::vector<double> start(prototypes, 0.0);
    for (size_t p = 0; p < prototypes; ++p)
        for (size_t s = streams, rest = p; s-- > 0; rest /= parts[s].size())
            start[p] += parts[s][rest % parts[s].size()].log_weight;
    std::vector<double> prior = start;
    if ((rounds <= 0 && !one_shift) || count == 0 || prototypes == 0) return prior;
    // One shift for the whole state: the frames' winners do not change.
    if (one_shift) rounds = 1;
    // Per frame: the exact stream sum and each component's log density.
    std::vector<StreamDensities> words(streams), components(streams);
    for (size_t s = 0; s < streams; ++s) {
        size_t const width = size_t(means.stream_dims[s]);
        words[s].width = components[s].width = width;
        std::vector<double> m(width), var(width);
        for (int32_t c = 0; c < model.weights.codewords; ++c) {
            size_t const at = means.offset(codebook, int32_t(s), c);
            for (size_t d = 0; d < width; ++d) {
                m[d] = means.values[at + d];
                var[d] = Variance(model.variances.values[at + d]);
            }
            words[s].add(m.data(), var.data(), model.weights.log_weight(int32_t(s), c, state));
        }
        for (StreamComponent const& c : parts[s])
            components[s].add(c.mean.data(), c.var.data(), 0.0);
    }
    std::vector<double> exact(count, 0.0);
    std::vector<std::vector<double>> density(streams);
    std::vector<double> terms(size_t(model.weights.codewords));
    for (size_t f = 0; f < count; ++f) {
        size_t first = 0;
        for (size_t s = 0; s < streams; ++s) {
            float const* x = &frames[f * dim + first];
            for (size_t c = 0; c < words[s].size(); ++c)
                terms[c] = words[s].at(c, x);
            exact[f] += LogSum(terms);
            for (size_t c = 0; c < components[s].size(); ++c)
                density[s].push_back(components[s].at(c, x));
            first += words[s].width;
        }
    }
    std::vector<double> gap(prototypes), wins(prototypes);
    for (int32_t round = 0; round < rounds; ++round) {
        std::fill(gap.begin(), gap.end(), 0.0);
        std::fill(wins.begin(), wins.end(), 0.0);
        for (size_t f = 0; f < count; ++f) {
            size_t winner = 0;
            double top = -std::numeric_limits<double>::max(), top_density = 0.0;
            for (size_t p = 0; p < prototypes; ++p) {
                double d = 0.0;
                for (size_t s = streams, rest = p; s-- > 0; rest /= parts[s].size())
                    d += density[s][f * parts[s].size() + rest % parts[s].size()];
                if (prior[p] + d > top) {
                    top = prior[p] + d;
                    top_density = d;
                    winner = p;
                }
            }
            gap[winner] += exact[f] - top_density;
            wins[winner] += 1.0;
        }
        double moved = 0.0, won = 0.0;
        for (size_t p = 0; p < prototypes; ++p)
            if (wins[p] > 0.0) {
                moved += gap[p] - wins[p] * start[p];
                won += wins[p];
            }
        // A prototype's own mean counts against kPriorFitShrink frames at
        // the state's mean change: one that wins a few frames far out in
        // its tail would otherwise take a prior that makes it win
        // everywhere.
        for (size_t p = 0; p < prototypes; ++p)
            prior[p] = one_shift ? start[p] + shift_share * moved / won
                                 : (gap[p] + kPriorFitShrink * (start[p] + moved / won)) /
                                       (wins[p] + kPriorFitShrink);
    }
    return prior;
}

bool SetRouteOneSetting(RouteOneSettings& settings, std::string const& name,
                        std::string const& value)
{
    char* end = nullptr;
    long const v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || v < 0 || v > (1L << 24)) return false;
    if (name == "merge_iterations") {
        settings.merge_iterations = int32_t(v);
        return true;
    }
    if (name == "codebook_by_weight") {
        settings.codebook_by_weight = int32_t(v);
        return true;
    }
    if (name == "unlisted_rank") {
        settings.unlisted_rank = int32_t(v);
        return true;
    }
    if (name == "best_dynamic") {
        settings.best_dynamic = int32_t(v);
        return true;
    }
    if (name == "merge_spread") {
        settings.merge_spread = int32_t(v);
        return true;
    }
    if (name == "prior_fit") {
        settings.prior_fit = int32_t(v);
        return true;
    }
    if (name == "state_shift" && v <= 2) {
        settings.state_shift = int32_t(v);
        return true;
    }
    if (name == "hard_fit") {
        settings.hard_fit = int32_t(v);
        return true;
    }
    if (name == "frame_fit") {
        settings.frame_fit = int32_t(v);
        return true;
    }
    if (name == "frame_fit_pull") {
        settings.frame_fit_pull = int32_t(v);
        return true;
    }
    if (name == "frame_fit_limit") {
        settings.frame_fit_limit = int32_t(v);
        return true;
    }
    if (name == "frame_fit_centre") {
        settings.frame_fit_centre = int32_t(v);
        return true;
    }
    if (name == "frame_fit_rivals") {
        settings.frame_fit_rivals = int32_t(v);
        return true;
    }
    if (name == "frame_fit_rank") {
        settings.frame_fit_rank = int32_t(v);
        return true;
    }
    if (name == "frame_fit_second") {
        settings.frame_fit_second = int32_t(v);
        return true;
    }
    if (name == "silence_upper_cost") {
        settings.silence_upper_cost = int32_t(v);
        return true;
    }
    if (name == "shift_share" && v <= 100) {
        settings.shift_share = int32_t(v);
        return true;
    }
    if (name == "upper_moment") {
        settings.upper_moment = int32_t(v);
        return true;
    }
    if (v == 0) return false;
    int32_t* const fields[] = {&settings.best,
                               &settings.silence_best,
                               &settings.bands,
                               &settings.atoms,
                               &settings.n1,
                               &settings.n2,
                               &settings.level1_cutoff,
                               &settings.level2_cutoff,
                               &settings.codebook_iterations};
    char const* const names[] = {
        "best",          "silence_best",       "bands", "atoms", "n1", "n2", "level1_cutoff",
        "level2_cutoff", "codebook_iterations"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (name == names[i]) {
            *fields[i] = int32_t(v);
            return true;
        }
    return false;
}

std::string RouteOneSettingsText(RouteOneSettings const& settings)
{
    std::ostringstream text;
    text << "best " << settings.best << " silence_best " << settings.silence_best << " bands "
         << settings.bands << " atoms " << settings.atoms << " n1 " << settings.n1 << " n2 "
         << settings.n2 << " level1_cutoff " << settings.level1_cutoff << " level2_cutoff "
         << settings.level2_cutoff << " codebook_iterations " << settings.codebook_iterations
         << " merge_iterations " << settings.merge_iterations << " codebook_by_weight "
         << settings.codebook_by_weight << " unlisted_rank " << settings.unlisted_rank
         << " upper_moment " << settings.upper_moment << " merge_spread " << settings.merge_spread
         << " best_dynamic " << settings.best_dynamic << " prior_fit " << settings.prior_fit
         << " state_shift " << settings.state_shift;
    // Named only when set, so that the text of every earlier conversion
    // stays as it was.
    if (settings.hard_fit != 0) text << " hard_fit " << settings.hard_fit;
    if (settings.shift_share != 100) text << " shift_share " << settings.shift_share;
    if (settings.frame_fit != 0) text << " frame_fit " << settings.frame_fit;
    if (settings.frame_fit_pull != 16) text << " frame_fit_pull " << settings.frame_fit_pull;
    if (settings.frame_fit_limit != 2) text << " frame_fit_limit " << settings.frame_fit_limit;
    if (settings.frame_fit_centre != 0) text << " frame_fit_centre " << settings.frame_fit_centre;
    if (settings.frame_fit_rivals != 0) text << " frame_fit_rivals " << settings.frame_fit_rivals;
    if (settings.frame_fit_rank != 0) text << " frame_fit_rank " << settings.frame_fit_rank;
    if (settings.frame_fit_second != 0) text << " frame_fit_second " << settings.frame_fit_second;
    if (settings.silence_upper_cost != 0)
        text << " silence_upper_cost " << settings.silence_upper_cost;
    text << " knots";
    text.precision(17);
    for (auto const& knot : settings.rank_knots)
        text << ' ' << knot.first << ':' << knot.second;
    return text.str();
}

bool RouteOneRecipe(RealSpeechModel const& model, std::vector<TiedState> const& states,
                    RouteOneSettings const& settings, LabelerModelRecipe& recipe,
                    std::string& error)
{
    recipe = LabelerModelRecipe();
    int32_t const tied = model.tied_states();
    if (states.size() != size_t(tied))
        return Fail(error, "the phone set describes " + std::to_string(states.size()) +
                               " tied states, the mixture weights " + std::to_string(tied));
    if (model.means.streams != 3) return Fail(error, "three streams expected");
    int32_t const best = std::max(1, std::min(settings.best, model.weights.codewords));
    int32_t const silence_best =
        settings.silence_best > 0 ? std::min(settings.silence_best, model.weights.codewords) : best;
    for (size_t i = 0; i < states.size(); ++i) {
        TiedState const& t = states[i];
        if (t.codebook < 0 || t.codebook >= model.means.codebooks || t.matrix < 0 ||
            t.matrix >= model.transitions.matrices || t.position < 0 ||
            t.position >= model.transitions.from)
            return Fail(error, "tied state " + std::to_string(i) +
                                   " names a codebook, matrix or state the model lacks");
    }
    recipe.dim = model.dim();
    recipe.bands = settings.bands;
    recipe.atoms = settings.atoms;
    recipe.n1 = settings.n1;
    recipe.n2 = settings.n2;
    recipe.level1_cutoff = settings.level1_cutoff;
    recipe.level2_cutoff = settings.level2_cutoff;
    recipe.rank_prob = RankProbabilitiesFromKnots(settings.rank_knots, tied);
    recipe.num_leaves = tied;
    recipe.codebook_iterations = settings.codebook_iterations;
    recipe.codebook_fit = settings.codebook_by_weight
                              ? LabelerModelRecipe::CodebookFit::kKullbackLeiblerByWeight
                              : LabelerModelRecipe::CodebookFit::kKullbackLeibler;
    recipe.upper_levels = settings.upper_moment ? LabelerModelRecipe::UpperLevels::kMomentMatched
                                                : LabelerModelRecipe::UpperLevels::kRepresentative;
    recipe.gaussians.reserve(size_t(tied) * size_t(best * best * best));
    std::vector<int32_t> starts;
    int32_t first = 0;
    for (int32_t w : model.means.stream_dims) {
        starts.push_back(first);
        first += w;
    }
    for (int32_t state = 0; state < tied; ++state) {
        TiedState const& t = states[size_t(state)];
        std::vector<std::vector<StreamComponent>> parts;
        for (int32_t s = 0; s < 3; ++s)
            parts.push_back(
                StreamComponents(model, t.codebook, s, state,
                                 t.silence ? silence_best
                                 : s > 0 && settings.best_dynamic > 0
                                     ? std::min(settings.best_dynamic, model.weights.codewords)
                                     : best,
                                 settings.merge_iterations, settings.merge_spread / 100.0));
        if (settings.hard_fit > 0) {
            std::vector<float> const drawn =
                DrawStateFrames(model, t.codebook, state, kHardFitFrames, uint64_t(state) + 1);
            for (int32_t s = 0; s < 3; ++s)
                HardFitComponents(model, s, drawn, settings.hard_fit, parts[size_t(s)]);
        }
        std::vector<double> priors;
        bool const shift = settings.state_shift == 2 || (settings.state_shift == 1 && t.silence);
        if (shift || settings.prior_fit > 0) {
            int32_t const combinations =
                int32_t(parts[0].size() * parts[1].size() * parts[2].size());
            priors = FitPrototypePriors(
                model, t.codebook, state, parts,
                DrawStateFrames(model, t.codebook, state, std::max(256, 16 * combinations),
                                uint64_t(state) + 1),
                settings.prior_fit, shift, settings.shift_share / 100.0);
        }
        size_t prototype = 0;
        for (StreamComponent const& a : parts[0])
            for (StreamComponent const& b : parts[1])
                for (StreamComponent const& c : parts[2]) {
                    LabelerGaussian g;
                    g.leaf = state;
                    g.cls = t.silence ? 0 : 1;
                    g.gender = 2;
                    StreamComponent const* const pick[3] = {&a, &b, &c};
                    double log_weight = 0.0;
                    g.mean.resize(size_t(recipe.dim));
                    g.var.resize(size_t(recipe.dim));
                    for (int32_t s = 0; s < 3; ++s) {
                        log_weight += pick[s]->log_weight;
                        for (int32_t d = 0; d < model.means.stream_dims[size_t(s)]; ++d) {
                            g.mean[size_t(starts[size_t(s)] + d)] = pick[s]->mean[size_t(d)];
                            g.var[size_t(starts[size_t(s)] + d)] = pick[s]->var[size_t(d)];
                        }
                    }
                    g.weight = std::exp(priors.empty() ? log_weight : priors[prototype]);
                    ++prototype;
                    if (!(g.weight > 0.0))
                        return Fail(error, "a prototype of tied state " + std::to_string(state) +
                                               " has no weight left");
                    recipe.gaussians.push_back(std::move(g));
                }
        // The row of the state's matrix, scaled to a distribution.
        double row = 0.0;
        for (int32_t to = 0; to < model.transitions.to; ++to)
            row += model.transitions.at(t.matrix, t.position, to);
        if (!(row > 0.0))
            return Fail(error, "transition matrix " + std::to_string(t.matrix) + " row " +
                                   std::to_string(t.position) + " is empty");
        double const self = model.transitions.at(t.matrix, t.position, t.position) / row;
        double const next = model.transitions.at(t.matrix, t.position, t.position + 1) / row;
        recipe.transitions.emplace_back(self, next);
    }
    return true;
}

int32_t SilenceUpperCost(LabelerModel& labeler, double cost)
{
    // The priors hold twice the log weight: a level-2 prototype's is its
    // children's summed weight, each silence-class child's now counted at
    // exp(-cost) of it.
    double const keep = std::exp(-cost);
    std::vector<double> speech, silence;
    size_t next = 0;
    for (int32_t size : labeler.l2_map) {
        double sums[2] = {0.0, 0.0};
        for (int32_t k = 0; k < size; ++k, ++next)
            sums[labeler.prot2class[next] == 0 ? 1 : 0] +=
                std::exp(0.5 * double(labeler.l3_pr[next]));
        speech.push_back(sums[0]);
        silence.push_back(sums[1]);
    }
    int32_t count = 0;
    for (size_t j = 0; j < speech.size(); ++j) {
        if (silence[j] <= 0.0) continue;
        labeler.l2_pr[j] = float(2.0 * std::log(speech[j] + keep * silence[j]));
        ++count;
    }
    size_t cluster = 0;
    for (size_t i = 0; i < labeler.l1_map.size(); ++i) {
        double sums[2] = {0.0, 0.0};
        for (int32_t k = 0; k < labeler.l1_map[i]; ++k, ++cluster) {
            sums[0] += speech[cluster];
            sums[1] += silence[cluster];
        }
        if (sums[1] > 0.0) labeler.l1_pr[i] = float(2.0 * std::log(sums[0] + keep * sums[1]));
    }
    return count;
}

std::string RealSpeechCompositionDescription(std::string const& mel_filter_path)
{
    // One task: the PCM connector, the spectrum, the mel cepstrum, the
    // energy band (a copy of the log sum), running mean normalisation of
    // the cepstra (the copy as the energy band), the 39 features, the rank
    // labeler and the grammar search over the labeler's ranks.  Every
    // package object reaches its module through "package_translate".
    std::string const task = kRealTask;
    std::string text = std::string("language = ") + kRealLanguage +
                       ";\n"
                       "frame_size = 10;\n"
                       "sample_rate = 16000;\n"
                       "tasks = " +
                       task + ";\n";
    std::string const t = task + ".";
    text += t + "connectors = pcm;\n";
    text += t + "pcm.type = pcm_connector;\n";
    text += t + "pcm.audio_format = short_linear;\n";
    text += t + "pcm.frame_shift = " + std::to_string(kRealShift) + ";\n";
    text += t + "modules = \"fft + cep + band + norm + feat + labeler + search\";\n";
    text += t + "producers = search;\n";
    text += t + "fft.type = prod_fft;\n";
    text += t + "fft.input.1.source = pcm_connector;\n";
    text += t + "fft.sampling_rate = " + std::to_string(kRealRate) + ";\n";
    text += t + "fft.window_size = " + std::to_string(kRealWindow) + ";\n";
    text += t + "fft.window_shift = " + std::to_string(kRealShift) + ";\n";
    text += t + "fft.fft_size = " + std::to_string(kRealFftSize) + ";\n";
    text += t + "fft.window_type = hamming;\n";
    text += t + "fft.preemphasis_factor = 0.97;\n";
    text += t + "cep.type = prod_cep;\n";
    text += t + "cep.input.1.source = fft;\n";
    text += t + "cep.sampling_rate = " + std::to_string(kRealRate) + ";\n";
    text += t + "cep.filter_banks_number = 25;\n";
    text += t + "cep.max_filter_banks_number = 25;\n";
    text += t + "cep.cepstra_number = " + std::to_string(kRealCepstra) + ";\n";
    text += t + "cep.mel_filter = \"" + mel_filter_path + "\";\n";
    text += t + "band.type = matrix_mul;\n";
    text += t + "band.input.1.source = cep;\n";
    text += t + "band.number_context_frames = 0;\n";
    text += t + "band.matrix_extended = true;\n";
    text += t + "norm.type = block_adaptive_mnr2;\n";
    text += t + "norm.input.1.source = band;\n";
    text += t + "norm.enegry_band = " + std::to_string(kRealBands - 1) + ";\n";
    // A frame whose log sum is below 0 (the mean filter output below
    // 0 dB, a magnitude sum under one step of 16-bit audio) is digital
    // silence: every filter reads the module's -50 dB floor, 70 dB and more
    // below the quantisation noise of any recording, and such frames
    // dragged the segment's mean and read as no trained sound.  They take
    // the last frame above the floor instead (the initial mean before the
    // first).  Measured on the development set (engine WER before -> after;
    // the text-to-speech voices leave about a quarter of their frames at
    // exact zero): commands clean 12.4 -> 5.8 %, telephone band 28.9 ->
    // 19.0 %, digits clean 28.8 -> 30.8 %, telephone band 40.4 -> 39.1 %,
    // noise and the recordings unchanged; floors of -1000 and 200 gave
    // 30.9 and 31.5 % over the synthetic sets against 30.9 % at 0.
    // The three words the clean digits lose are all in the recordings of
    // the one voice that stops speaking into 0.3 s of exact zeros: the
    // last frame above the floor is the window that holds the speech's
    // last samples (its energy term about 26 below the recording's mean),
    // and its 28 or so copies make a fifth of the whole-utterance mean,
    // which moves every frame of the recording.  With those zeros cut off
    // the files, the clean digits make 28.8 %.  Leaving the repaired frames
    // out of the mean (which the normaliser does not do: it averages every
    // speech frame as repaired) measured clean digits 28.8 %, telephone
    // band 41.0 %, commands telephone band 18.2 %, all 29.9 %: the copies
    // move words between the sets rather than lose them.
    text += t + "norm.c0_floor = 0;\n";
    text += t + "norm.max_energy_floor = -1000000;\n";
    text += t + "feat.type = matrix_mul;\n";
    text += t + "feat.input.1.source = norm;\n";
    text += t + "feat.number_context_frames = " + std::to_string(kRealContext) + ";\n";
    text += t + "labeler.type = RLabelBQ;\n";
    text += t + "labeler.input.1.source = feat;\n";
    // Beams of the tree's coarse levels, wide enough for the crude scores
    // of their representatives.
    text += t + "labeler.delta_1 = 50;\n";
    text += t + "labeler.delta_2 = 50;\n";
    // The weight of the rank table's log10 values against the grammar's
    // transitions.  Word errors over the whole development set
    // (make_dev_set.py: digit and command phrases, clean, 10 dB noise and
    // telephone band) with the generator's 1/r rank table at the module's
    // 0.26 / 0.4 / 0.5 / 0.6: 57.5 / 48.2 / 46.7 / 46.7 %; from 0.26 to 0.5
    // every set and condition is better (deletions 294 -> 93, insertions
    // 11 -> 54), and past 0.5 the insertions grow (74 at 0.6) while digits
    // get worse.  With the rank table estimated from aligned speech
    // (RouteOneSettings::rank_knots) at 0.45 / 0.5 / 0.6 / 0.7: 46.3 /
    // 45.3 / 44.7 / 45.8 %, the clean digits best at 0.45 to 0.5.  Weighing
    // the transitions instead (the top-level "ac_weight") moves the same
    // balance: transitions at 0.5 equal ranks at 1.0.  The cards and
    // go-forward recordings stay without error throughout.  With the
    // labeler's budget of four codewords (RouteOneSettings) one cards
    // recording gets a word inserted at 0.4 and above (and at transitions
    // 0.8 to 1.3 against ranks 0.5); at 0.33 / 0.36 / 0.5 the set makes
    // 41.8 / 41.8 / 41.9 % word errors (0.33: clean digits 33.3 %, clean
    // commands 38.0 %), the cards without error below 0.4.  The grammar
    // search has no word insertion cost of its own: the rank weight against
    // the transitions is the balance there is.  Searching the labeler's own
    // scores (the labeler's "tertiary" output) instead of its ranks makes
    // 95 % word errors: a tied state the labeler scored no prototype of
    // gets the list's floor of -400 against about -150 for the best, and
    // the aligned state is such a state in a quarter of the frames at
    // three codewords, in an eighth at four.  With the mixtures reduced to
    // components (RouteOneSettings::merge_iterations) the cards stay
    // without error up to 0.7 at least; at three components 0.4 / 0.5 /
    // 0.6: 33.1 / 32.7 / 32.8 %, at four 0.25 / 0.33 / 0.45 / 0.5 / 0.55 /
    // 0.7: 37.6 / 34.1 / 32.8 / 32.6 / 32.7 / 33.5 % (deletions 93 -> 37,
    // insertions 27 -> 71 from 0.25 to 0.7); at three components with
    // codebooks by weight 0.42 / 0.5 / 0.6: 32.8 / 32.2 / 32.9 %.
    text += t + "labeler.ac_weight = 0.5;\n";
    // The rank a leaf the labeler did not list counts as.  The labeler
    // lists every active leaf (the grammar package's labeler the best 1625:
    // RealGrammarLabelerText), and the estimated table goes on falling
    // past rank 500 (listed leaves there are rarely the spoken state);
    // unlisted ones are rarer still.  Word errors over the development set
    // at 500 (the module's default) / 700 / 1000 / 1400 / 2000 / 3000:
    // 45.3 / 45.6 / 44.0 / 43.8 / 45.3 / 49.2 %; past 1000 the clean digits get worse
    // (39.7 % at 1000, 41.0 % at 1400, 44.9 % at 2000).  With four codewords
    // and the weight 0.33, at 500 / 700 / 1000 / 1400 / 2000: 46.1 / 42.6 /
    // 41.8 / 41.6 / 42.4 % (a cards word inserted at 2000).  With the
    // final labeler (three reduced components, codebooks by weight) at 700
    // / 1000 / 1500: 33.9 / 32.2 / 32.7 %.  Once frames of digital silence
    // no longer entered the normaliser's mean the balance moved: at the
    // weight 0.5, 1000 / 1250 / 1375 / 1500 / 1625 / 1750 / 2000 / 2500 give
    // all 30.0 / 29.9 / 30.0 / 29.9 / 29.7 / 29.8 / 29.8 / 29.7 % and
    // clean digits 30.8 / 28.8 / 28.8 / 28.2 / 27.6 / 28.8 / 28.8 / 28.8 %
    // (the peer's 28.8 %), commands in noise 40.5 / 38.8 / 40.5 / 38.0 /
    // 37.2 / 37.2 / 36.4 / 36.4 %, commands through the telephone band 19.0
    // / 21.5 / 20.7 / 20.7 / 20.7 / 20.7 / 20.7 / 20.7 %; from 1250 to 2500
    // at the weights 0.475 and 0.525 every set but one point (0.475 at
    // 1375: clean digits 29.5 %) is at or below the peer's figure, so 1625
    // sits inside that region rather than on its edge.
    text += t + "labeler.rank_no_thrsh = 1625;\n";
    text += t + "search.type = ViteCore;\n";
    text += t + "search.input.1.source = labeler;\n";
    text += "composition.search.source = search;\n";
    text += "package_translate." + t + "norm.init_file = mnr_init;\n";
    text += "package_translate." + t + "band.matrix_filename = band_matrix;\n";
    text += "package_translate." + t + "feat.matrix_filename = feature_matrix;\n";
    return text;
}

std::string RealGrammarLabelerText()
{
    std::string const t = std::string(kRealTask) + ".";
    std::string text;
    // The prototypes the labeler keeps at level 2 of its tree, below the
    // labeler object's 34,592 (RouteOneSettings); the level-3 scoring
    // follows this cut-off.  Measured on the development set with the
    // unlisted leaf at 1625, level 2 at 34,592 / 28,832 / 23,072 / 17,304
    // / 11,536 / 9,728 / 8,192 / 6,144 / 5,120 / 4,096 / 3,072: all 29.7 / 29.3 / 30.5 / 30.4
    // / 30.4 / 30.0 / 29.8 / 31.3 / 32.9 / 32.1 / 33.1 %, clean digits 27.6 / 28.2 / 28.8 / 30.8
    // / 29.5 / 29.5 / 27.6 / 27.6 / 29.5 / 30.1 / 31.4 % (the peer's 28.8
    // %); at 8,192 every set is at or below the peer's figure (commands in
    // noise 34.7 %, 1.02 times the peer's) for the weights 0.475 / 0.5 /
    // 0.525 with the unlisted leaf at 1625 and 1875, and below 8,192 the
    // commands in noise and through the telephone band lose.  Recognition
    // alone (the mean of the sets' real-time factors, one core) at 34,592 /
    // 8,192 / 6,144 / 4,096: 0.0209 / 0.0100 / 0.0088 / 0.0078, the peer's
    // 0.0160; level 1 at 256 / 384 / 512 costs the same.  On the
    // development set remade like real captures (the costs 2.5 for every
    // word) at 8,192 / 11,536 / 17,304: 40.3 / 39.0 / 39.4 %, with 10 / 9 /
    // 10 sets and conditions above the peer's errors (1.1 times in noise);
    // at 11,536 with no cost on a word the grammar leaves no choice of and
    // 2.5 / 3 on the others: 38.8 / 38.5 % against 39.8 / 39.3 % at 8,192,
    // 7 sets above either way, but recognition 1.21 times as long (the sum
    // of the sets' real-time factors 0.867 against 0.718, where the peer
    // takes about twice the engine's on most sets): it stays 8,192.
    // Measured again with the labeler of the moment-matched upper levels,
    // 9 components for the silence states and its rank table
    // (RouteOneSettings::rank_knots) on the development set with the
    // voices the model fits less well (8,476 words, the peer recogniser
    // 4,294 errors; sets and conditions that miss evaluate.py's bars / of
    // those the labeler before these met), level 2 at 8,192 / 9,728 /
    // 11,536 / 13,824: 3,596 (21 / 2) / 3,582 (23 / 2) / 3,565 (20 / 1) /
    // 3,575 (21 / 1) word errors; the commands padded with quiet 12 / 9 / 9
    // / 9 errors (the peer's 9), the prompts in white noise padded 26 / 35
    // / 36 / 33 (the peer's 26; two recordings of "add the folder to my
    // list" deleted); with the rank weight 0.65 at 9,728 / 11,536 / 13,824:
    // 3,632 / 3,656 / 3,647.  At 11,536 the fewest sets miss a bar.
    text += t + "labeler.level2_cutoff = 11536;\n";
    // The labeler lists the best 1625 leaves of a frame, not every active
    // one: a leaf past that rank counts as the unlisted rank (the
    // composition's "labeler.rank_no_thrsh"), as a leaf no prototype of
    // which was scored does, and the order of the rest is never needed.  With level 2 at 8,192,
    // lists of 256 / 512 / 1024 / 1625 / 2048 / 3072 / every leaf: all 32.4 / 31.1 / 30.1 / 29.6
    // / 29.8 / 29.8 / 29.8 %, clean digits 34.0 / 30.8 / 28.8 / 27.6 / 27.6
    // / 27.6 / 27.6 %; recognition alone 6 % faster at 1625 (0.0094 against
    // 0.0100 of real time) than with every leaf listed.
    text += t + "labeler.rank_cutoff = 1625;\n";
    return text;
}

std::string RealGrammarSearchText()
{
    std::string const t = std::string(kRealTask) + ".";
    std::string text;
    // The development set of real captures (make_dev_set.py: five grammars
    // and the test data's recordings, each clean, in white noise and in
    // babble at 10 dB and through the telephone band, unpadded and padded
    // with silence over a noise floor; 4,314 words) chose the grammar
    // package's balance anew: the rank weight, the unlisted rank and the
    // word cost (RealGrammarCosts) together.  Word errors over the whole set
    // with the whole utterance's mean removed, (rank weight, unlisted rank)
    // by the word cost 1 / 2 / 3 / 4:
    //   (0.5, 1625): 44.3 / 42.5 / 42.5 / 42.7 %  (the description's)
    //   (0.5, 2500): 44.2 / 42.7 / 41.7 / 42.1 %
    //   (0.5, 4000): 45.5 / 44.0 / 43.5 / 43.3 %
    //   (0.6, 1625): 45.1 / 43.2 / 41.4 / 42.0 %
    //   (0.6, 2500): 44.8 / 43.6 / 42.8 / 42.9 %
    //   (0.6, 4000): 46.4 / 44.8 / 43.9 / 43.7 %
    //   (0.7, 1625): 45.9 / 44.1 / 43.9 / 42.7 %
    //   (0.7, 2500): 46.7 / 44.7 / 43.7 / 43.4 %
    //   (0.8, 1625): 47.2 / 46.0 / 44.6 / 44.1 %
    //   (0.8, 2500): 47.8 / 46.2 / 45.4 / 44.7 %
    // (with the running mean every point is 1.5 to 3 points worse, best
    // 44.2 % at (0.6, 2500) and the cost 3).  The sets that stay above the
    // peer recogniser's figure are nearly the same at every point of the
    // region (the commands padded and through the telephone band, the
    // single words through the telephone band, and white noise everywhere);
    // among the points of the fewest (11 to 12 sets) the weight 0.6 with
    // the unlisted rank 2500 sits inside the region.  A higher weight and
    // unlisted rank lose fewer words in white noise (the search's words
    // hold against the silence there) and gain insertions in babble.
    // Then with the speech detector (RealGrammarSpeechText) and the rank
    // limit below, at (0.6, 2500) and the costs 2 / 2.5 / 3: 41.0 / 40.9 /
    // 40.4 %, at (0.65, 2500): 41.8 / 41.2 / 41.1 %; the limit of 4,000
    // states at (0.6, 2500): 41.9 / 41.7 / 41.2 %.
    text += t + "labeler.ac_weight = 0.6;\n";
    text += t + "labeler.rank_no_thrsh = 2500;\n";
    // The rank limit of the search (the module's 4,000 states): a grammar
    // of hundreds of alternatives starts that many paths at once, and in
    // the prompt grammar (565 alternatives) the limit cut the spoken one
    // early.  At 20,000, the clean prompts 18.6 -> 13.7 % and the
    // development set 42.8 -> 42.2 % (weight 0.6, unlisted rank 2500, cost
    // 3, no speech detector); widening the beams to 30 instead gained
    // nothing (42.4 %).
    text += t + "search.max_active_states = 20000;\n";
    return text;
}

std::string RealGrammarSpeechText()
{
    std::string const t = std::string(kRealTask) + ".";
    std::string text;
    // The energy detector marks the frames before the speech onset (less
    // its lead) and after its hang-over silence: the grammar search skips
    // them and the whole utterance's mean leaves them out, as a real
    // capture's quiet around the speech would otherwise make words of its
    // noise and move the mean ("five ten of clubs" for the first cards
    // recording with 0.4 s of quiet over a noise floor on either side).
    // Measured on the development set of real captures (rank weight 0.6,
    // unlisted rank 2500, word cost 3, the module's rank limit): without a
    // detector 42.8 %, white noise 52.6 %, babble padded 90.0 %; with it,
    // lead / hang-over 7 / 25 (the stack package's lead): 43.4 %, 25 / 25:
    // 41.1 %, 25 / 50: 41.6 %, 50 / 25: 41.7 %, 50 / 50: 42.0 %, white
    // noise 66.2 / 60.5 / 58.8 / 57.7 / 55.6 %, babble padded 61.6 / 59.0 /
    // 66.4 / 69.2 / 76.7 %: the detector takes the quiet of the padded sets
    // (babble, the telephone band) and cuts speech in white noise, where
    // the tracker's first estimate of the speech over the noise (30 dB)
    // takes the first second of noisy speech for the floor.  Its first
    // estimate at 5 / 10 / 15 / 20 dB (lead 25, hang-over 50; the padded and
    // white-noise conditions): white noise 51.4 / 51.4 / 51.4 / 51.4 % (58.0
    // % at 30), padded in babble 80.5 / 79.6 / 78.8 / 78.8 %, padded clean
    // 17.6 / 17.8 / 17.8 / 17.8 %; at 10 dB the hang-over 35 / 50 / 75:
    // 41.9 / 41.7 / 42.1 % there.  Then over the whole set with the
    // package's costs and rank limit: without a detector 42.6 %, the lead 10
    // / 15 / 25: 40.0 / 40.3 / 40.9 %, with 12 / 10 / 12 sets above the peer
    // recogniser's figure (the bar of 1.1 times in noise); 15 frames has
    // the fewest.
    text +=
        t + "modules = \"speech + gate + fft + cep + band + norm + feat + labeler + search\";\n";
    text += t + "speech.type = energy_silence_trace;\n";
    text += t + "speech.input.1.source = pcm_connector;\n";
    text += t + "speech.frame_shift = " + std::to_string(kRealShift) + ";\n";
    text += t + "speech.speech_lead = 15;\n";
    text += t + "speech.speech_lag = 50;\n";
    text += t + "speech.Sildet3_SNR_initial_estimate = 10;\n";
    // Every recording (every utterance) is heard on its own.
    text += t + "speech.segment_reset = true;\n";
    // Its decisions reach the engine's client: the server tells the clients
    // registered for the engine's state where the speech starts.
    text += t + "speech.make_speech_callback = true;\n";
    return text + RealSpeechGateText(kRealTask);
}

std::string RealSpeechGateText(std::string const& task)
{
    // The detector's own stream is both inputs: until its first speech
    // frame the gate passes its silence on (a status without samples);
    // there it moves the detector back to that frame and from then on reads
    // it as the data, each frame with the status the detector decided.  So
    // the spectrum reads what it read from the detector before, and the
    // client is handed the speech frames to save (the silence ones as
    // silence, which the server does not write).  The frame where the
    // speech starts is read twice, and its decision reaches the client's
    // speech call-back twice: the start of speech is taken once.
    std::string const t = task + ".";
    std::string text;
    text += t + "gate.type = spdet_filter;\n";
    text += t + "gate.input.1.source = speech;\n";
    text += t + "gate.input.2.source = speech;\n";
    text += t + "gate.input.2.name = primary;\n";
    text += t + "gate.make_save_audio_callback = true;\n";
    text += t + "fft.input.1.source = gate;\n";
    text += "composition.endpointed_audio.source = gate;\n";
    return text;
}

std::string RealSpeechMelFilterFile(RealSpeechModel const& model)
{
    FeatureSettings const& s = model.settings;
    return MelFilterFile(kRealRate, kRealFftSize, s.filters, s.lower_hz, s.upper_hz);
}

std::vector<uint32_t> RealSpeechPackageImage(
    LabelerModel const& labeler, RealSpeechModel const& model, std::string const& mel_filter_path,
    std::string const& extra_text,
    std::vector<std::pair<std::string, std::string>> const& extra_members)
{
    FeatureSettings const& s = model.settings;
    Kado::PackageBuilder package;
    std::string text = RealSpeechCompositionDescription(mel_filter_path);
    // The labeler's objects under its section; the transition model at the
    // top, where the composition's acoustic model reads it.
    for (std::string const& name : LabelerObjectNames(labeler)) {
        bool const shared = name == "transition_model" || name == "cpmapp";
        text += "package_translate." +
                std::string(shared ? "" : std::string(kRealTask) + ".labeler.") + name + " = " +
                name + ";\n";
    }
    text += extra_text;
    package.addParamString(text, nullptr);
    AddLabelerModel(package, labeler, "");
    auto add = [&package](std::string const& bytes, char const* name) {
        package.copyComponent("LIST", bytes.data(), int(bytes.size()), name);
    };
    add(PackedFloatVector(NormaliserInitialMean(s.cmn_init, kRealRate, kRealFftSize, s.filters,
                                                s.lower_hz, s.upper_hz, s.lifter)),
        "mnr_init");
    add(PackedMatrix(kRealBands, kRealBands, EnergyBandMatrix()), "band_matrix");
    add(PackedMatrix(kRealFeatures, kRealStacked, FeatureMatrix(s.filters, s.lifter)),
        "feature_matrix");
    add(RealSpeechMelFilterFile(model), "mel_filter");
    for (auto const& member : extra_members)
        add(member.second, member.first.c_str());
    package.finalize();
    std::vector<uint32_t> image(size_t(package.size()) / 4);
    package.dump(image.data(), package.size());
    return image;
}

bool RealSpeechFeatures(RealSpeechModel const& model, std::string const& mel_filter_path,
                        std::vector<int16_t> const& samples, bool batch,
                        std::vector<float>& features, std::string& error)
{
    features.clear();
    std::istringstream text(RealSpeechCompositionDescription(mel_filter_path));
    Kado::ParamSet const description(text, "real", "real");
    Kado::ParamSet const task(description, kRealTask, true);
    auto section = [&task](char const* name) { return Kado::ParamSet(task, name, true); };
    // The description is read as a package's text; the filter's name is
    // this program's own, any path.
    Kado::ParamSet cep = section("cep");
    cep.insert("mel_filter", mel_filter_path);
    Kado::ParamSet pcm_params = section("pcm");
    pcm_params.insert("buffer.size", int(samples.size() / kRealShift) + 16);
    Kado::Task owner("real_front_end");
    Kado::PcmConnector2 pcm(pcm_params, &owner);
    // The matrices and the initial mean come from bytes, as from the package.
    Kado::PackageObjectBuilder builder;
    FeatureSettings const& s = model.settings;
    std::string const band = PackedMatrix(kRealBands, kRealBands, EnergyBandMatrix());
    std::string const feat =
        PackedMatrix(kRealFeatures, kRealStacked, FeatureMatrix(s.filters, s.lifter));
    std::string const mean = PackedFloatVector(NormaliserInitialMean(
        s.cmn_init, kRealRate, kRealFftSize, s.filters, s.lower_hz, s.upper_hz, s.lifter));
    auto with_object = [&builder](Kado::ParamSet params, char const* key, std::string const& b) {
        params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                      static_cast<Kado::ObjectBuilderItf*>(&builder));
        params.insert(std::string(key) + ".data", "void*", static_cast<void const*>(b.data()));
        params.insert(std::string(key) + ".length", int(b.size()));
        return params;
    };
    Kado::ParamSet norm = section("norm");
    if (batch) norm.insert("cell_normalize", true);
    std::vector<std::unique_ptr<Kado::FrontEnd<float>>> types;
    std::vector<std::unique_ptr<Kado::FrontEndCtrl<float>>> chain;
    Kado::FrontEndItf<float>* input = &pcm;
    Kado::ParamSet const params[] = {section("fft"), cep,
                                     with_object(section("band"), "matrix_filename", band),
                                     with_object(norm, "init_file", mean),
                                     with_object(section("feat"), "matrix_filename", feat)};
    for (Kado::ParamSet const& p : params) {
        types.emplace_back(Kado::NewFrontEndG<float>(p));
        if (!types.back()) return Fail(error, "a front-end module could not be made");
        chain.emplace_back(types.back()->new_front_end_ctrl(Kado::ParamSet(), input));
        if (!chain.back() || chain.back()->get_error_info().is_error())
            return Fail(error, "a front-end module refused its settings");
        input = chain.back().get();
    }
    if (!pcm.open_segment(Kado::ParamSet())) return Fail(error, "the PCM connector refused");
    for (auto& module : chain)
        if (!module->open_segment(Kado::ParamSet()))
            return Fail(error,
                        "a module refused the segment: " + module->get_error_info().get_message());
    int const count = int(samples.size());
    if (pcm.load_data(samples.data(), count, false) != count || pcm.load_data(nullptr, 0, false))
        return Fail(error, "the PCM connector refused audio");
    Kado::FrontEndCtrl<float>& last = *chain.back();
    if (last.get_dim() != kRealFeatures)
        return Fail(error, "the front end gives another dimension");
    std::vector<float> frame(kRealFeatures);
    int rc = Kado::statusOkE;
    while (true) {
        Kado::DataStatus status(Kado::dataInvalidE);
        rc = last.read_frame(frame.data(), false, &status);
        if (rc != Kado::statusOkE) break;
        if (status == Kado::dataOkE) features.insert(features.end(), frame.begin(), frame.end());
    }
    if (rc != Kado::statusEofE)
        return Fail(error, "the front end stopped: " + last.get_error_info().get_message());
    for (auto& module : chain)
        module->close_segment();
    pcm.close_segment();
    return true;
}

}  // namespace kado_tools
