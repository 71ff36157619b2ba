// The objects of per-call fMLLR adaptation for the converted model, as
// object files beside the package:
//   "real_speech.expmodel"        the labeler's prototypes as diagonal
//                                 Gaussians with their weights, one class
//                                 per leaf (tied state), type "ExpModel";
//   "real_speech.preconditioner"  the stochastic estimator's preconditioner
//                                 (d rows of d + 1 values, offset first),
//                                 type "vector_float", from the fMLLR
//                                 statistics under the identity transform of
//                                 development recordings whose frames are
//                                 aligned to their transcriptions.
// No prior: the MAP estimator then takes its zero prior.
//
// Not linked into the product: the converter and the tests use it.
#ifndef KADO_TOOLS_REAL_SPEECH_ADAPTATION_OBJECTS_H
#define KADO_TOOLS_REAL_SPEECH_ADAPTATION_OBJECTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "labeler_model.h"
#include "phonetic.h"
#include "real_speech.h"

namespace kado_tools {

constexpr char const kRealExpModelFile[] = "real_speech.expmodel";
constexpr char const kRealPreconditionerFile[] = "real_speech.preconditioner";

// Writes the "ExpModel" object file of the recipe's Gaussians: class c
// holds the Gaussians of leaf c (in the recipe's order), for leaves 0 ..
// leaves - 1.  False with the reason when a Gaussian's leaf or dimension
// is off, a leaf has none, a weight or variance is not positive, or the
// file cannot be written.
bool WriteExpModelFile(LabelerModelRecipe const& recipe, int32_t leaves, std::string const& path,
                       std::string& error);

// Writes a "vector_float" object file.
bool WriteFloatVectorFile(std::vector<float> const& values, std::string const& path,
                          std::string& error);

// Frames (dim values each) and the class of each.
struct LabelledFrames {
    std::vector<float> features;
    std::vector<int32_t> labels;
};

struct PreconditionerReport {
    double frames = 0.0;
    // The frames' summed posteriors above the estimator's threshold.
    double occupancy = 0.0;
};

// The preconditioner (dim * (dim + 1) values, all positive) of the fMLLR
// statistics of the labelled frames under the identity transform, with the
// "ExpModel" object file at expmodel_path as the library reads it.  False
// with the reason when the model cannot be read, its dimension is not dim,
// a label is not one of its classes, nothing was gathered, or a value
// comes out not positive.
bool FmllrPreconditioner(std::string const& expmodel_path, int dim,
                         std::vector<LabelledFrames> const& utterances, std::vector<float>& p,
                         PreconditionerReport& report, std::string& error);

// The development recordings (the cards and go-forward recordings of
// data_dir, speech_set.h) as features of the model's front end (the mean of
// the whole utterance removed, mel filter file at mel_path) labelled with
// the tied states of their transcriptions' alignment (rank_table.h).
// Recordings no path covers are left out and counted in *unaligned.
bool AlignedDevelopmentFrames(RealSpeechModel const& model, std::vector<TiedState> const& states,
                              PhoneSet const& phones, PronunciationDictionary const& dictionary,
                              std::string const& data_dir, std::string const& mel_path,
                              std::vector<LabelledFrames>& out, int* unaligned, std::string& error);

// Both object files into out_dir for the converter's recipe: the phone set
// from acoustic_folder's "mdef", the pronunciations from dictionary_path,
// the development recordings from data_dir, the mel filter file at
// mel_path.
bool WriteRealAdaptationObjects(RealSpeechModel const& model, std::vector<TiedState> const& states,
                                LabelerModelRecipe const& recipe,
                                std::string const& acoustic_folder,
                                std::string const& dictionary_path, std::string const& data_dir,
                                std::string const& mel_path, std::string const& out_dir,
                                PreconditionerReport& report, std::string& error);

}  // namespace kado_tools

#endif
