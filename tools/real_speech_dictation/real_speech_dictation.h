// Dictation with the public US-English model: the stack decoder of the
// converted model's wrap package over the vocabulary of every word of the
// public trigram that the pronunciation dictionary pronounces, the trigram
// converted into a version-5 n-gram store whose data file the decoder maps,
// and the read sentences of the test data's "librivox" folder with their
// "transcription".
//
// Not linked into the product: the test, the demo and the benchmark use it.
#ifndef KADO_TOOLS_REAL_SPEECH_DICTATION_H
#define KADO_TOOLS_REAL_SPEECH_DICTATION_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "param_set_kado.h"
#include "real_speech.h"
#include "real_vocabulary.h"
#include "vocabulary_package.h"

namespace kado_tools {

// The files of a dictation folder: the wrap package (and its filter file)
// and the trigram's store "dictation.idx", ".dat", ".lam", ".icl" with the
// vocabulary package "dictation.vpk" beside it.
constexpr char kDictationStem[] = "dictation";
constexpr char kDictationKeyFile[] = "dictation.key";
// Held by a process while it checks the key and converts.
constexpr char kDictationLockFile[] = "dictation.lock";

// What making the folder's files took; all zero when they were there.
struct DictationBuild {
    bool converted = false;
    double package_seconds = 0.0;     // the wrap package (model and rank tables)
    double store_seconds = 0.0;       // the trigram into the store
    double vocabulary_seconds = 0.0;  // the vocabulary package
    RealVocabularyReport report;      // of the vocabulary, when converted
    long dropped_ngrams = 0;          // n-grams the store could not hold
};

// Why dictation cannot run here: empty when the public model, its trigram
// and the read sentences with their transcription are installed, else a
// message naming the missing files and the packages that hold them.
std::string MissingDictationFiles(std::string const& model_dir, std::string const& data_dir);

// The search settings the dictation package adds to the wrap package's
// (a text of "rec.search." keys, as WriteRealStackPackage takes it).
std::string DictationStackText();

// Makes the files of dir from the model of model_dir and the development
// recordings of data_dir (the rank tables), unless dir's key file names
// the model's files and this program's size and time (a program built
// again may convert otherwise); false with the reason in error.  Processes
// and threads preparing one folder at once take turns (kDictationLockFile):
// the first converts, the others then find its key.
bool PrepareDictation(std::string const& model_dir, std::string const& data_dir,
                      std::string const& dir, DictationBuild& build, std::string& error);
// The same with the labeler of settings in place of DictationRouteOneSettings
// (the key file names them too).
bool PrepareDictation(std::string const& model_dir, std::string const& data_dir,
                      std::string const& dir, RouteOneSettings const& settings,
                      DictationBuild& build, std::string& error);

// The labeler settings of the dictation package: the stack package's
// (RealStackRouteOneSettings) with wider levels 1 and 2 of the labeler's
// tree.
RouteOneSettings DictationRouteOneSettings();

// One read sentence: its name, file, reference words (without the
// boundaries) and length.
struct DictationFile {
    std::string name;
    std::string path;
    std::vector<std::string> reference;
    double seconds = 0.0;
};

// The sentences of data_dir/librivox/transcription in its order; false
// with the reason (a missing file, a line without its name).
bool ListLibriVox(std::string const& data_dir, std::vector<DictationFile>& files,
                  std::string& error);

// The sentences of a transcription file ("<s> WORDS </s> (NAME)" a line),
// each NAME.wav in the file's folder, in its order; false with the reason.
bool ListTranscribed(std::string const& transcription, std::vector<DictationFile>& files,
                     std::string& error);

// The test data's recordings of data_dir (the five cards recordings, the
// go-forward recording, the digit string under tidigits/, numbers.raw and
// something.raw, with their words) as dictation sentences: the recorded part
// of the dictation development set (real_speech_dictation_dev_set.py), the
// read sentences being kept for a report.
bool ListDictationDevelopment(std::string const& data_dir, std::vector<DictationFile>& files,
                              std::string& error);

// The engine over the folder's package with the dictation vocabulary
// defined with its trigram (index, lambdas and in-class table read, the
// data file mapped by the decoder) and activated.
struct Dictation {
    std::vector<uint32_t> vocabulary_image;
    VocabularyPackage vocabulary;
    std::vector<int32_t> index;
    std::vector<uint8_t> lambdas;
    std::vector<int16_t> inclass;
    int16_t unused = 0;
    Kado::ParamSet lm;
    EngineDriver engine;
    int id = -1;
    int words = 0;  // the vocabulary's words
    // Defining the vocabulary with its store: wall seconds and the major
    // page faults meanwhile.
    double open_seconds = 0.0;
    long open_major_faults = 0;
};

// Initialises the engine with params (which should hold RecordingParams)
// and defines and activates the vocabulary; false with the reason.
bool LoadDictation(std::string const& dir, Kado::ParamSet const& params, Dictation& dictation,
                   std::string& error);

// The words as the word-error tool (real_speech_dictation_wer.py) scores
// both systems: lower case, fillers ("<s>", "<sil>", "[NOISE]", the
// decoder's "(silence)") dropped, a variant's "(2)" cut.
std::vector<std::string> ScoredWords(std::vector<std::string> const& words);

struct DictationOutcome {
    Recognition recognition;
    int errors = 0;        // against the reference, by WordErrors over ScoredWords
    double cpu = 0.0;      // thread CPU of the recognition
    double wall = 0.0;     // wall time of the recognition
    double seconds = 0.0;  // of audio
};

// Recognises file in packets of 20 ms with the dictation vocabulary;
// false with the reason.
bool RecogniseDictation(Dictation& dictation, DictationFile const& file, int nbest,
                        DictationOutcome& outcome, std::string& error);

// The process's resident memory now and at its peak, kB (0 when unknown).
long ResidentKb();
long PeakResidentKb();
// The process's major page faults so far.
long MajorFaults();

}  // namespace kado_tools

#endif
