// Converts the installed US-English acoustic model into one acoustic
// package image of the system and the mel filter file the package's front
// end reads.
//
//   real_speech_convert OUTPUT_FOLDER [MODEL_FOLDER] [--rank-counts FILE]
//                       [--set NAME=VALUE]... [--adaptation]
//                       [--fit-dev DEV_DIR] [--fit-half 0|1] [--fit-sets NAME,...]
//                       [--fit-conditions NAME,...]
//
// Writes OUTPUT_FOLDER/real_speech.pkg and OUTPUT_FOLDER/real_speech.mel
// (the package names the filter file relative to its own folder: the engine
// is told the package's file with "package_file").  MODEL_FOLDER defaults
// to the installed model's folder.  --rank-counts takes the labeler's rank
// table from counts of aligned speech (real_speech_rank_table) instead of
// the package's own (and prints the table's knots as the settings keep
// them); --set changes a setting of the labeler's recipe
// (RouteOneSettings: "best", "level2_cutoff", ...).  --adaptation also
// writes the objects of fMLLR adaptation (adaptation_objects.h),
// OUTPUT_FOLDER/real_speech.expmodel and real_speech.preconditioner, the
// latter from the cards and go-forward recordings of the installed test
// data, with the dictionary beside MODEL_FOLDER.  With the setting
// "frame_fit", --fit-dev names the development set (make_dev_set.py) whose
// recordings the prototypes' priors are fitted to (FitPriorsToFrames; with
// "frame_fit_rank", the states' levels by FitLevelsByRank):
// those of one half of its voices with --fit-half (DevVoiceHalf), of the
// sets and conditions named with --fit-sets and --fit-conditions (default
// every one).
//
// The package's transition model has one distribution per arc of the
// stack decoder's transducer (transducer.h), "cpmapp" mapping each tied
// state to its arc, so that the grammar search and the stack decoder read
// one model.  The converter builds the transducer for that and reports how
// long it took.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adaptation_objects.h"
#include "fidelity.h"
#include "model_files.h"
#include "rank_table.h"
#include "real_speech.h"
#include "speech_set.h"
#include "tied_states.h"
#include "transducer.h"

namespace {

// A line per stage as it starts, with the seconds since the start, so that
// a reader of a long conversion sees where it is.
void stage(int number, int stages, char const* what, std::chrono::steady_clock::time_point start)
{
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("real_speech_convert: [%d/%d] %s (%.0f s)\n", number, stages, what, seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    std::string counts_path, fit_dev;
    int32_t fit_half = -1;
    std::set<std::string> fit_sets, fit_conditions;
    bool adaptation = false;
    kado_tools::RouteOneSettings settings;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--rank-counts" && i + 1 < argc) {
            counts_path = argv[++i];
        } else if (a == "--fit-dev" && i + 1 < argc) {
            fit_dev = argv[++i];
        } else if (a == "--fit-half" && i + 1 < argc) {
            fit_half = std::atoi(argv[++i]) == 0 ? 0 : 1;
        } else if (a == "--fit-sets" && i + 1 < argc) {
            for (std::string const& c : kado_tools::SplitItems(argv[++i], ','))
                fit_sets.insert(c);
        } else if (a == "--fit-conditions" && i + 1 < argc) {
            for (std::string const& c : kado_tools::SplitItems(argv[++i], ','))
                fit_conditions.insert(c);
        } else if (a == "--adaptation") {
            adaptation = true;
        } else if (a == "--set" && i + 1 < argc) {
            std::string const item = argv[++i];
            size_t const eq = item.find('=');
            if (eq == std::string::npos || !kado_tools::SetRouteOneSetting(
                                               settings, item.substr(0, eq), item.substr(eq + 1))) {
                std::cerr << "real_speech_convert: not a setting: " << item << "\n";
                return 2;
            }
        } else
            args.push_back(argv[i]);
    }
    if (args.empty() || args.size() > 2) {
        std::cerr
            << "usage: real_speech_convert OUTPUT_FOLDER [MODEL_FOLDER] [--rank-counts FILE]\n"
               "       [--set NAME=VALUE]... [--adaptation]\n"
               "       [--fit-dev DEV_DIR] [--fit-half 0|1] [--fit-sets NAME,...]\n"
               "       [--fit-conditions NAME,...]\n";
        return 2;
    }
    auto const start = std::chrono::steady_clock::now();
    std::string const folder =
        args.size() > 1 ? args[1] : kado_tools::AcousticModelFolder(kado_tools::kPublicModelDir);
    char resolved[PATH_MAX];
    if (!realpath(args[0].c_str(), resolved)) {
        std::cerr << "real_speech_convert: no output folder " << args[0] << "\n";
        return 1;
    }
    std::string const out = resolved;
    int const stages = adaptation ? 5 : 4;
    std::string error;
    stage(1, stages, "reading the model", start);
    kado_tools::RealSpeechModel model;
    std::string phones;
    std::vector<kado_tools::TiedState> states;
    kado_tools::PhoneSet phone_set;
    if (!kado_tools::LoadRealSpeechModel(folder, model, error) ||
        !kado_tools::ReadModelFile(folder + "/mdef", phones, error) ||
        !kado_tools::ReadTiedStates(phones, states, error) || !phone_set.read(phones, error)) {
        std::cerr << "real_speech_convert: " << error << "\n";
        return 1;
    }
    stage(2, stages, "building the transducer", start);
    auto const transducer_start = std::chrono::steady_clock::now();
    kado_tools::RealTransducer transducer;
    if (!kado_tools::BuildRealTransducer(phone_set, transducer, error)) {
        std::cerr << "real_speech_convert: the transducer: " << error << "\n";
        return 1;
    }
    double const transducer_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - transducer_start).count();
    if (!counts_path.empty()) {
        std::string text;
        kado_tools::RankCounts counts;
        if (!kado_tools::ReadModelFile(counts_path, text, error) ||
            !kado_tools::ParseRankCounts(text, model.tied_states(), counts, error)) {
            std::cerr << "real_speech_convert: " << counts_path << ": " << error << "\n";
            return 1;
        }
        settings.rank_knots =
            kado_tools::RankKnots(kado_tools::RankProbabilities(counts, model.tied_states()));
        // The knots as the settings keep them, to be written there.
        std::printf("real_speech_convert: rank_knots = {");
        for (size_t k = 0; k < settings.rank_knots.size(); ++k)
            std::printf("%s{%d, %.3f}", k ? ", " : "", settings.rank_knots[k].first,
                        settings.rank_knots[k].second);
        std::printf("}\n");
    }
    stage(3, stages, "building the labeler's model", start);
    kado_tools::LabelerModelRecipe recipe;
    kado_tools::LabelerModel labeler;
    if (!kado_tools::RouteOneRecipe(model, states, settings, recipe, error)) {
        std::cerr << "real_speech_convert: " << error << "\n";
        return 1;
    }
    if (settings.frame_fit > 0) {
        if (fit_dev.empty()) {
            std::cerr << "real_speech_convert: frame_fit needs --fit-dev\n";
            return 2;
        }
        std::string const mel_text = kado_tools::RealSpeechMelFilterFile(model);
        std::string const mel_path = out + "/" + kado_tools::kRealMelFilterFile;
        std::string dictionary_text;
        kado_tools::PronunciationDictionary dictionary;
        std::vector<kado_tools::DevList> lists;
        kado_tools::AlignedFrames frames;
        if (!kado_tools::ReplaceFile(mel_path, mel_text.data(), mel_text.size()) ||
            !kado_tools::ReadModelFile(folder + "/../cmudict-en-us.dict", dictionary_text, error) ||
            !dictionary.read(dictionary_text, error) ||
            !kado_tools::ReadDevLists(fit_dev, fit_sets, fit_conditions, lists, error) ||
            !kado_tools::CollectAlignedFrames(
                model, states, phone_set, dictionary, lists,
                fit_half < 0 ? std::set<std::string>() : kado_tools::DevVoiceHalf(lists, fit_half),
                mel_path, frames, error, settings.frame_fit_rivals)) {
            std::cerr << "real_speech_convert: fitting to " << fit_dev << ": " << error << "\n";
            return 1;
        }
        kado_tools::FitRecipeToFrames(model, states, frames, settings, recipe);
        std::printf("real_speech_convert: priors fitted to %zu frames\n", frames.state.size());
    }
    if (!kado_tools::BuildLabelerModel(recipe, labeler, error) ||
        !kado_tools::SetArcTransitions(model, phone_set, states, transducer, labeler, error)) {
        std::cerr << "real_speech_convert: " << error << "\n";
        return 1;
    }
    if (settings.silence_upper_cost > 0)
        std::printf("real_speech_convert: %d level-2 prototypes with silence children\n",
                    kado_tools::SilenceUpperCost(labeler, settings.silence_upper_cost / 10.0));
    std::string const mel = out + "/" + kado_tools::kRealMelFilterFile;
    kado_tools::PreconditionerReport adapted;
    if (adaptation) {
        stage(4, stages, "making the adaptation objects", start);
        std::string const mel_text = kado_tools::RealSpeechMelFilterFile(model);
        if (!kado_tools::ReplaceFile(mel, mel_text.data(), mel_text.size()) ||
            !kado_tools::WriteRealAdaptationObjects(
                model, states, recipe, folder, folder + "/../cmudict-en-us.dict",
                kado_tools::kPublicDataDir, mel, out, adapted, error)) {
            std::cerr << "real_speech_convert: adaptation objects: " << error << "\n";
            return 1;
        }
    }
    recipe = kado_tools::LabelerModelRecipe();
    stage(stages, stages, "writing the package", start);
    std::vector<uint32_t> const image = kado_tools::RealSpeechPackageImage(
        labeler, model, kado_tools::kRealMelFilterFile,
        kado_tools::RealGrammarLabelerText() + kado_tools::RealGrammarSearchText() +
            kado_tools::RealGrammarSpeechText());
    // Each file replaced whole: a program may be reading the old package.
    std::string const mel_text = kado_tools::RealSpeechMelFilterFile(model);
    if (!kado_tools::ReplaceFile(mel, mel_text.data(), mel_text.size()) ||
        !kado_tools::ReplaceFile(out + "/real_speech.pkg", image.data(), image.size() * 4)) {
        std::cerr << "real_speech_convert: cannot write into " << out << "\n";
        return 1;
    }
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "real_speech_convert: " << model.tied_states() << " tied states, " << labeler.n3()
              << " prototypes, " << image.size() * 4 << " bytes in " << seconds
              << " s; transducer: " << transducer.phones.size() << " phones, " << transducer.arcs
              << " arcs, " << transducer.objects.nodes.size() << " tree nodes, "
              << transducer.objects.questions.size() / transducer.phones.size() << " questions in "
              << transducer_seconds << " s\n";
    if (adaptation)
        std::cout << "real_speech_convert: adaptation objects, preconditioner from "
                  << adapted.frames << " frames (occupancy " << adapted.occupancy << ")\n";
    return 0;
}
