// The tone language: a small generated language whose speech the tests own
// on both sides.  Every sound unit is three stationary sounds (its states),
// each a harmonic complex shaped by two resonances of its own; the silence
// unit is low-level noise, its three states the thirds of each stretch.
// Words are sequences of two to four units.  The generator draws
// utterances of words with random state durations, level, pitch and speed,
// adds white noise at a chosen signal-to-noise ratio and returns the known
// boundaries of every state beside the 16-bit samples.
//
// The trainer runs audio through the system's own front end (the PCM
// connector, "prod_fft", "prod_cep" and "block_adaptive_mnr2", with the
// settings of the composition description), cuts the frames into states by
// the known boundaries,
// estimates diagonal Gaussians per state by k-means, and packs them with
// the labeler-model generator into one package image.
//
// Not linked into the product: the tools and the tests use it.
#ifndef KADO_TOOLS_TONE_LANGUAGE_H
#define KADO_TOOLS_TONE_LANGUAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "labeler_model.h"
#include "stack_package.h"

namespace kado_tools {

// The master logger of the tools: errors only, to standard error.  The
// modules log through it; call once before the first module is made.
void ToneToolLogger();

// Audio at 8 kHz; one feature frame every 80 samples over a window of four.
constexpr int kToneRate = 8000;
constexpr int kToneShift = 80;
constexpr int kToneStates = 3;
constexpr int kToneDim = 13;

struct ToneWord {
    std::string spelling;
    // Unit ids, 1 .. units (0 is silence).
    std::vector<int> units;
};

struct ToneLanguage {
    // Sound units besides silence.
    int units = 0;
    std::vector<ToneWord> words;
    // The leaf of state s of unit u: three leaves a unit, silence (unit 0)
    // first, so that unit u's leaves are 3u .. 3u + 2, the alloarcs of the
    // transducer's phone u.
    static int Leaf(int unit, int state) { return unit * kToneStates + state; }
    int leaves() const { return (1 + units) * kToneStates; }
    // Silence's three states are one sound: its leaves share their
    // Gaussians, each a little less likely than the one before, and only
    // position tells them apart.
    static bool IsSilenceLeaf(int leaf) { return leaf >= 0 && leaf < kToneStates; }
};

// The language of seed: 10 units and 15 distinct words of 2..4 units.
ToneLanguage MakeToneLanguage(uint64_t seed);

// Conditions of generated audio.
struct ToneConditions {
    double snr_db = 20.0;
    // The level is drawn in [level_db - level_range_db, level_db +
    // level_range_db] (dB relative to the nominal level).
    double level_db = 0.0;
    double level_range_db = 10.0;
    double pitch_jitter = 0.03;
    double speed_jitter = 0.1;
    // Optional silence between words, probability.
    double pause_probability = 0.5;
    // Every resonance of every sound is moved by this factor: a speaker
    // other than the one the model was trained on.
    double resonance_factor = 1.0;
};

// One state's stretch of samples [begin, end).
struct ToneSegment {
    int unit = 0;
    int state = 0;
    int64_t begin = 0;
    int64_t end = 0;
    // The word this state belongs to (-1 for silence).
    int word = -1;
};

struct ToneUtterance {
    std::vector<int> words;
    std::vector<int16_t> samples;
    std::vector<ToneSegment> segments;
    // The leaf of every feature frame, by the state at the frame's centre.
    std::vector<int> frame_leaves(int64_t frames) const;
};

// One utterance of the given words drawn from seed.
ToneUtterance GenerateToneUtterance(ToneLanguage const& language, std::vector<int> const& words,
                                    ToneConditions const& conditions, uint64_t seed);

// An utterance of 1 .. max_words random words drawn from seed.
ToneUtterance GenerateRandomToneUtterance(ToneLanguage const& language, int max_words,
                                          ToneConditions const& conditions, uint64_t seed);

// The features of the samples through the front end of the composition
// description, up to the labeler's input: with the normaliser's initial
// mean, the normalised features; with an empty one, the cepstra before
// normalisation.  Frame-major, kToneDim values a frame; false with the
// reason in error.
bool ToneFeatures(std::vector<int16_t> const& samples, std::vector<float> const& init_mean,
                  std::vector<float>& features, std::string& error);

// The composition description of the recogniser, as parameter text: the
// front end, the labeler and the grammar search of the language "Tone".
// Kept in this one place; the package adds the translation of its objects.
std::string ToneCompositionDescription();

struct ToneTraining {
    int utterances = 300;
    int gaussians_per_state = 2;
    int kmeans_rounds = 8;
    uint64_t seed = 1;
    ToneConditions conditions;
};

// Generates the training audio, takes the normaliser's initial mean from
// it, estimates the Gaussians and the transition probabilities of every leaf
// on the normalised features and fills recipe (13 dimensions in 13 bands);
// false with the reason in error.
bool TrainToneModel(ToneLanguage const& language, ToneTraining const& training,
                    LabelerModelRecipe& recipe, std::vector<float>& init_mean, std::string& error);

// The acoustic package image: the labeler's objects, the transition model,
// the normaliser's initial mean ("mnr_init") and the composition
// description with the translation of every object as the package's
// parameter text, followed by extra_text (lines that replace or add
// values, for packages edited on purpose).  Between the PCM connector and
// the spectrum the package puts a speech gate that passes every frame (the
// language has no speech detector), whose output is the composition's
// end-pointed audio: its module list is "gate + fft + cep + norm + labeler
// + search", and a text that lists the modules again keeps the gate (or
// names the spectrum's input and the end-pointed audio anew).
std::vector<uint32_t> TonePackageImage(LabelerModel const& model,
                                       std::vector<float> const& init_mean,
                                       std::string const& extra_text = std::string());

// The model trained with training and built into its package image (no
// extra text); false with the reason in error.
bool TrainTonePackage(ToneLanguage const& language, ToneTraining const& training,
                      std::vector<uint32_t>& image, std::string& error);

// The grammar texts for the grammar compiler: isolated words with optional
// silence around, and sequences of 1 .. max_words words with optional
// silence between; and the leaf table ("UNIT LEAF..." lines: a unit's
// three states, silence one state on its first leaf).
std::string ToneIsolatedGrammar(ToneLanguage const& language);
std::string ToneSequenceGrammar(ToneLanguage const& language, int max_words);
std::string ToneLeafTable(ToneLanguage const& language);

// The baseform transducer of the language: phone 0 "X" is the silence unit,
// phone u (1 .. units) "T<u>" unit u, phone units + 1 "|" the boundary.
// Each sounding phone p has three arcs, 3p .. 3p + 2, one a state, each
// with one alloarc numbered as the arc (no context), and the alloarcs are
// the acoustic model's leaves: an alignment's observation ids, and the rank
// labels the stack decoder reads, are leaves, and its phone loop finds
// phone p at arcs 3p .. 3p + 2.  The boundary has no arc.
std::vector<PackedObject> ToneTransducer(ToneLanguage const& language);
// The phone table for grammar_compiler --phone-table: the dictionary of a
// compiled grammar then holds the boundary and the transducer's phones.
std::string TonePhoneTable(ToneLanguage const& language);

// The acoustic package with forced alignment in the composition: the
// transducer's objects, the alignment control "align" over the labeler's
// rank scores as the search's input 2 and the labeler's own leaf scores
// (its output "tertiary") as its input 3, the background model, which turn
// the background confidence on (with the package's
// "confidence_background_weight").
std::vector<uint32_t> ToneAligningPackageImage(ToneLanguage const& language,
                                               LabelerModel const& model,
                                               std::vector<float> const& init_mean,
                                               std::string const& extra_text = std::string());

// The objects of per-call adaptation for a trained model: the "ExpModel"
// of its per-leaf Gaussians (one class per leaf: the leaf's Gaussians with
// their weights), and the stochastic estimator's preconditioner, from the
// fMLLR statistics of utterances drawn like the training audio, their
// frames labelled with the generator's leaves, under the identity
// transform.  No prior.  Both as packed blobs, the preconditioner a packed
// float vector of kToneDim * (kToneDim + 1) values.
struct ToneAdaptation {
    std::string expmodel;
    std::string preconditioner;
};
bool ToneAdaptationObjects(ToneLanguage const& language, LabelerModelRecipe const& recipe,
                           std::vector<float> const& init_mean, ToneTraining const& training,
                           int utterances, ToneAdaptation& out, std::string& error);
// The acoustic package with per-call adaptation: the front end's features
// go into the frame buffer "features", through the matrix-multiply module
// "fmllr_mul" (the shared fMLLR transform) into the frame buffer "adapted",
// which the labeler reads; the alignment control "align" over the
// labeler's scores; and a second task "adapt" whose producer, the fMLLR
// control "fmllr_ctrl", reads both buffers, the search and the alignment
// control, and adapts once per utterance after the search has finished
// (its first estimate after 600 frames; an estimate more than 3 from the
// identity is thrown away).
std::vector<uint32_t> ToneAdaptingPackageImage(ToneLanguage const& language,
                                               LabelerModel const& model,
                                               std::vector<float> const& init_mean,
                                               ToneAdaptation const& adaptation,
                                               std::string const& extra_text = std::string());
// The stack decoder's transducer of the language: the same arcs and
// alloarcs as ToneTransducer (arc and alloarc a are the acoustic leaf a),
// other phone numbers: phone 0 "|" the boundary (no arc), phone 1 "D$"
// and phone 2 "X" both silence's arcs 0 .. 2 (the silence word's phone and
// the silence phone; a fast-match tree holds no phone 0), phone u + 2
// "T<u>" unit u's arcs 3u .. 3u + 2.  The header declares one phone of
// left context, which no tree reads: the detailed match places the
// boundary phone there.
std::vector<PackedObject> ToneStackTransducer(ToneLanguage const& language);
constexpr int kToneStackDDollar = 1;
constexpr int kToneStackSilence = 2;
inline int ToneStackPhone(int unit) { return unit + 2; }

// Labels per frame of the rank stream the stack decoder reads: every leaf.
int ToneArcsPerFrame(ToneLanguage const& language);

// The acoustic package whose search is the stack decoder: the same front
// end and labeler as the grammar search's package, the labeler listing
// every leaf, the decoder reading its "quaternary" rank stream as input 1
// and its scores as input 2; the transducer, "rank_prob_file" (the given
// table) and "tail_file" (ones: no tail scaling) of the decoder.
std::vector<uint32_t> ToneStackPackageImage(ToneLanguage const& language, LabelerModel const& model,
                                            std::vector<float> const& init_mean,
                                            std::vector<float> const& rank_probabilities,
                                            std::string const& extra_text = std::string());

// The language of the tone package, which its grammars name too.
constexpr char kToneLanguageName[] = "Tone";

// The same two grammars as rule descriptions of the package writer (the
// binary grammar beside each compiled graph image): one word; 1 ..
// max_words words.
std::string ToneIsolatedRules(ToneLanguage const& language);
std::string ToneSequenceRules(ToneLanguage const& language, int max_words);

}  // namespace kado_tools

#endif
