// Real speech: a public US-English acoustic model (three streams of 13
// dimensions, codebooks of diagonal Gaussians shared per base phone,
// quantised mixture weights per tied state, 3-state left-to-right
// transitions) converted into the system's own objects.
//
// The labeler's leaves are the tied states.  The model scores a tied state
// as the sum over its streams of the log of a weighted mixture; the
// labeler scores a leaf as the best of its prototypes.  Each stream's
// mixture of a tied state is reduced to a few components (three by
// default, each the moment-matched Gaussian of a group of its codewords,
// StreamComponents), and the state gets every combination of its streams'
// components: 27 prototypes of 39 dimensions, each with the product of the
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
// rounds; a component's variance is its codewords' mean variance plus
// spread times the variance of their means (1: moment-matched).  The
// variances are floored as the model's scores floor them.
std::vector<StreamComponent> StreamComponents(RealSpeechModel const& model, int32_t codebook,
                                              int32_t stream, int32_t state, int32_t count,
                                              int32_t merge_iterations, double spread = 1.0);

// The exact scores of the model for every tied state: ln sum over
// codewords of weight times N(x; mean, var), summed over the streams.  x
// holds the 39 features.
std::vector<double> StreamSumScores(RealSpeechModel const& model,
                                    std::vector<TiedState> const& states, float const* x);

// count frames of 39 features drawn from the exact mixtures of tied state
// `state` (of codebook `codebook`): in each stream a codeword by its
// weight, then a value from its Gaussian, all from seed.  Frame-major.
std::vector<float> DrawStateFrames(RealSpeechModel const& model, int32_t codebook, int32_t state,
                                   int32_t count, uint64_t seed);

// The log priors of a tied state's prototypes (every combination of parts'
// components, parts[0] outermost, as RouteOneRecipe makes them) fitted so
// that the best prototype's score approximates the state's exact stream
// sum over frames (frame-major, 39 features; DrawStateFrames): starting
// from the sum of the components' log weights, each round gives every
// prototype the mean of (exact score - its Gaussians' log density) over
// the frames it wins, drawn toward its start moved by the state's mean
// change (the mean of the winners' changes over all frames) as if 16 more
// frames had given that; a prototype that wins none takes the latter.  With
// one_shift, every prototype keeps its start moved by one amount: the mean
// of (exact score - best prototype's score) over the frames, times
// shift_share.
std::vector<double> FitPrototypePriors(RealSpeechModel const& model, int32_t codebook,
                                       int32_t state,
                                       std::vector<std::vector<StreamComponent>> const& parts,
                                       std::vector<float> const& frames, int32_t rounds,
                                       bool one_shift = false, double shift_share = 1.0);
// Refits a tied state's components in `stream` to frames drawn from its
// exact mixtures (frame-major, 39 features; DrawStateFrames) as the
// labeler scores them, each frame counting only for the component that
// scores it best: every round gives each frame to its best component (log
// weight plus log density), then each component the mean and variance of
// its frames and their share of the components' total weight.  A
// component with fewer than two frames keeps what it had.
void HardFitComponents(RealSpeechModel const& model, int32_t stream,
                       std::vector<float> const& frames, int32_t rounds,
                       std::vector<StreamComponent>& components);

struct RouteOneSettings {
    // Measured ranges around the final settings (the whole development set,
    // 856 words; commands through the telephone band, where the peer
    // recogniser is ahead, 28.9 % against 26.4 %, i.e. 35 against 32 word
    // errors in 121 words; cards and go-forward without error throughout):
    //   rank weight ("labeler.ac_weight") 0.4 / 0.45 / 0.5 / 0.55 / 0.6 /
    //     0.7 / 0.8: all 33.1 / 32.2 / 32.2 / 32.5 / 32.9 / 32.8 / 33.4 %,
    //     commands telephone band 28.9 / 28.1 / 28.9 / 28.9 / 28.9 / 27.3 /
    //     25.6 %, clean digits 29.5 / 28.2 / 28.8 / 30.1 / 31.4 / 31.4 /
    //     30.8 %, digits in noise 45.5 / 46.2 / 44.2 / 45.5 / 45.5 / 46.2 /
    //     46.8 %;
    //   the labeler's coarse beams ("labeler.delta_1" and "delta_2") 50 /
    //     60 / 70 / 80 / 100: all 32.2 / 32.9 / 33.2 / 32.9 / 32.8 %,
    //     commands telephone band 28.9 / 28.1 / 27.3 / 25.6 / 27.3 %, clean
    //     digits 28.8 / 30.1 / 31.4 / 31.4 / 31.4 %, clean commands 12.4 /
    //     14.9 / 15.7 / 15.7 / 13.2 %; with the weight 0.45 at 70 / 80 /
    //     100: commands telephone band 26.4 / 25.6 / 26.4 %, clean digits
    //     29.5 % each (the peer's 28.8 %), clean commands 16.5 / 18.2 /
    //     17.4 %;
    //   the rank of an unlisted leaf ("labeler.rank_no_thrsh") 700 / 1000 /
    //     1500: all 33.9 / 32.2 / 32.7 %, commands telephone band 28.9 /
    //     28.9 / 30.6 %;
    //   level 1 at 768: all 32.6 %, commands telephone band 31.4 %; level 2
    //     at 69,216: 33.9 % and 30.6 %;
    //   below this budget (the labeler's level-3 work follows the level-2
    //     cut-off): level 1 at 512 with level 2 at 28,832 / 23,072 / 17,304
    //     / 11,536 / 8,192: all 32.5 / 33.2 / 33.8 / 33.3 / 34.3 %, clean
    //     digits 28.8 / 30.1 / 31.4 / 33.3 / 33.3 % (the peer's 28.8 %),
    //     commands telephone band 32.2 / 28.9 / 31.4 / 28.1 / 30.6 %;
    //     recognition alone (the mean of the sets' real-time factors, a
    //     shared machine) 0.039 at 34,592, 0.032 / 0.028 / 0.025 / 0.022 at
    //     23,072 / 17,304 / 11,536 / 8,192; level 1 at 384 with level 2 at
    //     23,072 / 17,304 / 11,536: 34.3 / 34.2 / 34.6 %, at 256: 36.1 /
    //     35.5 / 35.4 %;
    //   level 2 at 23,072 with its own rank table: the same word errors; with
    //     the unlisted leaf ("labeler.rank_no_thrsh") at 700 / 1000 / 1250 /
    //     1500 / 2000: all 34.5 / 33.2 / 33.2 / 33.3 / 33.5 %, clean digits
    //     30.8 / 30.1 / 28.8 / 28.8 / 30.1 %, commands telephone band 29.8 /
    //     28.9 / 28.9 / 29.8 / 33.1 %; at 1250 every set keeps its place
    //     against the peer, but digits in noise lose five errors (44.2 ->
    //     47.4 %) and clean commands three (12.4 -> 14.9 %); level 2 at
    //     17,304 / 11,536 with the unlisted leaf at 1500: clean digits 32.1 /
    //     31.4 %;
    //   the rank table estimated from the telephone-band recordings alone
    //     (10,437 frames) instead of the whole set: all 33.1 %, commands
    //     telephone band 31.4 %, digits telephone band 39.7 % (40.4 %), clean
    //     digits 30.1 %;
    //   a cost on every word of the grammar (a weight on its arc, natural
    //     log) 0 / 0.5 / 1 / 2 / 3 / 5, over the six synthetic sets (831
    //     words): 33.2 / 33.6 / 33.2 / 33.9 / 36.1 / 41.8 %, deletions 40 /
    //     53 / 64 / 93 / 125 / 205, insertions 50 / 41 / 32 / 14 / 9 / 3;
    //     clean digits 28.8 / 28.2 / 26.9 / 25.0 / 25.6 / 31.4 %, commands
    //     telephone band 28.9 / 30.6 / 29.8 / 33.1 / 38.8 / 42.1 %, commands
    //     in noise 40.5 / 43.8 / 43.8 / 48.8 / 52.9 / 63.6 % (the peer's
    //     33.9 %);
    //   the normaliser: see RecordingParams (speech_set.h).
    // These ranges were measured while frames of digital silence still
    // entered the normaliser's mean (see "norm.c0_floor" in the
    // composition).  Then no setting brought the commands through the
    // telephone band to the peer's figure without taking the clean digits
    // past the peer's: the settings that won the one or two errors there
    // lost one to four on the clean digits (45 errors in 156 words at the
    // peer's figure).  Most of its errors were substitutions (22 of 35,
    // "light" for several words); a word cost traded its insertions for
    // deletions, and a table from the telephone band alone did not help
    // it.  With frames of digital silence repaired: all 30.0 %, commands
    // telephone band 19.0 %, clean digits 30.8 %; the unlisted leaf then
    // at 1625 (see the composition): all 29.7 %, clean digits 27.6 %,
    // commands telephone band 20.7 %, commands in noise 37.2 %.  Measured
    // again with them repaired, rank weight / coarse beams / unlisted leaf
    // (all, clean digits, commands telephone band): 0.45 / 70 / 1000: 29.9,
    // 27.6, 19.0 %; 0.5 / 70 / 1000: 30.0, 29.5, 19.0 %; 0.55 / 50 / 1000:
    // 30.3, 32.1, 19.0 %; 0.4 / 50 / 1250: 30.4, 27.6, 20.7 % (commands in
    // noise 43.8 %, past 1.2 times the peer's 33.9 %); 0.5 / 80 / 1500:
    // 30.0, 27.6, 20.7 %; 0.6 / 50 / 1500: 30.6, 30.8, 21.5 %; at 700 every
    // weight and beam makes 30.7 % or more.
    // The labeler's budget: components per stream and tied state, and the
    // prototypes kept at levels 1 and 2 of its tree.  Word errors over the
    // whole development set (make_dev_set.py, 856 words; the rank weight in
    // parentheses, cards and go-forward without error throughout).  With
    // each state's best codewords by weight (merge_iterations 0):
    //   3 codewords (27 prototypes per tied state, 138,404 in all), level 1
    //     256, level 2 11,536: 44.0 % (0.5), 45.7 % (0.33); level 2 23,072:
    //     44.4 %; levels 512 / 34,592: 44.6 %
    //   4 codewords (64 per tied state, 328,064 in all) at 0.5, levels 256 /
    //     23,072: 42.8 %; 256 / 46,144: 43.9 %; 512 / 34,592: 41.9 %;
    //     512 / 46,144: 41.8 %; 512 / 69,216: 40.2 %; 512 / all: 39.5 %
    //     (a word inserted in a cards recording at 0.4 and above); at 0.33,
    //     512 / 34,592: 41.8 %.
    // With the mixtures reduced (merge_iterations 8) and each budget's own
    // rank table, levels 512 / 34,592:
    //   4 components: 34.1 % (0.33), 32.8 % (0.45), 32.6 % (0.5), 32.7 %
    //     (0.55), 33.5 % (0.7); aligned state at rank 0 / below 10 / below
    //     100 / unlisted: 3.5 / 17.8 / 55.0 / 6.7 % (at levels 512 / all
    //     4.6 / 21.9 / 57.4 / 3.1 %: the tree's loss; 39 bands instead of
    //     20: 3.8 / 18.1 / 55.3 / 7.0 %; 20 codebook rounds: 3.7 / 17.2 /
    //     54.3 / 6.4 %)
    //   3 components: 33.1 % (0.4), 32.7 % (0.5), 32.8 % (0.6); at 0.5 with
    //     level 2 at 17,304: 34.0 %, at 69,216: 32.8 %; ranks 7.7 / 24.6 /
    //     56.1 / 8.3 % (fewer prototypes share the band codebooks better)
    //   2 components: ranks 6.9 / 23.9 / 52.8 / 13.4 %.
    // With codebooks by weight (below) at three components: level 1 at
    // 768: 32.5 % (32.2 % at 512; ranks 8.7 / 25.8 / 57.2 / 6.4 %); n2
    // 2,048 with level 1 at 1,024: ranks 5.5 / 22.2 / 52.6 / 11.8 %; n2 512
    // with level 1 at 256: 5.8 / 22.7 / 53.1 / 11.7 %; 16 codebook rounds:
    // 8.4 / 25.2 / 56.2 / 8.4 %; four components: 32.5 % (ranks 4.0 /
    // 19.3 / 55.0 / 6.8 %; digits clean 26.9 %, commands clean 16.5 %).
    // Three components against four: the same word errors (digits clean
    // 31.4 against 28.2 %, telephone band 41.7 against 44.2 %; commands
    // clean 13.2 against 14.9 %, in noise 35.5 against 39.7 %), the same
    // labeler time (the level-3 cut-off sets it: BM_RealSpeechLabeler),
    // better first ranks, 4.2 MB of labeler objects instead of 9.7 MB and
    // peak memory 34-40 MB instead of 42-49 MB.
    // Measured again by the labeler's fidelity to the exact model
    // (real_speech_fidelity: the share of frames whose state on the exact
    // scores' alignment lies beyond rank 255 of the list; the development
    // set at 6 phrases a set, clean, every voice: 17,154 frames, where the
    // exact scores put it there in 13.0 %), at the grammar package's budget
    // / with the whole tree searched, all with the upper levels' moment-
    // matched atoms (upper_moment): 3 components 18.6 / 17.3 %; 2: 17.9 /
    // 17.8 %; 1: 20.8 / 20.4 %; 4 on the static stream and 2 on the
    // dynamic ones (best_dynamic): 17.8 / 17.2 %; 3 and 2: 18.0 / 17.4 %; 3
    // and 1: 18.9 / 18.6 %; 2 and 1: 19.3 / 19.0 %; 39 bands at 3: 18.4 /
    // 16.8 %, at 2: 17.7 / 17.4 %; codebooks of 16 rounds: 18.5 / 17.4 %;
    // 2 merge rounds: 19.8 / 17.6 %.  Whatever the prototypes, the labeler
    // stays about 4 points above the model there: a leaf is scored as its
    // best prototype, and the best codeword of each stream alone (no sum
    // over the mixture) already ranks the aligned state below 100 in 72.5
    // % of the frames against the mixture's 75.1 % (real_speech_rank_table
    // --exact-every).  Word errors over the whole development set (8,476
    // words, the peer recogniser 4,294 errors; base 3,854 errors) at 2
    // components with their own rank table: 3,957 (clean and the telephone
    // band better, white noise and babble padded worse: 266 against 240 in
    // white noise, 500 against 455 in padded babble); at the rank weight
    // 0.5 / 0.7: 3,890 / 4,028; with 3 / 6 / 8 / 9 / 12 components for the
    // silence states: 3,880 / 3,713 / 3,724 / 3,627 / 3,749.  At 3 with
    // the upper levels' moment-matched atoms: 3,849 (clean 86 -> 68, the
    // telephone band 159 -> 142, babble padded 455 -> 504); with 6 / 9
    // components for the silence states: 3,704 / 3,638, with their own rank
    // tables 3,690 / 3,544 (silence_best).
    int32_t best = 3;
    // Components of the two dynamic streams (the first and second
    // differences) of the speech states; 0: best, as the static stream.
    int32_t best_dynamic = 0;
    // Codewords per stream of the silence-class states (silence and noise);
    // 0: best.  Their mixtures are broad: their best 4 codewords hold 0.22
    // of the weight against 0.38 for speech states, and over the aligned
    // silence frames of the cards and go-forward recordings the labeler
    // then lists the silence state at rank 0 in 1.7 % of them and not at all
    // in 33.5 %, where the exact model has it at rank 0 in 38.9 % and beyond
    // rank 255 in 10.6 % (real_speech_rank_check).  With 16 codewords (4,096
    // prototypes for each of these few states): rank 0 in 16.3 %, beyond
    // rank 255 in 20.6 %; speech frames nearly as before.
    // Measured again on the development set with the voices the model fits
    // less well (8,476 words; the peer recogniser 4,294 errors), 3
    // components and the upper levels' moment-matched atoms, each with its
    // own rank table: 0 (3) / 6 / 9: 3,849 (the base's table) / 3,690 /
    // 3,544 errors; babble padded 504 / 434 / 342 (the peer's 566), white
    // noise 245 / 227 / 247 (240 before, the peer's 230), clean 68 / 67 /
    // 69 (86 before).  The silence states' broad mixtures take the frames
    // of noise and of the quiet around the speech from the words; the
    // share of frames beyond rank 255 over the whole set (the model's own
    // 27.0 %) 31.4 % at 0, 31.6 % at 9 (33.0 % before).
    int32_t silence_best = 9;
    int32_t bands = 20;
    int32_t atoms = 256;
    int32_t n1 = 64;
    int32_t n2 = 1024;
    int32_t level1_cutoff = 512;
    // The labeler object's; the grammar package's labeler keeps 8,192 with
    // lists of 1625 leaves (RealGrammarLabelerText, measured there).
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
    // frames, its weight being spread over many codewords.  The best of 4
    // reduced components: 10.8 / 27.3 / 60.9 % (6 or 8: no better).  The
    // labeler (all 32,540 frames) at 4 codewords by weight: 1.9 / 13.9 /
    // 41.7 %, 14.7 % unlisted; with 4 reduced components 3.5 / 17.8 / 55.0
    // %, 6.7 % unlisted, and word errors over the development set 41.8 ->
    // 34.1 % at the weight 0.33 (with the rank table re-estimated for it).
    // The labeler at three components (codebooks by weight) after 2 / 4 /
    // 8 / 16 rounds: 7.9 / 6.0 / 8.9 / 4.4 % at rank 0, 23.2 / 23.5 / 25.9
    // / 21.0 % below 10, 7.6 / 10.4 / 7.7 / 11.7 % unlisted (more rounds
    // let broad components take over).
    int32_t merge_iterations = 8;
    // The share (percent) of the spread of its codewords' means that a
    // reduced component's variance takes beside their own variances: 100
    // is the moment-matched Gaussian of the group.
    // Beyond rank 255 (see prior_fit; 18.8 % at 100, the exact scores 13.0
    // %): 150 / 200: 18.1 / 17.9 % (speech frames 20.4 / 20.1 % against
    // 21.1 %, silence 12.6 / 12.4 % against 13.4 %); at 150 lower on 15 of
    // 24 voices, higher on 6 (a synthetic voice of 62 frames 12.9 -> 19.4 %).  Word
    // errors at 150 (the set of 1,652 words of state_shift, with the rank
    // table of 100): 579 against 589, padded babble 144 -> 127, white noise
    // 88 -> 94 and padded 84 -> 91 (the peer's 72 and 66); six sets and
    // conditions at or ahead of the peer fall behind it (clean digits 3 ->
    // 5, the peer's 4; clean words 4 -> 6, the peer's 4).
    int32_t merge_spread = 100;
    // Not 0: the band codebooks count each prototype with its weight
    // (LabelerModelRecipe::CodebookFit::kKullbackLeiblerByWeight), so that
    // the components that carry a state's weight lose least to the atoms;
    // 0: every prototype once.  At three components, ranks of the aligned
    // state 7.7 / 24.6 / 56.1 / 8.3 % -> 8.9 / 25.9 / 56.8 / 7.7 % (rank
    // 0, below 10, below 100, unlisted), word errors 32.7 -> 32.2 % (digits
    // clean 31.4 -> 28.8 %, telephone band 41.7 -> 40.4 %; commands clean
    // 13.2 -> 12.4 %, in noise 35.5 -> 40.5 %).
    int32_t codebook_by_weight = 1;
    // Not 0: the prototypes of levels 1 and 2 are the atoms nearest to
    // their clusters' moment-matched Gaussians
    // (LabelerModelRecipe::UpperLevels::kMomentMatched); 0: the atoms of
    // their representative children.
    // The share of frames beyond rank 255 (see best; 17,154 frames, the
    // exact scores 13.0 %) at the grammar package's budget / at the labeler
    // object's (level 2 at 34,592) / with the whole tree: 21.0 / 19.2 / 17.3
    // % with the representatives, 18.6 / 17.4 / 17.3 % with the moment-
    // matched atoms; the upper levels' priors from the best child's weight
    // or half way to it: 18.7 / 18.6 %.
    int32_t upper_moment = 1;
    // The rank a leaf the labeler does not list counts as in the stack
    // decoder's rank table (StackRankTablesFromCounts' unlisted_rank); 0:
    // the frames beyond the list spread over the leaves beyond it.
    int32_t unlisted_rank = 0;
    // Rounds of fitting every tied state's prototype priors to its exact
    // mixtures (FitPrototypePriors over frames drawn from the state's own
    // mixtures, DrawStateFrames: 16 per prototype, at least 256); 0: each
    // prototype's prior is the product of its components' weights.
    // The share of frames beyond rank 255 (see best: the development set
    // at 6 phrases a set, clean, every voice, 17,154 frames; the exact
    // scores 13.0 %, the labeler of these settings 18.8 %, its speech
    // frames 21.1 % against the exact 14.7 %, its silence frames 13.4 %
    // against 8.7 %): 3 rounds 18.2 % (speech 21.2 %, silence 11.0 %).
    // Without the pull toward the state's mean change 22.2 % (speech 26.7
    // %): a prototype that wins a few frames of its tail takes a prior
    // that lets it win everywhere; so fitted for the silence states alone
    // 21.3 % (silence 7.4 %, but speech 27.0 %: the silence states take
    // the speech frames' top ranks), for the speech states alone 22.2 %
    // (speech 21.5 %).  The speech states' loss is not a bias of their
    // priors: fitted or not, their frames stay about 6 points above the
    // exact scores.  At four components (best 4: 19.2 %):
    // 3 rounds 18.9 % (speech 21.5 %); state_shift 1 there 17.6 %.
    int32_t prior_fit = 0;
    // The tied states whose prototypes are all raised by one amount, the
    // mean of (exact stream sum - best prototype's score) over frames drawn
    // as for prior_fit (FitPrototypePriors' one_shift): 1 the silence-class
    // states, 2 every tied state; 0 none.  A state shifted is not fitted by
    // prior_fit.
    // Beyond rank 255 (as for prior_fit): 2: 18.1 % (speech 20.8 %, silence
    // 11.4 %; from frames drawn at twice the variances 17.9 %); 1: 16.8 %
    // (speech 21.0 %, silence 6.7 %: below the exact scores' 8.7 %), with
    // prior_fit 3 for the speech states 18.4 %; 1 with merge_spread 150:
    // 16.3 %, 3.3 points above the exact scores against 5.8 (speech 20.6 %,
    // silence 5.6 %; per voice lower on 20 of 24 voices, higher on two
    // synthetic voices, 10.5 -> 11.3 and 5.9 -> 7.8), at 200: 16.6 %.  Word
    // errors over a development set of 6 phrases a set in every condition
    // (612 recordings, 1,652 words; these settings 589 errors, the peer
    // recogniser 694), with the rank table of these settings: 1: 614; 1
    // with merge_spread 150: 605, padded babble 144 -> 81 (the peer's 198),
    // but white noise 88 -> 118 and padded 84 -> 110 (the peer's 72 and
    // 66), clean 31 -> 36 (37), the telephone band 60 -> 66 (78); 16 sets
    // and conditions at or ahead of the peer fall behind it (clean digits 3
    // -> 8, the peer's 4).  The silence states then take the noise frames
    // from the words; a rank table of their own was not estimated.
    int32_t state_shift = 0;
    // The share (percent) of the mean gap that state_shift raises a
    // state's prototypes by.
    // Beyond rank 255 (as for prior_fit; these settings 18.8 %, 5.8 points
    // above the exact scores): state_shift 1 at 50: 17.4 %, 4.4 points
    // (speech 20.9 %, silence 8.8 % against the exact scores' 8.7 %); per
    // voice lower on 21 of 24 voices, higher on two (a synthetic voice of
    // 66 frames 3.0 -> 4.5, another 9.8 -> 9.9).  Word errors (the set of
    // 1,652 words of state_shift, the rank table of these settings): 573
    // against 589, padded babble 144 -> 118 (the peer's 198), white noise
    // 88 -> 94 and padded 84 -> 86 (the peer's 72 and 66), the telephone
    // band 60 -> 63 (78); six sets and conditions at or ahead of the peer
    // fall behind it (clean words, clean commands, words and digits in
    // white noise, words through the telephone band).  With its own rank
    // table (real_speech_rank_table over that set, 102,317 frames, the
    // knots from real_speech_convert --rank-counts: -0.950 at rank 0,
    // -3.285 at 256, -7.316 at 4096): 575, white noise 92 and padded 88,
    // eight sets behind the peer.  At 75: 17.0 % (4.1 points; speech 20.8
    // %, silence 7.8 %; higher than these settings on one voice, the one of
    // 66 frames 3.0 -> 4.5); word errors 593, padded babble 116, white
    // noise 101 and padded 91, eight sets behind the peer.  At 25: 18.1 %
    // (5.1 points; speech 21.0 %, silence 11.0 %; higher on one voice, 10.5
    // -> 10.6); word errors 586, padded babble 137, white noise 90 and
    // padded 84, four sets behind the peer (clean words, digits in white
    // noise, clean commands and padded).  The padded babble's gain is whole
    // at 50, the white noise's loss grows with the share.
    int32_t shift_share = 100;
    // Rounds of refitting every tied state's reduced components to 1,024
    // frames drawn from its exact mixtures (HardFitComponents), after the
    // reduction; 0: the reduction's components.
    // Where the speech frames' loss lies (their share beyond rank 255, the
    // exact scores 14.7 % of 12,161 frames; real_speech_fidelity --frames
    // speech): the recipe's prototypes ranked directly, each leaf as its
    // best prototype with its own Gaussian (--prototypes) 19.5 %; through
    // the band atoms with the whole tree searched 20.0 %; at the grammar
    // package's budget 21.1 %.  Of the 6.4 points, 4.8 are the leaf scored
    // as its best prototype, 0.5 the band atoms, 1.1 the tree's pruning;
    // the first is the largest part on every voice of more than 70
    // frames.  The prototypes ranked directly at 4 / 2 components: 18.9 /
    // 19.9 %; merge_spread 150: 19.4 %; hard_fit 2 / 8: 20.1 / 20.0 % (the
    // refitted components score the drawn frames better, but rank the
    // spoken state lower on real frames).
    int32_t hard_fit = 0;
    // Rounds of fitting the prototypes' priors to frames of real speech
    // aligned by the exact scores (FitPriorsToFrames, fidelity.h; the
    // converter's --fit-dev names the recordings), after the recipe is
    // made; 0: none.
    // Beyond rank 255 (the development set at 6 phrases a set, clean, every
    // voice, 17,154 frames: the exact scores 13.0 %, these settings 18.8
    // %), 3 rounds at the pull 16 and the limit 2, each fit measured on
    // the voices it did not see: the voices in two halves (DevVoiceHalf;
    // half 0 4,368 frames, the exact scores 12.0 %, these settings 19.4 %,
    // 7.4 points above; half 1, with the test data's recordings, 12,786
    // frames, 13.3 / 18.6 %, 5.3 points), fitted on half 0 the other half
    // 0.5 points above the exact scores, fitted on half 1 half 0 2.9
    // points; lower on every voice of the other half, but a few voices of
    // 60 to 90 frames stay 9 to 14 points above (fitted on the half itself
    // 0.5 and -0.3 points).  The limit at 1 / 4: 0.8 and 3.0 / 1.9 and 5.4
    // points (at 4 one voice of 81 frames higher); without it, fitted on
    // half 1, 81.7 %: a noise state's 19 frames 122 above its best
    // prototype raise it over every state on every frame.  The pull at 4 /
    // 64: 0.4 and 2.9 / 0.5 and 3.0 points.  Fitted on the grammars of
    // digits, numbers, cards and go-forward, measured on those of words,
    // commands and prompts: 6.5 -> 4.1 points; the other way 5.5 -> 2.5.
    // Fitted on the 72 clean recordings of a set of 12 phrases a set that
    // the set of 6 lacks (8,646 frames, no recording of the test data):
    // 14.9 %, 1.9 points (speech frames 21.1 -> 18.0 %, the exact 14.7 %;
    // the test data's voice 3.7 -> -0.4 points; higher on one voice of 66
    // frames, 3.0 -> 4.5); but the exact scores' best state falls from the
    // labeler's first place on more frames (80.6 -> 89.8 % not first),
    // and the labeler puts the aligned state first on 2.4 % of the frames
    // of every set and condition (4.4 to 5.3 % before).  Word errors over
    // the set of 6 phrases a set in every condition (612 recordings, 1,652
    // words; these settings 589, the peer recogniser 694): 715 with the
    // rank table of these settings, 694 with its own (over that set, the
    // knots from -1.514 at rank 0 flat to rank 4, -3.228 at 256); clean
    // 16.7 -> 20.4 %, white noise 47.3 -> 64.0 %, the telephone band 32.3
    // -> 37.1 %; 18 sets and conditions at or ahead of the peer fall
    // behind it.  At the limit 1: 15.3 % (speech frames 17.9 %; the exact
    // scores' best state not first on 83.7 % of the frames), the aligned
    // state first on 5.8 % of the frames of every set and condition; word
    // errors with its own table 657 (clean 19.4 %, white noise 53.8 %),
    // 13 sets and conditions behind the peer.  With frame_fit_centre (each state's level
    // kept): 18.6 %, so the gain is each state's level raised toward its exact score on its own
    // frames, which on the other states' frames puts it above the state the exact scores rank
    // first.  At the limit 1 with state_shift 1 at the share 50: 15.0 %
    // (speech frames 17.8 %), the best state not first on 82.4 % of the
    // frames; word errors 634 with the rank table of these settings (white
    // noise 58.1 %), 12 sets and conditions behind the peer.
    int32_t frame_fit = 0;
    // The frames at its state's mean gap that a prototype's own gap counts
    // beside in frame_fit.
    int32_t frame_fit_pull = 16;
    // The most (natural log) that one frame's gap counts for in frame_fit,
    // either way.
    int32_t frame_fit_limit = 2;
    // Not 0: frame_fit changes only the balance of each state's prototypes
    // (FitPriorsToFrames' centre), not the state's level.
    int32_t frame_fit_centre = 0;
    // The states that the exact scores put first on a frame (beside its
    // aligned state) that frame_fit also fits on that frame, so that a
    // state's level follows its exact score where it competes as well as
    // where it is spoken; 0: the aligned state alone.
    // Beyond rank 255 (fitted on the 72 recordings of frame_fit, the limit
    // 2): 8 / 32 rivals 19.7 / 18.6 % (these settings 18.8 %, the aligned
    // state alone 14.9 %; speech frames 22.6 / 21.5 %), the exact scores'
    // best state not first on 89.1 / 83.7 % of the frames (80.6 %).
    int32_t frame_fit_rivals = 0;
    // Not 0: frame_fit's rounds move each state's level by a ranking loss
    // instead (FitLevelsByRank, fidelity.h): the aligned state raised only
    // against the states that outrank it wrongly, the exact scores' best
    // state raised against all (2: the aligned state alone; 3: the best
    // state alone; 4 / 5: both / the best state alone, the silence and
    // noise states' levels kept),
    // frame_fit_pull the shares a state's step is counted
    // beside and frame_fit_limit the most its level moves.
    // Fitted on the 72 recordings of frame_fit (20 rounds, the pull 16, the
    // limit 2; the scores of the development set at 6 phrases a set, clean,
    // 17,154 frames; beyond rank 255 the exact scores 13.0 %, these settings
    // 18.8 %; the exact scores' best state not first in the labeler's list
    // on 80.6 %, beyond rank 8 on 44.8 % of the frames): 1 13.3 %, lower on
    // every voice (above 2 points still on eight voices, 2.2 to 14.8
    // points; one of 81 frames 18.5 -> 14.8), the best state not first / beyond 8 on
    // 76.3 / 37.8 %; 2 13.1 %, 78.4 / 43.9 %; 3 16.9 %, 73.7 / 34.5 %; 4
    // 14.5 %, 79.9 / 40.1 %; 5 17.9 %, 77.8 / 37.0 %; 1 at 40 rounds and the
    // limit 3 12.1 %, 76.7 / 40.3 %.  Fitted on the digits and numbers alone,
    // measured on the words, commands and prompts, 1: 5.7 -> 3.4 points.
    // Word errors over the set of 6 phrases a set in every condition (612
    // recordings, 1,652 words; these settings 589, the peer recogniser 694;
    // the sets and conditions at or ahead of the peer that fall behind it),
    // with the rank table of these settings: 1 641 (13; clean 16.7 -> 19.4
    // %, white noise 47.3 -> 52.7 %), with its own table (the aligned state
    // first on 18.6 % of the frames: -0.725 at rank 0, -3.344 at 256) 660
    // (14); 2 654 (12); 3 610 (6; clean 15.6 %, white noise 51.6 %, more
    // deletions); 4 656 (11); 5 599 (6; clean 17.2 %, white noise 49.5 %).
    // Raising the aligned state, even only against the states that outrank
    // it wrongly, buys the rank-255 share with word errors; following the
    // exact scores' order at the top alone keeps the word errors near these
    // settings' but leaves most of the rank-255 excess.
    // Fewer rounds, fitted on every condition of those 72 recordings (576
    // recordings; none of the set of 6 phrases a set, none of the test
    // data's), the limit 2, measured over the set of 6 phrases a set in
    // every condition (612 recordings, 102,317 frames, 24 voices; beyond
    // rank 1 / 8 / 64 / 255 the exact scores 83.4 / 63.6 / 42.1 / 24.9 %,
    // these settings 96.3 / 83.1 / 49.8 / 29.5 %, 4.6 points above at 255
    // and above 2 points on every voice, 3.2 to 7.1; the clean condition
    // alone, 8,498 frames, 14.9 against 22.5 %), each with the rank table
    // of these settings (no table of its own estimated): 1 at 5 rounds
    // 81.4 / 56.8 / 37.5 / 22.6 %, -2.4 points at 255 (clean 17.5 %, 2.6
    // points), lower on every voice, above 2 points on one voice of 948
    // frames (7.1 -> 3.6); word errors 599 against 589 (the peer 694),
    // babble padded 144 -> 136, white noise 88 -> 91 and padded 84 -> 88,
    // the telephone band padded 66 -> 71, the test data's recordings 15 ->
    // 14; eight sets and conditions at or ahead of the peer fall behind it
    // (single words clean, in white noise and through the telephone band
    // the most, 4 -> 6, 8 -> 10, 6 -> 9).  At 10 rounds 77.8 / 54.5 / 35.4
    // / 21.0 %, -3.9 points (clean 16.5 %, 1.6 points), the voice of 948
    // frames 3.1; word errors 617, the telephone band 60 -> 69, the test
    // data's recordings 15 -> 22 (the cards raised 300 cents 0 -> 4);
    // twelve sets behind.  10 rounds fitted without the telephone band
    // (432 recordings): 78.0 / 54.7 / 35.7 / 21.3 %, -3.7 points (clean
    // 16.9 %, 2.0 points), the voice of 948 frames 3.3; word errors 599,
    // babble padded 144 -> 123, the telephone band 60 -> 64 and padded 66
    // -> 70, white noise 88 -> 94, the test data's recordings 15 -> 19;
    // ten sets behind.  Recognition time 0.48 to 0.50 of the peer's (these
    // settings 0.54 in the same runs; the labeler's work is the same).
    // The fewer the rounds, the fewer the errors, but every count of rounds
    // buys the rank-255 share with single words; fitted to aligned frames,
    // the labeler then puts fewer frames beyond each rank than the exact
    // scores do.
    int32_t frame_fit_rank = 0;
    // Rounds of a second stage of the ranking fit after frame_fit's rounds
    // (with frame_fit_rank set): the exact scores' best state alone raised
    // against every other, the silence and noise levels held (as
    // frame_fit_rank 5), from the levels of the first stage, each stage
    // within frame_fit_limit; 0: none.
    // Fitted and measured as frame_fit_rank above (every condition of the
    // 72 recordings, 576 recordings; the set of 6 phrases a set in every
    // condition, 612 recordings; the rank table of these settings), beyond
    // rank 1 / 8 / 64 / 255 and the points above the exact scores at 255:
    // frame_fit_rank 1 at 3 rounds, no second stage: 87.1 / 60.7 / 39.9 /
    // 24.6 %, -0.3 points, the voice of 948 frames 5.6; word errors 600,
    // nine sets and conditions at or ahead of the peer behind it (single
    // words clean, in white noise and through the telephone band 4 -> 5, 8
    // -> 9, 6 -> 8).  5 rounds, then 5 of the second stage: 83.9 / 59.4 /
    // 40.4 / 24.4 %, -0.5 points, lower on every voice and above 2 points on
    // the voice of 948 frames alone (7.1 -> 4.2); word errors 581 against
    // 589 (the peer 694), babble padded 144 -> 117, the telephone band
    // padded 66 -> 60, but clean padded 30 -> 37, white noise 88 -> 91 and
    // padded 84 -> 89, the test data's recordings 15 -> 18; eight sets
    // behind the peer, each by one to four errors (the prompts of the
    // voices raised in pitch in white noise padded 4 -> 8).  5 rounds, then
    // 10: 83.9 / 60.2 / 41.7 / 25.2 %, 0.3 points, five voices above 2
    // points; word errors 575, twelve sets behind.  The second stage gives
    // back the top of the exact order (the exact scores' best state first
    // in the labeler's list on 34.7 -> 36.6 % of the fit set's frames) and
    // with it word errors overall, but each round of it gives back some of
    // the rank-255 share, and the sets where one or two recordings decide
    // move both ways.
    int32_t frame_fit_second = 0;
    // Tenths of a natural log taken from the weight that the silence-class
    // prototypes give the priors of the tree's level-1 and level-2
    // prototypes (SilenceUpperCost), so that the labeler's level-2 budget
    // goes to the speech states first; 0: none.
    // The speech frames beyond rank 255 (see frame_fit; 12,161 frames, the
    // exact scores 14.7 %) with the grammar package's level 2 at 11,536 /
    // 17,304 / 34,592 / the whole tree: 21.1 / 20.6 / 20.2 / 20.0 %.  At
    // 20 / 50 (11,536): 21.1 / 21.1 %, the silence frames 13.4 -> 13.3 /
    // 13.4 %: no level-2 prototype has only silence-class children (395 of
    // 1,024 have some), and a share of a mixed prototype's weight does not
    // move which prototypes the cut-off keeps.  A larger budget is one for
    // every state: the labeler alone (BM_RealSpeechLabeler, one core) 279
    // us per four frames at 11,536 with lists of 1625 leaves, 483 at
    // 23,072 and 592 at 34,592.
    int32_t silence_upper_cost = 0;
    // The rank table: (rank, log10 probability) at knot ranks, interpolated
    // over ln(rank + 1) and normalised (rank_table.h); empty: 1/r.
    // Estimated by real_speech_rank_table over the whole development set
    // (make_dev_set.py, 204 recordings of every set and condition, the
    // telephone band included, 32,540 frames aligned to their
    // transcriptions by the model's own scores; the tool prints these
    // knots) with the labeler of these settings.  8.9 % of the frames have
    // their aligned state at rank 0, 26 % below rank 10 and 7.7 % unlisted
    // (the model's exact scores put it at rank 0 in 9 %, below 10 in 30 %),
    // so the table is flatter at the top than 1/r (rank 0: -1.02 against
    // -0.96).  Word errors over the development set at the package's
    // weight, with the labeler of best codewords by weight: 46.7 % with
    // 1/r, 45.3 % with its own table (44.0 % once unlisted leaves count as
    // rank 1000).
    // Estimated again for the labeler of the moment-matched upper levels and
    // 9 components for the silence states over the whole development set
    // with the voices the model fits less well (3,204 recordings, 531,330
    // frames, every set and condition; real_speech_rank_table per group of
    // sets, the counts added, real_speech_convert --rank-counts printing
    // the knots): the silence states' many prototypes take rank 0 more
    // often (the aligned state at rank 0 in 4.4 to 5.3 % of the frames), so
    // the table is flatter at the top.  The table before (-1.018 at rank 0,
    // -3.249 at 256, -5.465 at 4096) with this labeler: 3,638 word errors
    // against 3,544.
    // That table alone (-1.310 at 0, -3.281 at 256, -7.128 at 4096) left two
    // sets behind the peer recogniser that the labeler before had matched:
    // the commands padded with quiet (12 errors, the peer's 9; the padded
    // speech's first words lost to "open") and the prompts in white noise
    // padded (37, the peer's 26; whole prompts deleted), both sets where a
    // recording or two decide.  Over the whole set (8,476 words, the peer
    // 4,294 errors, the labeler before 3,854; sets and conditions that miss
    // the bars of evaluate.py / of those the labeler before met), with the
    // grammar package's level-2 cut-off at 8,192: this table 3,565 (23 / 2),
    // the table before 3,642 (22 / 2), the mean of the two in log10 (the
    // knots below) 3,596 (21 / 2), three quarters the table before 3,615 (22
    // / 2), this table past rank 1024 the fall of the table before 3,566
    // (23 / 3), its first 8 ranks from the table before 3,562 (25 / 4).
    // The prompts in white noise padded followed the top of the table (26
    // errors with the table before and the mean, 37 to 40 with this one's
    // top), the padded commands the level-2 cut-off (RealGrammarLabelerText).
    std::vector<std::pair<int32_t, double>> rank_knots = {
        {0, -1.1640},    {1, -1.4110},    {2, -1.5375},    {3, -1.6290},    {4, -1.7040},
        {6, -1.8100},    {8, -1.8775},    {11, -1.9615},   {16, -2.0750},   {22, -2.1735},
        {32, -2.3170},   {45, -2.4820},   {64, -2.6395},   {90, -2.7860},   {128, -2.9510},
        {181, -3.1190},  {256, -3.2650},  {362, -3.4345},  {512, -3.5800},  {724, -3.7445},
        {1024, -3.9370}, {1448, -4.1830}, {2048, -4.5670}, {2896, -4.9205}, {4096, -6.2965}};
};

// Sets the setting named name ("best", "silence_best", "bands", "atoms",
// "n1", "n2", "level1_cutoff", "level2_cutoff", "codebook_iterations",
// "merge_iterations", "codebook_by_weight", "unlisted_rank",
// "upper_moment", "merge_spread", "best_dynamic", "prior_fit",
// "state_shift", "shift_share", "hard_fit", "frame_fit", "frame_fit_pull",
// "frame_fit_limit", "frame_fit_centre", "frame_fit_rivals",
// "frame_fit_rank", "frame_fit_second", "silence_upper_cost") from its
// decimal text; false for another name or a value that is not a positive
// integer (the last eighteen: not negative;
// "state_shift" at most 2, "shift_share" at most 100).
bool SetRouteOneSetting(RouteOneSettings& settings, std::string const& name,
                        std::string const& value);

// Every setting as one line of text ("best 3 silence_best 16 ... knots
// 0:-1.018 ..."): what a conversion made with them is keyed on.
std::string RouteOneSettingsText(RouteOneSettings const& settings);

// The labeler recipe: the prototypes of every tied state (leaf = tied
// state), a Kullback-Leibler codebook per band and (p_self, p_next) of every
// leaf from its transition matrix, each row scaled to sum 1.  states holds
// one entry per tied state.  false with the reason in error.
bool RouteOneRecipe(RealSpeechModel const& model, std::vector<TiedState> const& states,
                    RouteOneSettings const& settings, LabelerModelRecipe& recipe,
                    std::string& error);

// Makes the priors of labeler's level-1 and level-2 prototypes count each
// level-3 child of class 0 (silence and noise states) at exp(-cost) of its
// weight: the summed weight of their children, those of the silence class
// reduced.  Returns how many level-2 prototypes have such children.
int32_t SilenceUpperCost(LabelerModel& labeler, double cost);

// The composition description of the recogniser as parameter text: the
// front end of front_end.h, the rank labeler and the grammar search over
// the labeler's ranks.  mel_filter_path names the filter file (the module
// reads it from disk; a package's text names it relative to its folder).
std::string RealSpeechCompositionDescription(std::string const& mel_filter_path);

// The labeler's budget of the grammar package (real_speech_convert's) as
// parameter text to add to its description: fewer prototypes at level 2
// and a shorter leaf list than the labeler object gives.  The stack
// decoder's packages share the labeler between both searches and keep the
// object's budget.
std::string RealGrammarLabelerText();

// The grammar package's scoring balance and search as parameter text to add
// to its description: the rank weight and the unlisted rank of its grammar
// search, and the search's rank limit.  The stack decoder's packages keep
// the description's.
std::string RealGrammarSearchText();

// The grammar package's speech detector as parameter text to add to its
// description: the energy detector between the PCM connector and the
// spectrum, whose silence before and after the speech the search skips and
// the normaliser's mean leaves out, and behind it the gate of
// RealSpeechGateText.
std::string RealGrammarSpeechText();

// The speech gate of a package whose task `task` has the energy detector
// "speech" in front of the spectrum "fft": a module "gate" that reads the
// detector's frames (samples with their speech or silence status) as both
// its data and its detector stream, hands each frame the detector passed to
// the engine's client to be saved with its speech flag, and feeds the
// spectrum exactly the frames the detector gives it.  The composition names
// its output as the end-pointed audio.  The task's module list must have
// "gate" between "speech" and "fft".
std::string RealSpeechGateText(std::string const& task);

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
