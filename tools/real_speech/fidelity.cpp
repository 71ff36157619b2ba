/*
 * Compares what a set of diagonal Gaussian prototypes says of a frame with what the full model
 * says, and refits the prototypes' weights to bring the two closer. Recordings named in
 * tab-separated lists become features, are aligned to their transcriptions with the full model's
 * scores, and are gathered as flat arrays that run in step, frame by frame. FitRecipeToFrames
 * takes those arrays and either moves the prototypes' weights towards the exact scores or shifts
 * whole states until their ranking agrees. Both fits leave means and variances alone. The
 * remaining functions count how often a state falls beyond given ranks and serve a package's
 * labeler with its search settings.
 */
#include "fidelity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "front_end.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"
#include "speech_set.h"

namespace kado_tools {

namespace {

// Each dimension of a log normal density adds -0.5 * (log(var) + this) to the part that does not
// depend on the frame.
double const kLogTwoPi = std::log(2.0 * 3.14159265358979323846);
// As the model's scores floor them (real_speech.cpp).
double const kVarianceFloor = 1e-4;

}  // namespace

// Flattens the model into running arrays ordered by codebook, stream, codeword and dimension, with
// one constant per density. score() walks them with counters that only go up, so the loops here
// and there must keep the same order.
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
                // The variances are read at the offset worked out from the means, so both must
                // share one layout.
                size_t const at = means.offset(book, s, c);
                double constant = 0.0;
                for (int32_t d = 0; d < means.stream_dims[size_t(s)]; ++d) {
                    // The floor keeps log(var) and 1 / var finite for a variance near zero: 1e-6
                    // is taken as 1e-4, which gives an inverse of 10000.
                    double const var =
                        std::max(double(model.variances.values[at + size_t(d)]), kVarianceFloor);
                    meanM.push_back(means.values[at + size_t(d)]);
                    inverseM.push_back(1.0 / var);
                    // Summed here once per density, so that score() has only the squared distances
                    // left to work out for a frame.
                    constant -= 0.5 * (std::log(var) + kLogTwoPi);
                }
                constantM.push_back(constant);
            }
    // The weights go by state first, then stream, then codeword, so that the sum over codewords in
    // score() reads one unbroken run. With 4 streams of 256 codewords, state 2 in stream 1 starts
    // at (2 * 4 + 1) * 256 = 2304.
    weightM.resize(states.size() * size_t(streams) * size_t(words));
    for (size_t state = 0; state < states.size(); ++state)
        for (int32_t s = 0; s < streams; ++s)
            for (int32_t c = 0; c < words; ++c)
                weightM[(state * size_t(streams) + size_t(s)) * size_t(words) + size_t(c)] =
                    std::exp(model.weights.log_weight(s, c, int32_t(state)));
    // Working space for one frame, overwritten by each call of score(). Threads therefore need a
    // scorer each, as ExactScoreRows gives them.
    topM.resize(size_t(means.codebooks) * size_t(streams));
    scaledM.resize(topM.size() * size_t(words));
}

// The log likelihood of frame x under each tied state: per stream the log of the weighted sum of
// its codewords' densities, added over the streams. The densities are worked out once per codebook
// and then shared by the states that use it; only the weights differ between those states. x must
// hold as many values as the stream widths add up to.
void ExactStateScorer::score(float const* x, std::vector<double>& out)
{
    GaussianParameters const& means = modelM.means;
    size_t const streams = size_t(means.streams), words = size_t(modelM.weights.codewords);
    // Neither counter is reset between streams or codebooks; they follow the order in which the
    // constructor appended its values.
    size_t value = 0, density = 0;
    for (size_t book = 0; book < size_t(means.codebooks); ++book) {
        // Where the current stream starts in x, the streams lying one after another: with widths 3
        // and 2 the second stream reads x[3] and x[4].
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
            // Scaling by the best density keeps the largest term at 1. Log densities of -800 and
            // -802 would both underflow to 0 if exponentiated as they are; scaled they become 1
            // and about 0.135, and the -800 is added back after the logarithm.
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
            // The weights are found by state but the densities by the state's codebook, so the two
            // offsets differ although both rows run over the same codewords.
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

// Keeps the Gaussians that can be scored and passes over those with a leaf out of range, a
// dimension unlike the first one's, or a weight that is not positive (NaN included). A leaf left
// with no prototype is still counted and scores minus infinity.
PrototypeLeafScorer::PrototypeLeafScorer(std::vector<LabelerGaussian> const& gaussians,
                                         int32_t leaves)
{
    if (!gaussians.empty()) dimM = int32_t(gaussians.front().mean.size());
    for (LabelerGaussian const& g : gaussians) {
        if (g.leaf < 0 || g.leaf >= leaves || int32_t(g.mean.size()) != dimM ||
            g.var.size() != g.mean.size() || !(g.weight > 0.0))
            continue;
        leafM.push_back(g.leaf);
        // The log weight is folded into the constant, so a prototype's score already includes it
        // and the best one of a leaf is chosen with the weights in play.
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

// Each leaf scores as its single best prototype, not as the sum over its prototypes. Nothing in
// the object is written, so several threads can share one scorer, as they do in FitLevelsByRank.
void PrototypeLeafScorer::score(float const* x, std::vector<double>& out) const
{
    // Leaves that no prototype reaches keep this value, and callers that do arithmetic on the
    // scores have to test for it.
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

// The zero-based position of a leaf is the number of strictly higher scores, so equal scores share
// a position. Among 5, 7, 7, 3 the leaf with 5 is at 2 and both leaves with 7 are at 0.
int32_t ScorePosition(std::vector<double> const& scores, int32_t leaf)
{
    double const own = scores[size_t(leaf)];
    int32_t above = 0;
    for (double v : scores)
        above += v > own ? 1 : 0;
    return above;
}

// Aligns the features to the chain with the full model's scores, then notes for each frame the
// aligned state, how many states score above it, and the best state. When no path comes back or
// there are no frames it returns false, with frames and aligned_scores left empty.
bool AlignExactly(RealSpeechModel const& model, std::vector<TiedState> const& states,
                  std::vector<ChainState> const& chain, std::vector<float> const& features,
                  ExactStateScorer& scorer, ExactFrames& frames,
                  std::vector<double>* aligned_scores)
{
    frames = ExactFrames();
    if (aligned_scores) aligned_scores->clear();
    size_t const count = features.size() / size_t(kRealFeatures);
    // The scores of all states are kept for the whole recording, because the path search reads
    // them first and the ranking afterwards needs them again.
    std::vector<std::vector<double>> all(count);
    for (size_t f = 0; f < count; ++f)
        scorer.score(features.data() + f * size_t(kRealFeatures), all[f]);
    // The search wants one score per chain position, so the callback looks up each position's tied
    // state; positions that share a state get the same score. The path that returns is read below
    // as tied states, not as chain positions.
    std::vector<int32_t> const path =
        AlignChainScored(model, states, chain, count, [&](size_t f, std::vector<double>& out) {
            out.resize(chain.size());
            for (size_t i = 0; i < chain.size(); ++i)
                out[i] = all[f][size_t(chain[i].tied)];
        });
    // A path of another length than the recording means that the chain could not be laid over it.
    if (path.size() != count || count == 0) return false;
    for (size_t f = 0; f < count; ++f) {
        std::vector<double> const& s = all[f];
        double const own = s[size_t(path[f])];
        int32_t above = 0;
        for (double v : s)
            above += v > own ? 1 : 0;
        frames.aligned.push_back(path[f]);
        if (aligned_scores) aligned_scores->push_back(own);
        frames.exact_rank.push_back(above);
        // Of equal scores max_element gives the first, so a tie goes to the lowest state number.
        frames.best.push_back(int32_t(std::max_element(s.begin(), s.end()) - s.begin()));
    }
    return true;
}

// The counts are plain sums, so recordings can be counted apart and joined in whatever order.
void FidelityCounts::add(FidelityCounts const& other)
{
    frames += other.frames;
    for (size_t k = 0; k < kFidelityRanks.size(); ++k) {
        exact[k] += other.exact[k];
        labeler[k] += other.labeler[k];
        best[k] += other.best[k];
    }
}

// Adds one frame to the misses at each rank limit. Positions start at 0, so a state at position 5
// is a miss for limit 5 but not for limit 6. A negative list position means the state was not in
// the list and is a miss at all limits; exact_rank has no such case, as the exact scores cover all
// states.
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

// The first place of the state in the list, or -1 when it is absent or the list is empty;
// CountFidelityFrame takes that -1 as beyond all limits.
int32_t ListPosition(short const* list, int32_t length, int32_t state)
{
    for (int32_t i = 0; i < length; ++i)
        if (list[i] == state) return i;
    return -1;
}

// Checks the image and reads its text before anything is published, so on failure builder and
// params stay as they came. After publishing, the labeler's own search settings are copied from
// the text into params.
bool ServePackageLabeler(std::vector<uint32_t> const& image, Kado::PackageObjectBuilder& builder,
                         Kado::ParamSet& params, std::string& error)
{
    // The image is counted in 32-bit words and the manager takes bytes: 1000 words are passed as
    // 4000.
    Kado::PackageMngr manager(image.data(), image.size() * 4);
    if (!manager.is_valid()) {
        error = "not a package";
        return false;
    }
    Kado::ParamSet text;
    // An exception from reading the text is turned into the false and reason that callers of this
    // function expect.
    try {
        manager.extractParamDump(text, std::string(), std::string());
    } catch (std::exception const& e) {
        error = std::string("the package's text: ") + e.what();
        return false;
    }
    PublishLabelerPackage(image, builder, params);
    Kado::ParamSet const labeler(text, std::string(kRealTask) + ".labeler", true);
    // A cutoff that is missing, or negative, is left out of params instead of being given a
    // default here. The two deltas below are set in either case, to 10 when the text does not name
    // them.
    for (char const* key : {"level1_cutoff", "level2_cutoff", "rank_cutoff"})
        if (labeler.find_int(key, -1) >= 0) params.insert(key, labeler.find_int(key, 0));
    for (char const* key : {"delta_1", "delta_2"})
        params.insert(key, labeler.find_float(key, 10.0));
    return true;
}

// One line of text: the number of frames, then aligned state, rank and best state for each. "2 17
// 0 17 40 3 12" is a frame of state 17 ranked first, then one of state 40 with three states above
// it and 12 the best. ParseExactFrames reads it back, so the order of the three must stay the same
// in both.
std::string ExactFramesText(ExactFrames const& frames)
{
    std::ostringstream out;
    out << frames.aligned.size();
    for (size_t f = 0; f < frames.aligned.size(); ++f)
        out << ' ' << frames.aligned[f] << ' ' << frames.exact_rank[f] << ' ' << frames.best[f];
    return out.str();
}

// Reads the text of ExactFramesText. A number that is missing or negative gives false, and frames
// may then hold the triples read before it. State numbers are not held against a model here, so
// the caller must know that the text belongs to its model.
bool ParseExactFrames(std::string const& text, ExactFrames& frames)
{
    frames = ExactFrames();
    std::istringstream in(text);
    size_t count = 0;
    // The limit of 16777216 frames turns away a broken count before the loop starts. It also
    // catches "-1", which the stream wraps to a huge unsigned value instead of refusing.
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

// Reads the table of lists and then the lists it names. Of a table row, column 0 is the set,
// column 1 the condition and column 3 the list's path; an empty filter lets all values through.
// Rows with too few columns are passed over without an error.
bool ReadDevLists(std::string const& dev, std::set<std::string> const& sets,
                  std::set<std::string> const& conditions, std::vector<DevList>& lists,
                  std::string& error)
{
    lists.clear();
    std::ifstream table(dev + "/sets.tsv");
    if (!table) {
        error = "no " + dev + "/sets.tsv";
        return false;
    }
    for (std::string line; std::getline(table, line);) {
        std::vector<std::string> const f = SplitItems(line, '\t');
        if (f.size() < 4) continue;
        if ((!sets.empty() && !sets.count(f[0])) ||
            (!conditions.empty() && !conditions.count(f[1])))
            continue;
        DevList list{f[0], f[1], {}};
        // A path that starts with a slash is used as it is, others are taken from the dev folder.
        std::ifstream in(f[3][0] == '/' ? f[3] : dev + "/" + f[3]);
        for (std::string row; std::getline(in, row);) {
            std::vector<std::string> const e = SplitItems(row, '\t');
            if (e.size() < 3) continue;
            // The voice column is optional. Rows without it share the one name "recorded", so
            // DevVoiceHalf treats them all as a single speaker and puts them in the same half.
            std::string const voice = e.size() > 3 ? e[3] : "recorded";
            list.entries.push_back({e[0], e[1], voice, SplitItems(e[2], ' ')});
        }
        lists.push_back(list);
    }
    return true;
}

// Splits the speakers in two by their place in sorted order, so the order of the lists does not
// matter. With speakers a, b and c, half 0 holds a and c, and half 1 holds b. What is returned are
// full voice names, and the raised voices of a speaker stay in that speaker's half, so the halves
// share no speaker.
std::set<std::string> DevVoiceHalf(std::vector<DevList> const& lists, int32_t half)
{
    // A voice raised in pitch and formants ("+300c") goes with the voice it
    // was made from.
    auto speaker = [](std::string const& voice) {
        // Only a plus sign, at least one digit and a final c count as a suffix: "v1+300c" becomes
        // "v1", while "v1+c" and "v1+3xc" stay whole and are speakers of their own.
        size_t const plus = voice.rfind('+');
        if (plus == std::string::npos || voice.size() < plus + 3 || voice.back() != 'c')
            return voice;
        for (size_t i = plus + 1; i + 1 < voice.size(); ++i)
            if (voice[i] < '0' || voice[i] > '9') return voice;
        return voice.substr(0, plus);
    };
    std::set<std::string> speakers, chosen;
    for (DevList const& list : lists)
        for (DevRecording const& entry : list.entries)
            speakers.insert(speaker(entry.voice));
    std::set<std::string> in_half;
    int32_t position = 0;
    for (std::string const& s : speakers)
        if (position++ % 2 == half) in_half.insert(s);
    for (DevList const& list : lists)
        for (DevRecording const& entry : list.entries)
            if (in_half.count(speaker(entry.voice))) chosen.insert(entry.voice);
    return chosen;
}

// Gathers the aligned frames of the listed recordings whose voice is wanted; an empty set of
// voices takes them all. A recording that cannot be read, or whose features or chain fail, ends
// the whole run with its path in the error, but one that merely finds no alignment is passed over.
// The arrays grow together, so frame f is at the same place in each, times its values per frame.
bool CollectAlignedFrames(RealSpeechModel const& model, std::vector<TiedState> const& states,
                          PhoneSet const& phones, PronunciationDictionary const& dictionary,
                          std::vector<DevList> const& lists, std::set<std::string> const& voices,
                          std::string const& mel_filter_path, AlignedFrames& frames,
                          std::string& error, int32_t rivals)
{
    frames = AlignedFrames();
    frames.rivals_per_frame = size_t(std::max(rivals, 0));
    ExactStateScorer scorer(model, states);
    for (DevList const& list : lists)
        for (DevRecording const& entry : list.entries) {
            if (!voices.empty() && !voices.count(entry.voice)) continue;
            std::vector<int16_t> samples;
            std::vector<float> features;
            std::vector<ChainState> chain;
            if (!ReadRecording(entry.path, samples, error) ||
                !RealSpeechFeatures(model, mel_filter_path, samples, true, features, error) ||
                !TranscriptionChain(phones, dictionary, entry.reference, chain, error)) {
                error = entry.path + ": " + error;
                return false;
            }
            ExactFrames exact;
            std::vector<double> scores;
            if (!AlignExactly(model, states, chain, features, scorer, exact, &scores)) continue;
            frames.features.insert(frames.features.end(), features.begin(), features.end());
            frames.state.insert(frames.state.end(), exact.aligned.begin(), exact.aligned.end());
            frames.exact.insert(frames.exact.end(), scores.begin(), scores.end());
            if (rivals <= 0) continue;
            // The states the exact scores put first, the aligned one left out.
            std::vector<double> all;
            std::vector<int32_t> order(states.size());
            // One more than asked for, since the aligned state may be among them and is then
            // dropped. For 3 rivals and the order 8, 2, 5, 9 with 5 aligned, the rivals are 8, 2
            // and 9.
            size_t const take = std::min(order.size(), size_t(rivals) + 1);
            for (size_t f = 0; f < exact.aligned.size(); ++f) {
                scorer.score(features.data() + f * size_t(kRealFeatures), all);
                for (size_t i = 0; i < order.size(); ++i)
                    order[i] = int32_t(i);
                // partial_sort does not keep the order of equal elements, so ties are settled by
                // state number to give the same rivals on each run.
                std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(take), order.end(),
                                  [&](int32_t a, int32_t b) {
                                      return all[size_t(a)] > all[size_t(b)] ||
                                             (all[size_t(a)] == all[size_t(b)] && a < b);
                                  });
                int32_t added = 0;
                for (size_t i = 0; i < take && added < rivals; ++i) {
                    if (order[i] == exact.aligned[f]) continue;
                    frames.rival_state.push_back(order[i]);
                    frames.rival_exact.push_back(all[size_t(order[i])]);
                    ++added;
                }
                // With fewer states than rivals the rest is filled with state -1.
                // FitPriorsToFrames finds a rival at f * rivals + k, which needs the same number
                // for each frame, and it passes over the -1.
                for (; added < rivals; ++added) {
                    frames.rival_state.push_back(-1);
                    frames.rival_exact.push_back(0.0);
                }
            }
        }
    return true;
}

// Moves the prototypes' log weights so that each state, scored as its best prototype, comes closer
// to its exact score on the frames. Each round finds the winning prototype of every pair and
// shifts it by its mean gap, drawn towards the mean gap of its state by pull. The Gaussians need
// leaves of 0 or more, positive weights and the dimension of the features. Without Gaussians or
// frames the recipe is unchanged.
void FitPriorsToFrames(AlignedFrames const& frames, int32_t rounds, double pull, double limit,
                       bool centre, LabelerModelRecipe& recipe)
{
    std::vector<LabelerGaussian>& gaussians = recipe.gaussians;
    if (gaussians.empty() || frames.state.empty()) return;
    size_t const dim = gaussians.front().mean.size();
    int32_t leaves = 0;
    for (LabelerGaussian const& g : gaussians)
        leaves = std::max(leaves, g.leaf + 1);
    std::vector<std::vector<size_t>> of_leaf(static_cast<size_t>(leaves));
    // Per prototype: its log weight, and the log density's constant, mean
    // and inverse variance.
    std::vector<double> prior, constant, mean, inverse;
    for (size_t p = 0; p < gaussians.size(); ++p) {
        LabelerGaussian const& g = gaussians[p];
        of_leaf[size_t(g.leaf)].push_back(p);
        prior.push_back(std::log(g.weight));
        double c = 0.0;
        for (size_t d = 0; d < dim; ++d) {
            double const var = std::max(g.var[d], kVarianceFloor);
            mean.push_back(g.mean[d]);
            inverse.push_back(1.0 / var);
            c -= 0.5 * (std::log(var) + kLogTwoPi);
        }
        constant.push_back(c);
    }
    // Every (frame, state) pair fitted: each frame's aligned state and its
    // rivals.  A pair's winner among its state's prototypes depends on the
    // priors: the densities are kept and the winners found again every
    // round.
    size_t const count = frames.state.size();
    size_t const rivals = frames.rivals_per_frame;
    std::vector<size_t> pair_frame;
    std::vector<int32_t> pair_state;
    std::vector<double> pair_exact;
    for (size_t f = 0; f < count; ++f) {
        pair_frame.push_back(f);
        pair_state.push_back(frames.state[f]);
        pair_exact.push_back(frames.exact[f]);
        for (size_t k = 0; k < rivals; ++k) {
            pair_frame.push_back(f);
            pair_state.push_back(frames.rival_state[f * rivals + k]);
            pair_exact.push_back(frames.rival_exact[f * rivals + k]);
        }
    }
    // Pair i owns density[first[i]] up to density[first[i + 1]], in the order of its state's list
    // in of_leaf. A filler rival or a state beyond the leaves gets an empty range, by which the
    // rounds know to skip it.
    std::vector<size_t> first(pair_state.size() + 1, 0);
    std::vector<double> density;
    for (size_t i = 0; i < pair_state.size(); ++i) {
        float const* x = frames.features.data() + pair_frame[i] * dim;
        if (pair_state[i] >= 0 && pair_state[i] < leaves)
            for (size_t p : of_leaf[size_t(pair_state[i])]) {
                double v = constant[p];
                for (size_t d = 0; d < dim; ++d) {
                    double const e = double(x[d]) - mean[p * dim + d];
                    v -= 0.5 * e * e * inverse[p * dim + d];
                }
                density.push_back(v);
            }
        first[i + 1] = density.size();
    }
    for (int32_t round = 0; round < rounds; ++round) {
        std::vector<double> gap(gaussians.size(), 0.0), wins(gaussians.size(), 0.0);
        std::vector<double> state_gap(size_t(leaves), 0.0), state_frames(size_t(leaves), 0.0);
        for (size_t i = 0; i < pair_state.size(); ++i) {
            if (first[i + 1] == first[i]) continue;
            std::vector<size_t> const& own = of_leaf[size_t(pair_state[i])];
            size_t winner = own.front();
            double best = -std::numeric_limits<double>::infinity();
            for (size_t j = 0; j < own.size(); ++j) {
                double const v = prior[own[j]] + density[first[i] + j];
                if (v > best) {
                    best = v;
                    winner = own[j];
                }
            }
            // The cap stops a few frames with huge gaps from deciding the mean: with a limit of
            // 20, an exact score of -40 against a best of -90 counts as 20, not 50.
            double const g = std::min(limit, std::max(-limit, pair_exact[i] - best));
            gap[winner] += g;
            wins[winner] += 1.0;
            state_gap[size_t(pair_state[i])] += g;
            state_frames[size_t(pair_state[i])] += 1.0;
        }
        for (size_t leaf = 0; leaf < size_t(leaves); ++leaf) {
            // A state with no pairs gives no evidence and keeps its priors; this also avoids a
            // division by zero.
            if (state_frames[leaf] <= 0.0) continue;
            double const moved = state_gap[leaf] / state_frames[leaf];
            for (size_t p : of_leaf[leaf]) {
                // The pull acts like that many extra wins with the state's mean gap. Three wins
                // with gaps summing to 6, a pull of 1 and a state mean of 1 give (6 + 1) / 4 =
                // 1.75. A prototype that won nothing moves by the state's mean, and with a pull of
                // 0 that case has to be chosen apart, as n is then 0.
                double const n = wins[p] + pull;
                prior[p] += n > 0.0 ? (gap[p] + pull * moved) / n : moved;
            }
        }
    }
    // Takes each leaf's mean change back out, so the fit alters only the balance among its
    // prototypes and not the level of the leaf against others. Changes of +3 and +1 become +1 and
    // -1; a leaf with a single prototype ends where it began.
    if (centre)
        for (std::vector<size_t> const& own : of_leaf) {
            double moved = 0.0;
            for (size_t p : own)
                moved += prior[p] - std::log(gaussians[p].weight);
            for (size_t p : own)
                prior[p] -= moved / double(own.size());
        }
    // The weights are not scaled to sum to 1 within a leaf: their common level carries part of the
    // fit.
    for (size_t p = 0; p < gaussians.size(); ++p)
        gaussians[p].weight = std::exp(prior[p]);
}

// The exact score of every state for every frame, one row of states.size() floats per frame. The
// table can be large: 100000 frames of 5000 states take 2 GB.
std::vector<float> ExactScoreRows(RealSpeechModel const& model,
                                  std::vector<TiedState> const& states, AlignedFrames const& frames,
                                  int32_t threads)
{
    size_t const count = frames.state.size();
    size_t const width = states.size();
    size_t const workers = size_t(std::max(threads, 1));
    std::vector<float> rows(count * width);
    auto fill = [&](size_t worker) {
        // Each thread has its own scorer because score() writes to the scorer's working space.
        ExactStateScorer scorer(model, states);
        std::vector<double> scores;
        // The threads take frames in turn, so with 3 of them thread 1 fills rows 1, 4, 7 and so
        // on. No row is written by two threads, and no lock is needed.
        for (size_t f = worker; f < count; f += workers) {
            scorer.score(frames.features.data() + f * size_t(kRealFeatures), scores);
            std::copy(scores.begin(), scores.begin() + std::ptrdiff_t(width),
                      rows.begin() + std::ptrdiff_t(f * width));
        }
    };
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w)
        pool.emplace_back(fill, w);
    for (std::thread& t : pool)
        t.join();
    return rows;
}

// Fits one level per state, added to the log weights of all its prototypes, so that an anchor
// state outscores the states the exact scores put below it. The anchors are a frame's aligned
// state (2), its best exact state (3), or both for other values. States marked in held keep their
// level. The recipe is left alone when exact does not hold one value per frame and state. progress
// gets rounds + 1 entries, the first from before any step.
void FitLevelsByRank(AlignedFrames const& frames, std::vector<float> const& exact, int32_t states,
                     int32_t rounds, double pull, double limit, LabelerModelRecipe& recipe,
                     int32_t threads, std::vector<std::pair<double, double>>* progress,
                     int32_t anchors, std::vector<bool> const* held)
{
    if (progress) progress->clear();
    std::vector<LabelerGaussian>& gaussians = recipe.gaussians;
    size_t const count = frames.state.size();
    if (gaussians.empty() || count == 0 || states <= 0 || exact.size() != count * size_t(states))
        return;
    size_t const dim = gaussians.front().mean.size();
    int32_t const leaves = states;
    size_t const width = size_t(leaves);
    size_t const workers = size_t(std::max(threads, 1));
    // Every frame's score of every state as its best prototype, and the
    // state the exact scores put first.
    std::vector<float> labeled(count * width);
    std::vector<int32_t> best(count, 0);
    // The prototypes are scored once, with the weights they came with. A level shifts all
    // prototypes of a state alike, so the best one stays the best and the rounds need only add the
    // level to the stored score.
    PrototypeLeafScorer const leaf_scorer(gaussians, leaves);
    auto fill = [&](size_t worker) {
        std::vector<double> scores;
        for (size_t f = worker; f < count; f += workers) {
            leaf_scorer.score(frames.features.data() + f * dim, scores);
            std::copy(scores.begin(), scores.end(), labeled.begin() + std::ptrdiff_t(f * width));
            float const* row = exact.data() + f * width;
            best[f] = int32_t(std::max_element(row, row + width) - row);
        }
    };
    {
        std::vector<std::thread> pool;
        for (size_t w = 0; w < workers; ++w)
            pool.emplace_back(fill, w);
        for (std::thread& t : pool)
            t.join();
    }
    std::vector<double> level(width, 0.0);
    // One pass over the frames: each state's pushes and shares, and the
    // frames counted for progress.
    struct Sums {
        std::vector<double> push, share;
        double first = 0.0, beyond = 0.0;
    };
    // Handles one thread's share of the frames and writes only to its own sums. The levels are
    // read here and change only after all threads have been joined.
    auto pass = [&](size_t worker, Sums& sums) {
        sums.push.assign(width, 0.0);
        sums.share.assign(width, 0.0);
        std::vector<double> score(width);
        for (size_t f = worker; f < count; f += workers) {
            float const* own = labeled.data() + f * width;
            float const* truth = exact.data() + f * width;
            for (size_t s = 0; s < width; ++s)
                score[s] = double(own[s]) + level[s];
            int32_t const aligned = frames.state[f];
            int32_t const pair[2] = {aligned, best[f]};
            for (int32_t k = 0; k < 2; ++k) {
                int32_t const x = pair[k];
                // When the aligned state is also the best one it is met at k 0 and skipped at k 1,
                // so it does not weigh twice.
                if (x < 0 || x >= leaves || (k == 1 && x == aligned)) continue;
                // For 3 the test is on the state and not on k, because a best state that is also
                // the aligned one comes up only at k 0.
                bool const fitted = anchors == 2 ? k == 0 : anchors == 3 ? x == best[f] : true;
                double const mine = score[size_t(x)];
                // A state without prototypes scores minus infinity, which no level can lift.
                if (!std::isfinite(mine)) continue;
                // Only states with a strictly lower exact score compete with the anchor. Those the
                // exact scores put level with it or above may stay above it without a push.
                float const bar = truth[x];
                double top = mine;
                int32_t above = 0;
                for (size_t s = 0; s < width; ++s) {
                    if (score[s] > mine) ++above;
                    if (truth[s] < bar && score[s] > top) top = score[s];
                }
                // Progress is counted before the check for fitted anchors, so the figures mean the
                // same whichever anchors are being fitted.
                if (k == 0 && above > 255) sums.beyond += 1.0;
                if (x == best[f] && above == 0) sums.first += 1.0;
                if (!fitted) continue;
                // A softmax over the anchor and its competitors, taken relative to the highest of
                // them so that no exponent is above 0 and none can overflow.
                double total = 0.0;
                for (size_t s = 0; s < width; ++s)
                    if (truth[s] < bar && std::isfinite(score[s]))
                        total += std::exp(score[s] - top);
                double const self = std::exp(mine - top);
                total += self;
                // The anchor is pushed up by the share it lacks, and the competitors are pushed
                // down by theirs, so the pushes of one anchor cancel out. An anchor level with a
                // single competitor has self 1 and total 2: it gets +0.5 and the other -0.5. An
                // anchor far ahead gets almost nothing.
                sums.push[size_t(x)] += 1.0 - self / total;
                sums.share[size_t(x)] += 1.0;
                for (size_t s = 0; s < width; ++s)
                    if (truth[s] < bar && std::isfinite(score[s])) {
                        double const p = std::exp(score[s] - top) / total;
                        sums.push[s] -= p;
                        sums.share[s] += p;
                    }
            }
        }
    };
    // The extra pass at the end only measures the final levels; the loop leaves before it could
    // change them.
    for (int32_t round = 0; round <= rounds; ++round) {
        std::vector<Sums> sums(workers);
        std::vector<std::thread> pool;
        for (size_t w = 0; w < workers; ++w)
            pool.emplace_back(pass, w, std::ref(sums[w]));
        for (std::thread& t : pool)
            t.join();
        for (size_t w = 1; w < workers; ++w) {
            for (size_t s = 0; s < width; ++s) {
                sums[0].push[s] += sums[w].push[s];
                sums[0].share[s] += sums[w].share[s];
            }
            sums[0].first += sums[w].first;
            sums[0].beyond += sums[w].beyond;
        }
        if (progress)
            progress->emplace_back(sums[0].first / double(count), sums[0].beyond / double(count));
        if (round == rounds) break;
        for (size_t s = 0; s < width; ++s) {
            // The summed shares say how much evidence a state has, and pull damps states with
            // little. A push of 0.5 with a share of 1 and a pull of 1 gives a step of 0.5 * 0.5 /
            // 2 = 0.125. A state with neither share nor pull is skipped, as the division would be
            // by zero.
            double const counted = sums[0].share[s] + pull;
            if (!(counted > 0.0) || (held && s < held->size() && (*held)[s])) continue;
            double const step = 0.5 * sums[0].push[s] / counted;
            // The limit holds for the whole level and not for the single step, so a state cannot
            // drift further than this over many rounds.
            level[s] = std::min(limit, std::max(-limit, level[s] + step));
        }
    }
    // Multiplying by exp(level) adds the level to each log weight of the leaf and keeps the ratios
    // within it; a level of 0.693 about doubles the weights.
    for (LabelerGaussian& g : gaussians)
        if (g.leaf >= 0 && g.leaf < leaves) g.weight *= std::exp(level[size_t(g.leaf)]);
}

// Runs the ranking fit once, or twice when a second number of rounds is set. silence has one flag
// per state, and its size is taken as the number of states, so it must match the width of the rows
// in exact.
void FitLevelsInStages(AlignedFrames const& frames, std::vector<float> const& exact,
                       std::vector<bool> const& silence, RouteOneSettings const& settings,
                       LabelerModelRecipe& recipe, std::vector<std::pair<double, double>>* progress)
{
    int32_t const states = int32_t(silence.size());
    // 4 (both anchors) and 5 (the best state alone): the silence and
    // noise states keep their levels.
    std::vector<bool> const none(silence.size(), false);
    std::vector<bool> const& held = settings.frame_fit_rank >= 4 ? silence : none;
    std::vector<std::pair<double, double>> stage;
    // A setting of 5 is passed on as anchors 3, the best state alone. The value 4 goes through as
    // it is and, being neither 2 nor 3, fits both anchors.
    FitLevelsByRank(frames, exact, states, settings.frame_fit, settings.frame_fit_pull,
                    settings.frame_fit_limit, recipe, 3, progress ? &stage : nullptr,
                    settings.frame_fit_rank == 5 ? 3 : settings.frame_fit_rank, &held);
    if (progress) *progress = stage;
    if (settings.frame_fit_second <= 0) return;
    // The second stage starts from the levels the first left in the
    // prototypes' weights.
    FitLevelsByRank(frames, exact, states, settings.frame_fit_second, settings.frame_fit_pull,
                    settings.frame_fit_limit, recipe, 3, progress ? &stage : nullptr, 3, &silence);
    // FitLevelsByRank clears stage before filling it, so only the second stage's entries are
    // appended here. Its first entry measures the levels the first stage ended with.
    if (progress) progress->insert(progress->end(), stage.begin(), stage.end());
}

// Chooses the fit by frame_fit_rank: 0 compares score values for the aligned states and their
// rivals, other settings compare rankings and need the exact scores of all states, which are
// worked out here for the purpose.
void FitRecipeToFrames(RealSpeechModel const& model, std::vector<TiedState> const& states,
                       AlignedFrames const& frames, RouteOneSettings const& settings,
                       LabelerModelRecipe& recipe)
{
    if (settings.frame_fit_rank == 0) {
        FitPriorsToFrames(frames, settings.frame_fit, settings.frame_fit_pull,
                          settings.frame_fit_limit, settings.frame_fit_centre != 0, recipe);
        return;
    }
    std::vector<std::pair<double, double>> progress;
    std::vector<bool> silence(states.size(), false);
    for (size_t s = 0; s < states.size(); ++s)
        silence[s] = states[s].silence;
    FitLevelsInStages(frames, ExactScoreRows(model, states, frames), silence, settings, recipe,
                      &progress);
    for (size_t r = 0; r < progress.size(); ++r)
        std::printf("ranking round %zu: best first %.1f %%, aligned beyond 255 %.1f %%\n", r,
                    100.0 * progress[r].first, 100.0 * progress[r].second);
}

}  // namespace kado_tools
