// The recordings of the public test data with their reference
// transcriptions, their audio, and the three grammars recognised over them
// (the cards grammar, the go-forward grammar file, a word loop over the
// cards words), compiled into grammar images.
//
// Not linked into the product: the tools, the tests and the benchmarks use
// it.
#ifndef KADO_TOOLS_REAL_SPEECH_SPEECH_SET_H
#define KADO_TOOLS_REAL_SPEECH_SPEECH_SET_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "param_set_kado.h"

namespace kado_tools {

// Where the installed packages put the model and the test data.
constexpr char kPublicModelDir[] = "/usr/share/pocketsphinx/model/en-us";
constexpr char kPublicDataDir[] = "/usr/share/pocketsphinx/test/data";

// The folder of the acoustic model's files within a model folder.
std::string AcousticModelFolder(std::string const& model_dir);

// "" when the model and the data are installed in these folders, else what
// is missing.
std::string MissingSpeechFiles(std::string const& model_dir, std::string const& data_dir);

enum class SpeechGrammar { kCards, kGoForward };

struct Recording {
    std::string name;  // "001" .. "005", "goforward"
    std::string path;
    std::vector<std::string> reference;
    SpeechGrammar grammar = SpeechGrammar::kCards;
};

// The five cards recordings (references from the cards transcription) and
// the go-forward recording (reference: the plain public rule "move" of the
// go-forward JSGF grammar); false with the reason in error.
bool ListRecordings(std::string const& data_dir, std::vector<Recording>& recordings,
                    std::string& error);

// The 16 kHz 16-bit samples of a recording: a mono PCM WAV file, or raw
// little-endian samples when the name ends in ".raw".
bool ReadRecording(std::string const& path, std::vector<int16_t>& samples, std::string& error);

// A WAV file's samples (16 kHz, mono, 16-bit PCM only); false with the
// reason otherwise.
bool DecodeWav(std::string const& bytes, std::vector<int16_t>& samples, std::string& error);

// The engine parameters for recognising whole recordings with the
// converted model: the normaliser removes the mean of the whole utterance,
// the normalisation the model was trained with, instead of a running mean
// from its initial value (which misses the start of a recording that
// begins with speech).  Against the running mean from the package's
// initial mean ("cell_normalize" false, "alpha" 0.995, a first block of
// up to 200 frames), word errors over the whole development set 32.2
// against 31.1 %: clean commands 12.4 against 7.4 %, in noise 40.5 against
// 34.7 %, through the telephone band 28.9 against 28.1 %; clean digits 28.8
// each, in noise 44.2 against 41.0 %, through the telephone band 40.4
// against 46.2 % (the peer recogniser 43.6 %: the telephone band's mean is
// far from the initial one and the short recordings never leave it).  The
// running mean at alpha 0.97 / 0.98 / 0.99: all 36.6 / 34.7 / 31.9 %,
// digits through the telephone band 44.9 / 41.7 / 41.7 %, clean commands
// 19.8 / 14.9 / 14.0 %; a first block of 50 speech frames: 35.7 %.  The
// peer recogniser removes the whole utterance's mean too (its model's
// feature settings).
// Chosen again on the development set of real captures (make_dev_set.py,
// 4,314 words; evaluate.py --norm both) for each package.  The grammar
// package as it was: whole utterance 47.4 % against running 48.7 % (white
// noise 55.0 against 50.1 %, babble 55.4 against 64.7 %, the telephone
// band 35.5 against 40.1 %); over the grid of its balance (rank weight,
// unlisted rank, word cost: RealGrammarSearchText) the best point of each
// 41.4 against 44.2 %, every point of the running mean 1.5 to 3 points
// worse; with a speech detector (lead 25, hang-over 50) at the weight 0.6
// and the word cost 2 / 3: 41.4 / 41.0 against 44.1 / 43.3 %.  Dictation
// (real_speech_dictation_wer.py --dev-set, 1,622 words): 68.2 against 73.0
// %.  Both keep the whole utterance's mean.  The grammar package once more
// on the set remade like real captures (evaluate.py; 4,314 words, the
// costs 2.5 for every word): the whole utterance's mean 40.3 % with 10
// sets and conditions above the peer recogniser's errors (1.1 times in
// noise); the running mean at the forgetting factors 0.99 / 0.995 / 0.998
// (the first 200 speech frames or the whole utterance buffered first):
// 40.4 / 42.6 / 50.0 % (40.7 / 42.1 / 49.6 %), 13 / 14 / 24 sets above.
// The running mean loses fewer words in white noise (at 0.99 499 against
// 545 errors, still above the peer's 455) and more through the telephone
// band and in babble, so the whole utterance's mean stays.
// An utterance of more than kWholeMeanSpeechFrames speech frames (10 s of
// speech; no recording of the development sets comes near it) takes the
// mean of its first that many speech frames instead, so that the
// normaliser holds no more than that back however long the utterance
// goes on, and the recognition follows the audio from there.
constexpr int kWholeMeanSpeechFrames = 1000;
Kado::ParamSet RecordingParams();

// The grammar search's frame stores as rings, beside RecordingParams, so
// that an utterance's memory stays bounded whatever its length: the
// labeler's ranks and scores (kLabelerRingFrames frames, tens of kilobytes
// a frame) and the speech detector's samples.  Not for a search that reads
// the labeler's frames back after the utterance (background confidence,
// alignment) nor for the stack decoder, which reads them at its own pace.
constexpr int kLabelerRingFrames = 512;
Kado::ParamSet BoundedUtteranceParams();

// The command line of a real-speech program: "--NAME VALUE" for each of
// `names`, a name alone for each of `flags`, and, when params is given,
// "--set KEY=VALUE" any number of times into params.  A name given twice
// keeps its last value in values; in_order holds every name and value as
// given.  False on anything else (an unknown name, a value
// missing at the end, "--set" without "=").
struct CommandLine {
    std::map<std::string, std::string> values;
    std::vector<std::pair<std::string, std::string>> in_order;
    std::set<std::string> flags;
    std::string value(std::string const& name, std::string const& otherwise = "") const;
    bool flag(std::string const& name) const { return flags.count(name) != 0; }
};
bool ReadCommandLine(int argc, char const* const* argv, std::vector<std::string> const& names,
                     std::vector<std::string> const& flags, Kado::ParamSet* params,
                     CommandLine& line);

// The non-empty items of text between the separators `by` ("a,,b": "a",
// "b"), as a command line's lists of names give them.
std::vector<std::string> SplitItems(std::string const& text, char by);

struct SpeechGrammars {
    std::string cards, goforward, loop;  // compiled images
    std::vector<std::string> loop_words;
    // Triphones missing from the model and replaced, per grammar.
    int32_t cards_fallbacks = 0, goforward_fallbacks = 0, loop_fallbacks = 0;
};

// Reads the phone definitions and the dictionary of model_dir, parses the
// cards JSGF grammar and the go-forward grammar file of data_dir, and
// compiles them and the word loop over the cards words with the grammar
// compiler at compiler; the compiler's files go to out_dir.  Beside each
// image NAME.img (cards, goforward, cards_loop) it writes the grammar
// package NAME.gpk: "bgf" the binary grammar in the model's language (the
// cards rules one to one; any sequence of the words for the other two),
// "fsm" the image.
bool BuildSpeechGrammars(std::string const& model_dir, std::string const& data_dir,
                         std::string const& compiler, std::string const& out_dir,
                         SpeechGrammars& grammars, std::string& error);

}  // namespace kado_tools

#endif
