// Converts the installed US-English acoustic model into one acoustic
// package image of the system and the mel filter file the package's front
// end reads.
//
//   real_speech_convert OUTPUT_FOLDER [MODEL_FOLDER]
//
// Writes OUTPUT_FOLDER/real_speech.pkg and OUTPUT_FOLDER/real_speech.mel
// (the package names the filter file relative to its own folder: the engine
// is told the package's file with "package_file").  MODEL_FOLDER defaults
// to the installed model's folder.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "real_speech.h"
#include "speech_set.h"
#include "tied_states.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: real_speech_convert OUTPUT_FOLDER [MODEL_FOLDER]\n";
        return 2;
    }
    auto const start = std::chrono::steady_clock::now();
    std::string const folder = argc > 2
                                   ? std::string(argv[2])
                                   : kado_tools::AcousticModelFolder(kado_tools::kPublicModelDir);
    char resolved[PATH_MAX];
    if (!realpath(argv[1], resolved)) {
        std::cerr << "real_speech_convert: no output folder " << argv[1] << "\n";
        return 1;
    }
    std::string const out = resolved;
    std::string error;
    kado_tools::RealSpeechModel model;
    std::string phones;
    std::vector<kado_tools::TiedState> states;
    if (!kado_tools::LoadRealSpeechModel(folder, model, error) ||
        !kado_tools::ReadModelFile(folder + "/mdef", phones, error) ||
        !kado_tools::ReadTiedStates(phones, states, error)) {
        std::cerr << "real_speech_convert: " << error << "\n";
        return 1;
    }
    kado_tools::LabelerModelRecipe recipe;
    kado_tools::LabelerModel labeler;
    if (!kado_tools::RouteOneRecipe(model, states, kado_tools::RouteOneSettings(), recipe, error) ||
        !kado_tools::BuildLabelerModel(recipe, labeler, error)) {
        std::cerr << "real_speech_convert: " << error << "\n";
        return 1;
    }
    recipe = kado_tools::LabelerModelRecipe();
    std::string const mel = out + "/" + kado_tools::kRealMelFilterFile;
    std::vector<uint32_t> const image =
        kado_tools::RealSpeechPackageImage(labeler, model, kado_tools::kRealMelFilterFile);
    std::ofstream mel_file(mel, std::ios::binary);
    mel_file << kado_tools::RealSpeechMelFilterFile(model);
    std::ofstream package(out + "/real_speech.pkg", std::ios::binary);
    package.write(reinterpret_cast<char const*>(image.data()), std::streamsize(image.size() * 4));
    if (!mel_file.flush() || !package.flush()) {
        std::cerr << "real_speech_convert: cannot write into " << out << "\n";
        return 1;
    }
    double const seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "real_speech_convert: " << model.tied_states() << " tied states, " << labeler.n3()
              << " prototypes, " << image.size() * 4 << " bytes in " << seconds << " s\n";
    return 0;
}
