// The rank table of the converted model estimated from aligned speech: the
// frames of recordings with known words are aligned to the tied states of
// their transcription (the grammar front's units: word-internal triphones,
// silence at the word edges, an optional silence before, between and after
// the words) by a Viterbi search over the model's own mixture scores, and
// the rank the labeler gives each frame's aligned state is counted.  The
// counts, smoothed, become the rank probabilities of the labeler's
// "rank_prob_file" object.  The stack decoder's rank objects
// ("rank_prob_file" and "tail_file") come from the same counts.
//
// Not linked into the product: the converter and its tools use it.
#ifndef KADO_TOOLS_REAL_SPEECH_RANK_TABLE_H
#define KADO_TOOLS_REAL_SPEECH_RANK_TABLE_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "labeler_model.h"
#include "phonetic.h"
#include "real_speech.h"
#include "speech_set.h"

namespace kado_tools {

// The model of model_dir (AcousticModelFolder), its tied states and phone
// set, and the pronunciation dictionary beside it; false with the reason
// in error.
bool LoadAlignmentModel(std::string const& model_dir, RealSpeechModel& model,
                        std::vector<TiedState>& states, PhoneSet& phones,
                        PronunciationDictionary& dictionary, std::string& error);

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

// The same path over frames frames, chain_scores(f, out) giving frame f's
// score of every chain state (out: one per state of chain, in its order).
std::vector<int32_t> AlignChainScored(
    RealSpeechModel const& model, std::vector<TiedState> const& states,
    std::vector<ChainState> const& chain, size_t frames,
    std::function<void(size_t, std::vector<double>&)> const& chain_scores);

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

// What a count over recordings saw besides the counts.
struct AlignedRankReport {
    double unlisted = 0.0;    // frames whose aligned state the list did not name
    int32_t not_aligned = 0;  // recordings too short for their transcription
};

// Counts the rank the labeler of labeler_model (run as its package image
// serves it) gives the aligned state of every frame of the recordings
// (their first pronunciations along the reference, AlignChain over the
// features of RealSpeechFeatures with the whole utterance's mean removed;
// mel_filter_path names the filter file to use or write).  each_frame, when
// given, sees every counted frame's 39 features and aligned state.  A
// recording that does not align is left out and counted in the report.
// False with the reason (a file, a word or the labeler) in error.
bool CountAlignedRanks(RealSpeechModel const& model, std::vector<TiedState> const& states,
                       PhoneSet const& phones, PronunciationDictionary const& dictionary,
                       LabelerModel const& labeler_model, std::string const& mel_filter_path,
                       std::vector<Recording> const& recordings, RankCounts& counts,
                       AlignedRankReport& report, std::string& error,
                       std::function<void(float const*, int32_t)> const& each_frame = {},
                       std::function<void(int32_t, short const*, int32_t)> const& each_list = {});

// Counts as CountAlignedRanks does, with the tied state of every frame
// given by another aligner: paths[i] for recordings[i], one entry per
// frame of its features (-1: a frame the aligner left out, not counted;
// frames past the path are not counted either).  A recording without an
// aligned frame is counted in the report.  False with the reason (a file,
// a state that is not a leaf, the labeler) in error.
// each_list, when given, sees every counted frame's aligned state and the
// labeler's list.
bool CountRanksOfAlignedStates(
    RealSpeechModel const& model, LabelerModel const& labeler_model,
    std::string const& mel_filter_path, std::vector<Recording> const& recordings,
    std::vector<std::vector<int32_t>> const& paths, RankCounts& counts, AlignedRankReport& report,
    std::string& error, std::function<void(int32_t, short const*, int32_t)> const& each_list = {});

// The best rank, among the first arcs_per_frame of a frame's list, at which
// the list names a state of the spoken state's base phone: a counter for
// the each_list of the counts above that adds every frame to phone_counts
// (counts[r]: frames whose spoken phone is best at rank r; frames beyond
// the ranks counted are those where no state of it is listed there).
std::function<void(int32_t, short const*, int32_t)> SpokenPhoneRankCounter(
    PhoneSet const& phones, int32_t arcs_per_frame, RankCounts& phone_counts);

// The stack decoder's rank objects for a labeler that lists
// arcs_per_frame states a frame (its rank_cutoff) and a transducer of
// arcs arcs.
struct StackRankTables {
    // "rank_prob_file": 0.0, then P(rank r) for r = 0 .. arcs_per_frame - 1
    // (the share of all frames whose aligned state the list names at r,
    // smoothed as RankProbabilities smooths), then the floor: the chance of
    // one state the list does not name (the frames beyond the list spread
    // over the leaves beyond it, at most the last rank's).  Num_Rank_Probs,
    // Min_Position_FM and Min_Position_DM are all arcs_per_frame.
    std::vector<float> rank_probs;
    // The mean log10 probability, under rank_probs, of the best rank at
    // which the list names a state of the spoken base phone (the floor
    // when it names none): the fast match scores a phone by its best-ranked
    // state, so this is what the spoken phone scores there on average.
    double phone_mean_log10 = 0.0;
    // "tail_file": (arcs + 1) squared ones.  Declared as ones, not
    // estimated: no tail scaling (the development recordings are far too
    // few for a factor per pair of arcs).
    std::vector<float> tails;
};

// The tables from counts over leaves tied states; empty tables when
// arcs_per_frame is not within 1 .. min(255, leaves - 1) or arcs < 1.
// With unlisted_rank above 0 the floor is instead the last listed rank's
// probability carried on as 1/(r + 1) to rank unlisted_rank (at least the
// last listed rank's).
StackRankTables StackRankTablesFromCounts(RankCounts const& counts, int32_t leaves,
                                          int32_t arcs_per_frame, int32_t arcs,
                                          int32_t unlisted_rank = 0);

// The tables from counts (StackRankTablesFromCounts) with phone_mean_log10
// from phone_counts (SpokenPhoneRankCounter's, 0 when it counted no frame).
StackRankTables StackRankTablesFromCounts(RankCounts const& counts, RankCounts const& phone_counts,
                                          int32_t leaves, int32_t arcs_per_frame, int32_t arcs,
                                          int32_t unlisted_rank = 0);

// The tables estimated on the development recordings (ListRecordings of
// data_dir: the cards and go-forward recordings, never other speech) with
// the labeler of labeler_model (the floor by unlisted_rank as above); the
// filter file is written into work_dir.  False with the reason in error.
bool DevelopmentStackRankTables(RealSpeechModel const& model, std::vector<TiedState> const& states,
                                PhoneSet const& phones, PronunciationDictionary const& dictionary,
                                LabelerModel const& labeler_model, std::string const& data_dir,
                                std::string const& work_dir, int32_t arcs_per_frame, int32_t arcs,
                                StackRankTables& tables, std::string& error,
                                int32_t unlisted_rank = 0);

// The stack decoder's settings that go with the tables, as parameter text
// under prefix (as "rec.search"): Arcs_Per_Frame, Num_Rank_Probs and the two
// floor positions, all arcs_per_frame.
std::string StackRankParameterText(std::string const& prefix, int32_t arcs_per_frame);

// Reads and writes counts as text: "frames F" then "RANK COUNT" lines for
// the ranks with a count.
std::string RankCountsText(RankCounts const& counts);
bool ParseRankCounts(std::string const& text, int32_t leaves, RankCounts& counts,
                     std::string& error);

}  // namespace kado_tools

#endif
