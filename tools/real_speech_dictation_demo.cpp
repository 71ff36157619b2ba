// real_speech_dictation_demo: dictation of the public test data's read
// sentences ("librivox") through the engine's stack decoder, with the
// vocabulary of every word of the public trigram that the dictionary
// pronounces and the trigram as a store whose data file the decoder maps.
//
//   real_speech_dictation_demo --dir DIR [--file NAME] [--repeat N]
//                              [--model MODEL_DIR] [--data DATA_DIR]
//                              [--development | --transcription FILE]
//                              [--set KEY=VALUE]... [--labeler NAME=VALUE]...
//
// Converts the model, the trigram and the vocabulary into DIR unless DIR
// holds them for this program already, then recognises the sentences (or
// the one named) fed in packets of 20 ms, N times over (default once).
// --development takes the development recordings (the cards recordings and
// the go-forward recording) in place of the read sentences, --transcription
// the sentences a transcription file lists ("<s> WORDS </s> (NAME)" a line,
// NAME.wav beside it): the sets the dictation settings are chosen on.
// --set overrides an engine parameter (a stack decoder key is
// "rec.search.stack.KEY"); --labeler a setting of the labeler's conversion
// (RouteOneSettings: "best", "level2_cutoff", ...; DIR is converted anew
// for settings other than those it holds).
// Prints per sentence the reference, the words recognised, the errors, the
// confidence and the real-time factor, and one line for the scorer:
//   "result<TAB>NAME<TAB>CPU<TAB>WALL<TAB>AUDIO<TAB>CONFIDENCE<TAB>WORDS"
// then the vocabulary's opening time with its major page faults, the word
// error rate, the real-time factor and the peak resident memory; with N
// above 1 the resident memory after the tenth and the last round, and
// whether every round from the third on gave the second round's words (a
// sentence takes the last words recognised before it as its context, and
// the first round starts without them).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "real_speech_dictation.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

char const kUsage[] =
    "usage: real_speech_dictation_demo --dir DIR [--file NAME] [--repeat N]\n"
    "                                  [--model MODEL_DIR] [--data DATA_DIR]\n"
    "                                  [--development | --transcription FILE]\n"
    "                                  [--set KEY=VALUE]... [--labeler NAME=VALUE]...\n";

int Fail(std::string const& what)
{
    std::cerr << "real_speech_dictation_demo: " << what << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir, only, model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
    std::string transcription;
    bool development = false;
    int repeat = 1;
    Kado::ParamSet params = kado_tools::RecordingParams();
    kado_tools::RouteOneSettings labeler = kado_tools::DictationRouteOneSettings();
    kado_tools::CommandLine line;
    if (!kado_tools::ReadCommandLine(
            argc, argv, {"dir", "file", "repeat", "model", "data", "transcription", "labeler"},
            {"development"}, &params, line)) {
        std::cerr << kUsage;
        return 2;
    }
    for (auto const& given : line.in_order) {
        if (given.first != "labeler") continue;
        size_t const eq = given.second.find('=');
        if (eq == std::string::npos ||
            !kado_tools::SetRouteOneSetting(labeler, given.second.substr(0, eq),
                                            given.second.substr(eq + 1)))
            return Fail("no labeler setting " + given.second);
    }
    dir = line.value("dir");
    only = line.value("file");
    repeat = std::atoi(line.value("repeat", "1").c_str());
    model = line.value("model", model);
    data = line.value("data", data);
    transcription = line.value("transcription");
    development = line.flag("development");
    if (dir.empty() || repeat < 1 || (development && !transcription.empty())) {
        std::cerr << kUsage;
        return 2;
    }
    std::string const missing = kado_tools::MissingSpeechFiles(model, data);
    if (!missing.empty()) return Fail("missing " + missing);
    kado_tools::ToneToolLogger();

    std::string error;
    kado_tools::DictationBuild build;
    std::vector<kado_tools::DictationFile> files;
    if (!kado_tools::PrepareDictation(model, data, dir, labeler, build, error) ||
        !(development             ? kado_tools::ListDictationDevelopment(data, files, error)
          : transcription.empty() ? kado_tools::ListLibriVox(data, files, error)
                                  : kado_tools::ListTranscribed(transcription, files, error)))
        return Fail(error);
    if (build.converted)
        std::printf(
            "converted into %s: package %.1f s, store %.1f s (%ld n-grams the store cannot "
            "hold), vocabulary %.1f s: %d words of %d of the language model (%d without a "
            "pronunciation), %d lexemes\n",
            dir.c_str(), build.package_seconds, build.store_seconds, build.dropped_ngrams,
            build.vocabulary_seconds, build.report.words, build.report.lm_words,
            build.report.unpronounced, build.report.lexemes);
    if (!only.empty()) {
        std::vector<kado_tools::DictationFile> chosen;
        for (auto const& f : files)
            if (f.name == only) chosen.push_back(f);
        if (chosen.empty()) return Fail("no sentence named " + only);
        files = chosen;
    }
    kado_tools::Dictation dictation;
    if (!kado_tools::LoadDictation(dir, params, dictation, error)) return Fail(error);
    std::printf("vocabulary of %d words defined with its store in %.3f s (%ld major faults)\n",
                dictation.words, dictation.open_seconds, dictation.open_major_faults);

    std::vector<std::vector<std::string>> first, second;
    bool same = true;
    long rss10 = 0;
    int errors = 0, words = 0;
    double audio = 0.0, cpu = 0.0;
    for (int round = 1; round <= repeat; ++round) {
        for (size_t i = 0; i < files.size(); ++i) {
            kado_tools::DictationFile const& file = files[i];
            kado_tools::DictationOutcome out;
            if (!kado_tools::RecogniseDictation(dictation, file, 1, out, error))
                return Fail(file.name + ": " + error);
            if (round == 1) {
                first.push_back(out.recognition.words);
                errors += out.errors;
                words += int(file.reference.size());
                audio += out.seconds;
                cpu += out.cpu;
                std::printf(
                    "%s\n  said: %s\n  got:  %s\n  %d errors in %zu words, "
                    "confidence %.2f, real-time factor %.3f\n",
                    file.name.c_str(), kado_tools::JoinWords(file.reference).c_str(),
                    kado_tools::JoinWords(out.recognition.words).c_str(), out.errors,
                    file.reference.size(), double(out.recognition.confidence),
                    out.cpu / out.seconds);
                std::printf("result\t%s\t%.4f\t%.4f\t%.4f\t%.2f\t%s\n", file.name.c_str(), out.cpu,
                            out.wall, out.seconds, double(out.recognition.confidence),
                            kado_tools::JoinWords(out.recognition.words).c_str());
                std::fflush(stdout);
            } else if (round == 2) {
                second.push_back(out.recognition.words);
            } else if (out.recognition.words != second[i]) {
                same = false;
            }
        }
        if (round == 10) rss10 = kado_tools::ResidentKb();
    }
    std::printf(
        "word error rate %.1f %% (%d errors in %d words); %.1f s of audio in %.3f s CPU: "
        "real-time factor %.3f; peak resident memory %ld kB\n",
        words ? 100.0 * errors / words : 0.0, errors, words, audio, cpu,
        audio > 0 ? cpu / audio : 0.0, kado_tools::PeakResidentKb());
    if (repeat > 1) {
        long const last = kado_tools::ResidentKb();
        std::printf(
            "%d rounds: resident memory %ld kB after round 10, %ld kB after round %d; "
            "every round %s\n",
            repeat, rss10, last, repeat,
            same ? "after the second gave the second's words"
                 : "after the second did NOT give the second's words");
        if (!same) return 1;
    }
    return 0;
}
