// Real speech: a public US-English acoustic model (three streams of 13
// dimensions, codebooks of diagonal Gaussians shared per base phone,
// quantised mixture weights per tied state, 3-state left-to-right
// transitions) converted into the system's own objects.
//
// The labeler's leaves are the tied states.  The model scores a tied state
// as the sum over its streams of the log of a weighted mixture; the
// labeler scores a leaf as the best of its prototypes.  Each stream's
// mixture of a tied state is reduced to a few components (four by
// default, each the moment-matched Gaussian of a group of its codewords,
// StreamComponents), and the state gets every combination of its streams'
// components: 64 prototypes of 39 dimensions, each with the product of the
// three weights, whose best score approximates the stream sum.
//
// Not linked into the product: the converter, the tests and the demo use
// it.
#ifndef KADO_TOOLS_REAL_SPEECH_H
#define KADO_TOOLS_REAL_SPEECH_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "labeler_model.h"
#include "model_files.h"

namespace kado_tools {

// The language and the task of the composition description.
constexpr char const kRealLanguage[] = "EnUs";
constexpr char const kRealTask[] = "rec";
// The mel filter file as the converted package names it: beside the
// package's own file, which the engine is told with "package_file".
constexpr char const kRealMelFilterFile[] = "real_speech.mel";

// The model's files, checked against one another.
struct RealSpeechModel {
    GaussianParameters means;
    GaussianParameters variances;
    MixtureWeights weights;
    TransitionMatrices transitions;
    FeatureSettings settings;

    int32_t tied_states() const { return weights.states; }
    int32_t dim() const;
};

// Reads means, variances, sendump, transition_matrices and feat.params of
// folder; false with the file and the reason in error.
bool LoadRealSpeechModel(std::string const& folder, RealSpeechModel& model, std::string& error);

// What the phone set says of one tied state: the codebook of its base
// phone, its transition matrix and its position in the phone (0 .. 2).
struct TiedState {
    int32_t codebook = 0;
    int32_t matrix = 0;
    int32_t position = 0;
    // Silence and noise states: class 0 of the labeler's speech/silence
    // scores; every other state class 1.
    bool silence = false;
};

// The codewords of tied state `state` in `stream`, best weight first.
std::vector<int32_t> BestCodewords(RealSpeechModel const& model, int32_t stream, int32_t state,
                                   int32_t count);

// One component of a tied state's mixture in one stream: its weight and
// diagonal Gaussian.
struct StreamComponent {
    double log_weight = 0.0;
    std::vector<double> mean, var;
};

// The mixture of tied state `state` (of codebook `codebook`) in `stream`
// as at most count components.  With merge_iterations 0, its best codewords
// by weight, best first.  Otherwise the whole mixture reduced to count
// components: every codeword goes to the component nearest to it
// (Kullback-Leibler divergence of the codeword from the component), each
// component the moment-matched Gaussian of its codewords with their summed
// weight, starting from the best codewords by weight, merge_iterations
// rounds.  The variances are floored as the model's scores floor them.
std::vector<StreamComponent> StreamComponents(RealSpeechModel const& model, int32_t codebook,
                                              int32_t stream, int32_t state, int32_t count,
                                              int32_t merge_iterations);

// The exact scores of the model for every tied state: ln sum over
// codewords of weight times N(x; mean, var), summed over the streams.  x
// holds the 39 features.
std::vector<double> StreamSumScores(RealSpeechModel const& model,
                                    std::vector<TiedState> const& states, float const* x);

struct RouteOneSettings {
    // The labeler's budget: codewords per stream and tied state, and the
    // prototypes kept at levels 1 and 2 of its tree.  Word errors over the
    // whole development set (make_dev_set.py, 856 words; the rank weight in
    // parentheses, cards and go-forward without error unless noted):
    //   3 codewords (27 prototypes per tied state, 138,404 in all), level 1
    //     256, level 2 11,536: 44.0 % (0.5), 45.7 % (0.33); level 2 23,072:
    //     44.4 %; levels 512 / 34,592: 44.6 %
    //   4 codewords (64 per tied state, 328,064 in all) at 0.5, levels 256 /
    //     23,072: 42.8 %; 256 / 46,144: 43.9 %; 512 / 34,592: 41.9 %;
    //     512 / 46,144: 41.8 %; 512 / 69,216: 40.2 %; 512 / all: 39.5 %;
    //     each with one word inserted in a cards recording, which the rank
    //     weight 0.33 removes (real_speech.cpp): 512 / 23,072: 43.1 % (the
    //     cards word still inserted); 512 / 34,592: 41.8 %; 512 / 69,216:
    //     41.5 %.
    // Four codewords at 512 / 34,592 and the weight 0.33 against three at
    // 256 / 11,536 and 0.5: digits better in every condition (clean 39.7
    // -> 33.3 %, 10 dB noise 53.8 -> 50.6 %, telephone band 57.7 ->
    // 48.1 %), commands better in noise (46.3 -> 39.7 %) and worse clean
    // (29.8 -> 38.0 %) and in the telephone band (40.5 -> 47.9 %, mostly
    // deletions of the lower weight); the labeler's time about doubles
    // (recognition alone about 0.015-0.024 of real time -> 0.03-0.045).
    // Rank tables re-estimated at four codewords did worse than the one
    // below (42.6 % at 512 / 46,144, 42.9 % at 512 / 69,216, at 0.5).
    int32_t best = 4;
    // Codewords per stream of the silence-class states (silence and noise);
    // 0: best.  Their mixtures are broad: their best 4 codewords hold 0.22
    // of the weight against 0.38 for speech states, and over the aligned
    // silence frames of the cards and go-forward recordings the labeler
    // then lists the silence state at rank 0 in 1.7 % of them and not at all
    // in 33.5 %, where the exact model has it at rank 0 in 38.9 % and beyond
    // rank 255 in 10.6 % (real_speech_rank_check).  With 16 codewords (4,096
    // prototypes for each of these few states): rank 0 in 16.3 %, beyond
    // rank 255 in 20.6 %; speech frames nearly as before.
    int32_t silence_best = 0;
    int32_t bands = 20;
    int32_t atoms = 256;
    int32_t n1 = 64;
    int32_t n2 = 1024;
    int32_t level1_cutoff = 512;
    int32_t level2_cutoff = 34592;
    int32_t codebook_iterations = 8;
    // Rounds of the reduction of each state's stream mixtures to `best`
    // components (StreamComponents); 0: the best codewords by weight.
    // Ranks of the aligned state over the development set (1,627 frames,
    // real_speech_rank_table --exact-every 20), share at rank 0 / below 10
    // / below 100: the model's exact scores 8.9 / 29.6 / 65.5 %; the best
    // codeword of each stream 7.4 / 25.9 / 63.0 %; the best of the first 4
    // codewords by weight 2.2 / 12.8 / 43.3 % (8: 3.1 / 15.0 / 47.9 %, 32:
    // 8.6 / 25.2 / 57.8 %): a state's best codewords by weight miss most
    // frames, its weight being spread over many codewords.  The labeler at
    // 4 codewords by weight (all 32,540 frames): 1.9 / 13.9 / 41.7 %, 14.7 %
    // unlisted; with the mixtures reduced to 4 components in 8 rounds: 3.5
    // / 17.8 / 55.0 %, 6.7 % unlisted, and word errors over the development
    // set 41.8 -> 34.1 % (with the rank table re-estimated for it).
    int32_t merge_iterations = 8;
    // The rank table: (rank, log10 probability) at knot ranks, interpolated
    // over ln(rank + 1) and normalised (rank_table.h); empty: 1/r.
    // Estimated by real_speech_rank_table over the whole development set
    // (make_dev_set.py, 204 recordings, 32,540 frames aligned to their
    // transcriptions by the model's own scores; the tool prints these
    // knots) with the labeler of these settings.  3.5 % of the frames have
    // their aligned state at rank 0, 18 % below rank 10 and 6.7 % unlisted
    // (the model's exact scores put it at rank 0 in 9 %, below 10 in 30 %),
    // so the table is much flatter at the top than 1/r (rank 0: -1.42
    // against -0.96).  Word errors over the development set at the
    // package's weight, with the labeler of best codewords by weight: 46.7 %
    // with 1/r, 45.3 % with its own table (44.0 % once unlisted leaves count
    // as rank 1000).
    std::vector<std::pair<int32_t, double>> rank_knots = {
        {0, -1.423},    {1, -1.563},    {2, -1.630},    {3, -1.736},    {4, -1.798},
        {6, -1.839},    {8, -1.886},    {11, -1.886},   {16, -2.075},   {22, -2.158},
        {32, -2.196},   {45, -2.369},   {64, -2.567},   {90, -2.711},   {128, -2.864},
        {181, -3.069},  {256, -3.242},  {362, -3.416},  {512, -3.628},  {724, -3.856},
        {1024, -4.024}, {1448, -4.262}, {2048, -4.508}, {2896, -4.545}, {4096, -7.487}};
};

// Sets the setting named name ("best", "silence_best", "bands", "atoms",
// "n1", "n2", "level1_cutoff", "level2_cutoff", "codebook_iterations",
// "merge_iterations") from its decimal text; false for another name or a
// value that is not a positive integer (merge_iterations: not negative).
bool SetRouteOneSetting(RouteOneSettings& settings, std::string const& name,
                        std::string const& value);

// The labeler recipe: the prototypes of every tied state (leaf = tied
// state), a Kullback-Leibler codebook per band and (p_self, p_next) of every
// leaf from its transition matrix, each row scaled to sum 1.  states holds
// one entry per tied state.  false with the reason in error.
bool RouteOneRecipe(RealSpeechModel const& model, std::vector<TiedState> const& states,
                    RouteOneSettings const& settings, LabelerModelRecipe& recipe,
                    std::string& error);

// The composition description of the recogniser as parameter text: the
// front end of front_end.h, the rank labeler and the grammar search over
// the labeler's ranks.  mel_filter_path names the filter file (the module
// reads it from disk; a package's text names it relative to its folder).
std::string RealSpeechCompositionDescription(std::string const& mel_filter_path);

// The acoustic package image: the composition description with the
// translation of every object, the labeler's objects, the transition
// model, the filter file ("mel_filter"), the two matrices ("band_matrix",
// "feature_matrix") and the normaliser's initial mean ("mnr_init"); then
// extra_text after the description and the extra members (name, bytes).
std::vector<uint32_t> RealSpeechPackageImage(
    LabelerModel const& labeler, RealSpeechModel const& model, std::string const& mel_filter_path,
    std::string const& extra_text = "",
    std::vector<std::pair<std::string, std::string>> const& extra_members = {});

// The model's 39 features of 16 kHz samples through the system's front end
// of the composition description, frame-major: with batch, the mean of the
// whole utterance is removed ("cell_normalize"); otherwise the running mean
// from the model's initial mean.  false with the reason in error.
bool RealSpeechFeatures(RealSpeechModel const& model, std::string const& mel_filter_path,
                        std::vector<int16_t> const& samples, bool batch,
                        std::vector<float>& features, std::string& error);

// The filter file's text for the model's settings.
std::string RealSpeechMelFilterFile(RealSpeechModel const& model);

}  // namespace kado_tools

#endif
