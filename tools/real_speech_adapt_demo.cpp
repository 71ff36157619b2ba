// real_speech_adapt_demo: per-call fMLLR adaptation of real speech through
// the engine's stack decoder, on a speaker the model does not match (every
// recording read 1.1 times as fast, its formants 10 % higher) and on the
// recordings as they are.
//
//   real_speech_adapt_demo --dir DIR [--model MODEL_DIR] [--data DATA_DIR]
//                          [--text PACKAGE_TEXT] [--supervised yes]
//
// Makes the dictation files in DIR/dictation (unless there for this
// program), the adapting package in DIR/adapt (PACKAGE_TEXT added to its
// parameter text, e.g. the fMLLR control's thresholds), then recognises
// the read sentences with the trigram and the cards recordings with the
// cards word loop, each set as one call, without and with adaptation,
// shifted and as recorded.  Prints per utterance the words, the errors,
// the transform's distance from the identity, the mean aligned score per
// frame (without and with the transform's log-determinant), the "fmllr"
// timer and the real-time factor; per call the errors and the real-time
// factor; and lines for the demo:
//   "adapt<TAB>SET<TAB>CONDITION<TAB>ERRORS_OFF<TAB>ERRORS_ON<TAB>WORDS"
// With --supervised yes, the shifted calls again with each utterance
// adapted on its reference (RunSupervisedCall) before the next, and
//   "supervised<TAB>SET<TAB>ERRORS<TAB>WORDS<TAB>FORCED"
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "real_speech_adapt.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

char const kUsage[] =
    "usage: real_speech_adapt_demo --dir DIR [--model MODEL_DIR] [--data DATA_DIR]\n"
    "                              [--text PACKAGE_TEXT] [--supervised yes]\n";

int Fail(std::string const& what)
{
    std::cerr << "real_speech_adapt_demo: " << what << '\n';
    return 1;
}

bool MakeDir(std::string const& dir) { return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST; }

std::string Join(std::vector<std::string> const& words)
{
    std::string out;
    for (std::string const& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    bool supervised = false;
    std::string dir, text, model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
    kado_tools::CommandLine line;
    if (!kado_tools::ReadCommandLine(argc, argv, {"dir", "model", "data", "text", "supervised"}, {},
                                     nullptr, line)) {
        std::cerr << kUsage;
        return 2;
    }
    dir = line.value("dir");
    model = line.value("model", model);
    data = line.value("data", data);
    text = line.value("text");
    supervised = line.value("supervised") == "yes";
    if (dir.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::string const missing = kado_tools::MissingSpeechFiles(model, data);
    if (!missing.empty()) return Fail("missing " + missing);
    kado_tools::ToneToolLogger();
    std::string const dictation = dir + "/dictation", adapt = dir + "/adapt";
    if (!MakeDir(dir) || !MakeDir(dictation) || !MakeDir(adapt)) return Fail("cannot make " + dir);
    std::string error;
    kado_tools::DictationBuild build;
    if (!kado_tools::PrepareDictation(model, data, dictation, build, error) ||
        !kado_tools::WriteRealAdaptPackage(model, data, dictation, adapt, text, error))
        return Fail(error);
    kado_tools::RealAdapter adapter;
    if (!kado_tools::LoadRealAdapter(model, data, adapt, kado_tools::RecordingParams(), adapter,
                                     error))
        return Fail(error);

    struct Set {
        char const* name;
        char const* condition;
        kado_tools::AdaptVocabulary id;
        std::vector<kado_tools::AdaptItem> const* items;
    } const sets[] = {
        {"librivox", "shifted", adapter.trigram, &adapter.librivox_shifted},
        {"cards", "shifted", adapter.loop, &adapter.cards_shifted},
        {"librivox", "recorded", adapter.trigram, &adapter.librivox},
        {"cards", "recorded", adapter.loop, &adapter.cards},
    };
    for (Set const& set : sets) {
        int errors[2] = {0, 0}, words = 0;
        for (bool const on : {false, true}) {
            std::vector<kado_tools::AdaptedUtterance> call;
            if (!kado_tools::RunAdaptCall(adapter, set.id, *set.items, on, call, error))
                return Fail(std::string(set.name) + ": " + error);
            double cpu = 0.0, seconds = 0.0, fmllr = 0.0;
            for (size_t u = 0; u < call.size(); ++u) {
                kado_tools::AdaptedUtterance const& r = call[u];
                kado_tools::AdaptItem const& item = (*set.items)[u];
                std::printf(
                    "%s %s adaptation %s: %s errors %d [%s] distance %.3f aligned %d score "
                    "%.2f (with log-determinant %.2f) fmllr %.3f s (%.1f %%) rtf %.3f\n",
                    set.name, set.condition, on ? "on" : "off", item.name.c_str(), r.errors,
                    Join(r.words).c_str(), r.distance, r.aligned_frames, r.score, r.score_jacobian,
                    r.fmllr_seconds, r.cpu > 0 ? 100.0 * r.fmllr_seconds / r.cpu : 0.0,
                    r.seconds > 0 ? r.cpu / r.seconds : 0.0);
                errors[on] += r.errors;
                if (!on) words += int(item.reference.size());
                cpu += r.cpu;
                seconds += r.seconds;
                fmllr += r.fmllr_seconds;
            }
            std::printf(
                "%s %s adaptation %s: %d errors in %d words (%.1f %%), rtf %.4f, fmllr "
                "%.3f s of %.3f s\n",
                set.name, set.condition, on ? "on" : "off", errors[on], words,
                words ? 100.0 * errors[on] / words : 0.0, seconds ? cpu / seconds : 0.0, fmllr,
                cpu);
        }
        std::printf("adapt\t%s\t%s\t%d\t%d\t%d\n", set.name, set.condition, errors[0], errors[1],
                    words);
    }
    for (Set const& set : sets) {
        if (!supervised || std::string(set.condition) != "shifted") continue;
        std::vector<kado_tools::AdaptedUtterance> call;
        std::vector<bool> forced;
        if (!kado_tools::RunSupervisedCall(adapter, set.id, *set.items, call, forced, error))
            return Fail(std::string(set.name) + ": " + error);
        int errors = 0, words = 0, found = 0;
        for (size_t u = 0; u < call.size(); ++u) {
            kado_tools::AdaptedUtterance const& r = call[u];
            std::printf(
                "%s supervised: %s errors %d [%s] then forced %s: distance %.3f aligned %d "
                "score %.2f (with log-determinant %.2f)\n",
                set.name, (*set.items)[u].name.c_str(), r.errors, Join(r.words).c_str(),
                forced[u] ? "right" : "wrong", r.distance, r.aligned_frames, r.score,
                r.score_jacobian);
            errors += r.errors;
            words += int((*set.items)[u].reference.size());
            found += forced[u] ? 1 : 0;
        }
        std::printf("supervised\t%s\t%d\t%d\t%d\n", set.name, errors, words, found);
    }
    return 0;
}
