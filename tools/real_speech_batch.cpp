// real_speech_batch: recognises a list of recordings with one grammar
// through the engine and the converted public model, in one process, so
// that its whole run can be measured from outside.
//
//   real_speech_batch --dir DIR --grammar GRAMMAR --list LIST
//                     [--model MODEL_DIR] [--param "KEY = VALUE;"]...
//                     [--work WORK_DIR] [--word-cost C] [--forced-word-cost C]
//                     [--silence-cost C] [--noise-cost C]
//
// DIR holds real_speech.pkg (made by real_speech_convert) and is only read;
// the grammar (JSGF, or a finite-state grammar file when its name ends in
// ".fsg") is compiled with the grammar compiler beside this program into
// WORK_DIR (kept), or without --work into a folder of this run's own that
// it removes, so that runs sharing DIR never read each other's grammar.  LIST
// has one recording a line: "ID<TAB>PATH" (16 kHz mono 16-bit WAV, or raw
// samples when the name ends in ".raw").  --param adds parameter text to the
// engine's parameters (any number of times).  The costs replace those the
// grammar front gives every grammar (RealGrammarCosts: a word, a word the
// grammar leaves no choice of, the optional silence, the optional noise; a
// negative forced word's cost: a word's; a negative noise cost: no noise
// word).  Prints per recording
// "ID<TAB>CPU_SECONDS<TAB>AUDIO_SECONDS<TAB>WORDS", the CPU time being the
// recognition's alone, then "load<TAB>CPU_SECONDS" for the package and the
// grammar.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_driver.h"
#include "grammar_front.h"
#include "model_files.h"
#include "phonetic.h"
#include "real_speech.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

char const kUsage[] =
    "usage: real_speech_batch --dir DIR --grammar GRAMMAR --list LIST [--model MODEL_DIR]\n"
    "                         [--param \"KEY = VALUE;\"]... [--work WORK_DIR]\n"
    "                         [--word-cost C] [--forced-word-cost C] [--silence-cost C]\n"
    "                         [--noise-cost C]\n";

// The folder the grammar files go to: the caller's, or a new one under
// $TMPDIR (else /tmp) that goes with this object.
class WorkFolder {
public:
    WorkFolder() = default;
    WorkFolder(WorkFolder const&) = delete;
    WorkFolder& operator=(WorkFolder const&) = delete;
    ~WorkFolder()
    {
        if (!owned_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    bool open(std::string const& given, std::string& error)
    {
        if (!given.empty()) {
            path_ = given;
            return true;
        }
        char const* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/real_speech_batch.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            error = "cannot make a folder like " + pattern;
            return false;
        }
        path_ = pattern;
        owned_ = true;
        return true;
    }

    std::string const& path() const { return path_; }

private:
    std::string path_;
    bool owned_ = false;
};

std::string ProgramFolder()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string const self(path, size_t(n));
    return self.substr(0, self.rfind('/'));
}

bool EndsWith(std::string const& s, std::string const& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The grammar file compiled into DIR/batch.img (DIR the work folder).
bool CompileGrammar(std::string const& model_dir, std::string const& grammar_path,
                    kado_tools::GrammarCosts const& costs, std::string const& dir,
                    std::string& image, std::string& error)
{
    std::string bytes, text;
    kado_tools::PhoneSet phones;
    kado_tools::PronunciationDictionary dictionary;
    kado_tools::WordGraph graph;
    if (!kado_tools::ReadModelFile(grammar_path, text, error)) return false;
    bool const parsed = EndsWith(grammar_path, ".fsg") ? kado_tools::ParseFsg(text, graph, error)
                                                       : kado_tools::ParseJsgf(text, graph, error);
    if (!parsed) {
        error = grammar_path + ": " + error;
        return false;
    }
    if (!kado_tools::ReadModelFile(kado_tools::AcousticModelFolder(model_dir) + "/mdef", bytes,
                                   error) ||
        !phones.read(bytes, error) ||
        !kado_tools::ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error))
        return false;
    // Only the grammar's words (and their variants "WORD(N)") of the
    // dictionary: the whole of it would be most of this process's memory.
    std::vector<std::string> const words = kado_tools::GraphWords(graph);
    std::set<std::string> const wanted(words.begin(), words.end());
    std::string needed;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t const end = line.find_first_of(" \t(");
        if (wanted.count(line.substr(0, end)) != 0) needed += line + "\n";
    }
    text.clear();
    text.shrink_to_fit();
    if (!dictionary.read(needed, error)) return false;
    kado_tools::CompilerInput input;
    if (!kado_tools::MakeCompilerInput(graph, phones, dictionary, input, error, costs)) {
        error = grammar_path + ": " + error;
        return false;
    }
    return kado_tools::CompileGrammarImage(ProgramFolder() + "/grammar_compiler", dir, "batch",
                                           input, image, error);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir, grammar, list, model = kado_tools::kPublicModelDir, extra, work;
    kado_tools::GrammarCosts costs = kado_tools::RealGrammarCosts();
    // A cost: a finite number.
    auto cost = [](std::string const& text, float& out) {
        char* end = nullptr;
        double const v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(v)) return false;
        out = float(v);
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (i + 1 >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        std::string const value = argv[++i];
        if (a == "--dir") {
            dir = value;
        } else if (a == "--grammar") {
            grammar = value;
        } else if (a == "--list") {
            list = value;
        } else if (a == "--model") {
            model = value;
        } else if (a == "--param") {
            extra += value + "\n";
        } else if (a == "--work") {
            work = value;
        } else if ((a == "--word-cost" && cost(value, costs.word)) ||
                   (a == "--forced-word-cost" && cost(value, costs.forced_word)) ||
                   (a == "--silence-cost" && cost(value, costs.silence)) ||
                   (a == "--noise-cost" && cost(value, costs.noise))) {
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (dir.empty() || grammar.empty() || list.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    kado_tools::ToneToolLogger();

    std::string error;
    Kado::ParamSet params = kado_tools::RecordingParams();
    params.insert(kado_tools::BoundedUtteranceParams(), "");
    try {
        std::istringstream text(extra);
        params.read_stream(text, "real_speech_batch", "--param");
    } catch (std::exception const& e) {
        std::cerr << "real_speech_batch: --param: " << e.what() << '\n';
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> recordings;
    {
        std::ifstream in(list);
        if (!in) {
            std::cerr << "real_speech_batch: cannot read " << list << '\n';
            return 1;
        }
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            size_t const tab = line.find('\t');
            if (tab == std::string::npos || tab == 0) {
                std::cerr << "real_speech_batch: " << list << ": a line without \"ID<TAB>PATH\"\n";
                return 1;
            }
            size_t const end = line.find('\t', tab + 1);
            recordings.emplace_back(line.substr(0, tab), line.substr(tab + 1, end - tab - 1));
        }
    }

    double const load_start = kado_tools::ThreadCpuSeconds();
    // The package names its filter file beside itself.
    params.insert("package_file", dir + "/real_speech.pkg");
    std::vector<uint32_t> package;
    size_t package_size = 0;
    std::string image;
    if (!kado_tools::ReadImage(dir + "/real_speech.pkg", package, package_size)) {
        std::cerr << "real_speech_batch: cannot read " << dir << "/real_speech.pkg\n";
        return 1;
    }
    {
        // Gone once the image is read: a run stopped later leaves nothing.
        WorkFolder folder;
        if (!folder.open(work, error) ||
            !CompileGrammar(model, grammar, costs, folder.path(), image, error)) {
            std::cerr << "real_speech_batch: " << error << '\n';
            return 1;
        }
    }
    kado_tools::EngineDriver engine;
    int id = -1;
    if (!engine.initialize(std::move(package), package_size, error, params) ||
        (id = engine.define_grammar("batch", kado_tools::kRealLanguage, image, error)) < 0 ||
        !engine.activate({id}, error)) {
        std::cerr << "real_speech_batch: " << error << '\n';
        return 1;
    }
    std::printf("load\t%.4f\n", kado_tools::ThreadCpuSeconds() - load_start);
    for (auto const& r : recordings) {
        std::vector<int16_t> samples;
        kado_tools::Recognition recognition;
        if (!kado_tools::ReadRecording(r.second, samples, error)) {
            std::cerr << "real_speech_batch: " << error << '\n';
            return 1;
        }
        double const start = kado_tools::ThreadCpuSeconds();
        if (!engine.recognize(samples, 320, 1, recognition, error)) {
            std::cerr << "real_speech_batch: " << r.first << ": " << error << '\n';
            return 1;
        }
        double const spent = kado_tools::ThreadCpuSeconds() - start;
        std::printf("%s\t%.4f\t%.3f\t%s\n", r.first.c_str(), spent,
                    double(samples.size()) / 16000.0,
                    kado_tools::JoinWords(recognition.words).c_str());
        std::fflush(stdout);
    }
    return 0;
}
