// The tone language for the stack decoder: a word-sequence process with
// real structure (a sparse random trigram over the words), the rank table
// of the trained labeler, the package whose composition runs the stack
// decoder over the labeler's rank stream, the static vocabulary of the
// words (baseform pool and fast-match tree) and the trigram language model
// estimated from the process's sentences.
//
// Not linked into the product: the tools and the tests use it.
#ifndef KADO_TOOLS_TONE_STACK_H
#define KADO_TOOLS_TONE_STACK_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arpa_lm.h"
#include "grammar_package_writer.h"
#include "labeler_model.h"
#include "param_set_kado.h"
#include "stack_package.h"
#include "tone_language.h"
#include "trigram_estimator.h"
#include "vocabulary_package_writer.h"

namespace kado_tools {

// A sparse random trigram over the words: each history (u, t), u and t a
// word or -1 (the sentence boundary), has two to four successor words with
// random weights, and but at the start of a sentence the end with a fixed
// probability; a sentence ends after max_words words at the latest.
struct ToneWordProcess {
    int words = 0;
    int max_words = 6;
    double end_probability = 0.25;
    // Per history its successors (a word, or -1 for the end) and their
    // probabilities.
    std::vector<std::vector<std::pair<int, double>>> successors;
    size_t history(int u, int t) const { return size_t((u + 1) * (words + 1) + (t + 1)); }
};

ToneWordProcess MakeToneWordProcess(ToneLanguage const& language, uint64_t seed);
// One sentence (at least one word) drawn from seed.
std::vector<int> DrawToneSentence(ToneWordProcess const& process, uint64_t seed);

// The rank table: the histogram of the rank the labeler gives each
// training frame's true leaf (the generator's), over the first utterances
// of the training set, with one count added to every rank; element 0
// unused, element r the probability of rank r (r = 1 .. leaves), and
// element leaves + 1 the floor: the share of frames whose true leaf the
// labeler did not list at all (it scores only the leaves its Gaussian
// selection reaches), the probability the matchers give a leaf, or a
// phone, that a frame's list does not name.  False with the reason in
// error.
bool ToneRankProbabilities(ToneLanguage const& language, LabelerModel const& model,
                           std::vector<float> const& init_mean, ToneTraining const& training,
                           int utterances, std::vector<float>& probabilities, std::string& error);

// The silence word of the vocabulary, its flags (silence-like and
// transparent to the language model) and its class-table entry (no history
// word, the transparent token).
constexpr char kToneSilenceWord[] = "sil";
constexpr uint32_t kToneSilenceWordFlags = 0x50000000u;
constexpr int32_t kToneTransparentClass = 0x1FFFFF;

// The static vocabulary of the words: each word one pronunciation, its
// units as the transducer's phones; and the silence word.
void ToneStackVocabulary(ToneLanguage const& language, StaticVocabularyPackage& vocabulary);

// The stack decoder's finite-state grammars of the language, as grammar
// vocabulary packages ("fsg_stack", narrow layout) over the same
// pronunciations as the vocabulary, the words equally likely: one word
// (state 0 -word-> 1, the final state), or 1 .. max_words words (state k
// -word-> k + 1, and from every state k >= 1 an empty arc to the final
// state).  The grammar's "<silence>" (the silence word's phone) is its
// special word, allowed after every word; an arc of it from state 0 back
// to state 0 lets silence lead the first word, as the grammar search's
// grammars do.
void ToneStackIsolatedGrammar(ToneLanguage const& language, GrammarPackage& grammar);
void ToneStackSequenceGrammar(ToneLanguage const& language, int max_words, GrammarPackage& grammar);
// What the stack package's text gains for the grammars: the language's
// words last less than the 100 labels a command must hold to pass the
// acceptance test, so grammar phrases are taken whole
// ("DC-rejection-type"); and its silence is a word of its own, matched as
// any other word, not the end of every word ("DM_Implicit_XX"), which
// would end the one-phone silence word at the first label after a
// one-label boundary (the start of an utterance) before it scored.
constexpr char kToneStackGrammarText[] =
    "rec.search.DC-rejection-type = 1;\nrec.search.DM_Implicit_XX = 0;\n";

// The trigram of the language estimated from sentences of the process.
struct ToneTrigram {
    TrigramEstimate estimate;
    NgramPackageImage store;
    // The class table by the vocabulary's word numbers (ascending
    // spelling, the silence word among them), then the sentence boundary.
    std::vector<int32_t> classes;
    // Publishes the model as the vocabulary's one language model; the
    // tables stay here.
    void publish(Kado::ParameterSet& params) const;
};

bool ToneTrigramModel(ToneLanguage const& language, ToneWordProcess const& process, int sentences,
                      uint64_t seed, ToneTrigram& out, std::string& error);

// Everything the stack decoder's recognition of the tone language needs,
// made once: the language (seed 1), its model trained as the grammar
// search's, the rank table, both packages (the grammar search's and the
// stack decoder's), the word process, its trigram and the vocabulary.
struct ToneStackSystem {
    ToneLanguage language;
    LabelerModel model;
    std::vector<float> init_mean;
    std::vector<float> rank_probabilities;
    std::vector<uint32_t> viterbi_package, stack_package;
    ToneWordProcess process;
    ToneTrigram trigram;
    StaticVocabularyPackage vocabulary;
    // The vocabulary package file's image (the trigram is not in it).
    std::vector<uint32_t> vocabulary_image;
};

// Seeds of the process and of the language model's text.
constexpr uint64_t kToneProcessSeed = 41;
constexpr uint64_t kToneLmTextSeed = 43000000;
constexpr int kToneLmSentences = 5000;

bool BuildToneStackSystem(ToneStackSystem& system, std::string& error);

}  // namespace kado_tools

#endif
