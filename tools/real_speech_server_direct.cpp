// real_speech_server_direct: the engine's own run of the stack decoder's
// part of a server run tree's list (make_run_tree --dictation writes
// audio/stack.txt), for comparing with what engine_client gets from the
// server: in one engine, the read sentences of the list's #dictation group
// with the dictation vocabulary, then the recordings of its #grammar group
// with the cards grammar as "fsg_stack" (DirectStackRun).  Prints per
// recording its file and "heard:" with the words, as engine_client does.
//
//   real_speech_server_direct --dictation DIR [--model MODEL_DIR]
//                             [--data DATA_DIR] LIST
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "real_speech_server.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

char const kUsage[] =
    "usage: real_speech_server_direct --dictation DIR [--model MODEL_DIR] [--data DATA_DIR] "
    "LIST\n"
    "\n"
    "Recognises the recordings of LIST (an engine_client list of the stack part of\n"
    "a run tree: a #dictation group, then a #grammar group with the cards grammar;\n"
    "recordings relative to the list's folder) through the engine with the\n"
    "dictation folder DIR (made by PrepareDictation) and prints per recording its\n"
    "file and the words heard.\n";

}  // namespace

int main(int argc, char** argv)
{
    std::string dictation, list;
    std::string model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if ((a == "--dictation" || a == "--model" || a == "--data") && i + 1 < argc) {
            (a == "--dictation" ? dictation : a == "--model" ? model : data) = argv[++i];
        } else if (list.empty() && !a.empty() && a[0] != '-') {
            list = a;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (dictation.empty() || list.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::ifstream in(list);
    if (!in) {
        std::cerr << "real_speech_server_direct: cannot read " << list << '\n';
        return 2;
    }
    std::string const root =
        list.find('/') == std::string::npos ? std::string(".") : list.substr(0, list.rfind('/'));
    // 0 before any group, 1 in the #dictation group, 2 in the #grammar group.
    int group = 0;
    std::vector<std::string> sentences, cards, names;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.compare(0, 11, "#dictation ") == 0) {
            if (group != 0) break;
            group = 1;
        } else if (line.compare(0, 9, "#grammar ") == 0) {
            if (group == 2) break;
            group = 2;
        } else if (line[0] != '#') {
            if (group == 0) {
                std::cerr << "real_speech_server_direct: a recording before any group\n";
                return 2;
            }
            (group == 1 ? sentences : cards).push_back(root + "/" + line);
            names.push_back(line);
        }
    }
    kado_tools::ToneToolLogger();
    std::vector<std::vector<std::string>> words;
    std::string error;
    if (!kado_tools::DirectStackRun(model, data, dictation, sentences, cards, words, error)) {
        std::cerr << "real_speech_server_direct: " << error << '\n';
        return 1;
    }
    for (size_t k = 0; k < words.size() && k < names.size(); ++k)
        std::cout << names[k] << "\n  heard:     " << kado_tools::JoinWords(words[k]) << '\n';
    return 0;
}
