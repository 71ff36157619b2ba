// The rank table of the converted model estimated from aligned speech: the
// frames of recordings with known words are aligned to the tied states of
// their transcription (the grammar front's units: word-internal triphones,
// silence at the word edges, an optional silence before, between and after
// the words) by a Viterbi search over the model's own mixture scores, and
// the rank the labeler gives each frame's aligned state is counted.  The
// counts, smoothed, become the rank probabilities of the labeler's
// "rank_prob_file" object.
//
// Not linked into the product: the converter and its tools use it.
#ifndef KADO_TOOLS_REAL_SPEECH_RANK_TABLE_H
#define KADO_TOOLS_REAL_SPEECH_RANK_TABLE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "phonetic.h"
#include "real_speech.h"

namespace kado_tools {

// One state of a transcription's chain.
struct ChainState {
    int32_t tied = 0;
    // The first state of an optional silence that a path may skip: the
    // chain then goes on at skip_to.
    bool optional = false;
    int32_t skip_to = -1;
};

// The chain of words' tied states, with the optional silences; false with
// the reason (a word or phone the model lacks) in error.
bool TranscriptionChain(PhoneSet const& phones, PronunciationDictionary const& dictionary,
                        std::vector<std::string> const& words, std::vector<ChainState>& chain,
                        std::string& error);

// The tied state of every frame (frame-major features, 39 per frame) on the
// best path through chain that starts at its first state (or past an
// optional first silence) and ends in its last; empty when no path covers
// the frames (fewer frames than the chain's compulsory states).
std::vector<int32_t> AlignChain(RealSpeechModel const& model, std::vector<TiedState> const& states,
                                std::vector<ChainState> const& chain,
                                std::vector<float> const& features);

// Frame counts per rank: counts[r] frames whose aligned state the labeler
// listed at rank r (0 = best); frames whose state the labeler did not list
// are not counted (the search gives such states the value of one rank).
struct RankCounts {
    std::vector<double> counts;
    double frames = 0.0;
};

// Rank probabilities ("rank_prob_file": 0.0, then one per leaf) from the
// counts: each rank's count smoothed over a window that widens with the
// rank (ranks past the first few are rare one by one), flat past the ranks
// the frames reach, made non-increasing and normalised to 1.
std::vector<float> RankProbabilities(RankCounts const& counts, int32_t leaves);

// The table sampled at the knot ranks of RouteOneSettings: (rank, log10 of
// its probability), for probs as RankProbabilities gives them.
std::vector<std::pair<int32_t, double>> RankKnots(std::vector<float> const& probs);

// The table of leaves ranks from knots: log10 probabilities interpolated
// linearly over ln(rank + 1) (held flat past the last knot), normalised to
// sum 1, after the leading 0.0.  Empty when knots is empty.
std::vector<float> RankProbabilitiesFromKnots(std::vector<std::pair<int32_t, double>> const& knots,
                                              int32_t leaves);

// Reads and writes counts as text: "frames F" then "RANK COUNT" lines for
// the ranks with a count.
std::string RankCountsText(RankCounts const& counts);
bool ParseRankCounts(std::string const& text, int32_t leaves, RankCounts& counts,
                     std::string& error);

}  // namespace kado_tools

#endif
