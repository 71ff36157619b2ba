// How faithfully the converted labeler ranks the tied states, against the
// model it was converted from.  Frames of speech with known words are
// aligned to their transcription's tied states by the model's exact
// mixture scores; for every frame the rank of the aligned state (and of the
// state the exact scores put first) is taken in the labeler's list, and
// the aligned state's rank under the exact scores beside it.  The shares
// of frames whose state falls beyond rank R (R = 1, 8, 64, 255: not among
// the first R of the list; a state the list does not name is beyond every
// R) say where the labeler loses what the model knows: where the exact
// model itself puts the spoken state beyond R, no labeler can do better.
//
// Not linked into the product: the converter's tools use it.
#ifndef KADO_TOOLS_REAL_SPEECH_FIDELITY_H
#define KADO_TOOLS_REAL_SPEECH_FIDELITY_H

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "phonetic.h"
#include "rank_table.h"
#include "real_speech.h"

namespace Kado {
class PackageObjectBuilder;
class ParamSet;
}  // namespace Kado

namespace kado_tools {

// The model's exact scores of every tied state: ln sum over codewords of
// weight times N(x; mean, var), summed over the streams (as
// StreamSumScores), computed as a weighted sum of each codebook's densities
// scaled by the codebook's best, so that a frame costs one exponential per
// codeword of a codebook and one product per weight.
class ExactStateScorer {
public:
    ExactStateScorer(RealSpeechModel const& model, std::vector<TiedState> const& states);
    // The scores of every tied state for the 39 features x.
    void score(float const* x, std::vector<double>& out);

private:
    RealSpeechModel const& modelM;
    std::vector<int32_t> bookM;
    // Per (codebook, stream, codeword): the mean and inverse variance of
    // each dimension and the constant of the log density.
    std::vector<double> meanM, inverseM, constantM;
    // Per (state, stream, codeword): the weight.
    std::vector<double> weightM;
    // Per (codebook, stream): the best log density of a frame; per
    // (codebook, stream, codeword) its density over the best.
    std::vector<double> topM, scaledM;
};

// The labeler's leaves scored from its recipe's prototypes directly: each
// leaf as its best prototype, ln weight + ln N(x; mean, var) with the
// prototype's own diagonal Gaussian (no band atoms, no tree), so that the
// loss of scoring a leaf as its best prototype can be told from the loss of
// the atoms and of the tree's pruning.
class PrototypeLeafScorer {
public:
    PrototypeLeafScorer(std::vector<LabelerGaussian> const& gaussians, int32_t leaves);
    // The scores of every leaf for the features x (the prototypes' dim);
    // a leaf without prototypes scores -infinity.
    void score(float const* x, std::vector<double>& out) const;

private:
    int32_t dimM = 0, leafCountM = 0;
    std::vector<int32_t> leafM;
    // Per prototype: the mean and inverse variance of each dimension, and
    // ln weight plus the constant of the log density.
    std::vector<double> meanM, inverseM, constantM;
};

// The position leaf would take in a list of every leaf sorted by score,
// best first: the number of leaves that score above it.
int32_t ScorePosition(std::vector<double> const& scores, int32_t leaf);

// The frame-by-frame result for one recording: the aligned state, the
// number of tied states whose exact score is above its own, and the state
// whose exact score is best.  Empty when the recording does not align.
struct ExactFrames {
    std::vector<int32_t> aligned, exact_rank, best;
};

// Aligns the features (frame-major, 39 per frame) to the words' chain
// (TranscriptionChain) by the exact scores and fills frames; false when
// no path covers the frames.  With aligned_scores, also the exact score of
// every frame's aligned state.
bool AlignExactly(RealSpeechModel const& model, std::vector<TiedState> const& states,
                  std::vector<ChainState> const& chain, std::vector<float> const& features,
                  ExactStateScorer& scorer, ExactFrames& frames,
                  std::vector<double>* aligned_scores = nullptr);

// One recording of the development set (make_dev_set.py): the voice is the
// lists' fourth column, "recorded" for the test data's recordings.
struct DevRecording {
    std::string id, path, voice;
    std::vector<std::string> reference;
};

// One set and condition of the development set.
struct DevList {
    std::string set, condition;
    std::vector<DevRecording> entries;
};

// The lists of dev's sets.tsv, only the sets and conditions named (empty:
// every one); false with the reason in error when there is no table.
bool ReadDevLists(std::string const& dev, std::set<std::string> const& sets,
                  std::set<std::string> const& conditions, std::vector<DevList>& lists,
                  std::string& error);

// The voices of lists in one of two halves: their speakers (a voice
// raised in pitch and formants, "NAME+300c", is NAME's) sorted by name,
// those at even positions (half 0) or at odd ones (half 1), with every
// voice of each.
std::set<std::string> DevVoiceHalf(std::vector<DevList> const& lists, int32_t half);

// Frames of real speech aligned to their words by the exact scores: the
// features (frame-major, 39 per frame), each frame's aligned state and
// that state's exact score.
struct AlignedFrames {
    std::vector<float> features;
    std::vector<int32_t> state;
    std::vector<double> exact;
    // Per frame rivals_per_frame states that the exact scores put first
    // (the aligned state left out; -1 where there are fewer) and their
    // exact scores.
    size_t rivals_per_frame = 0;
    std::vector<int32_t> rival_state;
    std::vector<double> rival_exact;
};

// The frames of the recordings of lists whose voice is in voices (empty:
// every voice), their features with the utterance's mean removed; the mel
// filter file at mel_filter_path; with rivals, that many rivals of each
// frame.  Recordings that do not align are left out.  False with the
// reason in error.
bool CollectAlignedFrames(RealSpeechModel const& model, std::vector<TiedState> const& states,
                          PhoneSet const& phones, PronunciationDictionary const& dictionary,
                          std::vector<DevList> const& lists, std::set<std::string> const& voices,
                          std::string const& mel_filter_path, AlignedFrames& frames,
                          std::string& error, int32_t rivals = 0);

// Moves the prototypes' log weights of recipe so that, on the frames, the
// aligned state's score as its best prototype (and each rival's) tracks
// its exact score: each round gives every prototype the mean gap (exact
// score - its score) over the frames of its state (as aligned or as a
// rival) that it wins, counted beside `pull` frames at
// its state's mean gap; a prototype that wins none moves by the latter.
// A frame's gap counts as at most limit either way: a frame far out in
// the tail of its state's mixture (the exact score many times above the
// best prototype's) would otherwise raise the state above every other on
// every frame.  The prototypes of states without frames keep their
// weights.  With centre, every state's prototypes then move back by their
// mean change, so that only their balance within the state changes.
void FitPriorsToFrames(AlignedFrames const& frames, int32_t rounds, double pull, double limit,
                       bool centre, LabelerModelRecipe& recipe);

// The exact scores of every state (states.size() a frame) on every frame of
// frames, computed with up to `threads` threads.
std::vector<float> ExactScoreRows(RealSpeechModel const& model,
                                  std::vector<TiedState> const& states, AlignedFrames const& frames,
                                  int32_t threads = 3);

// Moves each state's level (the log weights of all its prototypes alike)
// so that the labeler's order of the states near the top follows the exact
// scores' order (exact: ExactScoreRows, one row of `states` scores a frame)
// on the frames: on each frame the aligned state is raised against the
// states that score above it as their best prototypes but below it
// exactly, and those are lowered; the same for the state the exact scores
// put first, against every other state.  Each round takes one step of a
// ranking loss (the anchor's share of the softmax over itself and the
// states it should outrank, scores in natural log): a state moves by half
// its summed pushes over its summed shares plus `pull`, and its level stays
// within limit either way.  The passes use up to `threads` threads.  With
// progress, per round before its step and once after the last: the share
// of the frames whose exact best state the prototypes put first, and of
// those whose aligned state they put beyond rank 255.  anchors 2: the
// aligned state alone is raised against the states below it; 3: the exact
// best state alone against all; otherwise both.  The states marked in held
// keep their levels.
void FitLevelsByRank(AlignedFrames const& frames, std::vector<float> const& exact, int32_t states,
                     int32_t rounds, double pull, double limit, LabelerModelRecipe& recipe,
                     int32_t threads = 3,
                     std::vector<std::pair<double, double>>* progress = nullptr,
                     int32_t anchors = 1, std::vector<bool> const* held = nullptr);

// The ranking fit of the settings on the exact rows (ExactScoreRows; silence
// marks the silence and noise states, one a state): frame_fit rounds of
// FitLevelsByRank with frame_fit_rank's anchors (at 4 and 5 the silence
// and noise states keep their levels), then frame_fit_second rounds of
// the exact best state alone with those levels held.  progress (as for
// FitLevelsByRank) holds the rounds of both stages one after the other.
void FitLevelsInStages(AlignedFrames const& frames, std::vector<float> const& exact,
                       std::vector<bool> const& silence, RouteOneSettings const& settings,
                       LabelerModelRecipe& recipe,
                       std::vector<std::pair<double, double>>* progress = nullptr);

// Fits the recipe's prototypes to the aligned frames as the settings ask:
// by rank (FitLevelsInStages; prints each round's progress) when
// frame_fit_rank is set, else by the priors (FitPriorsToFrames).
void FitRecipeToFrames(RealSpeechModel const& model, std::vector<TiedState> const& states,
                       AlignedFrames const& frames, RouteOneSettings const& settings,
                       LabelerModelRecipe& recipe);

// The ranks R at which shares are counted.
constexpr std::array<int32_t, 4> kFidelityRanks = {1, 8, 64, 255};

// Frames counted beyond each rank of kFidelityRanks: the aligned state
// under the exact scores, the aligned state in the labeler's list, and the
// exact scores' best state in the labeler's list.
struct FidelityCounts {
    double frames = 0.0;
    std::array<double, 4> exact{}, labeler{}, best{};
    void add(FidelityCounts const& other);
};

// Counts one frame: exact_rank of the aligned state (0: best) and the
// positions of the aligned and the best state in the labeler's list (0:
// first; negative: not listed).
void CountFidelityFrame(int32_t exact_rank, int32_t aligned_position, int32_t best_position,
                        FidelityCounts& counts);

// The position of state in a list of length entries; -1 when it is not
// there.
int32_t ListPosition(short const* list, int32_t length, int32_t state);

// The labeler's parameters of a converted package image as the engine
// serves them: its objects, and the labeler's settings of the package's
// description (the section "rec.labeler": beams, cut-offs, list length).
// image and builder must outlive the use of params.  False with the
// reason in error.
bool ServePackageLabeler(std::vector<uint32_t> const& image, Kado::PackageObjectBuilder& builder,
                         Kado::ParamSet& params, std::string& error);

// Reads and writes a recording's exact frames as text (one line: the
// frame count, then the frames' triples), for the cache of the tool.
std::string ExactFramesText(ExactFrames const& frames);
bool ParseExactFrames(std::string const& text, ExactFrames& frames);

}  // namespace kado_tools

#endif
