// Forced alignment of the read sentences and the cards recordings with the
// public model: each reference sentence as a one-sentence grammar of the
// stack decoder, the result aligned by the composition's alignment
// control, the word boundaries set beside the peer recogniser's (when it
// is installed).
//
// Usage: real_speech_align_demo [MODEL_DIR [DATA_DIR]]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "real_speech_align.h"
#include "speech_set.h"
#include "tone_language.h"

int main(int argc, char** argv)
{
    std::string const model_dir = argc > 1 ? argv[1] : kado_tools::kPublicModelDir;
    std::string const data_dir = argc > 2 ? argv[2] : kado_tools::kPublicDataDir;
    std::string const missing = kado_tools::MissingSpeechFiles(model_dir, data_dir);
    if (!missing.empty()) {
        std::printf("real-speech alignment: the public model or test data is missing (%s)\n",
                    missing.c_str());
        return 0;
    }
    kado_tools::ToneToolLogger();
    char folder[] = "/tmp/real_speech_align_XXXXXX";
    if (!mkdtemp(folder)) {
        std::fprintf(stderr, "cannot make a work folder\n");
        return 1;
    }
    std::string const dir = folder;
    std::string error;
    kado_tools::RealAlignReport report;
    bool const ok = kado_tools::AlignAgainstPeer(model_dir, data_dir, dir, nullptr, report, error);
    std::printf("%s", report.text.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!ok) {
        std::fprintf(stderr, "real_speech_align_demo: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
