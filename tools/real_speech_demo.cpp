// real_speech_demo: recognises the public test recordings through the
// engine with the converted public model: the cards recordings with the
// cards grammar and with a word loop over its words, the go-forward
// recording with its grammar file.  Prints per recording the reference,
// the words recognised, the confidence and the real-time factor, then the
// totals per grammar.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "engine_driver.h"
#include "real_speech.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

char const kUsage[] =
    "usage: real_speech_demo --dir DIR [--model MODEL_DIR] [--data DATA_DIR]\n"
    "\n"
    "Reads DIR/real_speech.pkg (made by real_speech_convert), compiles the\n"
    "grammars into DIR with the grammar compiler beside this program,\n"
    "initialises the engine and recognises the test recordings, fed in\n"
    "packets of 20 ms.  MODEL_DIR and DATA_DIR default to the folders where the\n"
    "public model and its test recordings are installed.\n";

// The folder comes from the link to the running executable, not from argv[0] or the working
// directory, so the grammar compiler beside the program is found wherever it is started from. If
// the link cannot be read, the current folder stands in.
std::string ProgramFolder()
{
    char path[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string const self(path, size_t(n));
    // Cuts at the last slash, so /opt/bin/real_speech_demo gives /opt/bin.
    return self.substr(0, self.rfind('/'));
}

}  // namespace

// Exit status 2 means a bad command line and 1 a failed step, reported on stderr. Misrecognised
// words only show in the printed totals: the status is still 0.
int main(int argc, char** argv)
{
    std::string dir, model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
    kado_tools::CommandLine line;
    if (!kado_tools::ReadCommandLine(argc, argv, {"dir", "model", "data"}, {}, nullptr, line)) {
        std::cerr << kUsage;
        return 2;
    }
    dir = line.value("dir");
    model = line.value("model", model);
    data = line.value("data", data);
    // DIR has no default, so leaving it out ends like a malformed command line.
    if (dir.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::string const missing = kado_tools::MissingSpeechFiles(model, data);
    if (!missing.empty()) {
        std::cerr << "real_speech_demo: the public model or test data is missing: " << missing
                  << '\n';
        return 1;
    }
    kado_tools::ToneToolLogger();

    std::string error;
    // The load time printed once the engine is ready runs from here, so it includes reading the
    // package and building the grammars.
    double const load_start = kado_tools::ThreadCpuSeconds();
    std::vector<uint32_t> package;
    size_t package_size = 0;
    kado_tools::SpeechGrammars grammars;
    std::vector<kado_tools::Recording> recordings;
    if (!kado_tools::ReadImage(dir + "/real_speech.pkg", package, package_size)) {
        std::cerr << "real_speech_demo: cannot read " << dir << "/real_speech.pkg\n";
        return 1;
    }
    if (!kado_tools::BuildSpeechGrammars(model, data, ProgramFolder() + "/grammar_compiler", dir,
                                         grammars, error) ||
        !kado_tools::ListRecordings(data, recordings, error)) {
        std::cerr << "real_speech_demo: " << error << '\n';
        return 1;
    }
    kado_tools::EngineDriver engine;
    int cards = -1, goforward = -1, loop = -1;
    // The package names its filter file beside itself.
    Kado::ParamSet params = kado_tools::RecordingParams();
    params.insert("package_file", dir + "/real_speech.pkg");
    // The order matters: the engine is initialised before a grammar is defined, and the first
    // failure ends the chain with its reason in error. The package is moved away here, so later
    // code has only package_size to report. A negative id means the grammar was refused.
    if (!engine.initialize(std::move(package), package_size, error, params) ||
        (cards = engine.define_grammar("cards", kado_tools::kRealLanguage, grammars.cards, error)) <
            0 ||
        (goforward = engine.define_grammar("goforward", kado_tools::kRealLanguage,
                                           grammars.goforward, error)) < 0 ||
        (loop = engine.define_grammar("cards_loop", kado_tools::kRealLanguage, grammars.loop,
                                      error)) < 0) {
        std::cerr << "real_speech_demo: " << error << '\n';
        return 1;
    }
    std::printf("engine ready: package %zu bytes, three grammars, %.3f s CPU\n\n", package_size,
                kado_tools::ThreadCpuSeconds() - load_start);

    // Ties each grammar to the recordings it is tried on. The ids are copied, so the table has to
    // come after the definitions above. The cards recordings appear in two passes.
    struct Pass {
        char const* name;
        int id;
        kado_tools::SpeechGrammar recordings;
    } const passes[] = {
        {"cards grammar", cards, kado_tools::SpeechGrammar::kCards},
        {"go-forward grammar file", goforward, kado_tools::SpeechGrammar::kGoForward},
        {"word loop over the cards words", loop, kado_tools::SpeechGrammar::kCards}};
    // Summed over all passes, so the cards recordings count twice, in audio and in CPU time alike.
    double audio = 0.0, cpu = 0.0;
    for (Pass const& pass : passes) {
        if (!engine.activate({pass.id}, error)) {
            std::cerr << "real_speech_demo: " << error << '\n';
            return 1;
        }
        // The column widths here match those of the row format below; change both together.
        std::printf("%s\n  %-10s %-44s %-44s %6s %7s\n", pass.name, "recording", "reference",
                    "recognised", "conf", "RTF");
        int utterances = 0, right = 0, words = 0, errors = 0;
        for (kado_tools::Recording const& r : recordings) {
            if (r.grammar != pass.recordings) continue;
            std::vector<int16_t> samples;
            kado_tools::Recognition recognition;
            if (!kado_tools::ReadRecording(r.path, samples, error)) {
                std::cerr << "real_speech_demo: " << error << '\n';
                return 1;
            }
            // The clock starts after the file is read, which keeps file access out of the
            // real-time factor.
            double const start = kado_tools::ThreadCpuSeconds();
            // 320 samples at 16,000 a second are the 20 ms packets the usage text promises; 5 is
            // the n-best count. A failure ends the whole run instead of counting as word errors.
            if (!engine.recognize(samples, 320, 5, recognition, error)) {
                std::cerr << "real_speech_demo: " << r.name << ": " << error << '\n';
                return 1;
            }
            double const spent = kado_tools::ThreadCpuSeconds() - start;
            double const seconds = double(samples.size()) / 16000.0;
            audio += seconds;
            cpu += spent;
            int const e = kado_tools::WordErrors(r.reference, recognition.words);
            ++utterances;
            // A recording is right only with no word error at all; the comparison adds 1 or 0.
            right += e == 0;
            words += int(r.reference.size());
            errors += e;
            // The last figure is CPU time over audio length: 0.3 s spent on 3 s of audio prints
            // 0.1000, and below 1 is faster than real time.
            std::printf("  %-10s %-44s %-44s %6.2f %7.4f%s\n", r.name.c_str(),
                        kado_tools::JoinWords(r.reference).c_str(),
                        kado_tools::JoinWords(recognition.words).c_str(),
                        double(recognition.confidence), spent / seconds,
                        e == 0 ? "" : "  <- wrong");
        }
        std::printf("  %d of %d recordings right; %d words, %d word errors\n\n", right, utterances,
                    words, errors);
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Total CPU over total audio, so long recordings weigh more than in a mean of the rows: 0.2 s
    // for 2 s and 0.2 s for 8 s give 0.04, not 0.0625. Without audio it prints 0.
    std::printf("%.1f s of audio recognised in %.3f s CPU: real-time factor %.4f\n", audio, cpu,
                audio > 0 ? cpu / audio : 0.0);
    // Linux gives ru_maxrss in kilobytes. It is the peak of the whole process, loading included.
    std::printf("peak resident memory %ld kB\n", usage.ru_maxrss);
    return 0;
}
