/*
 * Finds at which rank a labeler lists the tied state aligned to a frame, and turns the counts of
 * those ranks into probability tables. A transcription becomes a chain of tied states, a Viterbi
 * pass assigns one of them to each frame, and the labeler's list for the frame is searched for
 * that state. The counts are then smoothed into a table over all leaves, which can be reduced to
 * knots and rebuilt, or into the shorter stack decoder table that ends in a floor. Counting needs
 * the served labeler set up first, because that step also writes the filter file handed to the
 * feature computation.
 */
#include "rank_table.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "front_end.h"
#include "grammar_front.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"
#include "rlabelbq_kado.h"
#include "tied_states.h"

namespace kado_tools {

namespace {

double const kLogTwoPi = std::log(2.0 * 3.14159265358979323846);
// Lower bound on a variance, so that neither its logarithm nor the division by it becomes
// infinite. The constant terms and the per-frame distances must use the same bound, or the
// densities would no longer be normalised.
double const kVarianceFloor = 1e-4;
// The logarithm of probability zero. Adding finite scores leaves it unchanged, so an impossible
// path stays impossible, and std::isfinite tells it from a real score.
double const kNone = -std::numeric_limits<double>::infinity();

// Lets a caller store the reason and return false in one statement. The reason may be built from
// error itself, as in path + ": " + error, because that string is complete before the assignment.
bool Fail(std::string& error, std::string const& reason)
{
    error = reason;
    return false;
}

std::string Lower(std::string s)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char above 127 can be.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ln N(x; mean, var) of every codeword of the codebooks the chain uses, per
// frame, and from them the states' scores: the best codeword's weighted
// density per stream (the Viterbi approximation of the mixture), summed
// over the streams.
class ChainScorer {
public:
    // Does the work that does not depend on the frame once, so that score() only adds distances.
    // The model is kept by reference and must outlive the scorer; the list of tied states is
    // copied.
    ChainScorer(RealSpeechModel const& model, std::vector<TiedState> const& states,
                std::vector<int32_t> const& tied)
        : modelM(model), tiedM(tied)
    {
        GaussianParameters const& means = model.means;
        // The set holds each codebook once, however many chain states share it, so its densities
        // are computed once per frame. bookOf keeps one entry per chain position, duplicates
        // included, to find the codebook again.
        for (int32_t t : tied)
            books.insert(states[size_t(t)].codebook);
        for (int32_t t : tied)
            bookOf.push_back(states[size_t(t)].codebook);
        // Constant term and inverse variances of every used codeword.
        for (int32_t book : books) {
            for (int32_t s = 0; s < means.streams; ++s) {
                for (int32_t c = 0; c < model.weights.codewords; ++c) {
                    size_t const at = means.offset(book, s, c);
                    // The part of the log density that is the same for every frame: minus half of
                    // ln(var) + ln(2 pi), summed over the stream's dimensions.
                    double k = 0.0;
                    for (int32_t d = 0; d < means.stream_dims[size_t(s)]; ++d) {
                        double const var = std::max(double(model.variances.values[at + size_t(d)]),
                                                    kVarianceFloor);
                        k -= 0.5 * (std::log(var) + kLogTwoPi);
                    }
                    constant[Key(book, s, c)] = k;
                }
            }
        }
        // Log weights of every chain state, stream-major.
        for (int32_t t : tied)
            for (int32_t s = 0; s < means.streams; ++s)
                for (int32_t c = 0; c < model.weights.codewords; ++c)
                    logWeight.push_back(model.weights.log_weight(s, c, t));
    }

    // Scores of the chain's tied states (in the order given) for frame x.
    void score(float const* x, std::vector<double>& out)
    {
        GaussianParameters const& means = modelM.means;
        int32_t const words = modelM.weights.codewords;
        // Log densities by codebook, each row indexed by s * words + c. This is the order in which
        // logWeight holds a state's weights, so one index serves both below.
        std::map<int32_t, std::vector<double>> logN;
        for (int32_t book : books) {
            std::vector<double>& row = logN[book];
            row.resize(size_t(means.streams) * size_t(words));
            // Start of the current stream within x: the streams' features lie one after the other,
            // so it advances by each stream's width.
            int32_t first = 0;
            for (int32_t s = 0; s < means.streams; ++s) {
                int32_t const width = means.stream_dims[size_t(s)];
                for (int32_t c = 0; c < words; ++c) {
                    size_t const at = means.offset(book, s, c);
                    double v = constant[Key(book, s, c)];
                    for (int32_t d = 0; d < width; ++d) {
                        double const var = std::max(double(modelM.variances.values[at + size_t(d)]),
                                                    kVarianceFloor);
                        double const e = x[first + d] - means.values[at + size_t(d)];
                        v -= 0.5 * e * e / var;
                    }
                    row[size_t(s) * size_t(words) + size_t(c)] = v;
                }
                first += width;
            }
        }
        // The scores start at zero because the streams' logarithms are summed into them, which
        // multiplies the streams' densities.
        out.assign(tiedM.size(), 0.0);
        size_t const per = size_t(means.streams) * size_t(words);
        for (size_t i = 0; i < tiedM.size(); ++i) {
            std::vector<double> const& row = logN[bookOf[i]];
            // Weights of chain position i: each position owns a block of streams * words entries,
            // in the order of the tied list.
            double const* w = &logWeight[i * per];
            for (int32_t s = 0; s < means.streams; ++s) {
                double best = kNone;
                for (int32_t c = 0; c < words; ++c) {
                    size_t const k = size_t(s) * size_t(words) + size_t(c);
                    // Weight and density are both logarithms, so their sum is the weighted
                    // density. Taking the maximum instead of adding the codewords' densities
                    // avoids an exponential per codeword.
                    best = std::max(best, w[k] + row[k]);
                }
                out[i] += best;
            }
        }
    }

private:
    static int64_t Key(int32_t book, int32_t s, int32_t c)
    {
        // Packs the three indices into one map key. Keys are distinct only while s is below 16 and
        // c below 65536. For example book 2, stream 1, codeword 5 gives (2 * 16 + 1) * 65536 + 5 =
        // 2162693.
        return (int64_t(book) * 16 + s) * 65536 + c;
    }

    RealSpeechModel const& modelM;
    std::vector<int32_t> tiedM;
    std::set<int32_t> books;
    std::vector<int32_t> bookOf;
    std::map<int64_t, double> constant;
    std::vector<double> logWeight;
};

}  // namespace

// Loads all that an alignment needs, stopping at the first step that fails, with that step's
// reason in error. Outputs of earlier steps may be filled by then, so they are of use only when
// the result is true.
bool LoadAlignmentModel(std::string const& model_dir, RealSpeechModel& model,
                        std::vector<TiedState>& states, PhoneSet& phones,
                        PronunciationDictionary& dictionary, std::string& error)
{
    std::string const folder = AcousticModelFolder(model_dir);
    std::string bytes, text;
    // The order matters: the bytes of the mdef file are read once and then parsed twice, for the
    // tied states and for the phones, and the dictionary text must be read before it is parsed.
    return LoadRealSpeechModel(folder, model, error) &&
           ReadModelFile(folder + "/mdef", bytes, error) && ReadTiedStates(bytes, states, error) &&
           phones.read(bytes, error) &&
           ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) &&
           dictionary.read(text, error);
}

// Lays out the words as one line of states with an optional silence before, between and after
// them. With three states per phone, one word of two phones gives 12 states: silence at 0 to 2,
// the word at 3 to 8, silence at 9 to 11. On failure the chain may be left partly built.
bool TranscriptionChain(PhoneSet const& phones, PronunciationDictionary const& dictionary,
                        std::vector<std::string> const& words, std::vector<ChainState>& chain,
                        std::string& error)
{
    chain.clear();
    int32_t const sil = phones.silence();
    if (sil < 0) return Fail(error, "the phone set has no silence");
    std::vector<int32_t> const silence = phones.tied_states(sil);
    // Appends the silence states and marks only the first as optional, with skip_to the index just
    // past the last. In the 12-state example these are 3 for the leading silence and 12, the
    // chain's size, for the final one; AlignChainScored relies on that. The silence phone must
    // have at least one state, as chain[first] is written.
    auto optional_silence = [&]() {
        size_t const first = chain.size();
        for (int32_t t : silence)
            chain.push_back(ChainState{t, false, -1});
        chain[first].optional = true;
        chain[first].skip_to = int32_t(chain.size());
    };
    optional_silence();
    for (std::string const& word : words) {
        // The word is looked up as written first, and in lower case only when that finds nothing,
        // so an entry with the exact spelling wins.
        auto const* prons = dictionary.find(word);
        if (!prons) prons = dictionary.find(Lower(word));
        if (!prons || prons->empty()) return Fail(error, "no pronunciation of \"" + word + "\"");
        std::vector<int32_t> base;
        // Only the first pronunciation is used, which is the plain one; the variants take no part
        // in the alignment.
        for (std::string const& p : prons->front()) {
            int32_t const b = phones.base_id(p);
            if (b < 0) return Fail(error, "the model lacks the phone \"" + p + "\"");
            base.push_back(b);
        }
        size_t const n = base.size();
        for (size_t i = 0; i < n; ++i) {
            // The test for a one-phone word comes first, because its phone is both the first and
            // the last of the word.
            WordPosition const position = n == 1       ? WordPosition::kSingle
                                          : i == 0     ? WordPosition::kBegin
                                          : i + 1 == n ? WordPosition::kEnd
                                                       : WordPosition::kInternal;
            bool fallback = false;
            // The outer phones of a word take silence as their missing context, even when the
            // aligner later skips the silence between two words. The chain therefore has one fixed
            // set of states per word, whatever its neighbours are.
            int32_t const id = ChooseTriphone(phones, base[i], i == 0 ? sil : base[i - 1],
                                              i + 1 == n ? sil : base[i + 1], position, fallback);
            for (int32_t t : phones.tied_states(id))
                chain.push_back(ChainState{t, false, -1});
        }
        optional_silence();
    }
    return true;
}

// Aligns features with the scores of the model itself and returns one tied state per frame, or
// nothing for an empty chain. The frame count is a whole division, so floats beyond the last full
// frame are not used.
std::vector<int32_t> AlignChain(RealSpeechModel const& model, std::vector<TiedState> const& states,
                                std::vector<ChainState> const& chain,
                                std::vector<float> const& features)
{
    std::vector<int32_t> tied;
    for (ChainState const& c : chain)
        tied.push_back(c.tied);
    if (tied.empty()) return {};
    ChainScorer scorer(model, states, tied);
    // The scorer gets the tied states in chain order, so its scores line up with the chain
    // positions. The callback holds references to locals, which is sound because it is only called
    // before this function returns.
    return AlignChainScored(model, states, chain, features.size() / size_t(kRealFeatures),
                            [&](size_t f, std::vector<double>& obs) {
                                scorer.score(features.data() + f * size_t(kRealFeatures), obs);
                            });
}

// Viterbi search for the best path through the chain, with the observation scores supplied by the
// caller. chain_scores is called once per frame in rising order and must fill its vector with one
// log score per chain position. The result holds tied-state ids, not chain positions, and is empty
// when no path reaches an end in the given frames.
std::vector<int32_t> AlignChainScored(
    RealSpeechModel const& model, std::vector<TiedState> const& states,
    std::vector<ChainState> const& chain, size_t frames,
    std::function<void(size_t, std::vector<double>&)> const& chain_scores)
{
    size_t const n = chain.size();
    if (n == 0 || frames == 0) return {};
    // ln p(stay) and ln p(go on) of every chain state.
    std::vector<double> stay(n), go(n);
    // The row of the transition matrix is divided by its sum, so it need not be normalised:
    // entries 3 and 1 give 0.75 and 0.25. A row of zeros gives NaN, which fails the test for > 0
    // and so becomes kNone like a zero entry. The matrix needs a column after the last state,
    // since that state reads position + 1.
    for (size_t i = 0; i < n; ++i) {
        TiedState const& t = states[size_t(chain[i].tied)];
        double row = 0.0;
        for (int32_t j = 0; j < model.transitions.to; ++j)
            row += model.transitions.at(t.matrix, t.position, j);
        double const self = model.transitions.at(t.matrix, t.position, t.position) / row;
        double const next = model.transitions.at(t.matrix, t.position, t.position + 1) / row;
        stay[i] = self > 0.0 ? std::log(self) : kNone;
        go[i] = next > 0.0 ? std::log(next) : kNone;
    }
    // Arcs into each state: from i - 1, and over an optional silence from
    // the state before it.
    std::vector<std::vector<int32_t>> from(n);
    for (size_t i = 1; i < n; ++i)
        from[i].push_back(int32_t(i - 1));
    // In a chain with a word at 3 to 8, silence at 9 to 11 and the next word at 12, state 12 can
    // be entered from 11 and also from 8. A leading silence has no state before it and a final one
    // no state after it; the start and end conditions cover those two.
    for (size_t i = 0; i < n; ++i)
        if (chain[i].optional && i > 0 && size_t(chain[i].skip_to) < n)
            from[size_t(chain[i].skip_to)].push_back(int32_t(i - 1));
    std::vector<double> score(n, kNone), next(n), obs;
    // The predecessor of each chain position in each frame, one row of n per frame, with -1 for
    // none. Unlike the scores, which need only two rows, all of it must be kept for the way back.
    std::vector<int32_t> back(frames * n, -1);
    chain_scores(0, obs);
    // A path may start only in the first state or, past the leading silence, in the state skip_to
    // names. The other positions stay at kNone, so they cannot be used before an arc reaches them.
    score[0] = obs[0];
    if (chain[0].optional && size_t(chain[0].skip_to) < n)
        score[size_t(chain[0].skip_to)] = obs[size_t(chain[0].skip_to)];
    for (size_t f = 1; f < frames; ++f) {
        chain_scores(f, obs);
        for (size_t i = 0; i < n; ++i) {
            // Staying is the first candidate and an arc must be strictly better to replace it, so
            // a tie keeps the path where it is. Staying costs this state's own stay, while an arc
            // costs the go of the state it leaves.
            double best = score[i] + stay[i];
            int32_t arg = int32_t(i);
            for (int32_t j : from[i]) {
                double const s = score[size_t(j)] + go[size_t(j)];
                if (s > best) {
                    best = s;
                    arg = j;
                }
            }
            next[i] = best + obs[i];
            // A position that no path has reached yet gets -1, so that the way back cannot run
            // through it.
            back[f * n + i] = std::isfinite(best) ? arg : -1;
        }
        // Every element of next is written in each frame, so the old scores swapped into it need
        // no clearing.
        score.swap(next);
    }
    // End in the last state, or before a final optional silence.
    size_t end = n - 1;
    // The final silence is the one whose skip_to equals n. With 12 states, the last three being
    // silence, the score of state 8 competes with that of state 11, and on a tie the path ends in
    // the silence.
    for (size_t i = 0; i < n; ++i)
        if (chain[i].optional && size_t(chain[i].skip_to) == n && i > 0 &&
            score[i - 1] > score[end])
            end = i - 1;
    // Fails when there are too few frames to walk through the chain, or when a transition of
    // probability zero blocks each way.
    if (!std::isfinite(score[end])) return {};
    std::vector<int32_t> path(frames);
    int32_t at = int32_t(end);
    // Walks from the last frame to the first. The entry of frame f names the position held in
    // frame f - 1, so the state is recorded before stepping back, and frame 0 has no step.
    for (size_t f = frames; f-- > 0;) {
        path[f] = chain[size_t(at)].tied;
        if (f > 0) at = back[f * n + size_t(at)];
        if (at < 0) return {};
    }
    return path;
}

// Turns rank counts into probabilities that sum to one over the leaves. Rank r, counted from 0, is
// stored at index r + 1, behind a leading zero entry. Counts at or past the number of leaves are
// dropped, and the table has at least one rank even when leaves is not positive.
std::vector<float> RankProbabilities(RankCounts const& counts, int32_t leaves)
{
    std::vector<double> raw(static_cast<size_t>(std::max(leaves, 1)), 0.0);
    for (size_t r = 0; r < counts.counts.size() && r < raw.size(); ++r)
        raw[r] = counts.counts[r];
    // Running totals: sum[r] is the count of the ranks below r, so the window from lo to hi holds
    // sum[hi + 1] - sum[lo] frames without a loop over it.
    std::vector<double> sum(raw.size() + 1, 0.0);
    for (size_t r = 0; r < raw.size(); ++r)
        sum[r + 1] = sum[r] + raw[r];
    // Each rank the mean count of a window that widens with the rank; past
    // the ranks the frames reach (a window of less than one frame) the
    // table stays flat, made non-increasing.
    std::vector<double> smooth(raw.size());
    double last = 1.0;
    for (size_t r = 0; r < raw.size(); ++r) {
        // Ranks 0 to 7 have a window of themselves alone. Rank 16 has half = 2 and averages ranks
        // 14 to 18, so 10 frames there give 2. The upper end is cut at the last rank, and the mean
        // is taken over the ranks that remain.
        size_t const half = r / 8;
        size_t const lo = r - std::min(r, half), hi = std::min(raw.size() - 1, r + half);
        double const frames = sum[hi + 1] - sum[lo];
        // Rank 0 takes its own count; later ranks can only keep or lower the value before them.
        // Since an empty window leaves last untouched, no entry is zero before scaling and the
        // total is positive.
        if (frames >= 1.0) last = std::min(r == 0 ? frames : last, frames / double(hi - lo + 1));
        smooth[r] = last;
    }
    double total = 0.0;
    for (double v : smooth)
        total += v;
    std::vector<float> out{0.0f};
    for (double v : smooth)
        out.push_back(float(v / total));
    return out;
}

// Reduces a table from RankProbabilities to (rank, log10 probability) pairs, dense at the low
// ranks and sparser above. Ranks outside the table are left out: with 5 leaves, probs has 6
// entries and the knots are ranks 0 to 4.
std::vector<std::pair<int32_t, double>> RankKnots(std::vector<float> const& probs)
{
    static int32_t const kRanks[] = {0,   1,   2,    3,    4,    6,    8,    11,  16,
                                     22,  32,  45,   64,   90,   128,  181,  256, 362,
                                     512, 724, 1024, 1448, 2048, 2896, 4096, 5792};
    std::vector<std::pair<int32_t, double>> knots;
    for (int32_t r : kRanks)
        if (size_t(r) + 1 < probs.size())
            knots.emplace_back(r, std::log10(double(probs[size_t(r) + 1])));
    return knots;
}

// Rebuilds a full table from knots, in the layout RankProbabilities uses. The knots must be in
// strictly rising rank order, as RankKnots gives them. Ranks before the first or after the last
// knot take that knot's value.
std::vector<float> RankProbabilitiesFromKnots(std::vector<std::pair<int32_t, double>> const& knots,
                                              int32_t leaves)
{
    if (knots.empty() || leaves < 1) return {};
    std::vector<double> value(static_cast<size_t>(leaves));
    size_t k = 0;
    for (int32_t r = 0; r < leaves; ++r) {
        // Moves to the last knot at or below r. Both r and the knots rise, so k never has to go
        // back.
        while (k + 1 < knots.size() && knots[k + 1].first <= r)
            ++k;
        double v = knots[k].second;
        if (k + 1 < knots.size() && r > knots[k].first) {
            // Interpolates log10 probability linearly over ln(rank + 1); the 1 keeps rank 0
            // finite. Between the knots (0, -1) and (3, -3), rank 1 has t = ln 2 / ln 4 = 0.5, so
            // v = -2 and the value is 0.01 before scaling.
            double const x0 = std::log(knots[k].first + 1.0),
                         x1 = std::log(knots[k + 1].first + 1.0);
            double const t = (std::log(r + 1.0) - x0) / (x1 - x0);
            v = knots[k].second + t * (knots[k + 1].second - knots[k].second);
        }
        value[size_t(r)] = std::pow(10.0, v);
    }
    // Interpolated values do not add up to one by themselves, so they are scaled again.
    double total = 0.0;
    for (double v : value)
        total += v;
    std::vector<float> out{0.0f};
    for (double v : value)
        out.push_back(float(v / total));
    return out;
}

namespace {
namespace rank_table {

// The labeler of labeler_model served from its package image, as the
// engine serves it (the image and the objects built from it kept while
// the labeler reads them), with the filter file written to
// mel_filter_path.
struct ServedLabeler {
    // The order of the members matters: they are destroyed last to first, so the labeler goes
    // before the builder and the image it was built from.
    std::vector<uint32_t> image;
    Kado::PackageObjectBuilder builder;
    Kado::RLabelBQ labeler;

    // Must succeed before the labeler is used or features are computed with mel_filter_path, since
    // the filter file is written here. The image is stored in the member first, so it lives as
    // long as the objects published from it.
    bool init(RealSpeechModel const& model, LabelerModel const& labeler_model,
              std::string const& mel_filter_path, std::string& error)
    {
        image = LabelerPackageImage(labeler_model, "");
        Kado::ParamSet params;
        PublishLabelerPackage(image, builder, params);
        params.insert("delta_1", 50.0);
        params.insert("delta_2", 50.0);
        if (!labeler.init(params)) return Fail(error, labeler.get_error_info().get_message());
        std::ofstream mel(mel_filter_path, std::ios::binary);
        mel << RealSpeechMelFilterFile(model);
        // Flushing brings out buffered write errors while they can still be reported. A file that
        // could not be opened fails this test too.
        if (!mel.flush()) return Fail(error, "cannot write " + mel_filter_path);
        return true;
    }
};

// Counts the rank of path[f] in the labeler's list of every frame f of
// features whose path entry is not negative (path may be shorter than the
// frames: the frames past it are not counted).
void CountPathRanks(Kado::RLabelBQ& labeler, std::vector<float> const& features,
                    std::vector<int32_t> const& path, RankCounts& counts, AlignedRankReport& report,
                    std::function<void(float const*, int32_t)> const& each_frame,
                    std::function<void(int32_t, short const*, int32_t)> const& each_list)
{
    // Works in blocks of four frames, because one compute() call fills the lists of four.
    // counts.counts must already have an entry for each list position; both callers size it by the
    // number of leaves.
    int32_t const length = labeler.get_list_length();
    RankBlock lists(length);
    std::vector<float> block(size_t(4 * kRealFeatures));
    size_t const frames = features.size() / size_t(kRealFeatures);
    for (size_t f0 = 0; f0 < frames; f0 += 4) {
        for (size_t k = 0; k < 4; ++k) {
            // Fills up the last block by repeating the last frame. With 6 frames the second block
            // holds frames 4, 5, 5, 5, and the loop below counts only the first two. Without
            // frames the outer loop does not run, so frames - 1 cannot wrap around.
            size_t const src = std::min(f0 + k, frames - 1);
            std::copy_n(features.begin() + std::ptrdiff_t(src * kRealFeatures), kRealFeatures,
                        block.begin() + std::ptrdiff_t(k * kRealFeatures));
        }
        labeler.compute(block.data(), lists.r, lists.s, nullptr);
        for (size_t k = 0; k < 4 && f0 + k < frames; ++k) {
            if (f0 + k >= path.size() || path[f0 + k] < 0) continue;
            int32_t const want = path[f0 + k];
            int32_t at = -1;
            for (int32_t i = 0; i < length && at < 0; ++i)
                if (lists.r[k][i] == want) at = i;
            // An unlisted state still counts as a frame but adds to no rank. The difference
            // between frames and the sum of the ranks is therefore the number of unlisted frames,
            // which StackRankTablesFromCounts uses.
            counts.frames += 1.0;
            if (at < 0)
                report.unlisted += 1.0;
            else
                counts.counts[size_t(at)] += 1.0;
            if (each_frame) each_frame(features.data() + (f0 + k) * size_t(kRealFeatures), want);
            if (each_list) each_list(want, lists.r[k], length);
        }
    }
}

}  // namespace rank_table
}  // namespace

// Aligns each recording with its transcription and counts the ranks of the aligned states. A
// recording without an alignment is noted in the report and skipped, while one that cannot be
// read, or has a word without a pronunciation, ends the run. Both counts and report are reset
// first, so results do not add up over calls.
bool CountAlignedRanks(RealSpeechModel const& model, std::vector<TiedState> const& states,
                       PhoneSet const& phones, PronunciationDictionary const& dictionary,
                       LabelerModel const& labeler_model, std::string const& mel_filter_path,
                       std::vector<Recording> const& recordings, RankCounts& counts,
                       AlignedRankReport& report, std::string& error,
                       std::function<void(float const*, int32_t)> const& each_frame,
                       std::function<void(int32_t, short const*, int32_t)> const& each_list)
{
    counts = RankCounts();
    report = AlignedRankReport();
    rank_table::ServedLabeler served;
    if (!served.init(model, labeler_model, mel_filter_path, error)) return false;
    Kado::RLabelBQ& labeler = served.labeler;
    counts.counts.assign(size_t(labeler.get_num_leaves()), 0.0);
    for (Recording const& recording : recordings) {
        std::vector<int16_t> samples;
        std::vector<float> features;
        std::vector<ChainState> chain;
        if (!ReadRecording(recording.path, samples, error) ||
            !RealSpeechFeatures(model, mel_filter_path, samples, true, features, error) ||
            !TranscriptionChain(phones, dictionary, recording.reference, chain, error))
            return Fail(error, recording.path + ": " + error);
        std::vector<int32_t> const path = AlignChain(model, states, chain, features);
        size_t const frames = features.size() / size_t(kRealFeatures);
        // AlignChain returns either a state for each frame or nothing, so a differing size means
        // that no path was found.
        if (path.size() != frames || frames == 0) {
            ++report.not_aligned;
            continue;
        }
        rank_table::CountPathRanks(labeler, features, path, counts, report, each_frame, each_list);
    }
    return true;
}

// As CountAlignedRanks, but with the alignments given by the caller, one per recording in the same
// order. A negative state marks a frame that is not to be counted, and a path may be shorter than
// its recording.
bool CountRanksOfAlignedStates(RealSpeechModel const& model, LabelerModel const& labeler_model,
                               std::string const& mel_filter_path,
                               std::vector<Recording> const& recordings,
                               std::vector<std::vector<int32_t>> const& paths, RankCounts& counts,
                               AlignedRankReport& report, std::string& error,
                               std::function<void(int32_t, short const*, int32_t)> const& each_list)
{
    counts = RankCounts();
    report = AlignedRankReport();
    if (paths.size() != recordings.size())
        return Fail(error, "the alignments and the recordings differ in number");
    rank_table::ServedLabeler served;
    if (!served.init(model, labeler_model, mel_filter_path, error)) return false;
    Kado::RLabelBQ& labeler = served.labeler;
    int32_t const leaves = labeler.get_num_leaves();
    counts.counts.assign(size_t(leaves), 0.0);
    for (size_t i = 0; i < recordings.size(); ++i) {
        std::vector<int16_t> samples;
        std::vector<float> features;
        if (!ReadRecording(recordings[i].path, samples, error) ||
            !RealSpeechFeatures(model, mel_filter_path, samples, true, features, error))
            return Fail(error, recordings[i].path + ": " + error);
        // A state the labeler has no leaf for means that the alignment belongs to another set of
        // states, so it is an error rather than an unlisted frame.
        for (int32_t state : paths[i])
            if (state >= leaves)
                return Fail(error, recordings[i].path + ": the aligned state " +
                                       std::to_string(state) + " is not a leaf of the labeler");
        // Also true for an empty path, so a recording without an alignment can be passed as an
        // empty vector.
        if (std::none_of(paths[i].begin(), paths[i].end(), [](int32_t s) { return s >= 0; })) {
            ++report.not_aligned;
            continue;
        }
        rank_table::CountPathRanks(labeler, features, paths[i], counts, report, {}, each_list);
    }
    return true;
}

// Builds the stack decoder's table from the first arcs_per_frame ranks. rank_probs gets
// arcs_per_frame + 2 entries: a leading zero, the listed ranks, and last the floor for a state
// outside the list. Arguments out of range give empty tables, which callers detect by an empty
// rank_probs.
StackRankTables StackRankTablesFromCounts(RankCounts const& counts, int32_t leaves,
                                          int32_t arcs_per_frame, int32_t arcs,
                                          int32_t unlisted_rank)
{
    StackRankTables tables;
    if (arcs_per_frame < 1 || arcs_per_frame > 255 || arcs_per_frame >= leaves || arcs < 1)
        return tables;
    size_t const a = size_t(arcs_per_frame);
    std::vector<double> raw(a, 0.0);
    double listed = 0.0;
    for (size_t r = 0; r < a && r < counts.counts.size(); ++r) {
        raw[r] = counts.counts[r];
        listed += raw[r];
    }
    // Each rank the mean count of a window that widens with the rank (as
    // RankProbabilities), at least half a frame, made non-increasing.
    std::vector<double> smooth(a);
    // Starts at infinity so that rank 0 is not capped by anything. The half frame below keeps each
    // rank above zero, even one that was never seen.
    double last = std::numeric_limits<double>::infinity();
    for (size_t r = 0; r < a; ++r) {
        size_t const half = r / 8;
        size_t const lo = r - std::min(r, half), hi = std::min(a - 1, r + half);
        double window = 0.0;
        for (size_t i = lo; i <= hi; ++i)
            window += raw[i];
        last = std::min(last, std::max(0.5, window / double(hi - lo + 1)));
        smooth[r] = last;
    }
    // The frames beyond the list (unlisted or ranked past it) share the
    // leaves beyond it.
    double const beyond = std::max(0.5, counts.frames - listed);
    // The frames beyond the list belong to the total, so the listed probabilities sum to less than
    // one and leave room for the other leaves.
    double total = beyond;
    for (double v : smooth)
        total += v;
    tables.rank_probs.push_back(0.0f);
    for (double v : smooth)
        tables.rank_probs.push_back(float(v / total));
    // Probability of one state outside the list, never above the last listed rank. With 4 arcs and
    // unlisted_rank 7 it is 4 / 8, half of the last rank. With unlisted_rank 0, 104 leaves, 50
    // frames beyond and a last smoothed count of 2, it is min(2, 50 / 100) = 0.5, divided by the
    // total.
    double const floor =
        unlisted_rank > 0
            ? smooth.back() / total * double(arcs_per_frame) /
                  double(std::max(unlisted_rank, arcs_per_frame - 1) + 1)
            : std::min(smooth.back(), beyond / double(leaves - arcs_per_frame)) / total;
    tables.rank_probs.push_back(float(floor));
    tables.tails.assign(size_t(arcs + 1) * size_t(arcs + 1), 1.0f);
    return tables;
}

// Adds to the tables the mean log10 probability of the best listed state of the spoken phone.
// Without phone counts, or with arguments the other overload rejects, the tables are returned as
// that overload made them.
StackRankTables StackRankTablesFromCounts(RankCounts const& counts, RankCounts const& phone_counts,
                                          int32_t leaves, int32_t arcs_per_frame, int32_t arcs,
                                          int32_t unlisted_rank)
{
    StackRankTables tables =
        StackRankTablesFromCounts(counts, leaves, arcs_per_frame, arcs, unlisted_rank);
    if (tables.rank_probs.empty() || !(phone_counts.frames > 0.0)) return tables;
    // The frames of no listed state of the spoken phone at the floor.
    auto log10_of = [](float p) { return std::log10(double(std::max(p, 1e-30f))); };
    double sum = 0.0, listed = 0.0;
    size_t const ranks = std::min(phone_counts.counts.size(), size_t(arcs_per_frame));
    for (size_t r = 0; r < ranks; ++r) {
        sum += phone_counts.counts[r] * log10_of(tables.rank_probs[r + 1]);
        listed += phone_counts.counts[r];
    }
    // The remaining frames are charged the floor, the last entry of rank_probs. With 8 frames at a
    // rank of probability 0.1 and 2 at a floor of 0.001, the mean is (8 * -1 + 2 * -3) / 10 =
    // -1.4.
    sum += std::max(0.0, phone_counts.frames - listed) * log10_of(tables.rank_probs.back());
    tables.phone_mean_log10 = sum / phone_counts.frames;
    return tables;
}

// Returns a callback for the each_list argument of the counting functions. It writes through a
// pointer to phone_counts, which must therefore outlive it, while the table of base phones is
// shared by all copies of the callback. phone_counts is cleared when the callback is made, not
// when counting starts.
std::function<void(int32_t, short const*, int32_t)> SpokenPhoneRankCounter(PhoneSet const& phones,
                                                                           int32_t arcs_per_frame,
                                                                           RankCounts& phone_counts)
{
    // The base phone of every tied state; only the first arcs_per_frame
    // positions reach the stack decoder.
    auto base =
        std::make_shared<std::vector<int32_t>>(size_t(std::max(phones.tied_state_count(), 0)), -1);
    // When several phones use one tied state, the phone with the highest id decides its base
    // phone.
    for (int32_t id = 0; id < phones.phone_count(); ++id)
        for (int32_t state : phones.tied_states(id))
            if (state >= 0 && size_t(state) < base->size())
                (*base)[size_t(state)] = phones.phone(id).base;
    phone_counts = RankCounts();
    phone_counts.counts.assign(size_t(std::max(arcs_per_frame, 0)), 0.0);
    RankCounts* out = &phone_counts;
    return [base, arcs_per_frame, out](int32_t want, short const* list, int32_t length) {
        std::vector<int32_t> const& b = *base;
        int32_t const spoken = want >= 0 && size_t(want) < b.size() ? b[size_t(want)] : -1;
        out->frames += 1.0;
        // Counts only the first listed state of the spoken phone, whichever of its states that is.
        // A frame without one raises frames alone and is later charged the floor.
        for (int32_t i = 0; i < std::min(length, arcs_per_frame); ++i)
            if (list[i] >= 0 && size_t(list[i]) < b.size() && b[size_t(list[i])] == spoken) {
                out->counts[size_t(i)] += 1.0;
                return;
            }
    };
}

// Runs the whole path from the recordings in data_dir to the stack decoder's tables, and leaves
// the filter file in work_dir. tables is cleared at the start.
bool DevelopmentStackRankTables(RealSpeechModel const& model, std::vector<TiedState> const& states,
                                PhoneSet const& phones, PronunciationDictionary const& dictionary,
                                LabelerModel const& labeler_model, std::string const& data_dir,
                                std::string const& work_dir, int32_t arcs_per_frame, int32_t arcs,
                                StackRankTables& tables, std::string& error, int32_t unlisted_rank)
{
    tables = StackRankTables();
    std::vector<Recording> recordings;
    RankCounts counts, phone_counts;
    AlignedRankReport report;
    // Listing must come first, as the counting reads the recordings. The callback is made as an
    // argument, so phone_counts is cleared before the first frame is counted.
    if (!ListRecordings(data_dir, recordings, error) ||
        !CountAlignedRanks(model, states, phones, dictionary, labeler_model,
                           work_dir + "/stack_rank_table.mel", recordings, counts, report, error,
                           {}, SpokenPhoneRankCounter(phones, arcs_per_frame, phone_counts)))
        return false;
    // A run in which no recording aligned still returns true from the counting, so it is caught
    // here; the table would otherwise consist of the half-frame minimums alone.
    if (counts.frames <= 0.0) return Fail(error, "no development recording aligns");
    tables = StackRankTablesFromCounts(counts, phone_counts, model.tied_states(), arcs_per_frame,
                                       arcs, unlisted_rank);
    if (tables.rank_probs.empty())
        return Fail(error, "Arcs_Per_Frame " + std::to_string(arcs_per_frame) +
                               " is not within 1 and 255 and below the tied states, or " +
                               std::to_string(arcs) + " arcs");
    return true;
}

// Writes the four parameters that must agree with the table's length, all with the same number, as
// lines such as "prefix.Arcs_Per_Frame = 100;".
std::string StackRankParameterText(std::string const& prefix, int32_t arcs_per_frame)
{
    std::string const n = std::to_string(arcs_per_frame);
    std::string text;
    for (char const* key :
         {"Arcs_Per_Frame", "Num_Rank_Probs", "Min_Position_FM", "Min_Position_DM"})
        text += prefix + "." + key + " = " + n + ";\n";
    return text;
}

// Writes the frame total first, then one "RANK COUNT" line for each rank that was seen. Ranks left
// out are zero, which is how ParseRankCounts fills them in.
std::string RankCountsText(RankCounts const& counts)
{
    std::ostringstream out;
    out << "frames " << counts.frames << '\n';
    for (size_t r = 0; r < counts.counts.size(); ++r)
        if (counts.counts[r] > 0.0) out << r << ' ' << counts.counts[r] << '\n';
    return out.str();
}

// Reads the text of RankCountsText back into counts with one entry per leaf. A rank that occurs
// twice has its counts added. On failure counts may be partly filled.
bool ParseRankCounts(std::string const& text, int32_t leaves, RankCounts& counts,
                     std::string& error)
{
    counts = RankCounts();
    counts.counts.assign(size_t(std::max(leaves, 0)), 0.0);
    std::istringstream in(text);
    std::string word;
    if (!(in >> word >> counts.frames) || word != "frames")
        return Fail(error, "rank counts without their \"frames\" line");
    long rank = 0;
    double count = 0.0;
    while (in >> rank >> count) {
        // Written as !(count >= 0.0) so that NaN is refused along with negative counts. The rank
        // is checked before it is used as an index.
        if (rank < 0 || rank >= leaves || !(count >= 0.0) || !std::isfinite(count))
            return Fail(error, "rank count out of range: rank " + std::to_string(rank));
        counts.counts[size_t(rank)] += count;
    }
    // The loop ends at the end of the text or at a token that is not a number; in the latter case
    // the stream has not reached its end.
    if (!in.eof()) return Fail(error, "rank counts: a line is not \"RANK COUNT\"");
    return true;
}

}  // namespace kado_tools
