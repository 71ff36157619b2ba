// Forced alignment of real speech in the engine: the converted public
// model's wrap package with an alignment control ("align_ctrl") over the
// labeler's scores, whose state-graph builder reads the stack decoder's
// transducer; each recording's reference sentence becomes a one-sentence
// finite-state grammar ("fsg_stack", an optional silence before, between
// and after the words), the stack decoder recognises it, and the control
// aligns the result through the decoder's dictionary view (the decoder's
// background confidence runs it).  Word times come from the aligned
// states of each word; the peer recogniser's from its own forced
// recognition of the same sentence.
//
// Not linked into the product: the tests, the demo and the rank-table
// estimate use it.
#ifndef KADO_TOOLS_REAL_SPEECH_ALIGN_H
#define KADO_TOOLS_REAL_SPEECH_ALIGN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "grammar_front.h"
#include "phonetic.h"
#include "real_speech_stack.h"
#include "real_vocabulary.h"

namespace kado_tools {

// One sentence as a word graph: word i from state i to state i + 1, a
// "<silence>" loop on every state (silence may lead, follow and part the
// words), the last state final.
WordGraph OneSentenceGraph(std::vector<std::string> const& words);

// A word and its frames (10 ms each), first to last inclusive.
struct TimedWord {
    std::string word;
    int first = 0;
    int last = -1;
};

// The words of a state alignment: per frame the chain state (-1: a frame
// without an item), and per word of the chain its number of states in
// spoken order (a word of 0 states gets no time).  A word's frames run from
// the first frame aligned to one of its states to the last.  false with
// the reason in error (a state beyond the words' states, states out of
// order).
bool WordsOfStates(std::vector<int> const& frame_states, std::vector<std::string> const& words,
                   std::vector<int> const& states_per_word, std::vector<TimedWord>& out,
                   std::string& error);

// A recording to align: its name, WAV file and reference words.
struct AlignItem {
    std::string name;
    std::string path;
    std::vector<std::string> reference;
};

// The five read sentences of data_dir/librivox then the five cards
// recordings; false with the reason in error.
bool AlignmentSet(std::string const& data_dir, std::vector<AlignItem>& items, std::string& error);

// The parameter text that adds the alignment control to the wrap's
// composition: the control over the labeler's scores, its builder reading
// the stack decoder's transducer objects, and the wrap's inputs 3 (the
// control) and 4 (the labeler's likelihoods, the background model).
std::string RealAlignText(RealTransducer const& transducer);

// The file of the aligning wrap package in a folder (its filter file
// lies beside it).
constexpr char kRealAlignPackageFile[] = "real_speech_align.pkg";

// Converts the model of model_dir and writes dir/real_speech_align.pkg
// with its filter file: the wrap package of the stack decoder with the
// alignment control, the stack decoder's rank tables tables (or, when
// null, those estimated on the development recordings of data_dir);
// false with the reason in error.
bool WriteRealAlignPackage(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dir, StackRankTables const* tables,
                           std::string& error);

// The engine over the aligning package, with the pronunciations the
// sentences' grammars need.
struct RealAligner {
    PronunciationDictionary dictionary;
    StackPhones phones;
    EngineDriver engine;
    // The sentences' grammars, kept while the engine uses them.
    std::vector<std::unique_ptr<GrammarPackage>> grammars;
};

// Reads dir/real_speech_align.pkg and the dictionary of model_dir and
// initialises the engine with params (which should hold RecordingParams);
// false with the reason in error.
bool LoadRealAligner(std::string const& model_dir, std::string const& dir,
                     Kado::ParamSet const& params, RealAligner& aligner, std::string& error);

// One recording aligned.
struct AlignedUtterance {
    std::vector<std::string> recognised;  // the decoder's words, silence left out
    // "decoder": the control aligned the decoder's result (the reference
    // sentence); "reference": the decoder gave other words or none, and
    // the control aligned the reference handed to it as a result, between
    // two silences, over every frame.
    std::string road;
    std::vector<TimedWord> words;    // aligned, silence left out
    std::vector<TimedWord> decoder;  // the decoder's own word frames
    // Per frame of the utterance the aligned leaf (tied state), -1 where
    // nothing was aligned.
    std::vector<int> leaves;
    int frames = 0;          // frames of the utterance
    int aligned_frames = 0;  // frames the control aligned
    double seconds = 0.0;    // of audio
    double cpu = 0.0;        // recognition and alignment, thread CPU
    double align_cpu = 0.0;  // the alignment alone, thread CPU
};

// Defines the one-sentence grammar of item's reference, recognises the
// recording with it alone active (packets of 20 ms) and reads the
// alignment the control made of the result; when the decoder gives other
// words or none, the control aligns the reference itself (see road).
// false with the reason in error.
bool AlignRecording(RealAligner& aligner, AlignItem const& item, AlignedUtterance& out,
                    std::string& error);

// The peer recogniser's words of its "-time yes" output ("WORD START END
// [CONFIDENCE]" lines, seconds): silence and fillers ("<sil>", "<s>",
// "</s>", "[...]", "++...++") left out, a variant's "(N)" taken off, times
// as frames of 10 ms.  Other lines are skipped; false with the reason when
// a word line's times do not read.
bool ParsePeerTimes(std::string const& text, std::vector<TimedWord>& words, std::string& error);

// The JSGF grammar of one sentence, as the peer reads it.
std::string OneSentenceJsgf(std::vector<std::string> const& words);

// Runs the peer recogniser (pocketsphinx_continuous, looked up in PATH)
// with the model of model_dir and the one-sentence grammar of words,
// writing its grammar and log into work_dir; false with the reason when it
// cannot run or fails.
bool PeerWordTimes(std::string const& model_dir, std::string const& wav,
                   std::vector<std::string> const& words, std::string const& work_dir,
                   std::vector<TimedWord>& out, std::string& error);

// True when the peer recogniser is on PATH.
bool PeerInstalled();

// The differences of word boundaries, in ms, between two timings of the
// same words (starts and ends; an end is the end of the word's last
// frame); false with the reason when the words differ.
bool BoundaryDifferences(std::vector<TimedWord> const& ours, std::vector<TimedWord> const& peer,
                         std::vector<double>& differences_ms, std::string& error);

// The median of the absolute values, and the share of them within limit;
// 0 for none.
double MedianAbsolute(std::vector<double> values);
// The smallest absolute value that share of them do not exceed (the
// nearest rank); 0 for none.
double PercentileAbsolute(std::vector<double> values, double share);
double ShareWithin(std::vector<double> const& values, double limit);

// One recording aligned and set beside the peer's timing.
struct AlignedFile {
    AlignItem item;
    AlignedUtterance ours;
    std::vector<TimedWord> peer;
    std::vector<double> differences;  // ms, starts and ends (empty: not compared)
    std::string problem;              // why the file was not compared
};

struct RealAlignReport {
    std::vector<AlignedFile> files;
    std::vector<double> differences;  // of every compared file
    bool peer = false;                // the peer ran
    double audio = 0.0, cpu = 0.0;
    // The control's alignment of the reference alone, and the audio of
    // the files aligned that way.
    double align_cpu = 0.0, align_audio = 0.0;
    std::string text;  // a line per file and the totals
};

// Writes the aligning package into dir (tables as WriteRealAlignPackage),
// aligns every recording of AlignmentSet and, when the peer is installed,
// runs it on each and compares; false with the reason when a step fails
// (a file that gives no alignment is reported in its problem, not failed).
bool AlignAgainstPeer(std::string const& model_dir, std::string const& data_dir,
                      std::string const& dir, StackRankTables const* tables,
                      RealAlignReport& report, std::string& error);

// The stack decoder's rank tables estimated from the product's aligner:
// the development recordings (ListRecordings of data_dir: cards and
// go-forward) aligned as AlignRecording aligns them, in an aligning package
// written into dir, and the rank of every aligned frame's leaf in the list
// of the stack package's labeler (RealStackRouteOneSettings) counted
// (CountRanksOfAlignedStates), with the best rank of the spoken phone
// (SpokenPhoneRankCounter).  counts, phone_counts and report as the count
// gives them; false with the reason in error.
bool AlignerStackRankTables(std::string const& model_dir, std::string const& data_dir,
                            std::string const& dir, StackRankTables& tables, RankCounts& counts,
                            RankCounts& phone_counts, AlignedRankReport& report,
                            std::string& error);

// Word errors of the stack decoder with one set of rank tables: on the
// development recordings (every pass of RealStackPasses: the cards
// grammar, the word loop, the go-forward grammar and the turtle model) and
// on the read sentences with the public trigram.
struct RankTableErrors {
    int dev = 0, dev_words = 0;
    int librivox = 0, librivox_words = 0;
    std::string text;  // a line per pass
};

// Writes the wrap package with tables into stack_dir (as
// WriteRealStackPackage writes it, the tables given) and recognises the
// development passes (the grammars compiled with the grammar compiler at
// compiler); then, when dictation_dir is not empty, prepares the
// dictation files there (PrepareDictation, once), puts the package with
// tables and the dictation's search settings in place of its own and
// recognises the read sentences.  false with the reason in error.
bool RankTableWordErrors(std::string const& model_dir, std::string const& data_dir,
                         std::string const& compiler, std::string const& stack_dir,
                         std::string const& dictation_dir, StackRankTables const& tables,
                         RankTableErrors& errors, std::string& error);

}  // namespace kado_tools

#endif
