// Real speech through the stack decoder: the converted public model's
// package with both searches behind one ("search_wrap": the grammar search
// over the labeler's scores, the stack decoder over its rank stream), and
// the word grammars of the public test data (the cards JSGF grammar, a word
// loop over the cards words, the go-forward grammar file) as the stack
// decoder's finite-state grammar vocabularies ("fsg_stack").
//
// Not linked into the product: the tools, the tests and the demo use it.
#ifndef KADO_TOOLS_REAL_SPEECH_STACK_H
#define KADO_TOOLS_REAL_SPEECH_STACK_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_driver.h"
#include "grammar_front.h"
#include "grammar_package_writer.h"
#include "labeler_model.h"
#include "phonetic.h"
#include "rank_table.h"
#include "real_speech.h"
#include "real_vocabulary.h"
#include "speech_set.h"
#include "stack_package.h"
#include "tied_states.h"
#include "transducer.h"
#include "vocabulary_package.h"

namespace kado_tools {

// The pronunciations of a grammar's words: per spelling its phone strings
// in the transducer's phone numbers.
using StackPronunciations = std::map<std::string, std::vector<std::vector<unsigned char>>>;

// The finite-state grammar of a word graph, made deterministic as the
// decoder reads it (one arc per word out of a state, no empty arcs but to
// the final state): a state is a set of the graph's states closed under
// its empty arcs, the start state's set is state 0, and a new last state
// is the final state, reached by an empty arc from every set that holds a
// final state of the graph (the final state of the buffer has no arcs).
// Weights (natural logs, summed along empty arcs; of arcs merged into one
// the best) become log10 times 256.  With leading_silence, an arc of
// "<silence>" from state 0 back to state 0 lets silence lead the first
// word.  false with the reason in error (no states, the start or an arc's
// state out of range, no final state, none reached).
bool StackGrammarShape(WordGraph const& graph, bool leading_silence, GrammarShape& shape,
                       std::string& error);

// The pronunciations of words from the dictionary, every variant, its
// phones by name in phones (the transducer's, ModelStackPhones);
// "<silence>" is the silence word's phone.  false
// with the reason (a word not in the dictionary, a phone the transducer
// lacks) in error.
bool MakeStackPronunciations(std::vector<std::string> const& words,
                             PronunciationDictionary const& dictionary, StackPhones const& phones,
                             StackPronunciations& pronunciations, std::string& error);

// A grammar's settings for the stack decoder, under the search's keys.
struct StackGrammarOptions {
    bool leading_silence = true;
};

// The grammar vocabulary package of graph ("fsg_stack", narrow layout, the
// baseform pool numbered pool); false with the reason in error.
bool LoadStackGrammar(WordGraph const& graph, PronunciationDictionary const& dictionary,
                      StackPhones const& phones, StackGrammarOptions const& options, int pool,
                      std::string const& file_name, GrammarPackage& grammar, std::string& error);

// The three grammars of the test data as grammar vocabulary packages, kept
// in place (their entries point into them).
struct StackGrammars {
    std::unique_ptr<GrammarPackage> cards, goforward, loop;
};

// Reads the dictionary of model_dir and the cards JSGF grammar and the
// go-forward grammar file of data_dir and makes the three grammars (the
// loop over the cards words, as the grammar search's); false with the
// grammar and the reason in error.
bool BuildStackGrammars(std::string const& model_dir, std::string const& data_dir,
                        StackPhones const& phones, StackGrammarOptions const& options,
                        StackGrammars& grammars, std::string& error);

// What the stack decoder of the wrap reads besides the acoustic package's
// own objects: its transducer and the rank tables.
struct StackModelObjects {
    RealTransducer transducer;
    StackRankTables tables;
};

// The prefix of the stack decoder's objects in the package.
constexpr char kRealStackPrefix[] = "real_stack";

// The mean log10 probability of the spoken state's rank under a
// "rank_prob_file" table (0.0, the ranks, the floor): the listed ranks by
// their probabilities, the frames beyond the list at the floor.
double RankTableMeanLog10(std::vector<float> const& rank_probs);

// The package text that turns the real-speech composition's search into a
// wrap of both searches: the grammar search as before over the labeler's
// scores (input 2), the stack decoder over its rank stream ("quaternary",
// input 1, kRealArcsPerFrame labels a frame) with its keys under the
// sub-set "stack" (the grammars' settings and the matchers' constant a
// frame from the rank table among them), and extra_stack_text (a text of "rec.search." keys)
// moved there too.
std::string RealSpeechWrapText(StackModelObjects const& objects,
                               std::string const& extra_stack_text = "");

// text with its keys under "rec.search." moved into the wrap's sub-set
// "stack" (where the stack decoder reads them: at the wrap's own level it
// never does), its other lines as they are and its empty lines dropped.
std::string RealStackSearchText(std::string const& text);

// The stack decoder's members of a package image: the transducer's objects,
// "rank_prob_file" and "tail_file", each under the stack decoder's prefix.
std::vector<std::pair<std::string, std::string>> RealStackMembers(StackModelObjects const& objects);

// Writes image as dir/package_file beside the model's filter file
// (kRealMelFilterFile), each through ReplaceFile; false with the reason in
// error.
bool WriteRealPackageFiles(RealSpeechModel const& model, std::vector<uint32_t> const& image,
                           std::string const& dir, std::string const& package_file,
                           std::string& error);

// The acoustic package image of the wrap: the converted model's package
// (RealSpeechPackageImage) with the wrap's text and the stack decoder's
// objects.
std::vector<uint32_t> RealSpeechStackPackageImage(LabelerModel const& labeler,
                                                  RealSpeechModel const& model,
                                                  std::string const& mel_filter_path,
                                                  StackModelObjects const& objects,
                                                  std::string const& extra_stack_text = "");

// The converted model as real_speech_convert makes it from the model's
// folder: the labeler with the transition model of the transducer's arcs,
// and the transducer.
struct RealConversion {
    RealSpeechModel model;
    std::vector<TiedState> states;
    PhoneSet phones;
    LabelerModel labeler;
    RealTransducer transducer;
};
bool ConvertRealSpeech(std::string const& folder, RouteOneSettings const& settings,
                       RealConversion& out, std::string& error);

// The labeler settings of the wrap package: the real-speech package's, with
// 16 codewords a stream for the silence-class states, so that the silence
// word and the end of a phrase stand against the fast match's and the
// phone loop's best-ranked states (RouteOneSettings::silence_best).
RouteOneSettings RealStackRouteOneSettings();

// The file of the converted wrap package in a folder; the filter file it
// names lies beside it.
constexpr char kRealStackPackageFile[] = "real_speech_stack.pkg";

// Converts the model of model_dir and writes dir/real_speech_stack.pkg and
// the filter file (extra_stack_text as in RealSpeechStackPackageImage), the
// rank tables estimated on the recordings of data_dir; false with the
// reason in error.
bool WriteRealStackPackage(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dir, std::string const& extra_stack_text,
                           std::string& error);
// The same with the labeler of settings (RealStackRouteOneSettings above).
bool WriteRealStackPackage(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dir, std::string const& extra_stack_text,
                           RouteOneSettings const& settings, std::string& error);

// As WriteRealStackPackage with the stack decoder's rank tables given
// (estimated elsewhere on the same conversion) instead of estimated here.
bool WriteRealStackPackageWithTables(std::string const& model_dir, std::string const& dir,
                                     std::string const& extra_stack_text,
                                     StackRankTables const& tables, std::string& error);

// One engine over the wrap package with everything defined: the compiled
// grammars of the grammar search, the finite-state grammars and the turtle
// vocabulary with its language model of the stack decoder.
struct RealStackSetup {
    size_t package_size = 0;
    SpeechGrammars compiled;
    StackGrammars fsg;
    StackPhones phones;
    std::vector<Recording> recordings;
    VocabularyPackage turtle;
    int turtle_words = 0, turtle_dropped = 0;
    // Reading the vocabulary package file and defining it, thread CPU.
    double vocabulary_seconds = 0.0;
    EngineDriver engine;
    int cards = -1, goforward = -1, loop = -1;
    int fsg_cards = -1, fsg_goforward = -1, fsg_loop = -1, turtle_id = -1;
};

// What WriteTrieStoreAndVocabulary made.
struct TrieVocabularyBuild {
    long dropped = 0;                 // n-grams the store could not hold
    RealVocabularyReport report;      // of the vocabulary
    double store_seconds = 0.0;       // the model into the store
    double vocabulary_seconds = 0.0;  // the vocabulary package
};

// The trie language model of trie_file converted (through its ARPA text)
// into the n-gram store STEM.idx, .dat, .lam, .icl (version 5), and the
// vocabulary of its words that dictionary_file pronounces, in the
// transducer's phones of model_dir with the model's fillers, into
// STEM.vpk, naming the store and its pool by the stem's file name.  Each
// file is written beside and renamed into place, so that a process that
// maps the old one keeps it whole.  False with the reason in error.
bool WriteTrieStoreAndVocabulary(std::string const& model_dir, std::string const& trie_file,
                                 std::string const& dictionary_file, std::string const& stem,
                                 TrieVocabularyBuild& build, std::string& error);

// The turtle language model's vocabulary package file dir/turtle.vpk with
// its n-gram store beside it (turtle.idx, .dat, .lam, .icl): the trie
// model of data_dir read, written as ARPA and converted into the store, its
// words pronounced by the turtle dictionary in the transducer's phones of
// model_dir, with the model's fillers.  The number of words in words, of
// the n-grams the store cannot hold in dropped; false with the reason in
// error.
bool WriteTurtleVocabulary(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dir, int& words, int& dropped, std::string& error);

// Reads dir/real_speech_stack.pkg, compiles the grammars into dir with the
// grammar compiler at compiler, writes the turtle vocabulary into dir,
// makes the rest and defines everything in
// the engine initialised with params (which should hold RecordingParams);
// false with the reason in error.
bool LoadRealStack(std::string const& model_dir, std::string const& data_dir,
                   std::string const& compiler, std::string const& dir,
                   Kado::ParamSet const& params, RealStackSetup& setup, std::string& error);

// The recognitions the setup serves: a stack vocabulary, the grammar
// search's grammar beside it, and the recordings of both.
struct RealStackPass {
    char const* stack_name;
    int stack_id;
    char const* viterbi_name;
    int viterbi_id;
    SpeechGrammar recordings;
};
std::vector<RealStackPass> RealStackPasses(RealStackSetup const& setup);

struct RealStackOutcome {
    Recognition recognition;
    int errors = 0;
    double seconds = 0.0;  // of audio
    double cpu = 0.0;      // the recognition's thread CPU
};

// Recognises a recording with vocabulary or grammar id alone active, fed
// in packets of 20 ms; false with the reason in error.
bool RecogniseRecording(RealStackSetup& setup, int id, Recording const& recording,
                        RealStackOutcome& outcome, std::string& error);

}  // namespace kado_tools

#endif
