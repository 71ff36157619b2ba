// Per-call fMLLR adaptation of real speech through the engine: the
// converted public model's wrap package (the stack decoder) with the
// 39 features kept in the frame buffer "features", transformed by
// "fmllr_mul" into the frame buffer "adapted" that the labeler reads, the
// alignment control "align" over the labeler's scores (its builder reading
// the stack decoder's transducer) and a second task "adapt" whose fMLLR
// control aligns each result and updates the transform after the search.
// The adaptation model and preconditioner are the converter's
// (adaptation_objects.h).  A call is a set of recordings recognised in
// order from the identity ("new-call"); the mismatched speaker is every
// recording read faster (resample.h), its formants raised.
//
// Not linked into the product: the test, the demo and the benchmark use it.
#ifndef KADO_TOOLS_REAL_SPEECH_ADAPT_H
#define KADO_TOOLS_REAL_SPEECH_ADAPT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expmodel_kado.h"
#include "file_object_builder_kado.h"
#include "real_speech_dictation.h"
#include "real_speech_stack.h"

namespace kado_tools {

// The speed at which the mismatched speaker's recordings are read: every
// frequency rises by 10 %.
constexpr double kAdaptShiftSpeed = 1.1;

// The package text that adds adaptation to the wrap's composition (see
// above); extra_text follows it (e.g. the control's thresholds), its
// "rec.search." keys moved where the stack decoder reads them
// (RealStackSearchText).
std::string RealAdaptText(RealTransducer const& transducer, std::string const& extra_text = "");

// The whole parameter text of an adapting package: the wrap's with the
// stack decoder's settings stack_text ("rec.search." keys, as
// RealSpeechWrapText takes them), then RealAdaptText with extra_text.
std::string RealAdaptPackageText(StackModelObjects const& objects, std::string const& stack_text,
                                 std::string const& extra_text);

// The adapting package of the grammars (the stack package's search
// settings), beside the read sentences' kRealStackPackageFile.
constexpr char kRealAdaptGrammarPackageFile[] = "real_adapt_grammar.pkg";

// Writes into dir the adapting wrap package twice with its filter file:
// as "real_speech_stack.pkg" with the dictation package's search settings
// (DictationStackText), and as kRealAdaptGrammarPackageFile with the stack
// package's own, which serve grammars; the adaptation objects beside them,
// and links to the dictation store and vocabulary of dictation_dir
// (PrepareDictation), so that LoadDictation reads dir.  extra_text goes
// into both.  The model is converted every time (a few seconds); false
// with the reason in error.
bool WriteRealAdaptPackage(std::string const& model_dir, std::string const& data_dir,
                           std::string const& dictation_dir, std::string const& dir,
                           std::string const& extra_text, std::string& error);

// One recording of a call: name, reference and samples (16 kHz).
struct AdaptItem {
    std::string name;
    std::vector<std::string> reference;
    std::vector<int16_t> samples;
};

// A vocabulary of one of the adapter's engines.
struct AdaptVocabulary {
    EngineDriver* engine = nullptr;
    int id = -1;
};

// The engines over dir's two adapting packages, one with the dictation
// vocabulary defined, the other with the cards word loop, and the two sets
// of five recordings (read sentences, cards), as recorded and read at
// kAdaptShiftSpeed.
struct RealAdapter {
    Dictation dictation;    // the read sentences' engine (dictation settings)
    EngineDriver grammars;  // the grammars' engine (the stack package's settings)
    StackGrammars fsg;
    AdaptVocabulary trigram;  // the dictation vocabulary
    AdaptVocabulary loop;     // the cards word loop
    PronunciationDictionary dictionary;
    StackPhones phones;
    // The one-sentence grammars of supervised calls, kept while defined.
    std::vector<std::unique_ptr<GrammarPackage>> sentences;
    std::vector<AdaptItem> librivox, cards, librivox_shifted, cards_shifted;
    // The adaptation model, to score aligned frames, read through files.
    Kado::FileObjectBuilder files;
    Kado::ExpModel expmodel;
};
bool LoadRealAdapter(std::string const& model_dir, std::string const& data_dir,
                     std::string const& dir, Kado::ParamSet const& params, RealAdapter& adapter,
                     std::string& error);

// One utterance of a call.
struct AdaptedUtterance {
    std::vector<std::string> words;
    int errors = 0;
    double seconds = 0.0;  // of audio
    double cpu = 0.0;      // recognition and adaptation, thread CPU
    // The transform's largest element distance from the identity after
    // the utterance.
    double distance = 0.0;
    // Frames the control aligned, and the mean log-likelihood per aligned
    // frame of the adapted features under the aligned state's Gaussians
    // (the adaptation model's), without and with the log-determinant of
    // the transform that was applied; 0 when nothing was aligned.
    int aligned_frames = 0;
    double score = 0.0;
    double score_jacobian = 0.0;
    // The "fmllr" timer's seconds for the utterance.
    double fmllr_seconds = 0.0;
};

// Recognises the items in order with vocabulary active, as one call:
// with adapt, adaptation on and the first from the identity ("new-call");
// without, adaptation off (the transform stays as it is: the identity in
// an engine that has not adapted).  false with the reason in error.
bool RunAdaptCall(RealAdapter& adapter, AdaptVocabulary const& vocabulary,
                  std::vector<AdaptItem> const& items, bool adapt,
                  std::vector<AdaptedUtterance>& out, std::string& error);

// The same call supervised, to tell the estimator from the hypotheses it
// is given: each item is first recognised with vocabulary active and
// adaptation off (the transform the previous items left), then recognised
// again in the same engine with the one-sentence grammar of its reference (silence allowed before,
// between and after the words) and adaptation on, so that the control
// aligns the reference when the decoder finds it.  out holds the first
// recognitions, with the distance, aligned frames and score of the second;
// forced[i] whether the decoder gave item i's reference.  false with the
// reason in error.
bool RunSupervisedCall(RealAdapter& adapter, AdaptVocabulary const& vocabulary,
                       std::vector<AdaptItem> const& items, std::vector<AdaptedUtterance>& out,
                       std::vector<bool>& forced, std::string& error);

}  // namespace kado_tools

#endif
